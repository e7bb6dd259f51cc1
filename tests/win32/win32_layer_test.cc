// The thin Win32 layer, run under Wine against the real system calls.
#include <windows.h>
#include <shellapi.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/command_line.h"
#include "launcher/environment.h"
#include "launcher/failure_text.h"
#include "launcher/line_output.h"
#include "launcher/windows_values.h"
#include "launcher/win32/environment.h"
#include "launcher/win32/file_probe.h"
#include "launcher/win32/process_start.h"
#include "launcher/win32/run.h"
#include "launcher/win32/standard_output.h"
#include "launcher/win32/system_message.h"
#include "tests/e2e/harness.h"

namespace launcher::win32 {
namespace {

using e2e::Sandbox;

std::u16string U16(const std::wstring& text) {
  return std::u16string(text.begin(), text.end());
}

TEST(FileProbeTest, AcceptsFilesOnly) {
  Sandbox sandbox;
  const std::wstring file = sandbox.root() + L"\\rundll32.exe";
  const std::wstring folder = sandbox.Folder(L"rundll32.com");
  sandbox.PlaceFile(file, "x");
  Win32FileProbe probe;

  EXPECT_TRUE(QueryFile(U16(file), probe).is_file);

  const FileQuery directory = QueryFile(U16(folder), probe);
  EXPECT_FALSE(directory.is_file);
  EXPECT_EQ(directory.error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));

