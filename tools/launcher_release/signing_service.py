"""Launchers signed by a service that takes only a digest
(tools/sign-with-service): a cloud key service without PKCS#11, an
internal approval service. The key never comes near the build machine,
and the service never sees the launcher.

1. `export`: for each launcher of a build or install tree, what the
   service must sign, exactly what the build's own signing would have its
   key sign: the SHA-256 digest of the signed attributes made from
   osslsigncode's extract-data content (signing.to_sign), in a small file
   per launcher, `<folder>/<launcher>.digest.json`, that names the
   digest's algorithm and the signature's. Any earlier signature file of
   the launcher in the folder is removed.
2. The vendor has the service sign each digest, and puts the signature
   value it gives back (bytes, not base64) in `<folder>/<launcher>.sig`.
3. `attach`: for each launcher, the attributes are made again from the
   tree's launcher, and must have the digest the file exported names (or
   the launcher changed since); the signature must be the key's of the
   certificate named (--signed-by) over them. Then the signature is made
   of its parts and attached (attach-signature), stamped when a service
   is named, judged by the verifier's own functions and taken into the
   release exactly as tools/sign-after-build takes a launcher signed
   elsewhere (after_build.take_signed: judged again with --signed-by, the
   evidence rewritten and signed with the identity given, packed again).

What the folder holds is outside input: a digest file is only compared
with the digest made here, and a signature is only used once openssl says
it is the named certificate's key's over these attributes. Nothing is
written into the tree before everything held.
"""
import base64
import hashlib
import os
import tempfile

from . import (after_build, authenticode, claims, documents, files, formats, judgement,
               signed_data, signing)
from .authenticode import AuthenticodeError
from .errors import Kind, Refusal
from .openssl import OpenSsl
from .pe import PeFormatError, PeImage

DIGEST_SUFFIX = ".digest.json"
SIGNATURE_SUFFIX = ".sig"
MAX_SIGNATURE_BYTES = 16 << 10
# What the service must sign with, by the key's kind, and its name in the
# APIs of common key services.
SIGNATURE_ALGORITHMS = {
    "rsassa_pkcs1v15": "RSASSA-PKCS1-v1_5 with SHA-256 (RS256, RSASSA_PKCS1_V1_5_SHA_256)",
    "sha256_ecdsa": "ECDSA with SHA-256 (ES256, ECDSA_SHA_256)",
}


def _certificate(signed_by: str) -> tuple[authenticode.Certificate, list[bytes]]:
    text, certificate = judgement.read_certificate_file(signed_by, f"--signed-by {signed_by}")
    chain = [certificate.encoded]
    for encoded in signed_data.pem_certificates(text):
        if encoded not in chain:
            chain.append(encoded)
    return certificate, chain


def _statement(tree: after_build.Tree) -> claims.Statement:
    raw = documents.load_json(tree.read(formats.PROVENANCE), formats.PROVENANCE)
    return claims.parse_statement(raw, formats.PROVENANCE, require_commit=False)


class Unsigned:
    """A launcher of the tree as the build made it, unsigned, written into
    `scratch` (extract-data reads a file); the tree's file may carry a
    signature already, which is taken off."""

    def __init__(self, tree: after_build.Tree, launcher: claims.Launcher, scratch: str) -> None:
        self.launcher = launcher
        self.name = launcher.file_name
        current = tree.launcher(launcher.file_name)
        data = files.read_bounded(current, documents.MAX_EXECUTABLE_BYTES, current,
                                      Kind.IMAGE)
        try:
            self.data = PeImage(data).unsigned()
        except PeFormatError as error:
            raise Refusal(Kind.IMAGE, f"{current} is not a PE image for x86-64 Windows: "
                                      f"{error}") from None
        if documents.sha256_bytes(self.data) != launcher.unsigned_sha256:
            raise Refusal(Kind.BYTES, f"{current} is not the launcher the provenance names: "
                                      "build again, then export")
        self.folder = os.path.join(scratch, launcher.target)
        os.makedirs(self.folder)
        self.path = os.path.join(self.folder, launcher.file_name)
        with open(self.path, "wb") as file:
            file.write(self.data)

    def to_sign(self) -> tuple[signed_data.Content, bytes]:
        """(the content, the signed attributes), as the build's signing
        makes them: the launcher's product name and site address."""
        return signing.to_sign(self.path, self.launcher.product_name,
                               self.launcher.site_address, self.folder)


