// A link-time seam between the launcher and KERNEL32, for the fault-
// injection tests. The launcher's code calls the system through import
// slots (__imp_<name>); this file defines those slots itself, so in a build
// that links it (launcher_faults.exe) every such call passes through a
// wrapper here. The shipped launcher is linked without this file and calls
// the system directly: not one byte of it changes.
//
// Each wrapper counts its calls, fails the ones it is told to fail (the
// system's failure value, with the chosen last error), and appends one line
// per call to a log, so a test can see every call, its arguments and its
// outcome. Set by environment variables, read at the first call:
//
//   LAUNCHER_SEAM_LOG     the log file; without it nothing is logged
//   LAUNCHER_SEAM_FAULTS  comma-separated "Name#n=error" (the n-th call of
//                         Name fails with that Windows error code) or
//                         "Name#n+=error" (that call and every later one);
//                         for GetEnvironmentVariableW the error may be
//                         "stuck" (the call asks for exactly the room it was
//                         given) or "grow" (for one unit more than it was
//                         given, every time). Two words stand for no error
//                         but an event at that call, which then goes through:
//                         "smash" changes the stack cookie under the
//                         functions running, as an overrun of one of their
//                         buffers would, so the first of them to return
//                         finds it changed; "raise" raises a continuable
//                         exception of the seam's own, which its vectored
//                         handler (below) logs and continues
//   LAUNCHER_SEAM_COOKIE  "default": the stack cookie is put back to the
//                         image's default before the launcher's entry point
//                         runs, as a loader that does not replace it leaves
//                         it
//   LAUNCHER_SEAM_LINK    a path whose attributes are reported as those of
//                         a symbolic link (a reparse point, not a directory),
//                         since Wine shows links as plain files
//   LAUNCHER_SEAM_HIDE    a variable name left out of GetEnvironmentStringsW
//
// A log line: "<Name> n=<call number> <key>=<value>... ret=<result>", with
// fault=<error> on a failed call. Numbers and handles are hexadecimal (0x..),
// UTF-16 text is "u:" and four hex digits a unit, bytes "b:" and two a byte,
// and a null pointer "null". Besides the calls: the first line, "Start",
// gives the cookie as the loader left it ("loader") and as the launcher's
// entry point gets it ("cookie"), the image's default ("default") and the
// code of the seam's own exception ("seam_exception"); ExitProcess's line gives the cookie at
// the end; and a vectored exception handler and an unhandled-exception
// filter, put in place at the start, log each exception they see
// ("VectoredHandler", "UnhandledExceptionFilter", with its code). The
// calls the entry point makes for a cookie of its own are logged too, with
// what each gave; none of them is made to fail.
//
// The seam's own entry point (SeamEntry) runs before the launcher's.
//
// The file uses no C runtime: the launcher it is linked into may have none.
// Calls to the real functions go through GetProcAddress, never through the
// slots defined here.
#include <windows.h>

#include "launcher/runtime/hardening.h"

extern "C" [[noreturn]] void LauncherEntry();

