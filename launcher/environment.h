// The process's environment as the run reads it: one variable, the three
// values that steer the search, and the block the child receives. The
// system answers through EnvironmentPort; every rule of the reading is
// here.
#ifndef LAUNCHER_ENVIRONMENT_H_
#define LAUNCHER_ENVIRONMENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/environment_block.h"
#include "launcher/exec_search.h"

namespace launcher {

// What one read of a variable answered, as GetEnvironmentVariableW gives
// it: the value's length when it fitted; the room it needs, its
// terminating zero counted, when it did not; or 0, with the system's
// error (0 when it set none).
struct VariableAnswer {
  std::uint32_t length = 0;
  std::uint32_t error = 0;
};

// A copy of the process's block as the system gave it (entries each ended
// by a zero, then one more zero, so never empty), or, empty, the system's
// error (0 when it set none).
struct ProcessEnvironment {
  std::u16string block;
  std::uint32_t error = 0;
};

// The process's environment. Implemented over Win32 in the program and by
// fakes in the tests.
class EnvironmentPort : public NameCasing {
 public:
  // One read of the variable `name` (names match regardless of case) into
  // `buffer`, which has room for `capacity` units.
  virtual VariableAnswer QueryVariable(const std::u16string& name, char16_t* buffer,
                                       std::uint32_t capacity) = 0;
  // The process's block as it is now.
  virtual ProcessEnvironment ReadProcessEnvironment() = 0;

 protected:
  ~EnvironmentPort() = default;
};

// The longest value the system documents for a variable, without its
// terminating zero.
inline constexpr std::uint32_t kVariableLimit = 32767;

// A variable's value: nullopt when it is unset (the system says
// ERROR_ENVVAR_NOT_FOUND), empty when it is set to nothing. The first read
// has room for any value within the system's limit, so one read is the
// rule. A longer value (only a raw environment block can carry one) gets
// one more read, with the room the system asked for; the value is then
// whatever the system gives. A second answer of "too small", an answer
// that asks for no more room than it had, or any other failure ends the
// reading too: the variable then counts as set and empty, the one answer
// that neither invents a value nor pretends it is unset.
std::optional<std::u16string> ReadVariable(const std::u16string& name,
                                           EnvironmentPort& environment);

// PATHEXT, PATH and NoDefaultCurrentDirectoryInExePath, read in that order:
// the last counts by being there, whatever its value (an unreadable one
// is there, and so turns the current directory off).
SearchEnvironment ReadSearchEnvironment(EnvironmentPort& environment);

// The environment block for the child, or why there is none.
struct ChildEnvironment {
  std::u16string block;
  std::uint32_t error = 0;  // nonzero when the process's block could not be read
};

// The child's block: BuildEnvironmentBlock over the process's block as it
// is now, with this process's own SYSTEMROOT for a block that lacks one.
// When the system gives no block, the error says why: the system's, or
// ERROR_NOT_ENOUGH_MEMORY when it set none (the block is memory the system
// could not give). No block of its own is made up instead (a child with
// only SYSTEMROOT would run in an environment nobody asked for); the run
// then starts nothing.
ChildEnvironment ChildEnvironmentBlock(EnvironmentPort& environment);

}  // namespace launcher

#endif  // LAUNCHER_ENVIRONMENT_H_
