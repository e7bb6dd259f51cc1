// Whole runs of the launcher with its system calls failing on purpose, one
// call site at a time, through the seam linked into launcher_faults.exe.
// Every run must end with status 0, print the right line or none, start no
// child after a failure that stops the start, leak no handle of the
// launcher's to a child it does start, and close what it opened. Besides: the two hardening paths a
// system may leave to the launcher, forced by the seam (a stack cookie the
// loader left at the default, a system without fail-fast).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "launcher/site_address.h"
#include "tests/e2e/harness.h"
#include "tests/faults/seam_log.h"

namespace launcher::faults {
namespace {

using e2e::LaunchOptions;
using e2e::LaunchOutcome;
using e2e::Output;
using e2e::Record;
using e2e::Sandbox;
using e2e::Utf8;
using std::chrono::milliseconds;

constexpr char kPrefix[] = "Error opening browser: ";
// What the protector's failure path ends the process with.
constexpr std::uint64_t kStackBufferOverrun = STATUS_STACK_BUFFER_OVERRUN;
// The system calls the entry point makes for a cookie of its own, in the
// order of their names; none of them fails.
const std::vector<std::string> kCookieSources = {"GetCurrentProcessId", "GetCurrentThreadId",
                                                 "GetSystemTimeAsFileTime",
                                                 "QueryPerformanceCounter"};

bool IsCookieSource(const std::string& function) {
  return std::find(kCookieSources.begin(), kCookieSources.end(), function) !=
         kCookieSources.end();
}
const std::string kNotFound = "exec: \"rundll32\": executable file not found in %PATH%";
const std::string kRelative =
    "exec: \"rundll32\": cannot run executable found relative to current directory";

// What the launcher must say for `code`, by its rules.
std::string Message(DWORD code) {
  if (code == 0) return "invalid argument";
  return e2e::ExpectedSystemMessage(code);
}

std::wstring ExpectedCommandLine() {
  std::wstring address;
  for (const char c : kSiteAddress) address.push_back(static_cast<unsigned char>(c));
  return L"rundll32 url.dll,FileProtocolHandler " + address;
}

// This program's own SystemRoot.
std::wstring SystemRoot() {
  wchar_t value[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"SystemRoot", value, MAX_PATH);
  return std::wstring(value, length < MAX_PATH ? length : 0);
}

// What is closed, in any run that ends as it means to: every handle the
// launcher opens (a file, NUL, a duplicate, the child's thread) it closes,
// once; the child's process handle it keeps until it ends; and the
// attribute list, once made, it releases. The start's own go at once after
// the creation attempt: between it and the last of them, nothing but
// releases. (A run that ran out of memory ends where it stood, and the
// system closes what it left.)
void ExpectWhatIsClosed(const SeamLog& log) {
  for (const SeamCall& call : log) {
    if ((call.function == "HeapAlloc" || call.function == "GetProcessHeap") && call.Failed()) {
      return;
    }
  }
  const std::string kInvalid = "0xffffffffffffffff";
  struct Opened {
    std::string handle;
    std::string by;
    bool closed = false;
  };
  std::vector<Opened> opened;
  std::string process;
  std::size_t creation = log.size();
  std::size_t lists_made = 0;
  std::size_t lists_released = 0;
  std::size_t last_release = 0;
  const auto release = [&](std::size_t at) { last_release = at; };
  for (std::size_t at = 0; at < log.size(); ++at) {
    const SeamCall& call = log[at];
    if (call.function == "CreateFileW" && call.Raw("ret") != kInvalid) {
      opened.push_back({call.Raw("ret"), "CreateFileW #" + std::to_string(call.n)});
    } else if (call.function == "DuplicateHandle" && call.Succeeded()) {
      opened.push_back({call.Raw("duplicate"), "DuplicateHandle #" + std::to_string(call.n)});
    } else if (call.function == "CreateProcessW") {
      creation = at;
      if (call.Succeeded()) {
        opened.push_back({call.Raw("thread"), "the child's thread"});
        process = call.Raw("process");
      }
    } else if (call.function == "InitializeProcThreadAttributeList" && call.Succeeded() &&
               call.Raw("list") != "null") {
      ++lists_made;
    } else if (call.function == "DeleteProcThreadAttributeList") {
      ++lists_released;
      release(at);
    } else if (call.function == "CloseHandle") {
      const std::string handle = call.Raw("handle");
      EXPECT_NE(handle, process) << "the child's process handle was closed";
      const auto open = std::find_if(opened.rbegin(), opened.rend(), [&](const Opened& o) {
        return o.handle == handle && !o.closed;
      });
      if (open == opened.rend()) {
        ADD_FAILURE() << "closed a handle it had not open: " << handle;
      } else {
        open->closed = true;
      }
      release(at);
    }
  }
  for (const Opened& open : opened) EXPECT_TRUE(open.closed) << "never closed: " << open.by;
  EXPECT_EQ(lists_released, lists_made);
  for (std::size_t at = creation + 1; at < last_release; ++at) {
    const std::string& function = log[at].function;
    EXPECT_TRUE(function == "CloseHandle" || function == "DeleteProcThreadAttributeList" ||
                function == "HeapFree" || function == "GetProcessHeap")
        << function << " between the creation and the start's last release";
  }
}

// The situations the runs start from. In each, the handler, when found,
// is the stand-in that records how it was started.
enum class Scenario {
  kFound,          // bin\rundll32.exe on PATH; PATHEXT=.exe; no current directory
  kMissing,        // nothing on PATH
  kBothWays,       // the current directory is bin, which is also on PATH
  kNoExtensions,   // PATHEXT=";" and a bare bin\rundll32
  kLink,           // as kFound, the file reported as a symbolic link to itself
  kNonAsciiNames,  // as kFound, with variables named "ÄNAME" and "äname"
  kLinkToDirectory,  // as kFound, after a directory first\rundll32.exe on PATH
                     // that is reported as a symbolic link
  kOnlyInCurrentDirectory,  // the current directory holds the handler, PATH an
                            // empty folder; NoDefaultCurrentDirectoryInExePath unset
};

// What a run must come to.
enum class Outcome { kStarted, kLine, kSilent };

struct Paths {
  std::wstring located;  // where the handler is, or would be
};

struct Observed {
  LaunchOutcome outcome;
  SeamLog log;
  std::optional<Record> record;
};

class FaultTest : public ::testing::Test {
 protected:
  // Runs launcher_faults.exe in `scenario` with LAUNCHER_SEAM_FAULTS set to
  // `faults`, plus `extra` environment entries.
  Observed RunScenario(Scenario scenario, const std::wstring& faults,
                  std::vector<std::wstring> extra = {}, Output output = Output::kFile) {
    Sandbox sandbox;
    const std::wstring bin = sandbox.Folder(L"bin");
    const std::wstring log_path = sandbox.root() + L"\\seam.log";
    LaunchOptions options;
    options.program = e2e::FaultLauncherPath();
    options.output = output;
    // SystemRoot too, as every environment of Windows' own making has it
    // (and Wine adds it to any block).
    options.environment = {L"PATH=" + bin, L"PATHEXT=.exe",
                           L"NoDefaultCurrentDirectoryInExePath=1",
                           L"LAUNCHER_SEAM_LOG=" + log_path, L"LAUNCHER_SEAM_FAULTS=" + faults,
                           L"SystemRoot=" + SystemRoot()};
    paths_.located = bin + L"\\rundll32.exe";
    switch (scenario) {
      case Scenario::kFound:
        sandbox.PlaceHandler(paths_.located);
        break;
      case Scenario::kMissing:
        options.environment[0] = L"PATH=" + sandbox.Folder(L"empty");
        break;
      case Scenario::kBothWays:
        sandbox.PlaceHandler(paths_.located);
        options.environment[2] = L"UNRELATED=1";
        options.working_directory = bin;
        break;
      case Scenario::kNoExtensions:
        paths_.located = bin + L"\\rundll32";
        sandbox.PlaceHandler(paths_.located);
        options.environment[1] = L"PATHEXT=;";
        break;
      case Scenario::kLink:
        sandbox.PlaceHandler(paths_.located);
        options.environment.push_back(L"LAUNCHER_SEAM_LINK=" + paths_.located);
        break;
      case Scenario::kLinkToDirectory: {
        sandbox.PlaceHandler(paths_.located);
        const std::wstring first = sandbox.Folder(L"first");
        sandbox.Folder(L"first\\rundll32.exe");
        options.environment[0] = L"PATH=" + first + L";" + bin;
        options.environment.push_back(L"LAUNCHER_SEAM_LINK=" + first + L"\\rundll32.exe");
        break;
      }
      case Scenario::kOnlyInCurrentDirectory: {
        const std::wstring current = sandbox.Folder(L"current");
        paths_.located = current + L"\\rundll32.exe";
        sandbox.PlaceHandler(paths_.located);
        options.environment[0] = L"PATH=" + sandbox.Folder(L"empty");
        options.environment[2] = L"UNRELATED=1";
        options.working_directory = current;
        break;
      }
      case Scenario::kNonAsciiNames:
        sandbox.PlaceHandler(paths_.located);
        options.environment.push_back(L"\u00C4NAME=upper");
        options.environment.push_back(L"\u00E4name=lower");
        break;
    }
    for (std::wstring& entry : extra) options.environment.push_back(std::move(entry));

    // A handle of the launcher's own that no child may receive.
    const e2e::Canary canary(sandbox);
    canary.PassTo(options);

    Observed run;
    run.outcome = e2e::RunLauncher(sandbox, options);
    run.log = ReadSeamLog(log_path);
    // A started child is waited for, so that it is done before the sandbox
    // goes; with no start in the log, there is nothing to wait for.
    run.record = e2e::WaitForRecord(sandbox, milliseconds(StartedAChild(run.log) ? 15000 : 0));
    return run;
  }

