#include "launcher/failure_text.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using Kind = SearchFailure::Kind;

TEST(SearchFailureTextTest, NamesTheProgramAndTheReason) {
  struct Case {
    SearchFailure failure;
    const char* system_message;
    const char* text;
  };
  const Case cases[] = {
      {{Kind::kNotFound, u"rundll32"}, "",
       "exec: \"rundll32\": executable file not found in %PATH%"},
      {{Kind::kRelativeToCurrentDirectory, u"rundll32"}, "",
       "exec: \"rundll32\": cannot run executable found relative to current directory"},
      {{Kind::kFileDoesNotExist, u"C:\\Windows\\system32\\rundll32.exe"}, "",
       "exec: \"C:\\\\Windows\\\\system32\\\\rundll32.exe\": file does not exist"},
      {{Kind::kFileDoesNotExist, u"C:\\a\"b\\rundll32.exe"}, "",
       "exec: \"C:\\\\a\\\"b\\\\rundll32.exe\": file does not exist"},
      {{Kind::kFileQueryFailed, u"C:\\x\\rundll32", 2}, "The system cannot find the file specified.",
       "exec: \"C:\\\\x\\\\rundll32\": The system cannot find the file specified."},
      {{Kind::kFileDoesNotExist, u"C:\\\u00C4\\" + std::u16string(1, char16_t(0xD800))}, "",
       "exec: \"C:\\\\\xC3\x84\\\\\xEF\xBF\xBD\": file does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SearchFailureText(c.failure, c.system_message), c.text);
  }
}

TEST(StartFailureTextTest, PutsTheOperationBeforeTheMessage) {
  EXPECT_EQ(OpenNullDeviceFailureText("Access is denied."), "open NUL: Access is denied.");
  EXPECT_EQ(ForkExecFailureText(u"C:\\W\u00C4\\rundll32.exe", "Bad exe format."),
            "fork/exec C:\\W\xC3\x84\\rundll32.exe: Bad exe format.");
}

TEST(FailureLineTest, IsPrefixSpaceTextAndOneLineFeed) {
  EXPECT_EQ(FailureLine("why"), "Error opening browser: why\n");
  EXPECT_EQ(FailureLine(""), "Error opening browser: \n");
  EXPECT_EQ(FailureLine("two\r\nlines"), "Error opening browser: two\r\nlines\n");
}

TEST(SystemMessageTextTest, TrimsLineEndsAndFallsBack) {
  struct Case {
    std::uint32_t code;
    std::optional<std::u16string> formatted;
    const char* text;
  };
  const Case cases[] = {
      {2, u"The system cannot find the file specified.\r\n",
       "The system cannot find the file specified."},
      {2, u"Line one.\r\nLine two.\n\r\n\r", "Line one.\r\nLine two."},
      {2, u"  spaced. \t\r\n", "  spaced. \t"},
      {5, u"Zugriff verweigert\u00A0.\r\n", "Zugriff verweigert\xC2\xA0."},
      {5, u"\r\n", ""},
      {1234567, std::nullopt, "winapi error #1234567"},
      {4294967295u, std::nullopt, "winapi error #4294967295"},
      {0, u"The operation completed successfully.\r\n", "invalid argument"},
      {0, std::nullopt, "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SystemMessageText(c.code, c.formatted), c.text);
  }
}

}  // namespace
}  // namespace launcher
