#include "launcher/win32/run.h"

#include <windows.h>

#include <optional>
#include <string>

#include "launcher/launch.h"
#include "launcher/line_output.h"
#include "launcher/site_address.h"
#include "launcher/windows_values.h"
#include "launcher/win32/environment.h"
#include "launcher/win32/file_probe.h"
#include "launcher/win32/process_start.h"
#include "launcher/win32/standard_output.h"
#include "launcher/win32/system_message.h"

namespace launcher::win32 {
namespace {

// No critical-error, fault or open-file dialogs: a launcher that stops to
// ask about a missing disk is worse than one that says it failed. The child
// inherits the mode.
constexpr UINT kNoErrorDialogs = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                                 SEM_NOOPENFILEERRORBOX;
static_assert(kNoErrorDialogs == 0x8003);

}  // namespace

// The values of Windows' own that the rules decide by, held to the header.
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED);
static_assert(kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);
static_assert(kErrorBadExeFormat == ERROR_BAD_EXE_FORMAT);
static_assert(kErrorEnvironmentVariableNotFound == ERROR_ENVVAR_NOT_FOUND);
static_assert(kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(kFileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(kLanguageEnglishUnitedStates == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
static_assert(kLanguageSystemChoice == LANG_NEUTRAL);

void RunLauncher() {
  SetErrorMode(GetErrorMode() | kNoErrorDialogs);
  Win32OutputPort output(GetStdHandle(STD_OUTPUT_HANDLE));

  Win32EnvironmentPort environment;
  Win32FileProbe files;
  Win32StartPort start;
  Win32MessagePort messages;
  const std::optional<std::string> line =
      Launch(kSiteAddress, environment, files, start, messages);
  if (line) WriteLine(output, *line);
}

}  // namespace launcher::win32
