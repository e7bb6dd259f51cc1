#!/usr/bin/env python3
"""The CMake package: this project, committed, installed into a prefix with
`cmake --install --component SiteLauncher`, and a vendor's project
(tests/package) that finds it there with find_package() and
CMAKE_PREFIX_PATH, and builds two launchers from it. Each must be there,
carry its own branding and its own address, install where and in the
component the vendor chose, and name the commit the package was installed
from, so that it verifies from a clone at that commit; the package must
refuse a version it is not compatible with. A copy kept inside a vendor's
own repository is said so at configure. (The same from the source tree,
with FetchContent: tests/release/vendor_test.py.)

usage: package_test.py --source DIR --work DIR --reader EXE --prefix DIR
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import support  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from launcher_release import formats  # noqa: E402

ARGS = None
PACKAGE = ["share", "SiteLauncher"]
REPOSITORY = "https://git.example.com/vendor/site-launcher.git"


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = ARGS.work
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        # Installed from a configured tree of a clone of this project at a
        # commit: nothing needs building for the package.
        cls.repo = os.path.join(work, "site launcher")
        cls.commit = support.snapshot(ARGS.source, cls.repo)
        source_build = os.path.join(work, "source build")
        configured = support.run(
            "cmake", "-S", cls.repo, "-B", source_build, "-G", "Ninja",
            "--toolchain", support.toolchain(cls.repo), "-DBUILD_TESTING=OFF",
            "-DSITE_LAUNCHER_SOURCE_REPOSITORY=" + REPOSITORY)
        assert configured.returncode == 0, configured.stdout + configured.stderr
        cls.installed = os.path.join(work, "installed prefix")
        installed = support.run("cmake", "--install", source_build, "--component",
                                "SiteLauncher", "--prefix", cls.installed)
        assert installed.returncode == 0, installed.stdout + installed.stderr
        cls.install_said = installed.stdout
        cls.package = os.path.join(cls.installed, *PACKAGE)
        cls.viewer_icon = os.path.join(work, "viewer.png")
        support.write_icon(cls.viewer_icon, 0x70)
        cls.launchers = {
            "viewer": ("Open Example Viewer.exe", "https://viewer.example.org/?from=package",
                       "Example Viewer", "Viewer Software GmbH", cls.viewer_icon),
            "plain": ("plain.exe", "https://plain.example.com/", "Plain Product", "Plain Ltd.",
                      os.path.join(cls.package, "resources", "icon.png")),
        }
        # The vendor's product builds with the build machine's own compiler;
        # its launchers, in a separate build through ExternalProject
        # (tests/package/product), with the package's toolchain file.
        cls.product = os.path.join(work, "product")
        configured = support.run(
            "cmake", "-S", os.path.join(ARGS.source, "tests", "package", "product"),
            "-B", cls.product, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=clang++-19",
            "-DLAUNCHERS_TOOLCHAIN=" + os.path.join(cls.package, "cmake",
                                                    "mingw-w64-x86_64.cmake"),
            "-DLAUNCHERS_PREFIX_PATH=" + cls.installed, "-DVIEWER_ICON=" + cls.viewer_icon)
        assert configured.returncode == 0, configured.stdout + configured.stderr
        built = support.run("cmake", "--build", cls.product)
        assert built.returncode == 0, built.stdout + built.stderr
        cls.build = os.path.join(cls.product, "launchers")

    @classmethod
    def configure(cls, build, *settings):
        # The toolchain file as the package ships it, beside the module.
        return support.run(
            "cmake", "-S", os.path.join(ARGS.source, "tests", "package"), "-B", build,
            "-G", "Ninja", "--toolchain",
            os.path.join(cls.package, "cmake", "mingw-w64-x86_64.cmake"),
            "-DCMAKE_PREFIX_PATH=" + cls.installed, "-DVIEWER_ICON=" + cls.viewer_icon,
            *settings)

    def exe(self, target):
        return os.path.join(self.build, self.launchers[target][0])

    def test_the_package_is_found_in_the_prefix_not_the_source(self):
        with open(os.path.join(self.build, "CMakeCache.txt"), encoding="utf-8") as file:
            self.assertIn("SiteLauncher_DIR:PATH=" + os.path.join(self.package, "cmake") + "\n",
                          file.read())

    def test_each_launcher_carries_its_own_branding_and_address(self):
        for target, (_, address, product, company, icon) in self.launchers.items():
            with self.subTest(target=target):
                # The address is in the image as its bytes (site_address.h).
                with open(self.exe(target), "rb") as file:
                    self.assertIn(address.encode("ascii"), file.read())
                checked = support.check_image(self.exe(target), icon, product, company,
                                              ARGS.reader, ARGS.prefix)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_only_a_compatible_version_is_found(self):
        # SameMajorVersion: any 1.x up to this one; never another major.
        cases = [("1.0", True), ("1", True), ("1.0.0", True), ("1.1", False), ("2.0", False),
                 ("0.9", False)]
        for wanted, found in cases:
            with self.subTest(wanted=wanted):
                build = os.path.join(ARGS.work, "wanted " + wanted)
                configured = self.configure(build, "-DWANTED_VERSION=" + wanted)
                said = " ".join((configured.stdout + configured.stderr).split())
                self.assertEqual(configured.returncode == 0, found, said)
                if not found:
                    self.assertIn("version: 1.0.0", said)


    def test_a_product_of_another_toolchain_builds_its_launchers_in_a_build_of_their_own(self):
        # The product's own program is the build machine's, not Windows'.
        with open(os.path.join(self.product, "acme_product"), "rb") as file:
            self.assertEqual(file.read(4), b"\x7fELF")
        # The launchers' build installed the release into its staging folder.
        release = os.path.join(self.product, "stage", "share", "viewer")
        self.assertEqual(sorted(os.listdir(os.path.join(release, "bin"))),
                         sorted(name for name, *_ in self.launchers.values()))
        checked = support.run("sha256sum", "-c", formats.SUMS, cwd=release)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_the_release_installs_where_and_as_the_vendor_chose(self):
        prefix = os.path.join(ARGS.work, "launchers installed")
        installed = support.run("cmake", "--install", self.build, "--component", "launchers",
                                "--prefix", prefix)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        release = os.path.join(prefix, "share", "viewer")
        self.assertEqual(sorted(os.listdir(prefix)), ["share"])
        self.assertEqual(sorted(os.listdir(os.path.join(release, "bin"))),
                         sorted(name for name, *_ in self.launchers.values()))
        self.assertEqual(sorted(os.listdir(release)), sorted([
            "bin", formats.LICENSE_FILE, formats.SUMS, formats.PROVENANCE, formats.SBOM]))
        checked = support.run("sha256sum", "-c", formats.SUMS, cwd=release)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # Nothing of the release is in another component.
        other = os.path.join(ARGS.work, "other component")
        support.run("cmake", "--install", self.build, "--component", "Unspecified",
                    "--prefix", other)
        self.assertFalse(os.path.exists(os.path.join(other, "share", "viewer")))

    def test_launchers_built_from_the_package_name_its_commit_and_verify(self):
        self.assertIn(f"The package names commit {self.commit}", self.install_said)
        with open(os.path.join(self.build, "release", formats.PROVENANCE),
                  encoding="utf-8") as file:
            statement = json.load(file)
        definition = statement["predicate"]["buildDefinition"]
        [source] = [d for d in definition["resolvedDependencies"]
                    if d["name"] == formats.PROJECT and "digest" in d and
                    "gitCommit" in d["digest"]]
        self.assertEqual((source["digest"]["gitCommit"], source["uri"],
                          source["annotations"][formats.NAMESPACE + "sourceFolder"],
                          source["annotations"][formats.NAMESPACE + "changedSinceCommit"]),
                         (self.commit, formats.source_uri(REPOSITORY), "", False))
        # Linked at the time of that commit, as a clone's build takes it
        # (its record gives it; the package holds no history).
        committed = int(support.run("git", "-C", self.repo, "log", "-1",
                                    "--format=%ct").stdout)
        expected = int(os.environ.get("SOURCE_DATE_EPOCH") or committed)
        self.assertEqual(definition["externalParameters"]["sourceDateEpoch"], expected)
        with open(self.exe("viewer"), "rb") as file:
            image = file.read()
        header, = struct.unpack_from("<I", image, 0x3C)
        self.assertEqual(struct.unpack_from("<I", image, header + 8)[0], expected)
        # Every byte of its code traced by the check the package ships, each
        # origin a part of the launcher in the SBOM.
        with open(os.path.join(self.build, "site_launcher", "viewer", "code-origins.json"),
                  encoding="utf-8") as file:
            traced = json.load(file)
        with open(os.path.join(self.build, "release", formats.SBOM), encoding="utf-8") as file:
            [viewer] = [c for c in json.load(file)["components"]
                        if c["bom-ref"] == "launcher:viewer"]
        self.assertEqual({part["name"]: next(p["value"] for p in part["properties"]
                                             if p["name"] == formats.NAMESPACE + "code-bytes")
                          for part in viewer["components"]},
                         {who: str(entry["bytes"]) for who, entry in traced["origins"].items()})
        self.assertIn(formats.PROJECT, traced["origins"])
        # From a clone of this project at that commit, as a customer has it;
        # the icon from the executable.
        verified = support.verify_release(
            os.path.join(self.repo, "tools", "verify-release"),
            os.path.join(self.build, "release", formats.PROVENANCE), self.exe("viewer"),
            "--trust-ref", "refs/heads/main")
        self.assertEqual((verified.result, verified.returncode), ("MATCH", 0), verified.said)
        self.assertIn(f"of commit {self.commit}", verified.stdout)

    def test_a_changed_package_file_is_said_to_have_changed(self):
        build = os.path.join(ARGS.work, "changed package")
        package = os.path.join(ARGS.work, "changed prefix")
        shutil.copytree(self.installed, package)
        with open(os.path.join(package, *PACKAGE, "launcher", "launch.cc"), "a",
                  encoding="utf-8") as file:
            file.write("// changed after install\n")
        configured = support.run(
            "cmake", "-S", os.path.join(ARGS.source, "tests", "package"), "-B", build,
            "-G", "Ninja", "--toolchain", support.toolchain(ARGS.source),
            "-DCMAKE_PREFIX_PATH=" + package, "-DVIEWER_ICON=" + self.viewer_icon)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        built = support.run("cmake", "--build", build, "--target", "_site_launcher_evidence")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assertIn("is not as it was installed from commit " + self.commit, built.stdout)
        with open(os.path.join(build, "release", formats.PROVENANCE), encoding="utf-8") as file:
            self.assertIn('"site-launcher:changedSinceCommit": true', file.read())

    def test_a_copy_in_the_vendors_own_repository_is_said_so(self):
        vendor = os.path.join(ARGS.work, "vendor repository")
        shutil.rmtree(vendor, ignore_errors=True)
        copy = os.path.join(vendor, "third_party", "site-launcher")
        shutil.copytree(self.repo, copy, ignore=shutil.ignore_patterns(".git"))
        for command in [["init", "-q", "-b", "main"], ["add", "-A"],
                        ["-c", "user.name=V", "-c", "user.email=v@example.invalid", "commit",
                         "-q", "-m", "vendored"]]:
            subprocess.run(["git", "-C", vendor, *command], check=True, capture_output=True)
        configured = self.configure(os.path.join(ARGS.work, "vendored"), "-DALSO_SOURCE=" + copy)
        said = " ".join((configured.stdout + configured.stderr).split())
        self.assertEqual(configured.returncode, 0, said)
        self.assertIn('the launcher project here is the folder "third_party/site-launcher" of '
                      f"the git repository at {vendor}, not a clone of its own", said)

    def test_a_module_loaded_already_stands(self):
        build = os.path.join(ARGS.work, "also from source")
        configured = self.configure(build, "-DALSO_SOURCE=" + os.path.abspath(ARGS.source))
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--source", "--work", "--reader", "--prefix"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
