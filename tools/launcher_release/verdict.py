"""The verifier's trust rules: from the facts the verify step gathered, the
findings (each a difference, with its kind) and the notes of a verdict.

No I/O here: every fact comes in as a value, so a table of facts can hold
each rule to account. What each rule trusts is said beside it.
"""
import datetime
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from . import formats
from .display import shown
from .documents import sha256_bytes, sha512_bytes
from .errors import Finding, Kind
from .pe import first_difference

if TYPE_CHECKING:  # the types of the facts, which come in as values
    from .claims import Bom, Launcher, Statement
    from .rebuild import Rebuilt
    from .source import Trust
    from .toolroot import Made


@dataclass
class TimestampCheck:
    """A signature's timestamp (an RFC 3161 token or a countersignature)
    and what was found of it: its parts parsed by the verifier, its
    signature checked by python3-cryptography and its chain by openssl."""
    kind: str
    time: datetime.datetime             # UTC: the time it claims
    signer: str
    signer_sha256: str
    imprint_holds: bool = False         # it stamps this signature's value
    content_digest_holds: bool = False  # its signer's messageDigest is its content's
    signature_holds: bool = False       # its signer's key signed it
    time_stamping: bool = False         # its signer's certificate allows time stamping
    signer_valid: bool = False          # ... and was valid at the time it claims
    not_to_come: bool = True            # its time is not later than the time of verifying
    chains: bool | None = None          # None: no --tsa-ca-file or --ca-file

    def problems(self) -> list[str]:
        """Why it does not hold, but for its chain."""
        return [why for holds, why in [
            (self.imprint_holds, "it does not stamp this signature"),
            (self.content_digest_holds, "its signed digest is not its content's"),
            (self.signature_holds, "its signer's key did not sign it"),
            (self.time_stamping, "its signer's certificate does not allow time stamping"),
            (self.signer_valid, "its signer's certificate was not valid at its time"),
            (self.not_to_come, "its time is later than the time of verifying, by more than "
                              "clocks may differ")] if not holds]

    @property
    def trusted(self) -> bool:
        """Whether its time may be taken as the signing time: it holds, and
        its signer chains to a CA file the user named."""
        return not self.problems() and self.chains is True


def signing_time(timestamp: TimestampCheck | None,
                 now: datetime.datetime) -> tuple[datetime.datetime, bool]:
    """The time a signature is judged at, and whether it is its
    timestamp's: a timestamp's that holds, else the time of verifying. A
    timestamp that does not chain to a CA the user named proves no time."""
    if timestamp is not None and timestamp.trusted:
        return timestamp.time, True
    return now, False


@dataclass
class SignatureCheck:
    """One Authenticode signature of the executable and what was found of
    it: its parts parsed by the verifier, its signature checked by
    python3-cryptography, its chain by openssl."""
    number: int
    nested: bool
    digest_algorithm: str
    signer: str
    signer_sha256: str
    image_digest_holds: bool = False    # its digest is the image's
    content_digest_holds: bool = False  # its signed messageDigest is its content's
    signature_holds: bool = False       # the signer's key signed its attributes
    code_signing: bool = True           # the signer's certificate allows code signing
    is_given_certificate: bool | None = None  # None: no --certificate
    chains: bool | None = None          # None: no --ca-file; else at the signing time
    timestamp: TimestampCheck | None = None
    signing_time: datetime.datetime | None = None  # UTC: see signing_time()
    timestamped: bool = False           # whether signing_time is its timestamp's
    signer_valid: bool = True           # the signer's certificate was valid at signing_time
    signer_not_before: datetime.datetime | None = None
    signer_not_after: datetime.datetime | None = None
    revocation_lists: int = 0           # carried, read, not judged

    @property
    def name(self) -> str:
        return f"signature {self.number} ({'nested' if self.nested else 'primary'})"


