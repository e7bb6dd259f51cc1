#include "launcher/environment_block.h"

#include <cstddef>
#include <algorithm>

namespace launcher {

std::u16string FoldVariableName(std::u16string_view name, NameCasing& casing) {
  for (const char16_t c : name) {
    if (c >= 0x80) return casing.UpperCase(name).value_or(std::u16string(name));
  }
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return folded;
}

std::u16string_view EnvironmentEntryName(std::u16string_view entry) {
  const std::size_t equals = entry.find(u'=', entry.empty() || entry[0] != u'=' ? 0 : 1);
  if (equals == std::u16string_view::npos) return {};
  return entry.substr(0, equals);
}

std::size_t EnvironmentBlockLength(const char16_t* block) {
  std::size_t at = 0;
  while (block[at] != u'\0') at += std::u16string_view(block + at).size() + 1;
  return at + 1;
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
                                     std::u16string_view own_systemroot, NameCasing& casing) {
  std::vector<std::u16string> keys(entries.size());
  std::vector<std::size_t> named;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::u16string_view name = EnvironmentEntryName(entries[i]);
    if (name.empty()) continue;
    keys[i] = FoldVariableName(name, casing);
    named.push_back(i);
  }
  // Sorted by name, then by position, each name's entries stand together
  // with its last one at the end: that one survives, the others go. A heap
  // sort: n log n at worst, as std::sort, in a fraction of std::sort's
  // code (the order is total, so any sort gives the same result).
  const auto before = [&keys](std::size_t a, std::size_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
  };
  std::make_heap(named.begin(), named.end(), before);
  std::sort_heap(named.begin(), named.end(), before);
  std::vector<bool> replaced(entries.size(), false);
  for (std::size_t k = 0; k + 1 < named.size(); ++k) {
    if (keys[named[k]] == keys[named[k + 1]]) replaced[named[k]] = true;
  }
  const std::u16string systemroot = FoldVariableName(u"SYSTEMROOT", casing);
  bool has_systemroot = false;

  std::u16string block;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty() || replaced[i]) continue;
    has_systemroot = has_systemroot || keys[i] == systemroot;
    block.append(entries[i]);
    block.push_back(u'\0');
  }
  if (!has_systemroot) {
    block.append(u"SYSTEMROOT=");
    block.append(own_systemroot);
    block.push_back(u'\0');
  }
  block.push_back(u'\0');
  return block;
}

}  // namespace launcher
