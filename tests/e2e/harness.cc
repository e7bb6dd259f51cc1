#include "tests/e2e/harness.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/launcher_file_name.h"

namespace launcher::e2e {
namespace {

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A directory link or junction: removing the directory removes the
        // link alone; walking into it would empty whatever it points at.
        RemoveDirectoryW(child.c_str());
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

std::string ReadAll(HANDLE handle) {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  return bytes;
}

std::vector<std::wstring> Fields(const std::wstring& text) {
  std::vector<std::wstring> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find(L'\0', at);
    if (end == std::wstring::npos) break;
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

}  // namespace

std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // N.B. A path that does not fit comes back cut, with the full size as
    // its length, not as an error on every system.
    if (length == 0) return L".";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L'\\'));
}

Sandbox::Sandbox() {
  static std::atomic<int> counter{0};
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  root_ = std::wstring(temp) + L"launcher-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
          std::to_wstring(++counter);
  RemoveTree(root_);
  CreateDirectoryW(root_.c_str(), nullptr);
}

Sandbox::~Sandbox() { RemoveTree(root_); }

std::wstring Sandbox::Folder(const std::wstring& relative) const {
  std::wstring path = root_;
  std::size_t at = 0;
  while (at <= relative.size()) {
    const std::size_t end = std::min(relative.find(L'\\', at), relative.size());
    path += L"\\" + relative.substr(at, end - at);
    CreateDirectoryW(path.c_str(), nullptr);
    at = end + 1;
  }
  return path;
}

void Sandbox::PlaceHandler(const std::wstring& path) const {
  CopyFileW(HandlerPath().c_str(), path.c_str(), FALSE);
}

void Sandbox::PlaceFile(const std::wstring& path, const std::string& bytes) const {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

LaunchOutcome RunLauncher(const Sandbox& sandbox, const LaunchOptions& options) {
  DeleteFileW(sandbox.record_path().c_str());
  std::wstring block;
  for (const std::wstring& entry : options.environment) {
    block += entry;
    block.push_back(L'\0');
  }
  block += L"LAUNCHER_TEST_RECORD=" + sandbox.record_path();
  block.push_back(L'\0');
  block.push_back(L'\0');

  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  HANDLE output_write = INVALID_HANDLE_VALUE;
  HANDLE output_read = INVALID_HANDLE_VALUE;
  const std::wstring output_path = sandbox.root() + L"\\stdout.txt";
  switch (options.output) {
    case Output::kFile:
      output_write = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                 CREATE_ALWAYS, 0, nullptr);
      break;
    case Output::kPipe:
      CreatePipe(&output_read, &output_write, &inheritable, 0);
      SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
      break;
    case Output::kClosedPipe:
      CreatePipe(&output_read, &output_write, &inheritable, 0);
      CloseHandle(output_read);
      output_read = INVALID_HANDLE_VALUE;
      break;
    case Output::kInvalid:
      break;
    case Output::kNull:
      output_write = nullptr;
      break;
  }
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output_write;
  startup.hStdError = input;
  if (options.inherit != nullptr) SetHandleInformation(options.inherit, HANDLE_FLAG_INHERIT, 1);

  const std::wstring program = options.program.empty() ? LauncherPath() : options.program;
  std::wstring command_line = L"\"" + program + L"\"";
  if (!options.arguments.empty()) command_line += L" " + options.arguments;
  const std::wstring directory =
      options.working_directory.empty() ? sandbox.root() : options.working_directory;

  LaunchOutcome outcome;
  PROCESS_INFORMATION process{};
  auto started = std::chrono::steady_clock::now();
  // N.B. A console program given a null standard handle gets a handle to
  // its console in its place (see GetStdHandle); only one without a console
  // keeps the null handle, so that launcher runs detached.
  const DWORD console = options.output == Output::kNull ? DETACHED_PROCESS : 0;
  const auto start = [&] {
    return CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | console, block.data(), directory.c_str(),
                          &startup, &process);
  };
  // Wine allowance: the program is always one the tests built, yet Wine
  // very rarely fails to start it on a loaded machine. Under Wine it is
  // tried once more; each failure is told with its error.
  bool started_ok = start();
  DWORD error = started_ok ? 0 : GetLastError();
  if (!started_ok && UnderWine()) {
    std::fprintf(stderr, "could not start %ls (error %lu); trying once more\n", program.c_str(),
                 error);
    Sleep(100);
    started = std::chrono::steady_clock::now();
    started_ok = start();
    error = started_ok ? 0 : GetLastError();
  }
  if (!started_ok) {
    std::fprintf(stderr, "could not start %ls (error %lu)\n", program.c_str(), error);
  }
  if (started_ok) {
    // Read the pipe while the launcher runs, so a full pipe cannot stall it.
    std::string piped;
    std::thread reader;
    if (options.output == Output::kPipe) {
      CloseHandle(output_write);
      output_write = INVALID_HANDLE_VALUE;
      reader = std::thread([&] { piped = ReadAll(output_read); });
    }
    WaitForSingleObject(process.hProcess, 30000);
    outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    GetExitCodeProcess(process.hProcess, &outcome.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (reader.joinable()) reader.join();
    outcome.output = piped;
  }
  if (output_write != INVALID_HANDLE_VALUE && output_write != nullptr) CloseHandle(output_write);
  if (output_read != INVALID_HANDLE_VALUE) CloseHandle(output_read);
  CloseHandle(input);
  if (options.output == Output::kFile) {
    const HANDLE file = CreateFileW(output_path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
    outcome.output = ReadAll(file);
    CloseHandle(file);
  }
  return outcome;
}

Canary::Canary(const Sandbox& sandbox) : path_(sandbox.root() + L"\\canary.txt") {
  sandbox.PlaceFile(path_, "canary");
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  handle_ = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable,
                        OPEN_EXISTING, 0, nullptr);
}

