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
  if (ParseExtensionList(environment.path_ext).empty()) {
    return SearchResult::Failed({SearchFailure::Kind::kFileQueryFailed, located, query.error});
  }
  return SearchResult::Failed({SearchFailure::Kind::kFileDoesNotExist, located});
}

bool IsBatchFile(std::u16string_view path) {
  if (path.size() < 4) return false;
  const std::u16string_view ending = path.substr(path.size() - 4);
  return EqualsIgnoringAsciiCase(ending, u".bat") || EqualsIgnoringAsciiCase(ending, u".cmd");
}

}  // namespace launcher