@dataclass
class Facts:
    claim: "Statement"
    launcher: "Launcher"            # the one verified
    trust: "Trust | None"           # how the commit came to be trusted
    shipped_name: str
    shipped: bytes                  # the executable as given
    unsigned: bytes                 # its image with any signature taken off
    checksum_offset: int
    signed: bool
    rebuilt: "Rebuilt | None"
    table_problem: str | None = None  # what is wrong with the certificate table
    signatures: list[SignatureCheck] = field(default_factory=list)
    certificate: str | None = None  # --certificate, as given
    # --evidence-certificate, as given: the envelopes' key
    evidence_certificate: str | None = None
    ca_file: str | None = None      # --ca-file, as given
    tsa_ca_file: str | None = None  # --tsa-ca-file, as given
    enveloped: bool = False         # the provenance came in a DSSE envelope
    envelope_verified: bool | None = None  # None: not checked (no --certificate)
    sbom: "Bom | None" = None       # when --sbom was given
    sbom_enveloped: bool = False    # the SBOM came in a DSSE envelope
    sbom_verified: bool | None = None  # None: not checked (no --certificate, or no envelope)
    confined: bool = True           # the rebuild ran in the sandbox
    # (uid, gid) it ran as, when the verifier's was root
    rebuild_user: tuple[int, int] | None = None
    icon_source: str | None = None  # where the icon came from (verify.take_icon)
    toolchain: "Made | None" = None  # the root made from the packages, if asked
    toolchain_keyring: str | None = None  # the keyring Debian's index was checked with, if read


@dataclass
class Verdict:
    findings: list[Finding]
    notes: list[str]

    @property
    def kinds(self) -> list[str]:
        return sorted({finding.kind.value for finding in self.findings})


def may_rebuild(certificate_given: bool, enveloped: bool, envelope_verified: bool | None,
                sbom_given: bool, sbom_enveloped: bool, sbom_verified: bool | None) -> bool:
    """Whether the commit's code may run: without a certificate for the
    evidence (--certificate, or --evidence-certificate), the user asked
    for no signer and the evidence is judged by its rebuild; with one,
    only when the provenance, and the SBOM when one is given, came in
    envelopes its key signed. Otherwise nothing the evidence names is
    run: it is not the signer's."""
    if not certificate_given:
        return True
    return bool(enveloped and envelope_verified and
                (not sbom_given or (sbom_enveloped and sbom_verified)))


def decide(facts: Facts) -> Verdict:
    """The findings and notes. Without a rebuild (the run stopped at an
    envelope that does not hold) only the envelope and the signatures are
    judged."""
    findings: list[Finding] = []
    notes: list[str] = []
    rules = [_envelope, _signatures] + ([_bytes, _settings, _sbom, _made_toolchain]
                                        if facts.rebuilt else [])
    for rule in rules:
        rule(facts, findings, notes)
    if any(finding.kind is Kind.BYTES for finding in findings):
        _toolchain(facts, findings, notes)
        if facts.claim.changed_since_commit:
            notes.append("The release was built from a source with changes since its commit.")
    return Verdict(findings, notes)


def evidence_certificate(facts: Facts) -> str | None:
    """The certificate named for the evidence's envelopes, as given: the
    --evidence-certificate when the evidence has a key of its own, else
    the --certificate, which then signs both; or None."""
    return facts.evidence_certificate or facts.certificate


def _made_toolchain(facts: Facts, findings: list[Finding], notes: list[str]) -> None:
    """A toolchain made from the packages says what it took on less than
    a digest (a package accepted without one), what it could not hold
    (a file no package holds) and any of Debian's indexes that was past
    its Valid-Until: notes, as the bytes decide."""
    if facts.toolchain is not None:
        notes.extend(facts.toolchain.notes)


