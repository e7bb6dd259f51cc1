// The child's command line, quoted so that the C runtime's argument parser
// (the rules of CommandLineToArgvW) gives back the arguments unchanged.
#ifndef LAUNCHER_COMMAND_LINE_H_
#define LAUNCHER_COMMAND_LINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// | argument       | written as        |
// |----------------|-------------------|
// | abc            | abc               |
// | (empty)        | ""                |
// | a b            | "a b"             |
// | a"b            | a\"b              |
// | a\"b           | a\\\"b            |
// | a\b            | a\b               |
// | a b\           | "a b\\"           |
// Backslashes matter only before a double quote, a written one or the
// closing one, so only those runs are doubled.
std::u16string QuoteArgument(std::u16string_view argument);

// The arguments quoted and joined by single spaces.
std::u16string BuildCommandLine(const std::vector<std::u16string>& arguments);

}  // namespace launcher

#endif  // LAUNCHER_COMMAND_LINE_H_
