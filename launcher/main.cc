// The launcher opens the product's home page in the default browser and
// ends. It reads no arguments, no files and no settings; the exit status is
// 0 whatever happened, and a failure is told in one line on standard output.
//
// This is the image's entry point itself: there is no C runtime start-up,
// so nothing parses the (ignored) command line or runs global constructors
// first. Every way out, running out of memory included (see runtime.cc),
// is ExitProcess with status 0.
#include <windows.h>

#include "launcher/win32/run.h"

extern "C" [[noreturn]] void LauncherEntry() {
  launcher::win32::RunLauncher();
  ExitProcess(0);
}
