// The child's environment block from any entries: names unique regardless
// of case (entries without a name aside), survivors in their order and
// unchanged (unpaired surrogates too), the last of each name kept, and
// SYSTEMROOT present.
#include <map>
#include <optional>

#include "fuzz/fuzz_input.h"
#include "launcher/environment_block.h"

namespace {

std::u16string AsciiUpper(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

// The system's casing, as ASCII upper-casing of any name: then every name
// folds as AsciiUpper says.
class AsciiCasing final : public launcher::NameCasing {
 public:
  std::optional<std::u16string> UpperCase(std::u16string_view name) override {
    return AsciiUpper(name);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  const std::vector<std::u16string> entries = fuzz::Fields(data, size);
  const std::vector<std::u16string_view> views(entries.begin(), entries.end());
  AsciiCasing casing;
  const std::u16string block = BuildEnvironmentBlock(views, u"C:\\Windows", casing);

  FUZZ_CHECK(block.size() >= 2 && block[block.size() - 1] == 0 && block[block.size() - 2] == 0);
  const std::vector<std::u16string_view> out = SplitEnvironmentBlock(block.c_str());
  // Everything up to the double zero was read: no entry is empty.
  std::size_t length = 0;
  for (const std::u16string_view entry : out) length += entry.size() + 1;
  FUZZ_CHECK(length + 1 == block.size());

  // Which input entry is the last of each name.
  std::map<std::u16string, std::size_t> last;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::u16string_view name = EnvironmentEntryName(entries[i]);
    if (!name.empty()) last[AsciiUpper(name)] = i;
  }
  const bool had_system_root = last.count(u"SYSTEMROOT") == 1;

  // The survivors, in input order, then SYSTEMROOT when it was missing.
  std::vector<std::u16string_view> expected;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty()) continue;
    const std::u16string_view name = EnvironmentEntryName(entries[i]);
    if (name.empty() || last[AsciiUpper(name)] == i) expected.push_back(entries[i]);
  }
  const std::u16string appended = u"SYSTEMROOT=C:\\Windows";
  if (!had_system_root) expected.push_back(appended);
  FUZZ_CHECK(out == expected);

  std::map<std::u16string, int> seen;
  for (const std::u16string_view entry : out) {
    const std::u16string_view name = EnvironmentEntryName(entry);
    if (!name.empty()) FUZZ_CHECK(++seen[AsciiUpper(name)] == 1);
  }
  return 0;
}
