// The built launcher, run under Wine with a stand-in rundll32 that records
// what it was started with.
#include <gtest/gtest.h>

#include <algorithm>

#include "launcher/site_address.h"
#include "tests/e2e/harness.h"
#include "tests/faults/seam_log.h"

namespace launcher::e2e {
namespace {

using std::chrono::milliseconds;

const std::string kNotFound =
    "Error opening browser: exec: \"rundll32\": executable file not found in %PATH%\n";
const std::string kRelative =
    "Error opening browser: exec: \"rundll32\": cannot run executable found relative to "
    "current directory\n";

std::wstring ExpectedCommandLine() {
  std::wstring address;
  for (const char c : kSiteAddress) address.push_back(static_cast<unsigned char>(c));
  return L"rundll32 url.dll,FileProtocolHandler " + address;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The value GetEnvironmentVariableW gives for the variable of `entry`
// ("NAME=value") in a process started with it: the fault build's seam logs
// what each of the launcher's reads returned. Empty when none gave a value.
std::wstring ValueAsTheSystemGivesIt(const std::wstring& entry) {
  const Sandbox sandbox;
  const std::wstring log = sandbox.root() + L"\\seam.log";
  LaunchOptions options;
  options.program = FaultLauncherPath();
  options.environment = {entry, L"LAUNCHER_SEAM_LOG=" + log};
  RunLauncher(sandbox, options);
  const std::wstring name = entry.substr(0, entry.find(L'='));
  const faults::SeamLog calls = faults::ReadSeamLog(log);
  std::wstring value;
  for (const faults::SeamCall* call : faults::CallsOf(calls, "GetEnvironmentVariableW")) {
    if (call->Text("name") == name && call->Has("value")) value = call->Text("value");
  }
  return value;
}

class LauncherTest : public ::testing::Test {
 protected:
  // Runs the launcher and expects it to start the handler at `image`.
  Record ExpectStarted(const LaunchOptions& options, const std::wstring& image) {
    const LaunchOutcome outcome = RunLauncher(sandbox_, options);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(outcome.output, "");
    const std::optional<Record> record = WaitForRecord(sandbox_, milliseconds(15000));
    if (!record) {
      ADD_FAILURE() << "the handler was not started";
      return {};
    }
    EXPECT_PRED2(SamePath, record->image, image);
    EXPECT_EQ(record->command_line, ExpectedCommandLine());
    return *record;
  }

  // Runs the launcher and expects `line` and no start.
  void ExpectFailure(const LaunchOptions& options, const std::string& line) {
    const LaunchOutcome outcome = RunLauncher(sandbox_, options);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(outcome.output, line);
    EXPECT_FALSE(WaitForRecord(sandbox_, milliseconds(300)).has_value())
        << "the handler was started";
  }

  Sandbox sandbox_;
};

TEST_F(LauncherTest, StartsTheHandlerFoundOnPathWithNullStreams) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  const Record record = ExpectStarted({{L"PATH=" + sandbox_.Folder(L"empty") + L";" + bin}},
                                      bin + L"\\rundll32.exe");
  EXPECT_EQ(record.input_type, L"char");
  EXPECT_EQ(record.output_type, L"char");
  EXPECT_EQ(record.error_type, L"char");
  EXPECT_EQ(record.output_and_error, L"distinct");
  // Input is for reading only, output and error for writing only.
  EXPECT_EQ(record.input_access, L"r");
  EXPECT_EQ(record.output_access, L"w");
  EXPECT_EQ(record.error_access, L"w");
}

TEST_F(LauncherTest, TheHandlerStartsInTheLaunchersCurrentDirectory) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  const std::wstring here = sandbox_.Folder(L"somewhere else");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  const Record record =
      ExpectStarted({{L"PATH=" + bin, L"NoDefaultCurrentDirectoryInExePath="}, here},
                    bin + L"\\rundll32.exe");
  EXPECT_PRED2(SamePath, record.current_directory, here);
}

TEST_F(LauncherTest, ArgumentsChangeNothing) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  ExpectStarted({{L"PATH=" + bin}, L"", L"--help \"C:\\other place\" https://evil.example/"},
                bin + L"\\rundll32.exe");
  ExpectFailure({{L"PATH=" + sandbox_.Folder(L"empty")}, L"", L"/? x"}, kNotFound);
}

TEST_F(LauncherTest, ReportsNotFound) {
  ExpectFailure({{L"PATH=" + sandbox_.Folder(L"empty")}}, kNotFound);
}

