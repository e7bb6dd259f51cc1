// The bundle runner's reading of GoogleTest's console output and its JUnit
// XML, from GoogleTest's documented output and XML 1.0's rules.
#include "tests/bundle/report.h"

#include <gtest/gtest.h>

namespace bundle {
namespace {

struct Expected {
  std::string class_name;
  std::string name;
  Verdict verdict;
  std::string message;
  std::uint64_t milliseconds;
};

void ExpectResults(const std::vector<TestResult>& results, const std::vector<Expected>& expected) {
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].class_name, expected[i].class_name);
    EXPECT_EQ(results[i].name, expected[i].name);
    EXPECT_EQ(results[i].verdict, expected[i].verdict);
    EXPECT_EQ(results[i].message, expected[i].message);
    EXPECT_EQ(results[i].milliseconds, expected[i].milliseconds);
  }
}

TEST(ReadGoogleTestOutputTest, ReadsEachWayATestEnds) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<Expected> expected;
  };
  const Case cases[] = {
      {"passed, failed and skipped, with the summary after them",
       "Running main() from gtest_main.cc\n"
       "[==========] Running 3 tests from 1 test suite.\n"
       "[----------] 3 tests from Probe\n"
       "[ RUN      ] Probe.Files\n"
       "[       OK ] Probe.Files (14 ms)\n"
       "[ RUN      ] Probe.Links\n"
       "C:\\src\\probe_test.cc(47): error: Expected equality of these values:\n"
       "  a\n"
       "    Which is: 1\n"
       "[  FAILED  ] Probe.Links (6 ms)\n"
       "[ RUN      ] Probe.Junction\n"
       "C:\\src\\probe_test.cc(60): Skipped\n"
       "the system refused a junction\n"
       "\n"
       "[  SKIPPED ] Probe.Junction (0 ms)\n"
       "[----------] 3 tests from Probe (20 ms total)\n"
       "[==========] 3 tests from 1 test suite ran. (20 ms total)\n"
       "[  PASSED  ] 1 test.\n"
       "[  SKIPPED ] 1 test, listed below:\n"
       "[  SKIPPED ] Probe.Junction\n"
       "[  FAILED  ] 1 test, listed below:\n"
       "[  FAILED  ] Probe.Links\n",
       {{"win32_tests.Probe", "Files", Verdict::kPassed, "", 14},
        {"win32_tests.Probe", "Links", Verdict::kFailed,
         "C:\\src\\probe_test.cc(47): error: Expected equality of these values:\n  a\n"
         "    Which is: 1",
         6},
        {"win32_tests.Probe", "Junction", Verdict::kSkipped, "the system refused a junction",
         0}}},
      {"Windows line ends",
       "[ RUN      ] Probe.Files\r\nsaid something\r\n[  FAILED  ] Probe.Files (3 ms)\r\n",
       {{"win32_tests.Probe", "Files", Verdict::kFailed, "said something", 3}}},
      {"a parameterised test",
       "[ RUN      ] Sizes/Grow.Reads/2\n"
       "[  FAILED  ] Sizes/Grow.Reads/2, where GetParam() = 40000 (9 ms)\n",
       {{"win32_tests.Sizes/Grow", "Reads/2", Verdict::kFailed, "", 9}}},
      {"a marker for another test inside a test's output ends nothing",
       "[ RUN      ] Probe.Files\n"
       "[       OK ] Probe.Other (1 ms)\n"
       "[       OK ] Probe.FilesToo (1 ms)\n"
       "[       OK ] Probe.Files (2 ms)\n",
       {{"win32_tests.Probe", "Files", Verdict::kPassed, "", 2}}},
      {"a crash during a test",
       "[ RUN      ] Probe.Files\n"
       "[       OK ] Probe.Files (1 ms)\n"
       "[ RUN      ] Probe.Links\n"
       "half a line",
       {{"win32_tests.Probe", "Files", Verdict::kPassed, "", 1},
        {"win32_tests.Probe", "Links", Verdict::kFailed,
         "the program ended during this test\nhalf a line", 0}}},
      {"a test that never ends before the next begins",
       "[ RUN      ] Probe.Files\n"
       "lost\n"
       "[ RUN      ] Probe.Links\n"
       "[       OK ] Probe.Links (1 ms)\n",
       {{"win32_tests.Probe", "Files", Verdict::kFailed,
         "the next test began before this one ended\nlost", 0},
        {"win32_tests.Probe", "Links", Verdict::kPassed, "", 1}}},
      {"a skip without a message",
       "[ RUN      ] Probe.Files\nC:\\src\\probe_test.cc(9): Skipped\n\n"
       "[  SKIPPED ] Probe.Files (0 ms)\n",
       {{"win32_tests.Probe", "Files", Verdict::kSkipped, "", 0}}},
      {"no tests at all", "Running main() from gtest_main.cc\n[  PASSED  ] 0 tests.\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResults(ReadGoogleTestOutput("win32_tests", c.output), c.expected);
  }
}