def _envelope(facts: Facts, findings: list[Finding], notes: list[str]) -> None:
    """--certificate (or --evidence-certificate, for an evidence key of its
    own) promises that the evidence is signed with it: a bare statement or
    SBOM, or an envelope it did not sign, breaks the promise."""
    documents = [("provenance", facts.enveloped, facts.envelope_verified)]
    if facts.sbom is not None:
        documents.append(("SBOM", facts.sbom_enveloped, facts.sbom_verified))
    certificate = evidence_certificate(facts)
    option = "--evidence-certificate" if facts.evidence_certificate else "--certificate"
    for name, enveloped, verified in documents:
        if certificate is None:
            notes.append(f"The {name} is a DSSE envelope; its signature was not checked (no "
                         "--certificate)." if enveloped else
                         f"The {name} is bare, not signed.")
        elif not enveloped:
            findings.append(Finding(Kind.ENVELOPE, f"the {name} is bare: {option} "
                                    f"{shown(certificate)} asks for an envelope signed "
                                    "with it"))
        elif not verified:
            findings.append(Finding(Kind.ENVELOPE, f"the {name}'s envelope is not signed with "
                                    f"{shown(certificate)}"))
        else:
            notes.append(f"The {name}'s envelope is signed with {shown(certificate)}.")


def _signatures(facts: Facts, findings: list[Finding], notes: list[str]) -> None:
    """The signatures' findings (signature_findings), and whether the
    executable is the signed form the provenance records."""
    found, said = signature_findings(facts.table_problem, facts.signed, facts.signatures,
                                     facts.certificate, facts.ca_file, facts.tsa_ca_file)
    findings += found
    notes += said
    if facts.table_problem or not facts.signed:
        return
    if facts.launcher.signed_sha256 is None:
        notes.append("The provenance records no signed form: it was signed after the build.")
    elif sha256_bytes(facts.shipped) != facts.launcher.signed_sha256:
        notes.append("It is not the signature the provenance records: it was signed again.")


