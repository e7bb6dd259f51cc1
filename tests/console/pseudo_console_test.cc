// The failure line on a real console, the Windows way: a pseudo console
// (CreatePseudoConsole, Windows 10 1809 and later) hosts console_driver.exe,
// which sets code page 437 and starts a launcher on that console. What the
// console shows comes back through the pseudo console's output pipe as
// UTF-8 text among terminal sequences. A line written as UTF-8 bytes would
// show garbled under code page 437; written as UTF-16 it shows as it is.
//
// The same cases as console_test.py, which drives the driver through a
// pseudo-terminal under Wine; this form needs nothing but Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace launcher::console {
namespace {

using e2e::Sandbox;
using e2e::Utf8;

// Declared here rather than taken from the headers, which offer them only
// to builds that target Windows 10 1809; this program also runs on older
// systems, where it finds no CreatePseudoConsole and skips.
using PseudoConsole = void*;
using CreatePseudoConsoleFunction = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD,
                                                     PseudoConsole*);
using ClosePseudoConsoleFunction = void(WINAPI*)(PseudoConsole);
// ProcThreadAttributePseudoConsole (22), an input attribute.
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x00020016;

struct PseudoConsoleApi {
  CreatePseudoConsoleFunction create = nullptr;
  ClosePseudoConsoleFunction close = nullptr;
};

std::optional<PseudoConsoleApi> FindPseudoConsoleApi() {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  PseudoConsoleApi api;
  api.create = reinterpret_cast<CreatePseudoConsoleFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "CreatePseudoConsole")));
  api.close = reinterpret_cast<ClosePseudoConsoleFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "ClosePseudoConsole")));
  if (api.create == nullptr || api.close == nullptr) return std::nullopt;
  return api;
}

// The lines the console showed: what it sent without terminal sequences
// (CSI, OSC and two-character escapes), split at line ends and at cursor
// moves, trailing spaces dropped, empty lines left out. The console may
// end a line with CR LF or by moving the cursor; either way it is a line.
std::vector<std::string> ShownLines(const std::string& sent) {
  std::vector<std::string> lines(1);
  std::size_t at = 0;
  while (at < sent.size()) {
    const char c = sent[at];
    if (c == '\r' || c == '\n') {
      lines.emplace_back();
      ++at;
    } else if (c != '\x1b') {
      lines.back().push_back(c);
      ++at;
    } else if (at + 1 < sent.size() && sent[at + 1] == '[') {
      at += 2;
      while (at < sent.size() && !(sent[at] >= 0x40 && sent[at] <= 0x7e)) ++at;
      if (at < sent.size() && (sent[at] == 'H' || sent[at] == 'f')) lines.emplace_back();
      ++at;
    } else if (at + 1 < sent.size() && sent[at + 1] == ']') {
      at += 2;
      while (at < sent.size() && sent[at] != '\x07' &&
             !(sent[at] == '\x1b' && at + 1 < sent.size() && sent[at + 1] == '\\')) {
        ++at;
      }
      at += at < sent.size() && sent[at] == '\x1b' ? 2 : 1;
    } else {
      at += 2;
    }
  }
  std::vector<std::string> shown;
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) shown.push_back(std::move(line));
  }
  return shown;
}

struct Shown {
  DWORD status = 0xFFFFFFFF;  // the launcher's, as the driver saw it
  int failed_calls = -1;      // calls the seam failed on purpose
  std::string expected;       // the line the launcher must print, without its line end
  std::vector<std::string> lines;  // what the console showed
};

class PseudoConsoleTest : public ::testing::Test {
 protected:
  // Windows 10 1809 and later must have a pseudo console; an older system
  // may (Wine 8, which calls itself Windows 7, has one), and where it has
  // none the tests are skipped.
  void SetUp() override {
    const e2e::Expectation& row = e2e::UseExpectation(e2e::Behaviour::kPseudoConsole);
    const std::optional<PseudoConsoleApi> api = FindPseudoConsoleApi();
    if (!api) {
      if (row.expected == e2e::Expected::kHasPseudoConsole) {
        FAIL() << "no CreatePseudoConsole, which this version of Windows has (" << row.source
               << ")";
      }
      GTEST_SKIP() << "no pseudo console on this system (CreatePseudoConsole came with "
                      "Windows 10 1809)";
    }
    api_ = *api;
  }

  // Runs `launcher` through the driver on a fresh pseudo console.
  Shown OnConsole(const std::wstring& launcher, const std::wstring& faults = L"") {
    Shown shown;
    SECURITY_ATTRIBUTES plain{sizeof(plain), nullptr, FALSE};
    HANDLE input_read = nullptr, input_write = nullptr;
    HANDLE output_read = nullptr, output_write = nullptr;
    if (!CreatePipe(&input_read, &input_write, &plain, 0) ||
        !CreatePipe(&output_read, &output_write, &plain, 0)) {
      ADD_FAILURE() << "no pipes: " << GetLastError();
      return shown;
    }
    // Wide enough that the console does not wrap the line.
    PseudoConsole console = nullptr;
    const HRESULT created = api_.create(COORD{1000, 50}, input_read, output_write, 0, &console);
    // The console holds its own copies of its ends.
    CloseHandle(input_read);
    CloseHandle(output_write);
    if (FAILED(created)) {
      CloseHandle(input_write);
      CloseHandle(output_read);
      ADD_FAILURE() << "CreatePseudoConsole failed: 0x" << std::hex << created;
      return shown;
    }

    // The console blocks when its output pipe is full, so it is read all
    // the time, until the console closes it.
    std::string sent;
    std::mutex sent_lock;
    std::thread reader([&] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(output_read, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        const std::lock_guard<std::mutex> hold(sent_lock);
        sent.append(buffer, got);
      }
    });
    const auto sent_so_far = [&] {
      const std::lock_guard<std::mutex> hold(sent_lock);
      return sent;
    };

