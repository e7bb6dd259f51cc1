#include "launcher/exec_search.h"

#include <cstddef>

#include "launcher/text.h"
#include "launcher/windows_values.h"

namespace launcher {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsAsciiLetter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Length of the leading volume name: "C:" or "\\server\share" (either
// slash). Two leading slashes with no share still count, so that cleaning
// never turns a network path into a rooted one.
std::size_t VolumeNameLength(std::u16string_view path) {
  if (path.size() >= 2 && path[1] == u':' && IsAsciiLetter(path[0])) return 2;
  if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
      !IsSeparator(path[2])) {
    std::size_t at = 2;
    while (at < path.size() && !IsSeparator(path[at])) ++at;  // server
    if (at == path.size()) return at;
    ++at;
    while (at < path.size() && !IsSeparator(path[at])) ++at;  // share
    return at;
  }
  return 0;
}

bool IsReservedDeviceName(std::u16string_view path) {
  for (std::u16string_view device : {u"CON", u"PRN", u"AUX", u"NUL"}) {
    if (EqualsIgnoringAsciiCase(path, device)) return true;
  }
  if (path.size() == 4 && path[3] >= u'1' && path[3] <= u'9') {
    const std::u16string_view stem = path.substr(0, 3);
    return EqualsIgnoringAsciiCase(stem, u"COM") || EqualsIgnoringAsciiCase(stem, u"LPT");
  }
  return false;
}

// The outcome of probing one candidate name with the extension list.
struct ProbeOutcome {
  std::optional<std::u16string> match;
  std::uint32_t last_error = 0;
};

ProbeOutcome ProbeCandidate(const std::u16string& candidate,
                            const std::vector<std::u16string>& extensions, FileProbe& probe) {
  if (extensions.empty()) {
    const FileQuery query = QueryFile(candidate, probe);
    if (query.is_file) return {candidate, 0};
    return {std::nullopt, query.error};
  }
  if (HasExtension(candidate) && QueryFile(candidate, probe).is_file) return {candidate, 0};
  for (const std::u16string& extension : extensions) {
    std::u16string with_extension = candidate + extension;
    if (QueryFile(with_extension, probe).is_file) return {std::move(with_extension), 0};
  }
  return {};
}

}  // namespace

FileQuery QueryFile(const std::u16string& path, FileProbe& probe) {
  FileAttributes attributes = probe.Attributes(path);
  if (attributes.known && (attributes.bits & kFileAttributeReparsePoint) != 0) {
    attributes = probe.TargetAttributes(path);
  }
  if (!attributes.known) return {false, attributes.error};
  if ((attributes.bits & kFileAttributeDirectory) != 0) return {false, kErrorAccessDenied};
  return {true, 0};
}

std::vector<std::u16string> ParseExtensionList(const std::optional<std::u16string>& path_ext) {
  if (!path_ext || path_ext->empty()) return {u".com", u".exe", u".bat", u".cmd"};
  std::vector<std::u16string> extensions;
  std::u16string item;
  const auto flush = [&] {
    if (item.empty()) return;
    if (item.front() != u'.') item.insert(item.begin(), u'.');
    extensions.push_back(std::move(item));
    item.clear();
  };
  for (const char16_t c : *path_ext) {
    if (c == u';') {
      flush();
    } else {
      item.push_back(AsciiLower(c));
    }
  }
  flush();
  return extensions;
}

std::vector<std::u16string> SplitSearchPath(std::u16string_view path) {
  std::vector<std::u16string> items;
  if (path.empty()) return items;
  std::u16string item;
  bool quoted = false;
  for (const char16_t c : path) {
    if (c == u'"') {
      quoted = !quoted;  // quotes only group; they never reach the item
    } else if (c == u';' && !quoted) {
      items.push_back(std::move(item));
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  items.push_back(std::move(item));
  return items;
}

std::u16string CleanPath(std::u16string_view path) {
  const std::size_t volume_length = VolumeNameLength(path);
  std::u16string volume(path.substr(0, volume_length));
  for (char16_t& c : volume) {
    if (c == u'/') c = u'\\';
  }
  const std::u16string_view rest = path.substr(volume_length);
  const bool rooted = !rest.empty() && IsSeparator(rest.front());

  std::vector<std::u16string_view> elements;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = at;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::u16string_view element = rest.substr(at, end - at);
    if (element.empty() || element == u".") {
      // nothing to keep
    } else if (element == u"..") {
      if (!elements.empty() && elements.back() != u"..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb
      }
    } else {
      elements.push_back(element);
    }
    at = end + 1;
  }

  std::u16string cleaned = volume;
  if (rooted) cleaned.push_back(u'\\');
  // "x\..\C:\y" must not come out as the absolute "C:\y": a relative path
  // stays relative.
  if (volume_length == 0 && !rooted && !elements.empty() &&
      VolumeNameLength(elements.front()) == 2) {
    cleaned.append(u".\\");
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) cleaned.push_back(u'\\');
    cleaned.append(elements[i]);
  }
  if (cleaned.empty()) cleaned.push_back(u'.');
  return cleaned;
}

