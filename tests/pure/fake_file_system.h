// An in-memory file system for the search rules: paths match exactly, and
// every probe is recorded so that tests can check the probing order.
#ifndef TESTS_PURE_FAKE_FILE_SYSTEM_H_
#define TESTS_PURE_FAKE_FILE_SYSTEM_H_

#include <map>
#include <string>
#include <vector>

#include "launcher/exec_search.h"

namespace launcher::test_support {

inline constexpr std::uint32_t kFakeNotFound = 2;      // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kFakeIsDirectory = 5;   // ERROR_ACCESS_DENIED

class FakeFileSystem : public FileProbe {
 public:
  // Files with the same identity are one file reached by two paths.
  void AddFile(const std::u16string& path, int identity = 0) {
    entries_[path] = identity == 0 ? ++next_identity_ : identity;
  }
  void AddDirectory(const std::u16string& path) { entries_[path] = kDirectory; }
  void Remove(const std::u16string& path) { entries_.erase(path); }

  FileQuery Probe(const std::u16string& path) override {
    probed.push_back(path);
    const auto found = entries_.find(path);
    if (found == entries_.end()) return {false, kFakeNotFound};
    if (found->second == kDirectory) return {false, kFakeIsDirectory};
    return {true, 0};
  }

  bool SameFile(const std::u16string& a, const std::u16string& b) override {
    const auto found_a = entries_.find(a);
    const auto found_b = entries_.find(b);
    return found_a != entries_.end() && found_b != entries_.end() &&
           found_a->second != kDirectory && found_a->second == found_b->second;
  }

  std::vector<std::u16string> probed;

 private:
  static constexpr int kDirectory = -1;
  std::map<std::u16string, int> entries_;
  int next_identity_ = 1000;
};

}  // namespace launcher::test_support

#endif  // TESTS_PURE_FAKE_FILE_SYSTEM_H_