TEST_F(LauncherTest, RefusesACurrentDirectoryCopyOfAnotherFile) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  const std::wstring here = sandbox_.Folder(L"here");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  sandbox_.PlaceHandler(here + L"\\rundll32.exe");
  ExpectFailure({{L"PATH=" + bin}, here}, kRelative);
}

TEST_F(LauncherTest, RunsTheSameFileReachedBothWaysFromItsPathEntry) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  ExpectStarted({{L"PATH=" + bin}, bin}, bin + L"\\rundll32.exe");
}

TEST_F(LauncherTest, NoDefaultCurrentDirectoryInExePathWithAnEmptyValueSkipsTheCopy) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  const std::wstring here = sandbox_.Folder(L"here");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  sandbox_.PlaceHandler(here + L"\\rundll32.exe");
  ExpectStarted({{L"PATH=" + bin, L"NoDefaultCurrentDirectoryInExePath="}, here},
                bin + L"\\rundll32.exe");
}

TEST_F(LauncherTest, RefusesRelativeAndEmptyPathItems) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  const std::wstring here = sandbox_.Folder(L"here");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  sandbox_.PlaceHandler(sandbox_.Folder(L"here\\sub") + L"\\rundll32.exe");
  sandbox_.PlaceHandler(here + L"\\rundll32.exe");
  const std::wstring skip = L"NoDefaultCurrentDirectoryInExePath=1";
  ExpectFailure({{L"PATH=sub;" + bin, skip}, here}, kRelative);
  ExpectFailure({{L"PATH=;" + bin, skip}, here}, kRelative);
  ExpectFailure({{L"PATH=.", skip}, here}, kRelative);
}

TEST_F(LauncherTest, ProbesPathExtInItsOrderAndLowerCase) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  sandbox_.PlaceHandler(bin + L"\\rundll32.com");
  ExpectStarted({{L"PATH=" + bin, L"PATHEXT=.EXE;.COM"}}, bin + L"\\rundll32.exe");

  // The located path carries the extension as the list has it, whatever
  // the file's own spelling; a file that is no program shows it in the line.
  const std::wstring upper = sandbox_.Folder(L"upper");
  sandbox_.PlaceFile(upper + L"\\RUNDLL32.EXE", "not a program");
  const std::wstring located = upper + L"\\rundll32.exe";
  ExpectFailure({{L"PATH=" + upper, L"PATHEXT=.EXE"}},
                "Error opening browser: fork/exec " + Utf8(located) + ": " +
                    ExpectedSystemMessage(CreationError(located)) + "\n");
}

TEST_F(LauncherTest, PathExtOfOnlySeparatorsMatchesOnlyTheBareName) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  ExpectFailure({{L"PATH=" + bin, L"PATHEXT=;;"}}, kNotFound);
  sandbox_.PlaceHandler(bin + L"\\rundll32");
  ExpectStarted({{L"PATH=" + bin, L"PATHEXT=;;"}}, bin + L"\\rundll32");
}

TEST_F(LauncherTest, UsesAQuotedPathItemWithASemicolon) {
  const std::wstring odd = sandbox_.Folder(L"a;b");
  sandbox_.PlaceHandler(odd + L"\\rundll32.exe");
  ExpectStarted({{L"PATH=" + sandbox_.Folder(L"a") + L";\"" + odd + L"\""}},
                odd + L"\\rundll32.exe");
}

TEST_F(LauncherTest, ADirectoryNamedRundll32ExeNeverMatches) {
  const std::wstring first = sandbox_.Folder(L"first");
  sandbox_.Folder(L"first\\rundll32.exe");
  const std::wstring second = sandbox_.Folder(L"second");
  sandbox_.PlaceHandler(second + L"\\rundll32.exe");
  ExpectStarted({{L"PATH=" + first + L";" + second}}, second + L"\\rundll32.exe");
}

TEST_F(LauncherTest, TheLineIsUtf8OnAFileAndOnAPipe) {
  // A file that is no program makes the creation fail with a path in the
  // line; the folder name shows that non-ASCII text arrives as UTF-8.
  const std::wstring bin = sandbox_.Folder(L"\u00C4rger \u20AC \U0001F600");
  const std::wstring image = bin + L"\\rundll32.exe";
  sandbox_.PlaceFile(image, "not a program");

  const std::string line = "Error opening browser: fork/exec " + Utf8(image) + ": " +
                           ExpectedSystemMessage(CreationError(image)) + "\n";

  for (const Output output : {Output::kFile, Output::kPipe}) {
    SCOPED_TRACE(output == Output::kFile ? "file" : "pipe");
    LaunchOptions options{{L"PATH=" + bin}};
    options.output = output;
    const LaunchOutcome outcome = RunLauncher(sandbox_, options);
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(outcome.output, line);
  }
}

