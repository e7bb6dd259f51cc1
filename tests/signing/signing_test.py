#!/usr/bin/env python3
"""Signing as part of the build and after it, with throwaway keys made
here: by openssl, and in a SoftHSM2 token, where the key is made inside and
never leaves it, as a code-signing certificate's key must be kept.

A local RFC 3161 timestamp service on the loopback interface stands in for a
real one; the test starts it and stops it, and also one that never answers
in time and one that answers garbage. osslsigncode's verify can succeed
while a timestamp check failed, so every check reads its output, not only
its exit status.

The releases signed with the token key, in the build and after it, are
built from a snapshot of the source committed to a repository of its own,
and verified by that snapshot's verify-release.

usage: signing_test.py --source DIR --build DIR --prefix DIR
"""
import argparse
import base64
import glob
import hashlib
import http.server
import json
import os
import secrets
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import unittest
import zipfile

import pefile

from launcher_release import authenticode, dsse
from launcher_release.openssl import OpenSsl

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "release", "unit"))
import images  # noqa: E402  (images read by pe.py as pefile reads them)
import support  # noqa: E402

ARGS = None
PASSWORD = "correct horse 7f3a9c"
TOKEN = "Launcher Test Token"
# A PIN of this run's own: the test watches every process's command line
# for it, and another run of this test at the same time (in another
# worktree, say) puts its own PIN on softhsm2-util's.
# Eight digits, the first not 0: never the wrong PIN below, 00000000.
PIN = str(10 ** 7 + secrets.randbelow(9 * 10 ** 7))
SO_PIN = "11223344"
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
KEY_URI = "pkcs11:token=Launcher%20Test%20Token;object=code-signing"
# What a signing tool ends with when it refuses (docs/releasing.md).
REFUSED = 2
# The signing settings, as the option that sets one begins.
SIGN = "-DSITE_LAUNCHER_SIGN_"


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
    os.chmod(os.path.join(folder, "password.txt"), 0o600)
    make_unsound_certificates(folder)
    # A second service whose signer chains to nothing the vendor trusts.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes", "-keyout",
            "stranger-tsa.key", "-out", "stranger-tsa.pem", "-subj", "/CN=Stranger Timestamps",
            "-addext", "extendedKeyUsage=critical,timeStamping", cwd=folder)
    for name, signer in [("tsa.cnf", "tsa"), ("stranger-tsa.cnf", "stranger-tsa")]:
        write_tsa_config(folder, name, signer)
    # The TLS certificate of an https:// service, made here: it chains to
    # no CA the system trusts.
    openssl("req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-nodes", "-keyout", "tls.key",
            "-out", "tls.pem", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
            cwd=folder)
    with open(os.path.join(folder, "tsa.serial"), "w") as file:
        file.write("01\n")


def write_tsa_config(folder, name, signer):
    with open(os.path.join(folder, name), "w") as file:
        file.write(f"""[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {folder}/tsa.serial
signer_cert = {folder}/{signer}.pem
signer_key = {folder}/{signer}.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
""")