def export(tree: after_build.Tree, folder: str, signed_by: str) -> list[str]:
    """Writes each launcher's digest file into `folder`; gives their paths."""
    certificate, _ = _certificate(signed_by)
    try:
        algorithm = signed_data.signature_algorithm(certificate.encoded)["algorithm"].native
    except AuthenticodeError as error:
        raise Refusal(Kind.USAGE, f"--signed-by {signed_by}: {error}") from None
    statement = _statement(tree)
    digests: dict[str, bytes] = {}
    with tempfile.TemporaryDirectory(prefix="sign-with-service-") as scratch:
        for launcher in statement.launchers:
            _, attributes = Unsigned(tree, launcher, scratch).to_sign()
            digest = hashlib.sha256(attributes).digest()
            digests[launcher.file_name] = documents.dump_json({
                "launcher": launcher.file_name,
                "digest_algorithm": "SHA-256",
                "digest": digest.hex(),
                "digest_base64": base64.b64encode(digest).decode("ascii"),
                "signature_algorithm": SIGNATURE_ALGORITHMS[algorithm],
                "signer": certificate.subject,
                "signature_file": launcher.file_name + SIGNATURE_SUFFIX,
            })
    os.makedirs(folder, exist_ok=True)
    written: list[str] = []
    for name, data in digests.items():
        stale = os.path.join(folder, name + SIGNATURE_SUFFIX)
        if os.path.lexists(stale):
            os.remove(stale)
        path = os.path.join(folder, name + DIGEST_SUFFIX)
        files.write_whole(path, data)
        written.append(path)
    return written


def _exported_digest(folder: str, name: str) -> str:
    """The digest the folder's digest file for `name` names (outside input:
    only compared)."""
    path = os.path.join(folder, name + DIGEST_SUFFIX)
    if not os.path.isfile(path):
        raise Refusal(Kind.USAGE, f"{path} is not there: export first")
    document = documents.load_json(files.read_bounded(
        path, documents.MAX_DOCUMENT_BYTES, path, Kind.DOCUMENT), path)
    digest = document.get("digest") if isinstance(document, dict) else None
    if not isinstance(digest, str) or not formats.HEX64.fullmatch(digest):
        raise Refusal(Kind.DOCUMENT, f"{path} names no SHA-256 digest")
    return digest


def attach(tree: after_build.Tree, folder: str, signed_by: str, identity: signing.Identity,
           judge: signing.Judge, timestamp_url: str = "",
           timestamp_timeout: float = signing.DEFAULT_TIMESTAMP_TIMEOUT
           ) -> tuple[list[str], dict[str, list[str]]]:
    """Each launcher signed with the service's signature from `folder`,
    and taken into the release (after_build.take_signed); gives what
    take_signed gives."""
    if not identity:
        raise Refusal(Kind.USAGE, "name the identity that signs the evidence")
    signing.check_timestamp_service(timestamp_url)
    certificate, chain = _certificate(signed_by)
    statement = _statement(tree)
    with tempfile.TemporaryDirectory(prefix="sign-with-service-") as scratch:
        openssl = OpenSsl(scratch)
        signed: list[str] = []
        for launcher in statement.launchers:
            unsigned = Unsigned(tree, launcher, scratch)
            name = unsigned.name
            content, attributes = unsigned.to_sign()
            digest = hashlib.sha256(attributes).hexdigest()
            if _exported_digest(folder, name) != digest:
                raise Refusal(Kind.BYTES, f"{name} is not what its digest file was exported "
                                          f"from (its digest to sign is now {digest}): "
                                          "export again, and have the service sign that")
            path = os.path.join(folder, name + SIGNATURE_SUFFIX)
            if not os.path.isfile(path):
                raise Refusal(Kind.USAGE, f"{path}, the service's signature of {name}, is "
                                          "not there")
            given = files.read_bounded(path, MAX_SIGNATURE_BYTES, path, Kind.SIGNATURE)
            try:
                value = signed_data.signature_value(certificate.encoded, given)
            except AuthenticodeError as error:
                raise Refusal(Kind.SIGNATURE, f"{path}: {error}") from None
            if not openssl.verifies(certificate.pem(), "sha256", attributes, value):
                raise Refusal(Kind.SIGNATURE, f"{path} is no signature of {name}'s digest "
                                              f"{digest} by the key of {signed_by} "
                                              f"(\"{certificate.subject}\")")
            made = signing.signed_copy(unsigned.path, unsigned.data, content, attributes, value,
                                       certificate, chain, unsigned.folder, timestamp_url,
                                       timestamp_timeout)
            # Named as the launcher, for take_signed and its messages.
            os.replace(made, unsigned.path)
            signed.append(unsigned.path)
        return after_build.take_signed(tree, signed, identity, signed_by, judge)
