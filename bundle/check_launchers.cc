// Checks a vendor's launchers on the machine it runs on: the runner of the
// launcher bundle a vendor's build packs (the _site_launcher_bundle target;
// docs/proving-on-windows.md). For each launcher that launchers.txt beside
// it lists (one a line, UTF-8: file name, address, product name, separated
// by tabs), it:
//   - reads the executable's resources as Windows reads them: the icon 1,
//     the icon group "APP", and the version block's CompanyName, which is
//     the product's name;
//   - starts it in a folder of its own under %TEMP%, with only that folder
//     on PATH, where a stand-in rundll32 (stand_in_rundll32.exe) writes
//     down the command line it was given, and no console of its own;
//   - asks that it end with status 0 within 30 seconds, print nothing, and
//     have started the stand-in with exactly
//     "rundll32 url.dll,FileProtocolHandler <address>".
// Nothing opens a browser, and nothing uses the network. It prints a line
// for each launcher, writes <MACHINE>-launchers.xml (JUnit XML) beside
// itself, ends with "N passed, M failed" and exit status 0 only when
// nothing failed.
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return wide;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
  std::string narrow(length, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                      length, nullptr, nullptr);
  return narrow;
}

// One line on standard output: to a console as UTF-16, elsewhere as UTF-8.
void Say(const std::wstring& line) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const std::wstring text = line + L"\r\n";
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(out, &mode)) {
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  } else {
    const std::string bytes = Utf8(text);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

std::wstring ProgramFolder() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return path.substr(0, path.find_last_of(L'\\'));
}

bool ReadFileBytes(const std::wstring& path, std::string* bytes) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD got = 0;
  bytes->clear();
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    bytes->append(buffer, got);
    if (bytes->size() > (1 << 20)) break;
  }
  CloseHandle(file);
  return true;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                            nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

struct Launcher {
  std::wstring file_name;
  std::wstring address;
  std::wstring product;
};

std::vector<Launcher> ReadList(const std::wstring& path, bool* read) {
  std::vector<Launcher> launchers;
  std::string bytes;
  *read = ReadFileBytes(path, &bytes);
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    launchers.push_back({Wide(line.substr(0, first)),
                         Wide(line.substr(first + 1, second - first - 1)),
                         Wide(line.substr(second + 1))});
  }
  return launchers;
}

// What Windows reads of the executable's resources, or why it cannot.
std::wstring ResourceProblem(const std::wstring& path, const std::wstring& product) {
  const HMODULE module = LoadLibraryExW(
      path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return L"Windows cannot read its resources";
  const bool icon = FindResourceW(module, MAKEINTRESOURCEW(1), RT_ICON) != nullptr;
  const bool group = FindResourceW(module, L"APP", RT_GROUP_ICON) != nullptr;
  FreeLibrary(module);
  if (!icon || !group) return L"it has no icon 1 and icon group \"APP\"";
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  std::vector<unsigned char> block(size);
  wchar_t* value = nullptr;
  UINT length = 0;
  if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\CompanyName",
                      reinterpret_cast<void**>(&value), &length)) {
    return L"Windows finds no version block in it";
  }
  const std::wstring shown(value, length > 0 ? length - 1 : 0);
  if (shown != product) return L"its version block names \"" + shown + L"\", not the product";
  return std::wstring();
}