TEST_F(LauncherTest, WithNoStandardOutputItStillEndsWithZero) {
  LaunchOptions options{{L"PATH=" + sandbox_.Folder(L"empty")}};
  options.output = Output::kInvalid;
  EXPECT_EQ(RunLauncher(sandbox_, options).exit_code, 0u);
}

TEST_F(LauncherTest, DoesNotWaitForTheHandler) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  const LaunchOutcome outcome =
      RunLauncher(sandbox_, {{L"PATH=" + bin, L"LAUNCHER_TEST_DELAY_MS=4000"}});
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_LT(outcome.elapsed, milliseconds(2500));
  EXPECT_FALSE(WaitForRecord(sandbox_, milliseconds(0)).has_value());
  EXPECT_TRUE(WaitForRecord(sandbox_, milliseconds(15000)).has_value());
}

// A batch file found for rundll32 is never started: the command interpreter
// would look "rundll32" up again and read the address as its own syntax.
TEST_F(LauncherTest, ABatchFileIsRefusedAsNoProgram) {
  for (const std::wstring name : {L"rundll32.cmd", L"rundll32.bat"}) {
    SCOPED_TRACE(Utf8(name));
    Sandbox sandbox;
    const std::wstring bin = sandbox.Folder(L"bin");
    const std::wstring batch = bin + L"\\" + name;
    const std::wstring marker = bin + L"\\ran.txt";
    sandbox.PlaceFile(batch, "@echo off\r\necho ran> \"%~dp0ran.txt\"\r\n");

    // The control: started directly, the batch file does run.
    std::wstring command_line = L"rundll32";
    STARTUPINFOW startup{sizeof(startup)};
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(batch.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, bin.c_str(), &startup, &process));
    WaitForSingleObject(process.hProcess, 15000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_NE(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
    DeleteFileW(marker.c_str());

    const LaunchOutcome outcome = RunLauncher(sandbox, {{L"PATH=" + bin}});
    EXPECT_EQ(outcome.exit_code, 0u);
    EXPECT_EQ(outcome.output, "Error opening browser: fork/exec " + Utf8(batch) + ": " +
                                  ExpectedSystemMessage(ERROR_BAD_EXE_FORMAT) + "\n");
    Sleep(500);
    EXPECT_EQ(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES) << "the batch ran";
  }
}

// A PATH longer than the 32,767 characters the system documents for a
// variable, through a raw block (the block itself has no limit). Past the
// limit, whether the system gives the value whole is not documented, so
// the test first asks it (through the fault build, for a value of the same
// length that names no folder): where it gives the whole value, the
// launcher must read it all, with its second call, and find the entry past
// the limit; where it gives less, that entry is lost to the launcher too.
// Either way a search of a long list that finds nothing ends at once.
TEST_F(LauncherTest, APathPastTheSystemLimitIsReadAsTheSystemGivesIt) {
  UseExpectation(Behaviour::kLongVariables);
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  std::wstring filler;
  for (int i = 0; filler.size() < 40000; ++i) {
    filler += L";C:\\no\\such\\directory\\number" + std::to_wstring(i);
  }
  filler.resize(40000);
  ExpectStarted({{L"PATH=" + bin + filler}}, bin + L"\\rundll32.exe");

  const std::wstring past_the_limit = filler.substr(1) + L";" + bin;
  std::wstring elsewhere = past_the_limit;
  elsewhere.back() = L'x';  // ...\bix: no such folder, and the same length
  const bool whole = ValueAsTheSystemGivesIt(L"PATH=" + elsewhere) == elsewhere;
  SCOPED_TRACE(whole ? "the system gives the whole value" : "the system gives less");
  if (whole) {
    ExpectStarted({{L"PATH=" + past_the_limit}}, bin + L"\\rundll32.exe");
  } else {
    ExpectFailure({{L"PATH=" + past_the_limit}}, kNotFound);
  }

  const LaunchOutcome outcome = RunLauncher(sandbox_, {{L"PATH=" + filler.substr(1)}});
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.output, kNotFound);
  EXPECT_LT(outcome.elapsed, milliseconds(5000));
}