  // The checks every run must pass, whatever failed in it.
  static void ExpectCleanEnd(const Observed& run) {
    EXPECT_EQ(run.outcome.exit_code, 0u);
    // Every way out is ExitProcess(0), and running out of memory is a way
    // out: the call after a failed allocation is the last.
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back().function, "ExitProcess");
    EXPECT_EQ(run.log.back().Number("status"), 0u);
    // The stack cookie the launcher ran with: one the loader made is left
    // as it is, and no source of the entry point's own is read; one left
    // at the default is replaced at the start, before anything else the
    // launcher does, with one mixed from those sources, its top 16 bits
    // zero as the default's are. Either way no function found it changed
    // under it, or the run would not have ended here.
    ASSERT_EQ(run.log.front().function, "Start");
    const std::uint64_t default_cookie = run.log.front().Number("default");
    const std::uint64_t start = run.log.front().Number("cookie");
    const std::uint64_t end = run.log.back().Number("cookie");
    std::vector<std::string> sources;
    for (const SeamCall& call : run.log) {
      if (IsCookieSource(call.function)) sources.push_back(call.function);
    }
    if (start != default_cookie) {
      EXPECT_EQ(end, start) << "a cookie the loader made was changed";
      EXPECT_EQ(sources, std::vector<std::string>{});
    } else {
      EXPECT_NE(end, default_cookie) << "the cookie was never replaced";
      EXPECT_NE(end, 0u);
      EXPECT_EQ(end >> 48, 0u) << std::hex << end;
      std::vector<std::string> first;
      for (std::size_t i = 1; i < run.log.size() && first.size() < kCookieSources.size(); ++i) {
        first.push_back(run.log[i].function);
      }
      std::sort(first.begin(), first.end());
      EXPECT_EQ(first, kCookieSources) << "the sources, once each, before anything else";
      EXPECT_EQ(sources.size(), kCookieSources.size());
    }
    // No exception but the seam's own ("raise") reached a handler.
    for (const char* handler : {"VectoredHandler", "UnhandledExceptionFilter"}) {
      for (const SeamCall* call : CallsOf(run.log, handler)) {
        EXPECT_EQ(call->Number("code"), run.log.front().Number("seam_exception")) << handler;
      }
    }
    for (std::size_t i = 0; i + 1 < run.log.size(); ++i) {
      const SeamCall& call = run.log[i];
      if (call.Failed() && call.function == "HeapAlloc") {
        EXPECT_EQ(run.log[i + 1].function, "ExitProcess") << "attempted after running out";
      }
    }
    ExpectWhatIsClosed(run.log);
    const std::string& output = run.outcome.output;
    const bool started = StartedAChild(run.log);
    if (!output.empty()) {
      EXPECT_EQ(output.rfind(kPrefix, 0), 0u) << output;
      EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
      EXPECT_FALSE(started) << "a line and a start: " << output;
    }
    if (started) {
      EXPECT_TRUE(run.record.has_value()) << "the child never ran";
      if (run.record) {
        EXPECT_EQ(run.record->canary, L"not inherited");
      }
    } else {
      EXPECT_FALSE(run.record.has_value()) << "a child ran, yet no start is logged";
    }
  }

