#!/usr/bin/env python3
"""Install, package and verify a release, as a vendor would; and the
verifier against hostile evidence.

The build comes from a snapshot of the source tree committed to a git
repository of its own, so that the provenance names a commit holding
exactly what was built; tools/verify-release of that snapshot then
rebuilds from it.

usage: release_test.py --source DIR --work DIR --validator DIR
"""
import argparse
import base64
import copy
import datetime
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
EVIDENCE = ["provenance.intoto.json", "sbom.cdx.json"]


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
        cls.provenance = os.path.join(cls.build, "release", "provenance.intoto.json")
        cls.verify_tool = os.path.join(cls.repo, "tools", "verify-release")
        cls.cert, cls.key = support.make_signing_keys(os.path.join(work, "keys"))
        # Signed afterwards with one's own tool, as a vendor may.
        cls.signed = os.path.join(work, "signed.exe")
        subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-certs", cls.cert, "-key",
                        cls.key, "-in", cls.exe, "-out", cls.signed], check=True,
                       capture_output=True)

    def verify(self, provenance, exe, *options, icon=True, fresh=False):
        """verify-release, with the vendor's icon unless `icon` is False, and
        in the one kept build folder unless `fresh` asks for a scratch one."""
        return support.run(self.verify_tool, provenance, exe,
                           *(["--icon", self.icon] if icon else []),
                           *([] if fresh else ["--build-dir", os.path.join(ARGS.work, "verify")]),
                           *options)

    def statement(self):
        with open(self.provenance, encoding="utf-8") as file:
            return json.load(file)

    def write(self, name, document):
        path = os.path.join(ARGS.work, name)
        with open(path, "w", encoding="utf-8") as file:
            json.dump(document, file)
        return path

    def doctored(self, name, source, offset):
        with open(source, "rb") as file:
            data = bytearray(file.read())
        data[offset] ^= 0x01
        path = os.path.join(ARGS.work, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def test_1_install_puts_the_launcher_and_its_evidence_in_place(self):
        prefix = os.path.join(ARGS.work, "installed")
        installed = support.run("cmake", "--install", self.build, "--prefix", prefix)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        installed_exe = os.path.join(prefix, "bin", SETTINGS["LAUNCHER_FILE_NAME"])
        self.assertEqual(release_support.sha256_file(installed_exe),
                         release_support.sha256_file(self.exe))
        self.assertEqual(sorted(os.listdir(prefix)), sorted(["bin", "SHA256SUMS", *EVIDENCE]))

    def test_2_the_package_holds_the_launcher_its_sums_and_its_evidence(self):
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
        self.assertEqual(sorted(os.listdir(top)), sorted(["SHA256SUMS", "bin", *EVIDENCE]))
        self.assertEqual(os.listdir(os.path.join(top, "bin")), [SETTINGS["LAUNCHER_FILE_NAME"]])

        # The sums hold for the archive's files, in sha256sum's own format.
        checked = support.run("sha256sum", "-c", "SHA256SUMS", cwd=top)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(len(checked.stdout.splitlines()), 3)

        # No folder of the build machine in the evidence.
        for name in EVIDENCE:
            with open(os.path.join(top, name), "rb") as file:
                text = file.read()
            for folder in [ARGS.work, ARGS.source, os.path.expanduser("~")]:
                self.assertNotIn(folder.encode(), text, name)
        with open(os.path.join(top, "provenance.intoto.json"), "rb") as file:
            statement = json.loads(file.read())
        self.assertEqual(statement["predicateType"], "https://slsa.dev/provenance/v1")
        self.assertEqual(statement["subject"], [{
            "name": SETTINGS["LAUNCHER_FILE_NAME"],
            "digest": {"sha256": release_support.sha256_file(self.exe)},
            "annotations": {"target": "launcher", "signature": "none"}}])
        definition = statement["predicate"]["buildDefinition"]
        self.assertEqual(definition["externalParameters"], {
            "buildType": "Release",
            "launchers": [{
                "target": "launcher", "siteAddress": SETTINGS["SITE_ADDRESS"],
                "productName": SETTINGS["PRODUCT_NAME"], "companyName": SETTINGS["COMPANY_NAME"],
                "fileName": SETTINGS["LAUNCHER_FILE_NAME"],
                "icon": {"name": "vendor icon.png", "sha256": release_support.sha256_file(self.icon),
                         "fromThisProject": False}}]})
        self.assertIn("-Oz", definition["internalParameters"]["launchers"]["launcher"]
                      ["compileOptions"])
        dependencies = {entry["name"]: entry for entry in definition["resolvedDependencies"]}
        self.assertEqual(dependencies["site-launcher"]["digest"], {"gitCommit": self.commit})
        self.assertFalse(dependencies["site-launcher"]["annotations"]["changedSinceCommit"])
        for package in ["clang-19", "lld-19", "g++-mingw-w64-x86-64-posix",
                        "mingw-w64-x86-64-dev"]:
            version = support.run("dpkg-query", "-W", "-f=${Version}", package).stdout
            self.assertTrue(dependencies[package]["uri"].startswith(
                f"pkg:deb/debian/{package}@{version.replace(':', '%3A').replace('+', '%2B')}?"))

        with open(os.path.join(top, "sbom.cdx.json"), encoding="utf-8") as file:
            sbom = json.load(file)
        [component] = sbom["components"]
        self.assertEqual(component["name"], SETTINGS["LAUNCHER_FILE_NAME"])
        self.assertEqual(component["supplier"], {"name": SETTINGS["COMPANY_NAME"]})
        self.assertEqual(component["licenses"], [{"license": {"id": "BSL-1.0"}}])
        self.assertEqual(component["pedigree"], {"commits": [{"uid": self.commit}]})
        with open(self.exe, "rb") as file:
            data = file.read()
        self.assertEqual(component["hashes"], [
            {"alg": "SHA-256", "content": release_support.sha256_bytes(data)},
            {"alg": "SHA-512", "content": release_support.sha512_bytes(data)}])
        # The SBOM's one time is the commit's, so a rebuild writes it again.
        epoch = int(support.run("git", "-C", self.repo, "log", "-1", "--format=%ct").stdout)
        self.assertEqual(sbom["metadata"]["timestamp"], datetime.datetime.fromtimestamp(
            epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertIn("formulation", sbom)

        valid = support.validate_schemas(ARGS.validator,
                                         ("--provenance", os.path.join(top, EVIDENCE[0])),
                                         ("--sbom", os.path.join(top, EVIDENCE[1])))
        self.assertEqual(valid.returncode, 0, valid.stdout + valid.stderr)

    def test_3_verification_tells_a_match_from_each_kind_of_difference(self):
        matched = self.verify(self.provenance, self.exe)
        self.assertEqual(matched.returncode, 0, matched.stdout + matched.stderr)
        self.assertIn("MATCH", matched.stdout)
        self.assertIn("Signature: none.", matched.stdout)
        self.assertIn("Trusted: this clone", matched.stdout)

        # One changed byte, and evidence whose binutils and compile options
        # are not this machine's rebuild's: all are said.
        changed = self.doctored("changed byte.exe", self.exe, 0x500)
        elsewhere = self.statement()
        definition = elsewhere["predicate"]["buildDefinition"]
        for entry in definition["resolvedDependencies"]:
            if entry["name"] == "lld-19":
                entry["uri"] = "pkg:deb/debian/lld-19@1%3A18.0-0test?arch=amd64"
        definition["internalParameters"]["launchers"]["launcher"]["compileOptions"].append("-O2")
        different = self.verify(self.write("built elsewhere.json", elsewhere), changed)
        self.assertEqual(different.returncode, 1, different.stdout + different.stderr)
        self.assertIn("differs from the rebuild", different.stdout)
        self.assertIn("first at offset 0x500", different.stdout)
        self.assertIn("lld-19: the provenance has "
                      "'pkg:deb/debian/lld-19@1%3A18.0-0test", different.stdout)
        self.assertIn("compileOptions: the provenance has", different.stdout)
        self.assertNotIn("MATCH", different.stdout)

        # A setting the executable was not built with.
        other = self.statement()
        other["predicate"]["buildDefinition"]["externalParameters"]["launchers"][0][
            "siteAddress"] = "https://elsewhere.example.org/"
        result = self.verify(self.write("other address.json", other), self.exe)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("DIFFERENT", result.stdout)
        self.assertIn("The toolchain's versions are those the provenance gives.", result.stdout)

    def test_4_a_signed_copy_verifies_and_a_doctored_one_does_not(self):
        self.assertNotEqual(release_support.sha256_file(self.signed),
                            release_support.sha256_file(self.exe))
        matched = self.verify(self.provenance, self.signed, "--certificate", self.cert)
        self.assertEqual(matched.returncode, 0, matched.stdout + matched.stderr)
        self.assertIn("MATCH", matched.stdout)
        self.assertIn("Signature: Authenticode, intact.", matched.stdout)
        self.assertIn("It chains to " + self.cert, matched.stdout)
        self.assertIn("signed after the build", matched.stdout)

        other = os.path.join(ARGS.work, "keys", "other.pem")
        unrelated = self.verify(self.provenance, self.signed, "--ca-file", other)
        self.assertEqual(unrelated.returncode, 1, unrelated.stdout + unrelated.stderr)
        self.assertIn("does not chain to " + other, unrelated.stdout)

        # One byte of code changed after signing: the signature no longer
        # holds, and the byte is named where it is in the shipped file.
        offset = 0x5988 if os.path.getsize(self.exe) > 0x6000 else 0x1234
        doctored = self.doctored("doctored signed.exe", self.signed, offset)
        result = self.verify(self.provenance, doctored)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Authenticode signature is broken", result.stdout)
        self.assertIn(f"first at offset {offset:#x} of the file as shipped", result.stdout)
        self.assertNotIn("MATCH", result.stdout)

    def test_5_hostile_evidence_never_matches_and_runs_nothing(self):
        work = ARGS.work
        canary = os.path.join(work, "canary")
        # A folder of programs that the compiler driver would run (-B) and a
        # response file (@) that would make it run one: each only leaves the
        # canary behind.
        programs = os.path.join(work, "programs")
        os.makedirs(programs, exist_ok=True)
        for tool in ["as", "ld", "cc1plus", "collect2", "lto-wrapper"]:
            path = os.path.join(programs, tool)
            with open(path, "w") as file:
                file.write(f"#!/bin/sh\ntouch '{canary}'\nexit 1\n")
            os.chmod(path, 0o755)
        response = os.path.join(work, "response")
        with open(response, "w") as file:
            file.write(f"-wrapper /usr/bin/touch,{canary}\n")
        # A commit of the snapshot with links out of its tree: to the
        # snapshot itself, and to the vendor's icon.
        repo = self.repo
        os.symlink(repo, os.path.join(repo, "escape"))
        os.symlink(self.icon, os.path.join(repo, "resources", "linked.png"))
        identity = ["-c", "user.name=T", "-c", "user.email=t@example.invalid"]
        subprocess.run(["git", "-C", repo, "checkout", "-q", "-b", "links"], check=True)
        subprocess.run(["git", "-C", repo, "add", "-A"], check=True)
        subprocess.run(["git", "-C", repo, *identity, "commit", "-q", "-m", "links"], check=True)
        links = support.run("git", "-C", repo, "rev-parse", "HEAD").stdout.strip()
        subprocess.run(["git", "-C", repo, "checkout", "-q", "-"], check=True)
        icon_sha256 = release_support.sha256_file(self.icon)

        def flags(payload):
            def edit(statement):
                internal = statement["predicate"]["buildDefinition"]["internalParameters"]
                for name in ["cxxFlags", "cxxFlagsForBuildType", "linkerFlags",
                             "linkerFlagsForBuildType"]:
                    internal[name] = (internal[name] + " " + payload).strip()
                for options in internal["launchers"]["launcher"].values():
                    options.append(payload)
            return edit

        def external(key, value):
            def edit(statement):
                statement["predicate"]["buildDefinition"]["externalParameters"]["launchers"][0][
                    key] = value
            return edit

        # Each of these, were it followed, would find a good icon (or the
        # project itself) and match: only the check refuses it.
        def icon(name, from_this_project=True):
            return external("icon", {"name": name, "sha256": icon_sha256,
                                     "fromThisProject": from_this_project})

        def dependency(edit_source):
            def edit(statement):
                for entry in statement["predicate"]["buildDefinition"]["resolvedDependencies"]:
                    if entry["name"] == "site-launcher":
                        edit_source(entry)
            return edit

        def commit(value):
            return dependency(lambda entry: entry["digest"].update(gitCommit=value))

        def folder(value, at=None):
            def edit(entry):
                entry["annotations"]["sourceFolder"] = value
                if at:
                    entry["digest"]["gitCommit"] = at
            return dependency(edit)

        def top(key, value):
            return lambda statement: statement.update({key: value})

        def build(key, value):
            return lambda statement: statement["predicate"]["buildDefinition"][
                "externalParameters"].update({key: value})

        def drop_site_address(statement):
            del statement["predicate"]["buildDefinition"]["externalParameters"]["launchers"][0][
                "siteAddress"]

        def bad_digest(statement):
            statement["subject"][0]["digest"]["sha256"] = "xyz"

        linked_icon = dependency(lambda entry: entry["digest"].update(gitCommit=links))

        def linked_icon_too(statement):
            linked_icon(statement)
            icon("resources/linked.png")(statement)

        # (name, edit of the statement or raw bytes, executable, extra options;
        # NO_ICON: no --icon, FRESH: a build folder of its own, so that the
        # row would build were it not refused)
        rows = [
            ("backquoted command in every flag", flags(f"`touch {canary}`"), None),
            ("$() command in every flag", flags(f"$(touch {canary})"), None),
            ("-wrapper in every flag", flags(f"-wrapper /usr/bin/touch,{canary}"), None),
            ("-fplugin in every flag", flags(f"-fplugin={canary}.so"), None),
            ("-B in every flag", flags(f"-B{programs}/"), None),
            ("@file in every flag", flags(f"@{response}"), None),
            ("source folder up and out", folder("../../repository"), None, "FRESH"),
            ("absolute source folder", folder(repo), None, "FRESH"),
            ("source folder through a link", folder("escape", links), None, "FRESH"),
            ("icon up and out", icon("../../vendor icon.png"), None, "NO_ICON"),
            ("absolute icon", icon(self.icon), None, "NO_ICON"),
            ("icon through a link", linked_icon_too, None, "NO_ICON"),
            ("icon name with a folder", icon("a/b.png", from_this_project=False), None),
            ("symbolic commit", commit("HEAD"), None),
            ("short commit", commit(self.commit[:12]), None),
            ("commit not in the clone", commit("0123456789" * 4), None),
            ("build type with a setting", build("buildType", "Release -DX=1"), None),
            ("build type of another type", build("buildType", ["Release"]), None),
            ("launchers as a number", build("launchers", 5), None),
            ("unknown external parameter", build("extraFlags", "-O0"), None),
            ("missing site address", drop_site_address, None),
            ("site address with a command", external("siteAddress",
                                                     f"https://x.example/`touch {canary}`"), None),
            ("product name with a line break", external("productName", "A\nB"), None),
            ("file name with a folder", external("fileName", "../x.exe"), None),
            ("target with a semicolon", external("target", "a;b"), None),
            ("subject not a list", top("subject", {"name": "x"}), None),
            ("digest not hex", bad_digest, None),
            ("another predicate type", top("predicateType", "https://example.org/x"), None),
            ("not JSON", b"{\"_type\": ", None),
            ("a list", b"[]", None),
            ("duplicate keys", b"{\"_type\": 1, \"_type\": 2}", None),
        ]
        with open(self.exe, "rb") as file:
            image = file.read()
        not_pe = os.path.join(work, "not a PE.exe")
        with open(not_pe, "wb") as file:
            file.write(b"#!/bin/sh\necho hello\n" * 100)
        truncated = os.path.join(work, "truncated.exe")
        with open(truncated, "wb") as file:
            file.write(image[:len(image) // 2])
        doctored = self.doctored("doctored.exe", self.signed, 0x1234)
        rows += [
            ("a file that is not a PE image", None, not_pe),
            ("a truncated executable", None, truncated),
            ("a doctored signed executable", None, doctored),
        ]
        # The statement in an envelope signed by the build's key, then
        # doctored: a changed address in the payload, or an unrelated key.
        with open(self.provenance, "rb") as file:
            payload = file.read()

        def envelope(body, key):
            signature = release_support.sign_bytes(
                release_support.dsse_pae("application/vnd.in-toto+json", body), "", key, "", "")
            return json.dumps({"payloadType": "application/vnd.in-toto+json",
                               "payload": base64.b64encode(body).decode(),
                               "signatures": [{"sig": base64.b64encode(signature).decode()}]
                               }).encode()
        forged = payload.replace(SETTINGS["SITE_ADDRESS"].encode(), b"https://forged.example/")
        signed_envelope = json.loads(envelope(payload, self.key))
        signed_envelope["payload"] = base64.b64encode(forged).decode()
        other_key = os.path.join(work, "keys", "other.key")
        rows += [
            ("envelope with a doctored payload", json.dumps(signed_envelope).encode(), None,
             "--certificate", self.cert),
            ("envelope signed by another key", envelope(payload, other_key), None,
             "--certificate", self.cert),
        ]
        # The control: the honest envelope verifies.
        honest = self.write("honest envelope.json", json.loads(envelope(payload, self.key)))
        result = self.verify(honest, self.exe, "--certificate", self.cert)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("The provenance's signature verifies", result.stdout)

        refused_by_rules = {"site address with a command": "SITE_ADDRESS",
                            "product name with a line break": "PRODUCT_NAME"}
        outcomes = []
        for name, edit, exe, *options in rows:
            with self.subTest(row=name):
                if os.path.exists(canary):
                    os.remove(canary)  # a row before failed; each row stands alone
                path = self.provenance
                if isinstance(edit, bytes):
                    path = os.path.join(work, "hostile.json")
                    with open(path, "wb") as file:
                        file.write(edit)
                elif edit:
                    statement = copy.deepcopy(self.statement())
                    edit(statement)
                    path = self.write("hostile.json", statement)
                result = self.verify(path, exe or self.exe,
                                     *[o for o in options if o not in ("NO_ICON", "FRESH")],
                                     icon="NO_ICON" not in options, fresh="FRESH" in options)
                said = result.stdout + result.stderr
                outcomes.append(f"{name}: exit {result.returncode}: "
                                f"{(said.strip().splitlines() or [''])[0]}")
                self.assertIn(result.returncode, (1, 2), said)
                self.assertNotIn("MATCH", result.stdout, said)
                self.assertNotIn("Traceback", said)
                self.assertFalse(os.path.exists(canary), said)
                if name in refused_by_rules:
                    # Refused by this clone's rules before anything is built,
                    # not by the rebuild failing on the value.
                    self.assertIn("break the build's rules", said)
                    self.assertIn(refused_by_rules[name] + ":", said)
                if "every flag" in name:
                    # Compared, never used: each field is named.
                    self.assertEqual(result.returncode, 1, said)
                    for field in ["cxxFlags", "cxxFlagsForBuildType", "linkerFlags",
                                  "linkerFlagsForBuildType", "compileOptions", "linkOptions"]:
                        self.assertIn(field + ":", result.stdout)
        print("\n".join(outcomes))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--source", "--work", "--validator"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
