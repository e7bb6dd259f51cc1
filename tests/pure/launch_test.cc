#include "launcher/launch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "launcher/text.h"
#include "launcher/windows_values.h"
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

  const SearchResult image = ResolveImage(request.search, disk);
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
  const SearchResult image = ResolveImage(request.search, disk);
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

    const SearchResult image = ResolveImage(request.search, disk);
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
  const SearchResult image = ResolveImage(request.search, disk);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.failure->kind, Kind::kFileDoesNotExist);
}

TEST(ResolveImageTest, WithNoExtensionsAGoneFileReportsTheQuery) {
  const SearchEnvironment no_extensions{u";", u"C:\\bin", true};
  FakeFileSystem disk;
  disk.AddFile(u"C:\\bin\\rundll32");
  const LaunchRequest request = FormLaunchRequest("https://x.example/", no_extensions, disk);
  disk.Remove(u"C:\\bin\\rundll32");

  const SearchResult image = ResolveImage(request.search, disk);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.failure->kind, Kind::kFileQueryFailed);
  EXPECT_EQ(image.failure->system_error, test_support::kFakeNotFound);
}

TEST(ResolveImageTest, ASearchFailureIsPassedOnWithoutProbing) {
  FakeFileSystem disk;
  const LaunchRequest request = FormLaunchRequest("https://x.example/", kSystemPath, disk);
  disk.probed.clear();
  const SearchResult image = ResolveImage(request.search, disk);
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

// ---- The whole run, over fakes of its ports ---------------------------------

// What happens to a file once it has been probed the first time: between
// the search and the recheck before the start.
enum class Change { kGone, kDirectory };

// The process's block: no name twice, SYSTEMROOT there, so the child gets
// it as it is.
const std::u16string kProcessBlock(u"A=1\0SystemRoot=C:\\W\0\0", 21);

// The system as the run sees it: the environment, a disk, the child start
// and the message table, each asked through its port, every question
// written to one log in order.
class FakeSystem final : public EnvironmentPort,
                         public FileProbe,
                         public StartPort,
                         public MessagePort {
 public:
  // The search's three values, as the variables they are read from; and
  // this process's own SYSTEMROOT.
  SearchEnvironment search;
  std::u16string systemroot = u"C:\\Windows";
  ProcessEnvironment process{kProcessBlock, 0};
  FakeFileSystem disk;
  std::map<std::u16string, Change> changes;
  std::optional<StartFailure> start_failure;
  // The message table; a code not in it has "Text of <code>.\r\n".
  std::map<std::uint32_t, std::optional<std::u16string>> messages;

  std::vector<std::string> calls;
  std::u16string started_image;
  std::u16string started_command_line;
  std::u16string started_block;

  VariableAnswer QueryVariable(const std::u16string& name, char16_t* buffer,
                               std::uint32_t capacity) override {
    calls.push_back("variable " + EncodeUtf8(name));
    std::optional<std::u16string> value;
    if (name == u"PATHEXT") value = search.path_ext;
    if (name == u"PATH") value = search.path;
    if (name == u"NoDefaultCurrentDirectoryInExePath" && search.no_default_current_directory) {
      value = u"";
    }
    if (name == u"SYSTEMROOT") value = systemroot;
    if (!value) return {0, kErrorEnvironmentVariableNotFound};
    const auto length = static_cast<std::uint32_t>(value->size());
    if (length >= capacity) return {length + 1, 0};
    std::copy(value->begin(), value->end(), buffer);
    return {length, 0};
  }

  ProcessEnvironment ReadProcessEnvironment() override {
    calls.push_back("environment");
    return process;
  }

  std::optional<std::u16string> UpperCase(std::u16string_view name) override {
    calls.push_back("upper " + EncodeUtf8(name));
    return std::nullopt;
  }

  FileAttributes Attributes(const std::u16string& path) override {
    calls.push_back("probe " + EncodeUtf8(path));
    const FileAttributes query = disk.Attributes(path);
    const auto change = changes.find(path);
    if (change != changes.end()) {
      disk.Remove(path);
      if (change->second == Change::kDirectory) disk.AddDirectory(path);
      changes.erase(change);
    }
    return query;
  }

  FileAttributes TargetAttributes(const std::u16string& path) override {
    calls.push_back("target " + EncodeUtf8(path));
    return disk.TargetAttributes(path);
  }

  bool SameFile(const std::u16string& a, const std::u16string& b) override {
    calls.push_back("same " + EncodeUtf8(a) + " " + EncodeUtf8(b));
    return disk.SameFile(a, b);
  }

  std::optional<StartFailure> StartChild(const std::u16string& image,
                                         const std::u16string& command_line,
                                         const std::u16string& block) override {
    calls.push_back("start " + EncodeUtf8(image));
    started_image = image;
    started_command_line = command_line;
    started_block = block;
    return start_failure;
  }

  // Every language gives the same; only the US English ask is logged as
  // "message <code>".
  std::optional<std::u16string> MessageTableText(std::uint32_t code,
                                                 std::uint32_t language) override {
    calls.push_back("message " + std::to_string(code) +
                    (language == kLanguageEnglishUnitedStates ? "" : ", any language"));
    const auto found = messages.find(code);
    if (found != messages.end()) return found->second;
    const std::string text = "Text of " + std::to_string(code) + ".\r\n";
    return std::u16string(text.begin(), text.end());
  }
};

constexpr char kAddress[] = "https://www.example.com/\xC3\xA4";
const std::u16string kCommandLine =
    u"rundll32 url.dll,FileProtocolHandler https://www.example.com/\u00E4";

// No process block, and no error set by the system.
constexpr std::uint32_t kNoBlockNorError = 0xFFFFFFFF;

// The line as the program writes it.
std::string Line(const std::string& text) { return "Error opening browser: " + text + "\n"; }

struct RunRow {
  const char* name;
  SearchEnvironment environment;
  std::vector<std::u16string> files;
  std::map<std::u16string, Change> changes;
  // 0: the process's block is there; otherwise none, with this error.
  std::uint32_t environment_error;
  std::optional<StartFailure> start_failure;
  std::map<std::uint32_t, std::optional<std::u16string>> messages;
  std::optional<std::string> line;  // nothing: the child started
  std::vector<std::string> calls;
};

// Every way the run can end, each with the questions it asks on the way, in
// order: nothing asked after the step that ends it, and the system's
// message only for the failure that needs it.
TEST(LaunchTest, EachWayTheRunEndsAsksItsQuestionsAndSaysItsLine) {
  using Step = StartFailure::Step;
  const SearchEnvironment on_path{u".exe", u"C:\\W", true};
  const SearchEnvironment no_extensions{u";", u"C:\\W", true};
  const std::u16string exe = u"C:\\W\\rundll32.exe";
  const std::string probe_exe = "probe C:\\W\\rundll32.exe";
  const std::string fork_exec = "fork/exec C:\\W\\rundll32.exe: ";
  const std::vector<std::string> to_the_start = {
      probe_exe, probe_exe, "environment", "variable SYSTEMROOT", "start C:\\W\\rundll32.exe"};
  const auto then = [](std::vector<std::string> calls, const std::string& call) {
    calls.push_back(call);
    return calls;
  };

  const RunRow rows[] = {
      // Started.
      {"found on the search list", on_path, {exe}, {}, 0, {}, {}, std::nullopt, to_the_start},
      {"found with no extension list, as named",
       no_extensions, {u"C:\\W\\rundll32"}, {}, 0, {}, {}, std::nullopt,
       {"probe C:\\W\\rundll32", "probe C:\\W\\rundll32", "environment",
        "variable SYSTEMROOT", "start C:\\W\\rundll32"}},
      {"the current directory's copy is the search list's file",
       {u".exe", u"C:\\W", false}, {u"rundll32.exe", exe}, {}, 0, {}, {}, std::nullopt,
       {"probe rundll32.exe", probe_exe, "same rundll32.exe C:\\W\\rundll32.exe", probe_exe,
        "environment", "variable SYSTEMROOT", "start C:\\W\\rundll32.exe"}},

      // The search.
      {"found nowhere", on_path, {}, {}, 0, {}, {},
       Line("exec: \"rundll32\": executable file not found in %PATH%"), {probe_exe}},
      {"found only in the current directory", {u".exe", u"C:\\W", false}, {u"rundll32.exe"},
       {}, 0, {}, {},
       Line("exec: \"rundll32\": cannot run executable found relative to current directory"),
       {"probe rundll32.exe", probe_exe}},
      {"found along a relative search-list item", {u".exe", u"W", true}, {u"W\\rundll32.exe"},
       {}, 0, {}, {},
       Line("exec: \"rundll32\": cannot run executable found relative to current directory"),
       {"probe W\\rundll32.exe"}},

      // The recheck: the located file itself, probed once more.
      {"gone since the search", on_path, {exe}, {{exe, Change::kGone}}, 0, {}, {},
       Line("exec: \"C:\\\\W\\\\rundll32.exe\": file does not exist"), {probe_exe, probe_exe}},
      {"a directory since the search", on_path, {exe}, {{exe, Change::kDirectory}}, 0, {}, {},
       Line("exec: \"C:\\\\W\\\\rundll32.exe\": file does not exist"), {probe_exe, probe_exe}},
      {"gone, and a copy further along is not taken instead",
       {u".exe", u"C:\\A;C:\\W", true}, {u"C:\\A\\rundll32.exe", exe},
       {{u"C:\\A\\rundll32.exe", Change::kGone}}, 0, {}, {},
       Line("exec: \"C:\\\\A\\\\rundll32.exe\": file does not exist"),
       {"probe C:\\A\\rundll32.exe", "probe C:\\A\\rundll32.exe"}},
      {"gone, with no extension list: the query's own failure", no_extensions,
       {u"C:\\W\\rundll32"}, {{u"C:\\W\\rundll32", Change::kGone}}, 0, {}, {},
       Line("exec: \"C:\\\\W\\\\rundll32\": Text of 2."),
       {"probe C:\\W\\rundll32", "probe C:\\W\\rundll32", "message 2"}},
      {"a directory, with no extension list", no_extensions, {u"C:\\W\\rundll32"},
       {{u"C:\\W\\rundll32", Change::kDirectory}}, 0, {}, {},
       Line("exec: \"C:\\\\W\\\\rundll32\": Text of 5."),
       {"probe C:\\W\\rundll32", "probe C:\\W\\rundll32", "message 5"}},

      // A batch file is refused as the system refuses a bad image.
      {"a batch file", {u".bat", u"C:\\W", true}, {u"C:\\W\\rundll32.bat"}, {}, 0, {}, {},
       Line("fork/exec C:\\W\\rundll32.bat: Text of 193."),
       {"probe C:\\W\\rundll32.bat", "probe C:\\W\\rundll32.bat", "message 193"}},
      {"a command script", {u".CMD", u"C:\\W", true}, {u"C:\\W\\rundll32.cmd"}, {}, 0, {}, {},
       Line("fork/exec C:\\W\\rundll32.cmd: Text of 193."),
       {"probe C:\\W\\rundll32.cmd", "probe C:\\W\\rundll32.cmd", "message 193"}},

      // The child's environment: without a block nothing starts.
      {"no environment block", on_path, {exe}, {}, 1455, {}, {},
       Line(fork_exec + "Text of 1455."), {probe_exe, probe_exe, "environment", "message 1455"}},
      {"no environment block, and no error set", on_path, {exe}, {}, kNoBlockNorError, {}, {},
       Line(fork_exec + "Text of 8."), {probe_exe, probe_exe, "environment", "message 8"}},

      // The start.
      {"NUL does not open", on_path, {exe}, {}, 0, StartFailure{Step::kOpenNullDevice, 5}, {},
       Line("open NUL: Text of 5."), then(to_the_start, "message 5")},
      {"the creation fails", on_path, {exe}, {}, 0, StartFailure{Step::kCreate, 2}, {},
       Line(fork_exec + "Text of 2."), then(to_the_start, "message 2")},
      {"the creation fails with no error: not asked of the system", on_path, {exe}, {}, 0,
       StartFailure{Step::kCreate, 0}, {}, Line(fork_exec + "invalid argument"), to_the_start},
      {"NUL does not open, with no error", on_path, {exe}, {}, 0,
       StartFailure{Step::kOpenNullDevice, 0}, {}, Line("open NUL: invalid argument"),
       to_the_start},
      {"the system has no message", on_path, {exe}, {}, 0, StartFailure{Step::kCreate, 5},
       {{5, std::nullopt}}, Line(fork_exec + "winapi error #5"),
       then(then(to_the_start, "message 5"), "message 5, any language")},
      {"the message's line ends at its end are trimmed", on_path, {exe}, {}, 0,
       StartFailure{Step::kCreate, 5}, {{5, u"Line one.\r\nLine two.\r\n"}},
       Line(fork_exec + "Line one.\r\nLine two."), then(to_the_start, "message 5")},
      {"a path that is not ASCII", {u".exe", u"C:\\W\u00C4", true}, {u"C:\\W\u00C4\\rundll32.exe"},
       {}, 0, StartFailure{Step::kCreate, 5}, {},
       Line("fork/exec C:\\W\xC3\x84\\rundll32.exe: Text of 5."),
       {"probe C:\\W\xC3\x84\\rundll32.exe", "probe C:\\W\xC3\x84\\rundll32.exe", "environment",
        "variable SYSTEMROOT", "start C:\\W\xC3\x84\\rundll32.exe", "message 5"}},
  };
  for (const RunRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSystem system;
    system.search = row.environment;
    for (const std::u16string& file : row.files) system.disk.AddFile(file, 7);
    system.changes = row.changes;
    if (row.environment_error != 0) {
      system.process = {u"", row.environment_error == kNoBlockNorError
                                          ? 0
                                          : row.environment_error};
    }
    system.start_failure = row.start_failure;
    system.messages = row.messages;

    EXPECT_EQ(Launch(kAddress, system, system, system, system), row.line);
    // Every run reads the search's three values first.
    std::vector<std::string> calls = {"variable PATHEXT", "variable PATH",
                                      "variable NoDefaultCurrentDirectoryInExePath"};
    calls.insert(calls.end(), row.calls.begin(), row.calls.end());
    EXPECT_EQ(system.calls, calls);
    if (!system.started_image.empty()) {
      // Whatever the outcome, a start is asked with the located file, the
      // fixed command line and the process's block, which needs no change.
      EXPECT_EQ(system.started_command_line, kCommandLine);
      EXPECT_EQ(system.started_block, kProcessBlock);
    }
  }
}

}  // namespace
}  // namespace launcher