  Paths paths_;
};

// Each named fault must actually have happened.
void ExpectFaultsFired(const Observed& run, const std::wstring& faults) {
  std::size_t at = 0;
  while (at < faults.size()) {
    const std::size_t end = std::min(faults.find(L',', at), faults.size());
    const std::wstring entry = faults.substr(at, end - at);
    const std::string function = Utf8(entry.substr(0, entry.find(L'#')));
    const std::vector<const SeamCall*> calls = CallsOf(run.log, function);
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](const SeamCall* call) { return call->Failed(); }))
        << "never failed: " << Utf8(entry);
    at = end + 1;
  }
}

// What a line must say after the prefix: `text` exactly; or, where it
// `names_located`, "exec: ", the located path in quotes, ": " and `text`.
// How the quotes escape a path is the failure texts' own table's
// (tests/pure/failure_text_test.cc); here the quoted name must be the
// located file's, after its folder.
struct Said {
  std::string text;
  bool names_located = false;
};
using Saying = std::function<Said(const Paths&)>;

void ExpectSaid(const std::string& output, const Said& said, const Paths& paths) {
  if (!said.names_located) {
    EXPECT_EQ(output, kPrefix + said.text + "\n");
    return;
  }
  const std::string head = std::string(kPrefix) + "exec: \"";
  const std::string tail = "\": " + said.text + "\n";
  ASSERT_GT(output.size(), head.size() + tail.size()) << output;
  EXPECT_EQ(output.substr(0, head.size()), head) << output;
  EXPECT_EQ(output.substr(output.size() - tail.size()), tail) << output;
  const std::string quoted = output.substr(head.size(), output.size() - head.size() - tail.size());
  const std::string file = "\\" + Utf8(paths.located.substr(paths.located.rfind(L'\\') + 1));
  EXPECT_TRUE(quoted.size() > file.size() &&
              quoted.compare(quoted.size() - file.size(), file.size(), file) == 0)
      << output;
}

struct Row {
  const char* site;
  Scenario scenario;
  const wchar_t* faults;
  Outcome outcome;
  // The failure line, for kLine.
  Saying said;
};

Saying Fixed(const std::string& text) {
  return [text](const Paths&) { return Said{text}; };
}
Saying DoesNotExist() {
  return [](const Paths&) { return Said{"file does not exist", true}; };
}
Saying QueryFailed(DWORD code) {
  return [code](const Paths&) { return Said{Message(code), true}; };
}
Saying ForkExec(const std::string& message) {
  return [message](const Paths& paths) {
    return Said{"fork/exec " + Utf8(paths.located) + ": " + message};
  };
}
Saying ForkExec(DWORD code) { return ForkExec(Message(code)); }
Saying OpenNul(DWORD code) { return Fixed("open NUL: " + Message(code)); }

