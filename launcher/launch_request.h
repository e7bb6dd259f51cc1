// The launch request: what to start and with which arguments, and where the
// search found it. Everything but the search result is fixed at build time.
#ifndef LAUNCHER_LAUNCH_REQUEST_H_
#define LAUNCHER_LAUNCH_REQUEST_H_

#include <string>
#include <string_view>
#include <vector>

#include "launcher/exec_search.h"

namespace launcher {

inline constexpr std::u16string_view kHandlerProgram = u"rundll32";
inline constexpr std::u16string_view kHandlerEntryPoint = u"url.dll,FileProtocolHandler";

struct LaunchRequest {
  // The bare program name (never the located path), the entry point and the
  // site address.
  std::vector<std::u16string> arguments;
  // The located path, or why there is none.
  SearchResult search;
};

// Forms the request; the search for the handler program runs now.
LaunchRequest FormLaunchRequest(std::string_view site_address, const SearchEnvironment& environment,
                                FileProbe& probe);

// The image to start: the request's failure if it has one, otherwise the
// located path probed once more as it stands (it may have gone since).
SearchResult ResolveImage(const LaunchRequest& request, const SearchEnvironment& environment,
                          FileProbe& probe);

}  // namespace launcher

#endif  // LAUNCHER_LAUNCH_REQUEST_H_