std::u16string JoinPath(std::u16string_view directory, std::u16string_view name) {
  if (directory.empty()) return CleanPath(name);
  std::u16string joined(directory);
  // "C:" joined with a name must stay drive-relative ("C:name"), never
  // become the root of the drive.
  const bool bare_drive = VolumeNameLength(directory) == 2 && directory.size() == 2;
  if (!bare_drive) joined.push_back(u'\\');
  joined.append(name);
  return CleanPath(joined);
}

bool IsAbsolutePath(std::u16string_view path) {
  if (IsReservedDeviceName(path)) return true;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  const std::size_t volume_length = VolumeNameLength(path);
  return volume_length > 0 && volume_length < path.size() && IsSeparator(path[volume_length]);
}

bool HasExtension(std::u16string_view name) {
  const std::size_t last_separator = name.find_last_of(u":\\/");
  const std::size_t dot = name.find_last_of(u'.');
  if (dot == std::u16string_view::npos) return false;
  return last_separator == std::u16string_view::npos || dot > last_separator;
}

SearchFailure DirectProbeFailure(std::u16string name, bool no_extensions, std::uint32_t error) {
  if (no_extensions) return {SearchFailure::Kind::kFileQueryFailed, std::move(name), error};
  return {SearchFailure::Kind::kFileDoesNotExist, std::move(name)};
}

// The search, in the order the decisions are made:
//   1. A name with ":", "\" or "/" is probed as it stands and nothing else is
//      looked at.
//   2. Unless NoDefaultCurrentDirectoryInExePath exists, the name is probed
//      in the current directory; a match is only remembered.
//   3. Each search-list item joined with the name is probed; the first item
//      with a match ends the list.
//   4. The search-list match wins only when its path is absolute and it is
//      either alone or the very file the current directory holds. Anything
//      found only relatively is refused: running a program planted in the
//      current directory is the classic hijack this guards against.
SearchResult FindExecutable(std::u16string_view name, const SearchEnvironment& environment,
                            FileProbe& probe) {
  const std::vector<std::u16string> extensions = ParseExtensionList(environment.path_ext);
  const bool no_extensions = extensions.empty();
  const std::u16string name_text(name);

  if (name.find_first_of(u":\\/") != std::u16string_view::npos) {
    ProbeOutcome direct = ProbeCandidate(name_text, extensions, probe);
    if (direct.match) return SearchResult::Found(std::move(*direct.match), no_extensions);
    return SearchResult::Failed(DirectProbeFailure(name_text, no_extensions, direct.last_error));
  }

  std::optional<std::u16string> current_directory_match;
  if (!environment.no_default_current_directory) {
    current_directory_match = ProbeCandidate(name_text, extensions, probe).match;
  }

  std::optional<std::u16string> search_list_match;
  for (const std::u16string& item : SplitSearchPath(environment.path.value_or(u""))) {
    ProbeOutcome outcome = ProbeCandidate(JoinPath(item, name), extensions, probe);
    if (outcome.match) {
      search_list_match = std::move(outcome.match);
      break;
    }
  }

  const SearchFailure relative{SearchFailure::Kind::kRelativeToCurrentDirectory, name_text};
  if (search_list_match && !IsAbsolutePath(*search_list_match)) {
    return SearchResult::Failed(relative);
  }
  if (current_directory_match) {
    if (search_list_match && probe.SameFile(*current_directory_match, *search_list_match)) {
      return SearchResult::Found(std::move(*search_list_match), no_extensions);
    }
    return SearchResult::Failed(relative);
  }
  if (search_list_match) return SearchResult::Found(std::move(*search_list_match), no_extensions);
  return SearchResult::Failed({SearchFailure::Kind::kNotFound, name_text});
}

}  // namespace launcher
