#include "launcher/environment.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/windows_values.h"

namespace launcher {
namespace {

constexpr std::uint32_t kLimit = kVariableLimit + 1;  // the first read's room

// The system as a script of answers, one a read, and a few variables that
// answer as the system does. Every read is recorded, with the room it had.
class ScriptedEnvironment final : public EnvironmentPort {
 public:
  struct Read {
    std::u16string name;
    std::uint32_t capacity;
  };

  // Each read of a scripted name takes the next answer, with `value`
  // written into the buffer when the answer says it fitted.
  struct Answer {
    VariableAnswer answer;
    std::u16string value;
  };
  std::map<std::u16string, std::deque<Answer>> script;
  // Other names: set ones answer as the system does, the rest are unset.
  std::map<std::u16string, std::u16string> variables;
  ProcessEnvironment process{std::u16string(u"A=1\0\0", 5), 0};
  std::vector<Read> reads;
  int process_reads = 0;

  VariableAnswer QueryVariable(const std::u16string& name, char16_t* buffer,
                               std::uint32_t capacity) override {
    reads.push_back({name, capacity});
    const auto scripted = script.find(name);
    if (scripted != script.end() && !scripted->second.empty()) {
      const Answer next = scripted->second.front();
      scripted->second.pop_front();
      if (next.answer.length != 0 && next.answer.length < capacity) {
        std::copy(next.value.begin(), next.value.end(), buffer);
      }
      return next.answer;
    }
    const auto found = variables.find(name);
    if (found == variables.end()) return {0, kErrorEnvironmentVariableNotFound};
    const auto length = static_cast<std::uint32_t>(found->second.size());
    if (length >= capacity) return {length + 1, 0};
    std::copy(found->second.begin(), found->second.end(), buffer);
    return {length, 0};
  }

  ProcessEnvironment ReadProcessEnvironment() override {
    ++process_reads;
    return process;
  }

