// The one place where the program's char16_t text meets Windows' wchar_t.
// Both are UTF-16 code units on Windows; every cast of the program's text
// for a system call is here.
#ifndef LAUNCHER_WIN32_WIDE_H_
#define LAUNCHER_WIN32_WIDE_H_

#include <string>
#include <string_view>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

namespace launcher::win32 {

// `text` for a system call that reads it, zero-terminated.
inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// `text`'s units for a system call that takes their count, not a zero.
inline const wchar_t* Wide(std::u16string_view text) {
  return reinterpret_cast<const wchar_t*>(text.data());
}

// Units for a system call that writes into them (a buffer sized
// beforehand, or a command line CreateProcessW may change).
inline wchar_t* WritableWide(char16_t* units) { return reinterpret_cast<wchar_t*>(units); }
inline wchar_t* WritableWide(std::u16string& text) { return WritableWide(text.data()); }

// The system's text where it lies, read as char16_t.
inline const char16_t* FromWide(const wchar_t* text) {
  return reinterpret_cast<const char16_t*>(text);
}

// An environment block for CreateProcessW, which takes it as untyped,
// writable memory (CREATE_UNICODE_ENVIRONMENT says what it holds) and only
// reads it.
inline void* EnvironmentBlock(const std::u16string& block) {
  return const_cast<char16_t*>(block.c_str());
}

// The system's text copied, `length` units.
inline std::u16string FromWide(const wchar_t* text, std::size_t length) {
  return std::u16string(FromWide(text), length);
}

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_WIDE_H_
