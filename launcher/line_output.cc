#include "launcher/line_output.h"

#include <algorithm>
#include <string>

#include "launcher/text.h"

namespace launcher {
namespace {

void WriteToConsole(OutputPort& port, std::string_view line, std::size_t batch_units) {
  const std::u16string text = DecodeUtf8(line);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t count = std::min(batch_units, text.size() - at);
    // Keep a surrogate pair in one batch; a console may render half a pair
    // as garbage.
    if (count > 1 && at + count < text.size() && IsHighSurrogate(text[at + count - 1])) {
      --count;
    }
    std::uint32_t written = 0;
    if (!port.WriteUnits(text.data() + at, static_cast<std::uint32_t>(count), &written) ||
        written == 0) {
      return;
    }
    at += std::min<std::size_t>(written, count);
  }
}

void WriteToFile(OutputPort& port, std::string_view line, std::size_t chunk_bytes) {
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t count = std::min(chunk_bytes, line.size() - at);
    std::uint32_t written = 0;
    if (!port.WriteBytes(line.data() + at, static_cast<std::uint32_t>(count), &written) ||
        written == 0) {
      return;
    }
    at += std::min<std::size_t>(written, count);
  }
}

}  // namespace

void WriteLine(OutputPort& port, std::string_view line, const OutputLimits& limits) {
  if (!port.HasHandle()) return;
  // N.B. The console-mode query can succeed on a pipe under some hosts; a
  // pipe must still get bytes, so the file type decides as well.
  if (port.HasConsoleMode() && !port.IsPipe()) {
    WriteToConsole(port, line, limits.console_units);
  } else {
    WriteToFile(port, line, limits.file_bytes);
  }
}

}  // namespace launcher
