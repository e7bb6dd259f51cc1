"""The signing side: the identity that signs a release, what it signs with
it, and the judgement of what it signed, by the verifier's own functions,
before anything is installed.

An identity is a PKCS#12 file; a PEM certificate (chain) and a PEM key; or
a PEM certificate (chain) and a key in a token or HSM, named by an RFC 7512
URI and reached through its PKCS#11 module. Its password (a token's PIN)
comes from a file or from an environment variable named by the build,
never from a setting and never on a command line; it is read one way for
every tool (`read_password`).

A launcher is signed (`sign_executable`) as a service that takes only a
digest would sign it: osslsigncode's extract-data gives what is to be
signed, the attributes are made here (signed_data), the key signs them
(openssl for a key file, PyKCS11 for a token: one login for the whole
process), the signature is attached by osslsigncode's attach-signature,
and, when a timestamp service is named, its RFC 3161 token is asked for in
a step of its own within a bounded wait. Then `judge` holds the result to
the verifier's rules (judgement, verdict.signature_findings): the
signature over the image, the signer's certificate at the signing time,
its code-signing usage, its chain to the CA file the vendor names, and
each timestamp whole. Only then is the file replaced.

The evidence (`EvidenceSigner`) is signed the same way, each signature
checked against the certificate, so a certificate that is not the key's
stops the work with one line.
"""
import argparse
import contextlib
import datetime
import fcntl
import os
import stat
import tempfile
import time
from collections.abc import Callable, Iterator
from typing import IO

from . import documents, dsse, files, judgement, pkcs11, processes, signed_data, verdict
from .authenticode import AuthenticodeError, Certificate, read_pem_certificate
from .errors import Kind, Refusal
from .openssl import OpenSsl
from .pe import PeFormatError, PeImage

DEFAULT_TIMESTAMP_TIMEOUT = 60
# The longest wait for a timestamp service the build allows.
MAX_TIMESTAMP_TIMEOUT = 600


def timestamp_timeout(text: str) -> int:
    """--timestamp-timeout's value: whole seconds, 1 to 600, as the build's
    setting allows (a larger one could not be waited for)."""
    if not (text.isascii() and text.isdigit()) or \
            not 1 <= int(text) <= MAX_TIMESTAMP_TIMEOUT:
        raise argparse.ArgumentTypeError(
            f"must be a whole number of seconds from 1 to {MAX_TIMESTAMP_TIMEOUT}")
    return int(text)
# The certificates the system trusts, for a timestamp service reached by https://.
SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt"
IDENTITY_OPTIONS = ["pkcs12", "cert", "key", "pkcs11_uri", "pkcs11_module", "password_file",
                    "password_env"]


def add_arguments(parser: argparse.ArgumentParser, prefix: str = "--sign-") -> None:
    """The identity's command-line options, the same in every tool."""
    helps = {
        "pkcs12": "a PKCS#12 file with the certificate and the key",
        "cert": "a PEM certificate (chain), with --sign-key or --sign-pkcs11-uri",
        "key": "a PEM private key",
        "pkcs11_uri": "an RFC 7512 URI of a private key in a token or HSM",
        "pkcs11_module": "the PKCS#11 module (a .so) that serves the token",
        "password_file": "a file whose first line is the key's password or the token's "
                         "PIN, readable by its owner alone",
        "password_env": "the name of an environment variable that holds it",
    }
    for name in IDENTITY_OPTIONS:
        parser.add_argument(prefix + name.replace("_", "-"), dest="sign_" + name, default="",
                            help=helps[name])


def add_judge_arguments(parser: argparse.ArgumentParser) -> None:
    """What a signature made or taken back is judged against."""
    parser.add_argument("--ca-file", default="",
                        help="the CA certificates (PEM) the signer must chain to")
    parser.add_argument("--tsa-ca-file", default="",
                        help="the CA certificates (PEM) each timestamp's signer must chain to")
    parser.add_argument("--require-timestamp", action="store_true",
                        help="refuse a signature without a timestamp")