  const FileQuery missing = QueryFile(U16(sandbox.root() + L"\\none.exe"), probe);
  EXPECT_FALSE(missing.is_file);
  EXPECT_EQ(missing.error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

// The port's own answers, which QueryFile reads: the system's attributes,
// a directory's bit among them, or its error.
TEST(FileProbeTest, AnswersWithTheSystemsAttributes) {
  Sandbox sandbox;
  const std::wstring file = sandbox.root() + L"\\file.exe";
  const std::wstring folder = sandbox.Folder(L"folder.exe");
  const std::wstring missing = sandbox.root() + L"\\none.exe";
  sandbox.PlaceFile(file, "x");
  Win32FileProbe probe;
  for (const bool target : {false, true}) {
    SCOPED_TRACE(target ? "target" : "own");
    const auto ask = [&](const std::wstring& path) {
      return target ? probe.TargetAttributes(U16(path)) : probe.Attributes(U16(path));
    };
    const FileAttributes of_file = ask(file);
    ASSERT_TRUE(of_file.known);
    EXPECT_EQ(of_file.bits & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);
    const FileAttributes of_folder = ask(folder);
    ASSERT_TRUE(of_folder.known);
    EXPECT_NE(of_folder.bits & FILE_ATTRIBUTE_DIRECTORY, 0u);
    const FileAttributes of_missing = ask(missing);
    EXPECT_FALSE(of_missing.known);
    EXPECT_EQ(of_missing.error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  }
}

// The links come from the test fixture (make_links.sh), made on the Unix
// side: a link to a file is a file, a link to a directory or to nothing is
// not.
TEST(FileProbeTest, FollowsSymbolicLinks) {
  const std::wstring folder = L"C:\\launcher-links";
  if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no links prepared on this system";
  }
  Win32FileProbe probe;
  EXPECT_TRUE(QueryFile(U16(folder + L"\\file-link"), probe).is_file);
  EXPECT_FALSE(QueryFile(U16(folder + L"\\directory-link"), probe).is_file);
  EXPECT_FALSE(QueryFile(U16(folder + L"\\dangling-link"), probe).is_file);
}

// The same cases with links made the Windows way, inside the test. Where the
// system will not make one, the case is skipped and says why: without
// developer mode (or the privilege) Windows refuses a symbolic link, and
// Wine 8 reports success for CreateSymbolicLinkW yet makes nothing, and
// refuses FSCTL_SET_REPARSE_POINT. Under Wine, then, the Unix-side links
// above are what reach the probe's link branch.
// A file link to a directory is the trap: its own attributes say "no
// directory", so only what it leads to tells.
enum class LinkForm { kToFile, kToDirectory, kFileLinkToDirectory, kDangling, kJunction };

struct LinkCase {
  const char* name;
  LinkForm form;
  bool is_file;
  DWORD error;  // when not a file; 0 takes any failure
};

// A symbolic link or junction as the system sees it: the entry itself (not
// followed) is there and is a reparse point.
bool IsLinkEntry(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Turns the empty directory `junction` into a junction to the directory
// `target` (absolute). Returns why the system would not, or "".
std::string MakeJunction(const std::wstring& junction, const std::wstring& target) {
  // REPARSE_DATA_BUFFER's mount-point form, which only the driver kit's
  // headers declare: the header, then byte offsets and lengths (no final
  // zero counted) of two names in the path buffer that follows, each name
  // stored with its zero. The substitute name is the NT form the file system
  // follows, the print name what tools show.
  struct MountPointHeader {
    DWORD tag;
    WORD data_length;  // the bytes after tag, data_length and reserved
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
  };
  static_assert(sizeof(MountPointHeader) == 16);
  const std::wstring substitute = L"\\??\\" + target;
  const std::wstring names = substitute + L'\0' + target + L'\0';
  MountPointHeader header{};
  header.tag = IO_REPARSE_TAG_MOUNT_POINT;
  header.substitute_offset = 0;
  header.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
  header.print_length = static_cast<WORD>(target.size() * sizeof(wchar_t));
  header.data_length = static_cast<WORD>(8 + names.size() * sizeof(wchar_t));
  std::string buffer(reinterpret_cast<const char*>(&header), sizeof(header));
  buffer.append(reinterpret_cast<const char*>(names.data()), names.size() * sizeof(wchar_t));

  if (!CreateDirectoryW(junction.c_str(), nullptr)) {
    return "CreateDirectoryW failed, error " + std::to_string(GetLastError());
  }
  // Opened as the directory itself, for writing its reparse data.
  const HANDLE directory =
      CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    return "the directory cannot be opened for its reparse data, error " +
           std::to_string(GetLastError());
  }
  DWORD returned = 0;
  const BOOL set = DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), nullptr, 0, &returned,
                                   nullptr);
  const DWORD error = GetLastError();
  CloseHandle(directory);
  if (!set) return "FSCTL_SET_REPARSE_POINT refused, error " + std::to_string(error);
  if (!IsLinkEntry(junction)) return "FSCTL_SET_REPARSE_POINT succeeded, yet no junction exists";
  return "";
}

// Makes `link` in the form asked for, pointing into `sandbox`. Returns why
// the system would not, or "".
std::string MakeLink(LinkForm form, const std::wstring& link, const Sandbox& sandbox) {
  const std::wstring directory = sandbox.Folder(L"directory");
  const std::wstring file = sandbox.root() + L"\\target.bin";
  sandbox.PlaceFile(file, "x");
  if (form == LinkForm::kJunction) return MakeJunction(link, directory);

  std::wstring target = file;
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (form == LinkForm::kToDirectory) {
    target = directory;
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  } else if (form == LinkForm::kFileLinkToDirectory) {
    target = directory;
  } else if (form == LinkForm::kDangling) {
    target = sandbox.root() + L"\\missing.bin";
  }
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return "CreateSymbolicLinkW refused, error " + std::to_string(GetLastError());
  }
  if (!IsLinkEntry(link)) return "CreateSymbolicLinkW reported success, yet no link exists";
  return "";
}

class NativeLinkTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(NativeLinkTest, ProbeFollowsTheLink) {
  const LinkCase& c = GetParam();
  Sandbox sandbox;
  const std::wstring link = sandbox.root() + L"\\link";
  const std::string refused = MakeLink(c.form, link, sandbox);
  if (!refused.empty()) GTEST_SKIP() << "the system made no link: " << refused;

  Win32FileProbe probe;
  const FileQuery query = QueryFile(U16(link), probe);
  EXPECT_EQ(query.is_file, c.is_file);
  if (c.is_file) return;
  EXPECT_NE(query.error, 0u);
  if (c.error != 0) {
    EXPECT_EQ(query.error, c.error);
  }
}

