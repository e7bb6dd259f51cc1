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
import argparse
import glob
import os
import shutil
import sys
import tempfile

from . import (authenticode, claims, documents, evidence, formats, processes,
               release_evidence, signing)
from .authenticode import AuthenticodeError
from .errors import Kind, Refusal
from .openssl import OpenSsl
from .pe import PeFormatError, PeImage


class Tree:
    """Where a release's files are: its evidence, its launchers, and, in a
    build tree, cpack's configuration."""

    def __init__(self, path):
        self.path = path
        if os.path.isfile(os.path.join(path, "release", formats.PROVENANCE)):
            self.evidence = os.path.join(path, "release")
            self.packing = os.path.join(path, "CPackConfig.cmake")
            # The build writes where each launcher is; a vendor's project
            # chooses its folders.
            listed = os.path.join(self.evidence, "launchers.txt")
            places = documents.read_bounded(listed, documents.MAX_DOCUMENT_BYTES, listed,
                                            Kind.DOCUMENT).decode("utf-8").splitlines()
            self.places = {os.path.basename(place): place for place in places if place}
        elif os.path.isfile(os.path.join(path, formats.PROVENANCE)):
            self.evidence, self.packing, self.places = path, None, None
        else:
            raise Refusal(Kind.USAGE, f"{path} is no build tree (release/{formats.PROVENANCE}) "
                                      f"and no install tree ({formats.PROVENANCE})")

    def launcher(self, file_name):
        """Where the launcher of that file name is in the tree."""
        if self.places is None:
            return os.path.join(self.path, "bin", file_name)
        if file_name not in self.places:
            raise Refusal(Kind.DOCUMENT, f"the build tree {self.path} has no launcher "
                                         f"{file_name}")
        return self.places[file_name]

    def read(self, name, limit=documents.MAX_DOCUMENT_BYTES):
        path = os.path.join(self.evidence, name)
        return documents.read_bounded(path, limit, path, Kind.DOCUMENT)

    def licence_sha256(self):
        """The licence's digest: the file's, in an install tree; in a build
        tree, which holds none, the one its SHA256SUMS names."""
        licence = os.path.join(self.path, formats.LICENSE_FILE)
        if os.path.isfile(licence):
            return documents.sha256_bytes(documents.read_bounded(
                licence, documents.MAX_DOCUMENT_BYTES, licence, Kind.DOCUMENT))
        for line in self.read(formats.SUMS).decode("utf-8", "replace").splitlines():
            digest, _, name = line.partition("  ")
            if name == formats.LICENSE_FILE and formats.HEX64.fullmatch(digest):
                return digest
        raise Refusal(Kind.DOCUMENT, f"{formats.SUMS} of {self.path} names no "
                                     f"{formats.LICENSE_FILE}")


def signed_launcher(path, launchers, judged=None):
    """(the launcher it is, its bytes, the judge's notes of what was not
    checked) for a file signed elsewhere, or a refusal saying why it is not
    one of `launchers`, or why its signatures do not hold: `judged` is
    (signing.Judge, the certificate that must have signed it, its name as
    given, an OpenSsl)."""
    name = os.path.basename(path)
    data = documents.read_bounded(path, documents.MAX_EXECUTABLE_BYTES, path, Kind.IMAGE)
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
    notes = []
    if judged is not None:
        judge, certificate, certificate_name, openssl = judged
        # The bytes read once are the ones judged and taken: the file's
        # folder may be another's to change between two readings.
        notes = judge.judge(path, certificate, certificate_name, openssl, name=name, data=data)
    return matching[0], data, notes


def take_signed(tree, paths, identity, signed_by="", judge=None):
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
    try:
        with open(signed_by, encoding="ascii", errors="replace") as file:
            code_certificate = authenticode.read_pem_certificate(file.read())
    except AuthenticodeError as error:
        raise Refusal(Kind.USAGE, f"--signed-by {signed_by} is {error}") from None
    raw = documents.load_json(tree.read(formats.PROVENANCE), formats.PROVENANCE)
    statement = claims.parse_statement(raw, formats.PROVENANCE, require_commit=False)
    bom = documents.load_json(tree.read(formats.SBOM), formats.SBOM)
    claims.parse_sbom(bom, formats.SBOM)

    taken, notes = {}, {}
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


