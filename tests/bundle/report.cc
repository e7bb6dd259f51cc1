#include "tests/bundle/report.h"

#include <cstddef>

namespace bundle {
namespace {

// GoogleTest's markers at the start of a line.
constexpr std::string_view kRun = "[ RUN      ] ";
constexpr std::string_view kOk = "[       OK ] ";
constexpr std::string_view kFailed = "[  FAILED  ] ";
constexpr std::string_view kSkipped = "[  SKIPPED ] ";
// Not GoogleTest's: what a test says it expected of this Windows version.
constexpr std::string_view kExpectation = "Expectation: ";

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view Trimmed(std::string_view text) {
  const std::string_view space = " \t\r\n";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The test a marker line ends, if it is `marker` for `name`: the name is
// followed by the end of the line, " (N ms)" or ", where GetParam() = ...".
bool Ends(std::string_view line, std::string_view marker, std::string_view name) {
  if (line.substr(0, marker.size()) != marker) return false;
  line.remove_prefix(marker.size());
  if (line.substr(0, name.size()) != name) return false;
  line.remove_prefix(name.size());
  return line.empty() || line.front() == ' ' || line.front() == ',';
}

std::uint64_t Milliseconds(std::string_view line) {
  const std::size_t open = line.rfind(" (");
  if (open == std::string_view::npos || line.size() < 4 ||
      line.substr(line.size() - 4) != " ms)") {
    return 0;
  }
  std::uint64_t value = 0;
  for (std::size_t at = open + 2; at < line.size() - 4; ++at) {
    if (line[at] < '0' || line[at] > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(line[at] - '0');
  }
  return value;
}

// GoogleTest writes a skip as "<file>(<line>): Skipped" and the message on
// the lines after it.
std::string SkipReason(std::string_view body) {
  constexpr std::string_view kMark = "): Skipped\n";
  const std::size_t mark = body.find(kMark);
  if (mark != std::string_view::npos) body.remove_prefix(mark + kMark.size());
  return std::string(Trimmed(body));
}

std::string Attribute(std::string_view name, std::string_view value) {
  std::string attribute(" ");
  attribute.append(name).append("=\"").append(XmlText(value)).append("\"");
  return attribute;
}

std::string Seconds(std::uint64_t milliseconds) {
  const std::uint64_t fraction = milliseconds % 1000;
  std::string text = std::to_string(milliseconds / 1000) + ".";
  text.push_back(static_cast<char>('0' + fraction / 100));
  text.push_back(static_cast<char>('0' + fraction / 10 % 10));
  text.push_back(static_cast<char>('0' + fraction % 10));
  return text;
}

std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// The length of the UTF-8 sequence at the start of `bytes` if it is valid
// and a character XML allows, else 0.
std::size_t AllowedSequence(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  // U+FFFE and U+FFFF are no XML characters.
  if (length == 3 && lead == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return 0;
  return length;
}

}  // namespace

std::vector<TestResult> ReadGoogleTestOutput(std::string_view program, std::string_view output) {
  std::vector<TestResult> results;
  bool running = false;
  std::string current;
  std::string body;
  std::vector<std::string> expectations;
  const auto finish = [&](Verdict verdict, std::string message, std::uint64_t milliseconds) {
    const std::size_t dot = current.find('.');
    TestResult result;
    result.class_name = std::string(program) + "." + current.substr(0, dot);
    result.name = dot == std::string::npos ? current : current.substr(dot + 1);
    result.verdict = verdict;
    result.message = std::move(message);
    result.milliseconds = milliseconds;
    result.expectations = std::move(expectations);
    expectations.clear();
    results.push_back(std::move(result));
    running = false;
  };
  for (const std::string_view line : Lines(output)) {
    if (line.substr(0, kRun.size()) == kRun) {
      if (running) {
        finish(Verdict::kFailed,
               "the next test began before this one ended\n" + std::string(Trimmed(body)), 0);
      }
      current = std::string(Trimmed(line.substr(kRun.size())));
      body.clear();
      running = true;
    } else if (!running) {
      continue;
    } else if (Ends(line, kOk, current)) {
      finish(Verdict::kPassed, "", Milliseconds(line));
    } else if (Ends(line, kFailed, current)) {
      finish(Verdict::kFailed, std::string(Trimmed(body)), Milliseconds(line));
    } else if (Ends(line, kSkipped, current)) {
      finish(Verdict::kSkipped, SkipReason(body), Milliseconds(line));
    } else if (line.substr(0, kExpectation.size()) == kExpectation) {
      expectations.emplace_back(line.substr(kExpectation.size()));
    } else {
      body.append(line);
      body.push_back('\n');
    }
  }
  if (running) {
    finish(Verdict::kFailed,
           "the program ended during this test\n" + std::string(Trimmed(body)), 0);
  }
  return results;
}

std::vector<std::string> ReadGoogleTestList(std::string_view output) {
  std::vector<std::string> names;
  std::string suite;
  for (std::string_view line : Lines(output)) {
    line = line.substr(0, line.find("  #"));  // "  # GetParam() = ..."
    if (line.substr(0, 2) == "  " && !suite.empty()) {
      names.push_back(suite + std::string(Trimmed(line)));
    } else if (!line.empty() && line.back() == '.' && line.find(' ') == std::string_view::npos) {
      suite = std::string(line);
    } else {
      suite.clear();
    }
  }
  return names;
}

std::string XmlText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string escaped;
  while (!text.empty()) {
    const std::size_t length = AllowedSequence(text);
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(text.front());
      escaped += "\\x";
      escaped.push_back(kDigits[byte >> 4]);
      escaped.push_back(kDigits[byte & 15]);
      text.remove_prefix(1);
      continue;
    }
    switch (text.front()) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      // As references, so that a parser keeps them in attributes too.
      case '\t': escaped += "&#9;"; break;
      case '\n': escaped += "&#10;"; break;
      case '\r': escaped += "&#13;"; break;
      default: escaped.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return escaped;
}

std::string JUnitXml(const Report& report) {
  std::size_t tests = 0, failures = 0, skipped = 0;
  std::uint64_t milliseconds = 0;
  std::string suites;
  for (const Suite& suite : report.suites) {
    std::size_t suite_failures = 0, suite_skipped = 0;
    std::uint64_t suite_milliseconds = 0;
    std::string cases;
    for (const TestResult& test : suite.tests) {
      suite_milliseconds += test.milliseconds;
      cases += "    <testcase" + Attribute("classname", test.class_name) +
               Attribute("name", test.name) + Attribute("time", Seconds(test.milliseconds));
      if (test.verdict == Verdict::kPassed && test.expectations.empty()) {
        cases += "/>\n";
        continue;
      }
      cases += ">\n";
      if (!test.expectations.empty()) {
        cases += "      <properties>\n";
        for (const std::string& expectation : test.expectations) {
          cases += "        <property" + Attribute("name", "expectation") +
                   Attribute("value", expectation) + "/>\n";
        }
        cases += "      </properties>\n";
      }
      switch (test.verdict) {
        case Verdict::kPassed:
          break;
        case Verdict::kFailed:
          ++suite_failures;
          cases += "      <failure" + Attribute("message", FirstLine(test.message)) + ">" +
                   XmlText(test.message) + "</failure>\n";
          break;
        case Verdict::kSkipped:
          ++suite_skipped;
          cases += "      <skipped" + Attribute("message", test.message) + "/>\n";
          break;
      }
      cases += "    </testcase>\n";
    }
    suites += "  <testsuite" + Attribute("name", suite.name) +
              Attribute("tests", std::to_string(suite.tests.size())) +
              Attribute("failures", std::to_string(suite_failures)) + Attribute("errors", "0") +
              Attribute("skipped", std::to_string(suite_skipped)) +
              Attribute("time", Seconds(suite_milliseconds)) +
              Attribute("hostname", report.host_name) + ">\n";
    if (!report.properties.empty()) {
      suites += "    <properties>\n";
      for (const auto& [name, value] : report.properties) {
        suites += "      <property" + Attribute("name", name) + Attribute("value", value) + "/>\n";
      }
      suites += "    </properties>\n";
    }
    suites += cases;
    if (!suite.output.empty()) {
      suites += "    <system-out>" + XmlText(suite.output) + "</system-out>\n";
    }
    suites += "  </testsuite>\n";
    tests += suite.tests.size();
    failures += suite_failures;
    skipped += suite_skipped;
    milliseconds += suite_milliseconds;
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" +
         Attribute("name", report.name) +
         Attribute("tests", std::to_string(tests)) +
         Attribute("failures", std::to_string(failures)) + Attribute("errors", "0") +
         Attribute("skipped", std::to_string(skipped)) + Attribute("time", Seconds(milliseconds)) +
         ">\n" + suites + "</testsuites>\n";
}

}  // namespace bundle
