"""The tools' command lines, but verify-release's (verify.py): for each
tool of tools/, its main, which reads its arguments, runs its work
through `exits.run` (the one way every tool ends, with the statuses of
its table) and says what it did. The work itself is the modules'.

Each main imports the modules of its work when it runs, so that a tool
loads nothing another tool needs: the build runs check-icon and
ascii-address while it configures, with whatever Python finds, and they
need no signing library.
"""
import argparse
import contextlib
import os
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING

from . import exits
from .errors import Kind, Refusal

if TYPE_CHECKING:
    from . import after_build, signing


def _one_argument(argv: Sequence[str] | None, usage: str) -> str:
    """The one operand of a tool that takes one, as given (a value that
    begins with "-" is a value, not an option)."""
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        raise Refusal(Kind.USAGE, f"usage: {usage}")
    return argv[0]


def check_icon(argv: Sequence[str] | None = None) -> int:
    """tools/check-icon: why a file is not a launcher's icon, on one line,
    or nothing when it is one."""
    from . import icon

    def work() -> int:
        path = _one_argument(argv, "check-icon PNG")
        try:
            with open(path, "rb") as file:
                data = file.read(icon.MAX_BYTES + 1)
        except OSError as error:
            print(f"it cannot be read ({os.strerror(error.errno) if error.errno else error})")
            return exits.OK
        said = icon.problem(data)
        if said:
            print(said)
        return exits.OK
    return exits.run("check-icon", work)


def ascii_address(argv: Sequence[str] | None = None) -> int:
    """tools/ascii-address: the ASCII form of an address that holds other
    characters, or an empty line when it has none."""
    from . import formats

    def work() -> int:
        print(formats.ascii_address(_one_argument(argv, "ascii-address ADDRESS")))
        return exits.OK
    return exits.run("ascii-address", work)


def check_code_origins(argv: Sequence[str] | None = None) -> int:
    """tools/check-code-origins: every byte of a launcher's code traced;
    FOUND, one line each, for what is not."""
    from . import code_check, files

    parser = argparse.ArgumentParser(
        prog="check-code-origins",
        description="Traces every byte of a launcher's code, through its twin built with "
                    "line tables, to this project or to a package whose code the SBOM lists.")
    parser.add_argument("--image", required=True, help="the launcher as linked")
    parser.add_argument("--twin", required=True, help="its twin, with line tables")
    parser.add_argument("--map", required=True, help="the twin's LLD map")
    parser.add_argument("--build", required=True, help="the build folder the link ran in")
    parser.add_argument("--libgcc", help="the compiler's support library")
    parser.add_argument("--output", help="where to write the trace (JSON)")
    parser.add_argument("--sbom", help="a release's SBOM, which must list what the trace finds")
    parser.add_argument("--target", help="the launcher's target, with --sbom")
    parser.add_argument("--target-name", help="the launcher's target, for the trace")
    parser.add_argument("--link-inputs", help="the twin's link's --reproduce archive")
    arguments = parser.parse_args(argv)
    if bool(arguments.sbom) != bool(arguments.target):
        parser.error("--sbom and --target go together")

    def work() -> int:
        written, problems = code_check.check(arguments)
        if arguments.sbom and not problems:
            problems = code_check.sbom_problems(written, files.read_json(arguments.sbom),
                                                arguments.target)
        for problem in problems:
            print("FAIL: " + problem)
        if problems:
            return exits.FOUND
        if arguments.output:
            code_check.write_trace(arguments.output, written)
        print(code_check.summary(written))
        return exits.OK
    return exits.run("check-code-origins", work,
                     line=lambda failure: f"FAIL: cannot check: {failure.message}")


