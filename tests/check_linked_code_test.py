#!/usr/bin/env python3
"""tools/check-linked-code on the launcher's real map, and on copies of it
with one foreign input added: each must be told apart.

usage: check_linked_code_test.py --tool FILE --map FILE --build DIR
"""
import argparse
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None
HEADING = "Linker script and memory map"


def check(lines, build=None):
    with tempfile.NamedTemporaryFile("w", suffix=".map", delete=False) as file:
        file.write("\n".join(lines) + "\n")
    try:
        result = subprocess.run([ARGS.tool, file.name, build or ARGS.build],
                                capture_output=True, text=True)
    finally:
        os.remove(file.name)
    return result.returncode, result.stdout


class CheckLinkedCode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.map, encoding="utf-8", errors="replace") as file:
            cls.lines = file.read().splitlines()
        cls.at = cls.lines.index(HEADING) + 1

    def with_section(self, line):
        return self.lines[:self.at] + [line] + self.lines[self.at:]

    def test_the_launcher_holds_only_its_own_code_and_kernel32_imports(self):
        status, output = check(self.lines)
        self.assertEqual(status, 0, output)
        self.assertIn("KERNEL32's import tables (", output)
        self.assertIn("from libgcc: nothing;", output)

    def test_anything_else_is_refused(self):
        cases = {
            "another library's code":
                " .text          0x0000000140001000       0x40 "
                "/usr/x86_64-w64-mingw32/lib/libmsvcrt.a(lib64_libmsvcrt_os_a-wcslen.o)",
            "an import library's stub, which is code":
                " .text          0x0000000140001000        0x8 "
                "/usr/x86_64-w64-mingw32/lib/libkernel32.a(libkernel32s00140.o)",
            "the C runtime's start-up":
                " .text          0x0000000140001000      0x200 /usr/x86_64-w64-mingw32/lib/crt2.o",
            "a global object that needs a constructor":
                " .ctors         0x0000000140005000        0x8 "
                "CMakeFiles/_site_launcher_image.dir/launcher/win32/run.cc.obj",
        }
        for name, line in cases.items():
            with self.subTest(name):
                status, output = check(self.with_section(line))
                self.assertEqual(status, 1, output)
                self.assertIn("FAIL", output)

    def test_the_compilers_support_library_and_odd_folder_names_pass(self):
        status, output = check(self.with_section(
            " .text          0x0000000140001000       0x20 "
            "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc.a(_chkstk_ms.o)"))
        self.assertEqual(status, 0, output)
        self.assertIn("from libgcc: _chkstk_ms.o;", output)
        status, output = check(self.with_section(
            " .text          0x0000000140001000       0x20 /home/x/build (64)/CMakeFiles/a.obj"),
            build="/home/x/build (64)")
        self.assertEqual(status, 0, output)

    def test_a_file_that_is_no_map_fails(self):
        status, output = check(["not a linker map"])
        self.assertEqual(status, 1, output)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--tool", "--map", "--build"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