namespace {

// The exception "raise" raises: a customer code (bit 29), the seam's own.
constexpr DWORD kSeamException = 0xE05EA000;

// ---- Configuration ---------------------------------------------------------

struct Fault {
  char name[48];
  unsigned from;
  bool onwards;
  bool stuck;
  bool grow;
  bool smash;
  bool raise;
  DWORD error;
};

struct Config {
  bool loaded;
  wchar_t log[1024];
  wchar_t link[1024];
  wchar_t hide[256];
  Fault faults[32];
  int fault_count;
};

Config config;

FARPROC Real(const char* name) {
  static HMODULE kernel32 = nullptr;
  if (kernel32 == nullptr) kernel32 = GetModuleHandleW(L"kernel32.dll");
  return GetProcAddress(kernel32, name);
}

// Through void*: FARPROC is a catch-all function type.
#define REAL(name) (reinterpret_cast<decltype(&::name)>(reinterpret_cast<void*>(Real(#name))))

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

bool StartsWith(const wchar_t* text, const wchar_t* word) {
  for (; *word != L'\0'; ++word, ++text) {
    if (*text != *word) return false;
  }
  return true;
}

// Parses "Name#n=error" and "Name#n+=error"; ignores what does not fit.
void ParseFaults(const wchar_t* text) {
  const wchar_t* at = text;
  while (*at != L'\0' && config.fault_count < 32) {
    Fault& fault = config.faults[config.fault_count];
    fault = Fault{};
    unsigned length = 0;
    while (*at != L'\0' && *at != L'#' && length + 1 < sizeof(fault.name)) {
      fault.name[length++] = static_cast<char>(*at++);
    }
    if (*at++ != L'#') return;
    while (IsDigit(*at)) fault.from = fault.from * 10 + static_cast<unsigned>(*at++ - L'0');
    if (*at == L'+') {
      fault.onwards = true;
      ++at;
    }
    if (*at++ != L'=') return;
    if (StartsWith(at, L"stuck")) {
      fault.stuck = true;
      at += 5;
    } else if (StartsWith(at, L"grow")) {
      fault.grow = true;
      at += 4;
    } else if (StartsWith(at, L"smash")) {
      fault.smash = true;
      at += 5;
    } else if (StartsWith(at, L"raise")) {
      fault.raise = true;
      at += 5;
    }
    while (IsDigit(*at)) fault.error = fault.error * 10 + static_cast<DWORD>(*at++ - L'0');
    ++config.fault_count;
    if (*at == L',') ++at;
  }
}

void Load() {
  if (config.loaded) return;
  config.loaded = true;
  const DWORD saved_error = GetLastError();
  const auto read = REAL(GetEnvironmentVariableW);
  wchar_t faults[4096];
  const DWORD got = read(L"LAUNCHER_SEAM_FAULTS", faults, 4096);
  if (got > 0 && got < 4096) ParseFaults(faults);
  if (read(L"LAUNCHER_SEAM_LOG", config.log, 1024) >= 1024) config.log[0] = L'\0';
  if (read(L"LAUNCHER_SEAM_LINK", config.link, 1024) >= 1024) config.link[0] = L'\0';
  if (read(L"LAUNCHER_SEAM_HIDE", config.hide, 256) >= 256) config.hide[0] = L'\0';
  SetLastError(saved_error);
}

bool SameName(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The fault for this call of `name`, if it is to fail. An event ("smash",
// "raise") happens here instead, and the call goes through.
const Fault* FaultFor(const char* name, unsigned call) {
  Load();
  for (int i = 0; i < config.fault_count; ++i) {
    const Fault& fault = config.faults[i];
    if (!SameName(fault.name, name) ||
        !(call == fault.from || (fault.onwards && call > fault.from))) {
      continue;
    }
    if (fault.smash) {
      // N.B. The wrapper that asked is itself guarded by the protector:
      // it saved the old cookie, and is the first to find it changed.
      __stack_chk_guard ^= 0x5A5A5A5A;
      return nullptr;
    }
    if (fault.raise) {
      REAL(RaiseException)(kSeamException, 0, 0, nullptr);
      return nullptr;
    }
    return &fault;
  }
  return nullptr;
}

wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

// Equal ignoring ASCII case.
bool SameText(const wchar_t* a, const wchar_t* b) {
  while (*a != L'\0' && AsciiUpper(*a) == AsciiUpper(*b)) {
    ++a;
    ++b;
  }
  return *a == L'\0' && *b == L'\0';
}

size_t Length(const wchar_t* text) {
  size_t length = 0;
  while (text[length] != L'\0') ++length;
  return length;
}

// Units of an environment block, its final zero included.
size_t BlockLength(const wchar_t* block) {
  size_t at = 0;
  while (block[at] != L'\0') at += Length(block + at) + 1;
  return at + 1;
}

// A failed call's result: `value`, with the fault's error as the last error.
template <typename T>
T Fail(const Fault* fault, T value) {
  SetLastError(fault->error);
  return value;
}

// A failed write: nothing written.
BOOL FailWrite(const Fault* fault, LPDWORD written) {
  if (written != nullptr) *written = 0;
  return Fail(fault, FALSE);
}

// ---- The log ---------------------------------------------------------------

// One line of the log, written out in pieces as it fills; single-threaded,
// as the launcher is.
class Line {
 public:
  // Made after the wrapped call, it keeps that call's last error for the
  // caller.
  Line(const char* name, unsigned call) {
    Load();
    saved_error_ = GetLastError();
    if (config.log[0] == L'\0') return;
    file_ = REAL(CreateFileW)(config.log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, 0, nullptr);
    Text(name);
    Key("n");
    Number(call, false);
  }
  ~Line() {
    if (file_ != INVALID_HANDLE_VALUE) {
      Text("\n");
      Flush();
      REAL(CloseHandle)(file_);
    }
    SetLastError(saved_error_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Key(const char* key) {
    Text(" ");
    Text(key);
    return Text("=");
  }
  Line& Text(const char* text) {
    while (*text != '\0') Put(*text++);
    return *this;
  }
  Line& Number(unsigned long long value, bool hex = true) {
    char digits[24];
    int count = 0;
    const unsigned base = hex ? 16 : 10;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    if (hex) Text("0x");
    while (count > 0) Put(digits[--count]);
    return *this;
  }
  Line& Handle(const void* handle) {
    if (handle == nullptr) return Text("null");
    return Number(reinterpret_cast<ULONG_PTR>(handle));
  }
  Line& Units(const wchar_t* text, size_t count) {
    if (text == nullptr) return Text("null");
    Text("u:");
    for (size_t i = 0; i < count; ++i) {
      for (int shift = 12; shift >= 0; shift -= 4) Put("0123456789abcdef"[(text[i] >> shift) & 15]);
    }
    return *this;
  }
  Line& String(const wchar_t* text) { return Units(text, text ? Length(text) : 0); }
  Line& Bytes(const void* bytes, size_t count) {
    if (bytes == nullptr) return Text("null");
    Text("b:");
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
      Put("0123456789abcdef"[at[i] >> 4]);
      Put("0123456789abcdef"[at[i] & 15]);
    }
    return *this;
  }
  Line& Field(const char* key, unsigned long long value) { return Key(key).Number(value); }
  Line& FieldHandle(const char* key, const void* handle) { return Key(key).Handle(handle); }
  Line& FieldString(const char* key, const wchar_t* text) { return Key(key).String(text); }
  Line& Failed(const Fault* fault) {
    if (fault != nullptr) Field("fault", fault->error);
    return *this;
  }
  // The last error the caller will see: the wrapped call's, not the log's.
  void KeepError() { saved_error_ = GetLastError(); }

 private:
  void Put(char c) {
    if (file_ == INVALID_HANDLE_VALUE) return;
    if (used_ == sizeof(buffer_)) Flush();
    buffer_[used_++] = c;
  }
  void Flush() {
    DWORD written = 0;
    REAL(WriteFile)(file_, buffer_, static_cast<DWORD>(used_), &written, nullptr);
    used_ = 0;
  }

  static char buffer_[1 << 16];
  size_t used_ = 0;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  DWORD saved_error_ = 0;
};

char Line::buffer_[1 << 16];

}  // namespace

// ---- The wrappers ----------------------------------------------------------

extern "C" {

HANDLE WINAPI SeamGetStdHandle(DWORD which) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("GetStdHandle", call);
  const HANDLE result =
      fault != nullptr ? Fail(fault, INVALID_HANDLE_VALUE) : REAL(GetStdHandle)(which);
  Line("GetStdHandle", call).Failed(fault).Field("which", which).FieldHandle("ret", result);
  return result;
}

DWORD WINAPI SeamGetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("GetEnvironmentVariableW", call);
  DWORD result;
  if (fault != nullptr && fault->stuck) {
    result = size == 0 ? 1 : size;
  } else if (fault != nullptr && fault->grow) {
    result = size + 1;
  } else if (fault != nullptr) {
    result = 0;
    SetLastError(fault->error);
  } else {
    result = REAL(GetEnvironmentVariableW)(name, buffer, size);
  }
  Line line("GetEnvironmentVariableW", call);
  line.Failed(fault).FieldString("name", name).Field("size", size).Field("ret", result);
  if (fault == nullptr && result > 0 && result < size) line.Key("value").Units(buffer, result);
  return result;
}

int WINAPI SeamLCMapStringEx(LPCWSTR locale, DWORD flags, LPCWSTR source, int source_length,
                             LPWSTR destination, int destination_length,
                             LPNLSVERSIONINFO version, LPVOID reserved, LPARAM handle) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("LCMapStringEx", call);
  const int result = fault != nullptr
                         ? Fail(fault, 0)
                         : REAL(LCMapStringEx)(locale, flags, source, source_length, destination,
                                               destination_length, version, reserved, handle);
  Line("LCMapStringEx", call)
      .Failed(fault)
      .Field("flags", flags)
      .Key("source")
      .Units(source, source_length < 0 ? Length(source) : static_cast<size_t>(source_length))
      .Field("ret", static_cast<unsigned>(result));
  return result;
}

LPWCH WINAPI SeamGetEnvironmentStringsW() {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("GetEnvironmentStringsW", call);
  LPWCH result;
  if (fault != nullptr) {
    result = nullptr;
    SetLastError(fault->error);
  } else {
    result = REAL(GetEnvironmentStringsW)();
    if (result != nullptr && config.hide[0] != L'\0') {
      // Leaves out, in place, every entry named config.hide.
      const size_t name_length = Length(config.hide);
      wchar_t* read = result;
      wchar_t* write = result;
      while (*read != L'\0') {
        const size_t length = Length(read) + 1;
        bool hidden = read[name_length] == L'=';
        for (size_t i = 0; hidden && i < name_length; ++i) {
          hidden = AsciiUpper(read[i]) == AsciiUpper(config.hide[i]);
        }
        if (!hidden) {
          for (size_t i = 0; i < length; ++i) write[i] = read[i];
          write += length;
        }
        read += length;
      }
      *write = L'\0';
    }
  }
  Line line("GetEnvironmentStringsW", call);
  line.Failed(fault).Key("ret");
  if (result == nullptr) {
    line.Text("null");
  } else {
    line.Units(result, BlockLength(result));
  }
  return result;
}

BOOL WINAPI SeamFreeEnvironmentStringsW(LPWCH block) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("FreeEnvironmentStringsW", call);
  const BOOL result = fault != nullptr ? Fail(fault, FALSE) : REAL(FreeEnvironmentStringsW)(block);
  Line("FreeEnvironmentStringsW", call)
      .Failed(fault)
      .FieldHandle("block", block)
      .Field("ret", result);
  return result;
}

