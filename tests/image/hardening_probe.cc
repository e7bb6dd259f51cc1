// A freestanding program compiled and linked as the launcher is (the
// launcher's hardening.cc and runtime.cc, Control Flow Guard, the stack
// protector, the same image settings, the same first act at its entry), to
// show at run time what the loader, the system and the protector do with
// such an image:
//
//   hardening_probe cookie   writes "loader: X" (the stack cookie as the
//                            loader left it) and "cookie: Y" (as the entry
//                            point left it), in hexadecimal
//   hardening_probe cookies  the same, then has a second process do it while
//                            this one lives (so that the two are surely two
//                            processes at one time, with two process ids)
//   hardening_probe sources  writes the sources the entry point mixes into
//                            a cookie of its own, as GatherCookieSources
//                            reads them now ("time: X", "process: X" and
//                            the rest, in hexadecimal), and beside them what
//                            this process knows of itself: "stack low: X"
//                            and "stack high: X" (its thread's stack, from
//                            the TIB), "module: X" (GetModuleHandleW),
//                            "process id: X", "thread id: X" and "rdrand:
//                            yes|no" (CPUID)
//   hardening_probe call     makes a guarded indirect call and writes "called"
//   hardening_probe stray    writes "cfg: on|off|unknown" (Control Flow Guard
//                            for this process, as GetProcessMitigationPolicy
//                            tells; unknown before Windows 8, which lacks it)
//                            and "dispatch: image|system" (whose code the
//                            guard's dispatch pointer holds), then makes a
//                            guarded call to a target that is not in the
//                            image's table of call targets; the target
//                            writes "stray call ran"
//   hardening_probe smash    writes "fast fail: native|absent"
//                            (PF_FASTFAIL_AVAILABLE), puts in a vectored
//                            exception handler and an unhandled-exception
//                            filter that write "handler ran", and overruns
//                            a buffer on the stack: the protector must end
//                            the process at once, before the function
//                            returns, before "survived" is written and
//                            before either handler runs
#include <cpuid.h>
#include <windows.h>

#include <cstdint>

#include "launcher/runtime/hardening.h"

extern "C" const std::uintptr_t __guard_dispatch_icall_fptr;

// The stray call's target: in a 16-byte slot of its own (Control Flow
// Guard's bitmap judges a target by its slot), and named only in this
// assembly, so that the compiler never counts its address as taken and the
// linker leaves it out of the table of call targets. It jumps on to code
// that writes what happened.
asm(R"(
    .text
    .p2align 4
ProbeStrayTarget:
    jmp ProbeStrayCallRan
    .p2align 4
)");

namespace {

void Write(const char* text) {
  DWORD length = 0;
  while (text[length] != '\0') ++length;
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

__attribute__((noinline)) void Called() { Write("called\n"); }

void (*volatile indirect)() = Called;

void WriteHex(const char* key, std::uint64_t value) {
  char text[19] = "0x";
  for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
  text[18] = '\0';
  Write(key);
  Write(text);
  Write("\n");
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

LONG CALLBACK VectoredHandler(EXCEPTION_POINTERS*) {
  Write("handler ran\n");
  return EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS*) {
  Write("handler ran\n");
  return EXCEPTION_CONTINUE_SEARCH;
}

// Control Flow Guard for this process: GetProcessMitigationPolicy with
// ProcessControlFlowGuardPolicy (7), whose EnableControlFlowGuard is bit 0.
// The function came with Windows 8, so it is looked up.
const char* GuardPolicy() {
  using GetPolicyFunction = BOOL(WINAPI*)(HANDLE, int, void*, SIZE_T);
  const auto get_policy = reinterpret_cast<GetPolicyFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetProcessMitigationPolicy")));
  DWORD flags = 0;
  if (get_policy == nullptr || !get_policy(GetCurrentProcess(), 7, &flags, sizeof(flags))) {
    return "unknown";
  }
  return (flags & 1) != 0 ? "on" : "off";
}

// Whether the dispatch pointer still holds this image's own default target.
const char* DispatchOwner() {
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const std::uintptr_t target = __guard_dispatch_icall_fptr;
  return target >= base && target < base + nt->OptionalHeader.SizeOfImage ? "image" : "system";
}

void WriteSources() {
  const launcher::runtime::CookieSources sources = launcher::runtime::GatherCookieSources();
  using launcher::runtime::CookieSource;
  const struct {
    const char* key;
    CookieSource source;
  } slots[] = {
      {"time: ", launcher::runtime::kSystemTime},
      {"process: ", launcher::runtime::kProcessId},
      {"thread: ", launcher::runtime::kThreadId},
      {"counter: ", launcher::runtime::kPerformanceCounter},
      {"cycles: ", launcher::runtime::kCycleCounter},
      {"stack: ", launcher::runtime::kStackAddress},
      {"image: ", launcher::runtime::kImageBase},
      {"hardware: ", launcher::runtime::kHardwareRandom},
  };
  for (const auto& slot : slots) WriteHex(slot.key, sources.value[slot.source]);
  const auto* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
  WriteHex("stack low: ", reinterpret_cast<std::uintptr_t>(tib->StackLimit));
  WriteHex("stack high: ", reinterpret_cast<std::uintptr_t>(tib->StackBase));
  WriteHex("module: ", reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)));
  WriteHex("process id: ", GetCurrentProcessId());
  WriteHex("thread id: ", GetCurrentThreadId());
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  Write((ecx & bit_RDRND) != 0 ? "rdrand: yes\n" : "rdrand: no\n");
}

void MakeStrayCall() {
  void (*target)();
  asm("leaq ProbeStrayTarget(%%rip), %0" : "=r"(target));
  void (*volatile stray)() = target;
  stray();
}

}  // namespace

extern "C" __attribute__((used)) void ProbeStrayCallRan() { Write("stray call ran\n"); }

extern "C" [[noreturn]] __attribute__((no_stack_protector)) void ProbeEntry() {
  const std::uint64_t loader_cookie = __stack_chk_guard;
  launcher::runtime::InitializeStackCookie();
  if (ArgumentIs(L"cookie") || ArgumentIs(L"cookies")) {
    WriteHex("loader: ", loader_cookie);
    WriteHex("cookie: ", __stack_chk_guard);
    if (ArgumentIs(L"cookies")) RunAgain(L"cookie");
  } else if (ArgumentIs(L"sources")) {
    WriteSources();
  } else if (ArgumentIs(L"call")) {
    indirect();
  } else if (ArgumentIs(L"stray")) {
    Write("cfg: ");
    Write(GuardPolicy());
    Write("\ndispatch: ");
    Write(DispatchOwner());
    Write("\n");
    MakeStrayCall();
  } else if (ArgumentIs(L"smash")) {
    Write(IsProcessorFeaturePresent(23) ? "fast fail: native\n" : "fast fail: absent\n");
    AddVectoredExceptionHandler(1, VectoredHandler);
    SetUnhandledExceptionFilter(UnhandledFilter);
    Overrun(64);
    Write("survived\n");
  }
  ExitProcess(0);
}