class Identity:
    """Who signs, as the options name it."""

    def __init__(self, pkcs12: str = "", cert: str = "", key: str = "", pkcs11_uri: str = "",
                 pkcs11_module: str = "", password_file: str = "",
                 password_env: str = "") -> None:
        self.pkcs12, self.cert, self.key = pkcs12, cert, key
        self.pkcs11_module, self.password_file = pkcs11_module, password_file
        self.password_env = password_env
        self.uri = pkcs11.parse_uri(pkcs11_uri) if pkcs11_uri else None
        kinds = [kind for kind, given in [("a PKCS#12 file", pkcs12), ("a PEM key", key),
                                          ("a PKCS#11 key", pkcs11_uri)] if given]
        if len(kinds) > 1:
            raise Refusal(Kind.USAGE, f"the signing identity is {' and '.join(kinds)}: give one")
        if (key or pkcs11_uri) and not cert:
            raise Refusal(Kind.USAGE, "the signing key needs its certificate (--sign-cert)")
        if bool(pkcs11_uri) != bool(pkcs11_module):
            raise Refusal(Kind.USAGE, "a PKCS#11 key needs both its URI and its module")
        if cert and not (key or pkcs11_uri):
            raise Refusal(Kind.USAGE, "a signing certificate needs its key")
        if password_file and password_env:
            raise Refusal(Kind.USAGE, "the password comes from a file or a variable, not both")
        if (password_file or password_env) and not kinds:
            raise Refusal(Kind.USAGE, "a password is given but no key")
        for path in [pkcs12, cert, key, pkcs11_module, password_file]:
            if path and not os.path.isfile(path):
                raise Refusal(Kind.USAGE, f"{path} does not exist")

    @classmethod
    def from_arguments(cls, arguments: argparse.Namespace) -> "Identity":
        return cls(**{name: getattr(arguments, "sign_" + name) for name in IDENTITY_OPTIONS})

    def __bool__(self) -> bool:
        return bool(self.pkcs12 or self.key or self.uri)

    def __str__(self) -> str:
        if self.uri:
            return f"the PKCS#11 key \"{self.uri}\" of the module {self.pkcs11_module}"
        return f"the key of {self.pkcs12}" if self.pkcs12 else f"the key {self.key}"

    def password(self) -> bytes | None:
        """The password or PIN as bytes, or None when none is named."""
        if self.password_env:
            value = os.environ.get(self.password_env)
            if value is None:
                raise Refusal(Kind.SIGNING, f"the password is to come from {self.password_env}, "
                                            "which is not set where the build runs")
            return value.encode("utf-8")
        if self.password_file:
            return read_password(self.password_file)
        return None

    def certificates(self, openssl: OpenSsl) -> tuple[Certificate, list[bytes]]:
        """(the signer's certificate, every certificate to carry as DER,
        the signer's first)."""
        try:
            text = openssl.signing_certificates(self.pkcs12, self.cert,
                                                self.password() if self.pkcs12 else None)
            certificate = read_pem_certificate(text)
        except AuthenticodeError as error:
            raise Refusal(Kind.SIGNING, f"the signing certificate is {error}") from None
        except Refusal as refusal:
            if refusal.kind is Kind.SIGNING:
                raise
            raise Refusal(Kind.SIGNING, f"the signing certificate of {self.pkcs12 or self.cert} "
                                        "cannot be read (wrong password?)") from refusal
        chain = [certificate.encoded]
        for encoded in signed_data.pem_certificates(text):
            if encoded not in chain:
                chain.append(encoded)
        return certificate, chain

    @contextlib.contextmanager
    def signer(self, openssl: OpenSsl) -> Iterator[Callable[[bytes], bytes]]:
        """A function that signs a message (SHA-256) with the key: for a
        token, in one session, logged in once however many it signs."""
        if self.uri:
            with pkcs11.Token(self.pkcs11_module, self.uri, self.password()) as token:
                yield token.sign
        else:
            password = self.password()

            def sign(message: bytes) -> bytes:
                signature: bytes = openssl.sign(message, self.pkcs12, self.key,
                                                password=password)
                return signature
            yield sign

    def mismatch(self, certificate: Certificate) -> Refusal:
        return Refusal(Kind.SIGNING, f"the certificate {self.pkcs12 or self.cert} "
                                     f"(\"{certificate.subject}\") does not match {self}")


