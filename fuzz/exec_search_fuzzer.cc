// The executable search over any PATH, PATHEXT and set of files. Whatever it
// locates must be an absolute path of an existing file; it never crashes.
// Fields: flags, PATH, PATHEXT, then the files that exist.
#include <set>

#include "fuzz/fuzz_input.h"
#include "launcher/exec_search.h"

namespace launcher::fuzz {
namespace {

class SetProbe : public FileProbe {
 public:
  explicit SetProbe(std::set<std::u16string> files) : files_(std::move(files)) {}
  FileAttributes Attributes(const std::u16string& path) override {
    return files_.count(path) ? FileAttributes{true, 0x20, 0} : FileAttributes{false, 0, 2};
  }
  FileAttributes TargetAttributes(const std::u16string& path) override {
    return Attributes(path);
  }
  bool SameFile(const std::u16string& a, const std::u16string& b) override { return a == b; }

 private:
  std::set<std::u16string> files_;
};

}  // namespace
}  // namespace launcher::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  const std::vector<std::u16string> fields = fuzz::Fields(data, size);
  const char16_t flags = fields[0].empty() ? 0 : fields[0][0];
  SearchEnvironment environment;
  if (fields.size() > 1 && !(flags & 1)) environment.path = fields[1];
  if (fields.size() > 2 && !(flags & 2)) environment.path_ext = fields[2];
  environment.no_default_current_directory = flags & 4;
  std::set<std::u16string> files;
  for (std::size_t i = 3; i < fields.size(); ++i) files.insert(fields[i]);
  fuzz::SetProbe probe(files);

  const std::u16string name = (flags & 8) && fields.size() > 3 ? fields[3] : u"rundll32";
  const SearchResult result = FindExecutable(name, environment, probe);
  if (result.ok()) {
    FUZZ_CHECK(files.count(result.path) == 1);
    if (name.find_first_of(u":\\/") == std::u16string::npos) {
      FUZZ_CHECK(IsAbsolutePath(result.path));
    }
  } else {
    FUZZ_CHECK(result.failure->name == name);
  }
  // The helpers on their own, on the same text.
  for (const std::u16string& field : fields) {
    const std::u16string cleaned = CleanPath(field);
    FUZZ_CHECK(CleanPath(cleaned) == cleaned);
    SplitSearchPath(field);
    JoinPath(field, u"rundll32");
    IsAbsolutePath(field);
  }
  return 0;
}
