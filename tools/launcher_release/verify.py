"""tools/verify-release: checks a released launcher against its
provenance by building it again. Its command line, the options made
absolute and checked as usage before any work; its one way out, through
exits.run, every run ending with its verdict line (a signal too); the
steps are in `steps`, the report in `report`.
"""
import argparse
import contextlib
import os
import signal
import sys
import threading
from types import FrameType
from typing import Iterator, NoReturn, Sequence, TextIO

from . import debian_archive, exits, formats, rebuild, report, steps, toolroot, workspace
from .display import VERDICT_PREFIX, guarded, shown
from .errors import Kind, Refusal, ReleaseError

# The status of a run that gives no verdict but NOT VERIFIED.
NOT_VERIFIED = exits.REFUSED


class _Parser(argparse.ArgumentParser):
    """argparse, whose mistakes end as every other run does: one line on
    standard error and a verdict line, with status 2 (not argparse's own
    exit)."""

    def error(self, message: str) -> NoReturn:
        raise Refusal(Kind.USAGE, f"{message} (see --help)")


# The arguments that name files: made absolute before anything else runs,
# so that no step depends on the folder it runs in.
_PATHS = ("provenance", "executable", "icon", "certificate", "evidence_certificate", "ca_file",
          "tsa_ca_file", "sbom", "work_in", "trust_signers", "trust_keyring",
          "toolchain_keyring")


def toolchain_from(arguments: argparse.Namespace) -> toolroot.Sources:
    """Where the toolchain's packages come from (toolroot.Sources), as the
    options name them; refuses (Kind.USAGE) an archive that is not an
    http or https address, a suite that is not a suite's name, a folder
    that is not one, or a made toolchain without the sandbox."""
    folders = tuple(os.path.abspath(folder) for folder in arguments.toolchain_folder or ())
    for folder in folders:
        if not os.path.isdir(folder):
            raise Refusal(Kind.USAGE, f"--toolchain-folder {shown(folder)} is not a folder")
    archives = []
    for address, *suites in arguments.toolchain_archive or ():
        for suite in suites:
            if not debian_archive.SUITE.fullmatch(suite):
                raise Refusal(Kind.USAGE, f"{shown(suite)} is not the name of a suite of "
                                          f"{shown(address)}")
        archives.append((debian_archive.archive_address(address), tuple(suites)))
    accepted = tuple(arguments.accept_no_digest or ())
    for name in accepted:
        if not formats.DEBIAN_NAME.fullmatch(name):
            raise Refusal(Kind.USAGE, f"--accept-no-digest {shown(name)} is not a Debian "
                                      "package's name")
    keyring = arguments.toolchain_keyring or debian_archive.DEFAULT_KEYRING
    sources = toolroot.Sources(folders, tuple(archives), keyring, accepted)
    if not sources.named:
        if accepted or arguments.toolchain_keyring:
            raise Refusal(Kind.USAGE, "--accept-no-digest and --toolchain-keyring need "
                                      "--toolchain-folder or --toolchain-archive")
        return sources
    if arguments.no_sandbox:
        raise Refusal(Kind.USAGE, "a toolchain made from the packages is used only in the "
                                  "sandbox: give no --no-sandbox with --toolchain-folder or "
                                  "--toolchain-archive")
    if archives and not os.path.isfile(keyring):
        raise Refusal(Kind.USAGE, f"the keyring {shown(keyring)} for Debian's index is not a "
                                  "file")
    return sources


