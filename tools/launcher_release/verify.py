"""Checks a released launcher against its provenance by building it again
(tools/verify-release).

What it trusts, who controls what, and how each of its principles is
kept is written once, in docs/verifying.md ("The verifier's threat
model"); change the code and that section together.

The steps, in order, each a function (`verify` says what each does):
the root of trust the user names (source.require_named); read_claim;
pick_launcher; check_settings; read_sbom; judgement.read_executable and
judgement.check_signatures; take_source; take_icon; with
--toolchain-folder or --toolchain-archive, toolroot.make, the root the
sandbox then has as its system; rebuild.rebuild, in the sandbox;
verdict.decide. `report` prints the verdict; `main` ends
every run with its verdict line.
"""
import argparse
import contextlib
import json
import os
import signal
import sys
import threading

from . import (authenticode, claims, debian_archive, documents, dsse, exits, files, formats,
               judgement, processes, rebuild, sandbox, source, toolroot, verdict, workspace)
from .authenticode import AuthenticodeError
from .display import VERDICT_PREFIX, guarded, shown
from .errors import Kind, Refusal, ReleaseError
from .openssl import OpenSsl
from .pe import PeFormatError

# The verifier's own clone: the folder above tools/.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MATCH, DIFFERENT, NOT_VERIFIED = exits.OK, exits.FOUND, exits.REFUSED


class Claim:
    def __init__(self, statement, enveloped, envelope_verified):
        self.statement = statement
        self.enveloped = enveloped
        self.envelope_verified = envelope_verified


def read_certificate(path):
    """The --certificate, a PEM certificate, or None."""
    if path is None:
        return None
    text = files.read_bounded(path, 1 << 20, "the certificate " + shown(path), Kind.USAGE)
    try:
        return authenticode.read_pem_certificate(text.decode("ascii", "replace"))
    except AuthenticodeError as error:
        raise Refusal(Kind.USAGE, f"the certificate {shown(path)} is {error}") from None


def read_claim(path, certificate, openssl):
    """The statement, bare or in a DSSE envelope, parsed whole; with a
    certificate, whether the envelope's signature is by its key."""
    what = "the provenance " + shown(path)
    document = documents.load_json(files.read_bounded(
        path, documents.MAX_DOCUMENT_BYTES, what, Kind.DOCUMENT), what)
    enveloped, verified = dsse.is_envelope(document), None
    if enveloped:
        payload, signatures = dsse.parse(document, what)
        if certificate is not None:
            verified = dsse.verifies(openssl, certificate.pem(), payload, signatures)
        document = documents.load_json(payload, what + " (its payload)")
    return Claim(claims.parse_statement(document, what), enveloped, verified)


def pick_launcher(statement, executable, target):
    """The launcher of the provenance that this executable is: --target, or
    the only one, or the one of the executable's file name."""
    launchers = statement.launchers
    if target is not None:
        chosen = [entry for entry in launchers if entry.target == target]
    elif len(launchers) == 1:
        chosen = launchers
    else:
        name = os.path.basename(executable).lower()
        chosen = [entry for entry in launchers if entry.file_name.lower() == name]
    if len(chosen) != 1:
        names = ", ".join(shown(entry.target) for entry in launchers)
        raise Refusal(Kind.USAGE, f"say which launcher of the provenance this is with --target "
                                  f"({names})")
    return chosen[0]