def sign(argv: Sequence[str] | None = None) -> int:
    """tools/sign: a launcher signed in place; removed when anything
    fails."""
    from . import signing

    given = sys.argv[1:] if argv is None else argv
    if len(given) == 2 and given[0] == "--new-build":
        folder = given[1]
        return exits.run("sign", lambda: _new_build(folder))
    parser = argparse.ArgumentParser(
        prog="sign", description="Signs a launcher in place with Authenticode (SHA-256), has "
                                 "the signature timestamped when a service is named, and "
                                 "judges the result by the verifier's rules before it "
                                 "replaces the file.")
    parser.add_argument("exe")
    parser.add_argument("--description", required=True)
    parser.add_argument("--url", required=True)
    signing.add_arguments(parser)
    parser.add_argument("--timestamp-url", default="")
    parser.add_argument("--timestamp-timeout", type=signing.timestamp_timeout,
                        default=signing.DEFAULT_TIMESTAMP_TIMEOUT)
    signing.add_judge_arguments(parser)
    parser.add_argument("--build-signing", default="",
                        help="the build's signing folder: one launcher at a time, one PIN try")
    arguments = parser.parse_args(argv)

    def work() -> int:
        identity = signing.Identity.from_arguments(arguments)
        if not identity:
            raise Refusal(Kind.USAGE, "no signing identity is given")
        judge = signing.Judge.from_arguments(arguments)
        build = signing.BuildSigning(arguments.build_signing, longest) \
            if arguments.build_signing else None
        with build.turn() if build else contextlib.nullcontext(), \
                exits.deadline(longest, late):
            notes = signing.sign_executable(arguments.exe, arguments.description,
                                            arguments.url, identity, arguments.timestamp_url,
                                            arguments.timestamp_timeout, judge)
        print(f"signed {arguments.exe}" + "".join(f"; {note}" for note in notes))
        return exits.OK

    # One launcher's signing, and its wait for the one before it, end in
    # this time, whatever a token or a service does.
    longest = signing.TURN_SECONDS + arguments.timestamp_timeout

    def undo(_: exits.Failure) -> str:
        # Whatever it was, no launcher is left: the build stops, and links
        # it again next time.
        if os.path.exists(arguments.exe):
            os.remove(arguments.exe)
        return f"; {arguments.exe} is removed, unsigned"

    def late() -> str:
        return (f"signing failed: it did not end within {longest} seconds (a token or a "
                f"timestamp service that does not answer?){undo(exits.Failure(None, ''))}")
    return exits.run("sign", work, undo=undo,
                     line=lambda failure: f"signing failed: {failure.message}")


def _new_build(folder: str) -> int:
    from . import signing

    signing.BuildSigning(folder).new_build()
    return exits.OK


def release_evidence(argv: Sequence[str] | None = None) -> int:
    """tools/release-evidence: the evidence of a build's launchers, or
    (--archive) the SBOM of a packed release."""
    from . import formats, release_evidence as evidence, shipped, signing

    parser = argparse.ArgumentParser(
        prog="release-evidence",
        description="The release evidence of a build's launchers; or, with --archive, the "
                    "SBOM of the packed release, beside it.")
    parser.add_argument("--output", required=True)
    parser.add_argument("--archive", help="a packed release: write its SBOM into --output")
    for option in ["--source", "--build"]:
        parser.add_argument(option)
    signing.add_arguments(parser)
    parser.add_argument("launchers", nargs="*")
    arguments = parser.parse_args(argv)
    if arguments.archive:
        if arguments.launchers or arguments.source or arguments.build:
            parser.error("--archive takes no launchers, --source or --build")
    else:
        if not arguments.source or not arguments.build:
            parser.error("--source and --build are required")
        if not arguments.launchers or len(arguments.launchers) % 3:
            parser.error("launchers come as SETTINGS OPTIONS EXE triples")
    launchers = list(zip(arguments.launchers[0::3], arguments.launchers[1::3],
                         arguments.launchers[2::3]))

    def work() -> int:
        identity = signing.Identity.from_arguments(arguments)
        if arguments.archive:
            shipped.archive_evidence(arguments.archive, arguments.output, identity)
            return exits.OK
        for note in evidence.write(os.path.abspath(arguments.source), arguments.build,
                                   arguments.output, launchers, identity):
            print(f"release-evidence: {note}", file=sys.stderr)
        return exits.OK

    def undo(_: exits.Failure) -> str:
        """After a failed evidence step of a build that signs, the launchers
        it signed and the previous evidence are taken away, so that
        nothing installs with sums that are not its own (the build links
        and signs them again next time)."""
        if arguments.archive or not any([arguments.sign_pkcs12, arguments.sign_key,
                                         arguments.sign_pkcs11_uri]):
            return ""
        removed = []
        for _, _, exe in launchers:
            if os.path.exists(exe):
                os.remove(exe)
                removed.append(os.path.basename(exe))
        for name in [formats.SUMS, *shipped.SIGNED_FILES]:
            path = os.path.join(arguments.output, name)
            if os.path.exists(path):
                os.remove(path)
        return (f"; the signed launchers ({', '.join(removed) or 'none left'}) and the "
                "previous evidence are removed: nothing is left to install")
    return exits.run("release-evidence", work, undo=undo)


