"""Writes the release evidence of a build's launchers (tools/release-
evidence): the build runs it after every launcher is linked and signed.
The facts come from the build machine (`host`), the documents are made in
memory (`evidence`), and with a signing identity the envelopes and the
sums' signature are made (`shipped`, `signing`) before anything is
written, so that a failed signature leaves no half-written release.

With --archive, after cpack has packed the release, it writes the SBOM of
the archive itself beside it (`shipped.archive_evidence`).
"""
import datetime
import os
import struct
import tempfile
from collections.abc import Sequence

from . import (claims, documents, evidence, files, formats, host, shipped,
               signing as signing_side)
from .documents import Document
from .errors import Kind, Refusal
from .pe import PeFormatError, PeImage

# What `cmake --install --component SiteLauncher` records in the package
# (cmake/record-installed-source.cmake): the commit it was installed from,
# and the digest of every file it installed.
INSTALLED_FROM = "installed-from.json"


def installed_source_state(source: str) -> tuple[str, str, bool, int | None] | None:
    """(commit, folder, whether it changed, the commit's time or None) of a
    package installed from a commit, by its record; None for a source
    without one. It changed when the record says so, or when any file of
    the package is not the one installed (one more, one fewer, or other
    bytes); Python's own caches are no files of the package."""
    path = os.path.join(source, INSTALLED_FROM)
    if not os.path.isfile(path):
        return None
    read = documents.Reader(INSTALLED_FROM)
    record = read.object(files.read_json(path), "record", ["commit", "folder", "changed", "files"],
                         optional=["repository", "time"], extra=False)
    commit = read.text(record["commit"], "commit", formats.COMMIT)
    folder = read.relative_path(record["folder"], "folder")
    changed = read.boolean(record["changed"], "changed")
    recorded = read.object(record["files"], "files")
    for name, digest in recorded.items():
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
    return commit, folder, changed or present != recorded, time


def write(source: str, build_path: str, output: str,
          launcher_files: Sequence[tuple[str, str, str]],
          identity: signing_side.Identity) -> list[str]:
    """Writes the evidence of the launchers `launcher_files` ((settings,
    options, executable) paths of each) of the build `build_path`
    describes, from `source`, into `output`, signed with `identity` when
    it names one; gives the notes to show of what the evidence cannot
    say."""
    build = files.read_json(build_path)
    commit, source_folder, changes = host.source_state(source)
    installed = None if commit else installed_source_state(source)
    if installed:
        # A package installed from a commit, whose files are that commit's.
        commit, source_folder, changes, commit_time = installed

    launchers: list[Document] = []
    for settings_path, options_path, exe in launcher_files:
        launcher = files.read_json(settings_path)
        launcher["icon_from_this_project"] = launcher["icon_from_this_project"] == "true"
        launcher["options"] = host.build_options(options_path, source, build["binary_dir"])
        # What the launcher's code is made of, as the check after its link
        # traced it (check-code-origins), beside its settings.
        launcher["code"] = files.read_json(os.path.join(os.path.dirname(settings_path),
                                                   "code-origins.json"))
        launcher["project_version"] = formats.PROJECT_VERSION
        made = files.read_bounded(exe, documents.MAX_EXECUTABLE_BYTES, exe, Kind.IMAGE)
        try:
            image = PeImage(made)
        except PeFormatError as error:
            raise Refusal(Kind.IMAGE, f"{exe} is not a PE image for x86-64 Windows: {error}")
        # The evidence says when the image was linked; the image must say so too.
        linked = struct.unpack_from("<I", made, struct.unpack_from("<I", made, 0x3C)[0] + 8)[0]
        if build.get("link_timestamp") and linked != int(build["link_timestamp"]):
            raise Refusal(Kind.IMAGE, f"{exe} was linked with the timestamp {linked}, not the "
                                      f"build's {build['link_timestamp']}: configure again")
        launcher["file_name"] = os.path.basename(exe)
        launcher["sha256"] = documents.sha256_bytes(image.unsigned())
        launcher["signed_sha256"] = documents.sha256_bytes(made) if image.signed else None
        launcher["shipped_sha256"] = documents.sha256_bytes(made)
        launcher["shipped_sha512"] = documents.sha512_bytes(made)
        launchers.append(launcher)

    signing = bool(identity)
    build_files = host.build_files(build, [launcher["code"] for launcher in launchers],
                                   signing, source)
    dependencies = host.package_dependencies(signing, build_files)
    tools = host.tool_versions(build["compiler"], build["resource_compiler"],
                               build["cmake_version"])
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
            evidence_files = shipped.evidence_files(
                [(launcher["file_name"], launcher["shipped_sha256"]) for launcher in launchers],
                payload, bom, licence_sha256, signer)
        finally:
            if signer:
                signer.close()
    os.makedirs(output, exist_ok=True)
    for name in shipped.SIGNED_FILES:
        if name not in evidence_files and os.path.exists(os.path.join(output, name)):
            os.remove(os.path.join(output, name))  # from a build that signed
    for name, data in evidence_files.items():
        files.write_whole(os.path.join(output, name), data)
    notes: list[str] = []
    if not commit:
        notes.append("no commit holds the source (or git cannot read its repository here); "
                     "the evidence names none, and no rebuild can be checked against it")
    if installed and changes:
        notes.append(f"the package at {source} is not as it was installed from commit "
                     f"{commit} (a file of it changed, or its source had changes); a rebuild "
                     "from that commit will not match")
    elif commit and changes:
        notes.append(f"the source has changes since commit {commit}; a rebuild from that "
                     "commit will not match")
    return notes
