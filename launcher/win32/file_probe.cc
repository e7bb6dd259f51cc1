#include "launcher/win32/file_probe.h"

#include <windows.h>

#include "launcher/win32/scoped_handle.h"
#include "launcher/win32/wide.h"

namespace launcher::win32 {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file or directory for its metadata only (no access right asked).
// FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened at all.
FileHandle OpenForQuery(const std::u16string& path, DWORD extra_flags) {
  return FileHandle(CreateFileW(Wide(path), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | extra_flags, nullptr));
}

FileAttributes Unknown(DWORD error) { return {false, 0, error}; }

}  // namespace

FileAttributes Win32FileProbe::Attributes(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Wide(path), GetFileExInfoStandard, &data)) {
    return Unknown(GetLastError());
  }
  return {true, data.dwFileAttributes, 0};
}

FileAttributes Win32FileProbe::TargetAttributes(const std::u16string& path) {
  // Opened through the link, so a dangling one fails here.
  const FileHandle target = OpenForQuery(path, 0);
  if (!target.valid()) return Unknown(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(target.get(), &info)) return Unknown(GetLastError());
  return {true, info.dwFileAttributes, 0};
}

bool Win32FileProbe::SameFile(const std::u16string& a, const std::u16string& b) {
  BY_HANDLE_FILE_INFORMATION info_a;
  BY_HANDLE_FILE_INFORMATION info_b;
  const FileHandle file_a = OpenForQuery(a, FILE_FLAG_OPEN_REPARSE_POINT);
  const FileHandle file_b = OpenForQuery(b, FILE_FLAG_OPEN_REPARSE_POINT);
  return file_a.valid() && file_b.valid() &&
         GetFileInformationByHandle(file_a.get(), &info_a) &&
         GetFileInformationByHandle(file_b.get(), &info_b) &&
         info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber &&
         info_a.nFileIndexHigh == info_b.nFileIndexHigh &&
         info_a.nFileIndexLow == info_b.nFileIndexLow;
}

}  // namespace launcher::win32
