// The test bundle's runner. Unpacked anywhere on a Windows 7 to 11 x64
// machine, it runs every test program beside it, prints what failed, what
// each program expected of this Windows version and what was skipped (and
// why), ends with "N passed, M failed", and writes a JUnit XML report
// beside itself, named after the machine and the Windows version. It exits
// with status 0 only when nothing failed.
//
// usage: run_tests.exe
//
// RUN_TESTS_TIME_LIMIT, a number of seconds, takes the place of every
// program's own time limit; it is for the runner's own test, whose stand-in
// program hangs.
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/bundle/report.h"
#include "tests/e2e/harness.h"

namespace {

using bundle::Report;
using bundle::Suite;
using bundle::TestResult;
using bundle::Verdict;

enum class Kind {
  kGoogleTest,  // a GoogleTest program: one result per test
  kPlain,       // passes when it ends with status 0
};

struct Program {
  const wchar_t* file;
  Kind kind;
  DWORD timeout_seconds;
};

// Every program of the bundle, in the order they run. The launcher, the
// stand-in handler (handler_recorder.exe), the fault-injection build
// (launcher_faults.exe) and console_driver.exe are there for these to use.
constexpr Program kPrograms[] = {
    {L"pure_tests.exe", Kind::kGoogleTest, 300},
    {L"bundle_report_tests.exe", Kind::kGoogleTest, 300},
    {L"runtime_tests.exe", Kind::kPlain, 300},
    {L"win32_tests.exe", Kind::kGoogleTest, 600},
    {L"e2e_tests.exe", Kind::kGoogleTest, 900},
    {L"fault_tests.exe", Kind::kGoogleTest, 1800},
    {L"hardening_tests.exe", Kind::kGoogleTest, 300},
    {L"pseudo_console_tests.exe", Kind::kGoogleTest, 600},
};

// Tests of the programs above that need the build machine's Unix side.
// They are left out of the run and reported as skipped.
struct LeftOut {
  const wchar_t* program;
  const char* test;
  const char* reason;
};
constexpr LeftOut kLeftOut[] = {
    {L"win32_tests.exe", "FileProbeTest.FollowsSymbolicLinks",
     "its links are made from the Unix side of the build's Wine prefix "
     "(tests/win32/make_links.sh); Windows has no Unix side"},
};

// Tests of the build's suite with no form in the bundle.
struct NotInTheBundle {
  const char* test;
  const char* reason;
};
constexpr NotInTheBundle kNotInTheBundle[] = {
    {"real_chain",
     "the real rundll32 url.dll,FileProtocolHandler chain ends in the desktop's browser; under "
     "Wine it is caught by a stand-in xdg-open, but on Windows it has no safe form"},
    {"image_check",
     "compares the image's bytes, read with Python's pefile on the build machine, with what "
     "Windows' resource and version functions report"},
};

using launcher::e2e::Utf8;

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Prints a line: as UTF-16 on a console, so that any name shows; as UTF-8
// bytes on a file or pipe.
void Print(const std::string& line) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  DWORD done = 0;
  if (GetConsoleMode(output, &mode)) {
    const std::wstring wide = Wide(line + "\n");
    WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
  } else {
    const std::string bytes = line + "\r\n";
    WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  }
}

bool Exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The system's own version, as the tests take it for their expectations.
std::string WindowsVersion() {
  const launcher::e2e::WindowsVersion version = launcher::e2e::RunningWindowsVersion();
  if (version.major == 0) return "unknown";
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build);
}

// RUN_TESTS_TIME_LIMIT's seconds, or 0 when it is not set to a number.
DWORD TimeLimitOverride() {
  wchar_t text[16];
  const DWORD length = GetEnvironmentVariableW(L"RUN_TESTS_TIME_LIMIT", text, 16);
  if (length == 0 || length >= 16) return 0;
  DWORD seconds = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return 0;
    seconds = seconds * 10 + static_cast<DWORD>(text[i] - L'0');
  }
  return seconds;
}

std::string RegistryText(const wchar_t* name) {
  wchar_t value[256];
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return "";
  }
  return Utf8(value);
}