  // ASCII-only upper-casing stands in for the system's.
  std::optional<std::u16string> UpperCase(std::u16string_view name) override {
    std::u16string folded(name);
    for (char16_t& c : folded) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return folded;
  }
};

// The rule for one variable, answer by answer: what the reads come to, and
// the room each read had.
TEST(ReadVariableTest, OneReadIsTheRuleTwoTheMost) {
  struct Case {
    const char* name;
    std::vector<ScriptedEnvironment::Answer> answers;
    std::optional<std::u16string> value;
    std::vector<std::uint32_t> capacities;
  };
  const std::u16string long_value(40000, u'p');
  const Case cases[] = {
      {"a value", {{{5, 0}, u"C:\\x;"}}, u"C:\\x;", {kLimit}},
      {"unset", {{{0, kErrorEnvironmentVariableNotFound}, u""}}, std::nullopt, {kLimit}},
      {"set to nothing", {{{0, 0}, u""}}, u"", {kLimit}},
      {"unreadable: taken as set and empty", {{{0, kErrorNotEnoughMemory}, u""}}, u"",
       {kLimit}},
      {"the longest value the limit allows, in one read", {{{kVariableLimit, 0}, u""}},
       std::u16string(kVariableLimit, u'\0'), {kLimit}},
      {"too long: a second read with the room asked for",
       {{{40001, 0}, u""}, {{40000, 0}, long_value}}, long_value, {kLimit, 40001}},
      {"too long twice: empty", {{{40001, 0}, u""}, {{40002, 0}, u""}}, u"",
       {kLimit, 40001}},
      {"too long, then unreadable: empty", {{{40001, 0}, u""}, {{0, kErrorAccessDenied}, u""}},
       u"", {kLimit, 40001}},
      {"too long, then unset: unset", {{{40001, 0}, u""},
                                        {{0, kErrorEnvironmentVariableNotFound}, u""}},
       std::nullopt, {kLimit, 40001}},
      {"asks for the room it had: no second read, empty", {{{kLimit, 0}, u""}}, u"", {kLimit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEnvironment environment;
    environment.script[u"V"] = {c.answers.begin(), c.answers.end()};
    EXPECT_EQ(ReadVariable(u"V", environment), c.value);
    std::vector<std::uint32_t> capacities;
    for (const ScriptedEnvironment::Read& read : environment.reads) {
      capacities.push_back(read.capacity);
    }
    EXPECT_EQ(capacities, c.capacities);
  }
}

TEST(ReadSearchEnvironmentTest, ReadsTheThreeValuesInOrder) {
  struct Case {
    const char* name;
    std::map<std::u16string, std::u16string> variables;
    bool unreadable_no_default;
    SearchEnvironment search;
  };
  const Case cases[] = {
      {"none set", {}, false, {std::nullopt, std::nullopt, false}},
      {"all set", {{u"PATHEXT", u".EXE"}, {u"PATH", u"C:\\w"},
                   {u"NoDefaultCurrentDirectoryInExePath", u"1"}}, false,
       {u".EXE", u"C:\\w", true}},
      {"the switch set to nothing still counts",
       {{u"NoDefaultCurrentDirectoryInExePath", u""}}, false, {std::nullopt, std::nullopt, true}},
      {"the switch unreadable counts as set", {}, true, {std::nullopt, std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEnvironment environment;
    environment.variables = c.variables;
    if (c.unreadable_no_default) {
      environment.script[u"NoDefaultCurrentDirectoryInExePath"] = {{{0, kErrorAccessDenied}, u""}};
    }
    const SearchEnvironment search = ReadSearchEnvironment(environment);
    EXPECT_EQ(search.path_ext, c.search.path_ext);
    EXPECT_EQ(search.path, c.search.path);
    EXPECT_EQ(search.no_default_current_directory, c.search.no_default_current_directory);
    std::vector<std::u16string> names;
    for (const ScriptedEnvironment::Read& read : environment.reads) names.push_back(read.name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"PATHEXT", u"PATH",
                                                   u"NoDefaultCurrentDirectoryInExePath"}));
  }
}

// The child's block, from the process's block as the port reads it.
TEST(ChildEnvironmentBlockTest, IsBuiltFromTheProcessBlockOrSaysWhyNot) {
  struct Case {
    const char* name;
    ProcessEnvironment process;
    std::map<std::u16string, std::u16string> variables;
    ChildEnvironment child;
    bool systemroot_read;
  };
  const Case cases[] = {
      {"duplicates settled, SYSTEMROOT kept",
       {std::u16string(u"a=1\0SystemRoot=C:\\W\0A=2\0\0", 25), 0}, {{u"SYSTEMROOT", u"own"}},
       {std::u16string(u"SystemRoot=C:\\W\0A=2\0\0", 21), 0}, true},
      {"no SYSTEMROOT: this process's own appended",
       {std::u16string(u"A=1\0\0", 5), 0}, {{u"SYSTEMROOT", u"C:\\Windows"}},
       {std::u16string(u"A=1\0SYSTEMROOT=C:\\Windows\0\0", 27), 0}, true},
      {"no SYSTEMROOT anywhere: appended empty", {std::u16string(u"A=1\0\0", 5), 0}, {},
       {std::u16string(u"A=1\0SYSTEMROOT=\0\0", 17), 0}, true},
      {"an empty block", {std::u16string(1, u'\0'), 0}, {},
       {std::u16string(u"SYSTEMROOT=\0\0", 13), 0}, true},
      {"no block: the system's error", {u"", 1455}, {}, {u"", 1455}, false},
      {"no block and no error set: not enough memory", {u"", 0}, {},
       {u"", kErrorNotEnoughMemory}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEnvironment environment;
    environment.process = c.process;
    environment.variables = c.variables;
    const ChildEnvironment child = ChildEnvironmentBlock(environment);
    EXPECT_EQ(child.block, c.child.block);
    EXPECT_EQ(child.error, c.child.error);
    EXPECT_EQ(environment.process_reads, 1);
    EXPECT_EQ(environment.reads.size(), c.systemroot_read ? 1u : 0u);
  }
}

}  // namespace
}  // namespace launcher
