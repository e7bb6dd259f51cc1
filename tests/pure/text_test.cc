#include "launcher/text.h"

#include <gtest/gtest.h>


namespace launcher {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u16string text;
};

TEST(DecodeUtf8Test, ReplacesEachBadByteAndKeepsGoodText) {
  const DecodeCase cases[] = {
      {"ascii", "Error opening browser:", u"Error opening browser:"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       u"\u00E9\u20AC\U0001F600"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"stray continuation bytes", "a\x80\xBFz", u"a\uFFFD\uFFFDz"},
      {"truncated three-byte sequence before ascii", "\xE2\x82" "A", u"\uFFFD\uFFFDA"},
      {"truncated at the end", "ok\xF0\x9F\x98", u"ok\uFFFD\uFFFD\uFFFD"},
      {"overlong two-byte", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes never used", "\xF5\xFE\xFF", u"\uFFFD\uFFFD\uFFFD"},
      {"bad byte then a good sequence", "\xFF\xC3\xA9", u"\uFFFD\u00E9"},
      {"embedded zero", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUtf8(c.bytes), c.text);
  }
}

TEST(EncodeUtf8Test, EncodesPairsAndReplacesUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"bmp", u"C:\\Programme\\\u00C4rger", "C:\\Programme\\\xC3\x84rger"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
      {"lone low", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
      {"high at the end", std::u16string(1, char16_t(0xDBFF)), "\xEF\xBF\xBD"},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeUtf8(c.text), c.bytes);
  }
}

TEST(EncodeUtf8Test, RoundTripsEveryValidCodePoint) {
  std::u16string all;
  for (char32_t code_point = 1; code_point <= 0x10FFFF; ++code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    if (code_point < 0x10000) {
      all.push_back(static_cast<char16_t>(code_point));
    } else {
      all.push_back(static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF)));
    }
  }
  EXPECT_TRUE(DecodeUtf8(EncodeUtf8(all)) == all);
}

}  // namespace
}  // namespace launcher