def signature_findings(table_problem: str | None, signed: bool,
                       signatures: list[SignatureCheck], certificate: str | None = None,
                       ca_file: str | None = None,
                       tsa_ca_file: str | None = None) -> tuple[list[Finding], list[str]]:
    """The findings and notes of an executable's signatures, from their
    checks (judgement.check_signatures), as lists: the verifier's verdict
    and the signing side, which judges what it signed before anything is
    installed, both take them from here. `certificate`, `ca_file` and
    `tsa_ca_file` are what the judge was told to trust, as given.

    Every signature must hold (its digest is the image's, its signer
    signed it), and --certificate or --ca-file must hold for each: a
    nested signature is as much a promise as the primary one. Each is
    judged at its signing time (its timestamp's, when the timestamp holds
    and chains to a CA file the user named; else the time of verifying):
    a signer's certificate out of its validity then breaks either promise.
    A timestamp that does not hold is a difference whatever was asked;
    so, under either promise, is a signature that is SHA-1 with no SHA-2
    signature beside it."""
    findings: list[Finding] = []
    notes: list[str] = []
    if table_problem:
        findings.append(Finding(Kind.SIGNATURE, f"the certificate table is not what signing "
                                f"writes: {table_problem}"))
        return findings, notes
    if not signed:
        notes.append("Signature: none.")
        if certificate or ca_file:
            findings.append(Finding(Kind.SIGNATURE, "the executable is not signed, and "
                                    "--certificate or --ca-file asks for its signer"))
        return findings, notes
    judged = certificate is not None or ca_file is not None
    anchor = tsa_ca_file or ca_file
    for check in signatures:
        algorithm = check.digest_algorithm.upper().replace("SHA", "SHA-")
        said = (f"{check.name}: {algorithm}, by {shown(check.signer)} "
                f"(certificate SHA-256 {check.signer_sha256})")
        broken = [why for holds, why in [
            (check.image_digest_holds, "its digest is not the image's"),
            (check.content_digest_holds, "its signed digest is not its content's"),
            (check.signature_holds, "its signer's key did not sign it")] if not holds]
        if broken:
            findings.append(Finding(Kind.SIGNATURE, f"{said} is broken: " + "; ".join(broken)))
            continue
        stamp = check.timestamp
        notes.append(said + ", intact" + (
            f"; timestamped ({stamp.kind}) at {_time(stamp.time)} by {shown(stamp.signer)} "
            f"(certificate SHA-256 {stamp.signer_sha256})" if stamp else "; not timestamped"))
        if stamp is not None:
            problems = stamp.problems() + ([f"its signer does not chain to {shown(anchor)} at "
                                            "its time"] if stamp.chains is False else [])
            if problems:
                findings.append(Finding(Kind.SIGNATURE, f"{check.name}'s timestamp does not "
                                        "hold: " + "; ".join(problems)))
            elif stamp.chains is None:
                notes.append(f"The signer of {check.name}'s timestamp was not checked (no "
                             "--tsa-ca-file or --ca-file): it proves no time.")
        at = (f"{_time(check.signing_time)} ("
              f"{'its timestamp' if check.timestamped else 'the time of verifying'})")
        if not check.signer_valid:
            text = (f"{check.name}'s certificate is valid from {_time(check.signer_not_before)} "
                    f"to {_time(check.signer_not_after)}, not at {at}")
            if judged:
                findings.append(Finding(Kind.SIGNATURE, text))
            else:
                notes.append(text[0].upper() + text[1:] + ".")
        if check.is_given_certificate is False:
            findings.append(Finding(Kind.SIGNATURE, f"{check.name} is not by the certificate "
                                    f"{shown(certificate)}"))
        if check.chains is False:
            findings.append(Finding(Kind.SIGNATURE, f"{check.name} does not chain to "
                                    f"{shown(ca_file)} at {at}"))
        if (check.is_given_certificate or check.chains) and not check.code_signing:
            findings.append(Finding(Kind.SIGNATURE, f"{check.name}'s certificate does not "
                                    "allow code signing"))
        if check.revocation_lists:
            notes.append(f"{check.name} carries {check.revocation_lists} revocation "
                         f"list{'s' if check.revocation_lists > 1 else ''}: read, not checked.")
    # SHA-1 proves no signer alone, its collisions being within reach:
    # beside a SHA-2 signature (dual signing, for systems without SHA-2
    # support) it is what those systems read, and the SHA-2 one is the
    # promise; alone, it keeps none.
    if signatures and all(check.digest_algorithm == "sha1" for check in signatures):
        text = (f"{signatures[0].name} is SHA-1, and no SHA-2 signature is beside it: SHA-1 "
                "alone proves no signer")
        if judged:
            findings.append(Finding(Kind.SIGNATURE, text))
        else:
            notes.append(text[0].upper() + text[1:] + ".")
    if not judged:
        notes.append("Who signed was not checked (no --certificate or --ca-file).")
    return findings, notes


def _time(moment: datetime.datetime | None) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ") if moment is not None else "(unknown)"


def _rebuilt(facts: Facts) -> "Rebuilt":
    """The rebuild, which the rules that compare with it are run with
    alone (decide)."""
    if facts.rebuilt is None:
        raise ValueError("no rebuild to compare with")
    return facts.rebuilt


def _bytes(facts: Facts, findings: list[Finding], notes: list[str]) -> None:
    """The rebuild must be the executable (its signature aside), and the
    image the provenance names: a match with the one but not the other
    means the provenance describes some other file."""
    rebuilt = _rebuilt(facts).data
    # Taking a signature off computes the checksum afresh, so a changed
    # byte anywhere changes it too: report the byte that changed.
    ignored = [(facts.checksum_offset, 4)] if facts.signed else []
    offset = first_difference(facts.unsigned, rebuilt, ignored)
    if offset is None and facts.unsigned != rebuilt:
        offset = facts.checksum_offset
    if offset is not None:
        findings.append(Finding(Kind.BYTES, f"{shown(facts.shipped_name)} differs from the "
                                f"rebuild: {len(facts.shipped)} bytes against {len(rebuilt)}, "
                                f"first at offset {offset:#x} of the file as shipped"))
    if sha256_bytes(rebuilt) != facts.launcher.unsigned_sha256:
        findings.append(Finding(Kind.BYTES, "the rebuild is not the image the provenance names "
                                f"for {facts.launcher.target}: its SHA-256 is "
                                f"{sha256_bytes(rebuilt)}, the provenance's "
                                f"{facts.launcher.unsigned_sha256}"))


