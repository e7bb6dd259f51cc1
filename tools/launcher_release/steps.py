"""The steps of a verification, in order, each a function (`verify`
says what each does): the root of trust the user names
(source.require_named); read_claim; pick_launcher; check_settings;
read_sbom; judgement.read_executable and judgement.check_signatures;
take_source; take_icon; with a made toolchain, toolroot.make, the root
the sandbox then has as its system; rebuild.rebuild, in the sandbox;
verdict.decide. They give the facts and the verdict; report.py says
them, and verify.py, the command line, runs it all.

What the verifier trusts, who controls what, and how each of its
principles is kept is written once, in docs/verifying.md ("The
verifier's threat model"); change the code and that section together.
"""
import argparse
import json
import os

from . import (authenticode, claims, documents, dsse, files, judgement, processes, rebuild,
               sandbox, source, toolroot, verdict, workspace)
from .display import shown
from .errors import Kind, Refusal
from .openssl import OpenSsl
from .pe import PeFormatError, PeImage


# The verifier's own clone: the folder above tools/.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Claim:
    def __init__(self, statement: claims.Statement, enveloped: bool,
                 envelope_verified: bool | None) -> None:
        self.statement = statement
        self.enveloped = enveloped
        self.envelope_verified = envelope_verified


def read_certificate(path: str | None) -> authenticode.Certificate | None:
    """The --certificate, a PEM certificate, or None."""
    if path is None:
        return None
    return judgement.read_certificate_file(path, "the certificate " + shown(path))[1]


def read_claim(path: str, certificate: authenticode.Certificate | None,
               openssl: OpenSsl) -> Claim:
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


def pick_launcher(statement: claims.Statement, executable: str,
                  target: str | None) -> claims.Launcher:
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


def check_settings(statement: claims.Statement, launcher: claims.Launcher, work: str) -> None:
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


def read_sbom(path: str | None, certificate: authenticode.Certificate | None,
              openssl: OpenSsl) -> tuple[claims.Bom | None, bool, bool | None]:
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


def take_source(clone: source.Clone, statement: claims.Statement, work: str,
                roots: source.TrustRoots, folder: str = "") -> tuple[source.Trust, str]:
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
    commit = statement.commit
    if commit is None:  # a release's statement is read only with its commit
        raise Refusal(Kind.SOURCE, "the provenance names no commit")
    trust = clone.trusted(commit, roots)
    tree = os.path.join(work, "source")
    clone.extract(commit, tree)
    project = os.path.join(tree, *statement.source_folder.split("/")) \
        if statement.source_folder else tree
    # A link in the tree must not lead the build elsewhere.
    if not _inside(project, tree) or not os.path.isfile(os.path.join(project, "CMakeLists.txt")):
        raise Refusal(Kind.SOURCE, f"commit {statement.commit} has no source of this project "
                                   f"at {shown(statement.source_folder)}")
    return trust, os.path.realpath(project)


# Where a launcher keeps its icon: the ICON resource 1, language neutral.
ICON_RESOURCE = (3, 1, 0)


def take_icon(launcher: claims.Launcher, project: str, given: str | None, work: str,
              image: PeImage) -> tuple[str, str]:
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


def _inside(path: str, folder: str) -> bool:
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder + os.sep)


def verify(arguments: argparse.Namespace, work: workspace.Workspace,
           toolchain_sources: toolroot.Sources) -> tuple[verdict.Facts, verdict.Verdict]:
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
