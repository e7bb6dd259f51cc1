// A freestanding program compiled and linked as the launcher is (the
// launcher's hardening.cc and runtime.cc, Control Flow Guard, the stack
// protector, the same image settings, the same first act at its entry), to
// show at run time what the loader and the protector do with such an image:
//
//   hardening_probe cookie   writes the stack cookie, as the entry point
//                            left it, in hexadecimal on standard output
//   hardening_probe cookies  the same, then has a second process do it while
//                            this one lives (so that the two are surely two
//                            processes at one time, with two process ids)
//   hardening_probe call     makes a guarded indirect call and writes "called"
//   hardening_probe smash    overruns a buffer on the stack: the protector
//                            must end the process at once, before the
//                            function returns and before "survived" is
//                            written
#include <windows.h>

#include <cstdint>

#include "launcher/win32/hardening.h"

namespace {

void Write(const char* text, DWORD length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

bool ArgumentIs(const wchar_t* word) {
  // The first word is the program; the mode is what follows the last space.
  const wchar_t* line = GetCommandLineW();
  const wchar_t* last = line;
  for (const wchar_t* at = line; *at != L'\0'; ++at) {
    if (*at == L' ') last = at + 1;
  }
  for (; *word != L'\0'; ++word, ++last) {
    if (*word != *last) return false;
  }
  return *last == L'\0';
}

__attribute__((noinline)) void Fill(volatile char* buffer, int count) {
  for (int i = 0; i < count; ++i) buffer[i] = 'x';
}

// A buffer on the stack makes the protector guard this function; Fill runs
// past its end, over the cookie.
__attribute__((noinline)) void Overrun(int count) {
  volatile char buffer[16];
  Fill(buffer, count);
}

__attribute__((noinline)) void Called() { Write("called\n", 7); }

void (*volatile indirect)() = Called;

void WriteHex(std::uint64_t value) {
  char text[19] = "0x";
  for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
  text[18] = '\n';
  Write(text, sizeof(text));
}

// Runs this program again with `mode`, on this one's standard output, and
// waits for it.
void RunAgain(const wchar_t* mode) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return;
  wchar_t command_line[32] = L"probe ";
  for (int i = 0; mode[i] != L'\0' && i < 24; ++i) command_line[6 + i] = mode[i];
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(path, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

}  // namespace

extern "C" [[noreturn]] __attribute__((no_stack_protector)) void ProbeEntry() {
  launcher::win32::InitializeStackCookie();
  if (ArgumentIs(L"cookie")) {
    WriteHex(__stack_chk_guard);
  } else if (ArgumentIs(L"cookies")) {
    WriteHex(__stack_chk_guard);
    RunAgain(L"cookie");
  } else if (ArgumentIs(L"call")) {
    indirect();
  } else if (ArgumentIs(L"smash")) {
    Overrun(64);
    Write("survived\n", 9);
  }
  ExitProcess(0);
}
