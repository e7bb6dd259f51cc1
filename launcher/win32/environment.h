// The process environment, read losslessly as UTF-16.
#ifndef LAUNCHER_WIN32_ENVIRONMENT_H_
#define LAUNCHER_WIN32_ENVIRONMENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/exec_search.h"

namespace launcher::win32 {

// A variable's value (names match regardless of case); nullopt when unset,
// empty when set to nothing.
std::optional<std::u16string> ReadVariable(const wchar_t* name);

// PATHEXT, PATH and NoDefaultCurrentDirectoryInExePath as the search needs
// them.
SearchEnvironment ReadSearchEnvironment();

// A variable name upper-cased the way the system compares names (ordinal,
// file-system casing), through KERNEL32 alone.
std::u16string FoldVariableName(std::u16string_view name);

// The environment block for the child, or why there is none.
struct ChildEnvironment {
  std::u16string block;
  std::uint32_t error = 0;  // nonzero when the process's block could not be read
};

// The child's block, built from the process's block as it is now. When the
// system cannot give that block, nothing must be started: a child with only
// SYSTEMROOT would run in an environment nobody asked for. The error is the
// system's, or ERROR_NOT_ENOUGH_MEMORY when it set none.
ChildEnvironment ChildEnvironmentBlock();

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_ENVIRONMENT_H_
