#include "launcher/command_line.h"

#include <cstddef>

namespace launcher {

std::u16string QuoteArgument(std::u16string_view argument) {
  if (argument.empty()) return u"\"\"";
  if (argument.find_first_of(u" \t\"\\") == std::u16string_view::npos) {
    return std::u16string(argument);
  }
  const bool enclose = argument.find_first_of(u" \t") != std::u16string_view::npos;
  std::u16string quoted;
  quoted.reserve(argument.size() + 8);
  if (enclose) quoted.push_back(u'"');
  std::size_t backslashes = 0;
  for (const char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      quoted.append(backslashes * 2 + 1, u'\\');
    } else {
      quoted.append(backslashes, u'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(enclose ? backslashes * 2 : backslashes, u'\\');
  if (enclose) quoted.push_back(u'"');
  return quoted;
}

std::u16string BuildCommandLine(const std::vector<std::u16string>& arguments) {
  std::u16string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line.push_back(u' ');
    line.append(QuoteArgument(arguments[i]));
  }
  return line;
}

}  // namespace launcher
