#include "launcher/failure_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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

TEST(ErrorCodeTextFromTableTest, TrimsLineEndsAndFallsBack) {
  struct Case {
    std::uint32_t code;
    std::optional<std::u16string> table_text;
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
    EXPECT_EQ(ErrorCodeTextFromTable(c.code, c.table_text), c.text);
  }
}

// The table asked in US English, then in the system's choice; what the
// first language that has the message gives is the text.
TEST(ErrorCodeTextTest, AsksUsEnglishThenTheSystemsChoice) {
  constexpr std::uint32_t kEnglish = 0x0409;  // MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)
  constexpr std::uint32_t kAny = 0;           // LANG_NEUTRAL: the system's choice
  struct Case {
    const char* name;
    std::uint32_t code;
    std::map<std::uint32_t, std::u16string> table;  // by language
    std::string text;
    std::vector<std::uint32_t> asked;
  };
  const Case cases[] = {
      {"in US English", 5, {{kEnglish, u"Access is denied.\r\n"}, {kAny, u"Zugriff.\r\n"}},
       "Access is denied.", {kEnglish}},
      {"only in the system's choice", 5, {{kAny, u"Zugriff verweigert.\r\n"}},
       "Zugriff verweigert.", {kEnglish, kAny}},
      {"in neither", 5, {}, "winapi error #5", {kEnglish, kAny}},
      {"code 0 is not asked", 0, {{kEnglish, u"The operation completed.\r\n"}},
       "invalid argument", {}},
  };
  class Table final : public MessagePort {
   public:
    explicit Table(const std::map<std::uint32_t, std::u16string>& texts) : texts_(texts) {}
    std::optional<std::u16string> MessageTableText(std::uint32_t, std::uint32_t language) override {
      asked.push_back(language);
      const auto found = texts_.find(language);
      if (found == texts_.end()) return std::nullopt;
      return found->second;
    }
    std::vector<std::uint32_t> asked;

   private:
    const std::map<std::uint32_t, std::u16string>& texts_;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(c.table);
    EXPECT_EQ(ErrorCodeText(c.code, table), c.text);
    EXPECT_EQ(table.asked, c.asked);
  }
}

}  // namespace
}  // namespace launcher
