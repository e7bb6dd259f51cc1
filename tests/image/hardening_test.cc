// What the loader, the system and the stack protector do with an image
// hardened as the launcher is, shown by hardening_probe.exe (built and
// linked as the launcher is, beside this program): every process has its
// own stack cookie, the sources the entry point mixes one of its own from
// hold what they say, a guarded indirect call goes through, a guarded call
// to a target outside the image's table is stopped where Windows checks
// such calls, and an overrun buffer ends the process at once with no
// handler running. Where the outcome depends on the Windows version, each
// test takes its expectation from the version it runs on
// (windows_expectations.h). Besides, how the entry point mixes a cookie of
// its own (hardening.h), on values chosen here. Runs in the build tree
// under Wine and in the test bundle on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/runtime/hardening.h"
#include "tests/e2e/harness.h"

namespace launcher::e2e {
namespace {

// The value the image carries in the file (check_hardening.py reads it
// there too).
constexpr std::uint64_t kDefaultCookie = 0x00002B992DDFA232;
constexpr DWORD kStackBufferOverrun = 0xC0000409;

LaunchOutcome Probe(const std::wstring& mode) {
  const Sandbox sandbox;
  LaunchOptions options;
  options.program = BesideThisProgram(L"hardening_probe.exe");
  options.arguments = mode;
  options.output = Output::kPipe;
  return RunLauncher(sandbox, options);
}

// The probe's "key: value" lines, in order.
std::vector<std::pair<std::string, std::string>> Lines(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) lines.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = end + 1;
  }
  return lines;
}

std::string Value(const std::string& output, const std::string& key) {
  for (const auto& [name, value] : Lines(output)) {
    if (name == key) return value;
  }
  return "";
}

bool Says(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// What this system did, for the program's output (which the test bundle's
// report keeps whole): the row says what may happen, this what did.
void Observed(const std::string& what) {
  std::printf("Observed: %s\n", what.c_str());
  std::fflush(stdout);
}

// Two processes alive at one time, so surely two processes. A cookie the
// loader made is left as it is; one the loader left at the default is made
// by the entry point, with its top 16 bits zero as the default's are, and
// two the entry point made differ (it mixes in the process and thread ids).
// How a loader makes its cookies is its own: Microsoft's scanner says from
// the system's random number generator, but nothing of two processes
// started together (Wine's once gave two the same), so two loader-made
// cookies are only reported.
TEST(HardeningTest, NoProcessRunsWithTheDefaultCookie) {
  UseExpectation(Behaviour::kStackCookie);
  const LaunchOutcome outcome = Probe(L"cookies");
  ASSERT_EQ(outcome.exit_code, 0u);
  std::vector<std::uint64_t> loader, cookie;
  for (const auto& [name, value] : Lines(outcome.output)) {
    if (name == "loader") loader.push_back(std::stoull(value, nullptr, 16));
    if (name == "cookie") cookie.push_back(std::stoull(value, nullptr, 16));
  }
  ASSERT_EQ(loader.size(), 2u) << outcome.output;
  ASSERT_EQ(cookie.size(), 2u) << outcome.output;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Observed(loader[i] != kDefaultCookie ? "the loader made the cookie"
                                         : "the entry point made the cookie");
    EXPECT_NE(cookie[i], kDefaultCookie);
    if (loader[i] != kDefaultCookie) {
      EXPECT_EQ(cookie[i], loader[i]) << "a cookie the loader made was changed";
    } else {
      EXPECT_EQ(cookie[i] >> 48, 0u) << std::hex << cookie[i];
    }
  }
  if (loader[0] != kDefaultCookie && loader[1] != kDefaultCookie) {
    Observed(cookie[0] != cookie[1] ? "the loader gave the two processes two cookies"
                                    : "the loader gave the two processes the same cookie");
  } else {
    EXPECT_NE(cookie[0], cookie[1]);
  }
}

std::uint64_t Hex(const std::string& output, const std::string& key) {
  const std::string value = Value(output, key);
  EXPECT_NE(value, "") << key << " missing from:\n" << output;
  return value.empty() ? 0 : std::stoull(value, nullptr, 16);
}

