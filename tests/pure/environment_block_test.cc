#include "launcher/environment_block.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace launcher {
namespace {

using Entries = std::vector<std::u16string_view>;

// Stands in for the system's ordinal upper-casing: ASCII and Latin-1
// letters, enough to show that folding is not ASCII-only. Each name asked
// is recorded; `fails` makes the system unable to.
class LatinCasing final : public NameCasing {
 public:
  std::optional<std::u16string> UpperCase(std::u16string_view name) override {
    asked.emplace_back(name);
    if (fails) return std::nullopt;
    std::u16string folded(name);
    for (char16_t& c : folded) {
      if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c -= 0x20;
    }
    return folded;
  }
  bool fails = false;
  std::vector<std::u16string> asked;
};

// The block as its entries, without the terminating zeros.
std::vector<std::u16string> Entries_(const std::u16string& block) {
  std::vector<std::u16string> entries;
  for (const std::u16string_view entry : SplitEnvironmentBlock(block.c_str())) {
    entries.emplace_back(entry);
  }
  return entries;
}

// ASCII names are folded here and the system is never asked; any other
// name is the system's to fold, and as written when it cannot.
TEST(FoldVariableNameTest, AsciiHereAndTheRestByTheSystem) {
  struct Case {
    const char* name;
    std::u16string variable;
    bool system_fails;
    std::u16string key;
    bool system_asked;
  };
  const std::u16string lone = std::u16string(u"n") + char16_t(0xD800);
  const Case cases[] = {
      {"ASCII letters", u"Path", false, u"PATH", false},
      {"ASCII with digits and signs", u"=c:x_1", false, u"=C:X_1", false},
      {"ASCII, the system unable", u"Path", true, u"PATH", false},
      {"empty", u"", false, u"", false},
      {"beyond ASCII: the system's", u"\u00E4x", false, u"\u00C4X", true},
      {"beyond ASCII, the system unable: as written", u"\u00E4x", true, u"\u00E4x", true},
      {"a lone surrogate is beyond ASCII", lone, true, lone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatinCasing casing;
    casing.fails = c.system_fails;
    EXPECT_EQ(FoldVariableName(c.variable, casing), c.key);
    EXPECT_EQ(casing.asked, c.system_asked ? std::vector<std::u16string>{c.variable}
                                           : std::vector<std::u16string>{});
  }
}

TEST(EnvironmentEntryNameTest, RunsToTheFirstEqualsAfterALeadingOne) {
  EXPECT_EQ(EnvironmentEntryName(u"PATH=C:\\x=y"), u"PATH");
  EXPECT_EQ(EnvironmentEntryName(u"=C:=C:\\work"), u"=C:");
  EXPECT_EQ(EnvironmentEntryName(u"==x"), u"=");
  EXPECT_EQ(EnvironmentEntryName(u"NOEQUALS"), u"");
  EXPECT_EQ(EnvironmentEntryName(u"=ExitCode"), u"");
  EXPECT_EQ(EnvironmentEntryName(u"=EMPTY="), u"=EMPTY");
  EXPECT_EQ(EnvironmentEntryName(u"A="), u"A");
}

TEST(BuildEnvironmentBlockTest, LastOfANameWinsInPlaceAndOrderIsKept) {
  const Entries entries{u"B=1", u"=C:=C:\\x", u"a=1", u"=D:=D:\\y", u"Path=old",
                        u"SystemRoot=C:\\Windows", u"A=2", u"PATH=new", u"b=2"};
  LatinCasing casing;
  const std::u16string block = BuildEnvironmentBlock(entries, u"ignored", casing);
  EXPECT_EQ(Entries_(block), (std::vector<std::u16string>{
                                 u"=C:=C:\\x", u"=D:=D:\\y", u"SystemRoot=C:\\Windows",
                                 u"A=2", u"PATH=new", u"b=2"}));
}

TEST(BuildEnvironmentBlockTest, FoldsNamesBeyondAscii) {
  const Entries entries{u"\u00C4=upper", u"\u00E4=lower"};
  LatinCasing casing;
  const std::u16string block = BuildEnvironmentBlock(entries, u"", casing);
  EXPECT_EQ(Entries_(block),
            (std::vector<std::u16string>{u"\u00E4=lower", u"SYSTEMROOT="}));
  // Where the system cannot fold them, they are two names.
  casing.fails = true;
  EXPECT_EQ(Entries_(BuildEnvironmentBlock(entries, u"", casing)),
            (std::vector<std::u16string>{u"\u00C4=upper", u"\u00E4=lower", u"SYSTEMROOT="}));
}

TEST(BuildEnvironmentBlockTest, KeepsEntriesWithoutANameAndDropsEmptyOnes) {
  const Entries entries{u"ODD", u"", u"X=1", u"ODD", u"=ExitCode", u"SYSTEMROOT=S"};
  LatinCasing casing;
  const std::u16string block = BuildEnvironmentBlock(entries, u"", casing);
  EXPECT_EQ(Entries_(block), (std::vector<std::u16string>{u"ODD", u"X=1", u"ODD",
                                                          u"=ExitCode", u"SYSTEMROOT=S"}));
}

TEST(BuildEnvironmentBlockTest, AppendsSystemRootWhenMissing) {
  LatinCasing casing;
  EXPECT_EQ(Entries_(BuildEnvironmentBlock({u"A=1"}, u"C:\\Windows", casing)),
            (std::vector<std::u16string>{u"A=1", u"SYSTEMROOT=C:\\Windows"}));
  EXPECT_EQ(Entries_(BuildEnvironmentBlock({u"A=1"}, u"", casing)),
            (std::vector<std::u16string>{u"A=1", u"SYSTEMROOT="}));
  EXPECT_EQ(Entries_(BuildEnvironmentBlock({}, u"", casing)),
            (std::vector<std::u16string>{u"SYSTEMROOT="}));
  // Any case counts as present, an empty value too.
  EXPECT_EQ(Entries_(BuildEnvironmentBlock({u"systemroot="}, u"C:\\W", casing)),
            (std::vector<std::u16string>{u"systemroot="}));
}

TEST(BuildEnvironmentBlockTest, IsZeroTerminatedTwiceAndKeepsUnpairedSurrogates) {
  const std::u16string odd = std::u16string(u"V") + char16_t(0xDC00) + u"=x" + char16_t(0xD800);
  LatinCasing casing;
  const std::u16string block = BuildEnvironmentBlock({odd, u"SYSTEMROOT=s"}, u"", casing);
  EXPECT_EQ(block, odd + u'\0' + u"SYSTEMROOT=s" + u'\0' + u'\0');
}

TEST(SplitEnvironmentBlockTest, ReadsEntriesUpToTheDoubleZero) {
  const char16_t block[] = u"A=1\0=C:=C:\\\0B=\0\0ignored\0";
  EXPECT_EQ(SplitEnvironmentBlock(block),
            (std::vector<std::u16string_view>{u"A=1", u"=C:=C:\\", u"B="}));
  EXPECT_TRUE(SplitEnvironmentBlock(nullptr).empty());
  // Its length: "A=1", "=C:=C:\", "B=", each with its zero, and one more.
  EXPECT_EQ(EnvironmentBlockLength(block), 4u + 8u + 3u + 1u);
  EXPECT_EQ(EnvironmentBlockLength(u""), 1u);
}

}  // namespace
}  // namespace launcher
