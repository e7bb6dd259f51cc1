"""What a release ships beside its launchers, made in memory, and signed
before anything is written, so that a failed signature leaves no
half-written release: the evidence files and SHA256SUMS
(`evidence_files`), and a packed archive's own SBOM (`archive_evidence`).
The build's evidence step (release_evidence) and launchers taken back
after signing (after_build) make them alike.
"""
import io
import lzma
import os
import posixpath
import tarfile
import tempfile
import zipfile
import zlib
from collections.abc import Callable
from typing import IO

from . import claims, documents, evidence, files, formats, signing
from .documents import Json
from .errors import Kind, Refusal

# A packed release is read whole to hash it.
MAX_ARCHIVE_BYTES = 256 << 20


SIGNED_FILES = [formats.ENVELOPE, formats.SBOM_ENVELOPE, formats.SUMS_SIGNATURE]


def evidence_files(executables: list[tuple[str, str]], payload: bytes, bom: bytes,
                   licence_sha256: str,
                   signer: signing.EvidenceSigner | None) -> dict[str, bytes]:
    """The evidence files of a release, {name: bytes}, made in memory, so
    that nothing is written unless every signature was made: the
    statement and the SBOM; with a `signer`, their envelopes and the sums'
    signature; and SHA256SUMS of every file shipped. `executables`: (file
    name, SHA-256 of the file shipped)."""
    made = {formats.PROVENANCE: payload, formats.SBOM: bom}
    if signer:
        bom_statement = documents.dump_json(evidence.sbom_statement(
            _json_of(bom), [(name, {"sha256": sha256}) for name, sha256 in executables]))
        made[formats.ENVELOPE] = signer.envelope(payload)
        made[formats.SBOM_ENVELOPE] = signer.envelope(bom_statement)
    sums = [(sha256, "bin/" + name) for name, sha256 in executables]
    sums += [(documents.sha256_bytes(data), name) for name, data in made.items()]
    sums.append((licence_sha256, formats.LICENSE_FILE))
    made[formats.SUMS] = "".join(f"{digest}  {name}\n" for digest, name in sums).encode("utf-8")
    if signer:
        made[formats.SUMS_SIGNATURE] = signer.sign(made[formats.SUMS])
    return made


