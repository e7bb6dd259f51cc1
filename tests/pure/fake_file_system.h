// An in-memory file system for the search rules: paths match exactly, and
// every question is recorded so that tests can check the probing order.
#ifndef TESTS_PURE_FAKE_FILE_SYSTEM_H_
#define TESTS_PURE_FAKE_FILE_SYSTEM_H_

#include <map>
#include <string>
#include <vector>

#include "launcher/exec_search.h"

namespace launcher::test_support {

inline constexpr std::uint32_t kFakeNotFound = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kFakeFileBits = 0x20;  // FILE_ATTRIBUTE_ARCHIVE, as a file has

class FakeFileSystem : public FileProbe {
 public:
  // Files with the same identity are one file reached by two paths.
  void AddFile(const std::u16string& path, int identity = 0) {
    entries_[path] = {Kind::kFile, identity == 0 ? ++next_identity_ : identity, {}};
  }
  void AddDirectory(const std::u16string& path) { entries_[path] = {Kind::kDirectory, 0, {}}; }
  // A symbolic link to `target`; `directory` makes it a directory link or
  // a junction, whose own attributes say "directory" too.
  void AddLink(const std::u16string& path, const std::u16string& target, bool directory = false) {
    entries_[path] = {directory ? Kind::kDirectoryLink : Kind::kLink, ++next_identity_, target};
  }
  void Remove(const std::u16string& path) { entries_.erase(path); }

  FileAttributes Attributes(const std::u16string& path) override {
    probed.push_back(path);
    const auto found = entries_.find(path);
    if (found == entries_.end()) return {false, 0, kFakeNotFound};
    return {true, OwnBits(found->second.kind), 0};
  }

  FileAttributes TargetAttributes(const std::u16string& path) override {
    followed.push_back(path);
    std::u16string at = path;
    for (int hop = 0; hop < 8; ++hop) {
      const auto found = entries_.find(at);
      if (found == entries_.end()) return {false, 0, kFakeNotFound};
      const Entry& entry = found->second;
      if (entry.kind != Kind::kLink && entry.kind != Kind::kDirectoryLink) {
        return {true, OwnBits(entry.kind), 0};
      }
      at = entry.target;
    }
    return {false, 0, 1921};  // ERROR_CANT_RESOLVE_FILENAME: too many links
  }

  bool SameFile(const std::u16string& a, const std::u16string& b) override {
    const auto found_a = entries_.find(a);
    const auto found_b = entries_.find(b);
    return found_a != entries_.end() && found_b != entries_.end() &&
           found_a->second.kind != Kind::kDirectory &&
           found_a->second.identity == found_b->second.identity;
  }

  // Each path whose own attributes were asked for, in order; and each path
  // followed to its target.
  std::vector<std::u16string> probed;
  std::vector<std::u16string> followed;

 private:
  enum class Kind { kFile, kDirectory, kLink, kDirectoryLink };
  struct Entry {
    Kind kind;
    int identity;
    std::u16string target;
  };
  static std::uint32_t OwnBits(Kind kind) {
    switch (kind) {
      case Kind::kFile: return kFakeFileBits;
      case Kind::kDirectory: return 0x10;              // FILE_ATTRIBUTE_DIRECTORY
      case Kind::kLink: return 0x400 | kFakeFileBits;  // FILE_ATTRIBUTE_REPARSE_POINT
      case Kind::kDirectoryLink: return 0x400 | 0x10;
    }
    return 0;
  }
  std::map<std::u16string, Entry> entries_;
  int next_identity_ = 1000;
};

}  // namespace launcher::test_support

#endif  // TESTS_PURE_FAKE_FILE_SYSTEM_H_
