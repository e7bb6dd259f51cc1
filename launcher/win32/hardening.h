// What the image's entry point must do for the hardening before anything
// else (see hardening.cc).
#ifndef LAUNCHER_WIN32_HARDENING_H_
#define LAUNCHER_WIN32_HARDENING_H_

#include <cstdint>

// The value the stack protector's cookie holds in the file: a cookie that
// still holds it was never made random.
#define SITE_LAUNCHER_DEFAULT_COOKIE 0x00002B992DDFA232

// The stack protector's cookie (hardening.cc). N.B. Declared hidden, and
// named by the entry point's code below: the compiler then reaches it
// directly in every function it protects, where on its own it would go
// through a pointer, as it must for a datum of a DLL.
extern "C" __attribute__((visibility("hidden"))) std::uint64_t __stack_chk_guard;

namespace launcher::win32 {

// Gives the cookie a random value of the launcher's own making.
void SeedStackCookie();

// Makes the stack protector's cookie random when the loader left it at the
// image's default, and leaves a cookie the loader made alone. Call it first
// at the entry point, from a function built without the protector, before
// any function the protector guards: such a function saves the cookie on
// entry and compares on return, and would find a cookie changed under it.
__attribute__((always_inline, no_stack_protector)) inline void InitializeStackCookie() {
  if (__stack_chk_guard == SITE_LAUNCHER_DEFAULT_COOKIE) SeedStackCookie();
}

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_HARDENING_H_