# The archives whose own SBOM is written: cpack's ZIP and its tar
# generators (TGZ, TBZ2, TXZ), by the file names cpack gives them.
ARCHIVE_SUFFIXES = (".zip", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz")


class _Archive:
    """The files of a ZIP or tar archive held in memory: `names`, and
    `read(name, limit)`, refused past `limit` bytes before reading."""

    def __init__(self, data: bytes, path: str) -> None:
        self._sizes: dict[str, int]
        self._open: Callable[[str], bytes]
        if path.endswith(".zip"):
            zipped = zipfile.ZipFile(io.BytesIO(data))
            infos = {info.filename: info for info in zipped.infolist() if not info.is_dir()}
            self._sizes = {name: info.file_size for name, info in infos.items()}
            self._open = lambda name: zipped.read(infos[name])
        else:
            tar = tarfile.open(fileobj=io.BytesIO(data), mode="r:*")
            members = {member.name: member for member in tar.getmembers() if member.isfile()}
            self._sizes = {name: member.size for name, member in members.items()}
            self._open = lambda name: _whole(tar.extractfile(members[name]))
        self.names = sorted(self._sizes)

    def read(self, name: str, limit: int) -> bytes:
        size = self._sizes[name]
        if size > limit:
            raise Refusal(Kind.DOCUMENT, f"{name} in the archive is {size} bytes, more than "
                                         f"{limit}")
        return self._open(name)


def _whole(file: IO[bytes] | None) -> bytes:
    if file is None:
        raise tarfile.TarError("a member is not a file")
    return file.read()


def archive_names(names: list[str]) -> tuple[str, str]:
    """The SBOM's name among an archive's files `names` and the folder it
    is in (the release's, "" at the archive's top): the one file of that
    name, wherever the release was installed (DESTINATION)."""
    found = [name for name in names if name.split("/")[-1] == formats.SBOM]
    if len(found) != 1:
        raise Refusal(Kind.DOCUMENT, f"the archive holds {len(found)} {formats.SBOM}, not one")
    return found[0], found[0].rpartition("/")[0]


def described_files(archive: _Archive, top: str) -> set[str]:
    """The archive's files that the release's evidence describes: those its
    SHA256SUMS lists (the launchers, the documents, the licence), the sums
    and their signature; named as the archive names them."""
    folder = top + "/" if top else ""
    described = {folder + formats.SUMS, folder + formats.SUMS_SIGNATURE}
    if folder + formats.SUMS in archive.names:
        sums = archive.read(folder + formats.SUMS, documents.MAX_DOCUMENT_BYTES)
        for line in sums.decode("utf-8", "replace").splitlines():
            digest, separator, name = line.partition("  ")
            if separator and formats.HEX64.fullmatch(digest):
                described.add(posixpath.normpath(folder + name))
    return described


def archive_evidence(path: str, output: str, identity: signing.Identity) -> None:
    """The SBOM of a packed release, written into `output` as
    <archive>.cdx.json (and, with a signing `identity`, <archive>.dsse.json):
    the archive's own hashes, with what the SBOM it holds says, each
    launcher's hashes checked against the file the archive holds."""
    name = os.path.basename(path)
    if not name.endswith(ARCHIVE_SUFFIXES):
        raise Refusal(Kind.DOCUMENT, f"{path} is not an archive the evidence covers (ZIP, or "
                                     "a tar archive: TGZ, TBZ2, TXZ)")
    data = files.read_bounded(path, MAX_ARCHIVE_BYTES, path, Kind.DOCUMENT)
    try:
        archive = _Archive(data, name)
        inner_name, top = archive_names(archive.names)
        inner = documents.load_json(archive.read(inner_name, documents.MAX_DOCUMENT_BYTES),
                                    inner_name)
        bom = claims.parse_sbom(inner, inner_name)
        # Where the release puts each launcher: bin/ beside the SBOM (its
        # address in the SBOM may be where the release is offered).
        launchers = [posixpath.join(top, "bin", component.name) for component in bom.components]
        for component, place in zip(bom.components, launchers):
            held = archive.read(place, documents.MAX_EXECUTABLE_BYTES)
            if (documents.sha256_bytes(held), documents.sha512_bytes(held)) != \
                    (component.sha256, component.sha512):
                raise Refusal(Kind.BYTES, f"{component.name} in the archive is not the "
                                          f"file {inner_name} describes")
        # The vendor's own files beside the release: named, not described.
        described = described_files(archive, top) | {inner_name, *launchers}
        others = [member for member in archive.names if member not in described]
    # What a damaged member raises as it is read: its stream (zlib, lzma),
    # a method or an encryption the reader does not know.
    except (zipfile.BadZipFile, tarfile.TarError, EOFError, OSError, KeyError, zlib.error,
            lzma.LZMAError, NotImplementedError, RuntimeError) as error:
        raise Refusal(Kind.DOCUMENT, f"{path} is not a release archive: {error}") from None
    sha256, sha512 = documents.sha256_bytes(data), documents.sha512_bytes(data)
    document = documents.dump_json(evidence.archive_sbom(inner, name, sha256, sha512, top,
                                                         not_described=others))
    signed = None
    if identity:
        with tempfile.TemporaryDirectory(prefix="release-evidence-") as scratch:
            body = documents.dump_json(evidence.sbom_statement(_json_of(document), [
                (name, {"sha256": sha256, "sha512": sha512})]))
            signer = signing.EvidenceSigner(identity, scratch)
            try:
                signed = signer.envelope(body)
            finally:
                signer.close()
    files.write_whole(os.path.join(output, name + ".cdx.json"), document)
    envelope = os.path.join(output, name + ".dsse.json")
    if signed:
        files.write_whole(envelope, signed)
    elif os.path.exists(envelope):
        os.remove(envelope)


def _json_of(data: bytes) -> Json:
    return documents.load_json(data, "the SBOM")
