#!/usr/bin/python3
"""The release evidence's JSON, as the CMake module writes it, with values
a vendor's settings could hold: every control character, quotes and
backslashes, text beyond ASCII, semicolons and what CMake would expand
elsewhere. Each is written by the module's own writer
(cmake/ReleaseEvidence.cmake, driven by tests/evidence_json.cmake) and read
back by the release tools' strict JSON reader, which must give each value
as it was.

usage: evidence_json_test.py --source DIR --cmake CMAKE --work DIR
"""
import argparse
import os
import subprocess
import sys
import unittest

ARGS = None

CONTROL = "".join(chr(code) for code in range(1, 32))
# (what, the value)
VALUES = [
    ("every control character", CONTROL),
    *((f"control character {code:#04x} between letters", f"a{chr(code)}b")
      for code in range(1, 32)),
    ("a quote", '"'),
    ("a backslash", "\\"),
    ("a backslash before a quote", '\\"'),
    ("a backslash and an n, not a line feed", "\\n"),
    ("a JSON escape written out", "\\u0041"),
    ("line endings and a tab", "a\nb\r\nc\td"),
    ("DEL, which JSON takes as it is", "\x7f"),
    ("Latin letters with marks", "Ünïcödé Café"),
    ("CJK", "启动器"),
    ("beyond the Basic Multilingual Plane", "😀 𝄞"),
    ("the line and paragraph separators", "\u2028\u2029"),
    ("a semicolon, a CMake list's separator", "a;b"),
    ("semicolons alone and escaped", ";\\;;"),
    ("a variable reference", "${HOME}"),
    ("an environment reference", "$ENV{PATH}"),
    ("a generator expression", "$<TARGET_FILE:launcher>"),
    ("a configure reference", "@PROJECT_NAME@"),
    ("a bracket argument", "[=[text]=] ]]"),
    ("a comment", "# not a comment"),
    ("nothing", ""),
    ("spaces around", "  spaced  "),
]
# A list's items cannot hold a semicolon: it separates them.
ITEMS = ["plain", 'with "quotes"', "back\\slash", "tab\there", "Ünïcödé", "${HOME}",
         CONTROL, "$<SEMICOLON>"]


def codes(text):
    """The UTF-8 bytes of `text` as numbers, for the CMake script to make
    the text again."""
    return ";".join(str(byte) for byte in text.encode("utf-8"))


class TheEvidenceJson(unittest.TestCase):
    def test_every_value_reads_back_as_it_was(self):
        sys.path.insert(0, os.path.join(ARGS.source, "tools"))
        from launcher_release import documents
        output = os.path.join(ARGS.work, "values.json")
        strings = os.path.join(ARGS.work, "strings.txt")
        definitions = [f"-DVALUE_{index}={codes(value)}" for index, (_, value) in
                       enumerate(VALUES)]
        definitions += [f"-DITEM_{index}={codes(item)}" for index, item in enumerate(ITEMS)]
        subprocess.run([ARGS.cmake, f"-DVALUES={len(VALUES)}", f"-DITEMS={len(ITEMS)}",
                        f"-DOUTPUT={output}", f"-DSTRINGS={strings}", *definitions, "-P",
                        os.path.join(ARGS.source, "tests", "evidence_json.cmake")],
                       check=True)
        with open(output, "rb") as file:
            # The reader release-evidence reads the module's JSON with:
            # strict, no duplicate keys, UTF-8.
            written = documents.load_json(file.read(), "the evidence's JSON")
        for index, (what, value) in enumerate(VALUES):
            with self.subTest(what):
                self.assertEqual(written[f"value {index}"], value)
        self.assertEqual(written["items"], ITEMS)
        self.assertEqual(set(written), {f"value {index}" for index in range(len(VALUES))} |
                         {"items"})
        # Each value as the writer quotes it, before CMake's own JSON
        # reader (which takes a raw control character) sees it: JSON to a
        # strict reader, on one line.
        with open(strings, "rb") as file:
            lines = file.read().decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "")
        for (what, value), line in zip(VALUES, lines[:-1]):
            with self.subTest(what):
                self.assertEqual(documents.load_json(line.encode("utf-8"), what), value)
        self.assertEqual(len(lines) - 1, len(VALUES))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