def read_password(path: str) -> bytes:
    """A password file's first line, without its line end ("\\n" or
    "\\r\\n"): the one reading of a password file, whichever tool is to
    use it. A file that its group or others may read is refused: the
    password would be theirs too."""
    mode = os.stat(path).st_mode
    if mode & (stat.S_IRWXG | stat.S_IRWXO):
        raise Refusal(Kind.SIGNING, f"the password file {path} may be read by others "
                                    f"(mode {stat.S_IMODE(mode):o}): make it its owner's alone "
                                    "(chmod 600)")
    with open(path, "rb") as file:
        first = file.read(4096).split(b"\n", 1)[0]
    return first[:-1] if first.endswith(b"\r") else first


class EvidenceSigner:
    """Signs the evidence with an identity: one login for a token however
    many it signs, and each signature checked against the certificate."""

    def __init__(self, identity: Identity, scratch: str) -> None:
        self.identity = identity
        self.openssl = OpenSsl(scratch)
        self.certificate, _ = identity.certificates(self.openssl)
        self.keyid = "sha256:" + self.certificate.sha256
        self._session = contextlib.ExitStack()
        self._sign = self._session.enter_context(identity.signer(self.openssl))

    def close(self) -> None:
        self._session.close()

    def sign(self, message: bytes) -> bytes:
        signature = self._sign(message)
        if not self.openssl.verifies(self.certificate.pem(), "sha256", message, signature):
            raise self.identity.mismatch(self.certificate)
        return signature

    def envelope(self, body: bytes) -> bytes:
        """`body`, an in-toto statement, in a signed DSSE envelope."""
        signature = self.sign(dsse.pae(dsse.PAYLOAD_TYPE, body))
        return documents.dump_json(dsse.envelope(body, signature, self.keyid))


class Judge:
    """What the signing side holds a signature to, beyond the verifier's
    rules that hold for every signature: the CA file its signer must chain
    to, the timestamp service's, and whether a timestamp is required."""

    def __init__(self, ca_file: str = "", tsa_ca_file: str = "",
                 require_timestamp: bool = False) -> None:
        for path in [ca_file, tsa_ca_file]:
            if path and not os.path.isfile(path):
                raise Refusal(Kind.USAGE, f"{path} does not exist")
        self.ca_file = ca_file or None
        self.tsa_ca_file = tsa_ca_file or None
        self.require_timestamp = require_timestamp

    @classmethod
    def from_arguments(cls, arguments: argparse.Namespace) -> "Judge":
        return cls(arguments.ca_file, arguments.tsa_ca_file, arguments.require_timestamp)

    def judge(self, path: str, certificate: Certificate, certificate_name: str, openssl: OpenSsl,
              now: datetime.datetime | None = None, name: str | None = None,
              data: bytes | None = None) -> list[str]:
        """The notes of what was not checked, once every signature of the
        executable at `path` (or of `data`, the bytes of it that the
        caller read and will use) holds by the verifier's rules with
        `certificate` (authenticode.Certificate, shown as
        `certificate_name`) as the one that must have signed it; else a
        refusal naming the first rule broken."""
        executable = judgement.read_executable(path, data)
        name = name or executable.name
        if not executable.image.signed:
            raise Refusal(Kind.SIGNATURE, f"{name} is not signed")
        checks = judgement.check_signatures(executable, openssl, certificate, self.ca_file,
                                            self.tsa_ca_file, now)
        findings, _ = verdict.signature_findings(
            executable.table_problem, executable.image.signed, checks, certificate_name,
            self.ca_file, self.tsa_ca_file)
        if findings:
            more = f" (and {len(findings) - 1} more)" if len(findings) > 1 else ""
            raise Refusal(Kind.SIGNATURE, f"{name}: {findings[0].text}{more}")
        notes: list[str] = []
        for check in checks:
            stamp = check.timestamp
            if stamp is None and self.require_timestamp:
                raise Refusal(Kind.SIGNATURE, f"{name}: {check.name} carries no timestamp, and "
                                              "one is required")
            if stamp is not None and stamp.chains is None:
                notes.append(f"{check.name}'s timestamp was not checked against a TSA CA file "
                             "(none named): it proves no time")
        if self.ca_file is None:
            notes.append("the signer's chain was not checked (no CA file named)")
        return notes


