#include "launcher/command_line.h"

#include <gtest/gtest.h>


namespace launcher {
namespace {

TEST(QuoteArgumentTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::u16string argument;
    std::u16string written;
  };
  const Case cases[] = {
      {u"rundll32", u"rundll32"},
      {u"url.dll,FileProtocolHandler", u"url.dll,FileProtocolHandler"},
      {u"https://www.example.com/", u"https://www.example.com/"},
      {u"", u"\"\""},
      {u"a b", u"\"a b\""},
      {u"a\tb", u"\"a\tb\""},
      {u"a\"b", u"a\\\"b"},
      {u"a\\\"b", u"a\\\\\\\"b"},
      {u"a\\b", u"a\\b"},
      {u"a\\\\b", u"a\\\\b"},
      {u"trailing\\", u"trailing\\"},
      {u"a b\\", u"\"a b\\\\\""},
      {u"a b\\\\", u"\"a b\\\\\\\\\""},
      {u"\"", u"\\\""},
      {u"\"a b\"", u"\"\\\"a b\\\"\""},
      {u"C:\\Program Files\\x\\", u"\"C:\\Program Files\\x\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argument));
    EXPECT_EQ(QuoteArgument(c.argument), c.written);
  }
}

TEST(BuildCommandLineTest, JoinsTheRequestBySingleSpaces) {
  const std::u16string line = BuildCommandLine(
      {u"rundll32", u"url.dll,FileProtocolHandler", u"https://www.example-product.com/"});
  EXPECT_EQ(line, u"rundll32 url.dll,FileProtocolHandler https://www.example-product.com/");
  EXPECT_EQ(BuildCommandLine({u"x", u"", u"a b"}), u"x \"\" \"a b\"");
}

}  // namespace
}  // namespace launcher