std::uint64_t Now() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

std::uint64_t Counter() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<std::uint64_t>(counter.QuadPart);
}

// Each source the entry point mixes holds what it says, read in a process
// built as the launcher is: the time and the performance counter of the
// moment it ran, its own ids, an address on its thread's stack, its own
// base, and RDRAND's value where CPUID reports the instruction.
TEST(HardeningTest, TheCookiesSourcesHoldWhatTheySay) {
  const std::uint64_t time_before = Now();
  const std::uint64_t counter_before = Counter();
  const LaunchOutcome outcome = Probe(L"sources");
  const std::uint64_t counter_after = Counter();
  const std::uint64_t time_after = Now();
  ASSERT_EQ(outcome.exit_code, 0u) << outcome.output;
  const std::string& out = outcome.output;

  EXPECT_GE(Hex(out, "time"), time_before);
  EXPECT_LE(Hex(out, "time"), time_after);
  EXPECT_GE(Hex(out, "counter"), counter_before);
  EXPECT_LE(Hex(out, "counter"), counter_after);
  EXPECT_NE(Hex(out, "cycles"), 0u);
  EXPECT_EQ(Hex(out, "process"), Hex(out, "process id"));
  EXPECT_EQ(Hex(out, "thread"), Hex(out, "thread id"));
  EXPECT_GE(Hex(out, "stack"), Hex(out, "stack low"));
  EXPECT_LT(Hex(out, "stack"), Hex(out, "stack high"));
  EXPECT_EQ(Hex(out, "image"), Hex(out, "module"));
  const std::string rdrand = Value(out, "rdrand");
  Observed("RDRAND " + std::string(rdrand == "yes" ? "present" : "absent"));
  if (rdrand == "yes") {
    // Zero only when ten tries in a row gave nothing.
    EXPECT_NE(Hex(out, "hardware"), 0u);
  } else {
    EXPECT_EQ(rdrand, "no") << out;
    EXPECT_EQ(Hex(out, "hardware"), 0u);
  }
}

TEST(HardeningTest, AGuardedIndirectCallGoesThrough) {
  const LaunchOutcome outcome = Probe(L"call");
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.output, "called\n");
}

// The target is in the image's code but not in its table of call targets
// (image_hardening checks the table): what Control Flow Guard exists to
// stop. Where nothing checks, the image's own dispatch jumps there.
TEST(HardeningTest, AGuardedCallOutsideTheTableIsStoppedWhereWindowsChecks) {
  const Expectation& row = UseExpectation(Behaviour::kGuardedCalls);
  const LaunchOutcome outcome = Probe(L"stray");
  const std::string policy = Value(outcome.output, "cfg");
  const std::string dispatch = Value(outcome.output, "dispatch");
  ASSERT_NE(policy, "") << outcome.output;
  ASSERT_NE(dispatch, "") << outcome.output;
  const bool ran = Says(outcome.output, "stray call ran");
  Observed("CFG " + policy + " for the process, the dispatch pointer the " + dispatch +
           "'s, the stray call " + (ran ? "ran" : "stopped, status " + std::to_string(outcome.exit_code)));
  // Either way the process is no zombie: it ran and ended, or it was ended.
  EXPECT_EQ(outcome.exit_code == 0, ran) << outcome.output;

  if (row.expected == Expected::kNotChecked) EXPECT_EQ(dispatch, "image");
  // Which Windows 10 builds fill the dispatch pointer is not documented:
  // one that leaves it, with CFG on, is told, not failed.
  if (row.expected == Expected::kCheckedWhereDispatched && policy == "on" && dispatch == "image") {
    Observed("CFG on, but the dispatch pointer left at the image's own: no guarded call is "
             "checked");
  }
  const StrayCall expected = ExpectedStrayCall(row.expected, policy == "on", dispatch == "image");
  const bool must_run = expected == StrayCall::kRuns;
  const bool may_run = expected != StrayCall::kStopped;
  if (must_run) EXPECT_TRUE(ran) << outcome.output;
  if (!may_run) EXPECT_FALSE(ran) << outcome.output;
}