BOOL WINAPI SeamGetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID data) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("GetFileAttributesExW", call);
  const BOOL result =
      fault != nullptr ? Fail(fault, FALSE) : REAL(GetFileAttributesExW)(name, level, data);
  auto* attributes = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(data);
  if (result && level == GetFileExInfoStandard && config.link[0] != L'\0' &&
      SameText(name, config.link)) {
    // A symbolic link's own attributes: a reparse point; for a link made
    // to a file, not a directory, whatever it points at.
    attributes->dwFileAttributes =
        (attributes->dwFileAttributes | FILE_ATTRIBUTE_REPARSE_POINT) & ~FILE_ATTRIBUTE_DIRECTORY;
  }
  Line line("GetFileAttributesExW", call);
  line.Failed(fault).FieldString("name", name).Field("level", level).Field("ret", result);
  if (result) line.Field("attributes", attributes->dwFileAttributes);
  return result;
}

HANDLE WINAPI SeamCreateFileW(LPCWSTR name, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE template_file) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("CreateFileW", call);
  const HANDLE result = fault != nullptr ? Fail(fault, INVALID_HANDLE_VALUE)
                                         : REAL(CreateFileW)(name, access, share, security,
                                                             disposition, flags, template_file);
  Line("CreateFileW", call)
      .Failed(fault)
      .FieldString("name", name)
      .Field("access", access)
      .Field("share", share)
      .FieldHandle("security", security)
      .Field("disposition", disposition)
      .Field("flags", flags)
      .FieldHandle("template", template_file)
      .FieldHandle("ret", result);
  return result;
}