// The control for the test below: a handle passed on does show as inherited.
TEST_F(LauncherTest, TheInheritanceCheckSeesAnInheritedHandle) {
  const Canary canary(sandbox_);
  ASSERT_TRUE(canary.valid());
  LaunchOptions options;
  canary.PassTo(options);
  options.program = HandlerPath();  // the recorder itself, started with the handle
  RunLauncher(sandbox_, options);
  const std::optional<Record> record = WaitForRecord(sandbox_, milliseconds(15000));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->canary, L"inherited");
}

TEST_F(LauncherTest, TheHandlerInheritsNoOtherHandle) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  const Canary canary(sandbox_);
  ASSERT_TRUE(canary.valid());
  LaunchOptions options{{L"PATH=" + bin}};
  canary.PassTo(options);
  const Record record = ExpectStarted(options, bin + L"\\rundll32.exe");
  EXPECT_EQ(record.canary, L"not inherited");
}

TEST_F(LauncherTest, TheHandlerGetsTheEnvironmentWithDuplicatesSettled) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");
  const std::wstring lone_surrogate = std::wstring(L"SURROGATE=a") + wchar_t(0xD800) + L"b";
  const std::vector<std::wstring> entries = {
      L"PATH=" + bin, L"=C:=C:\\first", L"DUP_NAME=first", L"\u00C4NAME=upper",
      lone_surrogate, L"=D:=D:\\second", L"dup_name=second", L"\u00E4name=lower",
      L"EMPTY_VALUE="};
  const Record record = ExpectStarted({entries}, bin + L"\\rundll32.exe");

  const std::vector<std::wstring> expected_in_order = {
      L"PATH=" + bin, L"=C:=C:\\first", lone_surrogate, L"=D:=D:\\second",
      L"dup_name=second", L"\u00E4name=lower", L"EMPTY_VALUE="};
  auto at = record.environment.begin();
  for (const std::wstring& entry : expected_in_order) {
    at = std::find(at, record.environment.end(), entry);
    ASSERT_NE(at, record.environment.end()) << "missing or out of order: " << Utf8(entry);
  }
  for (const wchar_t* gone : {L"DUP_NAME=first", L"\u00C4NAME=upper"}) {
    EXPECT_EQ(std::count(record.environment.begin(), record.environment.end(), gone), 0)
        << Utf8(gone);
  }
  const bool has_system_root =
      std::any_of(record.environment.begin(), record.environment.end(),
                  [](const std::wstring& entry) {
                    return CompareStringOrdinal(entry.c_str(), 11, L"SYSTEMROOT=", 11, TRUE) ==
                           CSTR_EQUAL;
                  });
  EXPECT_TRUE(has_system_root);
}

TEST_F(LauncherTest, SurvivesHostileEnvironments) {
  const std::wstring bin = sandbox_.Folder(L"bin");
  sandbox_.PlaceHandler(bin + L"\\rundll32.exe");

  // PATH close to the 32,767-character limit, the real entry last.
  std::wstring long_path;
  for (int i = 0; long_path.size() + bin.size() < 32700; ++i) {
    long_path += L"C:\\no\\such\\directory\\number" + std::to_wstring(i) + L";";
  }
  long_path += bin;
  ExpectStarted({{L"PATH=" + long_path}}, bin + L"\\rundll32.exe");

  // Thousands of entries, names repeated in other cases, odd text.
  std::vector<std::wstring> crowd{L"PATH=" + bin, L"PATHEXT=exe;COM"};
  for (int i = 0; i < 3000; ++i) {
    const std::wstring name = L"Crowd" + std::to_wstring(i % 1000);
    crowd.push_back((i % 2 ? name : L"CROWD" + std::to_wstring(i % 1000)) + L"=" +
                    std::wstring(60, wchar_t(L'a' + i % 26)) + wchar_t(0xDC00 + i % 64));
  }
  crowd.push_back(L"==");
  crowd.push_back(L"=odd");
  ExpectStarted({crowd}, bin + L"\\rundll32.exe");

  // Only separators in PATHEXT and in PATH.
  ExpectFailure({{L"PATH=;;;", L"PATHEXT=;;;"}}, kNotFound);
}

TEST_F(LauncherTest, AClosedPipeOnStandardOutputIsSurvived) {
  LaunchOptions options{{L"PATH=" + sandbox_.Folder(L"empty")}};
  options.output = Output::kClosedPipe;
  const LaunchOutcome outcome = RunLauncher(sandbox_, options);
  EXPECT_EQ(outcome.exit_code, 0u);
}

}  // namespace
}  // namespace launcher::e2e
