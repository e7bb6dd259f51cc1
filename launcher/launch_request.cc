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
  // The located path is absolute, so this is a direct probe: no current
  // directory, no search list.
  return FindExecutable(request.search.path, environment, probe);
}

}  // namespace launcher