BOOL WINAPI SeamGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("GetFileInformationByHandle", call);
  const BOOL result =
      fault != nullptr ? Fail(fault, FALSE) : REAL(GetFileInformationByHandle)(file, info);
  Line line("GetFileInformationByHandle", call);
  line.Failed(fault).FieldHandle("handle", file).Field("ret", result);
  if (result) line.Field("attributes", info->dwFileAttributes);
  return result;
}

BOOL WINAPI SeamCloseHandle(HANDLE handle) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("CloseHandle", call);
  const BOOL result = fault != nullptr ? Fail(fault, FALSE) : REAL(CloseHandle)(handle);
  Line("CloseHandle", call).Failed(fault).FieldHandle("handle", handle).Field("ret", result);
  return result;
}

BOOL WINAPI SeamDuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process,
                                LPHANDLE target, DWORD access, BOOL inherit, DWORD options) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("DuplicateHandle", call);
  const BOOL result = fault != nullptr
                          ? Fail(fault, FALSE)
                          : REAL(DuplicateHandle)(source_process, source, target_process, target,
                                                  access, inherit, options);
  Line("DuplicateHandle", call)
      .Failed(fault)
      .FieldHandle("source_process", source_process)
      .FieldHandle("source", source)
      .FieldHandle("target_process", target_process)
      .Field("access", access)
      .Field("inherit", static_cast<unsigned>(inherit))
      .Field("options", options)
      .Field("ret", result)
      .FieldHandle("duplicate", result ? *target : nullptr);
  return result;
}