// A link to a directory, or a junction, leads to no program: the probe
// answers as for the directory itself.
constexpr LinkCase kLinkCases[] = {
    {"ToFile", LinkForm::kToFile, true, 0},
    {"ToDirectory", LinkForm::kToDirectory, false, ERROR_ACCESS_DENIED},
    {"FileLinkToDirectory", LinkForm::kFileLinkToDirectory, false, ERROR_ACCESS_DENIED},
    {"Dangling", LinkForm::kDangling, false, 0},
    {"Junction", LinkForm::kJunction, false, ERROR_ACCESS_DENIED},
};

INSTANTIATE_TEST_SUITE_P(Forms, NativeLinkTest, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FileProbeTest, SameFileComparesIdentityNotNames) {
  Sandbox sandbox;
  const std::wstring a = sandbox.root() + L"\\a.exe";
  const std::wstring b = sandbox.root() + L"\\b.exe";
  const std::wstring hard_link = sandbox.root() + L"\\hard.exe";
  sandbox.PlaceFile(a, "a");
  sandbox.PlaceFile(b, "a");
  ASSERT_TRUE(CreateHardLinkW(hard_link.c_str(), a.c_str(), nullptr));
  Win32FileProbe probe;

  EXPECT_TRUE(probe.SameFile(U16(a), U16(a)));
  EXPECT_TRUE(probe.SameFile(U16(a), U16(hard_link)));
  EXPECT_TRUE(probe.SameFile(U16(a), U16(sandbox.root() + L"\\.\\A.EXE")));
  EXPECT_FALSE(probe.SameFile(U16(a), U16(b)));
  EXPECT_FALSE(probe.SameFile(U16(a), U16(sandbox.root() + L"\\none.exe")));
}

// The port's answer: the table's text as the system gives it, or none.
TEST(SystemMessageTest, ThePortGivesTheTablesTextOrNone) {
  Win32MessagePort messages;
  const std::optional<std::u16string> text =
      messages.MessageTableText(ERROR_ACCESS_DENIED, kLanguageSystemChoice);
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->empty());
  EXPECT_EQ(messages.MessageTableText(0x2000FFFF, kLanguageSystemChoice), std::nullopt);
}

TEST(SystemMessageTest, MatchesTheSystemTableTrimmed) {
  Win32MessagePort messages;
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT}) {
    SCOPED_TRACE(code);
    const std::string message = ErrorCodeText(code, messages);
    EXPECT_EQ(message, e2e::ExpectedSystemMessage(code));
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message.back(), '\n');
    EXPECT_NE(message.back(), '\r');
  }
  EXPECT_EQ(ErrorCodeText(0, messages), "invalid argument");
  EXPECT_EQ(ErrorCodeText(0x2000FFFF, messages), "winapi error #536936447");
}

// The port's answers, which ReadVariable's rule reads: the three the rule
// tells apart, and a buffer too small.
TEST(EnvironmentTest, ThePortAnswersAsGetEnvironmentVariableWDoes) {
  Win32EnvironmentPort environment;
  char16_t buffer[8];
  SetEnvironmentVariableW(L"LAUNCHER_TEST_UNSET", nullptr);
  const VariableAnswer unset = environment.QueryVariable(u"LAUNCHER_TEST_UNSET", buffer, 8);
  EXPECT_EQ(unset.length, 0u);
  EXPECT_EQ(unset.error, static_cast<std::uint32_t>(ERROR_ENVVAR_NOT_FOUND));

  SetEnvironmentVariableW(L"LAUNCHER_TEST_EMPTY", L"");
  SetLastError(ERROR_ACCESS_DENIED);  // an error left over must not count
  const VariableAnswer empty = environment.QueryVariable(u"LAUNCHER_TEST_EMPTY", buffer, 8);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.error, 0u);

  SetEnvironmentVariableW(L"LAUNCHER_TEST_SHORT", L"abc");
  const VariableAnswer fits = environment.QueryVariable(u"LAUNCHER_TEST_SHORT", buffer, 8);
  EXPECT_EQ(fits.length, 3u);
  EXPECT_EQ(std::u16string(buffer, 3), u"abc");
  const VariableAnswer too_small = environment.QueryVariable(u"LAUNCHER_TEST_SHORT", buffer, 2);
  EXPECT_EQ(too_small.length, 4u);  // the room it needs, its zero counted
}

