// The executable search: which file runs when the program asks for a bare
// name such as "rundll32". Pure: every input (environment values, the file
// system) comes in through parameters, so tables of cases can drive it.
#ifndef LAUNCHER_EXEC_SEARCH_H_
#define LAUNCHER_EXEC_SEARCH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher {

// The three environment values that steer the search, as read from the
// process. Names and values are UTF-16 and kept as they are (they may hold
// unpaired surrogates).
struct SearchEnvironment {
  std::optional<std::u16string> path_ext;  // PATHEXT
  std::optional<std::u16string> path;      // PATH
  bool no_default_current_directory = false;  // NoDefaultCurrentDirectoryInExePath exists
};

// What one file query found.
struct FileQuery {
  bool is_file = false;    // exists and is not a directory
  std::uint32_t error = 0;  // the Windows error code when !is_file
};

// What the system said of one path's attributes.
struct FileAttributes {
  bool known = false;       // the system could tell
  std::uint32_t bits = 0;   // FILE_ATTRIBUTE_* (windows_values.h), when known
  std::uint32_t error = 0;  // the Windows error code, when not known
};

// The file system's answers, asked by QueryFile and the search.
// Implemented over Win32 in the program and by an in-memory table in the
// tests.
class FileProbe {
 public:
  // The attributes of `path` itself: a final symbolic link or junction is
  // not followed.
  virtual FileAttributes Attributes(const std::u16string& path) = 0;
  // The attributes of what `path` leads to, every link on the way followed
  // (a dangling link has none).
  virtual FileAttributes TargetAttributes(const std::u16string& path) = 0;
  // True when both paths name the same file (same volume, same file index),
  // each examined without following a final symbolic link.
  virtual bool SameFile(const std::u16string& a, const std::u16string& b) = 0;

 protected:
  // Never deleted through the port: no virtual destructor to carry.
  ~FileProbe() = default;
};

// Whether `path` names an existing file that is not a directory, symbolic
// links followed. A reparse point's own attributes (a link's, a
// junction's) say nothing of what it leads to, so for one the target's
// decide. A directory is no program: it reads as ERROR_ACCESS_DENIED, what
// Windows itself answers when one is opened as a file.
FileQuery QueryFile(const std::u16string& path, FileProbe& probe);

struct SearchFailure {
  enum class Kind {
    kNotFound,                    // no match anywhere
    kRelativeToCurrentDirectory,  // only a relative or current-directory match
    kFileDoesNotExist,            // a direct probe found nothing
    kFileQueryFailed,             // the same, with an empty extension list
  };
  Kind kind;
  std::u16string name;             // the name that was searched for
  std::uint32_t system_error = 0;  // the failed query's code, kFileQueryFailed only
};

// Either the located path or the failure.
struct SearchResult {
  std::u16string path;
  std::optional<SearchFailure> failure;
  // The extension list was empty: when the located file is probed again
  // and gone, the failure is the query's own (see DirectProbeFailure).
  // Carried here so that PATHEXT is parsed once.
  bool no_extensions = false;

  bool ok() const { return !failure.has_value(); }
  static SearchResult Found(std::u16string path, bool no_extensions) {
    return {std::move(path), std::nullopt, no_extensions};
  }
  static SearchResult Failed(SearchFailure failure) { return {{}, std::move(failure)}; }
};

// PATHEXT as a list of lower-case extensions with their dots, in order,
// duplicates kept. Unset or empty gives ".com", ".exe", ".bat", ".cmd"; a
// value made only of separators gives an empty list.
std::vector<std::u16string> ParseExtensionList(const std::optional<std::u16string>& path_ext);

// PATH split at each ";" outside double quotes, quotes then removed; empty
// items are kept. An empty value has no items.
std::vector<std::u16string> SplitSearchPath(std::u16string_view path);

// Lexical clean-up: "/" becomes "\", repeated separators collapse, "." and
// ".." elements are resolved. The volume (drive or \\server\share) is kept.
std::u16string CleanPath(std::u16string_view path);

// A directory from the search list joined with a file name and cleaned. An
// empty directory yields the name alone and a bare drive ("C:") stays
// drive-relative ("C:name").
std::u16string JoinPath(std::u16string_view directory, std::u16string_view name);

// A reserved device name (CON, NUL, COM1, ...), a path that begins with two
// slashes, or a volume name followed by a separator.
bool IsAbsolutePath(std::u16string_view path);

// True when there is a "." after the last ":", "\" or "/".
bool HasExtension(std::u16string_view name);

// Why a direct probe of `name` found nothing: "file does not exist", or,
// with an empty extension list, the failed query's own error.
SearchFailure DirectProbeFailure(std::u16string name, bool no_extensions, std::uint32_t error);

// Locates `name`. A name with ":", "\" or "/" is probed directly; a bare name
// is looked for in the current directory (unless turned off) and along the
// search list, and only an absolute search-list match is accepted, as
// decided in the .cc file.
SearchResult FindExecutable(std::u16string_view name, const SearchEnvironment& environment,
                            FileProbe& probe);

}  // namespace launcher

#endif  // LAUNCHER_EXEC_SEARCH_H_