// One row per call site of the Win32 layer. The console's own calls
// (GetConsoleMode, GetFileType, WriteConsoleW) need a console and are run
// by the console test; GetCurrentProcess, GetErrorMode, SetErrorMode, GetLastError,
// SetLastError, DeleteProcThreadAttributeList and ExitProcess cannot fail,
// nor can the cookie's sources (kCookieSources).
TEST_F(FaultTest, EachCallSiteFailingGivesItsOutcome) {
  const Row rows[] = {
      {"GetStdHandle: standard output, fetched at the start", Scenario::kMissing,
       L"GetStdHandle#1=6", Outcome::kSilent, {}},
      {"GetEnvironmentVariableW: PATHEXT, unreadable, counts as empty", Scenario::kFound,
       L"GetEnvironmentVariableW#1=8", Outcome::kStarted, {}},
      {"GetEnvironmentVariableW: PATH, unreadable, counts as empty", Scenario::kFound,
       L"GetEnvironmentVariableW#2=8", Outcome::kLine, Fixed(kNotFound)},
      {"GetEnvironmentVariableW: NoDefaultCurrentDirectoryInExePath", Scenario::kFound,
       L"GetEnvironmentVariableW#3=8", Outcome::kStarted, {}},
      // Where that variable decides: unset, the current directory is
      // probed and its match refused; unreadable (the third read, after
      // PATHEXT and PATH), it counts as set, the safe side, so the current
      // directory is never looked at.
      {"(no fault) a handler only in the current directory is refused",
       Scenario::kOnlyInCurrentDirectory, L"", Outcome::kLine, Fixed(kRelative)},
      {"GetEnvironmentVariableW: NoDefaultCurrentDirectoryInExePath, unreadable, counts as set",
       Scenario::kOnlyInCurrentDirectory, L"GetEnvironmentVariableW#3=8", Outcome::kLine,
       Fixed(kNotFound)},
      {"GetEnvironmentVariableW: SYSTEMROOT for the child", Scenario::kFound,
       L"GetEnvironmentVariableW#4=8", Outcome::kStarted, {}},
      {"LCMapStringEx: names then compare as written", Scenario::kNonAsciiNames,
       L"LCMapStringEx#1+=8", Outcome::kStarted, {}},
      {"GetFileAttributesExW: the search's probe", Scenario::kFound,
       L"GetFileAttributesExW#1=5", Outcome::kLine, Fixed(kNotFound)},
      {"GetFileAttributesExW: the re-check before the start", Scenario::kFound,
       L"GetFileAttributesExW#2=2", Outcome::kLine, DoesNotExist()},
      {"GetFileAttributesExW: the re-check, with no extension list", Scenario::kNoExtensions,
       L"GetFileAttributesExW#2=5", Outcome::kLine, QueryFailed(5)},
      {"CreateFileW: opening through a link", Scenario::kLink, L"CreateFileW#1=5",
       Outcome::kLine, Fixed(kNotFound)},
      {"GetFileInformationByHandle: through a link", Scenario::kLink,
       L"GetFileInformationByHandle#1=5", Outcome::kLine, Fixed(kNotFound)},
      {"CreateFileW: same-file check, current-directory side", Scenario::kBothWays,
       L"CreateFileW#1=5", Outcome::kLine, Fixed(kRelative)},
      {"CreateFileW: same-file check, search-list side", Scenario::kBothWays,
       L"CreateFileW#2=5", Outcome::kLine, Fixed(kRelative)},
      {"GetFileInformationByHandle: same-file check, current-directory side",
       Scenario::kBothWays, L"GetFileInformationByHandle#1=5", Outcome::kLine,
       Fixed(kRelative)},
      {"GetFileInformationByHandle: same-file check, search-list side", Scenario::kBothWays,
       L"GetFileInformationByHandle#2=5", Outcome::kLine, Fixed(kRelative)},
      {"GetEnvironmentStringsW", Scenario::kFound, L"GetEnvironmentStringsW#1=1455",
       Outcome::kLine, ForkExec(1455)},
      {"GetEnvironmentStringsW, with no error set", Scenario::kFound,
       L"GetEnvironmentStringsW#1=0", Outcome::kLine, ForkExec(ERROR_NOT_ENOUGH_MEMORY)},
      {"FreeEnvironmentStringsW", Scenario::kFound, L"FreeEnvironmentStringsW#1=6",
       Outcome::kStarted, {}},
      {"CreateFileW: NUL for standard input", Scenario::kFound, L"CreateFileW#1=5",
       Outcome::kLine, OpenNul(5)},
      {"CreateFileW: NUL for standard output", Scenario::kFound, L"CreateFileW#2=2",
       Outcome::kLine, OpenNul(2)},
      {"CreateFileW: NUL for standard error", Scenario::kFound, L"CreateFileW#3=32",
       Outcome::kLine, OpenNul(32)},
      {"DuplicateHandle: standard input", Scenario::kFound, L"DuplicateHandle#1=6",
       Outcome::kLine, ForkExec(6)},
      {"DuplicateHandle: standard output", Scenario::kFound, L"DuplicateHandle#2=8",
       Outcome::kLine, ForkExec(8)},
      {"DuplicateHandle: standard error", Scenario::kFound, L"DuplicateHandle#3=4",
       Outcome::kLine, ForkExec(4)},
      {"InitializeProcThreadAttributeList: the size query", Scenario::kFound,
       L"InitializeProcThreadAttributeList#1=87", Outcome::kLine, ForkExec(87)},
      {"InitializeProcThreadAttributeList: the list", Scenario::kFound,
       L"InitializeProcThreadAttributeList#2=8", Outcome::kLine, ForkExec(8)},
      {"UpdateProcThreadAttribute: the handle list", Scenario::kFound,
       L"UpdateProcThreadAttribute#1=87", Outcome::kLine, ForkExec(87)},
      {"CreateProcessW", Scenario::kFound, L"CreateProcessW#1=5", Outcome::kLine, ForkExec(5)},
      {"CreateProcessW, with no error set", Scenario::kFound, L"CreateProcessW#1=0",
       Outcome::kLine, ForkExec(0)},
      {"CloseHandle: every close after the start", Scenario::kFound, L"CloseHandle#1+=6",
       Outcome::kStarted, {}},
      {"FormatMessageW: US English, then the system's choice", Scenario::kFound,
       L"CreateProcessW#1=5,FormatMessageW#1=1815", Outcome::kLine,
       ForkExec(e2e::ExpectedSystemMessageIn(5, LANG_NEUTRAL))},
      {"FormatMessageW: no language has it", Scenario::kFound,
       L"CreateProcessW#1=5,FormatMessageW#1+=1815", Outcome::kLine,
       ForkExec("winapi error #5")},
      {"WriteFile: the line is lost, nothing else happens", Scenario::kMissing,
       L"WriteFile#1=232", Outcome::kSilent, {}},
      {"GetProcessHeap: no heap, so no memory", Scenario::kFound, L"GetProcessHeap#1=8",
       Outcome::kSilent, {}},
      {"HeapAlloc: the first allocation", Scenario::kFound, L"HeapAlloc#1=8", Outcome::kSilent,
       {}},
      {"HeapFree: every release", Scenario::kFound, L"HeapFree#1+=87", Outcome::kStarted, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.site);
    const Observed run = RunScenario(row.scenario, row.faults);
    ExpectCleanEnd(run);
    ExpectFaultsFired(run, row.faults);
    switch (row.outcome) {
      case Outcome::kStarted:
        EXPECT_TRUE(StartedAChild(run.log));
        EXPECT_EQ(run.outcome.output, "");
        break;
      case Outcome::kLine:
        EXPECT_FALSE(StartedAChild(run.log));
        ExpectSaid(run.outcome.output, row.said(paths_), paths_);
        break;
      case Outcome::kSilent:
        EXPECT_FALSE(StartedAChild(run.log));
        EXPECT_EQ(run.outcome.output, "");
        break;
    }
  }
}

