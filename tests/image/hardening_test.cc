// What the loader and the stack protector do with an image hardened as the
// launcher is, shown by hardening_probe.exe (built and linked as the
// launcher is, beside this program): the loader gives the stack cookie a
// fresh value in every process, a guarded indirect call goes through (where
// the system enforces Control Flow Guard, through its own check), and an
// overrun buffer ends the process at once. Runs in the build tree under
// Wine and in the test bundle on Windows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/e2e/harness.h"

namespace launcher::e2e {
namespace {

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

std::uint64_t Hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Two processes alive at one time. (Run one after the other, two processes
// can get one process id, and Wine makes the cookie from the process id and
// a coarse tick count: the two cookies can then be equal there.)
TEST(HardeningTest, TheLoaderGivesTheCookieAFreshValueInEveryProcess) {
  const LaunchOutcome outcome = Probe(L"cookies");
  ASSERT_EQ(outcome.exit_code, 0u);
  const std::size_t line_end = outcome.output.find('\n');
  ASSERT_NE(line_end, std::string::npos) << outcome.output;
  const std::uint64_t first = Hex(outcome.output.substr(0, line_end));
  const std::uint64_t second = Hex(outcome.output.substr(line_end + 1));
  EXPECT_NE(first, kDefaultCookie);
  EXPECT_NE(second, kDefaultCookie);
  EXPECT_NE(first, second);
}

TEST(HardeningTest, AGuardedIndirectCallGoesThrough) {
  const LaunchOutcome outcome = Probe(L"call");
  EXPECT_EQ(outcome.exit_code, 0u);
  EXPECT_EQ(outcome.output, "called\n");
}

TEST(HardeningTest, AnOverrunEndsTheProcessAtOnceThroughTheFailFast) {
  const LaunchOutcome smashed = Probe(L"smash");
  EXPECT_EQ(smashed.exit_code, kStackBufferOverrun);
  EXPECT_EQ(smashed.output.find("survived"), std::string::npos) << smashed.output;
}

}  // namespace
}  // namespace launcher::e2e