// The protector's failure path, through the system's fail-fast or, where
// the system has none, the launcher's own TerminateProcess: the same status
// everywhere, and neither the vectored handler nor the unhandled-exception
// filter the probe put in place runs.
TEST(HardeningTest, AnOverrunEndsTheProcessAtOnceAndNoHandlerRuns) {
  const Expectation& row = UseExpectation(Behaviour::kFailFast);
  const LaunchOutcome smashed = Probe(L"smash");
  EXPECT_EQ(smashed.exit_code, kStackBufferOverrun);
  EXPECT_FALSE(Says(smashed.output, "survived")) << smashed.output;
  EXPECT_FALSE(Says(smashed.output, "handler ran")) << smashed.output;
  const std::string fast_fail = Value(smashed.output, "fast fail");
  Observed("fail-fast " + fast_fail);
  EXPECT_TRUE(fast_fail == "native" || fast_fail == "absent") << smashed.output;
  if (row.expected == Expected::kNativeFailFast) EXPECT_EQ(fast_fail, "native");
}

// Sources as a launcher might read them, each slot different.
runtime::CookieSources SomeSources() {
  return {{0x01DD8D06CDB80774, 0x11C, 0x120, 0x6BE398E86, 0x715CB36EC4D68, 0x7FF6C2A1FB90,
           0x7FF6C3E20000, 0x8B8E51F8E9AE20FD}};
}

// Of two sets of sources that differ in one source alone, in a low bit, a
// middle one or a high one, the cookies differ: each source counts,
// whatever of it varies.
TEST(StackCookieTest, EverySourceCounts) {
  const struct {
    const char* name;
    runtime::CookieSource source;
  } sources[] = {
      {"time", runtime::kSystemTime},
      {"process id", runtime::kProcessId},
      {"thread id", runtime::kThreadId},
      {"performance counter", runtime::kPerformanceCounter},
      {"cycle counter", runtime::kCycleCounter},
      {"stack address", runtime::kStackAddress},
      {"image base", runtime::kImageBase},
      {"RDRAND", runtime::kHardwareRandom},
  };
  const std::uint64_t base = runtime::MixStackCookie(SomeSources());
  for (const auto& source : sources) {
    for (const int bit : {0, 4, 16, 31, 47, 63}) {
      SCOPED_TRACE(std::string(source.name) + ", bit " + std::to_string(bit));
      runtime::CookieSources changed = SomeSources();
      changed.value[source.source] ^= std::uint64_t{1} << bit;
      EXPECT_NE(runtime::MixStackCookie(changed), base);
    }
  }
}

// Whatever the sources, the cookie has its top 16 bits zero, as the
// default has, and is neither the default nor zero.
TEST(StackCookieTest, TheCookieIsNeverZeroNorTheDefault) {
  const struct {
    const char* name;
    std::uint64_t mixed;
  } cases[] = {
      {"zero", 0},
      {"zero in the bits kept", 0xFFFF},
      {"the default", kDefaultCookie << 16},
      {"the default in the bits kept", (kDefaultCookie << 16) | 0xABCD},
      {"all ones", ~std::uint64_t{0}},
      {"an ordinary value", 0x123456789ABCDEF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t cookie = runtime::FinishStackCookie(c.mixed);
    EXPECT_EQ(cookie >> 48, 0u) << std::hex << cookie;
    EXPECT_NE(cookie, 0u);
    EXPECT_NE(cookie, kDefaultCookie);
    // What is kept is the mixed value's top 48 bits, unless they are one
    // of the two.
    const std::uint64_t kept = c.mixed >> 16;
    if (kept != 0 && kept != kDefaultCookie) EXPECT_EQ(cookie, kept);
  }
  // Sources that are all zero mix to zero.
  const std::uint64_t from_nothing = runtime::MixStackCookie(runtime::CookieSources{});
  EXPECT_NE(from_nothing, 0u);
  EXPECT_NE(from_nothing, kDefaultCookie);
}

}  // namespace
}  // namespace launcher::e2e
