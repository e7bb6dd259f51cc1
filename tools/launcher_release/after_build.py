"""Launchers signed after the build, on another machine or with another
tool, taken back into the release (tools/sign-after-build).

A vendor builds without a signing identity, signs `bin/<name>.exe` where
its key is (signtool with a token, a cloud signing service), and gives the
signed files back here. Each must be the image the build made plus a
signature: without its signature (PeImage.unsigned) it must have the
digest the provenance names for one launcher, and each of its signatures
must hold by the verifier's own rules (signing.Judge: the signature over
the image, by the certificate the vendor names with --signed-by, valid and
allowed to sign code at its signing time, chained to --ca-file when given,
each timestamp whole and chained to --tsa-ca-file). Then:

1. the provenance names each signed file beside its unsigned image, as a
   build that signs does; the SBOM gives the signed file's hashes;
2. the evidence is signed (envelopes and SHA256SUMS.sig) with the identity
   given here, which may be another than the one that signed the code,
   and SHA256SUMS names every file as now shipped;
3. only when every signature is made is anything written: the signed
   launchers into bin/, then the evidence;
4. in a build tree, cpack packs the release again, and the archive gets
   its SBOM (and its envelope) beside it.

The tree is a build tree (release/ holds the evidence) or an install tree
(the evidence at its top); its evidence is read as strictly as the
verifier reads it.
"""
import glob
import os
import shutil
import tempfile
from collections.abc import Sequence

from . import (authenticode, claims, documents, evidence, files, formats, judgement, processes,
               shipped, signing)
from .authenticode import AuthenticodeError
from .documents import Document
from .errors import Kind, Refusal
from .openssl import OpenSsl
from .pe import PeFormatError, PeImage


