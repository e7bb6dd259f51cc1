/*
 * Reads the environment through the port: single variables for the executable search, and the
 * whole block for the child. Both paths rely on ReadVariable, which keeps unset apart from empty;
 * the child's path then folds the two together.
 */
#include "launcher/environment.h"

#include "launcher/windows_values.h"

namespace launcher {

std::optional<std::u16string> ReadVariable(const std::u16string& name,
                                           EnvironmentPort& environment) {
  std::u16string value(kVariableLimit + 1, u'\0');
  // A 32767-unit value fits the first buffer of 32768; an answer of 40000 makes the second pass
  // read with capacity 40000.
  for (int read = 0; read < 2; ++read) {
    const auto capacity = static_cast<std::uint32_t>(value.size());
    const VariableAnswer answer = environment.QueryVariable(name, value.data(), capacity);
    if (answer.length == 0) {
      if (answer.error == kErrorEnvironmentVariableNotFound) return std::nullopt;
      break;
    }
    // A fitted length leaves out the terminating zero, so it stays below capacity, and resizing
    // cuts off the zero and the unused room.
    if (answer.length < capacity) {
      value.resize(answer.length);
      return value;
    }
    // Too small: the length asked for counts the terminating zero, so an
    // answer of the room it had asks for nothing more.
    if (answer.length == capacity) break;
    value.assign(answer.length, u'\0');
  }
  return std::u16string();
}

SearchEnvironment ReadSearchEnvironment(EnvironmentPort& environment) {
  SearchEnvironment search;
  search.path_ext = ReadVariable(u"PATHEXT", environment);
  search.path = ReadVariable(u"PATH", environment);
  search.no_default_current_directory =
      ReadVariable(u"NoDefaultCurrentDirectoryInExePath", environment).has_value();
  return search;
}

ChildEnvironment ChildEnvironmentBlock(EnvironmentPort& environment) {
  const ProcessEnvironment process = environment.ReadProcessEnvironment();
  if (process.block.empty()) {
    return {{}, process.error != 0 ? process.error : kErrorNotEnoughMemory};
  }
  const std::u16string own_systemroot = ReadVariable(u"SYSTEMROOT", environment).value_or(u"");
  // The split entries are views, so process must outlive this call.
  return {BuildEnvironmentBlock(SplitEnvironmentBlock(process.block.c_str()), own_systemroot,
                                environment),
          0};
}

}  // namespace launcher
