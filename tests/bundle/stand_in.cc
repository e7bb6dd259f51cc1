// A stand-in for a test program of the bundle, for the runner's own test
// (bundle_test.py): copied under each program's name, it behaves as a
// GoogleTest program whose one test passes, unless BUNDLE_STAND_IN names it
// ("e2e_tests=hang") with one way of going wrong:
//
//   crash-between-tests  one test passes, then the program crashes
//                        outside any test
//   no-tests             runs no test, and ends with status 0
//   passed-then-status-1 every test passes, and the program ends with 1
//   not-xml-safe         a test whose name and failure text hold what XML
//                        cannot (controls, bytes that are not UTF-8, a
//                        surrogate, markup), and ends with 1
//   hang                 a test begins and never ends
//   status-1             ends with status 1 (for a plain program)
//
// Asked for its list (--gtest_list_tests), it names its test and the test
// the runner leaves out of win32_tests.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// This program's name, without its folder and ".exe".
std::wstring OwnName() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, length);
  name = name.substr(name.find_last_of(L'\\') + 1);
  return name.substr(0, name.size() - 4);
}

// What BUNDLE_STAND_IN asks of this program, or "".
std::wstring Behaviour() {
  wchar_t setting[256];
  const DWORD length = GetEnvironmentVariableW(L"BUNDLE_STAND_IN", setting, 256);
  if (length == 0 || length >= 256) return L"";
  const std::wstring text(setting, length);
  const std::wstring prefix = OwnName() + L"=";
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : L"";
}

void Say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void PassingTest(const char* name) {
  Say("[ RUN      ] StandIn.");
  Say(name);
  Say("\n[       OK ] StandIn.");
  Say(name);
  Say(" (0 ms)\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--gtest_list_tests") {
    Say("StandIn.\n  Passes\nFileProbeTest.\n  FollowsSymbolicLinks\n");
    return 0;
  }
  const std::wstring behaviour = Behaviour();
  if (behaviour == L"status-1") return 1;
  Say("Running main() from a stand-in\n[==========] Running 1 test from 1 test suite.\n");
  if (behaviour == L"no-tests") {
    Say("[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.\n");
    return 0;
  }
  if (behaviour == L"hang") {
    Say("[ RUN      ] StandIn.Hangs\n");
    Sleep(INFINITE);
  }
  if (behaviour == L"not-xml-safe") {
    const char name[] = "StandIn.Bad\x01\xFF";
    Say("[ RUN      ] ");
    Say(name);
    Say("\nstand_in.cc(1): error: \x1B[31m<![CDATA[ & ]]> \xC0\xAF \xED\xA0\x80 \x7F\x08\n"
        "[  FAILED  ] ");
    Say(name);
    Say(" (0 ms)\n[  FAILED  ] 1 test.\n");
    return 1;
  }
  PassingTest("Passes");
  if (behaviour == L"crash-between-tests") {
    // A fast-fail request: a crash that no handler sees and no debugger
    // waits on (before Windows 8 an access violation, a crash all the same).
    asm volatile("movl $7, %%ecx\n\tint $0x29" ::: "rcx", "memory");
  }
  Say("[==========] 1 test from 1 test suite ran. (0 ms total)\n[  PASSED  ] 1 test.\n");
  return behaviour == L"passed-then-status-1" ? 1 : 0;
}
