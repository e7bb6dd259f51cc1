// Conversions between the program's UTF-8 text and the UTF-16 text that
// Windows speaks. Pure: no <windows.h>, built and tested on Linux too.
#ifndef LAUNCHER_TEXT_H_
#define LAUNCHER_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr char16_t kReplacementCharacter = u'\uFFFD';

// Decodes UTF-8. Every byte that is not part of a well-formed sequence
// (stray continuation bytes, truncated or overlong sequences, encoded
// surrogates, values above U+10FFFF) becomes one U+FFFD; characters above
// U+FFFF become surrogate pairs. The result is always valid UTF-16.
std::u16string DecodeUtf8(std::string_view bytes);

// Encodes UTF-16 as UTF-8 for text meant for a person: an unpaired
// surrogate becomes U+FFFD, so the result is always valid UTF-8.
std::string EncodeUtf8(std::u16string_view text);

constexpr bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// ASCII-only lower-casing; every other unit is returned unchanged.
constexpr char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Equal when only ASCII letters differ in case.
constexpr bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace launcher

#endif  // LAUNCHER_TEXT_H_
