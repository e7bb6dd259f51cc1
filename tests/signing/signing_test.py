#!/usr/bin/env python3
"""Signing as part of the build, with throwaway keys made here by openssl.

A local RFC 3161 timestamp service on the loopback interface stands in for a
real one. osslsigncode's verify can succeed while a timestamp check failed,
so every check reads its output, not only its exit status.

usage: signing_test.py --source DIR --build DIR --prefix DIR
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

import pefile

from launcher_release import dsse
from launcher_release.pe import PeImage
from launcher_release.openssl import OpenSsl

ARGS = None
PASSWORD = "correct horse 7f3a9c"


def openssl(*arguments, cwd):
    subprocess.run(["openssl", *arguments], cwd=cwd, check=True, capture_output=True)


def make_keys(folder):
    """A code-signing identity (PEM and PKCS#12, password-protected) and a TSA."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-keyout", "key.pem",
            "-out", "cert.pem", "-subj", "/CN=Throwaway Code Signing",
            "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature",
            "-passout", "pass:" + PASSWORD, cwd=folder)
    openssl("pkcs12", "-export", "-in", "cert.pem", "-inkey", "key.pem", "-out", "cert.p12",
            "-passin", "pass:" + PASSWORD, "-passout", "pass:" + PASSWORD, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes", "-keyout", "tsa.key",
            "-out", "tsa.pem", "-subj", "/CN=Throwaway Timestamps",
            "-addext", "extendedKeyUsage=critical,timeStamping", cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes", "-keyout", "other.key",
            "-out", "other.pem", "-subj", "/CN=Unrelated", cwd=folder)
    with open(os.path.join(folder, "password.txt"), "w") as file:
        file.write(PASSWORD)
    with open(os.path.join(folder, "tsa.cnf"), "w") as file:
        file.write(f"""[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {folder}/tsa.serial
signer_cert = {folder}/tsa.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
""")
    with open(os.path.join(folder, "tsa.serial"), "w") as file:
        file.write("01\n")