TEST(EnvironmentTest, ReadsUnsetEmptyAndOddValues) {
  Win32EnvironmentPort environment;
  SetEnvironmentVariableW(L"LAUNCHER_TEST_UNSET", nullptr);
  EXPECT_EQ(ReadVariable(u"LAUNCHER_TEST_UNSET", environment), std::nullopt);

  SetEnvironmentVariableW(L"LAUNCHER_TEST_EMPTY", L"");
  EXPECT_EQ(ReadVariable(u"launcher_test_empty", environment), std::u16string());

  const std::u16string odd = std::u16string(u"x") + char16_t(0xDC00) + u"y";
  SetEnvironmentVariableW(L"LAUNCHER_TEST_ODD", reinterpret_cast<const wchar_t*>(odd.c_str()));
  EXPECT_EQ(ReadVariable(u"Launcher_Test_Odd", environment), odd);

  const std::wstring long_value(32000, L'p');
  SetEnvironmentVariableW(L"LAUNCHER_TEST_LONG", long_value.c_str());
  EXPECT_EQ(ReadVariable(u"LAUNCHER_TEST_LONG", environment), U16(long_value));
}

TEST(EnvironmentTest, FoldsNamesAsTheSystemComparesThem) {
  Win32EnvironmentPort environment;
  EXPECT_EQ(FoldVariableName(u"Path", environment), u"PATH");
  EXPECT_EQ(FoldVariableName(u"=c:", environment), u"=C:");
  EXPECT_EQ(FoldVariableName(u"\u00E4x", environment), FoldVariableName(u"\u00C4X", environment));
  EXPECT_EQ(FoldVariableName(u"\u03C3", environment), FoldVariableName(u"\u03A3", environment));
  EXPECT_NE(FoldVariableName(u"\u00E4", environment), FoldVariableName(u"A", environment));
  const std::u16string lone = std::u16string(u"n") + char16_t(0xD800);
  EXPECT_EQ(FoldVariableName(lone, environment), std::u16string(u"N") + char16_t(0xD800));
}

TEST(EnvironmentTest, TheChildBlockCopiesTheProcessEnvironment) {
  SetEnvironmentVariableW(L"LAUNCHER_TEST_COPY", L"copied");
  Win32EnvironmentPort environment;
  const ChildEnvironment child = ChildEnvironmentBlock(environment);
  EXPECT_EQ(child.error, 0u);
  const std::u16string& block = child.block;
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block.substr(block.size() - 2), std::u16string(2, u'\0'));
  EXPECT_NE(block.find(std::u16string(u"\0LAUNCHER_TEST_COPY=copied\0", 27)),
            std::u16string::npos);
}

// `line` through the run's output port on `handle`.
void WriteToStandardOutput(HANDLE handle, const std::string& line) {
  Win32OutputPort port(handle);
  WriteLine(port, line);
}

// The port's own answers, which WriteLine's rule reads: a file has no
// console mode, a pipe is a pipe, and -1 is no handle.
TEST(StandardOutputTest, ThePortSaysWhatTheHandleIs) {
  EXPECT_FALSE(Win32OutputPort(INVALID_HANDLE_VALUE).HasHandle());
  EXPECT_TRUE(Win32OutputPort(nullptr).HasHandle());

  Sandbox sandbox;
  const HANDLE file = CreateFileW((sandbox.root() + L"\\kind.txt").c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_ALWAYS, 0, nullptr);
  Win32OutputPort on_file(file);
  EXPECT_FALSE(on_file.HasConsoleMode());
  EXPECT_FALSE(on_file.IsPipe());
  CloseHandle(file);

  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  Win32OutputPort on_pipe(write_end);
  EXPECT_TRUE(on_pipe.IsPipe());
  CloseHandle(read_end);
  CloseHandle(write_end);
}

// Writes through the output layer into a fresh file and reads it back.
std::string WrittenToFile(const std::string& line) {
  Sandbox sandbox;
  const std::wstring path = sandbox.root() + L"\\out.txt";
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
  WriteToStandardOutput(file, line);
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char buffer[256];
  DWORD got = 0;
  ReadFile(file, buffer, sizeof(buffer), &got, nullptr);
  CloseHandle(file);
  return std::string(buffer, got);
}