def make_unsound_certificates(folder):
    """Certificates for the throwaway key that no verifier accepts: expired,
    not yet valid, and for another use than code signing."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
    import datetime
    with open(os.path.join(folder, "key.pem"), "rb") as file:
        key = serialization.load_pem_private_key(file.read(), PASSWORD.encode())
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    for name, start, end, usage in [
            ("expired", now - 30 * day, now - 2 * day, ExtendedKeyUsageOID.CODE_SIGNING),
            ("future", now + 2 * day, now + 30 * day, ExtendedKeyUsageOID.CODE_SIGNING),
            ("server", now - day, now + day, ExtendedKeyUsageOID.SERVER_AUTH)]:
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Throwaway " + name)])
        certificate = x509.CertificateBuilder().subject_name(subject).issuer_name(subject) \
            .public_key(key.public_key()).serial_number(x509.random_serial_number()) \
            .not_valid_before(start).not_valid_after(end) \
            .add_extension(x509.ExtendedKeyUsage([usage]), critical=False) \
            .sign(key, hashes.SHA256())
        with open(os.path.join(folder, name + "-cert.pem"), "wb") as file:
            file.write(certificate.public_bytes(serialization.Encoding.PEM))


def make_token(folder):
    """A SoftHSM2 token of the test's own (SOFTHSM2_CONF, set for this
    process and every program it starts), with an RSA key made inside it,
    sensitive and not extractable, and the certificate made with that key
    (PEM, and imported into the token beside the key)."""
    tokens = os.path.join(folder, "tokens")
    os.makedirs(tokens)
    config = os.path.join(folder, "softhsm2.conf")
    with open(config, "w") as file:
        file.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                   "log.level = ERROR\nslots.removable = false\n")
    os.environ["SOFTHSM2_CONF"] = config
    for name, text in [("pin.txt", PIN + "\n"), ("wrong-pin.txt", "00000000\n"),
                       ("pin-crlf.txt", PIN + "\r\n")]:
        with open(os.path.join(folder, name), "w", newline="") as file:
            file.write(text)
        os.chmod(os.path.join(folder, name), 0o600)
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", TOKEN,
                    "--so-pin", SO_PIN, "--pin", PIN], check=True, capture_output=True)
    tool = ["pkcs11-tool", "--module", MODULE, "--token-label", TOKEN, "--login",
            "--pin", PIN]
    subprocess.run([*tool, "--keypairgen", "--key-type", "rsa:2048", "--label", "code-signing",
                    "--id", "01", "--usage-sign", "--sensitive"], check=True, capture_output=True)
    with open(os.path.join(folder, "engine.cnf"), "w") as file:
        file.write("openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                   "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\n"
                   f"MODULE_PATH = {MODULE}\ninit = 0\n")
    # As a CA issues it: a request made with the key in the token, signed
    # by an intermediate under a root; token-cert.pem is the certificate
    # and its intermediate, the chain a signature carries.
    subprocess.run(["openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine",
                    "-key", KEY_URI, "-passin", "file:pin.txt", "-subj", "/CN=Token Code Signing",
                    "-out", "token.csr"],
                   cwd=folder, check=True, capture_output=True,
                   env=dict(os.environ, OPENSSL_CONF=os.path.join(folder, "engine.cnf")))
    with open(os.path.join(folder, "ca.ext"), "w") as file:
        file.write("basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n")
    with open(os.path.join(folder, "leaf.ext"), "w") as file:
        file.write("extendedKeyUsage=codeSigning\nkeyUsage=digitalSignature\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-days", "3", "-nodes", "-keyout",
            "root.key", "-out", "token-root.pem", "-subj", "/CN=Throwaway Root CA",
            "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "intermediate.key", "-out",
            "intermediate.csr", "-subj", "/CN=Throwaway Intermediate CA", cwd=folder)
    openssl("x509", "-req", "-in", "intermediate.csr", "-CA", "token-root.pem", "-CAkey",
            "root.key", "-CAcreateserial", "-days", "3", "-extfile", "ca.ext", "-out",
            "intermediate.pem", cwd=folder)
    openssl("x509", "-req", "-in", "token.csr", "-CA", "intermediate.pem", "-CAkey",
            "intermediate.key", "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext",
            "-out", "token-leaf.pem", cwd=folder)
    with open(os.path.join(folder, "token-cert.pem"), "w") as chain:
        for name in ["token-leaf.pem", "intermediate.pem"]:
            with open(os.path.join(folder, name)) as file:
                chain.write(file.read())
    openssl("x509", "-in", "token-leaf.pem", "-outform", "DER", "-out", "token-cert.der",
            cwd=folder)
    subprocess.run([*tool, "--write-object", "token-cert.der", "--type", "cert",
                    "--label", "code-signing", "--id", "01"], cwd=folder, check=True,
                   capture_output=True)
    # A signing service's key (EC, as cloud key services offer it), issued
    # by the same intermediate: service-chain.pem is its certificate and
    # the intermediate.
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "service.key", "-out", "service.csr", "-subj", "/CN=Service Code Signing",
            cwd=folder)
    openssl("x509", "-req", "-in", "service.csr", "-CA", "intermediate.pem", "-CAkey",
            "intermediate.key", "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext",
            "-out", "service-leaf.pem", cwd=folder)
    with open(os.path.join(folder, "service-chain.pem"), "w") as chain:
        for name in ["service-leaf.pem", "intermediate.pem"]:
            with open(os.path.join(folder, name)) as file:
                chain.write(file.read())
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            "stranger-service.key", cwd=folder)
    return tool


class TimestampService(http.server.BaseHTTPRequestHandler):
    folder = None
    # How it answers: "tokens", "garbage", "late" (after the build's wait
    # is over), "stranger" (signed by a TSA the vendor does not trust),
    # "broken" (a token whose signature does not hold), or "https" (tokens,
    # over TLS with a certificate of its own making).
    mode = "tokens"

    def do_POST(self):
        self.server.asked += 1
        query = os.path.join(self.folder, f"query-{threading.get_ident()}.tsq")
        reply = os.path.join(self.folder, f"reply-{threading.get_ident()}.tsr")
        with open(query, "wb") as file:
            file.write(self.rfile.read(int(self.headers["Content-Length"])))
        if self.server.mode == "late":
            time.sleep(8)
        if self.server.mode == "garbage":
            body = b"<html>no timestamp here</html>"
        else:
            config = "stranger-tsa.cnf" if self.server.mode == "stranger" else "tsa.cnf"
            openssl("ts", "-reply", "-config", config, "-queryfile", query, "-out", reply,
                    cwd=self.folder)
            with open(reply, "rb") as file:
                body = file.read()
            if self.server.mode == "broken":
                # The last byte of the reply is its signer's signature's.
                body = body[:-1] + bytes([body[-1] ^ 0x01])
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


class Service(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    asked = 0


class ArgumentWatch:
    """Reads every process's command line (/proc/*/cmdline) over and over
    while it is on, and keeps those that hold `secret`."""

    def __init__(self, secret):
        self.secret = secret.encode()
        self.seen, self.looked = [], 0
        self.running = True
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.running = False
        self.thread.join()

    def watch(self):
        while self.running:
            for name in os.listdir("/proc"):
                if not name.isdigit():
                    continue
                try:
                    with open(f"/proc/{name}/cmdline", "rb") as file:
                        arguments = file.read()
                except OSError:
                    continue
                self.looked += 1
                if self.secret in arguments:
                    self.seen.append(arguments.replace(b"\0", b" ").decode("utf-8", "replace"))
            time.sleep(0.005)


class SigningBase(unittest.TestCase):
    """Keys, a token and the timestamp services, made for each class."""

    @classmethod
    def setUpClass(cls):
        cls.build = ARGS.build
        shutil.rmtree(cls.build, ignore_errors=True)
        cls.keys = os.path.join(cls.build, "keys")
        os.makedirs(cls.keys)
        make_keys(cls.keys)
        cls.token_tool = make_token(cls.keys)
        TimestampService.folder = cls.keys
        cls.servers, cls.urls = [], {}
        for mode in ["tokens", "garbage", "late", "stranger", "broken", "https"]:
            server = Service(("127.0.0.1", 0), TimestampService)
            server.mode = mode
            scheme = "http"
            if mode == "https":
                tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                tls.load_cert_chain(os.path.join(cls.keys, "tls.pem"),
                                    os.path.join(cls.keys, "tls.key"))
                server.socket = tls.wrap_socket(server.socket, server_side=True)
                scheme = "https"
            threading.Thread(target=server.serve_forever, daemon=True).start()
            cls.servers.append(server)
            cls.urls[mode] = "%s://127.0.0.1:%d/" % (scheme, server.server_address[1])
        cls.timestamp_url = cls.urls["tokens"]
        # A port where no service listens: one just let go of.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            cls.urls["down"] = "http://127.0.0.1:%d/" % probe.getsockname()[1]

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.shutdown()
            server.server_close()

    def key(self, name):
        return os.path.join(self.keys, name)

    def configure(self, *settings, source=None, tree="tree"):
        source = source or ARGS.source
        return subprocess.run(
            ["cmake", "-S", source, "-B", os.path.join(self.build, tree), "-G", "Ninja",
             "--toolchain", os.path.join(ARGS.source, "cmake", "mingw-w64-x86_64.cmake"),
             "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
             *(SIGN + name + "=" for name in [
                 "PKCS12", "CERT", "KEY", "PKCS11_URI", "PKCS11_MODULE", "PASSWORD_FILE",
                 "PASSWORD_ENV", "TIMESTAMP_URL", "CA_FILE", "TSA_CA_FILE"]),
             SIGN + "TIMESTAMP_TIMEOUT=60", SIGN + "REQUIRE_TIMESTAMP=OFF",
             *settings],
            capture_output=True, text=True)

    @staticmethod
    def said(result):
        # CMake wraps its messages to fit a line, so a long path can move the
        # break anywhere; compare with the whitespace collapsed.
        return " ".join((result.stdout + result.stderr).split())

    def build_launcher(self, environment=None, tree="tree"):
        tree = os.path.join(self.build, tree)
        # A fresh link every time, so that the signing step runs.
        for name in os.listdir(os.path.join(tree, "bin")) if os.path.isdir(
                os.path.join(tree, "bin")) else []:
            os.remove(os.path.join(tree, "bin", name))
        result = subprocess.run(["cmake", "--build", tree, "--target", "launcher",
                                 "_site_launcher_evidence"],
                                capture_output=True, text=True,
                                env=dict(os.environ, **(environment or {})))
        return result, os.path.join(tree, "bin", "launcher.exe")

    def verify(self, exe, tsa_ca="tsa.pem", certificate="cert.pem"):
        result = subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile",
                                 self.key(certificate), "-TSA-CAfile", self.key(tsa_ca)],
                                capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def assert_signed(self, exe, timestamped=False, certificate="cert.pem",
                      subject="Throwaway Code Signing"):
        status, output = self.verify(exe, certificate=certificate)
        self.assertEqual(status, 0, output)
        self.assertIn("Signature verification: ok", output)
        self.assertIn("Subject: /CN=" + subject, output)
        self.assertNotIn("failed", output.lower())
        if timestamped:
            self.assertIn("Timestamp Server Signature verification: ok", output)
        else:
            self.assertIn("Timestamp is not available", output)



class Signing(SigningBase):
    """Key files and PKCS#12, in the build."""

    def test_pkcs12_with_password_from_environment_and_timestamp(self):
        configured = self.configure(SIGN + "PKCS12=" + self.key("cert.p12"),
                                    SIGN + "PASSWORD_ENV=LAUNCHER_SIGN_PASSWORD",
                                    SIGN + "TIMESTAMP_URL=" + self.timestamp_url)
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
        self.assertEqual(images.read_image(signed).unsigned(), plain_bytes)
        self.assertEqual(subjects["none"]["digest"]["sha256"],
                         hashlib.sha256(plain_bytes).hexdigest())

    def test_pem_with_password_file(self):
        configured = self.configure(SIGN + "CERT=" + self.key("cert.pem"),
                                    SIGN + "KEY=" + self.key("key.pem"),
                                    SIGN + "PASSWORD_FILE=" + self.key("password.txt"))
        self.assertEqual(configured.returncode, 0, configured.stderr)
        built, exe = self.build_launcher()
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assert_signed(exe)

    def test_wrong_or_missing_keys_stop_the_build(self):
        missing = self.configure(SIGN + "PKCS12=" + self.key("absent.p12"))
        self.assertNotEqual(missing.returncode, 0)
        self.assertIn("SIGN_PKCS12", self.said(missing))
        self.assertIn("does not exist", self.said(missing))

        half = self.configure(SIGN + "CERT=" + self.key("cert.pem"))
        self.assertNotEqual(half.returncode, 0)
        self.assertIn("SITE_LAUNCHER_SIGN_CERT and SITE_LAUNCHER_SIGN_KEY go together",
                      self.said(half))

        for password in [SIGN + "PASSWORD_FILE=" + self.key("password.txt"),
                         SIGN + "PASSWORD_ENV=LAUNCHER_SIGN_PASSWORD"]:
            keyless = self.configure(password)
            self.assertNotEqual(keyless.returncode, 0)
            self.assertIn("a password is set", self.said(keyless))
            self.assertIn("but no key", self.said(keyless))

        # Under the module's name, and under the short one this build still takes.
        for setting in ["SITE_LAUNCHER_SIGN_PASSWORD", "SIGN_PASSWORD"]:
            clear = self.configure(SIGN + "PKCS12=" + self.key("cert.p12"),
                                   "-D%s=x" % setting)
            self.assertNotEqual(clear.returncode, 0)
            self.assertIn(setting + " is refused", self.said(clear))
            self.assertIn("never a build setting", self.said(clear))

        configured = self.configure(SIGN + "PKCS12=" + self.key("cert.p12"),
                                    SIGN + "PASSWORD_ENV=LAUNCHER_SIGN_PASSWORD")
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

        mismatched = self.configure(SIGN + "CERT=" + self.key("other.pem"),
                                    SIGN + "KEY=" + self.key("key.pem"),
                                    SIGN + "PASSWORD_FILE=" + self.key("password.txt"))
        self.assertEqual(mismatched.returncode, 0, mismatched.stderr)
        built, _ = self.build_launcher()
        self.assertNotEqual(built.returncode, 0)
        self.assertIn("signing failed", self.said(built))


