// Runs a launcher on this program's console, so that its failure line goes
// to a real console: a pseudo console (pseudo_console_test.cc), or under
// Wine a pseudo-terminal, on which Wine gives a program a console
// (console_test.py).
// The handler it finds is no program, so the line names a folder with
// non-ASCII letters. The console's code page is set to 437 first: text
// written as UTF-8 bytes would show garbled, text written as UTF-16 shows
// as it is.
//
// usage: console_driver.exe LAUNCHER RESULT_FILE [FAULTS]
//   RESULT_FILE gets, a line each, the launcher's exit status, how many of
//   its calls the seam failed, and the line it must print (UTF-8); FAULTS
//   goes to LAUNCHER_SEAM_FAULTS.
#include <windows.h>

#include <string>

#include "tests/e2e/harness.h"
#include "tests/faults/seam_log.h"

using launcher::e2e::Sandbox;
using launcher::e2e::Utf8;

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring launcher = argv[1];
  const std::wstring result_path = argv[2];
  const std::wstring faults = argc > 3 ? argv[3] : L"";

  Sandbox sandbox;
  const std::wstring bin = sandbox.Folder(L"\u00C4rger \u20AC");
  const std::wstring image = bin + L"\\rundll32.exe";
  sandbox.PlaceFile(image, "not a program");
  const std::string expected = "Error opening browser: fork/exec " + Utf8(image) + ": " +
                               launcher::e2e::ExpectedSystemMessage(
                                   launcher::e2e::CreationError(image)) + "\n";

  std::wstring block;
  for (const std::wstring& entry :
       {L"PATH=" + bin, std::wstring(L"PATHEXT=.exe"),
        std::wstring(L"NoDefaultCurrentDirectoryInExePath=1"), L"LAUNCHER_SEAM_FAULTS=" + faults,
        L"LAUNCHER_SEAM_LOG=" + sandbox.root() + L"\\seam.log"}) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');

  // Started on a pseudo console with null standard handles, this program
  // takes the console's own as its standard handles, for the launcher to
  // get in turn.
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    const HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_INPUT_HANDLE, input);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, output);
  }
  SetConsoleOutputCP(437);
  // No STARTF_USESTDHANDLES: the launcher gets this console as its own.
  std::wstring command_line = L"\"" + launcher + L"\"";
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION process{};
  DWORD status = 0xFFFFFFFF;
  if (CreateProcessW(launcher.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                     CREATE_UNICODE_ENVIRONMENT, block.data(), sandbox.root().c_str(), &startup,
                     &process)) {
    WaitForSingleObject(process.hProcess, 30000);
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }

  int failed_calls = 0;
  for (const launcher::faults::SeamCall& call :
       launcher::faults::ReadSeamLog(sandbox.root() + L"\\seam.log")) {
    if (call.Failed()) ++failed_calls;
  }

  const std::string result =
      std::to_string(status) + "\n" + std::to_string(failed_calls) + "\n" + expected;
  const HANDLE file = CreateFileW(result_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  0, nullptr);
  DWORD written = 0;
  WriteFile(file, result.data(), static_cast<DWORD>(result.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}
