#!/usr/bin/env python3
"""The failure line on a real console.

Wine gives a program a console when it runs on a pseudo-terminal, so each
case runs console_driver.exe under `script`, which starts the launcher on
that console and says which line it must print. The console's code page is
437: a line written as UTF-8 bytes would show garbled, so "Ärger €" arriving
intact shows that the console was recognised and written as UTF-16.

usage: console_test.py --wine-run TOOL --prefix DIR --driver EXE
                       --launcher EXE --faults-launcher EXE
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import unittest

ARGS = None
# Cursor and title sequences that Wine's console writes around the text.
TERMINAL_CODES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07")


def on_console(launcher, faults=""):
    """Runs `launcher` on a console; gives its exit status, how many of its
    calls failed on purpose, the line it must print, and what appeared on
    the terminal."""
    result_name = "console-result.txt"
    result_path = os.path.join(ARGS.prefix, "drive_c", result_name)
    if os.path.exists(result_path):
        os.remove(result_path)
    command = [ARGS.wine_run, ARGS.prefix, ARGS.driver, launcher, "C:\\" + result_name]
    if faults:
        command.append(faults)
    # A wide terminal, so that the console does not wrap the line.
    shell = "stty cols 1000 rows 50; " + " ".join(shlex.quote(word) for word in command)
    shown = subprocess.run(["script", "-q", "-c", shell, "/dev/null"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120).stdout
    with open(result_path, encoding="utf-8") as file:
        status, failed, expected = file.read().split("\n", 2)
    text = TERMINAL_CODES.sub("", shown.decode("utf-8", errors="replace")).replace("\r", "")
    return int(status), int(failed), expected, text


class Console(unittest.TestCase):
    def test_the_line_shows_as_written_non_ascii_included(self):
        status, _, expected, shown = on_console(ARGS.launcher)
        self.assertEqual(status, 0)
        self.assertIn("\u00c4rger \u20ac", expected)
        self.assertEqual(shown, expected)

    def test_a_failed_file_type_query_still_leaves_a_console(self):
        status, failed, expected, shown = on_console(ARGS.faults_launcher, "GetFileType#1=1")
        self.assertEqual(status, 0)
        self.assertEqual(failed, 1)
        self.assertEqual(shown, expected)

    def test_a_failed_console_mode_query_means_bytes(self):
        # No console as far as the launcher can tell: the UTF-8 bytes go out
        # as they are, and code page 437 shows the non-ASCII ones garbled.
        status, failed, expected, shown = on_console(ARGS.faults_launcher, "GetConsoleMode#1=6")
        self.assertEqual(status, 0)
        self.assertEqual(failed, 1)
        prefix = expected[:expected.index("\u00c4")]
        self.assertTrue(shown.startswith(prefix), shown)
        self.assertNotEqual(shown, expected)

    def test_a_failed_console_write_loses_the_line_and_nothing_else(self):
        status, failed, _, shown = on_console(ARGS.faults_launcher, "WriteConsoleW#1=6")
        self.assertEqual(status, 0)
        self.assertEqual(failed, 1)
        self.assertEqual(shown, "")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--wine-run", "--prefix", "--driver", "--launcher", "--faults-launcher"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
