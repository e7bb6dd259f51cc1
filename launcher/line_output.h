// Writing one line to standard output, whatever standard output is. The
// rules live here; the port that talks to Windows is in win32/.
#ifndef LAUNCHER_LINE_OUTPUT_H_
#define LAUNCHER_LINE_OUTPUT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace launcher {

// One standard output handle, seen through the calls the rules need.
// Implemented over Win32 in the program and by fakes in the tests.
class OutputPort {
 public:
  // False when the process has no standard output (the system gave -1 for
  // its handle).
  virtual bool HasHandle() = 0;
  // Whether the console-mode query succeeds on it.
  virtual bool HasConsoleMode() = 0;
  // Whether its file type is a pipe.
  virtual bool IsPipe() = 0;
  // Both return false on failure and report how much went out.
  virtual bool WriteUnits(const char16_t* units, std::uint32_t count,
                            std::uint32_t* written) = 0;
  virtual bool WriteBytes(const char* bytes, std::uint32_t count, std::uint32_t* written) = 0;

 protected:
  // Never deleted through the port: no virtual destructor to carry.
  ~OutputPort() = default;
};

struct OutputLimits {
  std::size_t console_units = 16000;        // per WriteConsoleW call
  std::size_t file_bytes = 0x40000000;      // per WriteFile call (1 GiB)
};

// Hands `line` (UTF-8) to the port: decoded to UTF-16 for a console, bytes
// unchanged otherwise, in pieces no larger than the limits, until all is out.
// Without a handle nothing at all is asked of the port. A console is a
// handle with a console mode that is not a pipe. The first failed write
// ends it silently, and so does a write that reports nothing written, which
// would otherwise spin for ever.
void WriteLine(OutputPort& port, std::string_view line, const OutputLimits& limits = {});

}  // namespace launcher

#endif  // LAUNCHER_LINE_OUTPUT_H_