// Starts the launcher with the stand-in as the only rundll32 it can find;
// gives why it did not do what it must, or "".
std::wstring RunProblem(const std::wstring& launcher, const Launcher& expected,
                        const std::wstring& stand_in, const std::wstring& folder,
                        const std::wstring& current) {
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring rundll32 = folder + L"\\rundll32.exe";
  const std::wstring record = folder + L"\\record.bin";
  DeleteFileW(record.c_str());
  if (!CopyFileW(stand_in.c_str(), rundll32.c_str(), FALSE)) {
    return L"the stand-in rundll32 cannot be put in " + folder;
  }
  // The environment: this one, with PATH the folder alone and the record
  // named.
  std::wstring block;
  for (const wchar_t* entry = GetEnvironmentStringsW(); entry && *entry;
       entry += lstrlenW(entry) + 1) {
    const std::wstring text = entry;
    if (_wcsnicmp(text.c_str(), L"PATH=", 5) == 0 ||
        _wcsnicmp(text.c_str(), L"SITE_LAUNCHER_CHECK_RECORD=", 27) == 0) {
      continue;
    }
    block += text;
    block.push_back(L'\0');
  }
  block += L"PATH=" + folder;
  block.push_back(L'\0');
  block += L"SITE_LAUNCHER_CHECK_RECORD=" + record;
  block.push_back(L'\0');
  block.push_back(L'\0');

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return L"no pipe for its output";
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + launcher + L"\"";
  const BOOL started = CreateProcessW(launcher.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                      // N.B. Not the stand-in's folder: a rundll32 found in
                                      // the current directory is one the launcher refuses.
                                      block.data(), current.c_str(), &startup, &process);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return L"it cannot be started (error " + std::to_wstring(GetLastError()) + L")";
  }
  std::string output;
  char buffer[512];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    output.append(buffer, got);
  }
  CloseHandle(read_end);
  const DWORD waited = WaitForSingleObject(process.hProcess, 30000);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (waited != WAIT_OBJECT_0) return L"it did not end within 30 seconds";
  if (status != 0) return L"it ended with status " + std::to_wstring(status) + L", not 0";
  if (!output.empty()) return L"it printed \"" + Wide(output) + L"\"";
  // The stand-in runs on after the launcher ends: wait for its record.
  std::string recorded;
  for (int tries = 0; tries < 100 && !ReadFileBytes(record, &recorded); ++tries) Sleep(100);
  const std::wstring want = L"rundll32 url.dll,FileProtocolHandler " + expected.address;
  const std::wstring got_line(reinterpret_cast<const wchar_t*>(recorded.data()),
                              recorded.size() / sizeof(wchar_t));
  DeleteFileW(record.c_str());
  DeleteFileW(rundll32.c_str());
  RemoveDirectoryW(folder.c_str());
  if (recorded.empty()) return L"it started no rundll32";
  if (got_line != want) return L"it started rundll32 with \"" + got_line + L"\", not \"" + want + L"\"";
  return std::wstring();
}

std::wstring Xml(const std::wstring& text) {
  std::wstring out;
  for (const wchar_t c : text) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      default:
        if (c >= 0x20 || c == L'\t') out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int wmain() {
  const std::wstring here = ProgramFolder();
  bool read = false;
  const std::vector<Launcher> launchers = ReadList(here + L"\\launchers.txt", &read);
  if (!read || launchers.empty()) {
    Say(L"launchers.txt beside this program lists no launcher: unpack the whole bundle.");
    Say(L"0 passed, 1 failed");
    return 1;
  }
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring work =
      std::wstring(temp) + L"site-launcher-check-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(work.c_str(), nullptr);
  int passed = 0;
  int failed = 0;
  std::wstring cases;
  for (std::size_t index = 0; index < launchers.size(); ++index) {
    const Launcher& launcher = launchers[index];
    const std::wstring path = here + L"\\" + launcher.file_name;
    std::wstring problem = ResourceProblem(path, launcher.product);
    if (problem.empty()) {
      problem = RunProblem(path, launcher, here + L"\\stand_in_rundll32.exe",
                           work + L"\\" + std::to_wstring(index), work);
    }
    Say((problem.empty() ? L"passed: " : L"FAILED: ") + launcher.file_name + L" (" +
        launcher.address + L")" + (problem.empty() ? L"" : L": " + problem));
    cases += L"  <testcase classname=\"launchers\" name=\"" + Xml(launcher.file_name) + L"\">";
    if (!problem.empty()) cases += L"<failure message=\"" + Xml(problem) + L"\"/>";
    cases += L"</testcase>\n";
    (problem.empty() ? passed : failed) += 1;
  }
  RemoveDirectoryW(work.c_str());
  wchar_t machine[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD machine_length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(machine, &machine_length)) lstrcpyW(machine, L"machine");
  const std::wstring report = here + L"\\" + machine + L"-launchers.xml";
  const std::wstring xml = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"launchers\" tests=\"" +
                           std::to_wstring(passed + failed) + L"\" failures=\"" +
                           std::to_wstring(failed) + L"\">\n" + cases + L"</testsuite>\n";
  if (WriteFileBytes(report, Utf8(xml))) Say(L"Report: " + report);
  Say(std::to_wstring(passed) + L" passed, " + std::to_wstring(failed) + L" failed");
  return failed == 0 ? 0 : 1;
}