BOOL WINAPI SeamInitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count,
                                                  DWORD flags, PSIZE_T size) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("InitializeProcThreadAttributeList", call);
  const SIZE_T size_in = size ? *size : 0;
  const BOOL result = fault != nullptr
                          ? Fail(fault, FALSE)
                          : REAL(InitializeProcThreadAttributeList)(list, count, flags, size);
  Line("InitializeProcThreadAttributeList", call)
      .Failed(fault)
      .FieldHandle("list", list)
      .Field("count", count)
      .Field("flags", flags)
      .Field("size_in", size_in)
      .Field("size_out", size ? *size : 0)
      .Field("ret", result);
  return result;
}

BOOL WINAPI SeamUpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                          DWORD_PTR attribute, PVOID value, SIZE_T size,
                                          PVOID previous, PSIZE_T return_size) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("UpdateProcThreadAttribute", call);
  const BOOL result = fault != nullptr
                          ? Fail(fault, FALSE)
                          : REAL(UpdateProcThreadAttribute)(list, flags, attribute, value, size,
                                                            previous, return_size);
  Line line("UpdateProcThreadAttribute", call);
  line.Failed(fault)
      .FieldHandle("list", list)
      .Field("flags", flags)
      .Field("attribute", attribute)
      .Field("size", size)
      .FieldHandle("previous", previous)
      .FieldHandle("return_size", return_size)
      .Key("handles");
  if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST && value != nullptr) {
    const HANDLE* handles = static_cast<const HANDLE*>(value);
    for (SIZE_T i = 0; i < size / sizeof(HANDLE); ++i) {
      if (i > 0) line.Text(",");
      line.Handle(handles[i]);
    }
  }
  line.Field("ret", result);
  return result;
}

void WINAPI SeamDeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  REAL(DeleteProcThreadAttributeList)(list);
  Line("DeleteProcThreadAttributeList", call).FieldHandle("list", list);
}

