// The words of the one failure line, the system's words for an error code
// among them. Texts are UTF-8; paths and messages from Windows are UTF-16
// and shown with any unpaired surrogate as U+FFFD.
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

// The system's message table. Implemented over Win32 in the program and by
// fakes in the tests.
class MessagePort {
 public:
  // The table's text for `code` in `language` (a language identifier,
  // windows_values.h) as the system gives it, line ends included; nullopt
  // when the system has none.
  virtual std::optional<std::u16string> MessageTableText(std::uint32_t code,
                                                         std::uint32_t language) = 0;

 protected:
  // Never deleted through the port: no virtual destructor to carry.
  ~MessagePort() = default;
};

// The text the failure line gives for a Windows error code, from the text
// the message table gave (`table_text`, nullopt when it gave none). Code 0
// reads "invalid argument"; no text reads "winapi error #<code>"; line ends
// at the end are trimmed, nothing else.
std::string ErrorCodeTextFromTable(std::uint32_t code,
                                   const std::optional<std::u16string>& table_text);

// The text for a Windows error code, by ErrorCodeTextFromTable's rules, the
// table asked in US English first, so that a failure reads alike on every
// system that has it, and then in the system's own choice of language.
// Code 0 is never asked of the system.
std::string ErrorCodeText(std::uint32_t code, MessagePort& messages);

}  // namespace launcher

#endif  // LAUNCHER_FAILURE_TEXT_H_