// A test says which row of the Windows version table it used in a line of
// its own; that line belongs to the test's expectations, never to its
// message, and outside a test it belongs to none.
TEST(ReadGoogleTestOutputTest, KeepsWhatEachTestSaidItExpected) {
  const std::string output =
      "Expectation: said before any test\n"
      "[ RUN      ] HardeningTest.Cookie\r\n"
      "Expectation: stack cookie on Windows 6.1.7601: the loader or the launcher\r\n"
      "[       OK ] HardeningTest.Cookie (3 ms)\r\n"
      "[ RUN      ] HardeningTest.Overrun\n"
      "Expectation: fail-fast on Windows 10.0.19045: native\n"
      "C:\\src\\hardening_test.cc(9): error: Expected equality\n"
      "Expectation: guarded calls on Windows 10.0.19045: checked\n"
      "[  FAILED  ] HardeningTest.Overrun (7 ms)\n"
      "[ RUN      ] HardeningTest.Call\n"
      "[       OK ] HardeningTest.Call (1 ms)\n"
      "[ RUN      ] PseudoConsoleTest.Line\n"
      "Expectation: pseudo console on Windows 6.1.7601: may have one\n"
      "C:\\src\\pseudo_console_test.cc(4): Skipped\nno pseudo console\n"
      "[  SKIPPED ] PseudoConsoleTest.Line (0 ms)\n";
  const std::vector<TestResult> results = ReadGoogleTestOutput("hardening_tests", output);
  ExpectResults(results,
                {{"hardening_tests.HardeningTest", "Cookie", Verdict::kPassed, "", 3},
                 {"hardening_tests.HardeningTest", "Overrun", Verdict::kFailed,
                  "C:\\src\\hardening_test.cc(9): error: Expected equality", 7},
                 {"hardening_tests.HardeningTest", "Call", Verdict::kPassed, "", 1},
                 {"hardening_tests.PseudoConsoleTest", "Line", Verdict::kSkipped,
                  "no pseudo console", 0}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].expectations,
            std::vector<std::string>{"stack cookie on Windows 6.1.7601: the loader or the launcher"});
  EXPECT_EQ(results[1].expectations,
            (std::vector<std::string>{"fail-fast on Windows 10.0.19045: native",
                                      "guarded calls on Windows 10.0.19045: checked"}));
  EXPECT_EQ(results[2].expectations, std::vector<std::string>{});
  EXPECT_EQ(results[3].expectations,
            std::vector<std::string>{"pseudo console on Windows 6.1.7601: may have one"});
}

TEST(ReadGoogleTestListTest, NamesEachTestOfEachSuite) {
  const std::string listed =
      "Running main() from /usr/src/googletest/googletest/src/gtest_main.cc\r\n"
      "FileProbeTest.\r\n"
      "  AcceptsFilesOnly\r\n"
      "  FollowsSymbolicLinks\r\n"
      "Sizes/Grow.  # TypeParam = int\r\n"
      "  Reads/0  # GetParam() = 1\r\n";
  EXPECT_EQ(ReadGoogleTestList(listed),
            (std::vector<std::string>{"FileProbeTest.AcceptsFilesOnly",
                                      "FileProbeTest.FollowsSymbolicLinks",
                                      "Sizes/Grow.Reads/0"}));
}