BOOL WINAPI SeamCreateProcessW(LPCWSTR image, LPWSTR command_line,
                               LPSECURITY_ATTRIBUTES process_security,
                               LPSECURITY_ATTRIBUTES thread_security, BOOL inherit, DWORD flags,
                               LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                               LPPROCESS_INFORMATION process) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("CreateProcessW", call);
  // Logged before the call: the system may write into the command line.
  Line line("CreateProcessW", call);
  line.Failed(fault)
      .FieldString("image", image)
      .FieldString("command_line", command_line)
      .FieldHandle("process_security", process_security)
      .FieldHandle("thread_security", thread_security)
      .Field("inherit", static_cast<unsigned>(inherit))
      .Field("flags", flags)
      .Key("environment");
  if (environment == nullptr) {
    line.Text("null");
  } else if (flags & CREATE_UNICODE_ENVIRONMENT) {
    const auto* block = static_cast<const wchar_t*>(environment);
    line.Units(block, BlockLength(block));
  } else {
    line.Text("ansi");
  }
  line.FieldString("directory", directory);
  // Every field of the start-up information, each as "startup.<field>".
  if (startup != nullptr) {
    line.Field("startup.cb", startup->cb)
        .FieldString("startup.reserved", startup->lpReserved)
        .FieldString("startup.desktop", startup->lpDesktop)
        .FieldString("startup.title", startup->lpTitle)
        .Field("startup.x", startup->dwX)
        .Field("startup.y", startup->dwY)
        .Field("startup.x_size", startup->dwXSize)
        .Field("startup.y_size", startup->dwYSize)
        .Field("startup.x_chars", startup->dwXCountChars)
        .Field("startup.y_chars", startup->dwYCountChars)
        .Field("startup.fill", startup->dwFillAttribute)
        .Field("startup.flags", startup->dwFlags)
        .Field("startup.show", startup->wShowWindow)
        .Field("startup.reserved2_size", startup->cbReserved2)
        .FieldHandle("startup.reserved2", startup->lpReserved2)
        .FieldHandle("startup.input", startup->hStdInput)
        .FieldHandle("startup.output", startup->hStdOutput)
        .FieldHandle("startup.error", startup->hStdError);
    if ((flags & EXTENDED_STARTUPINFO_PRESENT) && startup->cb >= sizeof(STARTUPINFOEXW)) {
      line.FieldHandle("startup.attribute_list",
                       reinterpret_cast<LPSTARTUPINFOEXW>(startup)->lpAttributeList);
    }
  }
  const BOOL result =
      fault != nullptr
          ? Fail(fault, FALSE)
          : REAL(CreateProcessW)(image, command_line, process_security, thread_security, inherit,
                                 flags, environment, directory, startup, process);
  line.KeepError();
  line.Field("ret", result);
  if (result) {
    line.FieldHandle("process", process->hProcess).FieldHandle("thread", process->hThread);
  }
  return result;
}

DWORD WINAPI SeamFormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD language,
                                LPWSTR buffer, DWORD size, va_list* arguments) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("FormatMessageW", call);
  const DWORD result =
      fault != nullptr ? Fail(fault, 0)
                       : REAL(FormatMessageW)(flags, source, id, language, buffer, size, arguments);
  Line("FormatMessageW", call)
      .Failed(fault)
      .Field("flags", flags)
      .Field("id", id)
      .Field("language", language)
      .Field("size", size)
      .Field("ret", result);
  return result;
}

BOOL WINAPI SeamGetConsoleMode(HANDLE handle, LPDWORD mode) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("GetConsoleMode", call);
  const BOOL result = fault != nullptr ? Fail(fault, FALSE) : REAL(GetConsoleMode)(handle, mode);
  Line("GetConsoleMode", call).Failed(fault).FieldHandle("handle", handle).Field("ret", result);
  return result;
}

DWORD WINAPI SeamGetFileType(HANDLE handle) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("GetFileType", call);
  const DWORD result =
      fault != nullptr ? Fail(fault, FILE_TYPE_UNKNOWN) : REAL(GetFileType)(handle);
  Line("GetFileType", call).Failed(fault).FieldHandle("handle", handle).Field("ret", result);
  return result;
}

BOOL WINAPI SeamWriteConsoleW(HANDLE handle, const VOID* text, DWORD count, LPDWORD written,
                              LPVOID reserved) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("WriteConsoleW", call);
  const BOOL result = fault != nullptr
                          ? FailWrite(fault, written)
                          : REAL(WriteConsoleW)(handle, text, count, written, reserved);
  Line("WriteConsoleW", call)
      .Failed(fault)
      .FieldHandle("handle", handle)
      .Key("text")
      .Units(static_cast<const wchar_t*>(text), count)
      .Field("ret", result)
      .Field("written", written ? *written : 0);
  return result;
}

