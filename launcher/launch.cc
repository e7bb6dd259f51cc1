#include "launcher/launch.h"

#include "launcher/command_line.h"
#include "launcher/failure_text.h"
#include "launcher/text.h"
#include "launcher/windows_values.h"

namespace launcher {

LaunchRequest FormLaunchRequest(std::string_view site_address, const SearchEnvironment& environment,
                                FileProbe& probe) {
  LaunchRequest request;
  request.arguments = {std::u16string(kHandlerProgram), std::u16string(kHandlerEntryPoint),
                       DecodeUtf8(site_address)};
  request.search = FindExecutable(kHandlerProgram, environment, probe);
  return request;
}

SearchResult ResolveImage(const SearchResult& search, FileProbe& probe) {
  if (!search.ok()) return search;
  const FileQuery query = QueryFile(search.path, probe);
  if (query.is_file) return search;
  return SearchResult::Failed(DirectProbeFailure(search.path, search.no_extensions, query.error));
}

namespace {

// Windows drops the dots and spaces that end a file name when it opens it.
bool EndsInBatchExtension(std::u16string_view name) {
  while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) name.remove_suffix(1);
  if (name.size() < 4) return false;
  const std::u16string_view ending = name.substr(name.size() - 4);
  return EqualsIgnoringAsciiCase(ending, u".bat") || EqualsIgnoringAsciiCase(ending, u".cmd");
}

}  // namespace

bool IsBatchFile(std::u16string_view path) {
  const std::size_t separator = path.find_last_of(u"\\/");
  std::u16string_view name = separator == std::u16string_view::npos ? path
                                                                    : path.substr(separator + 1);
  // A drive-relative "C:name" has its drive before the name.
  if (separator == std::u16string_view::npos && name.size() >= 2 && name[1] == u':') {
    name.remove_prefix(2);
  }
  // A ":" after the name starts a stream of that file ("x.bat::$DATA" is
  // x.bat); the name as written counts too ("x.exe:y.bat").
  return EndsInBatchExtension(name) || EndsInBatchExtension(name.substr(0, name.find(u':')));
}

namespace {

// Starts the child of a request whose search is done: nothing when it
// started, otherwise the failure's text.
std::optional<std::string> StartOrFailureText(const LaunchRequest& request,
                                              EnvironmentPort& environment, FileProbe& files,
                                              StartPort& start, MessagePort& messages) {
  const SearchResult image = ResolveImage(request.search, files);
  if (!image.ok()) {
    const SearchFailure& failure = *image.failure;
    const bool query_failed = failure.kind == SearchFailure::Kind::kFileQueryFailed;
    return SearchFailureText(failure,
                             query_failed ? ErrorCodeText(failure.system_error, messages) : "");
  }
  if (IsBatchFile(image.path)) {
    return ForkExecFailureText(image.path, ErrorCodeText(kErrorBadExeFormat, messages));
  }
  const ChildEnvironment child = ChildEnvironmentBlock(environment);
  if (child.error != 0) {
    return ForkExecFailureText(image.path, ErrorCodeText(child.error, messages));
  }
  const std::optional<StartFailure> failure =
      start.StartChild(image.path, BuildCommandLine(request.arguments), child.block);
  if (!failure) return std::nullopt;
  const std::string message = ErrorCodeText(failure->error, messages);
  if (failure->step == StartFailure::Step::kOpenNullDevice) {
    return OpenNullDeviceFailureText(message);
  }
  return ForkExecFailureText(image.path, message);
}

}  // namespace

std::optional<std::string> Launch(std::string_view site_address, EnvironmentPort& environment,
                                  FileProbe& files, StartPort& start, MessagePort& messages) {
  const LaunchRequest request =
      FormLaunchRequest(site_address, ReadSearchEnvironment(environment), files);
  const std::optional<std::string> failure =
      StartOrFailureText(request, environment, files, start, messages);
  if (!failure) return std::nullopt;
  return FailureLine(*failure);
}

}  // namespace launcher
