#ifndef LAUNCHER_WIN32_SYSTEM_MESSAGE_H_
#define LAUNCHER_WIN32_SYSTEM_MESSAGE_H_

#include <cstdint>
#include <string>

namespace launcher::win32 {

// The system's message for a Windows error code, in UTF-8: US English when
// the system has it, otherwise the system's own choice of language.
std::string SystemMessage(std::uint32_t code);

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_SYSTEM_MESSAGE_H_
