// A launcher with a few bytes of code from a package whose code the
// launchers never hold: mingw-w64's inline NtCurrentTeb
// (psdk_inc/intrin-impl.h, in mingw-w64-common, whose headers carry a
// licence per file). The code check must refuse it (launcher_linked_code).
#include <windows.h>

extern "C" [[noreturn]] void LauncherEntry();

extern "C" [[noreturn]] void ForeignCodeEntry() {
  static_cast<void>(*static_cast<volatile char*>(static_cast<void*>(NtCurrentTeb())));
  LauncherEntry();
}
