"""Writes the release evidence of a build's launchers (tools/release-
evidence): the build runs it after every launcher is linked and signed.
The facts come from the build machine (`host`), the documents are made in
memory (`evidence`), and with a signing identity the envelopes and the
sums' signature are made (`signing`) before anything is written, so that
a failed signature leaves no half-written release.

With --archive, after cpack has packed the release, it writes the SBOM of
the archive itself beside it.
"""
import argparse
import datetime
import io
import os
import posixpath
import struct
import sys
import tarfile
import tempfile
import zipfile

from . import claims, documents, evidence, formats, host, signing as signing_side
from .errors import Kind, Refusal
from .pe import PeFormatError, PeImage

# A packed release is read whole to hash it.
MAX_ARCHIVE_BYTES = 256 << 20


def _read_json(path):
    return documents.load_json(
        documents.read_bounded(path, documents.MAX_DOCUMENT_BYTES, path, Kind.DOCUMENT), path)


def _write(path, data):
    with open(path, "wb") as file:
        file.write(data)
    return documents.sha256_bytes(data)


# What `cmake --install --component SiteLauncher` records in the package
# (cmake/record-installed-source.cmake): the commit it was installed from,
# and the digest of every file it installed.
INSTALLED_FROM = "installed-from.json"


def installed_source_state(source):
    """(commit, folder, whether it changed, the commit's time or None) of a
    package installed from a commit, by its record; None for a source
    without one. It changed when the record says so, or when any file of
    the package is not the one installed (one more, one fewer, or other
    bytes); Python's own caches are no files of the package."""
    path = os.path.join(source, INSTALLED_FROM)
    if not os.path.isfile(path):
        return None
    read = documents.Reader(INSTALLED_FROM)
    record = read.object(_read_json(path), "record", ["commit", "folder", "changed", "files"],
                         optional=["repository", "time"], extra=False)
    commit = read.text(record["commit"], "commit", formats.COMMIT)
    folder = read.relative_path(record["folder"], "folder")
    changed = read.boolean(record["changed"], "changed")
    files = read.object(record["files"], "files")
    for name, digest in files.items():
        read.text(digest, "files", formats.HEX64)
    time = record.get("time")
    if time is not None and (not isinstance(time, int) or isinstance(time, bool) or time < 0):
        read.refuse("time", "is not a number of seconds")
    present = {}
    for folder_path, subfolders, names in os.walk(source):
        subfolders[:] = sorted(name for name in subfolders if name != "__pycache__")
        for name in names:
            full = os.path.join(folder_path, name)
            relative = os.path.relpath(full, source).replace(os.sep, "/")
            if relative != INSTALLED_FROM:
                with open(full, "rb") as file:
                    present[relative] = documents.sha256_bytes(file.read())
    return commit, folder, changed or present != files, time


