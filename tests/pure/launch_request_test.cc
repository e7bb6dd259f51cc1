#include "launcher/launch_request.h"

#include <gtest/gtest.h>

#include "tests/pure/fake_file_system.h"

namespace launcher {
namespace {

using test_support::FakeFileSystem;
using Kind = SearchFailure::Kind;

const SearchEnvironment kSystemPath{std::nullopt, u"C:\\Windows\\system32;C:\\Windows", false};

TEST(FormLaunchRequestTest, HoldsTheBareNameTheEntryPointAndTheAddress) {
  FakeFileSystem disk;
  disk.AddFile(u"C:\\Windows\\system32\\rundll32.exe");
  const LaunchRequest request =
      FormLaunchRequest("https://www.example.com/\xC3\xA4", kSystemPath, disk);
  EXPECT_EQ(request.arguments, (std::vector<std::u16string>{
                                   u"rundll32", u"url.dll,FileProtocolHandler",
                                   u"https://www.example.com/\u00E4"}));
  ASSERT_TRUE(request.search.ok());
  EXPECT_EQ(request.search.path, u"C:\\Windows\\system32\\rundll32.exe");
}

TEST(ResolveImageTest, ProbesTheLocatedPathAgainAsItStands) {
  FakeFileSystem disk;
  disk.AddFile(u"C:\\Windows\\system32\\rundll32.exe");
  const LaunchRequest request = FormLaunchRequest("https://x.example/", kSystemPath, disk);
  disk.probed.clear();

  const SearchResult image = ResolveImage(request, kSystemPath, disk);
  EXPECT_EQ(image.path, u"C:\\Windows\\system32\\rundll32.exe");
  EXPECT_EQ(disk.probed, std::vector<std::u16string>{u"C:\\Windows\\system32\\rundll32.exe"});
}

TEST(ResolveImageTest, AFileGoneSinceTheSearchDoesNotExist) {
  FakeFileSystem disk;
  disk.AddFile(u"C:\\Windows\\system32\\rundll32.exe");
  disk.AddFile(u"C:\\Windows\\rundll32.exe");
  const LaunchRequest request = FormLaunchRequest("https://x.example/", kSystemPath, disk);
  disk.Remove(u"C:\\Windows\\system32\\rundll32.exe");

  // The copy further along the search list is not taken instead.
  const SearchResult image = ResolveImage(request, kSystemPath, disk);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.failure->kind, Kind::kFileDoesNotExist);
  EXPECT_EQ(image.failure->name, u"C:\\Windows\\system32\\rundll32.exe");
}

TEST(ResolveImageTest, OnlyTheLocatedFileItselfIsAccepted) {
  struct Case {
    const char* name;
    const char16_t* present;  // what the disk holds at start time instead
  };
  const Case cases[] = {
      {"an extension appended", u"C:\\W\\rundll32.exe.bat"},
      {"another extension", u"C:\\W\\rundll32.com"},
      {"the bare name", u"C:\\W\\rundll32"},
  };
  const SearchEnvironment environment{std::nullopt, u"C:\\W", true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem disk;
    disk.AddFile(u"C:\\W\\rundll32.exe");
    const LaunchRequest request = FormLaunchRequest("https://x.example/", environment, disk);
    ASSERT_EQ(request.search.path, u"C:\\W\\rundll32.exe");
    disk.Remove(u"C:\\W\\rundll32.exe");
    disk.AddFile(c.present);
    disk.probed.clear();

    const SearchResult image = ResolveImage(request, environment, disk);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.failure->kind, Kind::kFileDoesNotExist);
    EXPECT_EQ(image.failure->name, u"C:\\W\\rundll32.exe");
    EXPECT_EQ(disk.probed, std::vector<std::u16string>{u"C:\\W\\rundll32.exe"});
  }
}

TEST(ResolveImageTest, ALocatedFileNowADirectoryDoesNotExist) {
  FakeFileSystem disk;
  disk.AddFile(u"C:\\Windows\\system32\\rundll32.exe");
  const LaunchRequest request = FormLaunchRequest("https://x.example/", kSystemPath, disk);
  disk.AddDirectory(u"C:\\Windows\\system32\\rundll32.exe");
  const SearchResult image = ResolveImage(request, kSystemPath, disk);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.failure->kind, Kind::kFileDoesNotExist);
}

TEST(ResolveImageTest, WithNoExtensionsAGoneFileReportsTheQuery) {
  const SearchEnvironment no_extensions{u";", u"C:\\bin", true};
  FakeFileSystem disk;
  disk.AddFile(u"C:\\bin\\rundll32");
  const LaunchRequest request = FormLaunchRequest("https://x.example/", no_extensions, disk);
  disk.Remove(u"C:\\bin\\rundll32");

  const SearchResult image = ResolveImage(request, no_extensions, disk);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.failure->kind, Kind::kFileQueryFailed);
  EXPECT_EQ(image.failure->system_error, test_support::kFakeNotFound);
}

TEST(ResolveImageTest, ASearchFailureIsPassedOnWithoutProbing) {
  FakeFileSystem disk;
  const LaunchRequest request = FormLaunchRequest("https://x.example/", kSystemPath, disk);
  disk.probed.clear();
  const SearchResult image = ResolveImage(request, kSystemPath, disk);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.failure->kind, Kind::kNotFound);
  EXPECT_TRUE(disk.probed.empty());
}

TEST(IsBatchFileTest, EndsInBatOrCmdInAnyCase) {
  struct Case {
    std::u16string path;
    bool batch;
  };
  const Case cases[] = {
      {u"C:\\W\\rundll32.bat", true},
      {u"C:\\W\\rundll32.cmd", true},
      {u"C:\\W\\RUNDLL32.BAT", true},
      {u"C:\\W\\rundll32.CmD", true},
      {u"C:\\W\\rundll32.exe.bat", true},
      {u".bat", true},
      {u"C:\\W\\rundll32.bat.", true},
      {u"C:\\W\\rundll32.cmd . .", true},
      {u"C:\\W\\rundll32.bat::$DATA", true},
      {u"C:\\W\\rundll32.exe:stream.cmd", true},
      {u"C:rundll32.bat", true},
      {u"C:\\W\\rundll32.exe", false},
      {u"C:\\W\\rundll32.exe::$DATA", false},
      {u"C:\\W\\rundll32.exe.", false},
      {u"C:\\W\\rundll32.com", false},
      {u"C:\\W\\rundll32", false},
      {u"C:\\W\\rundll32bat", false},
      {u"C:\\W.bat\\rundll32.exe", false},
      {u"bat", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    EXPECT_EQ(IsBatchFile(c.path), c.batch);
  }
}

}  // namespace
}  // namespace launcher
