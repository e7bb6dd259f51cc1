"""Writes the release evidence of a build's launchers (tools/release-
evidence): the build runs it after every launcher is linked and signed.
The facts come from the build machine (`host`), the documents are made in
memory (`evidence`), and with a signing identity the envelopes and the
sums' signature are made (`shipped`, `signing`) before anything is
written, so that a failed signature leaves no half-written release.

With --archive, after cpack has packed the release, it writes the SBOM of
the archive itself beside it (`shipped.archive_evidence`).
"""
import argparse
import datetime
import os
import struct
import sys
import tempfile

from . import (claims, documents, evidence, files, formats, host, shipped,
               signing as signing_side)
from .errors import Kind, Refusal
from .pe import PeFormatError, PeImage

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


def write(arguments):
    build = files.read_json(arguments.build)
    source = os.path.abspath(arguments.source)
    commit, source_folder, changes = host.source_state(source)
    installed = None if commit else installed_source_state(source)
    if installed:
        # A package installed from a commit, whose files are that commit's.
        commit, source_folder, changes, commit_time = installed

    launchers = []
    items = arguments.launchers
    for settings_path, options_path, exe in zip(items[0::3], items[1::3], items[2::3]):
        launcher = files.read_json(settings_path)
        launcher["icon_from_this_project"] = launcher["icon_from_this_project"] == "true"
        launcher["options"] = host.build_options(options_path, source, build["binary_dir"])
        # What the launcher's code is made of, as the check after its link
        # traced it (check-code-origins), beside its settings.
        launcher["code"] = files.read_json(os.path.join(os.path.dirname(settings_path),
                                                   "code-origins.json"))
        launcher["project_version"] = formats.PROJECT_VERSION
        shipped = files.read_bounded(exe, documents.MAX_EXECUTABLE_BYTES, exe, Kind.IMAGE)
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
    build_files = host.build_files(build, [launcher["code"] for launcher in launchers],
                                   signing, source)
    dependencies = host.package_dependencies(signing, build_files)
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
            evidence_files = shipped.evidence_files(
                [(launcher["file_name"], launcher["shipped_sha256"]) for launcher in launchers],
                payload, bom, licence_sha256, signer)
        finally:
            if signer:
                signer.close()
    output = arguments.output
    os.makedirs(output, exist_ok=True)
    for name in shipped.SIGNED_FILES:
        if name not in evidence_files and os.path.exists(os.path.join(output, name)):
            os.remove(os.path.join(output, name))  # from a build that signed
    for name, data in evidence_files.items():
        files.write_whole(os.path.join(output, name), data)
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


def write_archive(arguments):
    """release-evidence --archive: the SBOM of a packed release, beside it."""
    shipped.archive_evidence(arguments.archive, arguments.output,
                     signing_side.Identity.from_arguments(arguments))
    return 0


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
        for line in refusal.log:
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
    for name in [formats.SUMS, *shipped.SIGNED_FILES]:
        path = os.path.join(arguments.output, name)
        if os.path.exists(path):
            os.remove(path)
    return (f"; the signed launchers ({', '.join(removed) or 'none left'}) and the previous "
            "evidence are removed: nothing is left to install")