// Wine's version, or empty on Windows.
std::string WineVersion() {
  using WineGetVersionFunction = const char*(__cdecl*)();
  const auto get_version = reinterpret_cast<WineGetVersionFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
  return get_version != nullptr ? get_version() : "";
}

std::wstring MachineName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return L"unknown";
  std::wstring machine(name, size);
  // Kept to characters any file system takes.
  for (wchar_t& c : machine) {
    if (c < 0x20 || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) {
      c = L'_';
    }
  }
  return machine;
}

std::string ReadFileBytes(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  CloseHandle(file);
  return bytes;
}

// 0, or the system's error.
DWORD WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  DWORD error = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
    error = GetLastError();
  } else if (written != bytes.size()) {
    error = ERROR_WRITE_FAULT;
  }
  if (!CloseHandle(file) && error == 0) error = GetLastError();
  return error;
}

struct Run {
  bool started = false;
  DWORD error = 0;  // why it did not start
  DWORD status = 0;
  bool timed_out = false;
  std::uint64_t milliseconds = 0;
  std::string output;  // standard output and error, as written
};

// Runs `program` with `arguments`, its standard output and error on a
// file of `work` and its input on NUL, in a job that ends whatever it
// leaves running.
Run RunProgram(const std::wstring& program, const std::wstring& arguments,
               const std::wstring& work, DWORD timeout_seconds) {
  Run run;
  const std::wstring output_path = work + L"\\output.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const HANDLE output = CreateFileW(output_path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    CREATE_ALWAYS, 0, nullptr);
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) {
    run.error = GetLastError();
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    return run;
  }

  // Leftover children end with the job. No crash dialog may stop the run.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }

  // The program inherits these two handles and no other, whatever this
  // one inherited itself (a pipe of whoever started it, say).
  HANDLE inherited[] = {input, output};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  const bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = output;
  startup.lpAttributeList = attributes;
  std::wstring command_line = L"\"" + program + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  PROCESS_INFORMATION process{};
  const DWORD started_at = GetTickCount();
  run.started = listed &&
                UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          inherited, sizeof(inherited), nullptr, nullptr) &&
                CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                   EXTENDED_STARTUPINFO_PRESENT,
                               nullptr, work.c_str(), &startup.StartupInfo, &process);
  if (!run.started) run.error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(attributes);
  CloseHandle(input);
  if (run.started) {
    // N.B. Windows 7 cannot put a process in a second job; if this program
    // runs in one already, the children are then left to end by themselves.
    if (job != nullptr) AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    if (WaitForSingleObject(process.hProcess, timeout_seconds * 1000) == WAIT_TIMEOUT) {
      run.timed_out = true;
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 10000);
    }
    run.milliseconds = GetTickCount() - started_at;
    GetExitCodeProcess(process.hProcess, &run.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  if (job != nullptr) CloseHandle(job);
  CloseHandle(output);
  run.output = ReadFileBytes(output_path);
  DeleteFileW(output_path.c_str());
  return run;
}

// An exit status as a number, or in hex when it is an exception code.
std::string StatusText(DWORD status) {
  if (status <= 0xFFFF) return std::to_string(status);
  std::string hex = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) {
    hex.push_back("0123456789ABCDEF"[(status >> shift) & 15]);
  }
  return hex;
}

// A result of a program as a whole, or of a test the build machine runs,
// is named by itself; a test is named "program.Suite.Test".
constexpr char kBuildMachine[] = "build machine";

std::string FullName(const TestResult& test) {
  if (test.class_name == test.name || test.class_name == kBuildMachine) return test.name;
  return test.class_name + "." + test.name;
}

TestResult ProgramResult(const std::string& program, Verdict verdict, const std::string& message,
                         std::uint64_t milliseconds = 0) {
  return {program, program, verdict, message, milliseconds};
}

