// The launcher's whole run, decided here and nowhere else: the request, the
// search, the image probed once more, the refusal of a batch file, the
// child's environment and command line, the start, and every failure turned
// into the one line. The system is reached only through ports (the
// environment, the file probe, the child start and the system's message
// text), so the run is a pure function: Windows answers through win32/, a
// test through fakes.
#ifndef LAUNCHER_LAUNCH_H_
#define LAUNCHER_LAUNCH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/environment.h"
#include "launcher/exec_search.h"
#include "launcher/failure_text.h"

namespace launcher {

inline constexpr std::u16string_view kHandlerProgram = u"rundll32";
inline constexpr std::u16string_view kHandlerEntryPoint = u"url.dll,FileProtocolHandler";

// Why a start failed, and at which step; the step decides the failure's
// words.
struct StartFailure {
  enum class Step {
    kOpenNullDevice,  // "open NUL: ..."
    kCreate,          // "fork/exec <path>: ..." (duplication, handle list, creation)
  };
  Step step;
  std::uint32_t error;
};

// Starts the child. Implemented over Win32 in the program and by fakes in
// the tests.
class StartPort {
 public:
  // Starts `image` with `command_line` and `environment_block` (a UTF-16
  // block as BuildEnvironmentBlock makes it), its standard streams on the
  // null device; nothing waits for it.
  virtual std::optional<StartFailure> StartChild(const std::u16string& image,
                                                 const std::u16string& command_line,
                                                 const std::u16string& environment_block) = 0;

 protected:
  // Never deleted through the port: no virtual destructor to carry.
  ~StartPort() = default;
};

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

// The image to start: the search's failure if it has one, otherwise the
// located file itself, probed once more (it may have gone since). Nothing
// else is accepted in its place: not a copy further along the search list,
// and not the located name with an extension appended. When it is gone,
// the failure is "file does not exist" naming the located path, or, when
// the search had no extension list, the failed query.
SearchResult ResolveImage(const SearchResult& search, FileProbe& probe);

// True when `path` names a file ending in ".bat" or ".cmd" (any case), as
// Windows opens it: trailing dots and spaces dropped, a stream suffix
// ("::$DATA") after the name or not. Windows would run such an image
// through the command interpreter with our command line, and the
// interpreter looks the first word up again (current directory first) and
// reads "&", "|", "^" and "%" in the address as its own syntax; so the
// launcher never starts one.
bool IsBatchFile(std::u16string_view path);

// The whole run for `site_address`: the failure line (FailureLine) when
// anything stops the start, nothing when the child started. The steps, in
// order, each ending the run with its line when it fails:
//   1. ReadSearchEnvironment, then FormLaunchRequest: the search.
//   2. ResolveImage: the located file probed once more.
//   3. IsBatchFile: a batch file is refused as the system would refuse a
//      bad image.
//   4. ChildEnvironmentBlock; without a block nothing starts.
//   5. The start, with BuildCommandLine's line.
// The system's message is asked for only for the failure that needs it.
std::optional<std::string> Launch(std::string_view site_address, EnvironmentPort& environment,
                                  FileProbe& files, StartPort& start, MessagePort& messages);

}  // namespace launcher

#endif  // LAUNCHER_LAUNCH_H_
