// Runs the built launcher under controlled conditions and reads what the
// stand-in handler recorded.
#ifndef TESTS_E2E_HARNESS_H_
#define TESTS_E2E_HARNESS_H_

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/windows_expectations.h"

namespace launcher::e2e {

// A fresh folder under the temporary directory, removed with everything in
// it at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::wstring& root() const { return root_; }
  // Creates root\relative (and its parents) and returns its full path.
  std::wstring Folder(const std::wstring& relative) const;
  // Copies the stand-in handler to `path`.
  void PlaceHandler(const std::wstring& path) const;
  void PlaceFile(const std::wstring& path, const std::string& bytes) const;
  // Where the handler's record lands.
  std::wstring record_path() const { return root_ + L"\\record.bin"; }

 private:
  std::wstring root_;
};

// Standard output of the launcher: a file, a pipe, a pipe whose reader has
// gone, no handle (-1) or a null handle (0).
enum class Output { kFile, kPipe, kClosedPipe, kInvalid, kNull };

struct LaunchOptions {
  std::vector<std::wstring> environment;  // entries; the record variable is added
  std::wstring working_directory;
  std::wstring arguments;                 // after the program's own name
  Output output = Output::kFile;
  HANDLE inherit = nullptr;               // an inheritable handle to pass on
  std::wstring program;                   // what to run; the launcher when empty
};

struct LaunchOutcome {
  DWORD exit_code = 0xFFFFFFFF;
  std::string output;  // the bytes the launcher wrote on standard output
  std::chrono::milliseconds elapsed{0};  // start to exit
};

LaunchOutcome RunLauncher(const Sandbox& sandbox, const LaunchOptions& options);

// An inheritable handle to a file of the sandbox, handed to the launcher,
// which no child of it may receive; the stand-in handler records whether it
// did ("inherited" or "not inherited").
class Canary {
 public:
  explicit Canary(const Sandbox& sandbox);
  ~Canary();
  Canary(const Canary&) = delete;
  Canary& operator=(const Canary&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Passes the handle on and tells the handler where to look.
  void PassTo(LaunchOptions& options) const;

 private:
  std::wstring path_;
  HANDLE handle_;
};

struct Record {
  std::wstring image;
  std::wstring command_line;
  std::wstring input_type, output_type, error_type;
  std::wstring output_and_error;
  std::wstring canary;
  std::wstring current_directory;
  // What each standard stream allows: "r" and/or "w", or "n/a" when it is
  // not a character device.
  std::wstring input_access, output_access, error_access;
  std::vector<std::wstring> environment;
};

// Waits up to `timeout` for the record; nullopt when none came.
std::optional<Record> WaitForRecord(const Sandbox& sandbox, std::chrono::milliseconds timeout);

// Paths of the programs under test, next to the test program: in the
// build's bin folder, or wherever the test bundle was unpacked.
std::wstring LauncherPath();
std::wstring HandlerPath();
// The launcher linked with the fault-injection seam.
std::wstring FaultLauncherPath();
std::wstring BesideThisProgram(const std::wstring& file_name);
// The folder of this program, however long its path: the bundle may be
// unpacked anywhere.
std::wstring ProgramFolder();

// The system's own version (RtlGetVersion, which tells it whatever this
// program's manifest says); all zero if it cannot be told.
WindowsVersion RunningWindowsVersion();

// The row of kExpectations for `behaviour` on the running system. It says
// which on standard output, in a line of its own beginning "Expectation: ",
// which the test bundle's runner puts in its report beside the test.
const Expectation& UseExpectation(Behaviour behaviour);

// True under Wine, told by ntdll's wine_get_version export. Tests assert
// what Windows documents; a Wine-only allowance is taken only where this
// says so, and each such place names itself "Wine allowance" in a comment.
bool UnderWine();

std::string Utf8(const std::wstring& text);
// The error the system gives when asked to run `image` (0 if it ran).
DWORD CreationError(const std::wstring& image);
// The system message as the launcher must show it, computed here: the
// system's table in US English, else in the system's choice.
std::string ExpectedSystemMessage(DWORD code);
// The same in `language` alone; empty when the table has none there.
std::string ExpectedSystemMessageIn(DWORD code, DWORD language);

}  // namespace launcher::e2e

#endif  // TESTS_E2E_HARNESS_H_