BOOL WINAPI SeamWriteFile(HANDLE handle, LPCVOID bytes, DWORD count, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("WriteFile", call);
  const BOOL result = fault != nullptr ? FailWrite(fault, written)
                                       : REAL(WriteFile)(handle, bytes, count, written, overlapped);
  Line("WriteFile", call)
      .Failed(fault)
      .FieldHandle("handle", handle)
      .Key("bytes")
      .Bytes(bytes, count)
      .Field("ret", result)
      .Field("written", written ? *written : 0);
  return result;
}

HANDLE WINAPI SeamGetProcessHeap() {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("GetProcessHeap", call);
  const HANDLE result = fault != nullptr ? Fail(fault, nullptr) : REAL(GetProcessHeap)();
  Line("GetProcessHeap", call).Failed(fault).FieldHandle("ret", result);
  return result;
}

LPVOID WINAPI SeamHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("HeapAlloc", call);
  const LPVOID result =
      fault != nullptr ? Fail(fault, nullptr) : REAL(HeapAlloc)(heap, flags, size);
  Line("HeapAlloc", call)
      .Failed(fault)
      .FieldHandle("heap", heap)
      .Field("flags", flags)
      .Field("size", size)
      .FieldHandle("ret", result);
  return result;
}

BOOL WINAPI SeamHeapFree(HANDLE heap, DWORD flags, LPVOID memory) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("HeapFree", call);
  const BOOL result = fault != nullptr ? Fail(fault, FALSE) : REAL(HeapFree)(heap, flags, memory);
  Line("HeapFree", call).Failed(fault).FieldHandle("memory", memory).Field("ret", result);
  return result;
}

BOOL WINAPI SeamIsProcessorFeaturePresent(DWORD feature) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const Fault* fault = FaultFor("IsProcessorFeaturePresent", call);
  // A failed call reports the feature absent.
  const BOOL result =
      fault != nullptr ? Fail(fault, FALSE) : REAL(IsProcessorFeaturePresent)(feature);
  Line("IsProcessorFeaturePresent", call)
      .Failed(fault)
      .Field("feature", feature)
      .Field("ret", result);
  return result;
}

// Logged only, and before the call: for this process it does not return.
BOOL WINAPI SeamTerminateProcess(HANDLE process, UINT status) {
  static unsigned calls = 0;
  {
    Line("TerminateProcess", ++calls)
        .FieldHandle("handle", process)
        .Field("status", status)
        .Field("cookie", __stack_chk_guard);
  }
  return REAL(TerminateProcess)(process, status);
}

// The entry point's sources for a cookie of its own (hardening.cc), each
// logged with what it gave. Logged only: none of them fails.
VOID WINAPI SeamGetSystemTimeAsFileTime(LPFILETIME time) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  REAL(GetSystemTimeAsFileTime)(time);
  Line("GetSystemTimeAsFileTime", call)
      .Field("time", (static_cast<ULONGLONG>(time->dwHighDateTime) << 32) | time->dwLowDateTime);
}

BOOL WINAPI SeamQueryPerformanceCounter(LARGE_INTEGER* counter) {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const BOOL result = REAL(QueryPerformanceCounter)(counter);
  Line("QueryPerformanceCounter", call)
      .Field("counter", static_cast<ULONGLONG>(counter->QuadPart))
      .Field("ret", result);
  return result;
}

DWORD WINAPI SeamGetCurrentProcessId() {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const DWORD result = REAL(GetCurrentProcessId)();
  Line("GetCurrentProcessId", call).Field("ret", result);
  return result;
}

DWORD WINAPI SeamGetCurrentThreadId() {
  static unsigned calls = 0;
  const unsigned call = ++calls;
  const DWORD result = REAL(GetCurrentThreadId)();
  Line("GetCurrentThreadId", call).Field("ret", result);
  return result;
}

