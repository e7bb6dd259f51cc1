// Why this file exists: the launcher has no C runtime (see runtime.cc), and
// with the runtime went what it gives an image for the loader's hardening.
// The image is compiled with Control Flow Guard (-mguard=cf) and a stack
// protector (-fstack-protector-strong); this file supplies what those expect
// of a runtime, and the load configuration that tells the loader of them:
//
//   - __stack_chk_guard, the stack protector's cookie, which the load
//     configuration names as the image's security cookie: in every process
//     the loader replaces its default value with a fresh random one before
//     any of the image's code runs (Windows has done so since Server 2003
//     SP1; Wine does it too);
//   - __stack_chk_fail, which a function calls when it finds its cookie
//     overwritten: it ends the process at once through the system's
//     fail-fast, as the system's own protector does. A corrupted process
//     must not run on, not even to exit with status 0;
//   - the two guard pointers that every checked indirect call goes through,
//     with default targets for a system without CFG (Windows 7 and 8.0, and
//     Wine, which does not enforce it): a check that lets every call pass
//     and a dispatch that jumps to its target. Where CFG is on, the loader
//     points them at its own checks;
//   - _load_config_used, the load configuration itself (IMAGE_LOAD_CONFIG_
//     DIRECTORY64 as Microsoft documents it, up to GuardEHContinuationCount),
//     whose guard fields name the tables and flags LLD writes for
//     --guard-cf (__guard_fids_table and the rest).
//
// All of it is assembly: the load configuration holds 32-bit and 64-bit
// values of absolute linker symbols, which C++ cannot write as a constant,
// and the dispatch must leave every register as it found it. This file is
// built without LTO, so that the linker sees these symbols as they are.

asm(R"(
    # The value the loader looks for: a cookie that still holds it is given
    # a random one.
    .data
    .p2align 3
    .globl __stack_chk_guard
__stack_chk_guard:
    .quad 0x00002B992DDFA232

    # FAST_FAIL_STACK_COOKIE_CHECK_FAILURE, as __fastfail(2) does it: no
    # handler runs and the process ends with STATUS_STACK_BUFFER_OVERRUN.
    # (Before Windows 8 the interrupt is unknown, and the process ends on
    # the fault instead.)
    .text
    .p2align 4
    .globl __stack_chk_fail
__stack_chk_fail:
    movl $2, %ecx
    int $0x29
    ud2

    # The guard's default targets. The check gets the call's target in RCX,
    # the dispatch in RAX with the call's own arguments in the other
    # registers: one returns, the other jumps.
    .p2align 4
SiteLauncherGuardCheck:
    ret
    .p2align 4
SiteLauncherGuardDispatch:
    jmp *%rax

    # The pointers live in a read-only section of their own, which the
    # loader alone writes, before any code runs.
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
