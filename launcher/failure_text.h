// The words of the one failure line. Texts are UTF-8; paths from Windows are
// UTF-16 and shown with any unpaired surrogate as U+FFFD.
#ifndef LAUNCHER_FAILURE_TEXT_H_
#define LAUNCHER_FAILURE_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/exec_search.h"

namespace launcher {

inline constexpr std::string_view kFailurePrefix = "Error opening browser:";

// `text` in double quotes, each backslash and double quote escaped.
std::string QuoteForMessage(std::u16string_view text);

// "exec: " + the quoted name + ": " + the reason. `system_message` is used
// only for a failed file query.
std::string SearchFailureText(const SearchFailure& failure, std::string_view system_message);

// "open NUL: " + the system message.
std::string OpenNullDeviceFailureText(std::string_view system_message);

// "fork/exec " + the located path as it stands + ": " + the system message.
std::string ForkExecFailureText(std::u16string_view path, std::string_view system_message);

// The whole line: prefix, one space, the text unchanged, one line feed.
std::string FailureLine(std::string_view failure_text);

// The rules for a Windows error code's message. `formatted` is what the
// system's message table gave (nullopt when every request failed). Code 0
// reads "invalid argument"; no message reads "winapi error #<code>"; line
// ends at the end are trimmed, nothing else.
std::string SystemMessageText(std::uint32_t code, const std::optional<std::u16string>& formatted);

}  // namespace launcher

#endif  // LAUNCHER_FAILURE_TEXT_H_
