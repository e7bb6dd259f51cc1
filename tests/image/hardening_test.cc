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

TEST(HardeningTest, TheLoaderGivesTheCookieAFreshValueInEveryProcess) {
  const LaunchOutcome first = Probe(L"cookie");
  const LaunchOutcome second = Probe(L"cookie");
  ASSERT_EQ(first.exit_code, 0u);
  ASSERT_EQ(second.exit_code, 0u);
  EXPECT_NE(Hex(first.output), kDefaultCookie);
  EXPECT_NE(Hex(second.output), kDefaultCookie);
  EXPECT_NE(Hex(first.output), Hex(second.output));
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
