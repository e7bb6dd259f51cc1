// Why this file exists: the launcher has no C runtime (see runtime.cc), and
// with the runtime went what it gives an image for the loader's hardening.
// The image is compiled with Control Flow Guard (-mguard=cf) and a stack
// protector (-fstack-protector-strong); this file supplies what those expect
// of a runtime, and the load configuration that tells the loader of them:
//
//   - __stack_chk_guard, the stack protector's cookie, which the load
//     configuration names as the image's security cookie, holding MSVC's
//     default value. Microsoft's binary scanner says, in its rule against
//     changing that value (BinSkim BA2012), that recent Windows loaders look
//     for it and replace it from the system's secure random number
//     generator; it names no version. And a program with an entry point of
//     its own must initialise the cookie itself, before any protected
//     function runs (__security_init_cookie). So the entry point's
//     InitializeStackCookie (hardening.h) gives a cookie that still holds
//     the default a value of its own, mixed from the sources CookieSources
//     lists (SeedStackCookie, below), and leaves one the loader made alone;
//   - __stack_chk_fail, which a function calls when it finds its cookie
//     overwritten: it ends the process at once with
//     STATUS_STACK_BUFFER_OVERRUN and no handler of the process running. A
//     corrupted process must not run on, not even to exit with status 0;
//   - the two guard pointers that every checked indirect call goes through,
//     with default targets for a system that leaves them as they are
//     (Windows 7 and 8, Wine, and any loader that does not fill them;
//     Microsoft names no Windows 10 build from which the loader does): a
//     check that lets every call pass and a dispatch that jumps to its
//     target. Where CFG is on, the loader points them at its own checks;
//   - _load_config_used, the load configuration itself (IMAGE_LOAD_CONFIG_
//     DIRECTORY64 as Microsoft documents it, up to GuardEHContinuationCount),
//     whose guard fields name the tables and flags LLD writes for
//     --guard-cf (__guard_fids_table and the rest).
//
// All of it but the cookie's sources and mixing is assembly: the load
// configuration holds 32-bit and 64-bit values of absolute linker symbols,
// which C++ cannot write as a constant, the dispatch must leave every
// register as it found it, and the failure path must not be a function the
// protector guards, nor one the compiler may change. This file is built
// without LTO, so that the linker sees these symbols as they are, and so
// that nothing of it is inlined into a function the protector guards.
#include "launcher/runtime/hardening.h"

#include <cpuid.h>
#include <windows.h>

#include <cstdint>

// The image's own DOS header, where the loader put the image; the linker
// defines it.
extern "C" __attribute__((visibility("hidden"))) const IMAGE_DOS_HEADER __ImageBase;

#define SITE_LAUNCHER_TEXT(x) SITE_LAUNCHER_TEXT_(x)
#define SITE_LAUNCHER_TEXT_(x) #x

