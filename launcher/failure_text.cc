#include "launcher/failure_text.h"

#include "launcher/text.h"
#include "launcher/windows_values.h"

namespace launcher {

std::string QuoteForMessage(std::u16string_view text) {
  const std::string utf8 = EncodeUtf8(text);
  std::string quoted = "\"";
  for (const char c : utf8) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string SearchFailureText(const SearchFailure& failure, std::string_view system_message) {
  std::string reason;
  switch (failure.kind) {
    case SearchFailure::Kind::kNotFound:
      reason = "executable file not found in %PATH%";
      break;
    case SearchFailure::Kind::kRelativeToCurrentDirectory:
      reason = "cannot run executable found relative to current directory";
      break;
    case SearchFailure::Kind::kFileDoesNotExist:
      reason = "file does not exist";
      break;
    case SearchFailure::Kind::kFileQueryFailed:
      reason = system_message;
      break;
  }
  return "exec: " + QuoteForMessage(failure.name) + ": " + reason;
}

std::string OpenNullDeviceFailureText(std::string_view system_message) {
  return "open NUL: " + std::string(system_message);
}

std::string ForkExecFailureText(std::u16string_view path, std::string_view system_message) {
  return "fork/exec " + EncodeUtf8(path) + ": " + std::string(system_message);
}

std::string FailureLine(std::string_view failure_text) {
  std::string line(kFailurePrefix);
  line.push_back(' ');
  line.append(failure_text);
  line.push_back('\n');
  return line;
}

std::string ErrorCodeTextFromTable(std::uint32_t code,
                                   const std::optional<std::u16string>& table_text) {
  if (code == 0) return "invalid argument";
  if (!table_text) {
    // By hand: std::to_string would pull printf's whole formatter into the
    // executable.
    char digits[10];
    char* first = digits + sizeof(digits);
    do {
      *--first = static_cast<char>('0' + code % 10);
      code /= 10;
    } while (code != 0);
    return "winapi error #" + std::string(first, digits + sizeof(digits));
  }
  std::u16string_view message = *table_text;
  while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n')) {
    message.remove_suffix(1);
  }
  return EncodeUtf8(message);
}

std::string ErrorCodeText(std::uint32_t code, MessagePort& messages) {
  if (code == 0) return ErrorCodeTextFromTable(code, std::nullopt);
  std::optional<std::u16string> text = messages.MessageTableText(code, kLanguageEnglishUnitedStates);
  if (!text) text = messages.MessageTableText(code, kLanguageSystemChoice);
  return ErrorCodeTextFromTable(code, text);
}

}  // namespace launcher