def _unchanged(failure: exits.Failure) -> str:
    """What a tool that writes each file whole, and only once everything
    held, says of the tree after a failure."""
    if failure.kind is None:
        return ("; what was written before it stays, each file whole: run it again once "
                "that is mended")
    return "" if failure.written else "; nothing was changed"


def _taken(me: str, tree: "after_build.Tree", identity: "signing.Identity",
           archives: list[str]) -> None:
    print(f"{me}: the evidence in {tree.evidence} names the signed files and is signed with "
          f"{identity}")
    for archive in archives:
        print(f"{me}: packed {archive} again, with its SBOM beside it")


def sign_after_build(argv: Sequence[str] | None = None) -> int:
    """tools/sign-after-build: launchers signed elsewhere taken back into
    the release."""
    from . import after_build, signing

    me = "sign-after-build"
    parser = argparse.ArgumentParser(
        prog=me,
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

    def work() -> int:
        identity = signing.Identity.from_arguments(arguments)
        judge = signing.Judge.from_arguments(arguments)
        tree = after_build.Tree(os.path.abspath(arguments.tree))
        archives, notes = after_build.take_signed(tree, arguments.signed, identity,
                                                  arguments.signed_by, judge)
        for path in arguments.signed:
            # What was not checked, as the build's signing says it.
            print(f"{me}: took {path}" + "".join(f"; {note}" for note in notes[path]))
        _taken(me, tree, identity, archives)
        return exits.OK
    return exits.run(me, work, undo=_unchanged)


def sign_with_service(argv: Sequence[str] | None = None) -> int:
    """tools/sign-with-service: launchers signed by a service that signs a
    digest, in two steps (export, attach)."""
    from . import after_build, signing, signing_service

    me = "sign-with-service"
    parser = argparse.ArgumentParser(
        prog=me,
        description="Signs a release's launchers through a signing service that takes only a "
                    "digest: export what it must sign, then attach what it gave back.")
    steps = parser.add_subparsers(dest="command", required=True)
    exporting = steps.add_parser("export", help="write each launcher's digest to sign")
    attaching = steps.add_parser("attach", help="attach the service's signatures and take the "
                                                "launchers into the release")
    for step in [exporting, attaching]:
        step.add_argument("tree", help="the build tree, or the install tree")
        step.add_argument("folder", help="where the digests and the signatures are")
        step.add_argument("--signed-by", required=True,
                          help="the certificate (PEM, with its intermediates) of the "
                               "service's key")
    signing.add_arguments(attaching)
    attaching.add_argument("--timestamp-url", default="",
                           help="an RFC 3161 timestamp service to stamp each signature")
    attaching.add_argument("--timestamp-timeout", type=signing.timestamp_timeout,
                           default=signing.DEFAULT_TIMESTAMP_TIMEOUT)
    signing.add_judge_arguments(attaching)
    arguments = parser.parse_args(argv)

    def work() -> int:
        tree = after_build.Tree(os.path.abspath(arguments.tree))
        if arguments.command == "export":
            for path in signing_service.export(tree, arguments.folder, arguments.signed_by):
                print(f"{me}: wrote {path}: have the service sign its digest, and put the "
                      "signature it gives back (bytes) in the signature_file it names")
            return exits.OK
        identity = signing.Identity.from_arguments(arguments)
        judge = signing.Judge.from_arguments(arguments)
        archives, notes = signing_service.attach(
            tree, arguments.folder, arguments.signed_by, identity, judge,
            arguments.timestamp_url, arguments.timestamp_timeout)
        for path, said in notes.items():
            print(f"{me}: signed {os.path.basename(path)}" +
                  "".join(f"; {note}" for note in said))
        _taken(me, tree, identity, archives)
        return exits.OK
    return exits.run(me, work, undo=_unchanged)
