#include "launcher/win32/standard_output.h"

#include "launcher/line_output.h"

namespace launcher::win32 {
namespace {

class HandleOutputPort final : public OutputPort {
 public:
  explicit HandleOutputPort(HANDLE handle) : handle_(handle) {}

  // N.B. GetConsoleMode can succeed on a pipe under some hosts; a pipe must
  // still get bytes, so the file type decides as well.
  bool IsConsole() override {
    DWORD mode = 0;
    return GetConsoleMode(handle_, &mode) && GetFileType(handle_) != FILE_TYPE_PIPE;
  }

  bool WriteUnits(const char16_t* units, std::uint32_t count, std::uint32_t* written) override {
    DWORD done = 0;
    const BOOL ok = WriteConsoleW(handle_, units, count, &done, nullptr);
    *written = done;
    return ok;
  }

  bool WriteBytes(const char* bytes, std::uint32_t count, std::uint32_t* written) override {
    DWORD done = 0;
    const BOOL ok = ::WriteFile(handle_, bytes, count, &done, nullptr);
    *written = done;
    return ok;
  }

 private:
  HANDLE handle_;
};

}  // namespace

void WriteToStandardOutput(HANDLE output, std::string_view line) {
  if (output == INVALID_HANDLE_VALUE) return;
  HandleOutputPort port(output);
  WriteLine(port, line);
}

}  // namespace launcher::win32
