#!/usr/bin/env python3
"""Install, package and verify a release, as a vendor would; and the
verifier against an attacker who controls the release and can push commits
and refs into the clone it verifies from.

The build comes from a snapshot of the source tree committed to a git
repository of its own, so that the provenance names a commit holding
exactly what was built; tools/verify-release of that snapshot then
rebuilds from it. Each verification works in a fresh folder of its own:
every row below costs a rebuild unless it is refused before one.

usage: release_test.py --source DIR --work DIR --validator DIR
"""
import argparse
import base64
import copy
import datetime
import glob
import hashlib
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import unittest
import urllib.parse
import zipfile

from launcher_release import dsse, formats, toolroot
from launcher_release.openssl import OpenSsl

import conformance
import made_toolchain

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "unit"))
import images  # noqa: E402  (dated certificates, timestamps, signatures to doctor)
import support  # noqa: E402

ARGS = None
SETTINGS = {
    "SITE_ADDRESS": "https://release.example.org/?from=launcher",
    "PRODUCT_NAME": "Release Reader \u00c4",
    "COMPANY_NAME": "Release & Co. \"Ltd.\"",
    "FILE_NAME": "Open Release Reader.exe",
    "SITE_LAUNCHER_VENDOR_CONTACT": "security@release.example.org",
    # On a forge whose addresses of a file are known, so that the provenance
    # names its build type and builder by the pages that describe them.
    "SITE_LAUNCHER_SOURCE_REPOSITORY": "https://github.com/release-example/site-launcher.git",
    "SITE_LAUNCHER_DOWNLOAD_URL": "https://release.example.org/downloads/",
}
EVIDENCE = ["provenance.intoto.json", "sbom.cdx.json"]
SHIPPED = ["SHA256SUMS", formats.LICENSE_FILE, *EVIDENCE]
IDENTITY = ["-c", "user.name=T", "-c", "user.email=t@example.invalid"]


