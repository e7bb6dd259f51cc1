// The few values of Windows' own that the rules decide by, as Microsoft
// documents them (winerror.h, winnt.h). The rules never include
// <windows.h>; the Win32 layer holds each to that header (win32/run.cc), so
// a wrong value here fails the Windows build.
#ifndef LAUNCHER_WINDOWS_VALUES_H_
#define LAUNCHER_WINDOWS_VALUES_H_

#include <cstdint>

namespace launcher {

// System error codes.
inline constexpr std::uint32_t kErrorAccessDenied = 5;                // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;             // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t kErrorBadExeFormat = 193;              // ERROR_BAD_EXE_FORMAT
inline constexpr std::uint32_t kErrorEnvironmentVariableNotFound = 203;  // ERROR_ENVVAR_NOT_FOUND

// File attribute bits.
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;      // FILE_ATTRIBUTE_DIRECTORY
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

// Language identifiers for the system's message table.
inline constexpr std::uint32_t kLanguageEnglishUnitedStates = 0x0409;  // MAKELANGID(LANG_ENGLISH,
                                                                        // SUBLANG_ENGLISH_US)
inline constexpr std::uint32_t kLanguageSystemChoice = 0;  // LANG_NEUTRAL: the system picks

}  // namespace launcher

#endif  // LAUNCHER_WINDOWS_VALUES_H_
