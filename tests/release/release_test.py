#!/usr/bin/env python3
"""Install, package and verify a release, as a vendor would.

The build comes from a snapshot of the source tree committed to a git
repository of its own, so that the release record names a commit holding
exactly what was built; tools/verify-release of that snapshot then
rebuilds from it.

usage: release_test.py --source DIR --work DIR
"""
import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import unittest
import zipfile

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)
sys.path.insert(0, os.path.join(os.path.dirname(TESTS), "tools"))
import release_support  # noqa: E402
import support  # noqa: E402

ARGS = None
SETTINGS = {
    "SITE_ADDRESS": "https://release.example.org/?from=launcher",
    "PRODUCT_NAME": "Release Reader \u00c4",
    "COMPANY_NAME": "Release & Co. \"Ltd.\"",
    "LAUNCHER_FILE_NAME": "Open Release Reader.exe",
}


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = ARGS.work
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        cls.repo = os.path.join(work, "repository")
        cls.commit = support.snapshot(ARGS.source, cls.repo)
        cls.icon = os.path.join(work, "vendor icon.png")
        support.write_icon(cls.icon, 0x30)
        cls.build = os.path.join(work, "build")
        configured = support.run(
            "cmake", "-S", cls.repo, "-B", cls.build, "-G", "Ninja",
            "--toolchain", support.toolchain(cls.repo), "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_TESTING=OFF", "-DICON_FILE=" + cls.icon,
            *("-D%s=%s" % item for item in SETTINGS.items()))
        assert configured.returncode == 0, configured.stdout + configured.stderr
        built = support.run("cmake", "--build", cls.build)
        assert built.returncode == 0, built.stdout + built.stderr
        cls.exe = os.path.join(cls.build, "bin", SETTINGS["LAUNCHER_FILE_NAME"])
        cls.record = os.path.join(cls.build, "release", "release-record.json")
        cls.verify_tool = os.path.join(cls.repo, "tools", "verify-release")

    def verify(self, record, exe):
        return support.run(self.verify_tool, record, exe, "--icon", self.icon, "--build-dir",
                           os.path.join(ARGS.work, "verify"))

    def edited_record(self, name, edit):
        with open(self.record, encoding="utf-8") as file:
            record = json.load(file)
        edit(record)
        path = os.path.join(ARGS.work, name)
        with open(path, "w", encoding="utf-8") as file:
            json.dump(record, file)
        return path

    def test_1_install_puts_the_launcher_in_bin(self):
        prefix = os.path.join(ARGS.work, "installed")
        installed = support.run("cmake", "--install", self.build, "--prefix", prefix)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        installed_exe = os.path.join(prefix, "bin", SETTINGS["LAUNCHER_FILE_NAME"])
        self.assertEqual(release_support.sha256_file(installed_exe),
                         release_support.sha256_file(self.exe))
        for name in ["release-record.json", "SHA256SUMS"]:
            self.assertTrue(os.path.isfile(os.path.join(prefix, name)), name)

    def test_2_the_package_holds_the_launcher_its_sums_and_its_record(self):
        packaged = support.run("cpack", "-G", "ZIP", cwd=self.build)
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        archives = glob.glob(os.path.join(self.build, "*.zip"))
        self.assertEqual(len(archives), 1, archives)
        unpacked = os.path.join(ARGS.work, "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        with zipfile.ZipFile(archives[0]) as archive:
            archive.extractall(unpacked)
        [top] = os.listdir(unpacked)
        top = os.path.join(unpacked, top)
        self.assertEqual(sorted(os.listdir(top)), ["SHA256SUMS", "bin", "release-record.json"])
        self.assertEqual(os.listdir(os.path.join(top, "bin")), [SETTINGS["LAUNCHER_FILE_NAME"]])

        # The sums hold for the archive's files, in sha256sum's own format.
        checked = support.run("sha256sum", "-c", "SHA256SUMS", cwd=top)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(len(checked.stdout.splitlines()), 2)

        with open(os.path.join(top, "release-record.json"), encoding="utf-8") as file:
            record = json.load(file)
        self.assertEqual(record["commit"], self.commit)
        self.assertFalse(record["source_changed_since_commit"])
        self.assertEqual(record["build"]["build_type"], "Release")
        [launcher] = record["launchers"]
        self.assertEqual(launcher["site_address"], SETTINGS["SITE_ADDRESS"])
        self.assertEqual(launcher["product_name"], SETTINGS["PRODUCT_NAME"])
        self.assertEqual(launcher["company_name"], SETTINGS["COMPANY_NAME"])
        self.assertEqual(launcher["file_name"], SETTINGS["LAUNCHER_FILE_NAME"])
        self.assertEqual(launcher["icon_file"], "vendor icon.png")
        self.assertFalse(launcher["icon_from_this_project"])
        self.assertEqual(launcher["icon_sha256"], release_support.sha256_file(self.icon))
        self.assertEqual(launcher["sha256"], release_support.sha256_file(self.exe))
        self.assertNotIn("signed_sha256", launcher)
        for package in ["g++-mingw-w64-x86-64-posix", "binutils-mingw-w64-x86-64",
                        "mingw-w64-x86-64-dev"]:
            version = support.run("dpkg-query", "-W", "-f=${Version}", package).stdout
            self.assertEqual(record["toolchain"]["packages"][package], version)

    def test_3_verification_tells_a_match_from_each_kind_of_difference(self):
        matched = self.verify(self.record, self.exe)
        self.assertEqual(matched.returncode, 0, matched.stdout + matched.stderr)
        self.assertIn("MATCH", matched.stdout)

        # One changed byte, and a record whose binutils and compile options
        # are not this machine's rebuild's: all are said.
        changed = os.path.join(ARGS.work, "changed byte.exe")
        with open(self.exe, "rb") as file:
            data = bytearray(file.read())
        data[0x500] ^= 0x01
        with open(changed, "wb") as file:
            file.write(data)

        def elsewhere(record):
            record["toolchain"]["packages"]["binutils-mingw-w64-x86-64"] = "2.35-0test"
            record["launchers"][0]["build_options"]["compile_option"].append("-O2")
        different = self.verify(self.edited_record("built elsewhere.json", elsewhere), changed)
        self.assertEqual(different.returncode, 1, different.stdout + different.stderr)
        self.assertIn("differs from the rebuild", different.stdout)
        self.assertIn("first at offset 0x500", different.stdout)
        self.assertIn("binutils-mingw-w64-x86-64: recorded 2.35-0test", different.stdout)
        self.assertIn("The build options differ (compile_option)", different.stdout)

        # A setting the executable was not built with.
        def other_address(record):
            record["launchers"][0]["site_address"] = "https://elsewhere.example.org/"
        other = self.verify(self.edited_record("other address.json", other_address), self.exe)
        self.assertEqual(other.returncode, 1, other.stdout + other.stderr)
        self.assertIn("DIFFERENT", other.stdout)
        self.assertIn("The toolchain's versions are those the record gives.", other.stdout)

        # A signed copy is the same build once the signature is off.
        signed = os.path.join(ARGS.work, "signed.exe")
        keys = os.path.join(ARGS.work, "keys")
        os.makedirs(keys, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes",
                        "-keyout", "key.pem", "-out", "cert.pem", "-subj", "/CN=Throwaway",
                        "-addext", "extendedKeyUsage=codeSigning"],
                       cwd=keys, check=True, capture_output=True)
        subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", "cert.pem", "-key",
                        "key.pem", "-in", self.exe, "-out", signed],
                       cwd=keys, check=True, capture_output=True)
        self.assertNotEqual(release_support.sha256_file(signed),
                            release_support.sha256_file(self.exe))
        matched = self.verify(self.record, signed)
        self.assertEqual(matched.returncode, 0, matched.stdout + matched.stderr)
        self.assertIn("MATCH", matched.stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