class TimestampService(http.server.BaseHTTPRequestHandler):
    folder = None

    def do_POST(self):
        query = os.path.join(self.folder, "query.tsq")
        reply = os.path.join(self.folder, "reply.tsr")
        with open(query, "wb") as file:
            file.write(self.rfile.read(int(self.headers["Content-Length"])))
        openssl("ts", "-reply", "-config", "tsa.cnf", "-queryfile", query, "-out", reply,
                cwd=self.folder)
        with open(reply, "rb") as file:
            body = file.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = ARGS.build
        shutil.rmtree(cls.build, ignore_errors=True)
        cls.keys = os.path.join(cls.build, "keys")
        os.makedirs(cls.keys)
        make_keys(cls.keys)
        TimestampService.folder = cls.keys
        cls.server = http.server.HTTPServer(("127.0.0.1", 0), TimestampService)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.timestamp_url = "http://127.0.0.1:%d/" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()

    def key(self, name):
        return os.path.join(self.keys, name)

    def configure(self, *settings):
        return subprocess.run(
            ["cmake", "-S", ARGS.source, "-B", os.path.join(self.build, "tree"), "-G", "Ninja",
             "--toolchain", os.path.join(ARGS.source, "cmake", "mingw-w64-x86_64.cmake"),
             "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", "-DSIGN_PKCS12=",
             "-DSIGN_CERT=", "-DSIGN_KEY=", "-DSIGN_PASSWORD_FILE=", "-DSIGN_PASSWORD_ENV=",
             "-DSIGN_TIMESTAMP_URL=", *settings],
            capture_output=True, text=True)

    @staticmethod
    def said(result):
        # CMake wraps its messages to fit a line, so a long path can move the
        # break anywhere; compare with the whitespace collapsed.
        return " ".join((result.stdout + result.stderr).split())

    def build_launcher(self, environment=None):
        tree = os.path.join(self.build, "tree")
        # A fresh link every time, so that the signing step runs.
        for name in os.listdir(os.path.join(tree, "bin")) if os.path.isdir(
                os.path.join(tree, "bin")) else []:
            os.remove(os.path.join(tree, "bin", name))
        result = subprocess.run(["cmake", "--build", tree, "--target", "launcher",
                                 "_site_launcher_evidence"],
                                capture_output=True, text=True,
                                env=dict(os.environ, **(environment or {})))
        return result, os.path.join(tree, "bin", "launcher.exe")

    def verify(self, exe, tsa_ca="tsa.pem"):
        result = subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile",
                                 self.key("cert.pem"), "-TSA-CAfile", self.key(tsa_ca)],
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def assert_signed(self, exe, timestamped=False):
        status, output = self.verify(exe)
        self.assertEqual(status, 0, output)
        self.assertIn("Signature verification: ok", output)
        self.assertIn("Subject: /CN=Throwaway Code Signing", output)
        self.assertNotIn("failed", output.lower())
        if timestamped:
            self.assertIn("Timestamp Server Signature verification: ok", output)
        else:
            self.assertIn("Timestamp is not available", output)

    def test_pkcs12_with_password_from_environment_and_timestamp(self):
        configured = self.configure("-DSIGN_PKCS12=" + self.key("cert.p12"),
                                    "-DSIGN_PASSWORD_ENV=LAUNCHER_SIGN_PASSWORD",
                                    "-DSIGN_TIMESTAMP_URL=" + self.timestamp_url)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        built, exe = self.build_launcher({"LAUNCHER_SIGN_PASSWORD": PASSWORD})
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assertNotIn(PASSWORD, built.stdout + built.stderr)
        with open(os.path.join(self.build, "tree", "CMakeCache.txt")) as cache:
            self.assertNotIn(PASSWORD, cache.read())
        self.assert_signed(exe, timestamped=True)

        # A timestamp signed by a service the verifier does not trust fails,
        # and says so, though the exit status may not.
        _, output = self.verify(exe, tsa_ca="other.pem")
        self.assertNotIn("Timestamp Server Signature verification: ok", output)

        # Any changed byte is caught.
        with open(exe, "rb") as file:
            data = bytearray(file.read())
        tampered = os.path.join(self.build, "tampered.exe")
        data[0x400] ^= 0x01
        with open(tampered, "wb") as file:
            file.write(data)
        status, output = self.verify(tampered)
        self.assertNotEqual(status, 0, output)
        self.assertNotIn("Signature verification: ok", output)

        # Still the same program: it carries its four resources, and it
        # hands the address to the system's handler and prints nothing (the
        # real chain under Wine, ending in a stand-in xdg-open).
        pe = pefile.PE(exe)
        self.assertEqual(sorted(entry.id or 0 for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries),
                         [3, 14, 16, 24])
        chain = subprocess.run(
            [os.path.join(ARGS.source, "tests", "real_chain_test.sh"), ARGS.prefix, exe,
             "https://www.example.com/"], capture_output=True, text=True, timeout=180)
        self.assertEqual(chain.returncode, 0, chain.stdout + chain.stderr)
        self.assertIn("PASS", chain.stdout)

        # The provenance and the SBOM are signed too, each in a DSSE envelope,
        # with the same key: the provenance's payload is the statement, byte
        # for byte, and the SBOM's an in-toto statement whose predicate is
        # the SBOM. SHA256SUMS has a detached signature, as openssl checks it.
        release = os.path.join(self.build, "tree", "release")
        openssl = OpenSsl(self.build)
        fingerprint = subprocess.run(["openssl", "x509", "-in", self.key("cert.pem"), "-noout",
                                      "-fingerprint", "-sha256"], capture_output=True, text=True)
        keyid = "sha256:" + fingerprint.stdout.split("=")[1].strip().replace(":", "").lower()
        payloads = {}
        for name in ["provenance", "sbom"]:
            with open(os.path.join(release, name + ".dsse.json"), encoding="utf-8") as file:
                envelope = json.load(file)
            payloads[name] = base64.b64decode(envelope["payload"])
            self.assertEqual(envelope["payloadType"], "application/vnd.in-toto+json")
            [signature] = envelope["signatures"]
            self.assertEqual(signature["keyid"], keyid)
            message = dsse.pae("application/vnd.in-toto+json", payloads[name])
            for certificate, holds in [("cert.pem", True), ("other.pem", False)]:
                with open(self.key(certificate), encoding="ascii") as file:
                    self.assertEqual(openssl.verifies(file.read(), "sha256", message,
                                                      base64.b64decode(signature["sig"])), holds)
        with open(os.path.join(release, "provenance.intoto.json"), "rb") as file:
            statement = file.read()
        self.assertEqual(payloads["provenance"], statement)
        sbom_statement = json.loads(payloads["sbom"])
        self.assertEqual(sbom_statement["predicateType"], "https://cyclonedx.org/bom")
        with open(os.path.join(release, "sbom.cdx.json"), encoding="utf-8") as file:
            self.assertEqual(sbom_statement["predicate"], json.load(file))
        for certificate, status in [("cert.pem", 0), ("other.pem", 1)]:
            public = os.path.join(self.build, "public.pem")
            subprocess.run(["openssl", "x509", "-in", self.key(certificate), "-pubkey", "-noout",
                            "-out", public], check=True)
            checked = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public,
                                      "-signature", os.path.join(release, "SHA256SUMS.sig"),
                                      os.path.join(release, "SHA256SUMS")], capture_output=True)
            self.assertEqual(checked.returncode, status, checked.stdout + checked.stderr)
        subjects = {entry["annotations"]["site-launcher:signature"]: entry for entry in
                    json.loads(statement)["subject"]}
        with open(exe, "rb") as file:
            signed = file.read()
        self.assertEqual(subjects["authenticode"]["digest"]["sha256"],
                         hashlib.sha256(signed).hexdigest())
        self.assertEqual(sbom_statement["subject"][0]["digest"]["sha256"],
                         hashlib.sha256(signed).hexdigest())

        # Removing the signature gives back the unsigned build's bytes, as
        # the evidence's unsigned digest says.
        unsigned = os.path.join(self.build, "unsigned.exe")
        subprocess.run(["osslsigncode", "remove-signature", "-in", exe, "-out", unsigned],
                       check=True, capture_output=True)
        self.configure()
        plain_result, plain = self.build_launcher()
        self.assertEqual(plain_result.returncode, 0, plain_result.stderr)
        for name in ["provenance.dsse.json", "sbom.dsse.json", "SHA256SUMS.sig"]:
            self.assertFalse(os.path.exists(os.path.join(release, name)), name)
        with open(unsigned, "rb") as a, open(plain, "rb") as b:
            plain_bytes = b.read()
            self.assertEqual(a.read(), plain_bytes)
        self.assertEqual(PeImage(signed).unsigned(), plain_bytes)
        self.assertEqual(subjects["none"]["digest"]["sha256"],
                         hashlib.sha256(plain_bytes).hexdigest())

    def test_pem_with_password_file(self):
        configured = self.configure("-DSIGN_CERT=" + self.key("cert.pem"),
                                    "-DSIGN_KEY=" + self.key("key.pem"),
                                    "-DSIGN_PASSWORD_FILE=" + self.key("password.txt"))
        self.assertEqual(configured.returncode, 0, configured.stderr)
        built, exe = self.build_launcher()
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assert_signed(exe)

    def test_wrong_or_missing_keys_stop_the_build(self):
        missing = self.configure("-DSIGN_PKCS12=" + self.key("absent.p12"))
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("SIGN_PKCS12", self.said(missing))
        self.assertIn("does not exist", self.said(missing))

        half = self.configure("-DSIGN_CERT=" + self.key("cert.pem"))
        self.assertNotEqual(half.returncode, 0)
        self.assertIn("SITE_LAUNCHER_SIGN_CERT and SITE_LAUNCHER_SIGN_KEY go together",
                      self.said(half))

        for password in ["-DSIGN_PASSWORD_FILE=" + self.key("password.txt"),
                         "-DSIGN_PASSWORD_ENV=LAUNCHER_SIGN_PASSWORD"]:
            keyless = self.configure(password)
            self.assertNotEqual(keyless.returncode, 0)
            self.assertIn("a password is set", self.said(keyless))
            self.assertIn("but no key", self.said(keyless))

        clear = self.configure("-DSIGN_PKCS12=" + self.key("cert.p12"), "-DSIGN_PASSWORD=x")
        self.assertNotEqual(clear.returncode, 0)
        self.assertIn("never a build setting", self.said(clear))

        configured = self.configure("-DSIGN_PKCS12=" + self.key("cert.p12"),
                                    "-DSIGN_PASSWORD_ENV=LAUNCHER_SIGN_PASSWORD")
        self.assertEqual(configured.returncode, 0, configured.stderr)
        wrong, _ = self.build_launcher({"LAUNCHER_SIGN_PASSWORD": "not the password"})
        self.assertNotEqual(wrong.returncode, 0)
        self.assertIn("signing failed", self.said(wrong))
        self.assertNotIn("not the password", wrong.stdout + wrong.stderr)

        environment = dict(os.environ)
        environment.pop("LAUNCHER_SIGN_PASSWORD", None)
        unset = subprocess.run(["cmake", "--build", os.path.join(self.build, "tree"), "--target",
                                "launcher"], capture_output=True, text=True, env=environment)
        self.assertNotEqual(unset.returncode, 0)
        self.assertIn("LAUNCHER_SIGN_PASSWORD, which is not set", self.said(unset))

        mismatched = self.configure("-DSIGN_CERT=" + self.key("other.pem"),
                                    "-DSIGN_KEY=" + self.key("key.pem"),
                                    "-DSIGN_PASSWORD_FILE=" + self.key("password.txt"))
        self.assertEqual(mismatched.returncode, 0, mismatched.stderr)
        built, _ = self.build_launcher()
        self.assertNotEqual(built.returncode, 0)
        self.assertIn("signing failed", self.said(built))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--source", "--build", "--prefix"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