def _tool_environment(folder: str) -> dict[str, str]:
    return processes.fixed_environment(folder)


def _osslsigncode(arguments: list[str], timeout: float, what: str,
                  folder: str) -> processes.Result[bytes]:
    """Runs osslsigncode, which never sees a key or a password here; gives
    its result, or refuses after `timeout` seconds."""
    return processes.run([processes.find("osslsigncode"), *arguments],
                         _tool_environment(folder), text=False, kind=Kind.SIGNING, what=what,
                         timeout=timeout)


def _failed(message: str, result: processes.Result[bytes]) -> Refusal:
    return Refusal(Kind.SIGNING, message, log=(result.stdout + result.stderr).decode(
        "utf-8", "replace").splitlines()[-12:])


def extract(path: str, scratch: str) -> signed_data.Content:
    """What a signature of the executable at `path` signs
    (signed_data.Content), by osslsigncode's extract-data."""
    out = os.path.join(scratch, "data.der")
    result = _osslsigncode(["extract-data", "-h", "sha256", "-in", path, "-out", out], 120,
                           "osslsigncode", scratch)
    if result.returncode != 0:
        raise _failed(f"osslsigncode could not read what to sign of {path}", result)
    with open(out, "rb") as file:
        data = file.read()
    try:
        return signed_data.Content(data)
    except AuthenticodeError as error:
        raise Refusal(Kind.SIGNING, f"osslsigncode gave no data to sign of {path}: {error}") \
            from None


def attach(path: str, signature_der: bytes, out: str, scratch: str) -> None:
    """The executable at `path` with the signature (PKCS#7 SignedData, DER)
    attached, written to `out`, by osslsigncode's attach-signature. Its
    exit status also says whether it could verify the signer's chain to
    its own trust store, which the judge (Judge.judge) decides instead,
    with the vendor's CA file; so a file written is taken to the judge,
    and only no file is a failure here."""
    signature = os.path.join(scratch, "signature.p7")
    with open(signature, "wb") as file:
        file.write(signature_der)
    result = _osslsigncode(["attach-signature", "-h", "sha256", "-sigin", signature,
                            "-in", path, "-out", out], 120, "osslsigncode", scratch)
    if not os.path.isfile(out):
        raise _failed(f"osslsigncode could not attach the signature to {path}", result)


def check_timestamp_service(url: str) -> None:
    """Refuses (Kind.SIGNING) a timestamp service's address that is not
    http:// or https://, or that names a user or a password: a password is
    never a setting, and this address reaches the cache, the build's
    files and osslsigncode's command line, which every user may read. The
    address is not shown: it may hold the password."""
    if not url:
        return
    scheme, _, rest = url.partition("://")
    authority = rest.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]
    if "@" in authority or "%40" in authority.lower():
        raise Refusal(Kind.SIGNING, "the timestamp service's address names a user or a "
                                    "password, and a password is never a setting; use a "
                                    "service that asks for none")
    if scheme.lower() not in ("http", "https") or not authority or \
            any(c.isspace() or ord(c) < 0x20 for c in url):
        raise Refusal(Kind.SIGNING, f"the timestamp service \"{url}\" is not an http:// or "
                                    "https:// address")


