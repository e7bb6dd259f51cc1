#!/usr/bin/env python3
"""tools/check-code-origins on the launcher as built, with its twin and the
twin's map (LLD's); on a launcher with code from a package whose licence it
does not know; on a doctored twin; on copies of the map with one foreign
input added; and against the release's SBOM, as written and with a part
taken out. Each must be told apart.

usage: check_linked_code_test.py --tool FILE --image EXE --twin EXE --map FILE
         --foreign-image EXE --foreign-twin EXE --foreign-map FILE
         --build DIR --libgcc ARCHIVE --sbom FILE
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None
PYTHON = "/usr/bin/python3"
# The tool's statuses (docs/releasing.md): a problem found, and no check made.
FOUND, REFUSED = 1, 2


def check(image=None, twin=None, map_lines=None, map_file=None, build=None, libgcc=True,
          sbom=None):
    """The tool's status and output on the launcher (or what is given)."""
    with tempfile.TemporaryDirectory() as scratch:
        if map_lines is not None:
            map_file = os.path.join(scratch, "twin.map")
            with open(map_file, "w", encoding="utf-8") as file:
                file.write("\n".join(map_lines) + "\n")
        command = [PYTHON, ARGS.tool, "--image", image or ARGS.image,
                   "--twin", twin or ARGS.twin, "--map", map_file or ARGS.map,
                   "--build", build or ARGS.build, "--output", os.path.join(scratch, "o.json"),
                   *(["--libgcc", ARGS.libgcc] if libgcc else []),
                   *(["--sbom", sbom, "--target", "launcher"] if sbom else [])]
        result = subprocess.run(command, capture_output=True, text=True, timeout=300)
        return result.returncode, result.stdout + result.stderr


class CheckCodeOrigins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ARGS.map, encoding="utf-8", errors="replace") as file:
            cls.lines = file.read().splitlines()
        # Right after the .text output section's own line.
        cls.at = next(i for i, line in enumerate(cls.lines) if line.endswith(" .text")) + 1

    def with_section(self, line):
        return self.lines[:self.at] + [line] + self.lines[self.at:]

    def test_the_launchers_code_is_this_projects_and_libstdcpps(self):
        status, output = check()
        self.assertEqual(status, 0, output)
        self.assertIn("each traced: ", output)
        said = output.split("each traced: ", 1)[1].split(", padding")[0]
        self.assertEqual(sorted(part.split(" ")[0] for part in said.split(", ")),
                         ["g++-mingw-w64-x86-64-posix", "site-launcher"], output)

    def test_code_from_a_package_whose_licence_is_not_known_fails(self):
        status, output = check(ARGS.foreign_image, ARGS.foreign_twin,
                               map_file=ARGS.foreign_map)
        self.assertEqual(status, FOUND, output)
        self.assertRegex(output, r"FAIL: \d+ bytes of code from mingw-w64-common, which the "
                                 r"SBOM cannot list")
        self.assertIn("intrin-impl.h", output)

    def test_a_twin_that_is_not_the_images_code_fails(self):
        with open(ARGS.twin, "rb") as file:
            twin = bytearray(file.read())
        with open(ARGS.image, "rb") as file:
            image = file.read()
        # The first instruction byte of the code, the same in both: the
        # entry of .text, at its file offset (0x400 in both).
        offset = 0x400
        self.assertEqual(twin[offset], image[offset])
        twin[offset] ^= 0x01
        with tempfile.NamedTemporaryFile(suffix=".exe", delete=False) as file:
            file.write(twin)
        try:
            status, output = check(twin=file.name)
        finally:
            os.remove(file.name)
        # A twin that is not the image's code traces nothing of it: no
        # check was made.
        self.assertEqual(status, REFUSED, output)
        self.assertIn("FAIL: cannot check: the twin's code differs from the image's", output)

    def test_anything_else_linked_in_is_refused(self):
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
                status, output = check(map_lines=self.with_section(line),
                                       libgcc="not named" not in name)
                self.assertEqual(status, FOUND, output)
                self.assertIn("FAIL", output)

    def test_the_compilers_support_library_and_odd_folder_names_pass(self):
        status, output = check(map_lines=self.with_section(
            "00001000 00000040    16         _chkstk_ms.o:(.text)"))
        self.assertEqual(status, 0, output)
        with tempfile.TemporaryDirectory() as scratch:
            odd = os.path.join(scratch, "build (64), with ü")
            os.symlink(ARGS.build, odd)
            status, output = check(build=odd)
        self.assertEqual(status, 0, output)

    def test_the_sbom_must_list_what_the_code_holds(self):
        status, output = check(sbom=ARGS.sbom)
        self.assertEqual(status, 0, output)
        with open(ARGS.sbom, encoding="utf-8") as file:
            sbom = json.load(file)
        [launcher] = [c for c in sbom["components"] if c["bom-ref"] == "launcher:launcher"]
        launcher["components"] = [part for part in launcher["components"]
                                  if part["name"] != "g++-mingw-w64-x86-64-posix"]
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
            json.dump(sbom, file)
        try:
            status, output = check(sbom=file.name)
        finally:
            os.remove(file.name)
        self.assertEqual(status, FOUND, output)
        self.assertRegex(output, r"FAIL: \d+ bytes of code from g\+\+-mingw-w64-x86-64-posix, "
                                 r"which the SBOM does not list")

    def test_what_cannot_be_read_fails_in_one_line(self):
        for name, arguments in [("no map", {"map_lines": ["not a linker map"]}),
                                ("no image", {"twin": ARGS.map})]:
            with self.subTest(name):
                status, output = check(**arguments)
                self.assertEqual(status, REFUSED, output)
                self.assertTrue(output.startswith("FAIL: cannot check:"), output)
                self.assertNotIn("Traceback", output)
        # An archive whose member header is damaged (a negative size) is
        # refused, not read for ever.
        with tempfile.TemporaryDirectory() as scratch:
            archive = os.path.join(scratch, "libgcc.a")
            with open(archive, "wb") as file:
                file.write(b"!<arch>\n" + b"a.o/".ljust(48) + b"-60".ljust(10) + b"`\n")
            saved, ARGS.libgcc = ARGS.libgcc, archive
            try:
                status, output = check()
            finally:
                ARGS.libgcc = saved
        self.assertEqual(status, REFUSED, output)
        self.assertTrue(output.startswith("FAIL: cannot check:"), output)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--tool", "--image", "--twin", "--map", "--foreign-image", "--foreign-twin",
                   "--foreign-map", "--build", "--libgcc", "--sbom"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