// As in SQLite's fault tests: every call of a clean run, failed in turn.
// Whatever fails, the run ends cleanly (see ExpectCleanEnd), and a run that
// starts nothing says why, unless the failure took the output itself.
TEST_F(FaultTest, EveryCallFailingInTurnEndsCleanly) {
  // Failures that take the line with them: no output, or no memory.
  const std::vector<std::string> silencers = {"GetStdHandle", "WriteFile", "HeapAlloc"};
  // The calls of a run that starts the handler, then those of a run whose
  // creation fails, so that the calls of the failure path fail too.
  for (const std::wstring base : {L"", L"CreateProcessW#1=193"}) {
    const Observed clean = RunScenario(Scenario::kFound, base);
    ExpectCleanEnd(clean);
    ASSERT_EQ(CallsOf(clean.log, "CreateProcessW").size(), 1u) << "no run to fail calls of";
    for (const SeamCall& call : clean.log) {
      if (call.function == "Start") continue;  // the seam's own line, no call
      if (call.function == "DeleteProcThreadAttributeList" || call.function == "ExitProcess" ||
          IsCookieSource(call.function)) {
        continue;  // cannot fail
      }
      // Each allocation fails in turn; the heap lookups and releases around
      // them are rows of the table above.
      if (call.function == "GetProcessHeap" || call.function == "HeapFree") continue;
      if (call.Failed()) continue;                                     // the base's own
      const std::wstring fault = std::wstring(call.function.begin(), call.function.end()) +
                                 L"#" + std::to_wstring(call.n) + L"=31";
      const std::wstring faults = base.empty() ? fault : fault + L"," + base;
      SCOPED_TRACE(Utf8(faults));
      const Observed run = RunScenario(Scenario::kFound, faults);
      ExpectCleanEnd(run);
      ExpectFaultsFired(run, fault);
      const bool silenced =
          std::find(silencers.begin(), silencers.end(), call.function) != silencers.end();
      if (!StartedAChild(run.log) && !silenced) {
        EXPECT_NE(run.outcome.output, "") << "nothing started and nothing said";
      }
    }
  }
}

// What reaches the child, each rule once. From its side: the located file,
// the fixed command line, and three standard streams on the null device
// (input readable, output and error writable, each its own), and no other
// handle of the launcher's. From the creation: the launcher's own
// environment, no security attributes and no working directory of its
// own, no creation flag but the two that say what the call carries (so no
// new console, no detaching, no process group, no suspended start), and
// start-up information that sets the standard handles and nothing else,
// those handles being exactly the ones it may inherit.
TEST_F(FaultTest, TheChildGetsWhatTheRulesSayAndNothingElse) {
  const Observed run = RunScenario(Scenario::kFound, L"");
  ExpectCleanEnd(run);
  ASSERT_TRUE(run.record.has_value());
  const Record& child = *run.record;
  EXPECT_EQ(child.command_line, ExpectedCommandLine());
  EXPECT_EQ(child.input_type + L" " + child.output_type + L" " + child.error_type,
            L"char char char");
  EXPECT_EQ(child.input_access + L" " + child.output_access + L" " + child.error_access,
            L"r w w");
  EXPECT_EQ(child.output_and_error, L"distinct");
  EXPECT_EQ(child.canary, L"not inherited");

  const std::vector<const SeamCall*> creations = CallsOf(run.log, "CreateProcessW");
  ASSERT_EQ(creations.size(), 1u);
  const SeamCall& create = *creations[0];
  EXPECT_EQ(create.Text("image"), paths_.located);
  EXPECT_EQ(create.Text("command_line"), ExpectedCommandLine());
  // The launcher's environment here has no name twice and has SYSTEMROOT:
  // the copy is the block itself.
  const std::vector<const SeamCall*> strings = CallsOf(run.log, "GetEnvironmentStringsW");
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_EQ(create.Text("environment"), strings[0]->Text("ret"));
  EXPECT_EQ(create.Number("flags"),
            static_cast<std::uint64_t>(CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT));
  for (const char* none : {"process_security", "thread_security", "directory"}) {
    EXPECT_EQ(create.Raw(none), "null") << none;
  }

  EXPECT_EQ(create.Number("startup.flags"), static_cast<std::uint64_t>(STARTF_USESTDHANDLES));
  const std::vector<std::string> set_fields = {"startup.cb", "startup.flags", "startup.input",
                                               "startup.output", "startup.error",
                                               "startup.attribute_list"};
  for (const auto& [key, value] : create.fields) {
    if (key.rfind("startup.", 0) != 0 ||
        std::find(set_fields.begin(), set_fields.end(), key) != set_fields.end()) {
      continue;
    }
    EXPECT_TRUE(value == "null" || value == "0x0") << key << "=" << value;
  }
  const std::vector<const SeamCall*> lists = CallsOf(run.log, "UpdateProcThreadAttribute");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->Number("attribute"), PROC_THREAD_ATTRIBUTE_HANDLE_LIST);
  EXPECT_EQ(lists[0]->Raw("handles"), create.Raw("startup.input") + "," +
                                          create.Raw("startup.output") + "," +
                                          create.Raw("startup.error"));
  EXPECT_EQ(create.Raw("startup.attribute_list"), lists[0]->Raw("list"));
}

// The start's handles for one standard stream of the child: the duplicate
// the creation passes, and the NUL handle it was duplicated from, each with
// the call that made it.
struct StreamHandles {
  const char* stream;
  const SeamCall* open = nullptr;       // CreateFileW
  const SeamCall* duplicate = nullptr;  // DuplicateHandle
};