    const std::wstring result_path = sandbox_.root() + L"\\console-result.txt";
    DeleteFileW(result_path.c_str());
    const std::wstring driver = e2e::BesideThisProgram(L"console_driver.exe");
    std::wstring command_line =
        L"\"" + driver + L"\" \"" + launcher + L"\" \"" + result_path + L"\"";
    if (!faults.empty()) command_line += L" " + faults;

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    const bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    // N.B. Null standard handles, given explicitly: otherwise the driver
    // would get this program's own standard handles (a file, when the
    // bundle's runner captures the output) rather than the pseudo console.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    const bool started =
        listed &&
        UpdateProcThreadAttribute(attributes, 0, kPseudoConsoleAttribute, console,
                                  sizeof(console), nullptr, nullptr) &&
        CreateProcessW(driver.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, sandbox_.root().c_str(),
                       &startup.StartupInfo, &process);
    const DWORD start_error = GetLastError();
    if (listed) DeleteProcThreadAttributeList(attributes);

    if (started) {
      WaitForSingleObject(process.hProcess, 60000);
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      shown = ReadResult(result_path);
      // The console draws on its own schedule: wait for the line, or for a
      // while when it is not meant to show as it is.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < deadline &&
             sent_so_far().find(shown.expected) == std::string::npos) {
        Sleep(100);
      }
      Sleep(300);
    } else {
      ADD_FAILURE() << "the driver did not start: " << start_error;
    }
    api_.close(console);
    CloseHandle(input_write);
    reader.join();
    CloseHandle(output_read);
    shown.lines = ShownLines(sent);
    return shown;
  }

  static Shown ReadResult(const std::wstring& path) {
    Shown result;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "the driver wrote no result";
      return result;
    }
    std::string bytes(64 * 1024, '\0');
    DWORD got = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(file);
    bytes.resize(got);
    const std::size_t first = bytes.find('\n');
    const std::size_t second = bytes.find('\n', first + 1);
    if (second == std::string::npos) {
      ADD_FAILURE() << "a malformed result: " << bytes;
      return result;
    }
    result.status = static_cast<DWORD>(std::stoul(bytes.substr(0, first)));
    result.failed_calls = std::stoi(bytes.substr(first + 1, second - first - 1));
    result.expected = bytes.substr(second + 1);
    if (!result.expected.empty() && result.expected.back() == '\n') result.expected.pop_back();
    return result;
  }

  PseudoConsoleApi api_;
  Sandbox sandbox_;
};

using Lines = std::vector<std::string>;

TEST_F(PseudoConsoleTest, TheLineShowsAsWrittenNonAsciiIncluded) {
  const Shown shown = OnConsole(e2e::LauncherPath());
  EXPECT_EQ(shown.status, 0u);
  EXPECT_NE(shown.expected.find(Utf8(L"\u00C4rger \u20AC")), std::string::npos);
  EXPECT_EQ(shown.lines, Lines{shown.expected});
}

TEST_F(PseudoConsoleTest, AFailedFileTypeQueryStillLeavesAConsole) {
  const Shown shown = OnConsole(e2e::FaultLauncherPath(), L"GetFileType#1=1");
  EXPECT_EQ(shown.status, 0u);
  EXPECT_EQ(shown.failed_calls, 1);
  EXPECT_EQ(shown.lines, Lines{shown.expected});
}

// No console as far as the launcher can tell: the UTF-8 bytes go out as
// they are, and code page 437 shows the non-ASCII ones garbled.
TEST_F(PseudoConsoleTest, AFailedConsoleModeQueryMeansBytes) {
  const Shown shown = OnConsole(e2e::FaultLauncherPath(), L"GetConsoleMode#1=6");
  EXPECT_EQ(shown.status, 0u);
  EXPECT_EQ(shown.failed_calls, 1);
  ASSERT_EQ(shown.lines.size(), 1u);
  const std::string prefix = shown.expected.substr(0, shown.expected.find("\xC3\x84"));
  EXPECT_EQ(shown.lines[0].substr(0, prefix.size()), prefix);
  EXPECT_NE(shown.lines[0], shown.expected);
}

TEST_F(PseudoConsoleTest, AFailedConsoleWriteLosesTheLineAndNothingElse) {
  const Shown shown = OnConsole(e2e::FaultLauncherPath(), L"WriteConsoleW#1=6");
  EXPECT_EQ(shown.status, 0u);
  EXPECT_EQ(shown.failed_calls, 1);
  EXPECT_EQ(shown.lines, Lines{});
}

}  // namespace
}  // namespace launcher::console