// Runs one program of the bundle, given `timeout_seconds`; its results go
// into `suite`.
void RunOne(const Program& program, DWORD timeout_seconds, const std::wstring& folder,
            const std::wstring& work, Suite& suite) {
  const std::wstring path = folder + L"\\" + program.file;
  const std::string name = suite.name;
  if (!Exists(path)) {
    suite.tests.push_back(ProgramResult(name, Verdict::kFailed, "missing from the bundle"));
    return;
  }

  std::wstring arguments;
  if (program.kind == Kind::kGoogleTest) {
    arguments = L"--gtest_color=no";
    std::string filter;
    std::vector<std::string> listed;
    for (const LeftOut& left_out : kLeftOut) {
      if (std::wstring_view(left_out.program) != program.file) continue;
      // Each test left out must exist, or this list has gone stale.
      if (listed.empty()) {
        listed = bundle::ReadGoogleTestList(
            RunProgram(path, L"--gtest_list_tests", work, timeout_seconds).output);
      }
      const std::string test = left_out.test;
      const std::size_t dot = test.find('.');
      if (std::find(listed.begin(), listed.end(), test) == listed.end()) {
        suite.tests.push_back({name + "." + test.substr(0, dot), test.substr(dot + 1),
                               Verdict::kFailed,
                               "the runner leaves this test out, but the program has no such test",
                               0});
        continue;
      }
      suite.tests.push_back({name + "." + test.substr(0, dot), test.substr(dot + 1),
                             Verdict::kSkipped, left_out.reason, 0});
      filter += (filter.empty() ? "-" : ":") + test;
    }
    if (!filter.empty()) arguments += L" --gtest_filter=" + Wide(filter);
  }

  const Run run = RunProgram(path, arguments, work, timeout_seconds);
  suite.output = run.output;
  if (!run.started) {
    suite.tests.push_back(ProgramResult(
        name, Verdict::kFailed, "could not be started: system error " + std::to_string(run.error)));
    return;
  }
  const std::string ended =
      run.timed_out ? "stopped after " + std::to_string(timeout_seconds) + " seconds"
                    : "ended with status " + StatusText(run.status);
  if (program.kind == Kind::kPlain) {
    const bool passed = !run.timed_out && run.status == 0;
    suite.tests.push_back(ProgramResult(name, passed ? Verdict::kPassed : Verdict::kFailed,
                                        passed ? "" : ended + "\n" + run.output, run.milliseconds));
    return;
  }
  const std::vector<TestResult> results = bundle::ReadGoogleTestOutput(name, run.output);
  suite.tests.insert(suite.tests.end(), results.begin(), results.end());
  const bool any_failed = std::any_of(results.begin(), results.end(), [](const TestResult& r) {
    return r.verdict == Verdict::kFailed;
  });
  // A program that failed as a whole (it crashed between tests, ran none,
  // or said "passed" and ended with another status) fails as itself.
  if (results.empty()) {
    suite.tests.push_back(ProgramResult(name, Verdict::kFailed, "ran no tests; " + ended));
  } else if (run.timed_out || (run.status != 0 && !any_failed)) {
    suite.tests.push_back(ProgramResult(name, Verdict::kFailed, ended));
  }
}

// Keeps the window of a double-clicked runner open until Enter is pressed:
// then this program is the console's only one.
void PauseIfAlone() {
  DWORD processes[2];
  DWORD mode = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (GetConsoleProcessList(processes, 2) != 1 || !GetConsoleMode(input, &mode)) return;
  Print("Press Enter to close this window.");
  wchar_t buffer[16];
  DWORD got = 0;
  ReadConsoleW(input, buffer, 16, &got, nullptr);
}

