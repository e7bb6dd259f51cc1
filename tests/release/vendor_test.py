#!/usr/bin/env python3
"""A vendor's project (tests/vendor) that takes this one in with
FetchContent and builds three launchers in one build, beside a program of
its own, with options and flags of its own for its whole directory: each
launcher must carry its own branding, open its own address through the
real chain under Wine, take none of the vendor's options (only its FLAGS),
install to bin/ beside the vendor's program and LICENSE, package with
cpack, and verify from the vendor's release evidence, unsigned and signed,
as this project's plain build of the same settings. (A call with a bad
value: tests/settings_refused_test.py.)

usage: vendor_test.py --source DIR --work DIR --reader EXE --prefix DIR --validator DIR
"""
import argparse
import base64
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import sys
import unittest
import zipfile

import conformance
from launcher_release import dsse, formats

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import support  # noqa: E402

ARGS = None
# The vendor's own program, and options its project sets for its whole
# directory (tests/vendor/CMakeLists.txt), as they reach its command lines.
VENDOR_PROGRAM = "acme_app.exe"
VENDOR_OPTIONS = ["-O2", "-g", "-DVENDOR_BUILD=1", "-DNDEBUG", "-Wl,--build-id",
                  "-fno-omit-frame-pointer", "-luser32", "-Wall"]


