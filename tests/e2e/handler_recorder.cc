// Stands in for rundll32 in the end-to-end tests: records what it was
// started with into the file named by LAUNCHER_TEST_RECORD, so that a test
// can assert what a started program observes.
//
// The record is UTF-16, fields each ended by a zero:
//   image path, command line, the file types of standard input, output and
//   error, "distinct" or "shared" (output vs error handle), "inherited" or
//   "not inherited" (the canary handle), the current directory, what
//   standard input, output and error allow ("r", "w", "rw", "" or "n/a"),
//   then the environment block as is.
#include <windows.h>

#include <string>

namespace {

std::wstring Variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

std::wstring FileTypeName(DWORD std_handle) {
  const HANDLE handle = GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return L"none";
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR: return L"char";
    case FILE_TYPE_DISK: return L"disk";
    case FILE_TYPE_PIPE: return L"pipe";
    default: return L"unknown";
  }
}

bool SameFileIndex(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION info_a;
  BY_HANDLE_FILE_INFORMATION info_b;
  return GetFileInformationByHandle(a, &info_a) && GetFileInformationByHandle(b, &info_b) &&
         info_a.nFileIndexLow == info_b.nFileIndexLow &&
         info_a.nFileIndexHigh == info_b.nFileIndexHigh &&
         info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber;
}

// The test gave the launcher an inheritable handle to a canary file and put
// its value in LAUNCHER_TEST_CANARY. If that value names the canary file
// here too, the handle leaked through the launcher.
std::wstring CanaryState() {
  const std::wstring value = Variable(L"LAUNCHER_TEST_CANARY");
  const std::wstring path = Variable(L"LAUNCHER_TEST_CANARY_PATH");
  if (value.empty() || path.empty()) return L"no canary";
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(std::stoull(value)));
  const HANDLE canary = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  const bool inherited = SameFileIndex(handle, canary);
  CloseHandle(canary);
  return inherited ? L"inherited" : L"not inherited";
}

// Tries a one-byte read and a one-byte write on a character device (the
// null device takes both harmlessly when the handle allows them).
std::wstring Access(DWORD std_handle) {
  const HANDLE handle = GetStdHandle(std_handle);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      GetFileType(handle) != FILE_TYPE_CHAR) {
    return L"n/a";
  }
  char byte = 'x';
  DWORD done = 0;
  std::wstring access;
  if (ReadFile(handle, &byte, 1, &done, nullptr)) access += L"r";
  if (WriteFile(handle, &byte, 1, &done, nullptr)) access += L"w";
  return access;
}

}  // namespace

int wmain() {
  const std::wstring record_path = Variable(L"LAUNCHER_TEST_RECORD");
  if (record_path.empty()) return 1;
  const std::wstring delay = Variable(L"LAUNCHER_TEST_DELAY_MS");
  if (!delay.empty()) Sleep(std::stoul(delay));

  wchar_t image[32768];
  const DWORD image_length = GetModuleFileNameW(nullptr, image, 32768);

  std::wstring record;
  const auto field = [&record](const std::wstring& text) {
    record += text;
    record.push_back(L'\0');
  };
  field(std::wstring(image, image_length));
  field(GetCommandLineW());
  field(FileTypeName(STD_INPUT_HANDLE));
  field(FileTypeName(STD_OUTPUT_HANDLE));
  field(FileTypeName(STD_ERROR_HANDLE));
  field(GetStdHandle(STD_OUTPUT_HANDLE) != GetStdHandle(STD_ERROR_HANDLE) ? L"distinct"
                                                                         : L"shared");
  field(CanaryState());
  wchar_t directory[32768];
  const DWORD directory_length = GetCurrentDirectoryW(32768, directory);
  field(std::wstring(directory, directory_length));
  field(Access(STD_INPUT_HANDLE));
  field(Access(STD_OUTPUT_HANDLE));
  field(Access(STD_ERROR_HANDLE));
  const wchar_t* const block = GetEnvironmentStringsW();
  const wchar_t* end = block;
  while (*end != L'\0') end += wcslen(end) + 1;
  record.append(block, end + 1);

  // Written aside and renamed, so a reader never sees half a record.
  const std::wstring partial = record_path + L".partial";
  const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  WriteFile(file, record.data(), static_cast<DWORD>(record.size() * sizeof(wchar_t)), &written,
            nullptr);
  CloseHandle(file);
  MoveFileExW(partial.c_str(), record_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  return 0;
}
