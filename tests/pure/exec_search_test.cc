#include "launcher/exec_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/windows_values.h"
#include "tests/pure/fake_file_system.h"

namespace launcher {
namespace {

using test_support::FakeFileSystem;
using Strings = std::vector<std::u16string>;

// One path probed: its own attributes, and a reparse point's target's.
TEST(QueryFileTest, FollowsLinksAndTakesNoDirectory) {
  struct Case {
    const char* name;
    FileAttributes own;
    FileAttributes target;  // asked only of a reparse point
    FileQuery query;
    bool target_asked;
  };
  constexpr std::uint32_t kArchive = 0x20;
  constexpr std::uint32_t kReadOnlyHidden = 0x3;
  constexpr std::uint32_t kDirectory = kFileAttributeDirectory;
  constexpr std::uint32_t kLink = kFileAttributeReparsePoint;
  const FileAttributes none{};
  const Case cases[] = {
      {"a file", {true, kArchive, 0}, none, {true, 0}, false},
      {"a read-only hidden file", {true, kReadOnlyHidden, 0}, none, {true, 0}, false},
      {"a file with no attribute set", {true, 0, 0}, none, {true, 0}, false},
      {"nothing there: the query's error", {false, 0, 2}, none, {false, 2}, false},
      {"a directory reads as access denied", {true, kDirectory, 0}, none,
       {false, kErrorAccessDenied}, false},
      {"a link to a file", {true, kLink | kArchive, 0}, {true, kArchive, 0}, {true, 0}, true},
      {"a file link to a directory", {true, kLink, 0}, {true, kDirectory, 0},
       {false, kErrorAccessDenied}, true},
      {"a junction", {true, kLink | kDirectory, 0}, {true, kDirectory, 0},
       {false, kErrorAccessDenied}, true},
      {"a directory link to a file", {true, kLink | kDirectory, 0}, {true, kArchive, 0},
       {true, 0}, true},
      {"a dangling link: the target's error", {true, kLink, 0}, {false, 0, 2}, {false, 2}, true},
      {"a link that cannot be opened", {true, kLink | kArchive, 0}, {false, 0, 5}, {false, 5},
       true},
  };
  class Answers final : public FileProbe {
   public:
    explicit Answers(const Case& c) : case_(c) {}
    FileAttributes Attributes(const std::u16string&) override { return case_.own; }
    FileAttributes TargetAttributes(const std::u16string&) override {
      target_asked = true;
      return case_.target;
    }
    bool SameFile(const std::u16string&, const std::u16string&) override { return false; }
    bool target_asked = false;

   private:
    const Case& case_;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers(c);
    const FileQuery query = QueryFile(u"C:\\w\\rundll32.exe", answers);
    EXPECT_EQ(query.is_file, c.query.is_file);
    EXPECT_EQ(query.error, c.query.error);
    EXPECT_EQ(answers.target_asked, c.target_asked);
  }
}

// The same through the in-memory disk, links and all, as the search sees it.
TEST(QueryFileTest, ALinkIsFollowedToTheEnd) {
  FakeFileSystem disk;
  disk.AddFile(u"C:\\w\\real.exe");
  disk.AddDirectory(u"C:\\w\\folder");
  disk.AddLink(u"C:\\w\\one.exe", u"C:\\w\\two.exe");
  disk.AddLink(u"C:\\w\\two.exe", u"C:\\w\\real.exe");
  disk.AddLink(u"C:\\w\\folder.exe", u"C:\\w\\folder");
  EXPECT_TRUE(QueryFile(u"C:\\w\\one.exe", disk).is_file);
  EXPECT_EQ(QueryFile(u"C:\\w\\folder.exe", disk).error, kErrorAccessDenied);
  EXPECT_EQ(disk.followed, (Strings{u"C:\\w\\one.exe", u"C:\\w\\folder.exe"}));
}

TEST(ParseExtensionListTest, FollowsPathExt) {
  struct Case {
    const char* name;
    std::optional<std::u16string> path_ext;
    Strings extensions;
  };
  const Strings defaults{u".com", u".exe", u".bat", u".cmd"};
  const Case cases[] = {
      {"unset", std::nullopt, defaults},
      {"empty", u"", defaults},
      {"only separators", u";;;", {}},
      {"capitals lowered, order kept", u".EXE;.COM", {u".exe", u".com"}},
      {"dots added", u"EXE;.bat", {u".exe", u".bat"}},
      {"empty items dropped, duplicates kept", u";.exe;;.EXE;", {u".exe", u".exe"}},
      {"non-ascii kept", u".\u00C4X", {u".\u00C4x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseExtensionList(c.path_ext), c.extensions);
  }
}

TEST(SplitSearchPathTest, SplitsOutsideQuotesAndKeepsEmptyItems) {
  struct Case {
    const char* name;
    std::u16string path;
    Strings items;
  };
  const Case cases[] = {
      {"empty value", u"", {}},
      {"plain", u"C:\\a;C:\\b", {u"C:\\a", u"C:\\b"}},
      {"empty items kept", u";C:\\a;;", {u"", u"C:\\a", u"", u""}},
      {"quoted separator", u"\"C:\\x;y\";C:\\b", {u"C:\\x;y", u"C:\\b"}},
      {"quotes removed inside", u"C:\\Pro\"gram Fi\"les", {u"C:\\Program Files"}},
      {"unclosed quote runs to the end", u"\"C:\\a;C:\\b", {u"C:\\a;C:\\b"}},
      {"lone surrogate kept", std::u16string(u"C:\\") + char16_t(0xDC01) + u";x",
       {std::u16string(u"C:\\") + char16_t(0xDC01), u"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitSearchPath(c.path), c.items);
  }
}

TEST(CleanPathTest, NormalisesSeparatorsAndDots) {
  struct Case {
    std::u16string path;
    std::u16string cleaned;
  };
  const Case cases[] = {
      {u"C:/Windows//System32/", u"C:\\Windows\\System32"},
      {u"C:\\Windows\\.\\Temp\\..\\System32", u"C:\\Windows\\System32"},
      {u"C:\\..\\..\\Windows", u"C:\\Windows"},
      {u"a\\..\\..\\b", u"..\\b"},
      {u".\\rundll32", u"rundll32"},
      {u".", u"."},
      {u"", u"."},
      {u"C:relative\\.\\x", u"C:relative\\x"},
      {u"//server/share/dir/../x", u"\\\\server\\share\\x"},
      {u"\\\\server\\share\\..\\..", u"\\\\server\\share\\"},
      {u"\\rooted\\..\\x", u"\\x"},
      {u"x\\..\\C:\\y", u".\\C:\\y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    EXPECT_EQ(CleanPath(c.path), c.cleaned);
  }
}

TEST(JoinPathTest, JoinsAndCleans) {
  EXPECT_EQ(JoinPath(u"C:\\Windows\\System32\\", u"rundll32"),
            u"C:\\Windows\\System32\\rundll32");
  EXPECT_EQ(JoinPath(u"C:/Windows//System32", u"rundll32"), u"C:\\Windows\\System32\\rundll32");
  EXPECT_EQ(JoinPath(u"", u"rundll32"), u"rundll32");
  EXPECT_EQ(JoinPath(u".", u"rundll32"), u"rundll32");
  EXPECT_EQ(JoinPath(u"C:", u"rundll32"), u"C:rundll32");
  EXPECT_EQ(JoinPath(u"\\\\srv\\share", u"rundll32"), u"\\\\srv\\share\\rundll32");
}

TEST(IsAbsolutePathTest, NeedsAVolumeAndASeparatorOrIsADevice) {
  struct Case {
    std::u16string path;
    bool absolute;
  };
  const Case cases[] = {
      {u"C:\\Windows\\rundll32.exe", true},
      {u"c:/windows", true},
      {u"\\\\server\\share\\x", true},
      {u"//server", true},
      {u"NUL", true},
      {u"con", true},
      {u"Com7", true},
      {u"LPT9", true},
      {u"COM0", false},
      {u"LPT10", false},
      {u"NUL.txt", false},
      {u"C:", false},
      {u"C:rundll32.exe", false},
      {u"\\Windows\\rundll32.exe", false},
      {u"rundll32.exe", false},
      {u"..\\rundll32.exe", false},
      {u"1:\\x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute);
  }
}

TEST(HasExtensionTest, LooksOnlyAfterTheLastSeparator) {
  EXPECT_TRUE(HasExtension(u"rundll32.exe"));
  EXPECT_TRUE(HasExtension(u"C:\\dir\\rundll32.exe"));
  EXPECT_FALSE(HasExtension(u"rundll32"));
  EXPECT_FALSE(HasExtension(u"C:\\dir.d\\rundll32"));
  EXPECT_FALSE(HasExtension(u"C:/dir.d/rundll32"));
  EXPECT_FALSE(HasExtension(u"C.d:rundll32"));
}

// The decision table of the search, one row per case, on a fake disk whose
// current directory is the empty prefix ("rundll32.exe" is a file there).
class FindExecutableTest : public ::testing::Test {
 protected:
  SearchResult Find(const SearchEnvironment& environment) {
    return FindExecutable(u"rundll32", environment, disk_);
  }
  static SearchEnvironment Path(std::u16string path, bool no_current_directory = false) {
    return {std::nullopt, std::move(path), no_current_directory};
  }
  FakeFileSystem disk_;
};

MATCHER_P(IsLocatedAt, path, "") {
  return arg.ok() && arg.path == path;
}
MATCHER_P(FailsWith, kind, "") {
  return !arg.ok() && arg.failure->kind == kind && arg.failure->name == u"rundll32";
}

using Kind = SearchFailure::Kind;

TEST_F(FindExecutableTest, FindsTheFirstMatchOfTheSearchList) {
  disk_.AddFile(u"C:\\b\\rundll32.exe");
  disk_.AddFile(u"C:\\c\\rundll32.exe");
  EXPECT_THAT(Find(Path(u"C:\\a;C:/b/;C:\\c")), IsLocatedAt(u"C:\\b\\rundll32.exe"));
}

// A link to a directory, which only its target tells, is passed over as a
// directory is; a link to a file matches as the file.
TEST_F(FindExecutableTest, ALinkMatchesAsWhatItLeadsTo) {
  disk_.AddDirectory(u"C:\\a\\target");
  disk_.AddLink(u"C:\\a\\rundll32.exe", u"C:\\a\\target");
  disk_.AddFile(u"C:\\b\\real.exe");
  disk_.AddLink(u"C:\\b\\rundll32.exe", u"C:\\b\\real.exe");
  EXPECT_THAT(Find(Path(u"C:\\a;C:\\b", true)), IsLocatedAt(u"C:\\b\\rundll32.exe"));
}

TEST_F(FindExecutableTest, NothingAnywhereIsNotFound) {
  EXPECT_THAT(Find(Path(u"C:\\a;C:\\b")), FailsWith(Kind::kNotFound));
  EXPECT_THAT(Find(SearchEnvironment{}), FailsWith(Kind::kNotFound));
}

TEST_F(FindExecutableTest, ACurrentDirectoryCopyOfAnotherFileIsRefused) {
  disk_.AddFile(u"rundll32.exe");
  disk_.AddFile(u"C:\\Windows\\System32\\rundll32.exe");
  EXPECT_THAT(Find(Path(u"C:\\Windows\\System32")),
              FailsWith(Kind::kRelativeToCurrentDirectory));
  EXPECT_THAT(Find(Path(u"C:\\elsewhere")), FailsWith(Kind::kRelativeToCurrentDirectory));
}

TEST_F(FindExecutableTest, TheSameFileThroughBothRoutesRunsFromTheSearchList) {
  disk_.AddFile(u"rundll32.exe", 7);
  disk_.AddFile(u"C:\\Windows\\System32\\rundll32.exe", 7);
  EXPECT_THAT(Find(Path(u"C:\\Windows\\System32")),
              IsLocatedAt(u"C:\\Windows\\System32\\rundll32.exe"));
}

TEST_F(FindExecutableTest, NoDefaultCurrentDirectoryInExePathSkipsTheCurrentDirectory) {
  disk_.AddFile(u"rundll32.exe");
  disk_.AddFile(u"C:\\Windows\\rundll32.exe");
  EXPECT_THAT(Find(Path(u"C:\\Windows", true)), IsLocatedAt(u"C:\\Windows\\rundll32.exe"));
  for (const std::u16string& probed : disk_.probed) EXPECT_NE(probed, u"rundll32.exe");
}

TEST_F(FindExecutableTest, RelativeSearchListMatchesAreRefused) {
  struct Case {
    const char* name;
    std::u16string file;
    std::u16string path;
  };
  const Case cases[] = {
      {"empty item", u"rundll32.exe", u";C:\\Windows"},
      {"dot item", u"rundll32.exe", u".;C:\\Windows"},
      {"relative item", u"bin\\rundll32.exe", u"bin"},
      {"drive-relative item", u"C:rundll32.exe", u"C:"},
      {"rooted item with no drive", u"\\Windows\\rundll32.exe", u"\\Windows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem disk;
    disk.AddFile(c.file);
    disk.AddFile(u"C:\\Windows\\rundll32.exe");
    const SearchResult result = FindExecutable(u"rundll32", Path(c.path, true), disk);
    EXPECT_THAT(result, FailsWith(Kind::kRelativeToCurrentDirectory));
  }
}

TEST_F(FindExecutableTest, ADotItemIsRefusedEvenWhenItIsTheCurrentDirectoryFile) {
  disk_.AddFile(u"rundll32.exe");
  EXPECT_THAT(Find(Path(u".")), FailsWith(Kind::kRelativeToCurrentDirectory));
}

TEST_F(FindExecutableTest, ProbesExtensionsInPathExtOrderInLowerCase) {
  disk_.AddFile(u"C:\\w\\rundll32.com");
  disk_.AddFile(u"C:\\w\\rundll32.exe");
  const SearchResult result = Find({u".EXE;.COM", u"C:\\w", true});
  EXPECT_THAT(result, IsLocatedAt(u"C:\\w\\rundll32.exe"));
  EXPECT_EQ(disk_.probed, Strings{u"C:\\w\\rundll32.exe"});
}

TEST_F(FindExecutableTest, DefaultExtensionsProbeComBeforeExe) {
  disk_.AddFile(u"C:\\w\\rundll32.com");
  disk_.AddFile(u"C:\\w\\rundll32.exe");
  EXPECT_THAT(Find(Path(u"C:\\w", true)), IsLocatedAt(u"C:\\w\\rundll32.com"));
}

TEST_F(FindExecutableTest, OnlySeparatorsInPathExtMatchOnlyTheBareName) {
  disk_.AddFile(u"C:\\w\\rundll32.exe");
  EXPECT_THAT(Find({u";", u"C:\\w", true}), FailsWith(Kind::kNotFound));
  disk_.AddFile(u"C:\\w\\rundll32");
  EXPECT_THAT(Find({u";", u"C:\\w", true}), IsLocatedAt(u"C:\\w\\rundll32"));
}

TEST_F(FindExecutableTest, ADirectoryNeverMatches) {
  disk_.AddDirectory(u"C:\\a\\rundll32.exe");
  disk_.AddFile(u"C:\\b\\rundll32.exe");
  EXPECT_THAT(Find(Path(u"C:\\a;C:\\b", true)), IsLocatedAt(u"C:\\b\\rundll32.exe"));
}

TEST_F(FindExecutableTest, AQuotedItemIsUsedWithoutItsQuotes) {
  disk_.AddFile(u"C:\\odd;dir\\rundll32.exe");
  EXPECT_THAT(Find(Path(u"C:\\x;\"C:\\odd;dir\"", true)),
              IsLocatedAt(u"C:\\odd;dir\\rundll32.exe"));
}

TEST_F(FindExecutableTest, ADirectoryWithAnUnpairedSurrogateIsSearched) {
  const std::u16string directory = std::u16string(u"C:\\a") + char16_t(0xD800) + u"b";
  disk_.AddFile(directory + u"\\rundll32.exe");
  EXPECT_THAT(Find(Path(directory, true)), IsLocatedAt(directory + u"\\rundll32.exe"));
}

TEST_F(FindExecutableTest, ANameWithADirectoryIsProbedDirectly) {
  disk_.AddFile(u"C:\\w\\rundll32.exe");
  disk_.AddFile(u"rundll32.exe");
  const SearchEnvironment environment = Path(u"C:\\elsewhere");

  EXPECT_TRUE(FindExecutable(u"C:\\w\\rundll32.exe", environment, disk_).ok());
  EXPECT_EQ(disk_.probed, Strings{u"C:\\w\\rundll32.exe"});

  EXPECT_EQ(FindExecutable(u"C:\\w\\rundll32", environment, disk_).path,
            u"C:\\w\\rundll32.exe");

  const SearchResult gone = FindExecutable(u"C:\\gone\\rundll32.exe", environment, disk_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.failure->kind, Kind::kFileDoesNotExist);
  EXPECT_EQ(gone.failure->name, u"C:\\gone\\rundll32.exe");
}

TEST_F(FindExecutableTest, ANameOfOnlyASeparatorIsProbedDirectly) {
  // Nothing but the name itself with each extension: no current directory,
  // no search list.
  for (const std::u16string name : {u"\\", u"/"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    FakeFileSystem disk;
    disk.AddFile(u"rundll32.exe");
    disk.AddFile(u"C:\\w\\rundll32.exe");
    const SearchResult result = FindExecutable(name, Path(u"C:\\w"), disk);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure->kind, Kind::kFileDoesNotExist);
    EXPECT_EQ(result.failure->name, name);
    EXPECT_EQ(disk.probed, (Strings{name + u".com", name + u".exe", name + u".bat",
                                    name + u".cmd"}));
  }
}

TEST_F(FindExecutableTest, ADirectProbeWithNoExtensionsReportsTheFailedQuery) {
  disk_.AddDirectory(u"C:\\w\\rundll32.exe");
  const SearchEnvironment environment{u";", u"C:\\w", true};

  const SearchResult missing = FindExecutable(u"C:\\none\\rundll32.exe", environment, disk_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure->kind, Kind::kFileQueryFailed);
  EXPECT_EQ(missing.failure->system_error, test_support::kFakeNotFound);

  const SearchResult directory = FindExecutable(u"C:\\w\\rundll32.exe", environment, disk_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.failure->system_error, kErrorAccessDenied);
}

// The recheck before the start reads the failure's kind from the result,
// not from PATHEXT again: every match says whether the list was empty.
TEST_F(FindExecutableTest, AMatchSaysWhetherTheExtensionListWasEmpty) {
  struct Case {
    const char* name;
    std::optional<std::u16string> path_ext;
    std::u16string file;
    std::u16string searched;
    bool no_extensions;
  };
  const Case cases[] = {
      {"unset", std::nullopt, u"C:\\w\\rundll32.com", u"rundll32", false},
      {"a list", u".exe", u"C:\\w\\rundll32.exe", u"rundll32", false},
      {"only separators", u";", u"C:\\w\\rundll32", u"rundll32", true},
      {"only separators, probed directly", u";;", u"C:\\w\\rundll32", u"C:\\w\\rundll32", true},
      {"a list, probed directly", u".exe", u"C:\\w\\rundll32.exe", u"C:\\w\\rundll32", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem disk;
    disk.AddFile(c.file);
    const SearchResult found =
        FindExecutable(c.searched, SearchEnvironment{c.path_ext, u"C:\\w", true}, disk);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.path, c.file);
    EXPECT_EQ(found.no_extensions, c.no_extensions);
  }
}

}  // namespace
}  // namespace launcher
