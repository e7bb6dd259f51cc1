#include "launcher/win32/process_start.h"

#include <windows.h>

#include <array>
#include <vector>

#include "launcher/win32/scoped_handle.h"
#include "launcher/win32/wide.h"

namespace launcher::win32 {
namespace {

constexpr DWORD kCreationFlags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
static_assert(kCreationFlags == 0x00080400);

enum Stream { kInput, kOutput, kError, kStreamCount };

StartFailure Failure(StartFailure::Step step, DWORD error) { return {step, error}; }

// The child's three standard streams: NUL opened once per stream, and an
// inheritable duplicate of each. The duplicates are what the child gets;
// the originals are never inheritable, so no other process can pick them up.
class ChildStreams {
 public:
  ChildStreams() = default;
  ChildStreams(const ChildStreams&) = delete;
  ChildStreams& operator=(const ChildStreams&) = delete;

  // Closes the duplicates (error, output, input), then NUL (input, output,
  // error).
  ~ChildStreams() {
    for (int stream = kError; stream >= kInput; --stream) inheritable_[stream].reset();
    for (int stream = kInput; stream <= kError; ++stream) null_[stream].reset();
  }

  std::optional<StartFailure> Open() {
    // Output and error get separate handles, so that the child closing one
    // leaves the other working.
    const DWORD access[kStreamCount] = {GENERIC_READ, GENERIC_WRITE, GENERIC_WRITE};
    for (int stream = kInput; stream <= kError; ++stream) {
      const HANDLE opened = CreateFileW(L"NUL", access[stream], FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
      if (opened == INVALID_HANDLE_VALUE) {
        return Failure(StartFailure::Step::kOpenNullDevice, GetLastError());
      }
      null_[stream].reset(opened);
    }
    const HANDLE self = GetCurrentProcess();
    for (int stream = kInput; stream <= kError; ++stream) {
      HANDLE duplicate = nullptr;
      if (!DuplicateHandle(self, null_[stream].get(), self, &duplicate, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return Failure(StartFailure::Step::kCreate, GetLastError());
      }
      inheritable_[stream].reset(duplicate);
      list_[stream] = duplicate;
    }
    return std::nullopt;
  }

  HANDLE inheritable(Stream stream) const { return inheritable_[stream].get(); }
  // Stays put for as long as the attribute list points at it.
  HANDLE* handle_list() { return list_.data(); }

 private:
  FileHandle null_[kStreamCount];
  Handle inheritable_[kStreamCount];
  std::array<HANDLE, kStreamCount> list_{};
};

// An attribute list that names the handles the child may inherit. Without
// it, CreateProcessW with bInheritHandles passes every inheritable handle
// the program holds, including ones it inherited itself.
class InheritedHandleList {
 public:
  InheritedHandleList() = default;
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;
  ~InheritedHandleList() {
    if (initialized_) DeleteProcThreadAttributeList(list());
  }

  // `handles` must outlive the creation; the list is never empty (an empty
  // one would inherit everything on some systems).
  std::optional<DWORD> Init(HANDLE* handles, std::size_t count) {
    // Asked without a list, the call fails on purpose and tells the size;
    // any other failure is a real one.
    SIZE_T size = 0;
    if (!InitializeProcThreadAttributeList(nullptr, 1, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return GetLastError();
    }
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return GetLastError();
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      return GetLastError();
    }
    return std::nullopt;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
};

}  // namespace

std::optional<StartFailure> Win32StartPort::StartChild(const std::u16string& image,
                                                       const std::u16string& command_line,
                                                       const std::u16string& environment_block) {
  // Declared first, destroyed last: after the thread handle and the list.
  ChildStreams streams;
  if (std::optional<StartFailure> failure = streams.Open()) return failure;

  InheritedHandleList inherited;
  if (std::optional<DWORD> error = inherited.Init(streams.handle_list(), kStreamCount)) {
    return Failure(StartFailure::Step::kCreate, *error);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.inheritable(kInput);
  startup.StartupInfo.hStdOutput = streams.inheritable(kOutput);
  startup.StartupInfo.hStdError = streams.inheritable(kError);
  startup.lpAttributeList = inherited.list();

  // CreateProcessW may write into the command line, so it gets a copy.
  std::u16string writable_command_line = command_line;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(Wide(image), WritableWide(writable_command_line), nullptr, nullptr, TRUE,
                      kCreationFlags, EnvironmentBlock(environment_block), nullptr,
                      &startup.StartupInfo, &process)) {
    return Failure(StartFailure::Step::kCreate, GetLastError());
  }
  CloseHandle(process.hThread);
  // process.hProcess is kept, never waited on; the system releases it when
  // this process ends.
  return std::nullopt;
}

}  // namespace launcher::win32
