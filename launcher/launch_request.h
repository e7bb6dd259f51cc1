// The launch request: what to start and with which arguments, and where the
// search found it. Everything but the search result is fixed at build time.
#ifndef LAUNCHER_LAUNCH_REQUEST_H_
#define LAUNCHER_LAUNCH_REQUEST_H_

#include <cstdint>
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
// located file itself, probed once more (it may have gone since). Nothing
// else is accepted in its place: not a copy further along the search list,
// and not the located name with an extension appended. When it is gone,
// the failure is "file does not exist" naming the located path, or, with an
// empty extension list, the failed query.
SearchResult ResolveImage(const LaunchRequest& request, const SearchEnvironment& environment,
                          FileProbe& probe);

// True when `path` names a file ending in ".bat" or ".cmd" (any case), as
// Windows opens it: trailing dots and spaces dropped, a stream suffix
// ("::$DATA") after the name or not. Windows would run such an image
// through the command interpreter with our command line, and the
// interpreter looks the first word up again (current directory first) and
// reads "&", "|", "^" and "%" in the address as its own syntax; so the
// launcher never starts one.
bool IsBatchFile(std::u16string_view path);

// What Windows answers for an image that is not a program
// (ERROR_BAD_EXE_FORMAT); a batch file is refused with it.
inline constexpr std::uint32_t kBadExeFormat = 193;

}  // namespace launcher

#endif  // LAUNCHER_LAUNCH_REQUEST_H_
