// The environment the child receives: a copy of the program's own, with
// duplicate names settled and SYSTEMROOT guaranteed.
#ifndef LAUNCHER_ENVIRONMENT_BLOCK_H_
#define LAUNCHER_ENVIRONMENT_BLOCK_H_

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Maps a variable name to the key it is compared by. Windows compares names
// ordinally, ignoring case beyond ASCII too, so the program passes the
// system's own upper-casing; the tests pass a stand-in.
using NameFold = std::u16string (*)(std::u16string_view name);

// The name of an entry: up to its first "=", or, for an entry that begins
// with "=" (the per-drive directories "=C:=C:\x"), up to the next "=". Empty
// when the entry has no such "=".
std::u16string_view EnvironmentEntryName(std::u16string_view entry);

// Splits a block as GetEnvironmentStringsW returns it (entries ended by a
// zero, the block by one more) into its entries.
std::vector<std::u16string_view> SplitEnvironmentBlock(const char16_t* block);

// Builds the block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT:
//   - entries keep the order of `entries`, unsorted;
//   - of entries whose names fold alike, only the last survives;
//   - entries with no name are kept, empty entries dropped;
//   - with no SYSTEMROOT entry, "SYSTEMROOT=" + `own_systemroot` is appended;
//   - each entry ends with a zero and the block with one more.
// Text is copied unit for unit, unpaired surrogates included.
std::u16string BuildEnvironmentBlock(const std::vector<std::u16string_view>& entries,
                                     std::u16string_view own_systemroot, NameFold fold);

}  // namespace launcher

#endif  // LAUNCHER_ENVIRONMENT_BLOCK_H_