def write(arguments):
    build = _read_json(arguments.build)
    source = os.path.abspath(arguments.source)
    commit, source_folder, changes = host.source_state(source)
    installed = None if commit else installed_source_state(source)
    if installed:
        # A package installed from a commit, whose files are that commit's.
        commit, source_folder, changes, commit_time = installed

    launchers = []
    items = arguments.launchers
    for settings_path, options_path, exe in zip(items[0::3], items[1::3], items[2::3]):
        launcher = _read_json(settings_path)
        launcher["icon_from_this_project"] = launcher["icon_from_this_project"] == "true"
        launcher["options"] = host.build_options(options_path, source, build["binary_dir"])
        # What the launcher's code is made of, as the check after its link
        # traced it (check-code-origins), beside its settings.
        launcher["code"] = _read_json(os.path.join(os.path.dirname(settings_path),
                                                   "code-origins.json"))
        launcher["project_version"] = formats.PROJECT_VERSION
        shipped = documents.read_bounded(exe, documents.MAX_EXECUTABLE_BYTES, exe, Kind.IMAGE)
        try:
            image = PeImage(shipped)
        except PeFormatError as error:
            raise Refusal(Kind.IMAGE, f"{exe} is not a PE image for x86-64 Windows: {error}")
        # The evidence says when the image was linked; the image must say so too.
        linked = struct.unpack_from("<I", shipped, struct.unpack_from("<I", shipped, 0x3C)[0] + 8)[0]
        if build.get("link_timestamp") and linked != int(build["link_timestamp"]):
            raise Refusal(Kind.IMAGE, f"{exe} was linked with the timestamp {linked}, not the "
                                      f"build's {build['link_timestamp']}: configure again")
        launcher["file_name"] = os.path.basename(exe)
        launcher["sha256"] = documents.sha256_bytes(image.unsigned())
        launcher["signed_sha256"] = documents.sha256_bytes(shipped) if image.signed else None
        launcher["shipped_sha256"] = documents.sha256_bytes(shipped)
        launcher["shipped_sha512"] = documents.sha512_bytes(shipped)
        launchers.append(launcher)

    identity = signing_side.Identity.from_arguments(arguments)
    signing = bool(identity)
    files = host.build_files(build, [launcher["code"] for launcher in launchers], signing,
                             source)
    dependencies = host.package_dependencies(signing, files)
    tools = host.tool_versions(build["compiler"], build["resource_compiler"], build["cmake_version"])
    built_from = {"commit": commit, "folder": source_folder, "changed": bool(changes)} \
        if commit else None
    document = evidence.statement(launchers, build, built_from, dependencies, tools)
    # What the verifier will read must be what it accepts.
    payload = documents.dump_json(document)
    claims.parse_statement(documents.load_json(payload, formats.PROVENANCE),
                           formats.PROVENANCE, require_commit=False)
    moment = host.source_date(commit, source)
    if installed and moment == (None, None) and commit_time is not None:
        # The package holds no git history: its record gives the commit's time.
        moment = (datetime.datetime.fromtimestamp(commit_time, datetime.timezone.utc)
                  .strftime("%Y-%m-%dT%H:%M:%SZ"), "commit")
    bom = documents.dump_json(evidence.sbom(launchers, build, built_from, moment,
                                            dependencies))
    claims.parse_sbom(documents.load_json(bom, formats.SBOM), formats.SBOM)

    with open(os.path.join(source, "LICENSE"), "rb") as file:
        licence_sha256 = documents.sha256_bytes(file.read())
    with tempfile.TemporaryDirectory(prefix="release-evidence-") as scratch:
        signer = signing_side.EvidenceSigner(identity, scratch) if signing else None
        try:
            files = release_files([(launcher["file_name"], launcher["shipped_sha256"])
                                   for launcher in launchers], payload, bom, licence_sha256,
                                  signer)
        finally:
            if signer:
                signer.close()
    output = arguments.output
    os.makedirs(output, exist_ok=True)
    for name in SIGNED_FILES:
        if name not in files and os.path.exists(os.path.join(output, name)):
            os.remove(os.path.join(output, name))  # from a build that signed
    for name, data in files.items():
        _write(os.path.join(output, name), data)
    if not commit:
        print("release-evidence: no commit holds the source (or git cannot read its "
              "repository here); the evidence names none, and no rebuild can be checked "
              "against it", file=sys.stderr)
    if installed and changes:
        print(f"release-evidence: the package at {source} is not as it was installed from "
              f"commit {commit} (a file of it changed, or its source had changes); a rebuild "
              "from that commit will not match", file=sys.stderr)
    elif commit and changes:
        print("release-evidence: the source has changes since commit " + commit +
              "; a rebuild from that commit will not match", file=sys.stderr)
    return 0


SIGNED_FILES = [formats.ENVELOPE, formats.SBOM_ENVELOPE, formats.SUMS_SIGNATURE]


def release_files(executables, payload, bom, licence_sha256, signer):
    """The evidence files of a release, {name: bytes}, made in memory, so
    that nothing is written unless every signature was made: the
    statement and the SBOM; with a `signer`, their envelopes and the sums'
    signature; and SHA256SUMS of every file shipped. `executables`: (file
    name, SHA-256 of the file shipped)."""
    files = {formats.PROVENANCE: payload, formats.SBOM: bom}
    if signer:
        bom_statement = documents.dump_json(evidence.sbom_statement(
            json_of(bom), [(name, {"sha256": sha256}) for name, sha256 in executables]))
        files[formats.ENVELOPE] = signer.envelope(payload)
        files[formats.SBOM_ENVELOPE] = signer.envelope(bom_statement)
    sums = [(sha256, "bin/" + name) for name, sha256 in executables]
    sums += [(documents.sha256_bytes(data), name) for name, data in files.items()]
    sums.append((licence_sha256, formats.LICENSE_FILE))
    files[formats.SUMS] = "".join(f"{digest}  {name}\n" for digest, name in sums).encode("utf-8")
    if signer:
        files[formats.SUMS_SIGNATURE] = signer.sign(files[formats.SUMS])
    return files