def timestamp(path: str, out: str, url: str, timeout: float, scratch: str) -> None:
    """The signed executable at `path` with the service's RFC 3161
    timestamp added, written to `out`. An https:// service must show a
    certificate the system trusts."""
    service = f"the timestamp service {url}"
    tls = ["-HTTPS-CAfile", SYSTEM_CA_FILE] if url.startswith("https://") else []
    result = _osslsigncode(["add", "-h", "sha256", "-ts", url, *tls, "-in", path, "-out", out],
                           timeout, service, scratch)
    if result.returncode != 0:
        raise _failed(f"{service} gave no timestamp: it is down, refused the request, showed "
                      "a certificate the system does not trust, or answered with no RFC 3161 "
                      "timestamp", result)


def to_sign(path: str, description: str, url: str,
            scratch: str) -> tuple[signed_data.Content, bytes]:
    """(what a signature of the executable at `path` covers, the signed
    attributes a signer signs): the build's signing and a service that
    takes only a digest sign the same."""
    content = extract(path, scratch)
    return content, signed_data.signed_attributes(content, description, url)


def signed_copy(path: str, original: bytes, content: signed_data.Content, attributes: bytes,
                signature: bytes, certificate: Certificate, chain: list[bytes], scratch: str,
                timestamp_url: str = "",
                timestamp_timeout: float = DEFAULT_TIMESTAMP_TIMEOUT) -> str:
    """The executable at `path` (whose bytes are `original`) with the
    signature made of its parts attached and, with `timestamp_url`,
    stamped: a file in `scratch`, checked to be the original plus one
    signature, and not yet judged."""
    try:
        made = signed_data.signed_data(content, attributes, signature, certificate, chain)
    except AuthenticodeError as error:
        raise Refusal(Kind.SIGNING, f"{path} cannot be signed: {error}") from None
    signed = os.path.join(scratch, "signed.exe")
    attach(path, made, signed, scratch)
    if timestamp_url:
        stamped = os.path.join(scratch, "stamped.exe")
        timestamp(signed, stamped, timestamp_url, timestamp_timeout, scratch)
        signed = stamped
    data = files.read_bounded(signed, documents.MAX_EXECUTABLE_BYTES, signed, Kind.IMAGE)
    _check_signed(path, original, data)
    # A table that cannot be read is the judge's to name.
    signatures = judgement.read_executable(signed).signatures if timestamp_url else []
    if signatures and signatures[0].timestamp is None:
        raise Refusal(Kind.SIGNING, f"the timestamp service {timestamp_url} answered with "
                                    "no timestamp of this signature")
    return signed


def sign_executable(path: str, description: str, url: str, identity: Identity,
                    timestamp_url: str = "", timestamp_timeout: float = DEFAULT_TIMESTAMP_TIMEOUT,
                    judge: Judge | None = None) -> list[str]:
    """Signs the executable at `path` in place (Authenticode, SHA-256) and,
    with `timestamp_url`, has the signature stamped by that RFC 3161
    service. The file is replaced only when everything held: the signed
    image is the original plus one signature, and `judge` (a Judge) found
    it sound by the verifier's rules. Gives the judge's notes."""
    judge = judge or Judge()
    check_timestamp_service(timestamp_url)
    original = files.read_bounded(path, documents.MAX_EXECUTABLE_BYTES, path, Kind.IMAGE)
    with tempfile.TemporaryDirectory(prefix="sign-",
                                     dir=os.path.dirname(os.path.abspath(path))) as scratch:
        openssl = OpenSsl(scratch)
        certificate, chain = identity.certificates(openssl)
        content, attributes = to_sign(path, description, url, scratch)
        with identity.signer(openssl) as sign:
            signature = sign(attributes)
        if not openssl.verifies(certificate.pem(), "sha256", attributes, signature):
            raise identity.mismatch(certificate)
        signed = signed_copy(path, original, content, attributes, signature, certificate, chain,
                             scratch, timestamp_url, timestamp_timeout)
        notes = judge.judge(signed, certificate, identity.pkcs12 or identity.cert, openssl,
                            name=os.path.basename(path))
        os.chmod(signed, os.stat(path).st_mode & 0o7777)
        os.replace(signed, path)
    return notes


