// The address the launcher opens. Each launcher the build makes has its
// own, in a source file the build generates from its settings.
#ifndef LAUNCHER_SITE_ADDRESS_H_
#define LAUNCHER_SITE_ADDRESS_H_

#include <string_view>

namespace launcher {

// UTF-8; an absolute https address whose path is "/".
extern const std::string_view kSiteAddress;

}  // namespace launcher

#endif  // LAUNCHER_SITE_ADDRESS_H_