# The archives whose own SBOM is written: cpack's ZIP and its tar
# generators (TGZ, TBZ2, TXZ), by the file names cpack gives them.
ARCHIVE_SUFFIXES = (".zip", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz")


class _Archive:
    """The files of a ZIP or tar archive held in memory: `names`, and
    `read(name, limit)`, refused past `limit` bytes before reading."""

    def __init__(self, data, path):
        if path.endswith(".zip"):
            self._zip = zipfile.ZipFile(io.BytesIO(data))
            self._members = {info.filename: info for info in self._zip.infolist()
                             if not info.is_dir()}
        else:
            self._zip = None
            self._tar = tarfile.open(fileobj=io.BytesIO(data), mode="r:*")
            self._members = {member.name: member for member in self._tar.getmembers()
                             if member.isfile()}
        self.names = sorted(self._members)

    def read(self, name, limit):
        member = self._members[name]
        size = member.file_size if self._zip else member.size
        if size > limit:
            raise Refusal(Kind.DOCUMENT, f"{name} in the archive is {size} bytes, more than "
                                         f"{limit}")
        if self._zip:
            return self._zip.read(member)
        return self._tar.extractfile(member).read()


def archive_names(names):
    """The SBOM's name among an archive's files `names` and the folder it
    is in (the release's, "" at the archive's top): the one file of that
    name, wherever the release was installed (DESTINATION)."""
    found = [name for name in names if name.split("/")[-1] == formats.SBOM]
    if len(found) != 1:
        raise Refusal(Kind.DOCUMENT, f"the archive holds {len(found)} {formats.SBOM}, not one")
    return found[0], found[0].rpartition("/")[0]


def described_files(archive, top):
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


def write_archive(arguments):
    """release-evidence --archive: the SBOM of a packed release, beside it."""
    archive_evidence(arguments.archive, arguments.output,
                     signing_side.Identity.from_arguments(arguments))
    return 0


def archive_evidence(path, output, identity):
    """The SBOM of a packed release, written into `output` as
    <archive>.cdx.json (and, with a signing `identity`, <archive>.dsse.json):
    the archive's own hashes, with what the SBOM it holds says, each
    launcher's hashes checked against the file the archive holds."""
    name = os.path.basename(path)
    if not name.endswith(ARCHIVE_SUFFIXES):
        raise Refusal(Kind.DOCUMENT, f"{path} is not an archive the evidence covers (ZIP, or "
                                     "a tar archive: TGZ, TBZ2, TXZ)")
    data = documents.read_bounded(path, MAX_ARCHIVE_BYTES, path, Kind.DOCUMENT)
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
    except (zipfile.BadZipFile, tarfile.TarError, EOFError, OSError, KeyError) as error:
        raise Refusal(Kind.DOCUMENT, f"{path} is not a release archive: {error}") from None
    sha256, sha512 = documents.sha256_bytes(data), documents.sha512_bytes(data)
    document = documents.dump_json(evidence.archive_sbom(inner, name, sha256, sha512, top,
                                                         not_described=others))
    signed = None
    if identity:
        with tempfile.TemporaryDirectory(prefix="release-evidence-") as scratch:
            body = documents.dump_json(evidence.sbom_statement(json_of(document), [
                (name, {"sha256": sha256, "sha512": sha512})]))
            signer = signing_side.EvidenceSigner(identity, scratch)
            try:
                signed = signer.envelope(body)
            finally:
                signer.close()
    _write(os.path.join(output, name + ".cdx.json"), document)
    envelope = os.path.join(output, name + ".dsse.json")
    if signed:
        _write(envelope, signed)
    elif os.path.exists(envelope):
        os.remove(envelope)


def json_of(data):
    return documents.load_json(data, "the SBOM")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="release-evidence",
        description="The release evidence of a build's launchers; or, with --archive, the "
                    "SBOM of the packed release, beside it.")
    parser.add_argument("--output", required=True)
    parser.add_argument("--archive", help="a packed release: write its SBOM into --output")
    for option in ["--source", "--build"]:
        parser.add_argument(option)
    signing_side.add_arguments(parser)
    parser.add_argument("launchers", nargs="*")
    arguments = parser.parse_args(argv)
    if arguments.archive:
        if arguments.launchers or arguments.source or arguments.build:
            parser.error("--archive takes no launchers, --source or --build")
        work = write_archive
    else:
        if not arguments.source or not arguments.build:
            parser.error("--source and --build are required")
        if not arguments.launchers or len(arguments.launchers) % 3:
            parser.error("launchers come as SETTINGS OPTIONS EXE triples")
        work = write
    try:
        return work(arguments)
    except Refusal as refusal:
        for line in getattr(refusal, "log", []):
            print("  | " + line, file=sys.stderr)
        print(f"release-evidence: {refusal.message}{_take_back(arguments, work)}",
              file=sys.stderr)
        return 1
    except Exception as error:  # noqa: BLE001 - one line, never a traceback, in a build
        print(f"release-evidence: cannot write the evidence: {type(error).__name__}: "
              f"{error}{_take_back(arguments, work)}", file=sys.stderr)
        return 1


def _take_back(arguments, work):
    """After a failed evidence step of a build that signs, the launchers
    it signed and the previous evidence are taken away, so that nothing
    installs with sums that are not its own (the build links and signs
    them again next time). Says what it did."""
    if work is not write or not any(getattr(arguments, "sign_" + name, "")
                                    for name in ["pkcs12", "key", "pkcs11_uri"]):
        return ""
    removed = []
    for path in arguments.launchers[2::3]:
        if os.path.exists(path):
            os.remove(path)
            removed.append(os.path.basename(path))
    for name in [formats.SUMS, *SIGNED_FILES]:
        path = os.path.join(arguments.output, name)
        if os.path.exists(path):
            os.remove(path)
    return (f"; the signed launchers ({', '.join(removed) or 'none left'}) and the previous "
            "evidence are removed: nothing is left to install")