def check_settings(statement, launcher, work):
    """This clone's rules, as the build applies them, on the launcher's
    settings; the values travel in a file, never on a command line."""
    values = os.path.join(work, "settings-to-check.json")
    with open(values, "w", encoding="utf-8") as file:
        json.dump([{"SITE_ADDRESS": launcher.site_address, "PRODUCT_NAME": launcher.product_name,
                    "COMPANY_NAME": launcher.company_name, "FILE_NAME": launcher.file_name,
                    "CONTACT": launcher.contact, "SOURCE_REPOSITORY": statement.source_repository,
                    "DOWNLOAD_URL": statement.download_url, "FLAGS": launcher.flags}],
                  file, ensure_ascii=False)
    checked = processes.run([processes.find("cmake"), "-DSETTINGS_FILE=" + values, "-P",
                             os.path.join(ROOT, "cmake", "check-settings.cmake")],
                            processes.fixed_environment(work))
    if checked.returncode != 0:
        problems = [line.split(" ", 2)[2] for line in checked.stderr.splitlines()
                    if line.startswith("refused: ") and line.count(" ") >= 2]
        if not problems:
            raise Refusal(Kind.SETTINGS,
                          "this clone's rules could not be applied to the provenance's settings")
        raise Refusal(Kind.SETTINGS, "the provenance's settings break the build's rules: " +
                      "; ".join(problems))


def read_sbom(path, certificate, openssl):
    """The --sbom, bare or as an in-toto statement in a DSSE envelope, parsed
    whole; (the SBOM, whether it came enveloped, whether a certificate's
    key signed the envelope)."""
    if path is None:
        return None, False, None
    what = "the SBOM " + shown(path)
    document = documents.load_json(files.read_bounded(
        path, documents.MAX_DOCUMENT_BYTES, what, Kind.DOCUMENT), what)
    if not dsse.is_envelope(document):
        return claims.parse_sbom(document, what), False, None
    payload, signatures = dsse.parse(document, what)
    verified = (dsse.verifies(openssl, certificate.pem(), payload, signatures)
                if certificate is not None else None)
    statement = documents.load_json(payload, what + " (its payload)")
    return claims.parse_sbom_statement(statement, what), True, verified


def take_source(clone, statement, work, roots, folder=""):
    """The commit's tree, written by the verifier into `work`; gives how
    the commit is trusted (what the user named, that names it) and the
    project's folder in the tree. The folder built is the top of the
    commit unless the user named another (`folder`, --source-folder): a
    commit may hold more than one copy of the project, and which one the
    release was built from is the user's to accept."""
    if statement.source_folder != folder:
        said = f"the folder {shown(folder)}" if folder else "the top of the commit"
        raise Refusal(Kind.SOURCE, f"the provenance names the folder "
                                   f"{shown(statement.source_folder or '.')} of commit "
                                   f"{statement.commit}, not {said}; give --source-folder "
                                   f"{shown(statement.source_folder or '.')} if that copy of "
                                   "the project is the one you trust")
    trust = clone.trusted(statement.commit, roots)
    tree = os.path.join(work, "source")
    clone.extract(statement.commit, tree)
    project = os.path.join(tree, *statement.source_folder.split("/")) \
        if statement.source_folder else tree
    # A link in the tree must not lead the build elsewhere.
    if not _inside(project, tree) or not os.path.isfile(os.path.join(project, "CMakeLists.txt")):
        raise Refusal(Kind.SOURCE, f"commit {statement.commit} has no source of this project "
                                   f"at {shown(statement.source_folder)}")
    return trust, os.path.realpath(project)


# Where a launcher keeps its icon: the ICON resource 1, language neutral.
ICON_RESOURCE = (3, 1, 0)