int RunAll() {
  // Inherited by every program run, so that no error dialog waits for a
  // click on a machine left to run the tests.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

  const std::wstring folder = launcher::e2e::ProgramFolder();
  const std::wstring machine = MachineName();
  const std::string version = WindowsVersion();
  const std::string wine = WineVersion();
  std::string product = RegistryText(L"ProductName");
  std::string release = RegistryText(L"DisplayVersion");
  if (release.empty()) release = RegistryText(L"CSDVersion");  // Windows 7's service pack
  std::string system = "Windows " + version;
  if (!product.empty()) system += " (" + product + (release.empty() ? "" : " " + release) + ")";
  if (!wine.empty()) system += " under Wine " + wine;
  Print("Site launcher test bundle on " + Utf8(machine) + ", " + system);
  Print("from " + Utf8(folder));

  Report report;
  report.name = "site launcher test bundle";
  report.host_name = Utf8(machine);
  report.properties = {{"machine", Utf8(machine)},
                       {"windows.version", version},
                       {"windows.product", product},
                       {"windows.release", release},
                       {"wine.version", wine},
                       {"bundle.folder", Utf8(folder)}};

  wchar_t temp[MAX_PATH + 1];
  const DWORD temp_length = GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring work = std::wstring(temp, temp_length) + L"site-launcher-tests-" +
                            std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(work.c_str(), nullptr);

  const DWORD time_limit = TimeLimitOverride();
  for (const Program& program : kPrograms) {
    std::wstring name = program.file;
    name.resize(name.size() - 4);  // without ".exe"
    Suite suite;
    suite.name = Utf8(name);
    RunOne(program, time_limit != 0 ? time_limit : program.timeout_seconds, folder, work, suite);
    std::size_t passed = 0, failed = 0, skipped = 0;
    for (const TestResult& test : suite.tests) {
      if (test.verdict == Verdict::kPassed) ++passed;
      if (test.verdict == Verdict::kFailed) ++failed;
      if (test.verdict == Verdict::kSkipped) ++skipped;
    }
    std::string line = suite.name + ": " + std::to_string(passed) + " passed";
    if (failed > 0) line += ", " + std::to_string(failed) + " failed";
    if (skipped > 0) line += ", " + std::to_string(skipped) + " skipped";
    Print(line);
    for (const TestResult& test : suite.tests) {
      if (test.verdict == Verdict::kFailed) {
        Print("  FAILED " + FullName(test) + ": " +
              test.message.substr(0, test.message.find('\n')));
      }
    }
    report.suites.push_back(std::move(suite));
  }
  RemoveDirectoryW(work.c_str());

  Suite elsewhere;
  elsewhere.name = "not in the bundle";
  for (const NotInTheBundle& test : kNotInTheBundle) {
    elsewhere.tests.push_back({kBuildMachine, test.test, Verdict::kSkipped, test.reason, 0});
  }
  report.suites.push_back(std::move(elsewhere));

  // What the tests whose outcome depends on the Windows version expected
  // of this one: each program's rows once, up to the row's text (which the
  // report holds whole, with its source, beside each test).
  Print("Expected of this Windows version:");
  for (const Suite& suite : report.suites) {
    std::vector<std::string> printed;
    for (const TestResult& test : suite.tests) {
      for (const std::string& expectation : test.expectations) {
        const std::string row = expectation.substr(0, expectation.find(": "));
        if (std::find(printed.begin(), printed.end(), row) != printed.end()) continue;
        printed.push_back(row);
        Print("  " + suite.name + ": " + row);
      }
    }
  }

  std::size_t passed = 0, failed = 0;
  Print("Skipped:");
  for (const Suite& suite : report.suites) {
    for (const TestResult& test : suite.tests) {
      if (test.verdict == Verdict::kPassed) ++passed;
      if (test.verdict == Verdict::kFailed) ++failed;
      if (test.verdict == Verdict::kSkipped) Print("  " + FullName(test) + ": " + test.message);
    }
  }

  const std::wstring report_path =
      folder + L"\\" + machine + L"-windows-" + Wide(version) + L".xml";
  const DWORD write_error = WriteFileBytes(report_path, bundle::JUnitXml(report));
  if (write_error == 0) {
    Print("Report: " + Utf8(report_path));
  } else {
    Print("The report could not be written to " + Utf8(report_path) + " (system error " +
          std::to_string(write_error) + "); unpack the bundle into a folder you can write to.");
  }
  Print(std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
  return failed == 0 && write_error == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t**) {
  if (argc > 1) {
    Print("usage: run_tests.exe (it takes no arguments)");
    return 2;
  }
  const int status = RunAll();
  PauseIfAlone();
  return status;
}
