#!/usr/bin/env python3
"""tools/check-linked-code on the launcher's real map (LLD's), and on copies
of it with one foreign input added: each must be told apart.

usage: check_linked_code_test.py --tool FILE --map FILE --build DIR --libgcc ARCHIVE
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def check(lines, build=None, libgcc=True):
    with tempfile.NamedTemporaryFile("w", suffix=".map", delete=False) as file:
        file.write("\n".join(lines) + "\n")
    try:
        result = subprocess.run([ARGS.tool, file.name, build or ARGS.build,
                                 *([ARGS.libgcc] if libgcc else [])],
                                capture_output=True, text=True)
    finally:
        os.remove(file.name)
    return result.returncode, result.stdout


class CheckLinkedCode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.map, encoding="utf-8", errors="replace") as file:
            cls.lines = file.read().splitlines()
        # Right after the .text output section's own line.
        cls.at = next(i for i, line in enumerate(cls.lines) if line.endswith(" .text")) + 1

    def with_section(self, line):
        return self.lines[:self.at] + [line] + self.lines[self.at:]

    def test_the_launcher_holds_only_its_own_code(self):
        status, output = check(self.lines)
        self.assertEqual(status, 0, output)
        self.assertIn("only the launcher's own code", output)
        self.assertIn("from libgcc: nothing;", output)

    def test_anything_else_is_refused(self):
        cases = {
            "another library's code": "00001000 00000040    16         wcslen.o:(.text)",
            "an import library's stub, which is code":
                "00001000 00000008     4         libkernel32s00140.o:(.text)",
            "the C runtime's start-up":
                "00001000 00000200    16         /usr/x86_64-w64-mingw32/lib/crt2.o:(.text)",
            "an object named from the build folder but outside it":
                "00001000 00000200    16         ../../../../usr/x86_64-w64-mingw32/lib/crt2.o:(.text)",
            "a global object that needs a constructor":
                "00001000 00000008     8         "
                "CMakeFiles/_site_launcher_image.dir/launcher/win32/run.cc.obj:(.ctors)",
            "libgcc's routine, when libgcc is not named":
                "00001000 00000040    16         _chkstk_ms.o:(.text)",
        }
        for name, line in cases.items():
            with self.subTest(name):
                status, output = check(self.with_section(line),
                                       libgcc="not named" not in name)
                self.assertEqual(status, 1, output)
                self.assertIn("FAIL", output)

    def test_the_compilers_support_library_and_odd_folder_names_pass(self):
        status, output = check(self.with_section(
            "00001000 00000040    16         _chkstk_ms.o:(.text)"))
        self.assertEqual(status, 0, output)
        self.assertIn("from libgcc: _chkstk_ms.o;", output)
        status, output = check(self.with_section(
            "00001000 00000020    16         /home/x/build (64)/CMakeFiles/a.obj:(.text)"),
            build="/home/x/build (64)")
        self.assertEqual(status, 0, output)

    def test_a_file_that_is_no_map_fails(self):
        status, output = check(["not a linker map"])
        self.assertEqual(status, 1, output)
        # Nor an archive that is none: a failed check in one line.
        result = subprocess.run([ARGS.tool, ARGS.map, ARGS.build, ARGS.map],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.startswith("FAIL: cannot check:"), result.stdout)
        self.assertNotIn("Traceback", result.stderr)
        # An archive whose member header is damaged (a negative size) is
        # refused, not read for ever.
        with tempfile.NamedTemporaryFile("wb", suffix=".a", delete=False) as file:
            file.write(b"!<arch>\n" + b"a.o/".ljust(48) + b"-60".ljust(10) + b"`\n")
        try:
            result = subprocess.run([ARGS.tool, ARGS.map, ARGS.build, file.name],
                                    capture_output=True, text=True, timeout=60)
        finally:
            os.remove(file.name)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.startswith("FAIL: cannot check:"), result.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--tool", "--map", "--build", "--libgcc"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