def take_icon(launcher, project, given, work, image):
    """The icon, checked by its SHA-256, copied under the verifier's name;
    and where it came from, for the verdict. It is the file the user gave
    (--icon), else this project's own that the provenance names, else the
    executable's own icon resource (`image`, a pe.PeImage): the PNG stream
    the build put there, byte for byte, which the rebuild then binds as
    it binds a given file."""
    if given is not None:
        what = "the icon " + shown(given)
        data = files.read_bounded(given, documents.MAX_EXECUTABLE_BYTES, what, Kind.USAGE)
        source = f"the file {shown(given)} you gave"
    elif launcher.icon.from_this_project:
        path = os.path.join(project, *launcher.icon.name.split("/"))
        if not _inside(path, project):
            raise Refusal(Kind.SOURCE, f"the icon {shown(launcher.icon.name)} leads out of the "
                                       "source")
        what = "the icon " + shown(path)
        data = files.read_bounded(path, documents.MAX_EXECUTABLE_BYTES, what, Kind.USAGE)
        source = f"this project's {shown(launcher.icon.name)}, from the commit"
    else:
        what = "the executable's icon resource"
        try:
            data = image.resource(*ICON_RESOURCE)
        except PeFormatError as error:
            raise Refusal(Kind.USAGE, f"the icon {shown(launcher.icon.name)} is not part of "
                                      f"this project, and the executable's own cannot be "
                                      f"taken ({error}); give it with --icon") from None
        source = ("the executable's own icon resource (ICON 1), as no --icon was given; its "
                  "SHA-256 is the provenance's, and the rebuild binds it")
    if documents.sha256_bytes(data) != launcher.icon.sha256:
        raise Refusal(Kind.USAGE, f"{what} is not the icon {shown(launcher.icon.name)} of the "
                                  "provenance (its SHA-256 differs)")
    folder = os.path.join(work, "icon")
    os.mkdir(folder)
    icon = os.path.join(folder, rebuild.ICON_NAME)
    with open(icon, "wb") as file:
        file.write(data)
    return icon, source


def _inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder + os.sep)


def verify(arguments, work):
    """Verifies `arguments.executable` against `arguments.provenance`, in
    `work` (a workspace.Workspace: private, empty, held), in these steps:

    0. the root of trust for the source: the user must name one.
    1. read_claim: the provenance, bare or enveloped, parsed whole; with
       --certificate (or --evidence-certificate), the envelope's signature
       checked in process (openssl.OpenSsl.verifies).
    2. pick_launcher: which of its launchers the executable is.
    3. check_settings: that launcher's settings, by this clone's rules.
    4. read_sbom: the --sbom, bare or enveloped, parsed whole; with
       --certificate (or --evidence-certificate), its envelope's signature
       checked.
    5. judgement.read_executable: the PE image, its certificate table and
       every signature in it, parsed; judgement.check_signatures: each
       one's digests, its signer's signature (in process), its timestamp
       (judgement.check_timestamp), and at its signing time its signer
       against --certificate and --ca-file.
    6. take_source: the folder the user allows; the commit, the one named
       by what the user trusts; its tree written out by the verifier.
    7. take_icon: the icon, by its SHA-256: --icon, this project's, or
       the executable's own icon resource.
    8. toolroot.make, with --toolchain-folder or --toolchain-archive: the
       root made from the packages the provenance names, each .deb checked
       before any is unpacked; the sandbox then has it as its system.
       rebuild.rebuild: the launcher built again with the claim's
       settings, in the sandbox, within --rebuild-timeout.
    9. verdict.decide: the findings and notes, from the facts alone.

    The certificates are read first, and --ca-file and --tsa-ca-file
    must be files. Steps 0 to 7 run no code of the commit, and the private
    folder is checked to be the one made before each step that trusts
    what it holds. When a certificate for the evidence is given
    (--evidence-certificate, else --certificate) and the provenance is not
    an envelope it signed, nothing it says is trusted: the run goes no
    further than step 5, and gives that finding. Gives the facts and the
    verdict.
    """
    roots = source.TrustRoots(tuple(arguments.trust_ref or ()), arguments.trust_signers,
                              arguments.trust_keyring, ancestors=arguments.trust_ancestors,
                              at_tag_date=arguments.keys_at_tag_date)
    source.require_named(roots)
    path = work.path
    openssl = OpenSsl(path)
    certificate = read_certificate(arguments.certificate)
    # The envelopes' key: the evidence's own when it has one (a digest-only
    # signing service holds the code-signing key), else the certificate's.
    evidence_certificate = read_certificate(arguments.evidence_certificate) or certificate
    tsa_ca_file = arguments.tsa_ca_file
    for option, given in [("CA file", arguments.ca_file), ("timestamp CA file", tsa_ca_file)]:
        if given is not None and not os.path.isfile(given):
            raise Refusal(Kind.USAGE, f"the {option} {shown(given)} is not a file")
    toolchain_sources = toolchain_from(arguments)
    # The sandbox is made (or refused) before anything is read: a machine
    # that cannot confine the rebuild says so at once.
    confinement = sandbox.Sandbox(work, confined=not arguments.no_sandbox)

    claim = read_claim(arguments.provenance, evidence_certificate, openssl)
    statement = claim.statement
    launcher = pick_launcher(statement, arguments.executable, arguments.target)
    work.check()
    check_settings(statement, launcher, path)
    bom, sbom_enveloped, sbom_verified = read_sbom(arguments.sbom, evidence_certificate,
                                                   openssl)
    executable = judgement.read_executable(arguments.executable)
    checks = judgement.check_signatures(executable, openssl, certificate, arguments.ca_file,
                                        tsa_ca_file)
    facts = verdict.Facts(
        claim=statement, launcher=launcher, trust=None, shipped_name=executable.name,
        shipped=executable.image.data, unsigned=executable.image.unsigned(),
        checksum_offset=executable.image.checksum_offset, signed=executable.image.signed,
        rebuilt=None, table_problem=executable.table_problem, signatures=checks,
        certificate=arguments.certificate, evidence_certificate=arguments.evidence_certificate,
        ca_file=arguments.ca_file, tsa_ca_file=tsa_ca_file,
        enveloped=claim.enveloped, envelope_verified=claim.envelope_verified, sbom=bom,
        sbom_enveloped=sbom_enveloped, sbom_verified=sbom_verified,
        confined=confinement.confined, rebuild_user=confinement.user,
        toolchain_keyring=toolchain_sources.keyring if toolchain_sources.archives else None)
    if verdict.may_rebuild(evidence_certificate is not None, claim.enveloped,
                           claim.envelope_verified,
                           bom is not None, sbom_enveloped, sbom_verified):
        work.check()
        clone = source.Clone(ROOT, path)
        # The source and the icon go in the rebuild's own part of the
        # private folder, the one folder its sandbox holds.
        facts.trust, project = take_source(clone, statement, confinement.folder, roots,
                                           arguments.source_folder)
        work.check()
        icon, facts.icon_source = take_icon(launcher, project, arguments.icon,
                                            confinement.folder, executable.image)
        if toolchain_sources.named:
            work.check()
            facts.toolchain = toolroot.make(statement, toolchain_sources, work, confinement)
            confinement.use_root(facts.toolchain.root)
        facts.rebuilt = rebuild.rebuild(project, rebuild.settings(statement, launcher, icon),
                                        work, confinement, arguments.rebuild_timeout,
                                        statement.source_date_epoch)
    return facts, verdict.decide(facts)


