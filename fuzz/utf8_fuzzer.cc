// UTF-8 decoding: valid UTF-16 out, and one U+FFFD for every byte that is
// not part of a well-formed sequence, checked against a decoder written the
// other way round (from code point ranges, not byte tables).
#include "fuzz/fuzz_input.h"
#include "launcher/text.h"

namespace {

std::u16string ReferenceDecode(const std::uint8_t* data, std::size_t size) {
  std::u16string out;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t lead = data[at];
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    bool good = length > 0 && lead < 0xF8 && at + length <= size;
    for (std::size_t i = 1; good && i < length; ++i) {
      good = (data[at + i] & 0xC0) == 0x80;
      code_point = (code_point << 6) | (data[at + i] & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    good = good && code_point >= smallest[length] && code_point <= 0x10FFFF &&
           !(code_point >= 0xD800 && code_point <= 0xDFFF);
    if (!good) {
      out.push_back(u'\uFFFD');
      ++at;
      continue;
    }
    if (code_point >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code_point));
    }
    at += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string text = DecodeUtf8(bytes);
  FUZZ_CHECK(text == ReferenceDecode(data, size));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i])) {
      FUZZ_CHECK(i + 1 < text.size() && IsLowSurrogate(text[i + 1]));
      ++i;
    } else {
      FUZZ_CHECK(!IsLowSurrogate(text[i]));
    }
  }
  // Valid text survives the way back unchanged.
  if (text.find(u'\uFFFD') == std::u16string::npos) FUZZ_CHECK(EncodeUtf8(text) == bytes);
  return 0;
}