def _settings(facts: Facts, findings: list[Finding], notes: list[str]) -> None:
    """The rebuild's own statement must be the claim: every external
    parameter (but the names the verifier gives the rebuild, which must be
    its own), and every flag and option, which the rebuild took from the
    commit and not from the claim."""
    own_statement = _rebuilt(facts).statement
    own = own_statement.launchers[0]
    claimed = facts.launcher
    lines = []
    pairs = [("buildType", facts.claim.build_type, own_statement.build_type),
             ("sourceRepository", facts.claim.source_repository,
              own_statement.source_repository),
             ("downloadUrl", facts.claim.download_url, own_statement.download_url),
             ("sourceDateEpoch", facts.claim.source_date_epoch,
              own_statement.source_date_epoch),
             ("siteAddress", claimed.site_address, own.site_address),
             ("productName", claimed.product_name, own.product_name),
             ("companyName", claimed.company_name, own.company_name),
             ("contact", claimed.contact, own.contact),
             ("flags", claimed.flags, own.flags),
             ("the icon's SHA-256", claimed.icon.sha256, own.icon.sha256),
             ("target (the verifier's)", formats.REBUILD_TARGET, own.target),
             ("fileName (the verifier's)", formats.REBUILD_FILE_NAME, own.file_name),
             ("icon (the verifier's)", formats.REBUILD_ICON_NAME, own.icon.name),
             ("iconFromThisProject (the verifier's)", False, own.icon.from_this_project)]
    for name in formats.GLOBAL_FLAGS:
        pairs.append((name, facts.claim.flags[name], own_statement.flags[name]))
    for name in formats.OPTION_NAMES:
        pairs.append((name, claimed.options.get(name, []), own.options.get(name, [])))
    for name, theirs, ours in pairs:
        if theirs != ours:
            lines.append(f"{name}: the provenance has {_value(theirs)}, the rebuild "
                         f"{_value(ours)}")
    if lines:
        findings.append(Finding(Kind.SETTINGS, "the provenance's settings, flags and options "
                                "are not the rebuild's:", lines))


def _value(value: object) -> str:
    if isinstance(value, list):
        return "[" + ", ".join(shown(item) for item in value) + "]"
    return shown(value) if isinstance(value, str) else str(value).lower()