def report(facts, decided, say):
    """The verdict, as people read it: what was found and noted, what was
    compared and trusted, what the release only claims, and last the
    verdict line."""
    launcher, commit = facts.launcher, facts.claim.commit
    for note in decided.notes:
        say("  " + note)
    for finding in decided.findings:
        say(f"DIFFERENT ({finding.kind.value}): {finding.text}")
        for detail in finding.details:
            say("    " + detail)
    if facts.rebuilt is None:
        say("  Not rebuilt: the evidence is not in envelopes signed with the given "
            "certificate, so nothing it names was run.")
    else:
        who = (f"as a user of its own (uid {facts.rebuild_user[0]}, which no account has), "
               "not root" if facts.rebuild_user else "as you")
        where = (f"in a sandbox {who} (no network, the system read-only, only its own folder "
                 "writable)" if facts.confined else
                 f"UNCONFINED, as --no-sandbox asked, {who}: the commit's code could reach "
                 "everything that user can")
        say(f"  Compared: {shown(facts.shipped_name)} with launcher {shown(launcher.target)} "
            f"rebuilt from {_built(facts)} of this clone, {where}, with the provenance's "
            "settings and the commit's own flags.")
        say(f"  The commit is trusted through {facts.trust}.")
        if facts.icon_source:
            say(f"  The icon: {facts.icon_source}.")
        if facts.toolchain is not None:
            count = len(facts.toolchain.taken)
            say(f"  The toolchain: {TOOLCHAIN_MADE} ({count} package{'s' if count != 1 else ''}: "
                f"{facts.toolchain.said()}), unpacked by dpkg-deb with no package script run; "
                "nothing of this machine's toolchain was in the sandbox.")
        for line in verdict.claimed(facts):
            say("  " + line)
    if facts.toolchain is not None:
        said = ("this machine's bubblewrap, setpriv, prlimit, git, openssl, cmake (for the settings' "
                "rules alone), dpkg-deb" +
                (f" and gpgv, with the keyring {shown(facts.toolchain_keyring)} for Debian's "
                 "index" if facts.toolchain_keyring else "") +
                "; the folders of .debs you named, for the files of the digests the provenance "
                "records")
    else:
        said = "this machine's toolchain, bubblewrap, setpriv, prlimit and openssl"
    say("  Trusted: this clone's code; the ref or keys you named for the source; the "
        "certificates you named, and for a signature's time the timestamp signers that "
        f"chain to --tsa-ca-file (else --ca-file); {said}; the icon, by its SHA-256.")
    if decided.findings:
        say(f"{VERDICT_PREFIX}DIFFERENT ({', '.join(decided.kinds)}): {shown(facts.shipped_name)} "
            f"is not shown to be launcher {shown(launcher.target)} of {_built(facts)}.")
        return DIFFERENT
    say(f"{VERDICT_PREFIX}MATCH: {shown(facts.shipped_name)} is launcher "
        f"{shown(launcher.target)} of {_built(facts)}, trusted through {facts.trust}, byte for "
        f"byte (signature aside){'' if facts.confined else ', rebuilt unconfined'}"
        f"{', with a toolchain ' + TOOLCHAIN_MADE if facts.toolchain is not None else ''}.")
    return MATCH