def _seconds(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 24 * 3600:
        raise argparse.ArgumentTypeError("must be a whole number of seconds from 1 to 86400")
    return int(text)


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = _Parser(
        prog="verify-release",
        description="Checks a released launcher against its provenance by building it again.")
    parser.add_argument("provenance", help="provenance.intoto.json, or provenance.dsse.json")
    parser.add_argument("executable")
    trust = parser.add_argument_group(
        "the root of trust for the source (at least one is required)")
    trust.add_argument("--trust-ref", action="append", metavar="REF",
                       help="a full ref name of this clone (e.g. refs/tags/v1.2.0) whose own "
                            "commit (a tag's target, a branch's tip) must be the release's; "
                            "may be given more than once")
    trust.add_argument("--trust-signers", metavar="FILE",
                       help="an SSH allowed-signers file: a tag that points at the release's "
                            "commit must be signed with one of its keys")
    trust.add_argument("--trust-keyring", metavar="FILE",
                       help="OpenPGP public keys: a tag that points at the release's commit "
                            "must be signed with one of them")
    trust.add_argument("--trust-ancestors", action="store_true",
                       help="accept any commit a --trust-ref reaches, not only the ref's own "
                            "commit (for a whole branch you trust); the verdict says how far "
                            "below the ref the commit is")
    trust.add_argument("--keys-at-tag-date", action="store_true",
                       help="judge the keys that sign tags at each tag's own date, which its "
                            "signer wrote, not at the time of verifying (for old releases "
                            "whose keys have since expired or been retired)")
    parser.add_argument("--source-folder", default="", metavar="DIR",
                        help="the folder of the commit the release was built from, when it is "
                             "not the top of the commit")
    parser.add_argument("--rebuild-timeout", type=_seconds, default=rebuild.DEFAULT_TIMEOUT,
                        metavar="SECONDS",
                        help="how long the rebuild may take before it is ended "
                             f"(by default {rebuild.DEFAULT_TIMEOUT})")
    parser.add_argument("--target", help="which launcher of the provenance this is")
    parser.add_argument("--icon", help="the launcher's icon, when it is not this project's "
                                       "(by default, the executable's own icon resource)")
    parser.add_argument("--certificate",
                        help="the signing certificate (PEM): the provenance must be an envelope "
                             "it signed, and every Authenticode signature must be by it")
    parser.add_argument("--evidence-certificate", metavar="PEM",
                        help="the certificate (PEM) of the key that signed the evidence, when "
                             "it is not --certificate's (an evidence key of its own): the "
                             "provenance, and the SBOM, must be envelopes it signed")
    parser.add_argument("--ca-file", help="CA certificates (PEM): every Authenticode "
                                          "signature must chain to them at its signing time")
    parser.add_argument("--tsa-ca-file", help="CA certificates (PEM) of the timestamp signers "
                                              "trusted to say when a signature was made (by "
                                              "default those of --ca-file)")
    parser.add_argument("--sbom", help="the release's SBOM, checked against the statement and "
                                       "the rebuild")
    parser.add_argument("--work-in", help="where the private work folder is made (by default "
                                          "the system's temporary folder); it must be a folder "
                                          "that no one else may change")
    parser.add_argument("--no-sandbox", action="store_true",
                        help="rebuild without bubblewrap's sandbox, where none can be made; "
                             "the verdict says so")
    made = parser.add_argument_group(
        "the toolchain made from the provenance's packages (by default the rebuild uses "
        "this machine's)")
    made.add_argument("--toolchain-folder", action="append", metavar="DIR",
                      help="a folder of .debs (an apt cache such as /var/cache/apt/archives, "
                           "or a mirror's copy): each package's .deb, found by its path in "
                           "the archive, that path's file name or apt's name for it, is taken "
                           "when its SHA-256 is the one the provenance records; may be given "
                           "more than once, and is looked in before any archive")
    made.add_argument("--toolchain-archive", action="append", nargs="+",
                      metavar=("ADDRESS", "SUITE"),
                      help="a Debian archive (a mirror, or a snapshot such as "
                           "https://snapshot.debian.org/archive/debian/20250701T000000Z/) and "
                           "the suites to read of it (by default the provenance's codename "
                           "and its -updates, or its -security on a security archive): a "
                           "package is fetched only as Debian's signed index lists it, with "
                           "the digest the provenance records; may be given more than once")
    made.add_argument("--toolchain-keyring", metavar="FILE",
                      help="the OpenPGP keys (a keyring as gpg --export writes it) that sign "
                           "Debian's index (by default "
                           f"{debian_archive.DEFAULT_KEYRING})")
    made.add_argument("--accept-no-digest", action="append", metavar="PACKAGE",
                      help="take this package, of which the provenance records no digest, "
                           "all the same (from an archive, as Debian's index lists it; from "
                           "a folder, by its name alone); the verdict says so")
    arguments = parser.parse_args(argv)
    # "." is the top of the commit, as the provenance's "" is.
    if arguments.source_folder in (".", "./"):
        arguments.source_folder = ""
    for name in _PATHS:
        if getattr(arguments, name) is not None:
            setattr(arguments, name, os.path.abspath(getattr(arguments, name)))
    return arguments


class Ended(ReleaseError):
    """The run was ended from outside (SIGTERM, SIGHUP) before its verdict."""


@contextlib.contextmanager
def ending_on_signals() -> Iterator[None]:
    """While it holds, SIGTERM and SIGHUP end the run as an error does,
    through every step's own ending: what the rebuild started is ended
    with it and the private folder removed, rather than left running, as
    the rebuild's user, after the verifier is gone."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def end(number: int, _: FrameType | None) -> None:
        raise Ended(f"ended by {signal.Signals(number).name} before a verdict")
    previous = {number: signal.signal(number, end) for number in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def main(argv: Sequence[str] | None = None) -> int:
    with ending_on_signals():
        return _main(argv)


def _main(argv: Sequence[str] | None) -> int:
    def say(line: str, stream: TextIO = sys.stdout) -> None:
        print(guarded(line), file=stream)

    work: workspace.Workspace | None = None

    def verifying() -> int:
        nonlocal work
        arguments = parse_arguments(argv)
        toolchain = toolchain_from(arguments)
        work = workspace.Workspace(arguments.work_in)
        return report.report(*steps.verify(arguments, work, toolchain), say)

    def could_not_verify(failure: exits.Failure) -> str:
        kind = f" ({failure.kind.value})" if failure.kind else ""
        return f"verify-release: could not verify{kind}: {failure.message}"

    def not_verified(failure: exits.Failure) -> str:
        return f"{VERDICT_PREFIX}NOT VERIFIED ({failure.kind.value if failure.kind else 'error'})"

    try:
        # Every way the run ends but --help ends with a verdict line: a
        # fault of the verifier's own too, which Python's own ending,
        # status 1, would have read as DIFFERENT.
        return exits.run("verify-release", verifying, line=could_not_verify,
                         last_line=not_verified, say=say)
    finally:
        if work is not None:
            work.remove()