// Traces the creation's three standard handles back through the log.
std::vector<StreamHandles> TraceStreams(const SeamLog& log, const SeamCall& create) {
  std::vector<StreamHandles> streams = {{"input"}, {"output"}, {"error"}};
  for (StreamHandles& stream : streams) {
    const std::string given = create.Raw(std::string("startup.") + stream.stream);
    // The latest of each before its use: a handle's value may come back
    // once its first owner is closed.
    for (const SeamCall* call : CallsOf(log, "DuplicateHandle")) {
      if (call < &create && call->Succeeded() && call->Raw("duplicate") == given) {
        stream.duplicate = call;
      }
    }
    if (stream.duplicate == nullptr) continue;
    for (const SeamCall* call : CallsOf(log, "CreateFileW")) {
      if (call < stream.duplicate && call->Raw("ret") == stream.duplicate->Raw("source")) {
        stream.open = call;
      }
    }
  }
  return streams;
}

// The child's standard streams come from NUL, opened three times, each
// time with reading and writing shared and only if it exists: once for
// reading (input) and twice for writing, so that output and error are
// handles of their own. Each is duplicated as an inheritable handle with
// the access it was opened with, and the duplicates are what the creation
// passes as the child's standard handles.
TEST_F(FaultTest, TheStreamsAreNulOpenedThriceAndDuplicatedInheritable) {
  const Observed run = RunScenario(Scenario::kFound, L"");
  ExpectCleanEnd(run);
  std::size_t nul_opens = 0;
  for (const SeamCall* call : CallsOf(run.log, "CreateFileW")) {
    if (call->Text("name") == L"NUL") ++nul_opens;
  }
  EXPECT_EQ(nul_opens, 3u);
  const std::vector<const SeamCall*> creations = CallsOf(run.log, "CreateProcessW");
  ASSERT_EQ(creations.size(), 1u);

  const std::map<std::string, std::uint64_t> access = {
      {"input", GENERIC_READ}, {"output", GENERIC_WRITE}, {"error", GENERIC_WRITE}};
  std::set<const SeamCall*> opens;
  for (const StreamHandles& stream : TraceStreams(run.log, *creations[0])) {
    SCOPED_TRACE(stream.stream);
    ASSERT_NE(stream.duplicate, nullptr) << "not a duplicate the start made";
    EXPECT_EQ(stream.duplicate->Number("inherit"), 1u);
    EXPECT_EQ(stream.duplicate->Number("options"),
              static_cast<std::uint64_t>(DUPLICATE_SAME_ACCESS));
    ASSERT_NE(stream.open, nullptr) << "duplicated from no handle the start opened";
    EXPECT_EQ(stream.open->Text("name"), L"NUL");
    EXPECT_EQ(stream.open->Number("access"), access.at(stream.stream));
    EXPECT_EQ(stream.open->Number("share"),
              static_cast<std::uint64_t>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(stream.open->Number("disposition"), static_cast<std::uint64_t>(OPEN_EXISTING));
    opens.insert(stream.open);
  }
  EXPECT_EQ(opens.size(), 3u) << "two streams share one open of NUL";
}

// Afterwards, whether the creation succeeded or not, the start lets go of
// what it made in one order: the child's thread handle (when there is a
// child), the handle list, the duplicates (error, output, input), then the
// NUL handles (input, output, error). That the child's process handle stays
// open, and that nothing else comes between, every run checks
// (ExpectWhatIsClosed).
TEST_F(FaultTest, AfterTheCreationTheStartLetsGoInItsOrder) {
  struct Case {
    const char* name;
    const wchar_t* faults;
    std::vector<std::string> released;
  };
  const std::vector<std::string> streams = {"error's duplicate", "output's duplicate",
                                            "input's duplicate", "input's NUL",
                                            "output's NUL",      "error's NUL"};
  std::vector<std::string> after_a_start = {"the child's thread", "the handle list"};
  after_a_start.insert(after_a_start.end(), streams.begin(), streams.end());
  std::vector<std::string> after_a_failure = {"the handle list"};
  after_a_failure.insert(after_a_failure.end(), streams.begin(), streams.end());
  const Case cases[] = {
      {"a start", L"", after_a_start},
      {"a failed creation", L"CreateProcessW#1=5", after_a_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Observed run = RunScenario(Scenario::kFound, c.faults);
    ExpectCleanEnd(run);
    ExpectFaultsFired(run, c.faults);
    const std::vector<const SeamCall*> creations = CallsOf(run.log, "CreateProcessW");
    ASSERT_EQ(creations.size(), 1u);
    const SeamCall& create = *creations[0];

    std::map<std::string, std::string> names;
    if (create.Succeeded()) names[create.Raw("thread")] = "the child's thread";
    for (const StreamHandles& stream : TraceStreams(run.log, create)) {
      ASSERT_NE(stream.open, nullptr) << stream.stream;
      names[stream.duplicate->Raw("duplicate")] = std::string(stream.stream) + "'s duplicate";
      names[stream.open->Raw("ret")] = std::string(stream.stream) + "'s NUL";
    }
    std::vector<std::string> released;
    bool after = false;
    for (const SeamCall& call : run.log) {
      if (&call == &create) after = true;
      if (!after) continue;
      if (call.function == "DeleteProcThreadAttributeList") {
        released.push_back(call.Raw("list") == create.Raw("startup.attribute_list")
                               ? "the handle list"
                               : "a list " + call.Raw("list"));
      } else if (call.function == "CloseHandle") {
        const auto name = names.find(call.Raw("handle"));
        released.push_back(name != names.end() ? name->second : "handle " + call.Raw("handle"));
      }
    }
    EXPECT_EQ(released, c.released);
  }
}

// A system message is read from the system's table with insertions ignored
// (flags 0x3200) into a buffer of 300 UTF-16 units, in each language asked.
TEST_F(FaultTest, SystemMessagesAreReadFromTheTableIntoThreeHundredUnits) {
  const Observed run =
      RunScenario(Scenario::kFound, L"CreateProcessW#1=5,FormatMessageW#1=1815");
  ExpectCleanEnd(run);
  const std::vector<const SeamCall*> calls = CallsOf(run.log, "FormatMessageW");
  ASSERT_EQ(calls.size(), 2u) << "one language, then the other";
  for (const SeamCall* call : calls) {
    SCOPED_TRACE(call->n);
    EXPECT_EQ(call->Number("flags"), 0x3200u);
    EXPECT_EQ(call->Number("size"), 300u);
  }
}

// A loader that does not replace the stack cookie leaves the image's
// default, which an attacker knows: the launcher's entry point mixes one of
// its own before any guarded function runs (ExpectCleanEnd checks the
// value, its sources and that the run went on as ever), and two processes
// get two.
TEST_F(FaultTest, ACookieLeftAtTheDefaultIsReplacedAtTheStart) {
  std::vector<std::uint64_t> cookies;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Observed run =
        RunScenario(Scenario::kFound, L"", {L"LAUNCHER_SEAM_COOKIE=default"});
    ASSERT_FALSE(run.log.empty());
    ASSERT_EQ(run.log.front().Number("cookie"), run.log.front().Number("default"))
        << "the seam did not put it back";
    ExpectCleanEnd(run);
    EXPECT_TRUE(StartedAChild(run.log));
    cookies.push_back(run.log.back().Number("cookie"));
  }
  EXPECT_NE(cookies[0], cookies[1]);
}

// A function that finds its cookie changed (the seam changes it under the
// running functions, as an overrun of one of their buffers would) ends the
// process at once: with the system's fail-fast where the system reports it
// has one (PF_FASTFAIL_AVAILABLE), else with TerminateProcess on itself;
// either way with STATUS_STACK_BUFFER_OVERRUN, without one more call of
// the launcher's, and with no exception reaching a handler of the process.
// Before Windows 8 the fail-fast interrupt is an ordinary access violation,
// which every handler would see: the second case is that system's path.
TEST_F(FaultTest, AnOverrunEndsTheRunAtOnceAndNoHandlerRuns) {
  // The control: an exception raised in a run reaches the seam's handler,
  // so a log without a handler's line is a run without one.
  const Observed raised = RunScenario(Scenario::kFound, L"GetStdHandle#1=raise");
  ExpectCleanEnd(raised);
  const std::vector<const SeamCall*> seen = CallsOf(raised.log, "VectoredHandler");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]->Number("code"), raised.log.front().Number("seam_exception"));

  struct Case {
    const char* name;
    const wchar_t* faults;
  };
  const Case cases[] = {
      {"fail-fast as the system reports it", L"GetStdHandle#1=smash"},
      {"no fail-fast: the system reports the feature absent",
       L"GetStdHandle#1=smash,IsProcessorFeaturePresent#1=0"},
      {"later in the run, no fail-fast", L"CreateFileW#2=smash,IsProcessorFeaturePresent#1=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Observed run = RunScenario(Scenario::kFound, c.faults);
    EXPECT_EQ(run.outcome.exit_code, kStackBufferOverrun);
    EXPECT_EQ(run.outcome.output, "");
    EXPECT_FALSE(StartedAChild(run.log));
    EXPECT_FALSE(run.record.has_value());
    for (const char* never : {"ExitProcess", "VectoredHandler", "UnhandledExceptionFilter"}) {
      EXPECT_TRUE(CallsOf(run.log, never).empty()) << never;
    }
    const std::vector<const SeamCall*> features = CallsOf(run.log, "IsProcessorFeaturePresent");
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0]->Number("feature"), 23u);  // PF_FASTFAIL_AVAILABLE
    const std::vector<const SeamCall*> ends = CallsOf(run.log, "TerminateProcess");
    if (features[0]->Number("ret") != 0) {
      // The kernel's fail-fast ended it: the feature's query was the last call.
      EXPECT_TRUE(ends.empty());
      EXPECT_EQ(run.log.back().function, "IsProcessorFeaturePresent");
    } else {
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(&run.log.back(), ends[0]) << "a call after TerminateProcess";
      EXPECT_EQ(ends[0]->Raw("handle"), "0xffffffffffffffff");  // this process
      EXPECT_EQ(ends[0]->Number("status"), kStackBufferOverrun);
    }
  }
}

