// Creating the child process: NUL for its standard streams, exactly those
// three handles inherited, our environment copy, no waiting.
#ifndef LAUNCHER_WIN32_PROCESS_START_H_
#define LAUNCHER_WIN32_PROCESS_START_H_

#include <optional>
#include <string>

#include "launcher/launch.h"

namespace launcher::win32 {

// Starts `image` with `command_line` and `environment_block` (a UTF-16
// block as BuildEnvironmentBlock makes it). The child's process handle is
// deliberately left open until this process ends; nothing waits on it.
std::optional<StartFailure> StartChild(const std::u16string& image,
                                       const std::u16string& command_line,
                                       const std::u16string& environment_block);

// The run's StartPort: StartChild.
class Win32StartPort final : public StartPort {
 public:
  std::optional<StartFailure> StartChild(const std::u16string& image,
                                         const std::u16string& command_line,
                                         const std::u16string& environment_block) override;
};

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_PROCESS_START_H_