class VendorProject(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = ARGS.work
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        cls.repo = os.path.join(work, "site launcher")
        support.snapshot(ARGS.source, cls.repo)
        reader_icon = os.path.join(work, "reader.png")
        writer_icon = os.path.join(work, "writer.png")
        support.write_icon(reader_icon, 0x10)
        support.write_icon(writer_icon, 0xE0)
        cls.launchers = {
            "reader": ("Open Example Reader.exe", "https://reader.example.org/",
                       "Example Reader", "Reader Software GmbH", reader_icon),
            "writer": ("Visit Writer.exe",
                       "https://xn--r8jz45g.example:8443/?q=%C3%BC&from=launcher&x="
                       "-._~!$'()*+,;:@/?#top-._~!$&'()*+,;=:@/?",
                       'Example Writer "Pro"', "Writer & Sons Ltd.", writer_icon),
            "plain": ("plain.exe", "https://plain.example.com/", "Plain Product", "Plain Ltd.",
                      os.path.join(cls.repo, "resources", "icon.png")),
        }
        # No preset and no build type: as a vendor's project might be.
        cls.build = os.path.join(work, "build")
        cls.settings = ["-DSITE_LAUNCHER_SOURCE=" + cls.repo, "-DREADER_ICON=" + reader_icon,
                        "-DWRITER_ICON=" + writer_icon,
                        "-DSITE_LAUNCHER_VENDOR_CONTACT=security@vendor.example.com",
                        "-DSITE_LAUNCHER_SOURCE_REPOSITORY=https://gitlab.com/vendor-example/"
                        "tools/site-launcher.git",
                        "-DSITE_LAUNCHER_DOWNLOAD_URL=https://vendor.example.com/launchers/"]
        configured = support.run(
            "cmake", "-S", os.path.join(ARGS.source, "tests", "vendor"), "-B", cls.build,
            "-G", "Ninja", "--toolchain", support.toolchain(cls.repo), *cls.settings)
        assert configured.returncode == 0, configured.stdout + configured.stderr
        built = support.run("cmake", "--build", cls.build)
        assert built.returncode == 0, built.stdout + built.stderr

    def exe(self, target):
        return os.path.join(self.build, self.launchers[target][0])

    def test_each_launcher_carries_its_own_branding(self):
        for target, (_, _, product, company, icon) in self.launchers.items():
            with self.subTest(target=target):
                checked = support.check_image(self.exe(target), icon, product, company,
                                              ARGS.reader, ARGS.prefix)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_each_launcher_opens_its_own_address(self):
        for target, (_, address, _, _, _) in self.launchers.items():
            with self.subTest(target=target):
                opened = support.run(
                    os.path.join(ARGS.source, "tests", "real_chain_test.sh"), ARGS.prefix,
                    self.exe(target), address, timeout=180)
                self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)

    def test_a_vendor_runs_and_proves_its_own_launchers(self):
        # tools/run, as the launcher project ships it, runs any launcher
        # under Wine and shows the address that reached the opener.
        ran = support.run(os.path.join(self.repo, "tools", "run"), self.exe("reader"),
                          timeout=300)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("The desktop's opener received: https://reader.example.org/\n", ran.stdout)
        # The launcher bundle: the vendor's launchers and their checker, as
        # the vendor takes them to its Windows machines.
        built = support.run("cmake", "--build", self.build, "--target", "_site_launcher_bundle")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        unpacked = os.path.join(ARGS.work, "launcher bundle")
        shutil.rmtree(unpacked, ignore_errors=True)
        with zipfile.ZipFile(os.path.join(self.build, "vendor_launchers-launcher-bundle-win64.zip")) \
                as opened:
            opened.extractall(unpacked)
        folder = os.path.join(unpacked, "vendor_launchers-launcher-bundle")
        self.assertEqual(sorted(os.listdir(folder)), sorted(
            ["README.txt", "check_launchers.exe", "launchers.txt", "stand_in_rundll32.exe"] +
            [name for name, *_ in self.launchers.values()]))
        wine_run = os.path.join(ARGS.source, "tools", "wine-run")
        checker = os.path.join(folder, "check_launchers.exe")
        checked = support.run(wine_run, ARGS.prefix, checker, timeout=300)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        for name, address, *_ in self.launchers.values():
            self.assertIn(f"passed: {name} ({address})", checked.stdout)
        self.assertEqual(checked.stdout.splitlines()[-1], "3 passed, 0 failed")
        # The checker fails what is not so: another address than the one
        # built in, another product name than the version block's.
        listed = os.path.join(folder, "launchers.txt")
        with open(listed, encoding="utf-8") as file:
            lines = file.read().splitlines()
        fields = [line.split("\t") for line in lines]
        doctored = ["\t".join([name, address.replace("https://plain.example.com/",
                                                     "https://other.example.com/"),
                               product.replace("Example Reader", "Other Reader")])
                    for name, address, product in fields]
        with open(listed, "w", encoding="utf-8") as file:
            file.write("\n".join(doctored) + "\n")
        checked = support.run(wine_run, ARGS.prefix, checker, timeout=300)
        self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
        self.assertIn("FAILED: plain.exe (https://other.example.com/): it started rundll32 with "
                      '"rundll32 url.dll,FileProtocolHandler https://plain.example.com/"',
                      checked.stdout)
        self.assertIn('FAILED: Open Example Reader.exe (https://reader.example.org/): its '
                      'version block names "Example Reader", not the product', checked.stdout)
        self.assertEqual(checked.stdout.splitlines()[-1], "1 passed, 2 failed")

    def pack(self, generator="ZIP", suffix=".zip"):
        """cpack -G ZIP (or another archive generator): the archive, and its
        SBOM beside it."""
        for old in glob.glob(os.path.join(self.build, "*" + suffix + "*")):
            os.remove(old)
        packaged = support.run("cpack", "-G", generator, cwd=self.build)
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        [archive] = glob.glob(os.path.join(self.build, "*" + suffix))
        with open(archive + ".cdx.json", encoding="utf-8") as file:
            return archive, json.load(file)

    def test_every_archive_generator_gets_its_sbom_and_any_other_is_refused(self):
        archive, outer = self.pack("TGZ", ".tar.gz")
        with open(archive, "rb") as file:
            self.assertEqual(outer["metadata"]["component"]["hashes"][0]["content"],
                             hashlib.sha256(file.read()).hexdigest())
        self.assertEqual([row[:3] for row, problems in
                          conformance.run(conformance.SBOM_ROWS, outer) if problems], [])
        # A package the evidence cannot read back: refused, and said why.
        refused = support.run("cpack", "-G", "7Z", cwd=self.build)
        said = " ".join((refused.stdout + refused.stderr).split())
        self.assertNotEqual(refused.returncode, 0, said)
        self.assertIn("the release evidence has no SBOM for what cpack's 7Z generator makes; "
                      "it covers ZIP and tar archives", said)
        self.assertEqual(glob.glob(os.path.join(self.build, "*.7z.cdx.json")), [])

    def test_cpack_ships_the_launchers_their_sums_and_the_evidence(self):
        archive, outer = self.pack()
        # The archive's own SBOM: its real hashes, the release it holds, and
        # every rule of the conformance table.
        with open(archive, "rb") as file:
            packed = file.read()
        self.assertEqual(outer["metadata"]["component"]["hashes"], [
            {"alg": "SHA-256", "content": hashlib.sha256(packed).hexdigest()},
            {"alg": "SHA-512", "content": hashlib.sha512(packed).hexdigest()}])
        self.assertEqual(sorted(c["bom-ref"] for c in outer["components"]), [
            "launcher:plain", "launcher:reader", "launcher:writer", "platform:windows",
            "release"])
        # The vendor's own program and LICENSE are in the archive and no
        # SBOM describes them: the archive's says so, and is incomplete.
        top_name = os.path.basename(archive)[:-len(".zip")]
        self.assertEqual(sorted(p["value"].split(": ")[0] for p in outer["metadata"]["properties"]
                                if p["name"] == "site-launcher:not-described"),
                         [top_name + "/LICENSE", top_name + "/bin/" + VENDOR_PROGRAM])
        self.assertEqual(outer["compositions"][0]["aggregate"], "incomplete")
        self.assertEqual([row[:3] for row, problems in
                          conformance.run(conformance.SBOM_ROWS, outer) if problems], [])
        # All three readers take it, and the release's SBOM inside: the
        # official schema, the CycloneDX library's strict validator and
        # cdxgen's.
        with zipfile.ZipFile(archive) as opened:
            [inner_name] = [name for name in opened.namelist()
                            if name.endswith("/" + formats.SBOM)]
            inner = json.loads(opened.read(inner_name))
            inner_path = os.path.join(ARGS.work, "inner " + formats.SBOM)
            with open(inner_path, "wb") as file:
                file.write(opened.read(inner_name))
        for document in [outer, inner]:
            self.assertEqual(conformance.cyclonedx_schema_problems(document), [])
        validated = support.validate_schemas(ARGS.validator, ("--sbom", archive + ".cdx.json"),
                                             ("--sbom", inner_path))
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        self.assertEqual(validated.stdout.count("schema valid, deep checks pass" if
                                                support.node_major() >= 20 else
                                                "not run, it needs Node.js"), 2,
                         validated.stdout)
        unpacked = os.path.join(ARGS.work, "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        with zipfile.ZipFile(archive) as opened:
            opened.extractall(unpacked)
        [top] = os.listdir(unpacked)
        top = os.path.join(unpacked, top)
        # The vendor's own LICENSE and program beside the launchers': the
        # launchers' licence keeps a name of its own, and the sums hold.
        self.assertEqual(sorted(os.listdir(top)), sorted([
            "LICENSE", formats.LICENSE_FILE, "SHA256SUMS", "bin", "provenance.intoto.json",
            "sbom.cdx.json"]))
        self.assertEqual(sorted(os.listdir(os.path.join(top, "bin"))),
                         sorted([VENDOR_PROGRAM] + [name for name, *_ in
                                                    self.launchers.values()]))
        with open(os.path.join(top, "LICENSE"), encoding="utf-8") as file:
            self.assertIn("The vendor's own licence", file.read())
        checked = support.run("sha256sum", "-c", "SHA256SUMS", cwd=top)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(len(checked.stdout.splitlines()), 6)

    def test_install_puts_every_launcher_in_bin(self):
        prefix = os.path.join(ARGS.work, "installed")
        installed = support.run("cmake", "--install", self.build, "--prefix", prefix)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(prefix, "bin"))),
                         sorted([VENDOR_PROGRAM] + [name for name, *_ in
                                                    self.launchers.values()]))
        checked = support.run("sha256sum", "-c", "SHA256SUMS", cwd=prefix)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_the_vendors_own_options_reach_its_program_and_no_launcher(self):
        # The vendor project sets them for its whole directory (and
        # CMAKE_CXX_FLAGS, CMAKE_EXE_LINKER_FLAGS, IPO); its program gets
        # them, a launcher none: only the module's own, and its FLAGS.
        def commands(target):
            listed = support.run("ninja", "-C", self.build, "-t", "commands", target)
            self.assertEqual(listed.returncode, 0, listed.stderr)
            return listed.stdout.split()
        vendor = set(commands("acme_app"))
        for option in VENDOR_OPTIONS:
            self.assertIn(option, vendor)
        for target in ["reader", "writer"]:
            with self.subTest(target=target):
                words = set(commands(target))
                self.assertEqual(sorted(words & set(VENDOR_OPTIONS)), [])
                self.assertNotIn("-flto=thin", words)
        self.assertIn("-DPLAIN_CHOSEN=1", commands("plain"))

    def test_each_launchers_twin_is_made_as_the_launcher_is(self):
        # The check of a launcher's code reads its twin, whose code must be
        # the launcher's: each source compiled with the same options but
        # for line tables, in the module's own directory (none of the
        # vendor's), and linked with the same options, a vendor's FLAGS
        # among them; the check ran after each link and found every byte.
        def commands(target):
            listed = support.run("ninja", "-C", self.build, "-t", "commands", target)
            self.assertEqual(listed.returncode, 0, listed.stderr)
            # Each command of each line (a link's is ": && <link> && :").
            return [shlex.split(part) for line in listed.stdout.splitlines()
                    for part in line.split(" && ") if part.strip() != ":"]

        def compiled(target, twin):
            found = {}
            for words in commands(target):
                if "-c" in words and words[0].endswith("clang++-19") and \
                        ("_twin" in words[words.index("-o") + 1]) == twin:
                    found[words[words.index("-c") + 1]] = [
                        re.sub(r"\S*\.dir/", "", word) for word in words
                        if word != "-gline-tables-only"]
            return found

        def linked(target, name, twin):
            [words] = [words for words in commands(target)
                       if words[0].endswith("clang++-19") and "-o" in words and
                       words[words.index("-o") + 1].endswith(name) and
                       ("/twin/" in words[words.index("-o") + 1]) == twin]
            # Its options, but for the output, the map, the inputs the twin's
            # link lists for the evidence, and stripping.
            return [word for index, word in enumerate(words) if word.startswith("-") and
                    word not in ("-o", "-Xlinker", "-s") and
                    words[index - 1] not in ("-o", "-Xlinker")]

        for target, (name, *_) in self.launchers.items():
            with self.subTest(target=target):
                image = compiled(target, twin=False)
                twin = compiled("_site_launcher_twin_" + target, twin=True)
                self.assertEqual(sorted(twin), sorted(source for source in image
                                                      if source.endswith(".cc")))
                for source in twin:
                    self.assertEqual(twin[source], image[source], source)
                    chosen = {"-fno-omit-frame-pointer"} if target == "plain" else set()
                    self.assertEqual(sorted(set(twin[source]) & set(VENDOR_OPTIONS) - chosen), [])
                self.assertEqual(linked("_site_launcher_twin_" + target, name, twin=True),
                                 linked(target, name, twin=False))
                with open(os.path.join(self.build, "site_launcher", target, "code-origins.json"),
                          encoding="utf-8") as file:
                    self.assertIn(formats.PROJECT, json.load(file)["origins"])
        flags = ["-march=x86-64-v2", "-fno-omit-frame-pointer", "-DPLAIN_CHOSEN=1"]
        twin = compiled("_site_launcher_twin_plain", twin=True)
        for words in twin.values():
            self.assertEqual([word for word in words if word in flags], flags)
        self.assertEqual([word for word in linked("_site_launcher_twin_plain", "plain.exe", True)
                          if word in flags], flags)

    def test_the_vendors_evidence_is_valid_and_verifies_unsigned_and_signed(self):
        release = os.path.join(self.build, "release")
        with open(os.path.join(release, "provenance.intoto.json"), encoding="utf-8") as file:
            statement = json.load(file)
        recorded = {entry["target"]: entry for entry in
                    statement["predicate"]["buildDefinition"]["externalParameters"]["launchers"]}
        self.assertEqual(sorted(recorded), sorted(self.launchers))
        for target, (name, address, product, company, _) in self.launchers.items():
            self.assertEqual((recorded[target]["fileName"], recorded[target]["siteAddress"],
                              recorded[target]["productName"], recorded[target]["companyName"]),
                             (name, address, product, company))
        self.assertEqual(recorded["plain"]["icon"], "resources/icon.png")
        self.assertEqual(recorded["writer"]["icon"], "writer.png")
        # Each launcher's contact: its own, or the release's.
        self.assertEqual(recorded["reader"]["contact"], "https://reader.example.org/security/")
        self.assertEqual(recorded["plain"]["contact"], "security@vendor.example.com")
        with open(os.path.join(release, "sbom.cdx.json"), encoding="utf-8") as file:
            sbom = json.load(file)
        launchers = [c for c in sbom["components"] if c["bom-ref"].startswith("launcher:")]
        self.assertEqual(sorted((c["name"], c["supplier"]["name"]) for c in launchers),
                         sorted((name, company) for name, _, _, company, _ in
                                self.launchers.values()))
        self.assertEqual(sbom["metadata"]["component"]["name"], "vendor_launchers")
        # Each launcher runs on Windows; "Visit Writer.exe" is where the
        # release is offered, in its place there.
        for component in launchers:
            self.assertIn({"ref": component["bom-ref"], "dependsOn": ["platform:windows"]},
                          sbom["dependencies"])
        with open(self.exe("writer"), "rb") as file:
            writer = hashlib.sha512(file.read()).hexdigest()
        self.assertIn({"type": "distribution",
                       "url": "https://vendor.example.com/launchers/bin/Visit%20Writer.exe",
                       "hashes": [{"alg": "SHA-512", "content": writer}]},
                      next(c for c in sbom["components"] if c["name"] == "Visit Writer.exe")[
                          "externalReferences"])
        self.assertEqual(conformance.cyclonedx_schema_problems(sbom), [])
        self.assertEqual([row[:3] for row, problems in
                          conformance.run(conformance.SBOM_ROWS, sbom) if problems], [])
        for name in ["provenance.dsse.json", "sbom.dsse.json", "SHA256SUMS.sig"]:
            self.assertFalse(os.path.exists(os.path.join(release, name)))

        # Rebuilt as this project's own launcher from the recorded settings,
        # a vendor's launcher comes out the same; its SBOM agrees. The icon,
        # not given, is taken from the executable's own icon resource.
        verify = os.path.join(self.repo, "tools", "verify-release")
        verified = support.verify_release(
            verify, os.path.join(release, "provenance.intoto.json"), self.exe("writer"),
            "--sbom", os.path.join(release, "sbom.cdx.json"), "--trust-ref", "refs/heads/main")
        self.assertEqual((verified.result, verified.returncode), ("MATCH", 0), verified.said)
        self.assertIn("The SBOM's hashes of \"Visit Writer.exe\" are the executable's",
                      verified.stdout)
        self.assertIn("The icon: the executable's own icon resource (ICON 1)", verified.stdout)
        # The vendor's FLAGS, recorded as chosen, are the rebuild's too.
        self.assertEqual(recorded["plain"]["flags"],
                         ["-march=x86-64-v2", "-fno-omit-frame-pointer", "-DPLAIN_CHOSEN=1"])
        self.assertNotIn("flags", recorded["writer"])
        verified = support.verify_release(
            verify, os.path.join(release, "provenance.intoto.json"), self.exe("plain"),
            "--trust-ref", "refs/heads/main")
        self.assertEqual((verified.result, verified.returncode), ("MATCH", 0), verified.said)

        # The same build, signed: every launcher, and the provenance's
        # envelope, with the one key.
        cert, key = support.make_signing_keys(os.path.join(ARGS.work, "keys"))
        signed_build = support.run("cmake", "-DSITE_LAUNCHER_SIGN_CERT=" + cert,
                                   "-DSITE_LAUNCHER_SIGN_KEY=" + key, self.build)
        self.assertEqual(signed_build.returncode, 0, signed_build.stdout + signed_build.stderr)
        built = support.run("cmake", "--build", self.build)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        envelope = os.path.join(release, "provenance.dsse.json")
        validated = support.validate_schemas(
            ARGS.validator, ("--provenance", os.path.join(release, "provenance.intoto.json")),
            ("--provenance", envelope), ("--sbom", os.path.join(release, "sbom.cdx.json")))
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        verified = support.verify_release(
            verify, envelope, self.exe("writer"), "--icon", self.launchers["writer"][4],
            "--certificate", cert, "--sbom", os.path.join(release, "sbom.dsse.json"),
            "--trust-ref", "refs/heads/main")
        self.assertEqual((verified.result, verified.returncode), ("MATCH", 0), verified.said)
        for said in ["signature 1 (primary): SHA-256, by \"CN=Throwaway\"",
                     "The provenance's envelope is signed with",
                     "The SBOM's envelope is signed with",
                     "The SBOM's hashes of \"Visit Writer.exe\" are the executable's",
                     "trusted through the ref \"refs/heads/main\", which you named",
                     "Signed with", "source repository "
                     "\"https://gitlab.com/vendor-example/tools/site-launcher.git\""]:
            self.assertIn(said, verified.stdout)
        # The build type named by its page, as GitLab shows a file.
        with open(os.path.join(release, "provenance.intoto.json"), encoding="utf-8") as file:
            build_type = json.load(file)["predicate"]["buildDefinition"]["buildType"]
        self.assertEqual(build_type, "https://gitlab.com/vendor-example/tools/site-launcher/"
                                     "-/blob/HEAD/docs/release-evidence.md#the-build-type-v1")
        # The sums' detached signature, as openssl checks it.
        public = os.path.join(ARGS.work, "keys", "public.pem")
        support.run("openssl", "x509", "-in", cert, "-pubkey", "-noout", "-out", public)
        checked = support.run("openssl", "dgst", "-sha256", "-verify", public, "-signature",
                              os.path.join(release, "SHA256SUMS.sig"),
                              os.path.join(release, "SHA256SUMS"))
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # The archive's SBOM too, in an envelope whose statement names the
        # archive by its digests.
        archive, outer = self.pack()
        with open(archive + ".dsse.json", encoding="utf-8") as file:
            envelope = json.load(file)
        statement = json.loads(base64.b64decode(envelope["payload"]))
        with open(archive, "rb") as file:
            packed = file.read()
        self.assertEqual((statement["subject"], statement["predicate"]), (
            [{"name": os.path.basename(archive),
              "digest": {"sha256": hashlib.sha256(packed).hexdigest(),
                         "sha512": hashlib.sha512(packed).hexdigest()}}], outer))
        message = os.path.join(ARGS.work, "keys", "archive message.bin")
        signature = os.path.join(ARGS.work, "keys", "archive signature.bin")
        with open(message, "wb") as file:
            file.write(dsse.pae(dsse.PAYLOAD_TYPE, base64.b64decode(envelope["payload"])))
        with open(signature, "wb") as file:
            file.write(base64.b64decode(envelope["signatures"][0]["sig"]))
        checked = support.run("openssl", "dgst", "-sha256", "-verify", public, "-signature",
                              signature, message)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        support.run("cmake", "-DSITE_LAUNCHER_SIGN_CERT=", "-DSITE_LAUNCHER_SIGN_KEY=",
                    self.build)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--source", "--work", "--reader", "--prefix", "--validator"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