def _built(facts):
    """What was built: the commit, and its folder when it is not the top."""
    folder = facts.claim.source_folder
    return (f"the folder {shown(folder)} of commit {facts.claim.commit}" if folder else
            f"commit {facts.claim.commit}")


class _Parser(argparse.ArgumentParser):
    """argparse, whose mistakes end as every other run does: one line on
    standard error and a verdict line, with status 2 (not argparse's own
    exit)."""

    def error(self, message):
        raise Refusal(Kind.USAGE, f"{message} (see --help)")


# The arguments that name files: made absolute before anything else runs,
# so that no step depends on the folder it runs in.
_PATHS = ("provenance", "executable", "icon", "certificate", "evidence_certificate", "ca_file",
          "tsa_ca_file", "sbom", "work_in", "trust_signers", "trust_keyring",
          "toolchain_keyring")
# How the verdict names a toolchain made from the evidence.
TOOLCHAIN_MADE = "made from the packages the provenance names, each checked by its digest"


def toolchain_from(arguments):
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


def _seconds(text):
    if not text.isdigit() or not 1 <= int(text) <= 24 * 3600:
        raise argparse.ArgumentTypeError("must be a whole number of seconds from 1 to 86400")
    return int(text)


def parse_arguments(argv):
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
def ending_on_signals():
    """While it holds, SIGTERM and SIGHUP end the run as an error does,
    through every step's own ending: what the rebuild started is ended
    with it and the private folder removed, rather than left running, as
    the rebuild's user, after the verifier is gone."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return

    def end(number, _):
        raise Ended(f"ended by {signal.Signals(number).name} before a verdict")
    previous = {number: signal.signal(number, end) for number in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def main(argv=None):
    with ending_on_signals():
        return _main(argv)


def _main(argv):
    def say(line, stream=sys.stdout):
        print(guarded(line), file=stream)

    work = None

    def verifying():
        nonlocal work
        arguments = parse_arguments(argv)
        work = workspace.Workspace(arguments.work_in)
        return report(*verify(arguments, work), say)

    def could_not_verify(failure):
        kind = f" ({failure.kind.value})" if failure.kind else ""
        return f"verify-release: could not verify{kind}: {failure.message}"

    def not_verified(failure):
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
