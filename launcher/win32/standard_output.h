// Standard output as the system has it: a handle asked what it is, and
// written to; the rules of the writing are launcher/line_output.h's.
#ifndef LAUNCHER_WIN32_STANDARD_OUTPUT_H_
#define LAUNCHER_WIN32_STANDARD_OUTPUT_H_

#include <windows.h>

#include <cstdint>

#include "launcher/line_output.h"

namespace launcher::win32 {

// The run's OutputPort, over one handle: INVALID_HANDLE_VALUE is no
// handle; any other value, NULL included, is asked and written to.
class Win32OutputPort final : public OutputPort {
 public:
  explicit Win32OutputPort(HANDLE handle) : handle_(handle) {}

  bool HasHandle() override;
  bool HasConsoleMode() override;
  bool IsPipe() override;
  bool WriteUnits(const char16_t* units, std::uint32_t count, std::uint32_t* written) override;
  bool WriteBytes(const char* bytes, std::uint32_t count, std::uint32_t* written) override;

 private:
  HANDLE handle_;
};

}  // namespace launcher::win32

#endif  // LAUNCHER_WIN32_STANDARD_OUTPUT_H_
