#ifndef LAUNCHER_WIN32_SYSTEM_MESSAGE_H_
#define LAUNCHER_WIN32_SYSTEM_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/failure_text.h"

namespace launcher::win32 {

// The run's MessagePort: FormatMessageW, one call a question.
class Win32MessagePort final : public MessagePort {
 public:
  std::optional<std::u16string> MessageTableText(std::uint32_t code,
                                                 std::uint32_t language) override;
};

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_SYSTEM_MESSAGE_H_
