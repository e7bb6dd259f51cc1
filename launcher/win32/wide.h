// The one place where the program's char16_t text meets Windows' wchar_t.
#ifndef LAUNCHER_WIN32_WIDE_H_
#define LAUNCHER_WIN32_WIDE_H_

#include <string>
#include <string_view>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

namespace launcher::win32 {

inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline std::u16string FromWide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_WIDE_H_
