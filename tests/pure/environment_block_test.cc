#include "launcher/environment_block.h"

#include <gtest/gtest.h>


namespace launcher {
namespace {

using Entries = std::vector<std::u16string_view>;

// Stands in for the system's ordinal upper-casing: ASCII and Latin-1
// letters, enough to show that folding is not ASCII-only.
std::u16string FoldForTest(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c -= 0x20;
  }
  return folded;
}

// The block as its entries, without the terminating zeros.
std::vector<std::u16string> Entries_(const std::u16string& block) {
  std::vector<std::u16string> entries;
  for (const std::u16string_view entry : SplitEnvironmentBlock(block.c_str())) {
    entries.emplace_back(entry);
  }
  return entries;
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
  const std::u16string block = BuildEnvironmentBlock(entries, u"ignored", FoldForTest);
  EXPECT_EQ(Entries_(block), (std::vector<std::u16string>{
                                 u"=C:=C:\\x", u"=D:=D:\\y", u"SystemRoot=C:\\Windows",
                                 u"A=2", u"PATH=new", u"b=2"}));
}

TEST(BuildEnvironmentBlockTest, FoldsNamesBeyondAscii) {
  const Entries entries{u"\u00C4=upper", u"\u00E4=lower"};
  const std::u16string block = BuildEnvironmentBlock(entries, u"", FoldForTest);
  EXPECT_EQ(Entries_(block),
            (std::vector<std::u16string>{u"\u00E4=lower", u"SYSTEMROOT="}));
}

TEST(BuildEnvironmentBlockTest, KeepsEntriesWithoutANameAndDropsEmptyOnes) {
  const Entries entries{u"ODD", u"", u"X=1", u"ODD", u"=ExitCode", u"SYSTEMROOT=S"};
  const std::u16string block = BuildEnvironmentBlock(entries, u"", FoldForTest);
  EXPECT_EQ(Entries_(block), (std::vector<std::u16string>{u"ODD", u"X=1", u"ODD",
                                                          u"=ExitCode", u"SYSTEMROOT=S"}));
}

TEST(BuildEnvironmentBlockTest, AppendsSystemRootWhenMissing) {
  EXPECT_EQ(Entries_(BuildEnvironmentBlock({u"A=1"}, u"C:\\Windows", FoldForTest)),
            (std::vector<std::u16string>{u"A=1", u"SYSTEMROOT=C:\\Windows"}));
  EXPECT_EQ(Entries_(BuildEnvironmentBlock({u"A=1"}, u"", FoldForTest)),
            (std::vector<std::u16string>{u"A=1", u"SYSTEMROOT="}));
  EXPECT_EQ(Entries_(BuildEnvironmentBlock({}, u"", FoldForTest)),
            (std::vector<std::u16string>{u"SYSTEMROOT="}));
  // Any case counts as present, an empty value too.
  EXPECT_EQ(Entries_(BuildEnvironmentBlock({u"systemroot="}, u"C:\\W", FoldForTest)),
            (std::vector<std::u16string>{u"systemroot="}));
}

TEST(BuildEnvironmentBlockTest, IsZeroTerminatedTwiceAndKeepsUnpairedSurrogates) {
  const std::u16string odd = std::u16string(u"V") + char16_t(0xDC00) + u"=x" + char16_t(0xD800);
  const std::u16string block = BuildEnvironmentBlock({odd, u"SYSTEMROOT=s"}, u"", FoldForTest);
  EXPECT_EQ(block, odd + u'\0' + u"SYSTEMROOT=s" + u'\0' + u'\0');
}

TEST(SplitEnvironmentBlockTest, ReadsEntriesUpToTheDoubleZero) {
  const char16_t block[] = u"A=1\0=C:=C:\\\0B=\0\0ignored\0";
  EXPECT_EQ(SplitEnvironmentBlock(block),
            (std::vector<std::u16string_view>{u"A=1", u"=C:=C:\\", u"B="}));
  EXPECT_TRUE(SplitEnvironmentBlock(nullptr).empty());
}

}  // namespace
}  // namespace launcher
