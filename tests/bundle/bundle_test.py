#!/usr/bin/env python3
"""The test bundle, as a vendor runs it.

Unpacks the bundle's ZIP into a fresh Wine prefix's C: drive, in a folder
whose name has spaces and non-ASCII letters, and runs its runner there with
nothing of this project's on the Unix PATH and no drive that reaches the
Unix side: everything must pass, the skipped tests must be listed with
their reasons, the tests whose outcome depends on the Windows version must
say in the report which row of expectations they used, and the report must
be well-formed JUnit XML that agrees with what the runner printed. A
doctored copy of the bundle, with programs missing or broken, must fail and
say why.

Then the runner's verdicts, one at a time: beside the runner, a stand-in
(stand_in.cc) under every program's name, all passing but one that goes
wrong in one way (crashes between tests, runs none, says "passed" and ends
with a failure status, writes what XML cannot hold, hangs). The runner must
fail that program, say why, and end with status 1; and with no stand-in
going wrong, pass and end with 0.

usage: bundle_test.py --bundle ZIP --stand-in EXE --prefix DIR --wine-prefix TOOL
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

ARGS = None
FOLDER = "Pr\u00fcfung \u00c4 \u20ac bundle"
PROGRAMS = ["pure_tests", "bundle_report_tests", "runtime_tests", "win32_tests", "e2e_tests",
            "fault_tests", "hardening_tests", "pseudo_console_tests"]
# What the bundle must skip, each with a reason: the Unix-side links and the
# tests with no form on Windows.
SKIPPED = ["win32_tests.FileProbeTest.FollowsSymbolicLinks", "real_chain", "image_check"]
# The tests whose outcome depends on the Windows version, and the behaviour
# whose row each must name (tests/e2e/windows_expectations.h).
EXPECTING = {
    ("hardening_tests.HardeningTest", "NoProcessRunsWithTheDefaultCookie"): "stack cookie",
    ("hardening_tests.HardeningTest", "AnOverrunEndsTheProcessAtOnceAndNoHandlerRuns"):
        "fail-fast",
    ("hardening_tests.HardeningTest", "AGuardedCallOutsideTheTableIsStoppedWhereWindowsChecks"):
        "guarded calls",
    ("e2e_tests.LauncherTest", "APathPastTheSystemLimitIsReadAsTheSystemGivesIt"):
        "long variables",
}
# Wine 8 calls itself Windows 7 SP1.
WINE_WINDOWS = "6.1.7601"
# The runner's time limit for every program in the stand-in runs.
TIME_LIMIT = 5
# (what goes wrong, which program, BUNDLE_STAND_IN's behaviour, the runner's
# lines about it, how many failures it counts)
MISBEHAVIOURS = [
    ("nothing", None, None, [], 0),
    ("a crash between tests", "e2e_tests", "crash-between-tests",
     ["  FAILED e2e_tests: ended with status 0xC0000409"], 1),
    ("no test run", "pure_tests", "no-tests",
     ["  FAILED pure_tests: ran no tests; ended with status 0"], 1),
    ("every test passed, then a failure status", "fault_tests", "passed-then-status-1",
     ["  FAILED fault_tests: ended with status 1"], 1),
    ("text that XML cannot hold", "bundle_report_tests", "not-xml-safe", [], 1),
    ("a hang", "hardening_tests", "hang",
     ["  FAILED hardening_tests.StandIn.Hangs: the program ended during this test",
      "  FAILED hardening_tests: stopped after %d seconds" % TIME_LIMIT], 2),
    ("a plain program's failure status", "runtime_tests", "status-1",
     ["  FAILED runtime_tests: ended with status 1"], 1),
]


def run_runner(prefix, folder, extra_environment=None):
    """Runs the runner in `folder` (a Windows path); gives its exit status
    and what it printed."""
    # Only the system's own directories on the Unix PATH: no helper of this
    # project's, no stand-in opener.
    environment = {"HOME": os.environ.get("HOME", "/root"), "PATH": "/usr/bin:/bin",
                   "WINEPREFIX": prefix, "WINEDEBUG": "-all", "LC_ALL": "C.UTF-8",
                   "WINEDLLOVERRIDES": "mscoree,mshtml="}
    environment.update(extra_environment or {})
    # Output on a file: a Wine child can hold a pipe open after its parent
    # has ended.
    with tempfile.TemporaryFile() as output:
        status = subprocess.run(["wine", folder + "\\run_tests.exe"], stdin=subprocess.DEVNULL,
                                stdout=output, stderr=subprocess.STDOUT, env=environment,
                                timeout=1500).returncode
        output.seek(0)
        return status, output.read().decode("utf-8", errors="replace").replace("\r", "")


def report_in(folder):
    reports = [name for name in os.listdir(folder) if name.endswith(".xml")]
    return os.path.join(folder, reports[0]) if len(reports) == 1 else None


class Bundle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        prefix = os.path.abspath(ARGS.prefix)
        shutil.rmtree(prefix, ignore_errors=True)
        # A fresh prefix, started with its output on /dev/null (see the tool).
        subprocess.run([ARGS.wine_prefix, "start", prefix], check=True, timeout=300)
        try:
            # Without Z:, nothing of the Unix side can be reached by path.
            os.remove(os.path.join(prefix, "dosdevices", "z:"))
            drive = os.path.join(prefix, "drive_c")
            with zipfile.ZipFile(ARGS.bundle) as bundle:
                (top,) = {name.split("/")[0] for name in bundle.namelist()}
                bundle.extractall(os.path.join(drive, FOLDER))
            cls.folder = os.path.join(drive, FOLDER, top)
            cls.status, cls.printed = run_runner(prefix, "C:\\" + FOLDER + "\\" + top)

            # The runner alone, with one program that runs no tests and ends
            # with status 1 (the stand-in handler, given no record to write),
            # and every other program missing.
            cls.doctored = os.path.join(drive, "Doctored bundle")
            os.mkdir(cls.doctored)
            for name, copy in [("run_tests.exe", "run_tests.exe"),
                               ("handler_recorder.exe", "pure_tests.exe")]:
                shutil.copy(os.path.join(cls.folder, name), os.path.join(cls.doctored, copy))
            cls.doctored_status, cls.doctored_printed = run_runner(prefix, "C:\\Doctored bundle")

            cls.verdicts = {}
            for number, (wrong, program, behaviour, _, _) in enumerate(MISBEHAVIOURS):
                name = "Stand-ins %d" % number
                folder = os.path.join(drive, name)
                os.mkdir(folder)
                shutil.copy(os.path.join(cls.folder, "run_tests.exe"), folder)
                for each in PROGRAMS:
                    shutil.copy(ARGS.stand_in, os.path.join(folder, each + ".exe"))
                settings = {"RUN_TESTS_TIME_LIMIT": str(TIME_LIMIT)}
                if program:
                    settings["BUNDLE_STAND_IN"] = "%s=%s" % (program, behaviour)
                status, printed = run_runner(prefix, "C:\\" + name, settings)
                cls.verdicts[wrong] = (status, printed, report_in(folder))
        finally:
            subprocess.run([ARGS.wine_prefix, "stop", prefix], check=False, timeout=120)
        print(cls.printed)
        print(cls.doctored_printed)
        cls.report = report_in(cls.folder)
        cls.report_name = os.path.basename(cls.report) if cls.report else None

    def lines(self):
        return [line for line in self.printed.split("\n") if line]

    def test_everything_passes(self):
        self.assertEqual(self.status, 0)
        match = re.fullmatch(r"(\d+) passed, (\d+) failed", self.lines()[-1])
        self.assertIsNotNone(match, self.lines()[-1])
        self.assertGreater(int(match.group(1)), 0)
        self.assertEqual(int(match.group(2)), 0)

    def test_every_program_ran(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                self.assertTrue(any(re.match(re.escape(program) + r": [1-9]\d* passed", line)
                                    for line in self.lines()), program)

    def test_the_skips_are_listed_with_their_reasons(self):
        lines = self.lines()
        listed = lines[lines.index("Skipped:") + 1:]
        for name in SKIPPED:
            with self.subTest(name=name):
                reasons = [line[len("  " + name + ": "):] for line in listed
                           if line.startswith("  " + name + ": ")]
                self.assertEqual(len(reasons), 1, listed)
                self.assertGreater(len(reasons[0]), 20, reasons[0])

    def test_the_report_is_named_after_the_machine_and_windows(self):
        self.assertIsNotNone(self.report_name, os.listdir(self.folder))
        properties = self.properties()
        self.assertEqual(self.report_name, "%s-windows-%s.xml" % (properties["machine"],
                                                                 properties["windows.version"]))
        self.assertRegex(properties["windows.version"], r"^\d+\.\d+\.\d+$")
        self.assertNotEqual(properties["wine.version"], "")
        self.assertTrue(properties["bundle.folder"].startswith("C:\\" + FOLDER + "\\"))

    def properties(self):
        root = ET.parse(self.report).getroot()
        return {p.get("name"): p.get("value") for p in root.find("testsuite").iter("property")}

    def test_the_report_agrees_with_what_was_printed(self):
        root = ET.parse(self.report).getroot()  # raises unless well-formed
        self.assertEqual(root.tag, "testsuites")
        cases = list(root.iter("testcase"))
        skipped = [case for case in cases if case.find("skipped") is not None]
        failed = [case for case in cases if case.find("failure") is not None]
        passed = int(re.fullmatch(r"(\d+) passed, 0 failed", self.lines()[-1]).group(1))
        self.assertEqual(failed, [])
        self.assertEqual(len(cases), passed + len(skipped))
        self.assertEqual((int(root.get("tests")), int(root.get("failures")),
                          int(root.get("skipped"))), (len(cases), 0, len(skipped)))
        self.assertEqual([suite.get("name") for suite in root.findall("testsuite")],
                         PROGRAMS + ["not in the bundle"])
        names = {case.get("name") for case in skipped} | {
            case.get("classname") + "." + case.get("name") for case in skipped}
        for name in SKIPPED:
            self.assertIn(name, names)
        for case in skipped:
            self.assertTrue(case.find("skipped").get("message"), case.get("name"))

    def test_each_test_that_depends_on_the_version_names_its_row(self):
        root = ET.parse(self.report).getroot()
        found = {}
        for case in root.iter("testcase"):
            key = (case.get("classname"), case.get("name"))
            found[key] = [p.get("value") for p in case.iter("property")
                          if p.get("name") == "expectation"]
        for key, behaviour in EXPECTING.items():
            with self.subTest(test=".".join(key)):
                self.assertEqual(len(found.get(key, [])), 1, found.get(key))
                self.assertRegex(found[key][0], r"^%s on Windows %s \(the row from [\d.]+\): "
                                 r".+ \(source: https://learn\.microsoft\.com/.+\)$"
                                 % (re.escape(behaviour), re.escape(WINE_WINDOWS)))
        # The pseudo console's, once per test of it.
        consoles = [values for (classname, _), values in found.items()
                    if classname.startswith("pseudo_console_tests.")]
        self.assertTrue(consoles)
        for values in consoles:
            self.assertEqual(len(values), 1)
            self.assertTrue(values[0].startswith("pseudo console on Windows " + WINE_WINDOWS))
        # And the runner's summary of them.
        lines = self.lines()
        summary = lines[lines.index("Expected of this Windows version:") + 1:
                        lines.index("Skipped:")]
        for behaviour in set(EXPECTING.values()) | {"pseudo console"}:
            self.assertTrue(any(behaviour + " on Windows " + WINE_WINDOWS in line
                                for line in summary), (behaviour, summary))

    def test_each_verdict_of_the_runner(self):
        for wrong, program, _, said, failures in MISBEHAVIOURS:
            with self.subTest(wrong=wrong):
                status, printed, report = self.verdicts[wrong]
                lines = [line for line in printed.split("\n") if line]
                self.assertEqual(status, 1 if failures else 0, printed)
                self.assertRegex(lines[-1], r"^[1-9]\d* passed, %d failed$" % failures)
                for line in said:
                    self.assertIn(line, lines)
                self.assertIsNotNone(report)
                root = ET.parse(report).getroot()  # raises unless well-formed
                self.assertEqual(int(root.get("failures")), failures)
                failed = {case.get("classname").split(".")[0] for case in root.iter("testcase")
                          if case.find("failure") is not None}
                self.assertEqual(failed, {program} if program else set())

    def test_text_that_xml_cannot_hold_is_written_as_escapes(self):
        _, _, report = self.verdicts["text that XML cannot hold"]
        root = ET.parse(report).getroot()
        (case,) = [case for case in root.iter("testcase") if case.find("failure") is not None]
        self.assertEqual(case.get("name"), "Bad\\x01\\xFF")
        self.assertEqual(case.find("failure").get("message"),
                         "stand_in.cc(1): error: \\x1B[31m<![CDATA[ & ]]> \\xC0\\xAF "
                         "\\xED\\xA0\\x80 \x7f\\x08")

    def test_a_broken_bundle_fails_and_says_why(self):
        self.assertEqual(self.doctored_status, 1)
        lines = [line for line in self.doctored_printed.split("\n") if line]
        self.assertEqual(lines[-1], "0 passed, %d failed" % len(PROGRAMS))
        self.assertIn("  FAILED pure_tests: ran no tests; ended with status 1", lines)
        self.assertIn("  FAILED e2e_tests: missing from the bundle", lines)
        root = ET.parse(report_in(self.doctored)).getroot()
        failures = {case.get("name"): case.find("failure").get("message")
                    for case in root.iter("testcase") if case.find("failure") is not None}
        self.assertEqual(set(failures), set(PROGRAMS))
        self.assertEqual(int(root.get("failures")), len(PROGRAMS))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--bundle", "--stand-in", "--prefix", "--wine-prefix"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