def _take(tree, statement, raw, bom, taken, identity):
    """The evidence made to name the launchers `taken` ({target: bytes}),
    signed, and everything written."""
    shipped, entries = {}, []
    for launcher in statement.launchers:
        data = taken.get(launcher.target)
        if data is None:
            # Left as it is: it must still be the file the evidence names.
            current = tree.launcher(launcher.file_name)
            data = documents.read_bounded(current, documents.MAX_EXECUTABLE_BYTES, current,
                                          Kind.IMAGE)
            if documents.sha256_bytes(data) != launcher.shipped_sha256:
                raise Refusal(Kind.BYTES, f"{current} is not the file the provenance names")
        else:
            bom = evidence.with_shipped_file(bom, launcher.target, data)
        shipped[launcher.file_name] = data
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
            files = release_evidence.release_files(
                [(name, documents.sha256_bytes(data)) for name, data in shipped.items()],
                payload, bom_bytes, tree.licence_sha256(), signer)
        finally:
            signer.close()
    places = {launcher.target: tree.launcher(launcher.file_name)
              for launcher in statement.launchers}
    for target, data in taken.items():
        write_whole(places[target], data)
    for name, data in files.items():
        write_whole(os.path.join(tree.evidence, name), data)
    if not tree.packing or not os.path.isfile(tree.packing):
        return []
    try:
        return pack(tree, identity)
    except Refusal as refusal:
        refusal.message += ("; the signed launchers and the evidence are in place: run this "
                            "again once cpack can pack")
        refusal.written = True
        raise


def write_whole(path, data):
    """Writes `path` whole or not at all."""
    partial = path + ".partial"
    with open(partial, "wb") as file:
        file.write(data)
    if os.path.exists(path):
        os.chmod(partial, os.stat(path).st_mode & 0o7777)
    os.replace(partial, path)


def pack(tree, identity):
    """cpack, run again in the build tree as the build configured it, into
    a folder of its own; each ZIP it makes gets its SBOM and envelope, and
    all of them are moved into the build tree, where cpack puts them by
    default. Gives the archives' paths."""
    with tempfile.TemporaryDirectory(prefix="sign-after-build-pack-", dir=tree.path) as out:
        # The vendor's build, with the vendor's environment: where its
        # signing password or token's configuration is found.
        packed = processes.run([processes.find("cpack"), "--config", tree.packing, "-B", out],
                               dict(os.environ), cwd=tree.path)
        archives = sorted(glob.glob(os.path.join(out, "*.zip")))
        if packed.returncode != 0 or not archives:
            failed = Refusal(Kind.TOOLCHAIN, "cpack could not pack the release again")
            failed.log = (packed.stdout + packed.stderr).splitlines()[-20:]
            raise failed
        made = []
        for archive in archives:
            release_evidence.archive_evidence(archive, out, identity)
            name = os.path.basename(archive)
            for suffix in ["", ".cdx.json", ".dsse.json"]:
                shutil.move(os.path.join(out, name + suffix),
                            os.path.join(tree.path, name + suffix))
            made.append(os.path.join(tree.path, name))
    return made


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="sign-after-build",
        description="Takes launchers signed elsewhere back into a build or install tree: the "
                    "evidence names the signed files and is signed again, and a build tree's "
                    "archive is packed again.")
    parser.add_argument("tree", help="the build tree, or the install tree")
    parser.add_argument("signed", nargs="+", help="the launchers, signed elsewhere")
    signing.add_arguments(parser)
    parser.add_argument("--signed-by", default="",
                        help="the certificate (PEM) every launcher's signature must be by")
    signing.add_judge_arguments(parser)
    arguments = parser.parse_args(argv)
    try:
        identity = signing.Identity.from_arguments(arguments)
        judge = signing.Judge.from_arguments(arguments)
        tree = Tree(os.path.abspath(arguments.tree))
        archives, notes = take_signed(tree, arguments.signed, identity, arguments.signed_by,
                                      judge)
    except Refusal as refusal:
        for line in getattr(refusal, "log", []):
            print("  | " + line, file=sys.stderr)
        unchanged = "" if getattr(refusal, "written", False) else "; nothing was changed"
        print(f"sign-after-build: {refusal.message}{unchanged}", file=sys.stderr)
        return 1
    except OSError as error:
        # A file it cannot read or write: one line, as for any refusal.
        # What was written before it stays; the tool writes each file whole.
        where = f" {error.filename}" if error.filename else ""
        print(f"sign-after-build: cannot go on:{where}: {error.strerror or error}; run it "
              "again once the file can be written", file=sys.stderr)
        return 1
    for path in arguments.signed:
        # What was not checked, as the build's signing says it.
        print(f"sign-after-build: took {path}" + "".join(f"; {note}" for note in notes[path]))
    print(f"sign-after-build: the evidence in {tree.evidence} names the signed files and is "
          f"signed with {identity}")
    for archive in archives:
        print(f"sign-after-build: packed {archive} again, with its SBOM beside it")
    return 0
