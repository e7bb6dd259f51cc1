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

}  // namespace
}  // namespace launcher
