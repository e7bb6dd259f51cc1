// Creating the child process: NUL for its standard streams, exactly those
// three handles inherited, the environment block the run made, no waiting.
#ifndef LAUNCHER_WIN32_PROCESS_START_H_
#define LAUNCHER_WIN32_PROCESS_START_H_

#include <optional>
#include <string>

#include "launcher/launch.h"

namespace launcher::win32 {

// The run's StartPort, over CreateProcessW. The child's process handle is
// deliberately left open until this process ends; nothing waits on it.
class Win32StartPort final : public StartPort {
 public:
  std::optional<StartFailure> StartChild(const std::u16string& image,
                                         const std::u16string& command_line,
                                         const std::u16string& environment_block) override;
};

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_PROCESS_START_H_
