// The launcher opens the product's home page in the default browser and
// ends. It reads no arguments, no files and no settings; the exit status is
// 0 whatever happened, and a failure is told in one line on standard output.
//
// This is the image's entry point itself: there is no C runtime start-up,
// so nothing parses the (ignored) command line or runs global constructors
// first. Every way out, running out of memory included (see runtime.cc),
// is ExitProcess with status 0; only a corrupted process, found out by the
// stack protector or by Control Flow Guard, ends otherwise (hardening.cc).
#include <windows.h>

#include "launcher/runtime/hardening.h"
#include "launcher/win32/run.h"

// N.B. Not protected itself: the cookie it has just made must not be
// compared with one saved before. The attribute also keeps the optimiser
// from inlining a protected function into it.
extern "C" [[noreturn]] __attribute__((no_stack_protector)) void LauncherEntry() {
  launcher::runtime::InitializeStackCookie();
  launcher::win32::RunLauncher();
  ExitProcess(0);
}
