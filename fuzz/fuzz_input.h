// Turns a fuzzer's bytes into the UTF-16 text the rules take: pairs of
// bytes are units (so unpaired surrogates come up as often as anything
// else), and a zero unit separates fields.
#ifndef FUZZ_FUZZ_INPUT_H_
#define FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace launcher::fuzz {

inline std::vector<std::u16string> Fields(const std::uint8_t* data, std::size_t size) {
  std::vector<std::u16string> fields(1);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(unit);
    }
  }
  return fields;
}

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  __builtin_trap();
}

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::launcher::fuzz::Fail(#condition); \
  } while (0)

}  // namespace launcher::fuzz

#endif  // FUZZ_FUZZ_INPUT_H_
