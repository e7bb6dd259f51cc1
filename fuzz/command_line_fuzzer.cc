// Command-line quoting: for the arguments after a fixed first word, what the
// system's parsing rules read back is exactly what went in. The reference
// parser below follows the documented rules of CommandLineToArgvW for every
// word after the first.
#include "fuzz/fuzz_input.h"
#include "launcher/command_line.h"

namespace launcher::fuzz {
namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Every argument after the first word; the first word (no quotes, no
// blanks here) is skipped up to the first blank.
std::vector<std::u16string> ParseAfterFirstWord(const std::u16string& line) {
  std::vector<std::u16string> arguments;
  std::size_t at = line.find_first_of(u" \t");
  if (at == std::u16string::npos) return arguments;
  for (;;) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at >= line.size()) break;
    std::u16string argument;
    bool quoted = false;
    while (at < line.size() && (quoted || !IsBlank(line[at]))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == u'\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == u'"') {
        // 2n backslashes and a quote: n backslashes, the quote delimits.
        // 2n+1: n backslashes and a literal quote.
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument.push_back(u'"');
        } else if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
          argument.push_back(u'"');  // "" inside quotes: a literal quote
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        argument.append(backslashes, u'\\');
        if (at < line.size() && (quoted || !IsBlank(line[at]))) argument.push_back(line[at++]);
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace
}  // namespace launcher::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  std::vector<std::u16string> arguments = fuzz::Fields(data, size);
  std::vector<std::u16string> with_first{u"rundll32"};
  with_first.insert(with_first.end(), arguments.begin(), arguments.end());
  const std::u16string line = BuildCommandLine(with_first);
  FUZZ_CHECK(fuzz::ParseAfterFirstWord(line) == arguments);
  return 0;
}
