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
import argparse
import base64
import hashlib
import os
import sys
import tempfile

from . import after_build, authenticode, claims, documents, formats, signed_data, signing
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


def _certificate(signed_by):
    try:
        with open(signed_by, encoding="ascii", errors="replace") as file:
            text = file.read()
        certificate = authenticode.read_pem_certificate(text)
    except AuthenticodeError as error:
        raise Refusal(Kind.USAGE, f"--signed-by {signed_by} is {error}") from None
    chain = [certificate.encoded]
    for encoded in signed_data.pem_certificates(text):
        if encoded not in chain:
            chain.append(encoded)
    return certificate, chain


def _statement(tree):
    raw = documents.load_json(tree.read(formats.PROVENANCE), formats.PROVENANCE)
    return claims.parse_statement(raw, formats.PROVENANCE, require_commit=False)


class Unsigned:
    """A launcher of the tree as the build made it, unsigned, written into
    `scratch` (extract-data reads a file); the tree's file may carry a
    signature already, which is taken off."""

    def __init__(self, tree, launcher, scratch):
        self.launcher = launcher
        self.name = launcher.file_name
        current = tree.launcher(launcher.file_name)
        data = documents.read_bounded(current, documents.MAX_EXECUTABLE_BYTES, current,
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

    def to_sign(self):
        """(the content, the signed attributes), as the build's signing
        makes them: the launcher's product name and site address."""
        return signing.to_sign(self.path, self.launcher.product_name,
                               self.launcher.site_address, self.folder)


def export(tree, folder, signed_by):
    """Writes each launcher's digest file into `folder`; gives their paths."""
    certificate, _ = _certificate(signed_by)
    try:
        algorithm = signed_data.signature_algorithm(certificate.encoded)["algorithm"].native
    except AuthenticodeError as error:
        raise Refusal(Kind.USAGE, f"--signed-by {signed_by}: {error}") from None
    statement = _statement(tree)
    files = {}
    with tempfile.TemporaryDirectory(prefix="sign-with-service-") as scratch:
        for launcher in statement.launchers:
            _, attributes = Unsigned(tree, launcher, scratch).to_sign()
            digest = hashlib.sha256(attributes).digest()
            files[launcher.file_name] = documents.dump_json({
                "launcher": launcher.file_name,
                "digest_algorithm": "SHA-256",
                "digest": digest.hex(),
                "digest_base64": base64.b64encode(digest).decode("ascii"),
                "signature_algorithm": SIGNATURE_ALGORITHMS[algorithm],
                "signer": certificate.subject,
                "signature_file": launcher.file_name + SIGNATURE_SUFFIX,
            })
    os.makedirs(folder, exist_ok=True)
    written = []
    for name, data in files.items():
        stale = os.path.join(folder, name + SIGNATURE_SUFFIX)
        if os.path.lexists(stale):
            os.remove(stale)
        path = os.path.join(folder, name + DIGEST_SUFFIX)
        after_build.write_whole(path, data)
        written.append(path)
    return written


def _exported_digest(folder, name):
    """The digest the folder's digest file for `name` names (outside input:
    only compared)."""
    path = os.path.join(folder, name + DIGEST_SUFFIX)
    if not os.path.isfile(path):
        raise Refusal(Kind.USAGE, f"{path} is not there: export first")
    document = documents.load_json(documents.read_bounded(
        path, documents.MAX_DOCUMENT_BYTES, path, Kind.DOCUMENT), path)
    digest = document.get("digest") if isinstance(document, dict) else None
    if not isinstance(digest, str) or not formats.HEX64.fullmatch(digest):
        raise Refusal(Kind.DOCUMENT, f"{path} names no SHA-256 digest")
    return digest


def attach(tree, folder, signed_by, identity, judge, timestamp_url="",
           timestamp_timeout=signing.DEFAULT_TIMESTAMP_TIMEOUT):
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
        signed = []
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
            given = documents.read_bounded(path, MAX_SIGNATURE_BYTES, path, Kind.SIGNATURE)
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


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="sign-with-service",
        description="Signs a release's launchers through a signing service that takes only a "
                    "digest: export what it must sign, then attach what it gave back.")
    commands = parser.add_subparsers(dest="command", required=True)
    exporting = commands.add_parser("export", help="write each launcher's digest to sign")
    attaching = commands.add_parser("attach", help="attach the service's signatures and take "
                                                   "the launchers into the release")
    for command in [exporting, attaching]:
        command.add_argument("tree", help="the build tree, or the install tree")
        command.add_argument("folder", help="where the digests and the signatures are")
        command.add_argument("--signed-by", required=True,
                             help="the certificate (PEM, with its intermediates) of the "
                                  "service's key")
    signing.add_arguments(attaching)
    attaching.add_argument("--timestamp-url", default="",
                           help="an RFC 3161 timestamp service to stamp each signature")
    attaching.add_argument("--timestamp-timeout", type=int,
                           default=signing.DEFAULT_TIMESTAMP_TIMEOUT)
    signing.add_judge_arguments(attaching)
    arguments = parser.parse_args(argv)
    me = "sign-with-service"
    try:
        tree = after_build.Tree(os.path.abspath(arguments.tree))
        if arguments.command == "export":
            for path in export(tree, arguments.folder, arguments.signed_by):
                print(f"{me}: wrote {path}: have the service sign its digest, and put the "
                      "signature it gives back (bytes) in the signature_file it names")
            return 0
        identity = signing.Identity.from_arguments(arguments)
        judge = signing.Judge.from_arguments(arguments)
        archives, notes = attach(tree, arguments.folder, arguments.signed_by, identity, judge,
                                 arguments.timestamp_url, arguments.timestamp_timeout)
    except Refusal as refusal:
        for line in getattr(refusal, "log", []):
            print("  | " + line, file=sys.stderr)
        unchanged = "" if getattr(refusal, "written", False) else "; nothing was changed"
        print(f"{me}: {refusal.message}{unchanged}", file=sys.stderr)
        return 1
    except OSError as error:
        where = f" {error.filename}" if error.filename else ""
        print(f"{me}: cannot go on:{where}: {error.strerror or error}", file=sys.stderr)
        return 1
    for path, said in notes.items():
        print(f"{me}: signed {os.path.basename(path)}" + "".join(f"; {note}" for note in said))
    print(f"{me}: the evidence in {tree.evidence} names the signed files and is signed with "
          f"{identity}")
    for archive in archives:
        print(f"{me}: packed {archive} again, with its SBOM beside it")
    return 0
