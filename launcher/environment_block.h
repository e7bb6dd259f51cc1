// The environment the child receives: a copy of the program's own, with
// duplicate names settled and SYSTEMROOT guaranteed.
#ifndef LAUNCHER_ENVIRONMENT_BLOCK_H_
#define LAUNCHER_ENVIRONMENT_BLOCK_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The system's own upper-casing of a variable name. Windows compares names
// ordinally, ignoring case beyond ASCII too, so for a name beyond ASCII the
// system is asked; the tests stand in for it.
class NameCasing {
 public:
  // `name` upper-cased unit for unit as the system compares names, or
  // nullopt when the system cannot.
  virtual std::optional<std::u16string> UpperCase(std::u16string_view name) = 0;

 protected:
  // Never deleted through the port: no virtual destructor to carry.
  ~NameCasing() = default;
};

// The key a variable name is compared by. A name of ASCII alone has its
// letters upper-cased here, and the system is not asked; any other name
// is upper-cased by the system, or, when the system cannot, compared as
// written.
std::u16string FoldVariableName(std::u16string_view name, NameCasing& casing);

// The name of an entry: up to its first "=", or, for an entry that begins
// with "=" (the per-drive directories "=C:=C:\x"), up to the next "=". Empty
// when the entry has no such "=".
std::u16string_view EnvironmentEntryName(std::u16string_view entry);

// The units of a block as GetEnvironmentStringsW returns it (entries ended
// by a zero, the block by one more), that last zero included.
std::size_t EnvironmentBlockLength(const char16_t* block);

// Splits such a block into its entries.
std::vector<std::u16string_view> SplitEnvironmentBlock(const char16_t* block);

// Builds the block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT:
//   - entries keep the order of `entries`, unsorted;
//   - of entries whose names fold alike (FoldVariableName), only the last
//     survives;
//   - entries with no name are kept, empty entries dropped;
//   - with no SYSTEMROOT entry, "SYSTEMROOT=" + `own_systemroot` is appended;
//   - each entry ends with a zero and the block with one more.
// Text is copied unit for unit, unpaired surrogates included.
std::u16string BuildEnvironmentBlock(const std::vector<std::u16string_view>& entries,
                                     std::u16string_view own_systemroot, NameCasing& casing);

}  // namespace launcher

#endif  // LAUNCHER_ENVIRONMENT_BLOCK_H_
