// The process environment, asked of the system as it stands; the rules
// that read it are launcher/environment.h's.
#ifndef LAUNCHER_WIN32_ENVIRONMENT_H_
#define LAUNCHER_WIN32_ENVIRONMENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/environment.h"

namespace launcher::win32 {

// The run's EnvironmentPort: GetEnvironmentVariableW, GetEnvironmentStringsW
// and LCMapStringEx, each asked once per question, through KERNEL32 alone.
class Win32EnvironmentPort final : public EnvironmentPort {
 public:
  VariableAnswer QueryVariable(const std::u16string& name, char16_t* buffer,
                               std::uint32_t capacity) override;
  ProcessEnvironment ReadProcessEnvironment() override;
  std::optional<std::u16string> UpperCase(std::u16string_view name) override;
};

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_ENVIRONMENT_H_