asm(R"(
    # The value a loader looks for, and the entry point after it: a cookie
    # that still holds it is replaced.
    .data
    .p2align 3
    .globl __stack_chk_guard
__stack_chk_guard:
    .quad )" SITE_LAUNCHER_TEXT(SITE_LAUNCHER_DEFAULT_COOKIE) R"(

    # Where the system has native fail-fast (PF_FASTFAIL_AVAILABLE, 23),
    # FAST_FAIL_STACK_COOKIE_CHECK_FAILURE as __fastfail(2) does it: the
    # kernel ends the process with STATUS_STACK_BUFFER_OVERRUN and no
    # handler runs. Native fail-fast came with Windows 8; before it the
    # interrupt is an ordinary, continuable access violation, which every
    # vectored handler and the unhandled-exception filter would see, inside
    # the corrupted process. There the process ends itself instead:
    # TerminateProcess on itself runs no code of the process and does not
    # return, and its status is the same STATUS_STACK_BUFFER_OVERRUN.
    .text
    .p2align 4
    .globl __stack_chk_fail
    .def __stack_chk_fail; .scl 2; .type 32; .endef
    .seh_proc __stack_chk_fail
__stack_chk_fail:
    subq $40, %rsp                       # the callees' shadow space, aligned
    .seh_stackalloc 40
    .seh_endprologue
    movl $23, %ecx                       # PF_FASTFAIL_AVAILABLE
    callq *__imp_IsProcessorFeaturePresent(%rip)
    testl %eax, %eax
    jz 1f
    movl $2, %ecx                        # FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
    int $0x29
1:
    callq *__imp_GetCurrentProcess(%rip)
    movq %rax, %rcx
    movl $0xC0000409, %edx               # STATUS_STACK_BUFFER_OVERRUN
    callq *__imp_TerminateProcess(%rip)
    # Documented not to return for the calling process; were it ever to
    # fail, it is asked again rather than let the process run on.
    jmp 1b
    .seh_endproc

    # The guard's default targets. The check gets the call's target in RCX,
    # the dispatch in RAX with the call's own arguments in the other
    # registers: one returns, the other jumps. (Only this image's own code
    # calls them, so they need no alignment.)
SiteLauncherGuardCheck:
    ret
SiteLauncherGuardDispatch:
    jmp *%rax

    # The pointers go into .00cfg, read-only, which the linker merges into
    # .rdata; the loader alone writes them, before any code runs.
    .section .00cfg,"dr"
    .p2align 3
    .globl __guard_check_icall_fptr
__guard_check_icall_fptr:
    .quad SiteLauncherGuardCheck
    .globl __guard_dispatch_icall_fptr
__guard_dispatch_icall_fptr:
    .quad SiteLauncherGuardDispatch

    .section .rdata,"dr"
    .p2align 3
    .globl _load_config_used
_load_config_used:
    .long 0x118                          # Size: up to GuardEHContinuationCount
    .long 0                              # TimeDateStamp
    .short 0, 0                          # MajorVersion, MinorVersion
    .long 0, 0, 0                        # GlobalFlagsClear, GlobalFlagsSet,
                                         # CriticalSectionDefaultTimeout
    .quad 0, 0, 0, 0, 0, 0               # DeCommitFreeBlockThreshold,
                                         # DeCommitTotalFreeThreshold,
                                         # LockPrefixTable, MaximumAllocationSize,
                                         # VirtualMemoryThreshold,
                                         # ProcessAffinityMask
    .long 0                              # ProcessHeapFlags
    .short 0, 0                          # CSDVersion, DependentLoadFlags
    .quad 0                              # EditList
    .quad __stack_chk_guard              # SecurityCookie
    .quad 0, 0                           # SEHandlerTable, SEHandlerCount (x86 only)
    .quad __guard_check_icall_fptr       # GuardCFCheckFunctionPointer
    .quad __guard_dispatch_icall_fptr    # GuardCFDispatchFunctionPointer
    .quad __guard_fids_table             # GuardCFFunctionTable
    .quad __guard_fids_count             # GuardCFFunctionCount
    .long __guard_flags                  # GuardFlags
    .short 0, 0                          # CodeIntegrity: Flags, Catalog,
    .long 0, 0                           #   CatalogOffset, Reserved
    .quad __guard_iat_table              # GuardAddressTakenIatEntryTable
    .quad __guard_iat_count              # GuardAddressTakenIatEntryCount
    .quad __guard_longjmp_table          # GuardLongJumpTargetTable
    .quad __guard_longjmp_count          # GuardLongJumpTargetCount
    .quad 0, 0                           # DynamicValueRelocTable, CHPEMetadataPointer
    .quad 0, 0                           # GuardRFFailureRoutine,
                                         # GuardRFFailureRoutineFunctionPointer
    .long 0                              # DynamicValueRelocTableOffset
    .short 0, 0                          # DynamicValueRelocTableSection, Reserved2
    .quad 0                              # GuardRFVerifyStackPointerFunctionPointer
    .long 0, 0                           # HotPatchTableOffset, Reserved3
    .quad 0, 0                           # EnclaveConfigurationPointer,
                                         # VolatileMetadataPointer
    .quad __guard_eh_cont_table          # GuardEHContinuationTable
    .quad __guard_eh_cont_count          # GuardEHContinuationCount
    .text
)");

namespace launcher::runtime {
namespace {

// RDRAND's value where CPUID reports the instruction (leaf 1, which every
// x86-64 processor has, ECX bit 30), else 0. It fails, for a moment, when
// the generator is drained; Intel's guide to it says to try ten times.
__attribute__((no_stack_protector)) std::uint64_t HardwareRandom() {
  unsigned eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_RDRND) == 0) return 0;
  for (int i = 0; i < 10; ++i) {
    std::uint64_t value;
    bool ok;
    asm volatile("rdrand %0" : "=r"(value), "=@ccc"(ok));
    if (ok) return value;
  }
  return 0;
}

}  // namespace

// N.B. Built without the protector, as its callers are: the cookie is not
// final yet.
__attribute__((no_stack_protector)) CookieSources GatherCookieSources() {
  CookieSources sources;
  // FILETIME and LARGE_INTEGER are 64-bit counts, low half first: the
  // system writes each straight into its slot. Neither call fails (the
  // performance counter's cannot since Windows XP).
  GetSystemTimeAsFileTime(reinterpret_cast<FILETIME*>(&sources.value[kSystemTime]));
  QueryPerformanceCounter(reinterpret_cast<LARGE_INTEGER*>(&sources.value[kPerformanceCounter]));
  sources.value[kProcessId] = GetCurrentProcessId();
  sources.value[kThreadId] = GetCurrentThreadId();
  sources.value[kCycleCounter] = __builtin_ia32_rdtsc();
  sources.value[kStackAddress] = reinterpret_cast<std::uintptr_t>(&sources);
  sources.value[kImageBase] = reinterpret_cast<std::uintptr_t>(&__ImageBase);
  sources.value[kHardwareRandom] = HardwareRandom();
  return sources;
}

// N.B. Built without the protector, as its caller is: it changes the very
// cookie a protected function would compare on return.
__attribute__((no_stack_protector)) void SeedStackCookie() {
  __stack_chk_guard = MixStackCookie(GatherCookieSources());
}

}  // namespace launcher::runtime