def _check_signed(path: str, original: bytes, data: bytes) -> None:
    try:
        image = PeImage(data)
    except PeFormatError as error:
        raise Refusal(Kind.SIGNING, f"osslsigncode made no whole signed image of {path}: "
                                    f"{error}") from None
    if image.unsigned() != original:
        raise Refusal(Kind.SIGNING, f"osslsigncode made no signed copy of {path} alone")


# How long the signing of one launcher may take, its timestamp's wait
# aside: osslsigncode's two steps (120 seconds each), the token's and
# openssl's answers and the judge's. The build's signing step is ended
# past it and that wait (tools/sign), and so no launcher waits longer for
# the one signed before it: a token or a service that does not answer
# would otherwise hold the build for ever.
TURN_SECONDS = 600
_POLL_SECONDS = 0.2


class BuildSigning:
    """What holds the signing of one build's launchers to one try of the
    PIN: a folder in the build tree with a lock, which every signing step
    takes so that launchers are signed one at a time whatever runs the
    build, and a mark left when the token refused the PIN, which makes
    every later step of the same build refuse without a try. The build
    clears the mark when it starts (tools/sign --new-build). A step waits
    for the lock as long as each launcher before it may take (`wait`
    seconds for one holder), no longer."""

    MARK = "pin-refused"
    HOLDER = "holder"

    def __init__(self, folder: str, wait: float = TURN_SECONDS) -> None:
        self.folder = folder
        self.wait = wait
        os.makedirs(folder, mode=0o700, exist_ok=True)

    def new_build(self) -> None:
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(self.folder, self.MARK))

    @contextlib.contextmanager
    def turn(self) -> Iterator[None]:
        """The lock, held while one launcher is signed; refuses at once
        when the PIN was refused earlier in this build."""
        with open(os.path.join(self.folder, "lock"), "a") as lock:
            self._take(lock)
            files.write_whole(os.path.join(self.folder, self.HOLDER),
                              f"process {os.getpid()}, since {time.time():.0f}\n".encode())
            mark = os.path.join(self.folder, self.MARK)
            if os.path.exists(mark):
                with open(mark, encoding="utf-8", errors="replace") as file:
                    said = file.read().strip()
                raise Refusal(Kind.SIGNING, f"{said} earlier in this build, so no other "
                                            "launcher tries the PIN again")
            try:
                yield
            except Refusal as refusal:
                if refusal.kind is Kind.SIGNING and _about_the_pin(refusal.message):
                    with open(mark, "w", encoding="utf-8") as file:
                        file.write(refusal.message.split(";")[0] + "\n")
                raise


    def _take(self, lock: IO[str]) -> None:
        """Waits for the lock while launchers before this one are signed,
        and refuses once one of them has held it longer than `wait`."""
        holder, since = "", time.monotonic()
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                pass
            try:
                with open(os.path.join(self.folder, self.HOLDER), encoding="utf-8",
                          errors="replace") as file:
                    now = file.read().strip()
            except FileNotFoundError:
                now = ""
            if now != holder:
                holder, since = now, time.monotonic()
            elif time.monotonic() - since > self.wait:
                raise Refusal(Kind.SIGNING, "another launcher of this build has held the "
                                            f"signing lock for more than {self.wait:.0f} "
                                            f"seconds ({holder or 'a process'}): a token or "
                                            "a timestamp service that does not answer?")
            time.sleep(_POLL_SECONDS)


def _about_the_pin(message: str) -> bool:
    return any(words in message for words in [
        "PIN of the token", "is locked", "next wrong PIN", "needs a PIN", "refuses the login",
        "refuses its PIN", "wrong password"])
