#include "launcher/win32/environment.h"

#include <windows.h>

#include "launcher/environment_block.h"
#include "launcher/win32/wide.h"

namespace launcher::win32 {

VariableAnswer Win32EnvironmentPort::QueryVariable(const std::u16string& name, char16_t* buffer,
                                                   std::uint32_t capacity) {
  // N.B. GetEnvironmentVariableW returns 0 both for an unset variable and
  // for an empty value; only the last error tells them apart, so it is
  // cleared first.
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableW(Wide(name), WritableWide(buffer), capacity);
  return {length, length == 0 ? GetLastError() : ERROR_SUCCESS};
}

ProcessEnvironment Win32EnvironmentPort::ReadProcessEnvironment() {
  SetLastError(ERROR_SUCCESS);
  wchar_t* const strings = GetEnvironmentStringsW();
  if (strings == nullptr) return {{}, GetLastError()};
  ProcessEnvironment process{
      std::u16string(FromWide(strings), EnvironmentBlockLength(FromWide(strings))), 0};
  FreeEnvironmentStringsW(strings);
  return process;
}

std::optional<std::u16string> Win32EnvironmentPort::UpperCase(std::u16string_view name) {
  // Without LCMAP_LINGUISTIC_CASING this is the file-system casing table,
  // the one the system's own case-insensitive name lookups use. Upper-casing
  // maps unit for unit, so the length does not change.
  const int length = static_cast<int>(name.size());
  std::u16string mapped(name.size(), u'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Wide(name), length,
                    WritableWide(mapped), length, nullptr, nullptr, 0) != length) {
    return std::nullopt;
  }
  return mapped;
}

}  // namespace launcher::win32
