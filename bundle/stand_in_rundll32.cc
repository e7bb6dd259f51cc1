// Stands in for rundll32 when check_launchers.exe starts a launcher: it
// writes the command line it was started with, as UTF-16, into the file
// that SITE_LAUNCHER_CHECK_RECORD names, and opens nothing.
#include <windows.h>

int wmain() {
  wchar_t record[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"SITE_LAUNCHER_CHECK_RECORD", record, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  const wchar_t* command_line = GetCommandLineW();
  const HANDLE file = CreateFileW(record, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, command_line,
                            static_cast<DWORD>(lstrlenW(command_line) * sizeof(wchar_t)),
                            &written, nullptr);
  CloseHandle(file);
  return ok ? 0 : 4;
}
