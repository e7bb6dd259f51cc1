#include "launcher/line_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/text.h"

namespace launcher {
namespace {

// Records every write; can accept less than asked, or fail from a given call.
// A console unless told otherwise.
class FakePort : public OutputPort {
 public:
  explicit FakePort(bool console) : console_mode(console) {}

  bool HasHandle() override {
    asked.push_back("handle");
    return has_handle;
  }
  bool HasConsoleMode() override {
    asked.push_back("mode");
    return console_mode;
  }
  bool IsPipe() override {
    asked.push_back("type");
    return pipe;
  }

  bool WriteUnits(const char16_t* units, std::uint32_t count, std::uint32_t* written) override {
    if (Refuse(written)) return false;
    *written = std::min(count, accept_at_most);
    console_writes.emplace_back(units, count);
    console_text.append(units, *written);
    return true;
  }

  bool WriteBytes(const char* bytes, std::uint32_t count, std::uint32_t* written) override {
    if (Refuse(written)) return false;
    *written = std::min(count, accept_at_most);
    file_write_sizes.push_back(count);
    file_bytes.append(bytes, *written);
    return true;
  }

  bool has_handle = true;
  bool console_mode;
  bool pipe = false;
  std::vector<std::string> asked;
  std::uint32_t accept_at_most = UINT32_MAX;
  int fail_from_call = -1;
  int calls = 0;
  std::vector<std::u16string> console_writes;
  std::u16string console_text;
  std::vector<std::uint32_t> file_write_sizes;
  std::string file_bytes;

 private:
  bool Refuse(std::uint32_t* written) {
    *written = 0;
    const int call = calls++;
    return fail_from_call >= 0 && call >= fail_from_call;
  }
};

// What standard output is, from the system's answers: only a handle with a
// console mode that is not a pipe is a console; a console mode alone is
// not (some hosts give one to a pipe). Without a handle nothing is asked.
TEST(WriteLineTest, TheHandlesAnswersSayConsoleOrBytes) {
  enum class Way { kNothing, kUnits, kBytes };
  struct Case {
    const char* name;
    bool has_handle;
    bool console_mode;
    bool pipe;
    Way way;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"no handle", false, true, false, Way::kNothing, {"handle"}},
      {"a console", true, true, false, Way::kUnits, {"handle", "mode", "type"}},
      {"a pipe with a console mode", true, true, true, Way::kBytes, {"handle", "mode", "type"}},
      {"a pipe or a file: no console mode, the type not asked", true, false, true, Way::kBytes,
       {"handle", "mode"}},
      {"no console mode, not a pipe", true, false, false, Way::kBytes, {"handle", "mode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port(c.console_mode);
    port.has_handle = c.has_handle;
    port.pipe = c.pipe;
    WriteLine(port, "x\n");
    EXPECT_EQ(port.asked, c.asked);
    EXPECT_EQ(port.console_text, c.way == Way::kUnits ? u"x\n" : u"");
    EXPECT_EQ(port.file_bytes, c.way == Way::kBytes ? "x\n" : "");
    EXPECT_EQ(port.calls, c.way == Way::kNothing ? 0 : 1);
  }
}

TEST(WriteLineTest, AFileOrPipeGetsTheBytesUnchangedInOneWrite) {
  FakePort port(false);
  const std::string line = "Error opening browser: \xC3\xA4\xFF\n";
  WriteLine(port, line);
  EXPECT_EQ(port.file_bytes, line);
  EXPECT_EQ(port.file_write_sizes.size(), 1u);
  EXPECT_TRUE(port.console_writes.empty());
}

TEST(WriteLineTest, AConsoleGetsDecodedUtf16) {
  FakePort port(true);
  WriteLine(port, "Error: \xC3\xA4\xF0\x9F\x98\x80\xFF\n");
  EXPECT_EQ(port.console_text, u"Error: \u00E4\U0001F600\uFFFD\n");
  EXPECT_EQ(port.console_writes.size(), 1u);
  EXPECT_TRUE(port.file_bytes.empty());
}

TEST(WriteLineTest, ConsoleBatchesHoldAtMost16000UnitsAndNeverSplitAPair) {
  FakePort port(true);
  // 15999 ASCII units, then a pair that would straddle the first batch.
  std::string line(15999, 'x');
  line += "\xF0\x9F\x98\x80";
  line += std::string(20000, 'y');
  WriteLine(port, line);
  ASSERT_EQ(port.console_writes.size(), 3u);
  EXPECT_EQ(port.console_writes[0].size(), 15999u);
  EXPECT_EQ(port.console_writes[1].size(), 16000u);
  EXPECT_EQ(port.console_writes[1].substr(0, 2), u"\U0001F600");
  EXPECT_EQ(port.console_text, DecodeUtf8(line));
}

TEST(WriteLineTest, PartialWritesContinueWhereTheyStopped) {
  FakePort file_port(false);
  file_port.accept_at_most = 3;
  WriteLine(file_port, "0123456789");
  EXPECT_EQ(file_port.file_bytes, "0123456789");
  EXPECT_EQ(file_port.file_write_sizes, (std::vector<std::uint32_t>{10, 7, 4, 1}));

  FakePort console_port(true);
  console_port.accept_at_most = 4;
  WriteLine(console_port, "0123456789");
  EXPECT_EQ(console_port.console_text, u"0123456789");
}

TEST(WriteLineTest, TheFirstFailureOrEmptyWriteEndsTheOutput) {
  FakePort failing(false);
  failing.accept_at_most = 3;
  failing.fail_from_call = 1;
  WriteLine(failing, "0123456789");
  EXPECT_EQ(failing.file_bytes, "012");
  EXPECT_EQ(failing.calls, 2);

  FakePort stuck(true);
  stuck.accept_at_most = 0;
  WriteLine(stuck, "never accepted");
  EXPECT_EQ(stuck.calls, 1);
}

TEST(WriteLineTest, FileWritesAreCutAtTheLimit) {
  FakePort port(false);
  const std::string line = "0123456789abcdefghij\n";
  WriteLine(port, line, OutputLimits{16000, 8});
  EXPECT_EQ(port.file_write_sizes, (std::vector<std::uint32_t>{8, 8, 5}));
  EXPECT_EQ(port.file_bytes, line);
}

TEST(WriteLineTest, TheDefaultLimitsAre16000UnitsAndOneGibibyte) {
  EXPECT_EQ(OutputLimits{}.console_units, 16000u);
  EXPECT_EQ(OutputLimits{}.file_bytes, 0x40000000u);
}

}  // namespace
}  // namespace launcher