// Every run's launcher has a SystemRoot, so the seam hides it from the
// block; the launcher must then append its own value, last, or an empty
// one when its own cannot be read.
TEST_F(FaultTest, AMissingSystemRootIsAppendedWithTheLaunchersOwnValue) {
  const std::wstring own = SystemRoot();
  ASSERT_FALSE(own.empty());
  struct Case {
    const wchar_t* faults;
    std::wstring appended;
  };
  const Case cases[] = {
      {L"", L"SYSTEMROOT=" + own},
      {L"GetEnvironmentVariableW#4=8", L"SYSTEMROOT="},  // its own read fails
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.faults));
    const Observed run =
        RunScenario(Scenario::kFound, c.faults, {L"LAUNCHER_SEAM_HIDE=SystemRoot"});
    ExpectCleanEnd(run);
    const std::vector<const SeamCall*> strings = CallsOf(run.log, "GetEnvironmentStringsW");
    const std::vector<const SeamCall*> creations = CallsOf(run.log, "CreateProcessW");
    ASSERT_EQ(strings.size(), 1u);
    ASSERT_EQ(creations.size(), 1u);
    std::wstring block = strings[0]->Text("ret");
    ASSERT_EQ(block.find(L"SystemRoot="), std::wstring::npos);
    block.pop_back();  // the block's final zero
    block += c.appended + L'\0' + L'\0';
    EXPECT_EQ(creations[0]->Text("environment"), block);
  }
}

