// The launcher opens the product's home page in the default browser and
// ends. It reads no arguments, no files and no settings; the exit status is
// 0 whatever happened, and a failure is told in one line on standard output.
#include <cstdlib>

#include "launcher/win32/run.h"

// The C runtime must not expand wildcards in the (ignored) arguments: that
// would read directories for nothing.
extern "C" int _dowildcard;
int _dowildcard = 0;

// Replaces the C++ runtime's verbose terminate handler, which names the
// uncaught exception's type and so links in the whole symbol demangler and
// printf (about a quarter of the executable). Nothing can reach it: main
// catches everything.
namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

int main() {
  // The only exception that can reach here is running out of memory; even
  // then the exit status stays 0.
  try {
    launcher::win32::RunLauncher();
  } catch (...) {
  }
  return 0;
}