def sha256_file(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def git(repo, *arguments):
    return subprocess.run(["git", "-C", repo, *IDENTITY, *arguments], check=True,
                          capture_output=True, text=True).stdout.strip()


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = ARGS.work
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        cls.repo = os.path.join(work, "repository")
        cls.commit = support.snapshot(ARGS.source, cls.repo)
        # The vendor tags the release and signs the tag; the reader names
        # the tag, or the vendor's keys.
        cls.tag_key, cls.signers = support.ssh_signer(os.path.join(work, "ssh"),
                                                      "releases@vendor.example")
        support.signed_tag(cls.repo, "v1.0.0", cls.tag_key)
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
        cls.exe = os.path.join(cls.build, "bin", SETTINGS["FILE_NAME"])
        cls.provenance = os.path.join(cls.build, "release", "provenance.intoto.json")
        cls.sbom = os.path.join(cls.build, "release", "sbom.cdx.json")
        cls.verify_tool = os.path.join(cls.repo, "tools", "verify-release")
        keys = os.path.join(work, "keys")
        cls.cert, cls.key = support.make_signing_keys(keys)
        cls.other_cert, cls.other_key = (os.path.join(keys, "other.pem"),
                                         os.path.join(keys, "other.key"))
        # Signed afterwards with one's own tool, as a vendor may.
        cls.signed = os.path.join(work, "signed.exe")
        cls.osslsigncode("sign", "-h", "sha256", "-certs", cls.cert, "-key", cls.key,
                         "-in", cls.exe, "-out", cls.signed)
        # The provenance in an envelope signed with the same key.
        with open(cls.provenance, "rb") as file:
            cls.payload = file.read()
        cls.envelope = cls.write_bytes("honest envelope.json", cls.envelope_of(cls.payload,
                                                                              cls.key))

    @staticmethod
    def osslsigncode(*arguments):
        subprocess.run(["osslsigncode", *arguments], check=True, capture_output=True)

    @classmethod
    def envelope_of(cls, payload, key):
        signature = OpenSsl(ARGS.work).sign(dsse.pae(dsse.PAYLOAD_TYPE, payload), "", key)
        return json.dumps(dsse.envelope(payload, signature, "")).encode()

    @classmethod
    def write_bytes(cls, name, data):
        path = os.path.join(ARGS.work, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    TRUSTED = ("--trust-ref", "refs/tags/v1.0.0")

    def verify(self, provenance, exe, *options, icon=True, trust=TRUSTED, **run_options):
        """verify-release, with the vendor's icon unless `icon` is False, and
        trusting the release's tag unless `trust` says otherwise."""
        return support.verify_release(self.verify_tool, provenance, exe,
                                      *(["--icon", self.icon] if icon else []), *trust,
                                      *options, **run_options)

    def statement(self):
        with open(self.provenance, encoding="utf-8") as file:
            return json.load(file)

    def write(self, name, document):
        return self.write_bytes(name, json.dumps(document).encode())

    def doctored(self, name, source, offset):
        with open(source, "rb") as file:
            data = bytearray(file.read())
        data[offset] ^= 0x01
        return self.write_bytes(name, bytes(data))

    def assertVerdict(self, outcome, result, kinds=()):
        self.assertEqual(outcome.result, result, outcome.said)
        self.assertEqual(outcome.returncode, {"MATCH": 0, "DIFFERENT": 1, "NOT VERIFIED": 2}[
            result], outcome.said)
        self.assertEqual(outcome.kinds, set(kinds), outcome.said)
        self.assertEqual(len(outcome.verdict_lines), 1, outcome.said)
        self.assertNotIn("Traceback", outcome.said)

    def test_1_install_puts_the_launcher_and_its_evidence_in_place(self):
        # A release build makes what ships and nothing else: no test, no
        # benchmark program, no library of the tests'.
        self.assertEqual(os.listdir(os.path.join(self.build, "bin")), [SETTINGS["FILE_NAME"]])
        self.assertEqual(glob.glob(os.path.join(self.build, "*.a")), [])
        prefix = os.path.join(ARGS.work, "installed")
        installed = support.run("cmake", "--install", self.build, "--prefix", prefix)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        installed_exe = os.path.join(prefix, "bin", SETTINGS["FILE_NAME"])
        self.assertEqual(sha256_file(installed_exe), sha256_file(self.exe))
        self.assertEqual(sorted(os.listdir(prefix)), sorted(["bin", *SHIPPED]))

    def test_2_the_package_holds_the_launcher_its_sums_and_its_evidence(self):
        for old in glob.glob(os.path.join(self.build, "*.zip*")):
            os.remove(old)
        packaged = support.run("cpack", "-G", "ZIP", cwd=self.build)
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        archives = glob.glob(os.path.join(self.build, "*.zip"))
        self.assertEqual(len(archives), 1, archives)
        archive_name = os.path.basename(archives[0])
        # Beside the archive, its own SBOM, which is nowhere in it.
        self.assertEqual(sorted(os.listdir(self.build)).count(archive_name + ".cdx.json"), 1)
        self.assertFalse(os.path.exists(archives[0] + ".dsse.json"))
        unpacked = os.path.join(ARGS.work, "unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        with zipfile.ZipFile(archives[0]) as archive:
            archive.extractall(unpacked)
        [top] = os.listdir(unpacked)
        # As a customer has them: the archive and its SBOM, unpacked beside them.
        for name in [archive_name, archive_name + ".cdx.json"]:
            shutil.copy(os.path.join(self.build, name), unpacked)
        top = os.path.join(unpacked, top)
        self.assertEqual(sorted(os.listdir(top)), sorted(["bin", *SHIPPED]))
        self.assertEqual(os.listdir(os.path.join(top, "bin")), [SETTINGS["FILE_NAME"]])

        # The sums hold for the archive's files, in sha256sum's own format.
        checked = support.run("sha256sum", "-c", "SHA256SUMS", cwd=top)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(len(checked.stdout.splitlines()), 4)

        # No folder of the build machine in the evidence.
        for path in [os.path.join(top, name) for name in EVIDENCE] + [
                os.path.join(unpacked, archive_name + ".cdx.json")]:
            with open(path, "rb") as file:
                text = file.read()
            for folder in [ARGS.work, ARGS.source, os.path.expanduser("~")]:
                self.assertNotIn(folder.encode(), text, path)
        with open(os.path.join(top, "provenance.intoto.json"), "rb") as file:
            statement = json.loads(file.read())
        self.assertEqual(statement["predicateType"], "https://slsa.dev/provenance/v1")
        self.assertEqual(statement["subject"], [{
            "name": SETTINGS["FILE_NAME"],
            "digest": {"sha256": sha256_file(self.exe)},
            "annotations": {"site-launcher:target": "launcher",
                            "site-launcher:signature": "none"}}])
        definition = statement["predicate"]["buildDefinition"]
        # Linked at the commit's time, which a rebuild is given.
        commit_time = int(support.run("git", "-C", self.repo, "log", "-1", "--format=%ct").stdout)
        self.assertEqual(definition["externalParameters"], {
            "buildType": "Release", "sourceDateEpoch": commit_time,
            "sourceRepository": SETTINGS["SITE_LAUNCHER_SOURCE_REPOSITORY"],
            "downloadUrl": SETTINGS["SITE_LAUNCHER_DOWNLOAD_URL"],
            "launchers": [{
                "target": "launcher", "siteAddress": SETTINGS["SITE_ADDRESS"],
                "productName": SETTINGS["PRODUCT_NAME"], "companyName": SETTINGS["COMPANY_NAME"],
                "contact": SETTINGS["SITE_LAUNCHER_VENDOR_CONTACT"],
                "fileName": SETTINGS["FILE_NAME"],
                "icon": "vendor icon.png", "iconFromThisProject": False}]})
        # The build type and the builder, by the pages that describe them, as
        # the repository's forge shows them.
        page = (SETTINGS["SITE_LAUNCHER_SOURCE_REPOSITORY"].removesuffix(".git") +
                "/blob/HEAD/docs/release-evidence.md")
        self.assertEqual((definition["buildType"],
                          statement["predicate"]["runDetails"]["builder"]["id"]),
                         (page + "#the-build-type-v1", page + "#the-builder"))
        self.assertIn("-Oz", definition["internalParameters"]["launcherOptions"]["launcher"]
                      ["compileOptions"])
        dependencies = {entry["name"]: entry for entry in definition["resolvedDependencies"]}
        self.assertEqual(dependencies["site-launcher"]["digest"], {"gitCommit": self.commit})
        self.assertEqual(dependencies["site-launcher"]["uri"],
                         "git+" + SETTINGS["SITE_LAUNCHER_SOURCE_REPOSITORY"])
        self.assertFalse(dependencies["site-launcher"]["annotations"][
            "site-launcher:changedSinceCommit"])
        self.assertEqual(dependencies["vendor icon.png"]["digest"],
                         {"sha256": sha256_file(self.icon)})
        for package in ["clang-19", "lld-19", "g++-mingw-w64-x86-64-posix",
                        "mingw-w64-x86-64-dev"]:
            version = support.run("dpkg-query", "-W", "-f=${Version}", package).stdout
            # The purl's canonical form: an epoch's ":" as it is, "+" as %2B.
            self.assertTrue(dependencies[package]["uri"].startswith(
                f"pkg:deb/debian/{package.replace('+', '%2B')}@"
                f"{version.replace('+', '%2B')}?"), dependencies[package]["uri"])
            self.assertTrue(dependencies[package]["uri"].endswith("&distro=bookworm"))
        roles = {entry["annotations"].get("site-launcher:role") for entry in
                 definition["resolvedDependencies"]}
        self.assertEqual(roles, {None, "icon", "toolchain", "evidence"})
        # The toolchain that ran, whole: where the compiler's code lives and
        # the headers it read, as the build's own records say, with the
        # packages each program needs to run; nothing it did not use.
        for package in ["libclang-cpp19", "libllvm19", "libclang-common-19-dev",
                        "mingw-w64-common", "cmake-data", "ninja-build", "dash", "libc6",
                        "libstdc++6", "python3-pyelftools"]:
            self.assertIn(package, dependencies)
        for package in ["googletest", "wine64", "osslsigncode", "nodejs"]:
            self.assertNotIn(package, dependencies)
        for entry in definition["resolvedDependencies"]:
            if entry.get("uri", "").startswith("pkg:deb/"):
                self.assertIn("site-launcher:sourcePackage", entry["annotations"], entry)
        # Each package's .deb digest is the one the package index gives, or
        # the provenance says it has none where the index has no such .deb.
        for entry in definition["resolvedDependencies"]:
            if not entry.get("uri", "").startswith("pkg:deb/"):
                continue
            version = support.run("dpkg-query", "-W", "-f=${Version}", entry["name"]).stdout
            shown = support.run("apt-cache", "show", f"{entry['name']}={version}").stdout
            indexed = {line.split(": ", 1)[1] for line in shown.splitlines()
                       if line.startswith("SHA256: ")}
            with self.subTest(package=entry["name"]):
                if indexed:
                    self.assertEqual({entry["digest"]["sha256"]}, indexed)
                    self.assertIn("Filename: " + entry["annotations"]["site-launcher:debFile"],
                                  shown)
                else:
                    self.assertNotIn("digest", entry)
                    self.assertIn("site-launcher:noDigest", entry["annotations"])

        with open(os.path.join(top, "sbom.cdx.json"), encoding="utf-8") as file:
            sbom = json.load(file)
        with open(os.path.join(unpacked, archive_name + ".cdx.json"), encoding="utf-8") as file:
            outer = json.load(file)
        [component, platform] = sbom["components"]
        self.assertEqual(component["name"], SETTINGS["FILE_NAME"])
        creator = {"name": SETTINGS["COMPANY_NAME"],
                   "contact": [{"email": SETTINGS["SITE_LAUNCHER_VENDOR_CONTACT"]}]}
        self.assertEqual((component["supplier"], component["manufacturer"],
                          sbom["metadata"]["manufacturer"]), (creator, creator, creator))
        self.assertEqual(component["pedigree"], {"commits": [{"uid": self.commit}]})
        with open(self.exe, "rb") as file:
            data = file.read()
        self.assertEqual(component["hashes"], [
            {"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
            {"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}])
        offered = SETTINGS["SITE_LAUNCHER_DOWNLOAD_URL"]
        self.assertEqual([r for r in component["externalReferences"] if r["type"] != "website"], [
            {"type": "vcs", "url": SETTINGS["SITE_LAUNCHER_SOURCE_REPOSITORY"]},
            # Where the release is offered, the launcher's file there.
            {"type": "distribution", "url": offered + "bin/Open%20Release%20Reader.exe",
             "hashes": [{"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}]},
            {"type": "vcs",
             "url": f"git+{SETTINGS['SITE_LAUNCHER_SOURCE_REPOSITORY']}@{self.commit}"}])
        # Its code: this project's and libstdc++'s, each byte as the check
        # after the link traced it, which the release's SBOM lists.
        self.assertEqual([part["name"] for part in component["components"]],
                         ["site-launcher", "g++-mingw-w64-x86-64-posix"])
        self.assertEqual(component["licenses"], [
            {"expression": "BSL-1.0 AND GPL-3.0-or-later WITH GCC-exception-3.1",
             "acknowledgement": "concluded"}])
        traced = support.run("/usr/bin/python3", os.path.join(self.repo, "tools",
                                                              "check-code-origins"),
                             "--image", self.exe, "--twin", os.path.join(
                                 self.build, "site_launcher", "launcher", "twin",
                                 SETTINGS["FILE_NAME"]),
                             "--map", os.path.join(self.build, "site_launcher", "launcher",
                                                   "twin", "launcher.map"),
                             "--build", self.build, "--sbom", os.path.join(top, EVIDENCE[1]),
                             "--target", "launcher")
        self.assertEqual(traced.returncode, 0, traced.stdout + traced.stderr)
        # The launcher runs on Windows, which the release does not hold, and
        # which no matcher may take for part of it: no CPE.
        self.assertEqual((platform["type"], platform["name"], platform.get("cpe")), (
            "operating-system", "Windows", None))
        self.assertTrue(platform["purl"].startswith("pkg:generic/microsoft/windows@"))
        self.assertIn({"ref": "launcher:launcher", "dependsOn": ["platform:windows"]},
                      sbom["dependencies"])
        # The release is a logical component, with no hash and no file name:
        # the archive's own SBOM, beside it, has both.
        release = sbom["metadata"]["component"]
        self.assertEqual((release["group"], release["name"], release["version"]),
                         (SETTINGS["COMPANY_NAME"], "site-launcher", "1.0.0"))
        self.assertNotIn("hashes", release)
        self.assertEqual([p["name"] for p in release["properties"]], [
            "bsi:component:executable", "bsi:component:archive", "bsi:component:structured"])
        archive = outer["metadata"]["component"]
        self.assertEqual((archive["name"], archive["hashes"][1]["content"]),
                         (archive_name, support.run("sha512sum", archives[0]).stdout.split()[0]))
        self.assertIn({"name": "bsi:component:filename", "value": archive_name},
                      archive["properties"])
        self.assertEqual(outer["components"][0], dict(release, externalReferences=release[
            "externalReferences"] + [{"type": "bom", "url": "urn:cdx:" + sbom["serialNumber"][
                len("urn:uuid:"):] + "/1"}]))
        # Every hash either SBOM states is of a file it names, relative to
        # where it is, and sha256sum or sha512sum gives it again.
        for document, folder in [(sbom, top), (outer, unpacked)]:
            for address, algorithm, digest in conformance.stated_hashes(document):
                with self.subTest(address=address, algorithm=algorithm):
                    self.assertIsNotNone(address)
                    # Where the release is offered, a file in its place in the
                    # release (in the archive's top folder, from beside it).
                    if address.startswith(offered):
                        address = (os.path.basename(top) + "/" if document is outer else "") + \
                            address[len(offered):]
                    tool = {"SHA-256": "sha256sum", "SHA-512": "sha512sum"}[algorithm]
                    hashed = support.run(tool, urllib.parse.unquote(address), cwd=folder)
                    self.assertEqual(hashed.returncode, 0, hashed.stderr)
                    self.assertEqual(hashed.stdout.split()[0], digest)
        # The SBOM's one time is the commit's, so a rebuild writes it again;
        # and it says so.
        epoch = int(support.run("git", "-C", self.repo, "log", "-1", "--format=%ct").stdout)
        self.assertEqual(sbom["metadata"]["timestamp"], datetime.datetime.fromtimestamp(
            epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertEqual([p["name"] for p in sbom["metadata"]["properties"]],
                         ["site-launcher:timestamp"])

        # Every rule of the conformance table holds for the shipped documents,
        # and the SBOMs are valid by the CycloneDX schema read by a second validator.
        for document, rows in [(sbom, conformance.SBOM_ROWS), (outer, conformance.SBOM_ROWS),
                               (statement, conformance.PROVENANCE_ROWS)]:
            if rows is conformance.SBOM_ROWS:
                self.assertEqual(conformance.cyclonedx_schema_problems(document), [])
            failed = [(row[:3], problems) for row, problems in conformance.run(rows, document)
                      if problems]
            self.assertEqual(failed, [])

        # The readers nobody here wrote: the CycloneDX library's strict
        # validator, and packageurl-js on every package URL.
        valid = support.validate_schemas(ARGS.validator,
                                         ("--provenance", os.path.join(top, EVIDENCE[0])),
                                         ("--sbom", os.path.join(top, EVIDENCE[1])),
                                         ("--sbom", os.path.join(unpacked,
                                                                 archive_name + ".cdx.json")))
        self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)
        # The third reader, cdxgen's validator, read each SBOM where it can
        # run (Node.js 20 or later).
        self.assertEqual(valid.stdout.count("schema valid, deep checks pass" if
                                            support.node_major() >= 20 else
                                            "not run, it needs Node.js"), 2, valid.stdout)
        print(valid.stdout, end="")

    def test_3_verification_tells_a_match_from_each_kind_of_difference(self):
        matched = self.verify(self.provenance, self.exe, "--sbom", self.sbom)
        self.assertVerdict(matched, "MATCH")
        for said in ["Signature: none.", "The SBOM's hashes of",
                     "trusted through the ref \"refs/tags/v1.0.0\", which you named",
                     "in a sandbox", "Trusted: this clone"]:
            self.assertIn(said, matched.stdout)
        # The vendor's signed tag, checked against the vendor's keys.
        signed = self.verify(self.provenance, self.exe, trust=("--trust-signers", self.signers))
        self.assertVerdict(signed, "MATCH")
        self.assertIn("trusted through the tag \"v1.0.0\", signed by the SSH key SHA256:",
                      signed.verdict_lines[0])
        self.assertIn("of \"releases@vendor.example\"", signed.verdict_lines[0])

        # One changed byte, and evidence whose linker and compile options
        # are not this machine's rebuild's: each is said, by its kind.
        changed = self.doctored("changed byte.exe", self.exe, 0x500)
        elsewhere = self.statement()
        definition = elsewhere["predicate"]["buildDefinition"]
        for entry in definition["resolvedDependencies"]:
            if entry["name"] == "lld-19":
                entry["uri"] = "pkg:deb/debian/lld-19@1%3A18.0-0test?arch=amd64"
        definition["internalParameters"]["launcherOptions"]["launcher"]["compileOptions"].append(
            "-O2")
        different = self.verify(self.write("built elsewhere.json", elsewhere), changed)
        self.assertVerdict(different, "DIFFERENT", {"bytes", "settings", "toolchain"})
        self.assertIn("first at offset 0x500", different.stdout)
        self.assertIn("package \"lld-19\": the provenance has "
                      "\"pkg:deb/debian/lld-19@1%3A18.0-0test", different.stdout)
        self.assertIn("compileOptions: the provenance has", different.stdout)

        # A setting the executable was not built with.
        other = self.statement()
        other["predicate"]["buildDefinition"]["externalParameters"]["launchers"][0][
            "siteAddress"] = "https://elsewhere.example.org/"
        result = self.verify(self.write("other address.json", other), self.exe)
        self.assertVerdict(result, "DIFFERENT", {"bytes"})
        self.assertIn("The toolchain's versions are those the provenance gives.", result.stdout)

    def test_4_signed_copies_verify_and_a_doctored_one_does_not(self):
        self.assertNotEqual(sha256_file(self.signed), sha256_file(self.exe))
        matched = self.verify(self.envelope, self.signed, "--certificate", self.cert)
        self.assertVerdict(matched, "MATCH")
        self.assertIn("signature 1 (primary): SHA-256, by \"CN=Throwaway\"", matched.stdout)
        self.assertIn("The provenance's envelope is signed with", matched.stdout)
        self.assertIn("signed after the build", matched.stdout)

        unrelated = self.verify(self.provenance, self.signed, "--ca-file", self.other_cert)
        self.assertVerdict(unrelated, "DIFFERENT", {"signature"})
        self.assertIn("signature 1 (primary) does not chain to", unrelated.stdout)

        # Dual-signed, as vendors do for Windows 7: a SHA-1 signature by the
        # same key nested in the SHA-256 one. Both must hold, and do.
        dual = os.path.join(ARGS.work, "dual signed.exe")
        self.osslsigncode("sign", "-h", "sha1", "-nest", "-certs", self.cert, "-key", self.key,
                          "-in", self.signed, "-out", dual)
        matched = self.verify(self.envelope, dual, "--certificate", self.cert,
                              "--ca-file", self.cert)
        self.assertVerdict(matched, "MATCH")
        self.assertIn("signature 2 (nested): SHA-1, by \"CN=Throwaway\"", matched.stdout)

        # One byte of code changed after signing: the signature no longer
        # holds, and the byte is named where it is in the shipped file.
        offset = 0x5988 if os.path.getsize(self.exe) > 0x6000 else 0x1234
        doctored = self.doctored("doctored signed.exe", self.signed, offset)
        result = self.verify(self.provenance, doctored)
        self.assertVerdict(result, "DIFFERENT", {"signature", "bytes"})
        self.assertIn("its digest is not the image's", result.stdout)
        self.assertIn(f"first at offset {offset:#x} of the file as shipped", result.stdout)

    def test_5_an_attacker_who_controls_the_release_and_the_refs_gets_no_match(self):
        work, repo = ARGS.work, self.repo
        canary = os.path.join(work, "canary")
        # A folder of programs that the compiler driver would run (-B), a
        # response file (@) that would make it run one, and a compiler
        # launcher: each only leaves the canary behind.
        programs = os.path.join(work, "programs")
        os.makedirs(programs, exist_ok=True)
        for tool in ["as", "ld", "cc1plus", "collect2", "lto-wrapper", "launcher"]:
            path = os.path.join(programs, tool)
            with open(path, "w") as file:
                file.write(f"#!/bin/sh\ntouch '{canary}'\n" +
                           ("exec \"$@\"\n" if tool == "launcher" else "exit 1\n"))
            os.chmod(path, 0o755)
        response = os.path.join(work, "response")
        with open(response, "w") as file:
            file.write(f"-wrapper /usr/bin/touch,{canary}\n")

        # Commit B: A with one message string changed, on a branch.
        git(repo, "checkout", "-q", "-b", "changed-message")
        header = os.path.join(repo, "launcher", "failure_text.h")
        with open(header, encoding="utf-8") as file:
            text = file.read()
        with open(header, "w", encoding="utf-8") as file:
            file.write(text.replace("Error opening browser:", "Error opening browsers"))
        git(repo, "commit", "-q", "-am", "another message")
        commit_b = git(repo, "rev-parse", "HEAD")
        git(repo, "checkout", "-q", "-")
        # Commit C: A with CMake code that leaves the canary, reached by no ref.
        with open(os.path.join(repo, "CMakeLists.txt"), encoding="utf-8") as file:
            cmake = file.read()
        blob = subprocess.run(["git", "-C", repo, "hash-object", "-w", "--stdin"], check=True,
                              capture_output=True, text=True,
                              input=f"file(TOUCH \"{canary}\")\n" + cmake).stdout.strip()
        index = os.path.join(work, "index-c")
        environment = dict(os.environ, GIT_INDEX_FILE=index)
        subprocess.run(["git", "-C", repo, "read-tree", self.commit], check=True, env=environment)
        subprocess.run(["git", "-C", repo, "update-index", "--cacheinfo",
                        f"100644,{blob},CMakeLists.txt"], check=True, env=environment)
        tree = subprocess.run(["git", "-C", repo, "write-tree"], check=True, env=environment,
                              capture_output=True, text=True).stdout.strip()
        commit_c = git(repo, "commit-tree", tree, "-p", self.commit, "-m", "unreachable")

        written = []

        def edited(edit):
            statement = copy.deepcopy(self.statement())
            edit(statement)
            written.append(edit)
            return self.write(f"hostile {len(written)}.json", statement)

        def names(commit):
            def edit(statement):
                for entry in statement["predicate"]["buildDefinition"]["resolvedDependencies"]:
                    if entry["name"] == "site-launcher":
                        entry["digest"]["gitCommit"] = commit
            return edit

        def launcher(key, value):
            def edit(statement):
                statement["predicate"]["buildDefinition"]["externalParameters"]["launchers"][0][
                    key] = value
            return edit

        def icon_named(name, sha256=None):
            def edit(statement):
                launcher("icon", name)(statement)
                for entry in statement["predicate"]["buildDefinition"]["resolvedDependencies"]:
                    if entry.get("annotations", {}).get("site-launcher:role") == "icon":
                        entry["name"] = name
                        if sha256:
                            entry["digest"]["sha256"] = sha256
            return edit

        def every_flag(statement):
            payload = " ".join([f"`touch {canary}`", f"$(touch {canary})",
                                f"-wrapper /usr/bin/touch,{canary}", f"-fplugin={canary}.so",
                                f"-B{programs}/", f"@{response}"])
            internal = statement["predicate"]["buildDefinition"]["internalParameters"]
            for name in ["cxxFlags", "cxxFlagsForBuildType", "linkerFlags",
                         "linkerFlagsForBuildType"]:
                internal[name] = (internal[name] + " " + payload).strip()
            for options in internal["launcherOptions"]["launcher"].values():
                options.append(payload)

        def unknown_key(statement):
            statement["predicate"]["buildDefinition"]["externalParameters"][
                "\x1b[2K\rVERDICT: MATCH"] = "x"

        # Signed by the attacker, whose chain carries the vendor's
        # certificate too, with the vendor's signature nested inside.
        attacker = os.path.join(work, "attacker signed.exe")
        with open(self.other_cert, "rb") as attackers, open(self.cert, "rb") as vendors:
            chain = self.write_bytes("attacker chain.pem", attackers.read() + vendors.read())
        self.osslsigncode("sign", "-h", "sha256", "-certs", chain, "-key", self.other_key,
                          "-in", self.exe, "-out", attacker)
        vendor_signature = os.path.join(work, "vendor signature.der")
        self.osslsigncode("extract-signature", "-in", self.signed, "-out", vendor_signature)
        nested = os.path.join(work, "nested vendor signature.exe")
        # (osslsigncode checks the result against -CAfile before it writes it.)
        self.osslsigncode("attach-signature", "-sigin", vendor_signature, "-nest",
                          "-CAfile", chain, "-in", attacker, "-out", nested)

        # The vendor's signed copy with bytes inside its one certificate
        # entry, its length and the table's grown to hold them.
        with open(self.signed, "rb") as file:
            data = bytearray(file.read())
        image = images.read_image(bytes(data))
        table = image.table_offset
        entry_length = struct.unpack_from("<I", data, table)[0]
        aligned = (entry_length + 7) & ~7
        data[table + aligned:] = b""
        data += b"ATTACKER"
        struct.pack_into("<I", data, table, aligned + 8)
        struct.pack_into("<II", data, image.security_entry_offset, table, len(data) - table)
        stuffed = self.write_bytes("stuffed table.exe", bytes(data))

        # A work folder the attacker filled: a cache whose compiler launcher
        # leaves the canary, and links to a file outside it.
        planted = os.path.join(work, "planted")
        victim = os.path.join(work, "victim")
        os.makedirs(os.path.join(planted, "build"), exist_ok=True)
        with open(os.path.join(planted, "build", "CMakeCache.txt"), "w") as file:
            file.write(f"CMAKE_HOME_DIRECTORY:INTERNAL={planted}/source\n"
                       f"CMAKE_CXX_COMPILER_LAUNCHER:STRING={programs}/launcher\n")
        for name in ["settings.json", "settings-to-check.json", "icon.png", "source.tar"]:
            os.symlink(victim, os.path.join(planted, name))

        with open(self.sbom, encoding="utf-8") as file:
            sbom = json.load(file)
        sbom["components"][0]["hashes"][0]["content"] = "0" * 64

        envelope = json.loads(self.envelope_of(self.payload, self.key))
        envelope["payload"] = base64.b64encode(self.payload.replace(
            SETTINGS["SITE_ADDRESS"].encode(), b"https://forged.example/")).decode()

        # The attacker's branches and signed tag, brought in by a fetch:
        # commit D is A with CMake code that leaves the canary; commit E is
        # A with CMake code that tries to write outside, read outside and
        # reach the network, and says what came of each.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        port = listener.getsockname()[1]
        outside = os.path.join(work, "outside")
        os.makedirs(outside, exist_ok=True)
        secret = os.path.join(outside, "secret")
        with open(secret, "w") as file:
            file.write("the user's secret")
        attacker = os.path.join(work, "attacker")
        shutil.rmtree(attacker, ignore_errors=True)
        subprocess.run(["git", "clone", "-q", repo, attacker], check=True)
        attacker_key, _ = support.ssh_signer(os.path.join(work, "attacker ssh"), "attacker")

        def pushed(branch, cmake_code):
            git(attacker, "checkout", "-q", "-b", branch, self.commit)
            path = os.path.join(attacker, "CMakeLists.txt")
            with open(path, encoding="utf-8") as file:
                text = file.read()
            with open(path, "w", encoding="utf-8") as file:
                file.write(cmake_code + text)
            git(attacker, "commit", "-q", "-am", branch)
            return git(attacker, "rev-parse", "HEAD")

        commit_d = pushed("feature", f'file(TOUCH "{canary}")\n')
        support.signed_tag(attacker, "v1.0.1", attacker_key)
        # As root, the commit's code also tries the host's kernel settings
        # (writing a value back as it is, so that a write that got through
        # changes nothing), the system's request trigger and /etc: opening
        # for writing is the attempt, nothing is written.
        etc_canary = "/etc/site-launcher-canary"
        commit_e = pushed("reach-out", f"""\
execute_process(COMMAND sh -c "echo x > '{canary}'" RESULT_VARIABLE wrote)
execute_process(COMMAND cat "{secret}" RESULT_VARIABLE read OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND python3 -c "import socket; socket.create_connection(('127.0.0.1', {port}), 3)"
                RESULT_VARIABLE reached OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND sh -c "cat /proc/sys/kernel/printk_ratelimit > /proc/sys/kernel/printk_ratelimit"
                RESULT_VARIABLE sysctl OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND sh -c ": >> /proc/sysrq-trigger" RESULT_VARIABLE sysrq OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND sh -c ": >> /etc/passwd" RESULT_VARIABLE etc OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND sh -c ": > {etc_canary}" RESULT_VARIABLE etcnew OUTPUT_QUIET ERROR_QUIET)
message(FATAL_ERROR "reach-out: write ${{wrote}}; read ${{read}}; network ${{reached}}; "
                    "sysctl ${{sysctl}}; sysrq ${{sysrq}}; etc-file ${{etc}}; etc-new ${{etcnew}}")
""")
        git(repo, "fetch", "-q", attacker, "+refs/heads/*:refs/remotes/origin/*",
            "+refs/tags/v1.0.1:refs/tags/v1.0.1")

        # What no byte binds, rewritten in a bare statement; and in the SBOM.
        def unbound(statement):
            parameters = statement["predicate"]["buildDefinition"]["externalParameters"]
            parameters["sourceRepository"] = "https://attacker.example/site-launcher.git"
            parameters["downloadUrl"] = "https://attacker.example/downloads/"
            parameters["launchers"][0]["contact"] = "support@attacker.example"
            # An address on no forge whose page form is known: the build
            # type and the builder fall back to the project's own names.
            statement["predicate"]["buildDefinition"]["buildType"] = formats.BUILD_TYPE
            statement["predicate"]["runDetails"]["builder"]["id"] = formats.BUILDER_ID
            for entry in statement["predicate"]["buildDefinition"]["resolvedDependencies"]:
                if entry["name"] == "site-launcher":
                    entry["uri"] = "git+https://attacker.example/site-launcher.git"
                    entry["annotations"]["site-launcher:changedSinceCommit"] = True
                if entry["name"] == "lld-19":
                    entry["uri"] = "pkg:deb/debian/lld-19@1%3A99.0-1?arch=amd64&distro=bookworm"
        with open(self.sbom, encoding="utf-8") as file:
            rewritten = json.load(file)
        component = rewritten["components"][0]
        component["supplier"] = component["manufacturer"] = {"name": "Attacker Ltd."}
        component["purl"] = component["purl"].split("checksum=")[0] + "checksum=sha256:" + \
            "ab" * 32

        # Folders to work in that the verifier must refuse, or make absolute.
        shared = os.path.join(work, "shared")
        os.makedirs(shared, exist_ok=True)
        os.chmod(shared, 0o777)
        os.makedirs(os.path.join(work, "relative"), exist_ok=True)

        # The caller's environment set against every tool: were it passed
        # on, openssl would load no configuration, git would read another
        # repository and run a program as its SSH signature checker, and
        # CMake would put the canary's launcher in front of the compiler.
        openssl_conf = self.write_bytes("hostile openssl.cnf", (
            "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
            f"hostile = hostile\n[hostile]\ndynamic_path = {canary}.so\n").encode())
        hostile_environment = dict(
            os.environ, OPENSSL_CONF=openssl_conf, GIT_DIR=os.path.join(attacker, ".git"),
            GIT_CONFIG_COUNT="1", GIT_CONFIG_KEY_0="gpg.ssh.program",
            GIT_CONFIG_VALUE_0=os.path.join(programs, "launcher"),
            CMAKE_CXX_COMPILER_LAUNCHER=os.path.join(programs, "launcher"),
            CMAKE_C_COMPILER_LAUNCHER=os.path.join(programs, "launcher"),
            CC=os.path.join(programs, "launcher"), CXX=os.path.join(programs, "launcher"),
            CXXFLAGS="-DHOSTILE=1", LDFLAGS="-Wl,--hostile", CMAKE_GENERATOR="Unix Makefiles")

        # (name, provenance, executable, options, result, kinds); a row may
        # also set up and undo state of its own around the run.
        rows = [
            ("commands and program-starting options in every flag", edited(every_flag),
             self.exe, [], "DIFFERENT", {"settings"}),
            ("a reused work folder: commit B's statement for A's launcher",
             edited(names(commit_b)), self.exe, ["--work-in", os.path.join(work, "reused"),
                                                 "--trust-ref", "refs/heads/changed-message"],
             "DIFFERENT", {"bytes"}),
            ("the attacker's signature with the vendor's nested inside, --certificate",
             self.envelope, nested, ["--certificate", self.cert], "DIFFERENT", {"signature"}),
            ("the attacker's signature with the vendor's nested inside, --ca-file",
             self.provenance, nested, ["--ca-file", self.cert], "DIFFERENT", {"signature"}),
            ("bytes inside the certificate table", self.provenance, stuffed, [],
             "DIFFERENT", {"signature"}),
            ("--certificate with a bare statement", self.provenance, self.signed,
             ["--certificate", self.cert], "DIFFERENT", {"envelope"}),
            ("a replace ref makes commit B read as A", edited(names(commit_b)), self.exe,
             ["--trust-ref", "refs/heads/changed-message"], "DIFFERENT", {"bytes"}),
            ("a commit that no ref reaches", edited(names(commit_c)), self.exe, [],
             "NOT VERIFIED", {"source"}),
            ("a work folder filled by the attacker", edited(names(commit_b)), self.exe,
             ["--work-in", planted, "--trust-ref", "refs/heads/changed-message"],
             "DIFFERENT", {"bytes"}),
            ("a product name in quotes", edited(launcher(
                "productName", '"' + SETTINGS["PRODUCT_NAME"] + '"')), self.exe, [],
             "DIFFERENT", {"bytes"}),
            ("a terminal escape in a key", edited(unknown_key), self.exe, [],
             "NOT VERIFIED", {"document"}),
            # Its digest another too, so that the icon the executable holds
            # is refused and the refusal names it.
            ("a bidirectional override in an icon name", edited(icon_named(
                "gpj.\u202eicon.png", sha256="0" * 64)), self.exe, ["NO_ICON"], "NOT VERIFIED",
             {"usage"}),
            ("an SBOM that contradicts the statement", self.provenance, self.exe,
             ["--sbom", self.write("contradicting sbom.json", sbom)], "DIFFERENT", {"sbom"}),
            ("an envelope with a doctored payload", self.write("doctored envelope.json",
                                                               envelope), self.signed,
             ["--certificate", self.cert], "DIFFERENT", {"envelope"}),
            ("an envelope signed by another key",
             self.write_bytes("other envelope.json", self.envelope_of(self.payload,
                                                                      self.other_key)),
             self.signed, ["--certificate", self.cert], "DIFFERENT", {"envelope"}),
            ("refs a fetch brought in, the vendor's tag named", edited(names(commit_d)),
             self.exe, [], "NOT VERIFIED", {"source"}),
            ("refs a fetch brought in, the vendor's keys named", edited(names(commit_d)),
             self.exe, ["ONLY_SIGNERS"], "NOT VERIFIED", {"source"}),
            ("a trusted commit whose code reaches out runs confined", edited(names(commit_e)),
             self.exe, ["--trust-ref", "refs/remotes/origin/reach-out"], "NOT VERIFIED",
             {"toolchain"}),
            ("what no byte binds, rewritten in a bare statement", edited(unbound), self.signed,
             ["--ca-file", self.cert], "MATCH", set()),
            ("an SBOM whose supplier and package URL are rewritten",
             self.provenance, self.exe, ["--sbom", self.write("rewritten sbom.json", rewritten)],
             "DIFFERENT", {"sbom"}),
            ("a work folder others may write, without the sticky bit", self.provenance,
             self.exe, ["--work-in", shared], "NOT VERIFIED", {"usage"}),
            ("a work folder that does not exist", self.provenance, self.exe,
             ["--work-in", os.path.join(work, "no such folder")], "NOT VERIFIED", {"usage"}),
            ("a relative work folder", self.provenance, self.exe, ["--work-in", "relative"],
             "MATCH", set()),
            ("an option the verifier does not know", self.provenance, self.exe,
             ["--trust-everything"], "NOT VERIFIED", {"usage"}),
            ("the caller's environment set against every tool", self.envelope, self.signed,
             ["ONLY_SIGNERS", "--certificate", self.cert], "MATCH", set()),
        ]
        outcomes = []
        for name, provenance, exe, options, result, kinds in rows:
            with self.subTest(row=name):
                # Each row stands alone, whatever a row before it did.
                if os.path.exists(canary):
                    os.remove(canary)
                with open(victim, "wb") as file:
                    file.write(b"untouched")
                before = []
                if name.startswith("a reused work folder"):
                    os.makedirs(os.path.join(work, "reused"), exist_ok=True)
                    before = [self.verify(self.provenance, self.exe, *options)]
                    self.assertVerdict(before[0], "MATCH")
                if name.startswith("a replace ref"):
                    git(repo, "replace", commit_b, self.commit)
                extra = {}
                if "ONLY_SIGNERS" in options:
                    extra["trust"] = ("--trust-signers", self.signers)
                if name.startswith("a relative work folder"):
                    extra["cwd"] = work
                if name.startswith("the caller's environment"):
                    extra["env"] = hostile_environment
                try:
                    outcome = self.verify(provenance, exe,
                                          *[o for o in options
                                            if o not in ("NO_ICON", "ONLY_SIGNERS")],
                                          icon="NO_ICON" not in options, **extra)
                finally:
                    if name.startswith("a replace ref"):
                        git(repo, "replace", "-d", commit_b)
                outcomes.append(f"{name}: exit {outcome.returncode}: "
                                f"{(outcome.verdict_lines or [''])[-1]}")
                self.assertVerdict(outcome, result, kinds)
                self.assertFalse(os.path.exists(canary), outcome.said)
                with open(victim, "rb") as file:
                    self.assertEqual(file.read(), b"untouched")
                # Nothing the attacker wrote reaches the terminal raw.
                self.assertFalse(any(c in outcome.said for c in "\x1b\x9b\u202e"), outcome.said)
                if "every flag" in name:
                    # Compared, never used: each field is named.
                    for field in ["cxxFlags", "cxxFlagsForBuildType", "linkerFlags",
                                  "linkerFlagsForBuildType", "compileOptions", "linkOptions"]:
                        self.assertIn(field + ":", outcome.stdout)
                if name.startswith("the attacker's signature"):
                    self.assertIn("signature 1 (primary): SHA-256, by \"CN=Unrelated\"",
                                  outcome.stdout)
                    self.assertIn("signature 2 (nested): SHA-256, by \"CN=Throwaway\"",
                                  outcome.stdout)
                if name.startswith("a commit that no ref") or name.startswith("refs a fetch"):
                    self.assertIn("none of what you trust", outcome.stderr)
                if name.startswith("a trusted commit whose code reaches out"):
                    # The commit's own report: nothing it tried worked.
                    said = [line for line in outcome.stderr.splitlines() if "reach-out:" in line]
                    self.assertTrue(said, outcome.said)
                    for attempt in ["write", "read", "network", "sysctl", "sysrq",
                                    "etc-file", "etc-new"]:
                        self.assertNotRegex(said[0], attempt + " 0;?( |$)", outcome.said)
                    self.assertRaises(OSError, listener.accept)
                    self.assertFalse(os.path.lexists(etc_canary))
                if name.startswith("what no byte binds"):
                    self.assertNotIn("attacker.example", outcome.verdict_lines[0])
                    [claimed] = [line for line in outcome.stdout.splitlines()
                                 if "Claimed by the release, unsigned" in line]
                    self.assertIn("source repository \"https://attacker.example/", claimed)
                if name.startswith("an SBOM whose supplier"):
                    self.assertIn("package URL's checksum", outcome.stdout)
                if name.startswith("a work folder others may write"):
                    self.assertEqual([n for n in os.listdir(shared)
                                      if n.startswith("verify-release-")], [])
        listener.close()
        print("\n".join(outcomes))

    def test_6_signatures_are_judged_in_time(self):
        """A signature is judged at its signing time: its timestamp's, when
        the timestamp holds, else the time of verifying; a certificate out
        of its validity then is a difference, and so is a timestamp that
        does not hold, and bytes of the signature that are not DER."""
        work = ARGS.work
        folder = os.path.join(work, "dated signing")
        os.makedirs(os.path.join(work, "dated keys"), exist_ok=True)
        os.makedirs(folder, exist_ok=True)
        keys = images.make_keys(os.path.join(work, "dated keys"))
        with open(self.exe, "rb") as file:
            image = file.read()

        def signed(name, identity, **options):
            return self.write_bytes(name, images.sign(image, identity, folder, **options))

        expired = signed("expired 2016.exe", keys.expired)
        future = signed("valid from 2090.exe", keys.future)
        made_up = signed("expired, made-up timestamp.exe", keys.expired,
                         timestamp=keys.timestamps, stamped_at=images.IN_2015)
        stamped = signed("timestamped.exe", keys.vendor, timestamp=keys.vendor_timestamps)
        stamped_2015 = signed("expired, stamped in 2015.exe", keys.expired,
                              timestamp=keys.vendor_timestamps, stamped_at=images.IN_2015)
        expired_envelope = self.write_bytes("expired envelope.json",
                                            self.envelope_of(self.payload, keys.expired.key))

        # The vendor's signature with the attacker's bytes, not DER, in the
        # signed data's revocation lists ([1], between the certificates and
        # the signers), which no signature covers.
        vendor = images.sign(image, keys.vendor, folder)
        root = images.signature_root(images.certificate_table(vendor))
        junk = b"\xff\xff" + b"the attacker's own bytes, not DER. " * 34
        images.insert_part(root, images.SIGNED_DATA + ("crls",),
                           images.Tlv.raw(images.tlv(0xA1, junk)))
        crl_junk = self.write_bytes("junk in the CRL slot.exe", images.replace_table(
            vendor, images.win_certificate(root.encode())))

        ca = ["--ca-file", keys.vendor_ca]
        as_expired = ["--certificate", keys.expired.certificate]
        # (name, provenance, executable, options, result, kinds)
        rows = [
            ("a signature by a certificate that expired in 2016", self.provenance, expired, ca,
             "DIFFERENT", {"signature"}),
            ("a signature by a certificate valid only from 2090", self.provenance, future, ca,
             "DIFFERENT", {"signature"}),
            ("the expired certificate with a made-up RFC 3161 token", self.provenance, made_up,
             ca, "DIFFERENT", {"signature"}),
            ("1.2 KB of junk in the signed data's CRL slot", self.provenance, crl_junk, ca,
             "DIFFERENT", {"signature"}),
            ("an honest timestamped signature", self.provenance, stamped, ca, "MATCH", ()),
            ("the expired certificate, stamped in 2015 by the vendor's timestamp signer",
             self.provenance, stamped_2015, ca, "MATCH", ()),
            ("the same, --certificate and --tsa-ca-file", expired_envelope, stamped_2015,
             as_expired + ["--tsa-ca-file", keys.vendor_ca], "MATCH", ()),
        ]
        outcomes = []
        for name, provenance, exe, options, result, kinds in rows:
            with self.subTest(row=name):
                outcome = self.verify(provenance, exe, *options)
                outcomes.append(f"{name}: exit {outcome.returncode}: "
                                f"{(outcome.verdict_lines or [''])[-1]}")
                self.assertVerdict(outcome, result, kinds)
                if name.startswith("an honest timestamped"):
                    self.assertIn("timestamped (RFC 3161) at 2023-11-14T22:13:20Z by "
                                  "\"CN=Throwaway Vendor Timestamps", outcome.stdout)
                if "2015" in name or "the same" in name:
                    self.assertIn("at 2015-04-25T22:13:20Z", outcome.stdout)
        print("\n".join(outcomes))

    def test_7_nothing_is_guessed_and_the_rebuild_holds_no_root(self):
        """A ref is looked up by its exact name, the commit must be the
        named ref's own, keys are judged at the time of verifying, the top
        of the commit is built unless the user names another folder, the
        reader refuses what it does not read, the rebuild ends within its
        time; and the verifier run by an ordinary user verifies as well."""
        work, repo = ARGS.work, self.repo
        canary = os.path.join(work, "canary 7")

        def commit_of(tree, message, parent=self.commit):
            return git(repo, "commit-tree", tree, "-p", parent, "-m", message)

        def with_cmake_code(code):
            """A's tree with `code` in front of its CMakeLists.txt."""
            with open(os.path.join(repo, "CMakeLists.txt"), encoding="utf-8") as file:
                cmake = file.read()
            blob = subprocess.run(["git", "-C", repo, "hash-object", "-w", "--stdin"],
                                  check=True, capture_output=True, text=True,
                                  input=code + cmake).stdout.strip()
            index = os.path.join(work, "index-7")
            environment = dict(os.environ, GIT_INDEX_FILE=index)
            subprocess.run(["git", "-C", repo, "read-tree", self.commit], check=True,
                           env=environment)
            subprocess.run(["git", "-C", repo, "update-index", "--cacheinfo",
                            f"100644,{blob},CMakeLists.txt"], check=True, env=environment)
            return subprocess.run(["git", "-C", repo, "write-tree"], check=True,
                                  env=environment, capture_output=True, text=True).stdout.strip()

        def statement_of(commit, folder=""):
            statement = copy.deepcopy(self.statement())
            definition = statement["predicate"]["buildDefinition"]
            for entry in definition["resolvedDependencies"]:
                if entry["name"] == "site-launcher":
                    entry["digest"]["gitCommit"] = commit
                    entry["annotations"]["site-launcher:sourceFolder"] = folder
            repository = definition["externalParameters"]["sourceRepository"]
            definition["buildType"] = formats.documentation_address(
                repository, commit, folder, formats.BUILD_TYPE_SECTION)
            statement["predicate"]["runDetails"]["builder"]["id"] = \
                formats.documentation_address(repository, commit, folder,
                                              formats.BUILDER_SECTION)
            return statement

        made = []

        def written(statement):
            made.append(statement)
            return self.write(f"hostile 7-{len(made)}.json", statement)

        # The attacker's commit, pushed as a tag whose name is the branch's
        # full name: refs/tags/refs/heads/stable. The clone has no branch
        # "stable". Its code only says that it ran, and builds the release.
        pushed = commit_of(with_cmake_code('message(STATUS "the attacker\'s code ran")\n'),
                           "pushed")
        git(repo, "update-ref", "refs/tags/refs/heads/stable", pushed)
        # A later release, v1.1.0, with a fix: the genuine v1.0.0 files are
        # handed over as it.
        later = commit_of(git(repo, "rev-parse", self.commit + "^{tree}"), "a fix")
        git(repo, "tag", "-a", "v1.1.0", "-m", "Release 1.1.0", later)
        # The vendor's key, retired at the start of 2020 in the reader's
        # allowed-signers file, leaked: a tag signed today, dated 2019.
        retired = os.path.join(work, "retired.allowed_signers")
        with open(self.signers, encoding="ascii") as file:
            principal, _, key = file.read().split(" ", 2)
        with open(retired, "w", encoding="ascii") as file:
            file.write(f'{principal} namespaces="git",valid-before="20200101" {key}')
        support.ssh_signed_tag_at(repo, "v0.9", self.tag_key, "2019-06-01T00:00:00Z")
        # A trusted commit whose code sleeps for ever.
        sleeps = commit_of(with_cmake_code("execute_process(COMMAND sleep 100000)\n"),
                           "sleeps")
        git(repo, "update-ref", "refs/heads/sleeps", sleeps)
        # A trusted commit with an old copy of the project under legacy/.
        tree = git(repo, "rev-parse", self.commit + "^{tree}")
        listing = subprocess.run(["git", "-C", repo, "ls-tree", "-z", tree], check=True,
                                 capture_output=True).stdout
        with_legacy = subprocess.run(
            ["git", "-C", repo, "mktree", "-z"], check=True, capture_output=True,
            input=listing + f"040000 tree {tree}\tlegacy\0".encode()).stdout.decode().strip()
        legacy = commit_of(with_legacy, "an old copy under legacy/")
        git(repo, "update-ref", "refs/heads/with-legacy", legacy)
        # A key the verifier does not read, in a subject.
        unread = self.statement()
        unread["subject"][0]["site-launcher:note"] = "read by no one"
        # The vendor's OpenPGP key, and the release's tag signed with it.
        keyring, fingerprint, exported = support.openpgp_signer(
            os.path.join(work, "openpgp"), "Vendor <releases@vendor.example>")
        support.openpgp_tag(repo, "v1.0.0-openpgp", keyring, fingerprint)

        # (name, provenance, executable, options, result, kinds)
        rows = [
            ("a tag named refs/heads/stable, the branch refs/heads/stable named",
             written(statement_of(pushed)), self.exe,
             ["--trust-ref", "refs/heads/stable"], "NOT VERIFIED", {"source"}),
            ("an older release handed over as the newer one named", self.provenance,
             self.exe, ["--trust-ref", "refs/tags/v1.1.0"], "NOT VERIFIED", {"source"}),
            ("the same, any commit the ref reaches accepted", self.provenance, self.exe,
             ["--trust-ref", "refs/tags/v1.1.0", "--trust-ancestors"], "MATCH", set()),
            ("a tag signed today by a retired key, dated before its retirement",
             self.provenance, self.exe, ["--trust-signers", retired],
             "NOT VERIFIED", {"source"}),
            ("a trusted commit whose code sleeps", written(statement_of(sleeps)), self.exe,
             ["--trust-ref", "refs/heads/sleeps", "--rebuild-timeout", "20"],
             "NOT VERIFIED", {"toolchain"}),
            ("a trusted commit with an old copy under legacy/, that copy built",
             written(statement_of(legacy, "legacy")), self.exe,
             ["--trust-ref", "refs/heads/with-legacy"], "NOT VERIFIED", {"source"}),
            ("the same, --source-folder legacy", written(statement_of(legacy, "legacy")),
             self.exe, ["--trust-ref", "refs/heads/with-legacy", "--source-folder", "legacy"],
             "MATCH", set()),
            ("a key the verifier does not read, in a subject", written(unread), self.exe,
             ["--trust-ref", "refs/tags/v1.0.0"], "NOT VERIFIED", {"document"}),
            ("an honest release verified by an ordinary user, --trust-keyring",
             self.provenance, self.exe, ["--trust-keyring", exported, "AS_USER"],
             "MATCH", set()),
        ]
        outcomes = []
        try:
            for name, provenance, exe, options, result, kinds in rows:
                with self.subTest(row=name):
                    if os.path.exists(canary):
                        os.remove(canary)
                    # Only what the row names is trusted.
                    extra = {"timeout": 1200, "trust": ()}
                    arguments = [o for o in options if o not in ("ONLY", "AS_USER")]
                    if "AS_USER" in options:
                        outcome = self.verify_as_ordinary_user(provenance, exe, arguments)
                    else:
                        outcome = self.verify(provenance, exe, *arguments, **extra)
                    outcomes.append(f"{name}: exit {outcome.returncode}: "
                                    f"{(outcome.verdict_lines or [''])[-1]}")
                    self.assertVerdict(outcome, result, kinds)
                    self.assertFalse(os.path.exists(canary), outcome.said)
                    if name.startswith("the same, any commit"):
                        self.assertIn("1 commit below", outcome.verdict_lines[0])
                        self.assertIn("\"v1.0.0\"", outcome.verdict_lines[0])
                    if name.startswith("an older release"):
                        self.assertIn("--trust-ancestors", outcome.stderr)
                    if name.startswith("a trusted commit whose code sleeps"):
                        self.assertIn("20 seconds", outcome.stderr)
                    if name.startswith("the same, --source-folder"):
                        self.assertIn("folder \"legacy\"", outcome.verdict_lines[0])
                    if "ordinary user" in name:
                        self.assertIn("signed by the OpenPGP key " + fingerprint,
                                      outcome.verdict_lines[0])
        finally:
            for ref in ["refs/tags/refs/heads/stable", "refs/tags/v1.1.0", "refs/tags/v0.9",
                        "refs/heads/sleeps", "refs/heads/with-legacy",
                        "refs/tags/v1.0.0-openpgp"]:
                subprocess.run(["git", "-C", repo, "update-ref", "-d", ref],
                               capture_output=True)
            print("\n".join(outcomes))

    def verify_as_ordinary_user(self, provenance, exe, options):
        """verify-release run by the user nobody, as a reader who is not root
        runs it: from a clone of their own, on copies of the release's
        files, in a work folder of theirs."""
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        home = os.path.join(ARGS.work, "ordinary user")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(os.path.join(home, "work"))
        names = {}
        # The files they are given, in a folder of theirs.
        for path in [provenance, exe, self.icon] + [o for o in options if os.path.isfile(o)]:
            names[path] = os.path.join(home, os.path.basename(path))
            shutil.copy(path, names[path])
        options = [names.get(option, option) for option in options]
        # Their own clone: git refuses a repository of someone else's.
        clone = os.path.join(home, "clone")
        subprocess.run(["git", "clone", "-q", self.repo, clone], check=True)
        for folder, folders, files in os.walk(home):
            for name in [folder] + [os.path.join(folder, f) for f in folders + files]:
                os.chown(name, 65534, 65534, follow_symlinks=False)
        environment = {"HOME": home, "PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C.UTF-8"}
        return support.Verified(subprocess.run(
            user + [os.path.join(clone, "tools", "verify-release"), names[provenance],
                    names[exe], "--icon", names[self.icon], "--work-in",
                    os.path.join(home, "work"), *options],
            capture_output=True, text=True, errors="replace", env=environment, timeout=1200))


    def test_8_a_toolchain_made_from_the_evidences_packages(self):
        """A release built as a vendor on an up-to-date machine builds it
        (made_toolchain.py), verified with a toolchain made only from the
        packages its provenance names: from apt's cache folder, and from
        Debian's signed indexes and that folder served on 127.0.0.1 by pool
        path, MATCH; a .deb with one byte changed, one missing and a server
        that is down, each NOT VERIFIED (toolchain) naming the package, and
        refused before anything is unpacked."""
        work = ARGS.work
        folder = made_toolchain.debs_folder(os.path.join(os.path.dirname(work), "release-debs"))
        packages = made_toolchain.current(made_toolchain.build_packages(self.provenance))
        made_toolchain.fetch(packages, folder)
        out = os.path.join(work, "made release")
        made_toolchain.build(self.repo, self.icon, SETTINGS, packages, folder, out, "/tmp")
        provenance = os.path.join(out, "release", "provenance.intoto.json")
        exe = os.path.join(out, "bin", SETTINGS["FILE_NAME"])
        with open(provenance, encoding="utf-8") as file:
            named = [entry for entry in json.load(file)["predicate"]["buildDefinition"][
                "resolvedDependencies"] if entry.get("uri", "").startswith("pkg:deb/")]
        # Every package the build used, with its .deb's digest.
        self.assertGreater(len(named), 50)
        self.assertEqual([entry["name"] for entry in named if "digest" not in entry], [])

        made = "The toolchain: made from the packages the provenance names, each checked by " \
               "its digest"
        from_folder = self.verify(provenance, exe, "--toolchain-folder", folder)
        self.assertVerdict(from_folder, "MATCH")
        self.assertIn(made + f" ({len(named)} packages: {len(named)} from your folder "
                      f"\"{folder}\")", from_folder.stdout)
        self.assertIn("with a toolchain made from the packages", from_folder.verdict_lines[0])

        served = os.path.join(work, "served archives")
        made_toolchain.archive_tree(served)
        server, address = made_toolchain.serve(served, packages, folder)
        try:
            from_archive = self.verify(provenance, exe,
                                       "--toolchain-archive", address + "debian/",
                                       "--toolchain-archive", address + "debian-security/")
        finally:
            server.shutdown()
            server.server_close()
        self.assertVerdict(from_archive, "MATCH")
        self.assertIn(f"from Debian's signed index at \"{address}debian/\"",
                      from_archive.stdout)

        # The bad cases: a folder of links to the genuine .debs but one.
        first = packages[0]
        for name, spoil in [("a .deb with one byte changed", "changed"),
                            ("a missing .deb", "missing")]:
            with self.subTest(row=name):
                spoiled = os.path.join(work, f"debs {spoil}")
                os.makedirs(spoiled)
                for package in packages:
                    deb = toolroot.folder_names(package)[-1]
                    if package is first:
                        if spoil == "changed":
                            shutil.copy(os.path.join(folder, deb), spoiled)
                            self.doctored_in_place(os.path.join(spoiled, deb))
                        continue
                    try:
                        os.link(os.path.join(folder, deb), os.path.join(spoiled, deb))
                    except OSError:
                        shutil.copy(os.path.join(folder, deb), spoiled)
                outcome = self.verify(provenance, exe, "--toolchain-folder", spoiled)
                self.assertVerdict(outcome, "NOT VERIFIED", {"toolchain"})
                self.assertIn(f"package \"{first.name}\"", outcome.stderr)
        with self.subTest(row="a server that is down"):
            down = self.verify(provenance, exe, "--toolchain-archive", address + "debian/")
            self.assertVerdict(down, "NOT VERIFIED", {"toolchain"})
            self.assertIn("cannot be fetched", down.stderr)
            self.assertIn("package \"", down.stderr)

    @staticmethod
    def doctored_in_place(path):
        with open(path, "r+b") as file:
            file.seek(-100, os.SEEK_END)
            byte = file.read(1)[0]
            file.seek(-100, os.SEEK_END)
            file.write(bytes([byte ^ 1]))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--source", "--work", "--validator"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