TEST_F(FaultTest, NamesThatCannotBeFoldedAreComparedAsWritten) {
  const Observed run = RunScenario(Scenario::kNonAsciiNames, L"LCMapStringEx#1+=8");
  ExpectCleanEnd(run);
  ASSERT_TRUE(run.record.has_value());
  const std::vector<std::wstring>& environment = run.record->environment;
  for (const wchar_t* entry : {L"\u00C4NAME=upper", L"\u00E4name=lower"}) {
    EXPECT_NE(std::find(environment.begin(), environment.end(), entry), environment.end())
        << Utf8(entry);
  }
}

// A system that asks for the room it was given, or for ever more, must not
// keep the launcher reading: two calls at most, then the variable counts as
// empty (here PATH, so nothing is found).
TEST_F(FaultTest, AVariableIsReadWithTwoCallsAtMost) {
  struct Case {
    const wchar_t* faults;
    std::size_t path_reads;
  };
  const Case cases[] = {
      {L"GetEnvironmentVariableW#2+=stuck", 1},  // no growth: the first answer ends it
      {L"GetEnvironmentVariableW#2+=grow", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.faults));
    const Observed run = RunScenario(Scenario::kFound, c.faults);
    ExpectCleanEnd(run);
    EXPECT_EQ(run.outcome.output, std::string(kPrefix) + kNotFound + "\n");
    std::size_t path_reads = 0;
    for (const SeamCall* call : CallsOf(run.log, "GetEnvironmentVariableW")) {
      if (call->Text("name") == L"PATH") ++path_reads;
    }
    EXPECT_EQ(path_reads, c.path_reads);
  }
}

// Wine shows a symbolic link as a plain file, so the seam reports the
// link's own attributes instead: a link to a directory must not match,
// though its own attributes say it is no directory.
TEST_F(FaultTest, TheProbeLooksThroughALinkToWhatItNames) {
  const Observed run = RunScenario(Scenario::kLinkToDirectory, L"");
  ExpectCleanEnd(run);
  EXPECT_EQ(run.outcome.output, "");
  ASSERT_TRUE(run.record.has_value());
  EXPECT_EQ(run.record->image, paths_.located);
}

// The same-file check compares each side as itself: the final link is not
// followed, so a link in the current directory is compared as the link, not
// as the file it points at today. It asks for the identity alone (no
// access right: a file the user may not read still compares) and never
// makes a file.
TEST_F(FaultTest, TheSameFileCheckComparesEachSideAsItself) {
  const Observed run = RunScenario(Scenario::kBothWays, L"");
  ExpectCleanEnd(run);
  EXPECT_TRUE(StartedAChild(run.log));
  const std::vector<const SeamCall*> opens = CallsOf(run.log, "CreateFileW");
  ASSERT_GE(opens.size(), 2u);
  // The current directory's match, as found there, then the search list's.
  EXPECT_EQ(opens[0]->Text("name"), L"rundll32.exe");
  EXPECT_EQ(opens[1]->Text("name"), paths_.located);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(opens[i]->Number("flags") & FILE_FLAG_OPEN_REPARSE_POINT, 0u);
    EXPECT_EQ(opens[i]->Number("access"), 0u);
    EXPECT_EQ(opens[i]->Number("disposition"), static_cast<std::uint64_t>(OPEN_EXISTING));
  }
}

// System messages are asked for in English (United States) first, and in
// the system's own choice (language 0) only when that fails. Wine gives the
// same text in both languages, so the order shows only in the calls.
TEST_F(FaultTest, SystemMessagesAreAskedForInUsEnglishFirst) {
  const std::uint64_t english = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  const std::uint64_t any = LANG_NEUTRAL;
  const bool has_english = !e2e::ExpectedSystemMessageIn(ERROR_ACCESS_DENIED, english).empty();
  struct Case {
    const wchar_t* faults;
    std::vector<std::uint64_t> languages;  // one per call, in order
  };
  const Case cases[] = {
      {L"CreateProcessW#1=5", has_english ? std::vector<std::uint64_t>{english}
                                          : std::vector<std::uint64_t>{english, any}},
      {L"CreateProcessW#1=5,FormatMessageW#1=1815", {english, any}},
      {L"CreateProcessW#1=5,FormatMessageW#1+=1815", {english, any}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.faults));
    const Observed run = RunScenario(Scenario::kFound, c.faults);
    ExpectCleanEnd(run);
    std::vector<std::uint64_t> languages;
    for (const SeamCall* call : CallsOf(run.log, "FormatMessageW")) {
      EXPECT_EQ(call->Number("id"), static_cast<std::uint64_t>(ERROR_ACCESS_DENIED));
      languages.push_back(call->Number("language"));
    }
    EXPECT_EQ(languages, c.languages);
  }
}

// Standard output -1 is no output at all: not one call is made on it. A
// null handle is used like any other; the write fails and is ignored.
// (Under Wine a parent's -1 reaches the child as null, so -1 comes from
// GetStdHandle failing, which is how the system reports no handle.)
TEST_F(FaultTest, StandardOutputMinusOneIsLeftAloneAndNullIsTried) {
  const Observed none = RunScenario(Scenario::kMissing, L"GetStdHandle#1=6");
  ExpectCleanEnd(none);
  const std::vector<const SeamCall*> fetched = CallsOf(none.log, "GetStdHandle");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]->Raw("ret"), "0xffffffffffffffff");
  for (const char* call : {"GetConsoleMode", "GetFileType", "WriteConsoleW", "WriteFile"}) {
    EXPECT_TRUE(CallsOf(none.log, call).empty()) << call;
  }

  const Observed null = RunScenario(Scenario::kMissing, L"", {}, Output::kNull);
  ExpectCleanEnd(null);
  const std::vector<const SeamCall*> writes = CallsOf(null.log, "WriteFile");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]->Raw("handle"), "null");
  EXPECT_EQ(writes[0]->Bytes("bytes"), std::string(kPrefix) + kNotFound + "\n");
  EXPECT_EQ(writes[0]->Number("ret"), 0u);
}

}  // namespace
}  // namespace launcher::faults
