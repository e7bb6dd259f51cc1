#include "launcher/win32/standard_output.h"

namespace launcher::win32 {

bool Win32OutputPort::HasHandle() { return handle_ != INVALID_HANDLE_VALUE; }

bool Win32OutputPort::HasConsoleMode() {
  DWORD mode = 0;
  return GetConsoleMode(handle_, &mode);
}

bool Win32OutputPort::IsPipe() { return GetFileType(handle_) == FILE_TYPE_PIPE; }

bool Win32OutputPort::WriteUnits(const char16_t* units, std::uint32_t count,
                                 std::uint32_t* written) {
  DWORD done = 0;
  const BOOL ok = WriteConsoleW(handle_, units, count, &done, nullptr);
  *written = done;
  return ok;
}

bool Win32OutputPort::WriteBytes(const char* bytes, std::uint32_t count, std::uint32_t* written) {
  DWORD done = 0;
  const BOOL ok = ::WriteFile(handle_, bytes, count, &done, nullptr);
  *written = done;
  return ok;
}

}  // namespace launcher::win32