TEST(XmlTextTest, EscapesMarkupAndKeepsOnlyWhatXmlAllows) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "C:\\dir\\rundll32.exe", "C:\\dir\\rundll32.exe"},
      {"markup", "a<b & c>\"d\" 'e'", "a&lt;b &amp; c&gt;&quot;d&quot; &apos;e&apos;"},
      {"line ends and tabs as references", "a\tb\r\nc", "a&#9;b&#13;&#10;c"},
      {"two, three and four bytes", "\xC3\x84rger \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\x84rger \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"controls XML does not allow", std::string("a\x1b[0m\0b", 7), "a\\x1B[0m\\x00b"},
      {"a lone continuation byte", "a\x80z", "a\\x80z"},
      {"an overlong form", "\xC0\xAF \xE0\x80\xAF", "\\xC0\\xAF \\xE0\\x80\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"a sequence cut short", "\xE2\x82", "\\xE2\\x82"},
      {"a lead byte before a new character", "\xE2" "a", "\\xE2" "a"},
      {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", "\\xEF\\xBF\\xBE\\xEF\\xBF\\xBF"},
      {"U+FFFD and the last plane", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       "\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XmlText(c.text), c.escaped);
  }
}

TEST(JUnitXmlTest, OneTestCaseEachWithItsVerdict) {
  Report report;
  report.name = "site launcher";
  report.host_name = "PC<1>";
  report.properties = {{"windows", "10.0.19045"}};
  report.suites = {
      {"e2e_tests",
       {{"e2e_tests.LauncherTest", "Runs", Verdict::kPassed, "", 1234},
        {"e2e_tests.LauncherTest", "Fails", Verdict::kFailed, "line one\nline <two>", 5},
        {"e2e_tests.LauncherTest", "Skips", Verdict::kSkipped, "no \"links\"", 0}},
       "out & about\n"},
      {"not in the bundle", {{"build machine", "real_chain", Verdict::kSkipped, "why", 0}}, ""},
  };
  EXPECT_EQ(JUnitXml(report),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"site launcher\" tests=\"4\" failures=\"1\" errors=\"0\" "
            "skipped=\"2\" time=\"1.239\">\n"
            "  <testsuite name=\"e2e_tests\" tests=\"3\" failures=\"1\" errors=\"0\" "
            "skipped=\"1\" time=\"1.239\" hostname=\"PC&lt;1&gt;\">\n"
            "    <properties>\n"
            "      <property name=\"windows\" value=\"10.0.19045\"/>\n"
            "    </properties>\n"
            "    <testcase classname=\"e2e_tests.LauncherTest\" name=\"Runs\" time=\"1.234\"/>\n"
            "    <testcase classname=\"e2e_tests.LauncherTest\" name=\"Fails\" time=\"0.005\">\n"
            "      <failure message=\"line one\">line one&#10;line &lt;two&gt;</failure>\n"
            "    </testcase>\n"
            "    <testcase classname=\"e2e_tests.LauncherTest\" name=\"Skips\" time=\"0.000\">\n"
            "      <skipped message=\"no &quot;links&quot;\"/>\n"
            "    </testcase>\n"
            "    <system-out>out &amp; about&#10;</system-out>\n"
            "  </testsuite>\n"
            "  <testsuite name=\"not in the bundle\" tests=\"1\" failures=\"0\" errors=\"0\" "
            "skipped=\"1\" time=\"0.000\" hostname=\"PC&lt;1&gt;\">\n"
            "    <properties>\n"
            "      <property name=\"windows\" value=\"10.0.19045\"/>\n"
            "    </properties>\n"
            "    <testcase classname=\"build machine\" name=\"real_chain\" time=\"0.000\">\n"
            "      <skipped message=\"why\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

// A test's expectations are its properties, whatever its verdict, and a
// passed test with none stays one empty element.
TEST(JUnitXmlTest, ATestsExpectationsAreItsProperties) {
  Report report;
  report.name = "r";
  report.host_name = "PC";
  report.suites = {
      {"hardening_tests",
       {{"hardening_tests.HardeningTest", "Cookie", Verdict::kPassed, "", 0,
         {"stack cookie: \"loader\" & <launcher>"}},
        {"hardening_tests.HardeningTest", "Overrun", Verdict::kFailed, "x", 0,
         {"fail-fast: one", "guarded calls: two"}},
        {"hardening_tests.HardeningTest", "Call", Verdict::kPassed, "", 0},
        {"hardening_tests.PseudoConsoleTest", "Line", Verdict::kSkipped, "none", 0,
         {"pseudo console: may"}}},
       ""},
  };
  EXPECT_EQ(JUnitXml(report),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites name=\"r\" tests=\"4\" failures=\"1\" errors=\"0\" skipped=\"1\" "
            "time=\"0.000\">\n"
            "  <testsuite name=\"hardening_tests\" tests=\"4\" failures=\"1\" errors=\"0\" "
            "skipped=\"1\" time=\"0.000\" hostname=\"PC\">\n"
            "    <testcase classname=\"hardening_tests.HardeningTest\" name=\"Cookie\" "
            "time=\"0.000\">\n"
            "      <properties>\n"
            "        <property name=\"expectation\" "
            "value=\"stack cookie: &quot;loader&quot; &amp; &lt;launcher&gt;\"/>\n"
            "      </properties>\n"
            "    </testcase>\n"
            "    <testcase classname=\"hardening_tests.HardeningTest\" name=\"Overrun\" "
            "time=\"0.000\">\n"
            "      <properties>\n"
            "        <property name=\"expectation\" value=\"fail-fast: one\"/>\n"
            "        <property name=\"expectation\" value=\"guarded calls: two\"/>\n"
            "      </properties>\n"
            "      <failure message=\"x\">x</failure>\n"
            "    </testcase>\n"
            "    <testcase classname=\"hardening_tests.HardeningTest\" name=\"Call\" "
            "time=\"0.000\"/>\n"
            "    <testcase classname=\"hardening_tests.PseudoConsoleTest\" name=\"Line\" "
            "time=\"0.000\">\n"
            "      <properties>\n"
            "        <property name=\"expectation\" value=\"pseudo console: may\"/>\n"
            "      </properties>\n"
            "      <skipped message=\"none\"/>\n"
            "    </testcase>\n"
            "  </testsuite>\n"
            "</testsuites>\n");
}

}  // namespace
}  // namespace bundle