// Logged only: the way out cannot fail.
DECLSPEC_NORETURN void WINAPI SeamExitProcess(UINT status) {
  static unsigned calls = 0;
  { Line("ExitProcess", ++calls).Field("status", status).Field("cookie", __stack_chk_guard); }
  REAL(ExitProcess)(status);
}

LONG CALLBACK SeamVectoredHandler(EXCEPTION_POINTERS* exception) {
  static unsigned calls = 0;
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  { Line("VectoredHandler", ++calls).Field("code", code); }
  return code == kSeamException ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI SeamUnhandledExceptionFilter(EXCEPTION_POINTERS* exception) {
  static unsigned calls = 0;
  { Line("UnhandledExceptionFilter", ++calls).Field("code", exception->ExceptionRecord->ExceptionCode); }
  return EXCEPTION_CONTINUE_SEARCH;
}

// The image's entry point in this build. N.B. Not protected itself, as the
// launcher's is not: it may change the cookie before the launcher's entry.
[[noreturn]] __attribute__((no_stack_protector)) void SeamEntry() {
  Load();
  wchar_t cookie_setting[16];
  const DWORD length = REAL(GetEnvironmentVariableW)(L"LAUNCHER_SEAM_COOKIE", cookie_setting, 16);
  const bool unseeded = length == 7 && StartsWith(cookie_setting, L"default");
  REAL(AddVectoredExceptionHandler)(1, SeamVectoredHandler);
  REAL(SetUnhandledExceptionFilter)(SeamUnhandledExceptionFilter);
  const std::uint64_t loader = __stack_chk_guard;
  const std::uint64_t cookie = unseeded ? SITE_LAUNCHER_DEFAULT_COOKIE : loader;
  {
    Line("Start", 1)
        .Field("loader", loader)
        .Field("cookie", cookie)
        .Field("default", SITE_LAUNCHER_DEFAULT_COOKIE)
        .Field("seam_exception", kSeamException);
  }
  __stack_chk_guard = cookie;
  LauncherEntry();
}

}  // extern "C"

// The import slots. The linker takes these definitions instead of the
// import library's, so the launcher's calls land in the wrappers above. The
// plain names are defined too, as the wrappers: a link-time-optimised
// object asks for those, and the import library's member that would answer
// brings its own slot along, which would clash with this one.
#define SEAM_SLOT(name)                                                      \
  extern "C" decltype(&::name) seam_slot_##name __asm__("__imp_" #name);   \
  decltype(&::name) seam_slot_##name = Seam##name;                           \
  __asm__(".globl " #name "\n.set " #name ", Seam" #name)

SEAM_SLOT(GetStdHandle);
SEAM_SLOT(GetEnvironmentVariableW);
SEAM_SLOT(LCMapStringEx);
SEAM_SLOT(GetEnvironmentStringsW);
SEAM_SLOT(FreeEnvironmentStringsW);
SEAM_SLOT(GetFileAttributesExW);
SEAM_SLOT(CreateFileW);
SEAM_SLOT(GetFileInformationByHandle);
SEAM_SLOT(CloseHandle);
SEAM_SLOT(DuplicateHandle);
SEAM_SLOT(InitializeProcThreadAttributeList);
SEAM_SLOT(UpdateProcThreadAttribute);
SEAM_SLOT(DeleteProcThreadAttributeList);
SEAM_SLOT(CreateProcessW);
SEAM_SLOT(FormatMessageW);
SEAM_SLOT(GetConsoleMode);
SEAM_SLOT(GetFileType);
SEAM_SLOT(WriteConsoleW);
SEAM_SLOT(WriteFile);
SEAM_SLOT(GetProcessHeap);
SEAM_SLOT(HeapAlloc);
SEAM_SLOT(HeapFree);
SEAM_SLOT(ExitProcess);
SEAM_SLOT(IsProcessorFeaturePresent);
SEAM_SLOT(TerminateProcess);
SEAM_SLOT(GetSystemTimeAsFileTime);
SEAM_SLOT(QueryPerformanceCounter);
SEAM_SLOT(GetCurrentProcessId);
SEAM_SLOT(GetCurrentThreadId);