def _sbom(facts: Facts, findings: list[Finding], notes: list[str]) -> None:
    """An SBOM given must say what the statement and the rebuild say: the
    same launchers by target, each under its file name, with the hashes of
    the file the build shipped, the rebuilt image's digest and the commit.
    Every hash and identifier it holds is compared: its package URL's
    checksum with its SHA-256, and, for the executable verified, its
    SHA-256 and SHA-512 with the executable's own, whatever else agrees."""
    if facts.sbom is None:
        return
    lines = []
    claimed = {launcher.target: launcher for launcher in facts.claim.launchers}
    listed = {component.target: component for component in facts.sbom.components}
    for target in sorted(set(claimed) ^ set(listed)):
        lines.append(f"launcher {shown(target)}: in the "
                     f"{'statement' if target in claimed else 'SBOM'} only")
    for target in sorted(set(claimed) & set(listed)):
        launcher, component = claimed[target], listed[target]
        expected = [("name", launcher.file_name, component.name, "the statement"),
                    ("SHA-256", launcher.shipped_sha256, component.sha256, "the statement"),
                    ("unsigned SHA-256", launcher.unsigned_sha256, component.unsigned_sha256,
                     "the statement"),
                    ("commit", facts.claim.commit, component.commit, "the statement"),
                    ("source repository", facts.claim.source_repository,
                     component.source_repository, "the statement"),
                    ("address", formats.launcher_address(launcher.file_name,
                                                         facts.claim.download_url),
                     component.download_url, "its file's name"),
                    ("download address", facts.claim.download_url, facts.sbom.download_url,
                     "the statement"),
                    ("package URL's checksum", component.sha256, component.purl_sha256,
                     "its own SHA-256")]
        if component.pinned_source:
            expected.append(("pinned source", formats.pinned_source(
                facts.claim.source_repository, facts.claim.commit or ""), component.pinned_source,
                "the statement"))
        if target == facts.launcher.target:
            expected += [("unsigned SHA-256", sha256_bytes(_rebuilt(facts).data),
                          component.unsigned_sha256, "the rebuild"),
                         ("SHA-256", sha256_bytes(facts.shipped), component.sha256,
                          "the executable"),
                         ("SHA-512", sha512_bytes(facts.shipped), component.sha512,
                          "the executable")]
        for name, theirs, ours, where in expected:
            if theirs != ours:
                lines.append(f"launcher {shown(target)}: {name} is {_value(ours)} in the SBOM, "
                             f"{_value(theirs)} in {where}")
    if lines:
        findings.append(Finding(Kind.SBOM, "the SBOM does not say what the statement, the "
                                "rebuild and the executable say:", lines))
    else:
        notes.append(f"The SBOM's hashes of {shown(facts.shipped_name)} are the executable's, "
                     "its unsigned digest the rebuild's and its commit the one rebuilt; its "
                     "other launchers agree with the statement.")


def claimed(facts: Facts) -> list[str]:
    """What the release says that no byte of the executable binds: the
    addresses, the contact and the supplier that the rebuild only echoes
    back. Printed as the signer's word when the document that says it came
    in an envelope the --certificate verified, else as the release's own,
    unsigned; never as something the verdict proved."""
    statement, launcher = facts.claim, facts.launcher
    said = [("source repository", statement.source_repository),
            ("download address", statement.download_url),
            ("contact", launcher.contact)]
    values = ", ".join(f"{name} {shown(value)}" for name, value in said if value) or \
        "no source repository, download address or contact"
    if facts.envelope_verified:
        lines = [f"Signed with {shown(evidence_certificate(facts))}, not bound by the bytes: "
                 f"{values}; "
                 "the commit's repository is the signer's word."]
    else:
        lines = [f"Claimed by the release, unsigned, not bound by the bytes: {values}; "
                 "the commit's repository is the release's word only."]
    if facts.sbom is not None:
        lines.append("The SBOM's supplier, manufacturer, licences and references are " +
                     ("the signer's word." if facts.sbom_verified else
                      "the release's word, unsigned."))
    lines.append("Also the release's word: the toolchain's versions, and whether the source "
                 "had changes since its commit.")
    lines.append("Bound by the bytes: the commit, the site address, the product and company "
                 "names, the icon, the build type and the flags.")
    return lines


def _toolchain(facts: Facts, findings: list[Finding], notes: list[str]) -> None:
    """When the bytes differ, the toolchain versions that are not this
    machine's are the first place to look."""
    own = _rebuilt(facts).statement
    lines = []
    for kind, theirs, ours in [("package", facts.claim.packages, own.packages),
                               ("tool", facts.claim.tools, own.tools)]:
        for name in sorted(set(theirs) | set(ours)):
            if theirs.get(name) != ours.get(name):
                lines.append(f"{kind} {shown(name)}: the provenance has "
                             f"{_value(theirs.get(name) or '(none)')}, here "
                             f"{_value(ours.get(name) or '(none)')}")
    if lines:
        findings.append(Finding(Kind.TOOLCHAIN, "the toolchain differs from the provenance's:",
                                lines))
    else:
        notes.append("The toolchain's versions are those the provenance gives.")
