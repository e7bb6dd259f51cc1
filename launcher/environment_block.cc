#include "launcher/environment_block.h"

#include <cstddef>
#include <unordered_map>

namespace launcher {

std::u16string_view EnvironmentEntryName(std::u16string_view entry) {
  const std::size_t equals = entry.find(u'=', entry.empty() || entry[0] != u'=' ? 0 : 1);
  if (equals == std::u16string_view::npos) return {};
  return entry.substr(0, equals);
}

std::vector<std::u16string_view> SplitEnvironmentBlock(const char16_t* block) {
  std::vector<std::u16string_view> entries;
  if (block == nullptr) return entries;
  while (*block != u'\0') {
    const std::u16string_view entry(block);
    entries.push_back(entry);
    block += entry.size() + 1;
  }
  return entries;
}

std::u16string BuildEnvironmentBlock(const std::vector<std::u16string_view>& entries,
                                     std::u16string_view own_systemroot, NameFold fold) {
  // Index of the last entry of each folded name; that one survives.
  std::unordered_map<std::u16string, std::size_t> last_of_name;
  std::vector<std::u16string> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::u16string_view name = EnvironmentEntryName(entries[i]);
    if (name.empty()) continue;
    keys[i] = fold(name);
    last_of_name[keys[i]] = i;
  }

  std::u16string block;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty()) continue;
    if (!keys[i].empty() && last_of_name[keys[i]] != i) continue;
    block.append(entries[i]);
    block.push_back(u'\0');
  }
  if (last_of_name.find(fold(u"SYSTEMROOT")) == last_of_name.end()) {
    block.append(u"SYSTEMROOT=");
    block.append(own_systemroot);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace launcher
