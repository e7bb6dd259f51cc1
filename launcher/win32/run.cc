#include "launcher/win32/run.h"

#include <windows.h>

#include <optional>
#include <string>

#include "launcher/command_line.h"
#include "launcher/failure_text.h"
#include "launcher/launch_request.h"
#include "launcher/site_address.h"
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

std::optional<std::string> StartRequest(const LaunchRequest& request,
                                        const SearchEnvironment& environment,
                                        FileProbe& probe) {
  const SearchResult image = ResolveImage(request, environment, probe);
  if (!image.ok()) {
    const SearchFailure& failure = *image.failure;
    const bool query_failed = failure.kind == SearchFailure::Kind::kFileQueryFailed;
    return SearchFailureText(failure, query_failed ? SystemMessage(failure.system_error) : "");
  }
  if (IsBatchFile(image.path)) return ForkExecFailureText(image.path, SystemMessage(kBadExeFormat));
  const ChildEnvironment child_environment = ChildEnvironmentBlock();
  if (child_environment.error != 0) {
    return ForkExecFailureText(image.path, SystemMessage(child_environment.error));
  }
  const std::optional<StartFailure> failure =
      StartChild(image.path, BuildCommandLine(request.arguments), child_environment.block);
  if (!failure) return std::nullopt;
  const std::string message = SystemMessage(failure->error);
  if (failure->step == StartFailure::Step::kOpenNullDevice) {
    return OpenNullDeviceFailureText(message);
  }
  return ForkExecFailureText(image.path, message);
}

}  // namespace

void RunLauncher() {
  SetErrorMode(GetErrorMode() | kNoErrorDialogs);
  const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);

  const SearchEnvironment environment = ReadSearchEnvironment();
  Win32FileProbe probe;
  const LaunchRequest request = FormLaunchRequest(kSiteAddress, environment, probe);
  if (const std::optional<std::string> failure = StartRequest(request, environment, probe)) {
    WriteToStandardOutput(standard_output, FailureLine(*failure));
  }
}

}  // namespace launcher::win32
