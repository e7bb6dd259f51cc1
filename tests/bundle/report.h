// What the test bundle's runner makes of its programs' output: GoogleTest's
// console output read back into results, and the JUnit XML report. Pure
// functions of their input, with no <windows.h>, so they are tested on any
// system.
#ifndef TESTS_BUNDLE_REPORT_H_
#define TESTS_BUNDLE_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bundle {

enum class Verdict { kPassed, kFailed, kSkipped };

struct TestResult {
  std::string class_name;  // "e2e_tests.LauncherTest"
  std::string name;        // "ReportsNotFound"
  Verdict verdict = Verdict::kPassed;
  std::string message;     // a failure's text, or why it was skipped
  std::uint64_t milliseconds = 0;
  // What the test said it expected of this Windows version: its lines that
  // begin "Expectation: " (tests/e2e/windows_expectations.h), without that.
  std::vector<std::string> expectations;
};

// The tests a GoogleTest program reported on its console, in order, their
// class names prefixed with `program`. A test that was started and never
// ended (the program crashed or was stopped) is failed with what it printed.
// A test's "Expectation: " lines go to its expectations, not its message.
std::vector<TestResult> ReadGoogleTestOutput(std::string_view program, std::string_view output);

// The names "Suite.Test" that `--gtest_list_tests` printed.
std::vector<std::string> ReadGoogleTestList(std::string_view output);

// Text as XML 1.0 character data or attribute value: & < > " ' escaped,
// and every byte that is not valid UTF-8, or is a character XML does not
// allow (controls other than tab, line feed and carriage return), written
// as the text "\xNN".
std::string XmlText(std::string_view text);

struct Suite {
  std::string name;
  std::vector<TestResult> tests;
  std::string output;  // the program's whole console output, or empty
};

struct Report {
  std::string name;
  std::string host_name;
  // Properties of the run (the machine, the system), on every suite.
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<Suite> suites;
};

// The report as JUnit XML: one <testsuite> per suite, one <testcase> per
// test, with <failure> or <skipped> and their messages, and a test's
// expectations as its properties named "expectation".
std::string JUnitXml(const Report& report);

}  // namespace bundle

#endif  // TESTS_BUNDLE_REPORT_H_