class TokenAndAfterTheBuild(SigningBase):
    """The release a vendor makes with a key in hardware: signed in the
    build with the token's key and stamped by the timestamp service, or
    built unsigned, signed elsewhere and taken back; each verified by the
    snapshot's verify-release. And every way such signing goes wrong."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.repo = os.path.join(cls.build, "repository")
        support.snapshot(ARGS.source, cls.repo)
        cls.verify_tool = os.path.join(cls.repo, "tools", "verify-release")
        cls.token_settings = [SIGN + "CERT=" + os.path.join(cls.keys, "token-cert.pem"),
                              SIGN + "PKCS11_URI=" + KEY_URI, SIGN + "PKCS11_MODULE=" + MODULE]

    def release_tree(self, *settings):
        """The snapshot configured in the tree "release" with `settings`."""
        configured = self.configure(*settings, source=self.repo, tree="release")
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        return os.path.join(self.build, "release")

    def verify_release(self, release, exe, *options, certificate="token-cert.pem"):
        verified = support.verify_release(
            self.verify_tool, os.path.join(release, "provenance.dsse.json"), exe,
            "--certificate", self.key(certificate), "--ca-file", self.key("token-root.pem"),
            "--tsa-ca-file", self.key("tsa.pem"),
            "--sbom", os.path.join(release, "sbom.dsse.json"), "--trust-ref", "refs/heads/main",
            *options)
        self.assertEqual((verified.result, verified.returncode), ("MATCH", 0), verified.said)
        # The timestamp is judged: its signer chains to the service's root,
        # so it proves the signing time.
        self.assertIn("timestamped (", verified.stdout)
        self.assertIn("Throwaway Timestamps", verified.stdout)
        self.assertNotIn("proves no time", verified.stdout)
        return verified

    def unpack(self, tree, name, certificate="token-cert.pem"):
        """The archive cpack made in `tree`, unpacked into `name`, with its
        SBOM and envelope checked: the release's top folder."""
        [archive] = glob.glob(os.path.join(tree, "*.zip"))
        unpacked = os.path.join(self.build, name)
        shutil.rmtree(unpacked, ignore_errors=True)
        with zipfile.ZipFile(archive) as packed:
            packed.extractall(unpacked)
        [top] = os.listdir(unpacked)
        top = os.path.join(unpacked, top)
        checked = support.run("sha256sum", "-c", "SHA256SUMS", cwd=top)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        with open(archive + ".dsse.json", encoding="utf-8") as file:
            envelope = json.load(file)
        payload = json.loads(base64.b64decode(envelope["payload"]))
        with open(archive, "rb") as file:
            self.assertEqual(payload["subject"][0]["digest"]["sha256"],
                             hashlib.sha256(file.read()).hexdigest())
        self.assert_envelope_by(archive + ".dsse.json", certificate)
        return top

    def assert_envelope_by(self, path, certificate):
        with open(path, encoding="utf-8") as file:
            envelope = json.load(file)
        [signature] = envelope["signatures"]
        with open(self.key(certificate), encoding="ascii") as file:
            pem = file.read()
        self.assertTrue(OpenSsl(self.build).verifies(
            pem, "sha256", dsse.pae(envelope["payloadType"], base64.b64decode(envelope["payload"])),
            base64.b64decode(signature["sig"])), path)

    def pack(self, tree, environment=None):
        for old in glob.glob(os.path.join(tree, "*.zip*")):
            os.remove(old)
        packed = support.run("cpack", "-G", "ZIP", cwd=tree,
                             env=dict(os.environ, **(environment or {})))
        self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)

    def test_a_token_key_and_a_timestamp_service(self):
        tree = self.release_tree(*self.token_settings, SIGN + "PASSWORD_ENV=LAUNCHER_TOKEN_PIN",
                                 SIGN + "TIMESTAMP_URL=" + self.timestamp_url,
                                 SIGN + "CA_FILE=" + self.key("token-root.pem"),
                                 SIGN + "TSA_CA_FILE=" + self.key("tsa.pem"),
                                 SIGN + "REQUIRE_TIMESTAMP=ON")
        # No program the build starts has the PIN among its arguments.
        with ArgumentWatch(PIN) as watch:
            built, exe = self.build_launcher({"LAUNCHER_TOKEN_PIN": PIN}, tree="release")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assertEqual(watch.seen, [])
        self.assertGreater(watch.looked, 0)
        self.assert_signed(exe, timestamped=True, certificate="token-root.pem",
                           subject="Token Code Signing")
        # The archive's envelope is signed with the token too.
        self.pack(tree, {"LAUNCHER_TOKEN_PIN": PIN})
        # The PIN is nowhere the build keeps its settings or command lines,
        # and no key was ever written: the key is in the token, which will
        # not give it out.
        self.assertNotIn(PIN, built.stdout + built.stderr)
        for name in ["CMakeCache.txt", "build.ninja"]:
            with open(os.path.join(tree, name), encoding="utf-8") as file:
                self.assertNotIn(PIN, file.read(), name)
        for folder, _, names in os.walk(tree):
            for name in names:
                with open(os.path.join(folder, name), "rb") as file:
                    self.assertNotIn(b"PRIVATE KEY", file.read(), os.path.join(folder, name))
        listed = subprocess.run([*self.token_tool, "--list-objects", "--type", "privkey"],
                                capture_output=True, text=True)
        self.assertIn("sensitive, always sensitive, never extractable, local", listed.stdout)

        top = self.unpack(tree, "token-unpacked")
        for name in ["provenance.dsse.json", "sbom.dsse.json"]:
            self.assert_envelope_by(os.path.join(top, name), "token-cert.pem")
        public = os.path.join(self.build, "token-public.pem")
        openssl("x509", "-in", "token-cert.pem", "-pubkey", "-noout", "-out", public,
                cwd=self.keys)
        checked = support.run("openssl", "dgst", "-sha256", "-verify", public, "-signature",
                              os.path.join(top, "SHA256SUMS.sig"), os.path.join(top, "SHA256SUMS"))
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.verify_release(top, os.path.join(top, "bin", "launcher.exe"))

    def test_b_signed_elsewhere_and_taken_back(self):
        tree = self.release_tree()
        built, exe = self.build_launcher(tree="release")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.pack(tree)
        release = os.path.join(tree, "release")
        self.assertFalse(os.path.exists(os.path.join(release, "provenance.dsse.json")))

        # Elsewhere: the vendor's own signing, with the token's key and the
        # timestamp service, as a separate step on a copy.
        elsewhere = os.path.join(self.build, "elsewhere")
        shutil.rmtree(elsewhere, ignore_errors=True)
        os.makedirs(elsewhere)
        signed = os.path.join(elsewhere, "launcher.exe")
        subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-pkcs11module", MODULE,
                        "-certs", self.key("token-cert.pem"), "-key", KEY_URI, "-readpass",
                        self.key("pin.txt"), "-ts", self.timestamp_url, "-in", exe,
                        "-out", signed], check=True, capture_output=True)

        # What is not the built image plus a signature is refused, and
        # nothing of the tree changes.
        before = self.snapshot_of(tree)
        with open(exe, "rb") as file:
            other = bytearray(file.read())
        other[0x400] ^= 0x01
        rebuilt_elsewhere = os.path.join(elsewhere, "other build.exe")
        with open(os.path.join(elsewhere, "other.exe"), "wb") as file:
            file.write(other)
        # Signed by the token, so that only its image tells its signature
        # from one of the built image.
        subprocess.run(["osslsigncode", "sign", "-h", "sha256", "-pkcs11module", MODULE,
                        "-certs", self.key("token-cert.pem"), "-key", KEY_URI, "-readpass",
                        self.key("pin.txt"), "-in", os.path.join(elsewhere, "other.exe"),
                        "-out", rebuilt_elsewhere], check=True, capture_output=True)
        with open(rebuilt_elsewhere, "rb") as file:
            unsigned_image = images.read_image(file.read()).unsigned()
        token = ["--sign-cert", self.key("token-cert.pem"), "--sign-pkcs11-uri", KEY_URI,
                 "--sign-pkcs11-module", MODULE, "--sign-password-file", self.key("pin.txt")]

        def signed_elsewhere(name, *how, source=exe):
            made = os.path.join(elsewhere, name)
            subprocess.run(["osslsigncode", "sign", *how, "-in", source, "-out", made],
                           check=True, capture_output=True)
            return made

        # The built image signed by a stranger's key; by another key the
        # vendor's CA certified (which chains, so only --signed-by tells);
        # with SHA-1; a signature of the token's whose value has a byte
        # flipped (with no timestamp, whose imprint would tell too); and
        # another image's signature put on the built image.
        stranger = signed_elsewhere("stranger.exe", "-h", "sha256", "-certs", self.key("cert.pem"),
                                    "-key", self.key("key.pem"), "-readpass",
                                    self.key("password.txt"))
        sibling = signed_elsewhere("sibling.exe", "-h", "sha256", "-certs",
                                   self.key("service-chain.pem"), "-key", self.key("service.key"))
        sha1 = signed_elsewhere("sha1.exe", "-h", "sha1", "-pkcs11module", MODULE, "-certs",
                                self.key("token-cert.pem"), "-key", KEY_URI, "-readpass",
                                self.key("pin.txt"))
        plain = signed_elsewhere("plain.exe", "-h", "sha256", "-pkcs11module", MODULE, "-certs",
                                 self.key("token-cert.pem"), "-key", KEY_URI, "-readpass",
                                 self.key("pin.txt"))
        with open(plain, "rb") as file:
            data = bytearray(file.read())
        value = authenticode.read_signatures(images.read_image(bytes(data)).certificate_table)[0].signature
        at = data.find(value) + len(value) // 2
        data[at] ^= 0x01
        flipped = os.path.join(elsewhere, "flipped.exe")
        with open(flipped, "wb") as file:
            file.write(data)
        other_signature = os.path.join(elsewhere, "other.p7")
        subprocess.run(["osslsigncode", "extract-signature", "-in", rebuilt_elsewhere, "-out",
                        other_signature], check=True, capture_output=True)
        misplaced = os.path.join(elsewhere, "misplaced.exe")
        subprocess.run(["osslsigncode", "attach-signature", "-sigin", other_signature, "-in", exe,
                        "-out", misplaced], capture_output=True)
        for name, given, identity, said in [
                ("a stranger's certificate", stranger, token,
                 "signature 1 (primary) is not by the certificate"),
                ("another certificate of the vendor's CA", sibling, token,
                 "signature 1 (primary) is not by the certificate"),
                ("SHA-1", sha1, token, "signature 1 (primary) is SHA-1"),
                ("a flipped byte in the signature's value", flipped, token,
                 "signature 1 (primary): SHA-256, by \"CN=Token Code Signing\""),
                ("another image's signature", misplaced, token,
                 "signature 1 of misplaced.exe is not of its image"),
                ("another image, signed", rebuilt_elsewhere, token,
                 "other build.exe is not a launcher this build made: without its signature its "
                 f"SHA-256 is {hashlib.sha256(unsigned_image).hexdigest()}"),
                ("the built image, unsigned", exe, token, "launcher.exe is not signed"),
                ("a wrong PIN for the evidence", signed,
                 token[:-1] + [self.key("wrong-pin.txt")], "is wrong"),
                ("no identity for the evidence", signed, [],
                 "name the identity that signs the evidence")]:
            with self.subTest(name):
                refused = self.sign_after_build(tree, given, *identity)
                self.assertEqual(refused.returncode, REFUSED, refused.stdout + refused.stderr)
                self.assertIn(said, self.said(refused))
                self.assertIn("nothing was changed", self.said(refused))
                self.assertEqual(self.snapshot_of(tree), before)

        taken = self.sign_after_build(tree, signed, *token)
        self.assertEqual(taken.returncode, 0, taken.stdout + taken.stderr)
        self.assertIn("packed", taken.stdout)
        with open(signed, "rb") as a, open(exe, "rb") as b:
            self.assertEqual(a.read(), b.read())
        with open(os.path.join(release, "provenance.intoto.json"), encoding="utf-8") as file:
            subjects = {entry["annotations"]["site-launcher:signature"]: entry["digest"]["sha256"]
                        for entry in json.load(file)["subject"]}
        with open(signed, "rb") as file:
            data = file.read()
        self.assertEqual(subjects, {
            "authenticode": hashlib.sha256(data).hexdigest(),
            "none": hashlib.sha256(images.read_image(data).unsigned()).hexdigest()})
        with open(os.path.join(release, "sbom.cdx.json"), encoding="utf-8") as file:
            [component, _] = json.load(file)["components"]
        self.assertEqual(component["hashes"][0]["content"], hashlib.sha256(data).hexdigest())
        top = self.unpack(tree, "after-unpacked")
        self.verify_release(top, os.path.join(top, "bin", "launcher.exe"))

        # The evidence may be signed with another key than the code: a key
        # file here, whose certificate then signs the envelopes. Without the
        # CA files, what was not checked is said, as the build says it.
        again = self.sign_after_build(tree, signed, "--sign-cert", self.key("cert.pem"),
                                      "--sign-key", self.key("key.pem"),
                                      "--sign-password-file", self.key("password.txt"),
                                      judged=["--signed-by", self.key("token-cert.pem")])
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn(f"took {signed}; signature 1 (primary)'s timestamp was not checked "
                      "against a TSA CA file (none named): it proves no time; the signer's "
                      "chain was not checked (no CA file named)", self.said(again))
        for name in ["provenance.dsse.json", "sbom.dsse.json"]:
            self.assert_envelope_by(os.path.join(release, name), "cert.pem")

    def sign_after_build(self, tree, *arguments, judged=None):
        if judged is None:
            judged = ["--signed-by", self.key("token-cert.pem"), "--ca-file",
                      self.key("token-root.pem"), "--tsa-ca-file", self.key("tsa.pem")]
        return subprocess.run([sys.executable, os.path.join(ARGS.source, "tools",
                                                            "sign-after-build"),
                               tree, *arguments, *judged], capture_output=True, text=True)

    @staticmethod
    def snapshot_of(tree):
        found = {}
        for folder, _, names in os.walk(tree):
            for name in names:
                path = os.path.join(folder, name)
                if "CMakeFiles" not in path and not name.startswith(".ninja"):
                    with open(path, "rb") as file:
                        found[path] = hashlib.sha256(file.read()).hexdigest()
        return found

    def test_c_what_goes_wrong_is_said_and_leaves_no_launcher(self):
        tree = self.release_tree()
        built, exe = self.build_launcher(tree="release")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        unsigned = os.path.join(self.build, "unsigned.exe")
        shutil.copy(exe, unsigned)
        not_a_module = self.key("not-a-module.so")
        with open(not_a_module, "w") as file:
            file.write("not a library\n")
        token = {"--sign-cert": self.key("token-cert.pem"), "--sign-pkcs11-uri": KEY_URI,
                 "--sign-pkcs11-module": MODULE, "--sign-password-file": self.key("pin.txt"),
                 "--ca-file": self.key("token-root.pem"), "--tsa-ca-file": self.key("tsa.pem")}

        def key_file(certificate):
            return {"--sign-pkcs11-uri": None, "--sign-pkcs11-module": None, "--ca-file": None,
                    "--sign-cert": self.key(certificate), "--sign-key": self.key("key.pem"),
                    "--sign-password-file": self.key("password.txt")}

        for name, changes, said in [
                ("a wrong PIN", {"--sign-password-file": self.key("wrong-pin.txt")},
                 f"the PIN of the token \"{TOKEN}\" is wrong"),
                ("a URI naming no key", {"--sign-pkcs11-uri": KEY_URI + "-absent"},
                 f"names no private key on the token \"{TOKEN}\""),
                ("a URI naming no token",
                 {"--sign-pkcs11-uri": "pkcs11:token=Absent;object=code-signing"},
                 "matches no token of the module"),
                ("no PIN", {"--sign-password-file": None}, "needs a PIN"),
                ("a module that does not load", {"--sign-pkcs11-module": not_a_module},
                 f"the PKCS#11 module {not_a_module} does not load"),
                ("a certificate of another key", {"--sign-cert": self.key("cert.pem")},
                 "(\"CN=Throwaway Code Signing\") does not match the PKCS#11 key"),
                ("the service down", {"--timestamp-url": self.urls["down"]},
                 f"the timestamp service {self.urls['down']} gave no timestamp"),
                ("the service answering garbage", {"--timestamp-url": self.urls["garbage"]},
                 f"the timestamp service {self.urls['garbage']} gave no timestamp"),
                ("the service too slow", {"--timestamp-url": self.urls["late"]},
                 f"the timestamp service {self.urls['late']} did not answer within 2 seconds"),
                # Its TLS certificate chains to no CA the system trusts: the
                # service is never asked (see below).
                ("an https:// service of an unknown CA", {"--timestamp-url": self.urls["https"]},
                 f"the timestamp service {self.urls['https']} gave no timestamp"),
                # What the verifier would refuse is refused before it replaces
                # the launcher: by the verifier's own rules.
                ("an expired certificate", key_file("expired-cert.pem"),
                 "signature 1 (primary)'s certificate is valid from"),
                ("a certificate not yet valid", key_file("future-cert.pem"),
                 "signature 1 (primary)'s certificate is valid from"),
                ("a certificate for another use than code signing", key_file("server-cert.pem"),
                 "signature 1 (primary)'s certificate does not allow code signing"),
                ("a signer that chains to no CA named", {"--ca-file": self.key("cert.pem")},
                 "signature 1 (primary) does not chain to"),
                ("a timestamp by a service the vendor does not trust",
                 {"--timestamp-url": self.urls["stranger"]},
                 "signature 1 (primary)'s timestamp does not hold: its signer does not chain"),
                ("a timestamp whose signature is broken", {"--timestamp-url": self.urls["broken"]},
                 "signature 1 (primary)'s timestamp does not hold: its signer's key did not "
                 "sign it"),
                ("no timestamp, where one is required", {"--require-timestamp": ""},
                 "signature 1 (primary) carries no timestamp, and one is required"),
                ("a PIN in the key's URI, first",
                 {"--sign-pkcs11-uri": "pkcs11:pin-value=" + PIN + ";" + KEY_URI[7:]},
                 "names a PIN (pin-value or pin-source)"),
                ("a password in the timestamp service's address",
                 {"--timestamp-url": self.timestamp_url.replace("://", f"://vendor:{PIN}@")},
                 "names a user or a password")]:
            with self.subTest(name):
                shutil.copy(unsigned, exe)
                options = {**token, "--timestamp-timeout": "2", **changes}
                arguments = [item for option, value in options.items() if value is not None
                             for item in ((option, value) if value != "" else (option,))]
                started = time.monotonic()
                result = subprocess.run(
                    [sys.executable, os.path.join(ARGS.source, "tools", "sign"), exe,
                     "--description", "Example", "--url", "https://www.example.com/",
                     *arguments], capture_output=True, text=True)
                self.assertEqual(result.returncode, REFUSED, result.stdout + result.stderr)
                self.assertIn(said, self.said(result))
                self.assertNotIn(PIN, result.stdout + result.stderr)
                self.assertFalse(os.path.exists(exe))
                self.assertLess(time.monotonic() - started, 30)
        # The TLS handshake was refused: no request reached the service.
        [https] = [server for server in self.servers if server.mode == "https"]
        self.assertEqual(https.asked, 0)

        # Through the build: the service down stops it, no launcher is
        # left, so nothing half-signed can be installed.
        self.release_tree(*self.token_settings, SIGN + "PASSWORD_FILE=" + self.key("pin.txt"),
                          SIGN + "TIMESTAMP_URL=" + self.urls["down"])
        built, exe = self.build_launcher(tree="release")
        self.assertNotEqual(built.returncode, 0)
        self.assertIn(f"the timestamp service {self.urls['down']} gave no timestamp",
                      self.said(built))
        self.assertFalse(os.path.exists(exe))
        prefix = os.path.join(self.build, "installed")
        shutil.rmtree(prefix, ignore_errors=True)
        installed = support.run("cmake", "--install", tree, "--prefix", prefix)
        self.assertNotEqual(installed.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(prefix, "bin", "launcher.exe")))

        # Settings that would put the PIN in the cache, or half a token
        # identity, stop the configure step.
        for settings, said in [
                ([*self.token_settings[:1], SIGN + "PKCS11_URI=" + KEY_URI + "?pin-value=" + PIN,
                  SIGN + "PKCS11_MODULE=" + MODULE], "a PIN is never a build setting"),
                ([*self.token_settings[:1],
                  SIGN + "PKCS11_URI=pkcs11:PIN-VALUE=" + PIN + ";" + KEY_URI[7:],
                  SIGN + "PKCS11_MODULE=" + MODULE], "the URI is removed from the cache"),
                # Its name percent-encoded whole, as tools/sign reads it.
                ([*self.token_settings[:1],
                  SIGN + "PKCS11_URI=pkcs11:%70%49%6e%2D%76%61%6C%75%65=" + PIN + ";" +
                  KEY_URI[7:], SIGN + "PKCS11_MODULE=" + MODULE],
                 "a PIN is never a build setting"),
                (self.token_settings[1:], "go together"),
                ([*self.token_settings, SIGN + "KEY=" + self.key("key.pem")], "set one key"),
                ([*self.token_settings, SIGN + "TIMESTAMP_URL=ftp://127.0.0.1/"],
                 "is not an http:// or https:// address"),
                ([*self.token_settings,
                  SIGN + "TIMESTAMP_URL=" + self.timestamp_url.replace("://", f"://v:{PIN}@")],
                 "a password is never a build setting"),
                ([*self.token_settings, SIGN + "TIMESTAMP_TIMEOUT=0"],
                 "is not a number of seconds")]:
            with self.subTest(settings=settings[-1]):
                refused = self.configure(*settings, source=self.repo, tree="release")
                self.assertNotEqual(refused.returncode, 0)
                self.assertIn(said, self.said(refused))
                self.assertNotIn(PIN, refused.stdout + refused.stderr)
                with open(os.path.join(self.build, "release", "CMakeCache.txt")) as cache:
                    self.assertNotIn(PIN, cache.read())

    def login_spy(self):
        """The PKCS#11 module that counts C_Login in front of SoftHSM2."""
        spy = self.key("login_spy.so")
        if not os.path.exists(spy):
            subprocess.run(["clang-19", "-shared", "-fPIC", "-O1", "-o", spy,
                            os.path.join(ARGS.source, "tests", "signing", "login_spy.c"),
                            "-ldl"], check=True, capture_output=True)
        return spy

    def test_d_six_launchers_and_a_wrong_pin_cost_one_try(self):
        """The launchers of one build are signed one at a time, and once the
        token refused the PIN no other tries it: a spy module in front of
        SoftHSM2 counts every C_Login."""
        spy = self.login_spy()
        log = self.key("logins.log")
        project = os.path.join(self.build, "six")
        shutil.rmtree(project, ignore_errors=True)
        os.makedirs(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as file:
            file.write(f"""cmake_minimum_required(VERSION 3.25)
project(six LANGUAGES CXX)
include(FetchContent)
FetchContent_Declare(site_launcher SOURCE_DIR "{self.repo}")
FetchContent_MakeAvailable(site_launcher)
foreach(n 1 2 3 4 5 6)
  add_site_launcher(launcher${{n}} SITE_ADDRESS https://www${{n}}.example.com/
                    PRODUCT_NAME "Prod\u00fcct ${{n}}" COMPANY_NAME "Six Ltd.")
endforeach()
""")
        configured = self.configure(
            SIGN + "CERT=" + self.key("token-cert.pem"), SIGN + "PKCS11_URI=" + KEY_URI,
            SIGN + "PKCS11_MODULE=" + spy, SIGN + "PASSWORD_FILE=" + self.key("wrong-pin.txt"),
            SIGN + "CA_FILE=" + self.key("token-root.pem"), source=project, tree="six-build")
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        tree = os.path.join(self.build, "six-build")

        def build(*options, pin_file=None):
            if pin_file:
                support.run("cmake", "-S", project, "-B", tree, SIGN + "PASSWORD_FILE=" + pin_file)
            if os.path.exists(log):
                os.remove(log)
            result = subprocess.run(["cmake", "--build", tree, "-j", "8", *options],
                                    capture_output=True, text=True,
                                    env=dict(os.environ, LOGIN_SPY_LOG=log))
            logins = []
            if os.path.exists(log):
                with open(log) as file:
                    logins = file.read().splitlines()
            # (A launcher's twin, with line tables for the check of its
            # code, is no launcher: it is never signed or installed.)
            exes = [name for name in glob.glob(os.path.join(tree, "**", "launcher*.exe"),
                                               recursive=True)
                    if "CMakeFiles" not in name and
                    os.path.basename(os.path.dirname(name)) != "twin"]
            return result, logins, exes

        # A wrong PIN: one try, the build stops, no launcher is left.
        result, logins, exes = build()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"the PIN of the token \"{TOKEN}\" is wrong", self.said(result))
        self.assertEqual(logins, ["C_Login user=1"])
        self.assertEqual(exes, [])
        # Even when the build goes on past a failure, as make -k does.
        result, logins, exes = build("--", "-k", "0")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(logins, ["C_Login user=1"])
        self.assertIn("earlier in this build, so no other launcher tries the PIN again",
                      self.said(result))
        self.assertEqual(exes, [])
        # The right PIN (a file with Windows line ends, read as every tool
        # reads it): one login per launcher and one for the evidence.
        result, logins, exes = build(pin_file=self.key("pin-crlf.txt"))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(len(exes), 6)
        self.assertEqual(len(logins), 6 + 1)
        # The program's name, beyond ASCII, in the Unicode form.
        checked = support.run("osslsigncode", "verify", "-in", sorted(exes)[0], "-CAfile",
                              self.key("token-root.pem"))
        self.assertIn("Text description: Prod\u00fcct 1", checked.stdout)
        # A token that says its next wrong PIN locks it gets no try at all.
        shutil.copy(sorted(exes)[0], self.key("final-try.exe"))
        os.remove(log)
        refused = subprocess.run(
            [sys.executable, os.path.join(ARGS.source, "tools", "sign"), self.key("final-try.exe"),
             "--description", "Example", "--url", "https://www.example.com/",
             "--sign-cert", self.key("token-cert.pem"), "--sign-pkcs11-uri", KEY_URI,
             "--sign-pkcs11-module", spy, "--sign-password-file", self.key("pin.txt")],
            capture_output=True, text=True,
            env=dict(os.environ, LOGIN_SPY_LOG=log, LOGIN_SPY_FLAGS=str(0x20000)))
        self.assertEqual(refused.returncode, REFUSED, refused.stdout + refused.stderr)
        self.assertIn("says its next wrong PIN locks it: no PIN is tried", self.said(refused))
        self.assertFalse(os.path.exists(log))

    def test_e_a_service_that_signs_only_a_digest(self):
        """The digest path: what each launcher needs signed exported, a
        service (openssl with a key file, given the digest file alone)
        signs it, and the signature is attached, judged and taken into
        the release, which verifies."""
        tree = self.release_tree()
        built, exe = self.build_launcher(tree="release")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        folder = os.path.join(self.build, "service")
        shutil.rmtree(folder, ignore_errors=True)
        chain = self.key("service-chain.pem")
        exported = self.sign_with_service("export", tree, folder, "--signed-by", chain)
        self.assertEqual(exported.returncode, 0, exported.stdout + exported.stderr)
        digest_file = os.path.join(folder, "launcher.exe.digest.json")
        self.assertEqual(os.listdir(folder), ["launcher.exe.digest.json"])
        with open(digest_file, encoding="utf-8") as file:
            asked = json.load(file)
        self.assertEqual(asked["digest_algorithm"], "SHA-256")
        self.assertIn("ECDSA with SHA-256", asked["signature_algorithm"])
        self.assertEqual(base64.b64decode(asked["digest_base64"]).hex(), asked["digest"])

        def service(key="service.key"):
            """Signs the digest the file names, as a key service does, and
            puts its answer where the file says."""
            with open(digest_file, encoding="utf-8") as file:
                request = json.load(file)
            digest = os.path.join(self.build, "service-digest.bin")
            with open(digest, "wb") as file:
                file.write(bytes.fromhex(request["digest"]))
            openssl("pkeyutl", "-sign", "-inkey", self.key(key), "-pkeyopt", "digest:sha256",
                    "-in", digest, "-out", os.path.join(folder, request["signature_file"]),
                    cwd=self.keys)

        # The evidence is signed by a key of its own, on the build machine:
        # the service holds the code-signing key and signs only digests.
        evidence = ["--sign-cert", self.key("cert.pem"), "--sign-key", self.key("key.pem"),
                    "--sign-password-file", self.key("password.txt")]
        judged = ["--ca-file", self.key("token-root.pem"), "--tsa-ca-file", self.key("tsa.pem")]
        before = self.snapshot_of(tree)
        signature_file = os.path.join(folder, "launcher.exe.sig")
        for name, key, digest, options, said in [
                ("no signature back", None, None, judged, "launcher.exe.sig, the service's "
                 "signature of launcher.exe, is not there"),
                ("a signature by another key", "stranger-service.key", None, judged,
                 "is no signature of launcher.exe's digest"),
                ("an RSA signature for an EC key", "stranger-tsa.key", None, judged,
                 "the signature is neither DER nor r || s of a 256-bit curve's ECDSA"),
                ("a digest file of another launcher", "service.key", "00" * 32, judged,
                 "launcher.exe is not what its digest file was exported from"),
                ("a signer that chains to no CA named", "service.key", None,
                 ["--ca-file", self.key("cert.pem")], "signature 1 (primary) does not chain to"),
                ("no timestamp, where one is required", "service.key", None,
                 judged + ["--require-timestamp"],
                 "signature 1 (primary) carries no timestamp, and one is required")]:
            with self.subTest(name):
                if os.path.exists(signature_file):
                    os.remove(signature_file)
                if key:
                    service(key)
                if digest:
                    with open(digest_file, "w", encoding="utf-8") as file:
                        json.dump(dict(asked, digest=digest), file)
                refused = self.sign_with_service("attach", tree, folder, "--signed-by", chain,
                                                 *evidence, *options)
                self.assertEqual(refused.returncode, REFUSED, refused.stdout + refused.stderr)
                self.assertIn(said, self.said(refused))
                self.assertIn("nothing was changed", self.said(refused))
                self.assertEqual(self.snapshot_of(tree), before)
                with open(digest_file, "w", encoding="utf-8") as file:
                    json.dump(asked, file)

        service()
        taken = self.sign_with_service("attach", tree, folder, "--signed-by", chain, *evidence,
                                       *judged, "--require-timestamp",
                                       "--timestamp-url", self.timestamp_url)
        self.assertEqual(taken.returncode, 0, taken.stdout + taken.stderr)
        self.assertIn("signed launcher.exe", taken.stdout)
        self.assertIn("packed", taken.stdout)
        # What the service signed is the digest of the attributes the
        # signature carries, which name the launcher as the build names it.
        with open(exe, "rb") as file:
            [signature] = authenticode.read_signatures(images.read_image(file.read()).certificate_table)
        self.assertEqual(hashlib.sha256(signature.signed_attributes).hexdigest(), asked["digest"])
        self.assert_signed(exe, timestamped=True, certificate="token-root.pem",
                           subject="Service Code Signing")
        status, output = self.verify(exe, certificate="token-root.pem")
        self.assertIn("Text description: Example Product", output)
        top = self.unpack(tree, "service-unpacked", certificate="cert.pem")
        self.verify_release(top, os.path.join(top, "bin", "launcher.exe"),
                            "--evidence-certificate", self.key("cert.pem"),
                            certificate="service-chain.pem")

    def test_f_a_key_that_asks_for_its_pin_at_each_signature(self):
        """A key made with CKA_ALWAYS_AUTHENTICATE signs: the token is
        logged in once, and the PIN is given again for each signature once
        it has begun, as PKCS#11 has it (CKU_CONTEXT_SPECIFIC, user 2)."""
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
        import datetime
        subprocess.run([*self.token_tool, "--keypairgen", "--key-type", "rsa:2048", "--label",
                        "asks-each-time", "--id", "02", "--usage-sign", "--sensitive",
                        "--always-auth"], check=True, capture_output=True)
        public = self.key("asks-each-time.der")
        subprocess.run([*self.token_tool, "--read-object", "--type", "pubkey", "--id", "02",
                        "-o", public], check=True, capture_output=True)
        # Its certificate, issued by the intermediate to the token's public key.
        with open(public, "rb") as file:
            key = serialization.load_der_public_key(file.read())
        with open(self.key("intermediate.pem"), "rb") as file:
            issuer = x509.load_pem_x509_certificate(file.read())
        with open(self.key("intermediate.key"), "rb") as file:
            issuer_key = serialization.load_pem_private_key(file.read(), None)
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = x509.CertificateBuilder().subject_name(x509.Name([
            x509.NameAttribute(NameOID.COMMON_NAME, "Token Code Signing, PIN each time")])) \
            .issuer_name(issuer.subject).public_key(key) \
            .serial_number(x509.random_serial_number()) \
            .not_valid_before(now - datetime.timedelta(hours=1)) \
            .not_valid_after(now + datetime.timedelta(days=1)) \
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), False) \
            .sign(issuer_key, hashes.SHA256())
        chain = self.key("asks-each-time-chain.pem")
        with open(chain, "wb") as file, open(self.key("intermediate.pem"), "rb") as link:
            file.write(certificate.public_bytes(serialization.Encoding.PEM) + link.read())
        exe = self.key("asks-each-time.exe")
        with open(exe, "wb") as file:
            file.write(images.pe_image())
        log = self.key("asks-each-time.log")
        signed = subprocess.run(
            [sys.executable, os.path.join(ARGS.source, "tools", "sign"), exe,
             "--description", "Example", "--url", "https://www.example.com/",
             "--sign-cert", chain,
             "--sign-pkcs11-uri", "pkcs11:token=Launcher%20Test%20Token;object=asks-each-time",
             "--sign-pkcs11-module", self.login_spy(), "--sign-password-file", self.key("pin.txt"),
             "--ca-file", self.key("token-root.pem")],
            capture_output=True, text=True, env=dict(os.environ, LOGIN_SPY_LOG=log))
        self.assertEqual(signed.returncode, 0, signed.stdout + signed.stderr)
        with open(log) as file:
            self.assertEqual(file.read().splitlines(), ["C_Login user=1", "C_Login user=2"])
        status, output = self.verify(exe, certificate="token-root.pem")
        self.assertEqual(status, 0, output)
        self.assertIn("Subject: /CN=Token Code Signing, PIN each time", output)

    def sign_with_service(self, *arguments):
        return subprocess.run([sys.executable, os.path.join(ARGS.source, "tools",
                                                            "sign-with-service"), *arguments],
                              capture_output=True, text=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ["--source", "--build", "--prefix"]:
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
