#include "launcher/win32/system_message.h"

#include <windows.h>

#include "launcher/win32/wide.h"

namespace launcher::win32 {
namespace {

// From the system table, no insertions: a message with "%1" in it must not
// read arguments that were never given.
constexpr DWORD kMessageFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                FORMAT_MESSAGE_ARGUMENT_ARRAY;
static_assert(kMessageFlags == 0x3200);
constexpr DWORD kMessageCapacity = 300;

}  // namespace

std::optional<std::u16string> Win32MessagePort::MessageTableText(std::uint32_t code,
                                                                 std::uint32_t language) {
  wchar_t buffer[kMessageCapacity];
  const DWORD length =
      FormatMessageW(kMessageFlags, nullptr, code, language, buffer, kMessageCapacity, nullptr);
  if (length == 0) return std::nullopt;
  return FromWide(buffer, length);
}

}  // namespace launcher::win32