TEST(StandardOutputTest, FilesAndPipesGetTheBytes) {
  const std::string line = "Error opening browser: \xC3\x84 \xFF\n";
  EXPECT_EQ(WrittenToFile(line), line);

  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  WriteToStandardOutput(write_end, line);
  CloseHandle(write_end);
  char buffer[256];
  DWORD got = 0;
  ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr);
  CloseHandle(read_end);
  EXPECT_EQ(std::string(buffer, got), line);
}

TEST(StandardOutputTest, NoHandleNullAndBrokenHandlesAreSurvived) {
  SetLastError(12345);
  WriteToStandardOutput(INVALID_HANDLE_VALUE, "nothing\n");
  EXPECT_EQ(GetLastError(), 12345u) << "no call may be made for handle -1";

  WriteToStandardOutput(nullptr, "fails quietly\n");

  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  CloseHandle(read_end);
  WriteToStandardOutput(write_end, "closed pipe\n");
  CloseHandle(write_end);

  const HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
  WriteToStandardOutput(null_device, "into the void\n");
  CloseHandle(null_device);
}

// Each argument after a fixed first word comes back from the system's own
// parser unchanged.
TEST(CommandLineTest, RoundTripsThroughCommandLineToArgvW) {
  const std::vector<std::u16string> arguments = {
      u"url.dll,FileProtocolHandler", u"https://www.example.com/", u"", u"a b", u"a\tb",
      u"a\"b", u"a\\\"b", u"a\\\\\"b", u"a\\b", u"trailing\\", u"a b\\", u"a b\\\\",
      u"\"", u"\"\"", u"\"a b\"", u"C:\\Program Files\\x\\", u"\\\\server\\share\\",
      u"\u00C4 \U0001F600", u" ", u"\\", u"\\\"", u"  two  spaces  "};
  std::vector<std::u16string> with_first = {u"rundll32"};
  with_first.insert(with_first.end(), arguments.begin(), arguments.end());
  const std::u16string line = BuildCommandLine(with_first);

  int count = 0;
  LPWSTR* parsed = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(count, static_cast<int>(with_first.size()));
  for (int i = 1; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(parsed[i])), with_first[i]);
  }
  LocalFree(parsed);
}

TEST(StartChildTest, AMissingImageFailsAtCreation) {
  Sandbox sandbox;
  const std::u16string image = U16(sandbox.root() + L"\\none.exe");
  const std::optional<StartFailure> failure =
      Win32StartPort().StartChild(image, u"rundll32", std::u16string(u"A=1\0\0", 5));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->step, StartFailure::Step::kCreate);
  EXPECT_NE(failure->error, 0u);
}

// The whole run in this process, with standard output on a file and a PATH
// that finds nothing.
TEST(RunLauncherTest, AddsTheDialogSuppressionsAndWritesTheLineOnce) {
  Sandbox sandbox;
  const std::wstring path = sandbox.root() + L"\\out.txt";
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr,
                                  CREATE_ALWAYS, 0, nullptr);
  const HANDLE saved_output = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  Win32EnvironmentPort environment;
  const std::optional<std::u16string> saved_path = ReadVariable(u"PATH", environment);
  SetEnvironmentVariableW(L"PATH", sandbox.Folder(L"empty").c_str());
  const UINT saved_mode = SetErrorMode(SEM_NOALIGNMENTFAULTEXCEPT);

  RunLauncher();

  const UINT mode = GetErrorMode();
  SetErrorMode(saved_mode);
  SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
  SetEnvironmentVariableW(L"PATH", saved_path ? reinterpret_cast<const wchar_t*>(saved_path->c_str())
                                              : nullptr);
  EXPECT_EQ(mode, static_cast<UINT>(SEM_NOALIGNMENTFAULTEXCEPT | 0x8003));

  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char buffer[256];
  DWORD got = 0;
  ReadFile(file, buffer, sizeof(buffer), &got, nullptr);
  CloseHandle(file);
  EXPECT_EQ(std::string(buffer, got),
            "Error opening browser: exec: \"rundll32\": executable file not found in %PATH%\n");
}

}  // namespace
}  // namespace launcher::win32
