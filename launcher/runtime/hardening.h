// What the image's entry point must do for the hardening before anything
// else, and how it makes a stack cookie of its own (see hardening.cc).
#ifndef LAUNCHER_RUNTIME_HARDENING_H_
#define LAUNCHER_RUNTIME_HARDENING_H_

#include <cstdint>

// The value the stack protector's cookie holds in the file: the value a
// loader looks for, and replaces, and a cookie the entry point must not
// leave in place.
#define SITE_LAUNCHER_DEFAULT_COOKIE 0x00002B992DDFA232

// The stack protector's cookie (hardening.cc). N.B. Declared hidden, and
// named by the entry point's code below: the compiler then reaches it
// directly in every function it protects, where on its own it would go
// through a pointer, as it must for a datum of a DLL.
extern "C" __attribute__((visibility("hidden"))) std::uint64_t __stack_chk_guard;

namespace launcher::runtime {

// What the entry point mixes into a cookie of its own, a slot each. A
// process that starts the launcher knows its ids and its start time to a
// clock tick or so, and the two counters move together; so to them are
// added what the loader chose for this process (where the stack and the
// image are) and, where the processor has one, its random number
// generator.
enum CookieSource {
  kSystemTime,          // GetSystemTimeAsFileTime, in 100 ns units
  kProcessId,
  kThreadId,
  kPerformanceCounter,
  kCycleCounter,        // the processor's time-stamp counter
  kStackAddress,        // an address in the entry point's stack frame
  kImageBase,           // where the image was loaded
  kHardwareRandom,      // RDRAND's value; 0 where CPUID reports no RDRAND,
                        // or where it gave nothing in ten tries
  kCookieSourceCount,
};
struct CookieSources {
  std::uint64_t value[kCookieSourceCount];
};

// The sources, read now (hardening.cc). Always inlined into
// SeedStackCookie, where it costs no frame of its own (the image has little
// room to spare); the tests call it.
__attribute__((always_inline)) CookieSources GatherCookieSources();

// splitmix64's finaliser: one-to-one, and every output bit depends on every
// input bit, so that what a source varies in, mostly its low bits, reaches
// the 48 bits the cookie keeps.
__attribute__((always_inline, no_stack_protector)) constexpr std::uint64_t Scramble(
    std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
  return value ^ (value >> 31);
}

// A mixed value as the cookie keeps it: its top 48 bits, so that the
// cookie's own top 16 are zero, as in the default (a string overrun that
// copies up to its terminating zero then cannot write the whole cookie).
// And never the default nor zero, the two values an attacker tries first
// (zero is also what a cleared stack slot holds): either becomes its
// neighbour.
__attribute__((always_inline, no_stack_protector)) constexpr std::uint64_t FinishStackCookie(
    std::uint64_t mixed) {
  std::uint64_t cookie = mixed >> 16;
  if (cookie == SITE_LAUNCHER_DEFAULT_COOKIE || cookie == 0) cookie ^= 1;
  return cookie;
}

// The cookie made of `sources`, taken in one at a time, each through the
// one-to-one Scramble: of two sets of sources that differ in one source
// alone, the mixed values differ. (XORed together first, sources random in
// the same bits, as the stack address and the image base are, would add up
// to no more than those bits hold.)
__attribute__((always_inline, no_stack_protector)) constexpr std::uint64_t MixStackCookie(
    const CookieSources& sources) {
  std::uint64_t mixed = 0;
  for (const std::uint64_t value : sources.value) mixed = Scramble(mixed ^ value);
  return FinishStackCookie(mixed);
}

// Gives the cookie a value of the launcher's own, mixed from the sources
// above.
void SeedStackCookie();

// Replaces the stack protector's cookie when the loader left it at the
// image's default, and leaves a cookie the loader made alone. Call it first
// at the entry point, from a function built without the protector, before
// any function the protector guards: such a function saves the cookie on
// entry and compares on return, and would find a cookie changed under it.
__attribute__((always_inline, no_stack_protector)) inline void InitializeStackCookie() {
  if (__stack_chk_guard == SITE_LAUNCHER_DEFAULT_COOKIE) SeedStackCookie();
}

}  // namespace launcher::runtime

#endif  // LAUNCHER_RUNTIME_HARDENING_H_
