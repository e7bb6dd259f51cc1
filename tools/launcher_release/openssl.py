"""The cryptography the verifier does not do itself, on exactly the bytes
it hands over. Whether a key signed bytes is asked of Debian's
python3-cryptography in this process; whether a certificate chains to
an anchor at a given time, which that library cannot check, of openssl,
each answer read from its exit status alone.

Signing with a key file is here too: openssl reads the key itself and
the password on its standard input, never on a command line. A key in a
token signs through PyKCS11 (pkcs11.Token), in the signing tools' own
process; the key never leaves the token.
"""
import datetime
import os
import tempfile
from typing import Any, Sequence

from . import processes
from .processes import Result
from .errors import Kind, Refusal

try:
    from cryptography import x509
    from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
except ImportError:  # reported when a signature is checked, not when the tools load
    x509 = None  # type: ignore[assignment]

DIGESTS = ("sha1", "sha256", "sha384", "sha512")


class OpenSsl:
    """openssl, run in a private folder inside `scratch`."""

    def __init__(self, scratch: str) -> None:
        self.program = processes.find("openssl")
        self.scratch = scratch

    def _files(self, folder: str, **contents: str | bytes) -> dict[str, str]:
        paths: dict[str, str] = {}
        for name, data in contents.items():
            paths[name] = os.path.join(folder, name)
            if isinstance(data, bytes):
                with open(paths[name], "wb") as binary:
                    binary.write(data)
            else:
                with open(paths[name], "w") as file:
                    file.write(data)
        return paths

    def _run(self, folder: str, *arguments: str, **options: Any) -> Result[str]:
        return processes.run([self.program, *arguments],
                             processes.fixed_environment(folder), **options)

    @staticmethod
    def verifies(certificate_pem: str, digest: str, message: bytes, signature: bytes) -> bool:
        """Whether `signature` is a signature of `message` with `digest`
        (PKCS#1 v1.5 for an RSA key, ECDSA for an EC key) by the key of
        `certificate_pem` (its first certificate); no other key signs."""
        if x509 is None:
            raise Refusal(Kind.TOOLCHAIN, "checking a signature needs python3-cryptography "
                                          "(apt-get install python3-cryptography)")
        if digest not in DIGESTS:
            return False
        algorithm = getattr(hashes, digest.upper())()
        try:
            key = x509.load_pem_x509_certificate(certificate_pem.encode("ascii")).public_key()
            if isinstance(key, rsa.RSAPublicKey):
                key.verify(signature, message, padding.PKCS1v15(), algorithm)
            elif isinstance(key, ec.EllipticCurvePublicKey):
                key.verify(signature, message, ec.ECDSA(algorithm))
            else:
                return False
        except (InvalidSignature, UnsupportedAlgorithm, ValueError, UnicodeEncodeError):
            return False
        return True

    def chains(self, signer_pem: str, carried_pems: Sequence[str], ca_file: str,
               at: datetime.datetime) -> bool:
        """Whether the signer's certificate chains to a certificate of
        `ca_file` (which may be an intermediate), through the certificates
        the signature carries, with every certificate of the chain valid at
        the moment `at` (an aware datetime): the signing time, which a
        signature outlives."""
        with tempfile.TemporaryDirectory(dir=self.scratch) as folder:
            files = self._files(folder, signer=signer_pem, carried="".join(carried_pems))
            # openssl refuses an empty file of untrusted certificates.
            carried = ["-untrusted", files["carried"]] if carried_pems else []
            return self._run(folder, "verify", "-attime", str(int(at.timestamp())),
                             "-partial_chain", "-purpose", "any", "-CAfile", ca_file,
                             *carried, files["signer"]).returncode == 0

    # ---------------------------------------------------------- signing

    def _with_password(self, command: Sequence[str], password: bytes | None,
                       folder: str) -> Result[str] | Result[bytes]:
        """Runs openssl with the password (bytes, or None) on its standard
        input, never on its command line or in its environment: the
        signing side reads a password once, the same way for every tool."""
        environment = processes.fixed_environment(folder)
        if password is None:
            return processes.run([self.program, *command], environment)
        # Before the file operands, which end dgst's options.
        return processes.run([self.program, command[0], "-passin", "stdin", *command[1:]],
                             environment, text=False, input=password + b"\n")

    def signing_certificates(self, pkcs12: str | None, cert: str,
                             password: bytes | None) -> str:
        """The signing certificate and the chain it comes with, PEM, the
        signer's first: a PKCS#12 file's, or a PEM file's as it is."""
        if not pkcs12:
            with open(cert, encoding="ascii", errors="replace") as file:
                return file.read()
        with tempfile.TemporaryDirectory(dir=self.scratch) as folder:
            found: list[str] = []
            for which in ["-clcerts", "-cacerts"]:
                out = os.path.join(folder, "certificates.pem")
                result = self._with_password(["pkcs12", "-in", pkcs12, "-nokeys", which,
                                              "-out", out], password, folder)
                if result.returncode != 0:
                    raise Refusal(Kind.TOOLCHAIN, "the signing certificate cannot be read")
                with open(out, encoding="ascii", errors="replace") as file:
                    found.append(file.read())
            return "".join(found)

    def sign(self, message: bytes, pkcs12: str | None, key: str | None,
             password: bytes | None = None) -> bytes:
        """A SHA-256 signature of `message` (PKCS#1 v1.5 for an RSA key,
        ECDSA for an EC key) with a key file: a PKCS#12 file or a PEM key,
        opened with `password` (bytes), as the signing side read it."""
        key = pkcs12 or key
        if key is None:
            raise ValueError("sign needs a PKCS#12 file or a key file")
        with tempfile.TemporaryDirectory(dir=self.scratch) as folder:
            files = self._files(folder, message=message)
            signature = os.path.join(folder, "signature")
            result = self._with_password(["dgst", "-sha256", "-sign", key, "-out", signature,
                                          files["message"]], password, folder)
            if result.returncode != 0:
                said = result.stderr.decode("utf-8", "replace") \
                    if isinstance(result.stderr, bytes) else result.stderr
                raise Refusal(Kind.SIGNING, f"openssl could not sign with {key} (wrong password "
                                            "or key?)", log=said.splitlines()[-10:])
            with open(signature, "rb") as file:
                return file.read()