Canary::~Canary() {
  if (valid()) CloseHandle(handle_);
}

void Canary::PassTo(LaunchOptions& options) const {
  options.inherit = handle_;
  options.environment.push_back(L"LAUNCHER_TEST_CANARY=" +
                                std::to_wstring(reinterpret_cast<UINT_PTR>(handle_)));
  options.environment.push_back(L"LAUNCHER_TEST_CANARY_PATH=" + path_);
}

std::optional<Record> WaitForRecord(const Sandbox& sandbox, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const HANDLE file = CreateFileW(sandbox.record_path().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      const std::string bytes = ReadAll(file);
      CloseHandle(file);
      const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                              bytes.size() / sizeof(wchar_t));
      const std::vector<std::wstring> fields = Fields(text);
      constexpr std::size_t kFixedFields = 11;
      if (fields.size() < kFixedFields) return std::nullopt;
      Record record{fields[0], fields[1], fields[2], fields[3],  fields[4], fields[5],
                    fields[6], fields[7], fields[8], fields[9], fields[10], {}};
      for (std::size_t i = kFixedFields; i < fields.size() && !fields[i].empty(); ++i) {
        record.environment.push_back(fields[i]);
      }
      return record;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Sleep(50);
  }
}

std::wstring BesideThisProgram(const std::wstring& file_name) {
  return ProgramFolder() + L"\\" + file_name;
}
std::wstring LauncherPath() {
  wchar_t name[MAX_PATH];
  const int length = MultiByteToWideChar(CP_UTF8, 0, kLauncherFileName, -1, name, MAX_PATH);
  return BesideThisProgram(std::wstring(name, length > 0 ? length - 1 : 0));
}
std::wstring HandlerPath() { return BesideThisProgram(L"handler_recorder.exe"); }
std::wstring FaultLauncherPath() { return BesideThisProgram(L"launcher_faults.exe"); }

WindowsVersion RunningWindowsVersion() {
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get_version = reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (get_version == nullptr || get_version(&info) != 0) return {};
  return {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

const Expectation& UseExpectation(Behaviour behaviour) {
  const WindowsVersion version = RunningWindowsVersion();
  const Expectation& row = ExpectationFor(behaviour, version);
  std::printf("Expectation: %s on Windows %u.%u.%u (the row from %u.%u.%u): %s (source: %s)\n",
              BehaviourName(behaviour), version.major, version.minor, version.build,
              row.from.major, row.from.minor, row.from.build, row.text, row.source);
  std::fflush(stdout);
  return row;
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

DWORD CreationError(const std::wstring& image) {
  std::wstring command_line = L"rundll32";
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION process{};
  if (CreateProcessW(image.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &startup, &process)) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
  }
  return GetLastError();
}

std::string ExpectedSystemMessageIn(DWORD code, DWORD language) {
  wchar_t buffer[300];
  const DWORD length = FormatMessageW(0x3200, nullptr, code, language, buffer, 300, nullptr);
  std::wstring message(buffer, length);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) {
    message.pop_back();
  }
  return Utf8(message);
}

std::string ExpectedSystemMessage(DWORD code) {
  const std::string english =
      ExpectedSystemMessageIn(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  return english.empty() ? ExpectedSystemMessageIn(code, LANG_NEUTRAL) : english;
}

}  // namespace launcher::e2e
