#include "launcher/launch_request.h"

#include "launcher/text.h"

namespace launcher {

LaunchRequest FormLaunchRequest(std::string_view site_address, const SearchEnvironment& environment,
                                FileProbe& probe) {
  LaunchRequest request;
  request.arguments = {std::u16string(kHandlerProgram), std::u16string(kHandlerEntryPoint),
                       DecodeUtf8(site_address)};
  request.search = FindExecutable(kHandlerProgram, environment, probe);
  return request;
}

SearchResult ResolveImage(const LaunchRequest& request, const SearchEnvironment& environment,
                          FileProbe& probe) {
  if (!request.search.ok()) return request.search;
  const std::u16string& located = request.search.path;
  const FileQuery query = probe.Probe(located);
  if (query.is_file) return SearchResult::Found(located);
  return SearchResult::Failed(
      DirectProbeFailure(located, ParseExtensionList(environment.path_ext).empty(), query.error));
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

}  // namespace launcher