class Tree:
    """Where a release's files are: its evidence, its launchers, and, in a
    build tree, cpack's configuration."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.packing: str | None
        self.places: dict[str, str] | None
        if os.path.isfile(os.path.join(path, "release", formats.PROVENANCE)):
            self.evidence = os.path.join(path, "release")
            self.packing = os.path.join(path, "CPackConfig.cmake")
            # The build writes where each launcher is; a vendor's project
            # chooses its folders.
            listed = os.path.join(self.evidence, "launchers.txt")
            places = files.read_bounded(listed, documents.MAX_DOCUMENT_BYTES, listed,
                                            Kind.DOCUMENT).decode("utf-8").splitlines()
            self.places = {os.path.basename(place): place for place in places if place}
        elif os.path.isfile(os.path.join(path, formats.PROVENANCE)):
            self.evidence, self.packing, self.places = path, None, None
        else:
            raise Refusal(Kind.USAGE, f"{path} is no build tree (release/{formats.PROVENANCE}) "
                                      f"and no install tree ({formats.PROVENANCE})")

    def launcher(self, file_name: str) -> str:
        """Where the launcher of that file name is in the tree."""
        if self.places is None:
            return os.path.join(self.path, "bin", file_name)
        if file_name not in self.places:
            raise Refusal(Kind.DOCUMENT, f"the build tree {self.path} has no launcher "
                                         f"{file_name}")
        return self.places[file_name]

    def read(self, name: str, limit: int = documents.MAX_DOCUMENT_BYTES) -> bytes:
        path = os.path.join(self.evidence, name)
        return files.read_bounded(path, limit, path, Kind.DOCUMENT)

    def licence_sha256(self) -> str:
        """The licence's digest: the file's, in an install tree; in a build
        tree, which holds none, the one its SHA256SUMS names."""
        licence = os.path.join(self.path, formats.LICENSE_FILE)
        if os.path.isfile(licence):
            return documents.sha256_bytes(files.read_bounded(
                licence, documents.MAX_DOCUMENT_BYTES, licence, Kind.DOCUMENT))
        for line in self.read(formats.SUMS).decode("utf-8", "replace").splitlines():
            digest, _, name = line.partition("  ")
            if name == formats.LICENSE_FILE and formats.HEX64.fullmatch(digest):
                return digest
        raise Refusal(Kind.DOCUMENT, f"{formats.SUMS} of {self.path} names no "
                                     f"{formats.LICENSE_FILE}")


Judged = tuple[signing.Judge, authenticode.Certificate, str, OpenSsl]


def signed_launcher(path: str, launchers: Sequence[claims.Launcher],
                    judged: Judged | None = None) -> tuple[claims.Launcher, bytes, list[str]]:
    """(the launcher it is, its bytes, the judge's notes of what was not
    checked) for a file signed elsewhere, or a refusal saying why it is not
    one of `launchers`, or why its signatures do not hold: `judged` is
    (signing.Judge, the certificate that must have signed it, its name as
    given, an OpenSsl)."""
    name = os.path.basename(path)
    data = files.read_bounded(path, documents.MAX_EXECUTABLE_BYTES, path, Kind.IMAGE)
    try:
        image = PeImage(data)
    except PeFormatError as error:
        raise Refusal(Kind.IMAGE, f"{name} is not a PE image for x86-64 Windows: {error}") \
            from None
    if not image.signed:
        raise Refusal(Kind.SIGNATURE, f"{name} is not signed")
    try:
        signatures = authenticode.read_signatures(image.certificate_table)
    except AuthenticodeError as error:
        raise Refusal(Kind.SIGNATURE, f"the signatures of {name} cannot be read: {error}") \
            from None
    for signature in signatures:
        if signature.image_digest != image.authenticode_digest(signature.digest_algorithm):
            raise Refusal(Kind.SIGNATURE, f"signature {signature.number} of {name} is not of "
                                          "its image")
    unsigned = documents.sha256_bytes(image.unsigned())
    matching = [launcher for launcher in launchers if launcher.unsigned_sha256 == unsigned]
    if not matching:
        known = "; ".join(f"{launcher.file_name}: {launcher.unsigned_sha256}"
                          for launcher in launchers)
        raise Refusal(Kind.BYTES, f"{name} is not a launcher this build made: without its "
                                  f"signature its SHA-256 is {unsigned}, and the provenance "
                                  f"names {known}")
    notes: list[str] = []
    if judged is not None:
        judge, certificate, certificate_name, openssl = judged
        # The bytes read once are the ones judged and taken: the file's
        # folder may be another's to change between two readings.
        notes = judge.judge(path, certificate, certificate_name, openssl, name=name, data=data)
    return matching[0], data, notes


def take_signed(tree: Tree, paths: Sequence[str], identity: signing.Identity,
                signed_by: str = "", judge: signing.Judge | None = None
                ) -> tuple[list[str], dict[str, list[str]]]:
    """Takes the signed launchers at `paths` into `tree` (a Tree), once
    each signature holds by `judge` (a signing.Judge) with `signed_by` (a
    PEM certificate) as its signer, and signs its evidence with
    `identity`; gives (the archives packed again, {path: the judge's notes
    of what was not checked})."""
    if not identity:
        raise Refusal(Kind.USAGE, "name the identity that signs the evidence")
    if not signed_by:
        raise Refusal(Kind.USAGE, "name the certificate that signed the launchers "
                                  "(--signed-by)")
    judge = judge or signing.Judge()
    _, code_certificate = judgement.read_certificate_file(signed_by, f"--signed-by {signed_by}")
    raw = documents.load_json(tree.read(formats.PROVENANCE), formats.PROVENANCE)
    statement = claims.parse_statement(raw, formats.PROVENANCE, require_commit=False)
    bom = documents.load_json(tree.read(formats.SBOM), formats.SBOM)
    claims.parse_sbom(bom, formats.SBOM)

    taken: dict[str, bytes] = {}
    notes: dict[str, list[str]] = {}
    scratch = tempfile.mkdtemp(prefix="sign-after-build-judge-")
    try:
        judged = (judge, code_certificate, signed_by, OpenSsl(scratch))
        for path in paths:
            launcher, data, notes[path] = signed_launcher(path, statement.launchers, judged)
            if launcher.target in taken:
                raise Refusal(Kind.USAGE, f"two files are launcher {launcher.target} "
                                          f"({launcher.file_name}) signed")
            taken[launcher.target] = data
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return _take(tree, statement, raw, bom, taken, identity), notes


def _take(tree: Tree, statement: claims.Statement, raw: Document, bom: Document,
          taken: dict[str, bytes], identity: signing.Identity) -> list[str]:
    """The evidence made to name the launchers `taken` ({target: bytes}),
    signed, and everything written."""
    as_shipped: dict[str, bytes] = {}
    entries: list[Document] = []
    for launcher in statement.launchers:
        data = taken.get(launcher.target)
        if data is None:
            # Left as it is: it must still be the file the evidence names.
            current = tree.launcher(launcher.file_name)
            data = files.read_bounded(current, documents.MAX_EXECUTABLE_BYTES, current,
                                          Kind.IMAGE)
            if documents.sha256_bytes(data) != launcher.shipped_sha256:
                raise Refusal(Kind.BYTES, f"{current} is not the file the provenance names")
        else:
            bom = evidence.with_shipped_file(bom, launcher.target, data)
        as_shipped[launcher.file_name] = data
        signed = launcher.target in taken or launcher.signed_sha256
        entries.append({"target": launcher.target, "file_name": launcher.file_name,
                        "sha256": launcher.unsigned_sha256,
                        "signed_sha256": documents.sha256_bytes(data) if signed else None})
    raw["subject"] = evidence.subjects(entries)
    payload = documents.dump_json(raw)
    claims.parse_statement(documents.load_json(payload, formats.PROVENANCE),
                           formats.PROVENANCE, require_commit=False)
    bom_bytes = documents.dump_json(bom)
    claims.parse_sbom(documents.load_json(bom_bytes, formats.SBOM), formats.SBOM)

    with tempfile.TemporaryDirectory(prefix="sign-after-build-") as scratch:
        signer = signing.EvidenceSigner(identity, scratch)
        try:
            evidence_files = shipped.evidence_files(
                [(name, documents.sha256_bytes(data)) for name, data in as_shipped.items()],
                payload, bom_bytes, tree.licence_sha256(), signer)
        finally:
            signer.close()
    places = {launcher.target: tree.launcher(launcher.file_name)
              for launcher in statement.launchers}
    for target, data in taken.items():
        files.write_whole(places[target], data)
    for name, data in evidence_files.items():
        files.write_whole(os.path.join(tree.evidence, name), data)
    packing = tree.packing
    if not packing or not os.path.isfile(packing):
        return []
    try:
        return pack(tree, packing, identity)
    except Refusal as refusal:
        raise refusal.after_writing("the signed launchers and the evidence are in place: run "
                                    "this again once cpack can pack") from refusal


def pack(tree: Tree, packing: str, identity: signing.Identity) -> list[str]:
    """cpack, run again in the build tree as the build configured it (its
    configuration `packing`), into
    a folder of its own; each ZIP it makes gets its SBOM and envelope, and
    all of them are moved into the build tree, where cpack puts them by
    default. Gives the archives' paths."""
    with tempfile.TemporaryDirectory(prefix="sign-after-build-pack-", dir=tree.path) as out:
        # The vendor's build, with the vendor's environment: where its
        # signing password or token's configuration is found.
        packed = processes.run([processes.find("cpack"), "--config", packing, "-B", out],
                               processes.callers_environment(), cwd=tree.path)
        archives = sorted(glob.glob(os.path.join(out, "*.zip")))
        if packed.returncode != 0 or not archives:
            raise Refusal(Kind.TOOLCHAIN, "cpack could not pack the release again",
                          log=(packed.stdout + packed.stderr).splitlines()[-20:])
        made = []
        for archive in archives:
            shipped.archive_evidence(archive, out, identity)
            name = os.path.basename(archive)
            for suffix in ["", ".cdx.json", ".dsse.json"]:
                shutil.move(os.path.join(out, name + suffix),
                            os.path.join(tree.path, name + suffix))
            made.append(os.path.join(tree.path, name))
    return made
