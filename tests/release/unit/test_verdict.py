"""The trust rules, fact by fact: each row changes one fact of an honest
verification and names the kinds of the findings it must give. A row
fails when the rule it guards is taken away."""
import dataclasses
import datetime
import hashlib

import pytest

import evidence_samples as samples
from launcher_release import claims, rebuild, source, verdict
from launcher_release.errors import Kind

OTHER_COMMIT = "f" * 40


def own_statement(build=samples.BUILD, **changes):
    """The statement a rebuild writes: the claim's settings under the
    verifier's own names, and no commit."""
    launcher = dict(samples.launcher(), target=rebuild.TARGET, file_name=rebuild.FILE_NAME,
                    icon_file=rebuild.ICON_NAME, icon_from_this_project=False)
    launcher.update(changes)
    document = samples.evidence.statement([launcher], build, None, samples.PACKAGES,
                                          samples.TOOLS)
    return claims.parse_statement(document, "the rebuild's", require_commit=False)


def honest(signed=False, **changes):
    claim = claims.parse_statement(samples.statement([samples.launcher(signed=signed)]), "it")
    facts = verdict.Facts(
        claim=claim, launcher=claim.launchers[0], trust=source.Trust("refs/heads/main"),
        shipped_name="Open reader.exe",
        shipped=samples.SIGNED if signed else samples.UNSIGNED, unsigned=samples.UNSIGNED,
        checksum_offset=0, signed=signed,
        rebuilt=rebuild.Rebuilt(samples.UNSIGNED, own_statement()),
        signatures=[signature()] if signed else [])
    return dataclasses.replace(facts, **changes)


NOW = datetime.datetime(2024, 6, 1, tzinfo=datetime.timezone.utc)
IN_2015 = datetime.datetime(2015, 4, 25, tzinfo=datetime.timezone.utc)


def signature(**changes):
    check = verdict.SignatureCheck(
        number=1, nested=False, digest_algorithm="sha256", signer="CN=Vendor",
        signer_sha256="ab" * 32, image_digest_holds=True, content_digest_holds=True,
        signature_holds=True, signing_time=NOW,
        signer_not_before=datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc),
        signer_not_after=datetime.datetime(2030, 1, 1, tzinfo=datetime.timezone.utc))
    return dataclasses.replace(check, **changes)


def timestamp(**changes):
    """A timestamp that holds in every way, chained to a CA file."""
    check = verdict.TimestampCheck(
        kind="RFC 3161", time=IN_2015, signer="CN=Timestamps", signer_sha256="cd" * 32,
        imprint_holds=True, content_digest_holds=True, signature_holds=True,
        time_stamping=True, signer_valid=True, not_to_come=True, chains=True)
    return dataclasses.replace(check, **changes)


def stamped(**changes):
    """A signature by the given certificate with a timestamp changed by
    `changes`, judged by the time the rule gives."""
    stamp = timestamp(**changes)
    moment, timestamped = verdict.signing_time(stamp, NOW)
    return signature(is_given_certificate=True, timestamp=stamp, signing_time=moment,
                     timestamped=timestamped)


def with_claim(edit):
    """The claim, edited as a document before it is read."""
    claim = claims.parse_statement(samples.edited(samples.statement(), edit), "it")
    return {"claim": claim, "launcher": claim.launchers[0]}


def sbom(edit=lambda s: None, launchers=None):
    return claims.parse_sbom(samples.edited(samples.sbom(launchers), edit), "the SBOM")


def rebuilt(data=samples.UNSIGNED, **changes):
    return rebuild.Rebuilt(data, own_statement(**changes))


SIGNED_SBOM = sbom(launchers=[samples.launcher(signed=True)])
SIGNED_BY_THE_CERTIFICATE = {"signed": True, "signatures": [signature(is_given_certificate=True)]}


def packages_elsewhere(statement):
    for entry in statement["predicate"]["buildDefinition"]["resolvedDependencies"]:
        if entry["name"] == "lld-19":
            entry["uri"] = "pkg:deb/debian/lld-19@1%3A18.0-1?arch=amd64&distro=bookworm"


CERTIFIED = {"certificate": "vendor.pem", "enveloped": True, "envelope_verified": True}

ROWS = [
    ("an honest unsigned release", honest(), set()),
    ("an honest signed release, with the certificate and its envelope",
     honest(signed=True, signatures=[signature(is_given_certificate=True)], **CERTIFIED), set()),
    ("dual-signed, both by the certificate and chained", honest(
        signed=True, ca_file="ca.pem", signatures=[
            signature(digest_algorithm="sha1", is_given_certificate=True, chains=True),
            signature(number=2, nested=True, is_given_certificate=True, chains=True)],
        **CERTIFIED), set()),
    # SHA-1 proves no signer alone: beside a SHA-2 signature it is what
    # systems without SHA-2 read, and holds; alone, under a promise, it
    # breaks it.
    ("SHA-1 alone, by the certificate", honest(
        signed=True, signatures=[signature(digest_algorithm="sha1", is_given_certificate=True)],
        **CERTIFIED), {"signature"}),
    ("SHA-1 alone, chained", honest(
        signed=True, ca_file="ca.pem",
        signatures=[signature(digest_algorithm="sha1", chains=True)]), {"signature"}),
    ("SHA-1 primary, SHA-256 nested, by the certificate", honest(
        signed=True, signatures=[
            signature(digest_algorithm="sha1", is_given_certificate=True),
            signature(number=2, nested=True, is_given_certificate=True)], **CERTIFIED), set()),
    # The envelope: --certificate is a promise about the provenance.
    ("--certificate with a bare statement",
     honest(certificate="vendor.pem", enveloped=False, **SIGNED_BY_THE_CERTIFICATE),
     {"envelope"}),
    ("--certificate with an envelope it did not sign",
     honest(certificate="vendor.pem", enveloped=True, envelope_verified=False,
            **SIGNED_BY_THE_CERTIFICATE), {"envelope"}),
    ("an envelope that does not hold, no rebuild",
     honest(certificate="vendor.pem", enveloped=True, envelope_verified=False, rebuilt=None,
            **SIGNED_BY_THE_CERTIFICATE), {"envelope"}),
    ("--certificate with a bare SBOM", honest(sbom=SIGNED_SBOM, **CERTIFIED,
                                              **SIGNED_BY_THE_CERTIFICATE), {"envelope"}),
    ("--certificate with an SBOM envelope it did not sign",
     honest(sbom=SIGNED_SBOM, sbom_enveloped=True, sbom_verified=False, **CERTIFIED,
            **SIGNED_BY_THE_CERTIFICATE), {"envelope"}),
    ("--certificate with every document signed",
     honest(sbom=SIGNED_SBOM, sbom_enveloped=True, sbom_verified=True, **CERTIFIED,
            **SIGNED_BY_THE_CERTIFICATE), set()),
    # An evidence key of its own (a digest-only signing service holds the
    # code-signing key): --evidence-certificate is the promise about the
    # envelopes, --certificate the one about the executable's signatures.
    ("--evidence-certificate with the envelopes it signed, the code by --certificate",
     honest(sbom=SIGNED_SBOM, sbom_enveloped=True, sbom_verified=True,
            evidence_certificate="evidence.pem", **CERTIFIED, **SIGNED_BY_THE_CERTIFICATE),
     set()),
    ("--evidence-certificate alone, with the envelope it signed",
     honest(evidence_certificate="evidence.pem", enveloped=True, envelope_verified=True),
     set()),
    ("--evidence-certificate with an envelope it did not sign",
     honest(evidence_certificate="evidence.pem", enveloped=True, envelope_verified=False),
     {"envelope"}),
    ("--evidence-certificate with a bare statement",
     honest(evidence_certificate="evidence.pem", enveloped=False), {"envelope"}),
    # The signatures.
    ("a certificate table that is not what signing writes",
     honest(signed=True, table_problem="bytes after its signature"), {"signature"}),
    ("a signature whose digest is not the image's",
     honest(signed=True, signatures=[signature(image_digest_holds=False)]), {"signature"}),
    ("a signature whose signed digest is not its content's",
     honest(signed=True, signatures=[signature(content_digest_holds=False)]), {"signature"}),
    ("a signature its signer's key did not make",
     honest(signed=True, signatures=[signature(signature_holds=False)]), {"signature"}),
    ("a broken nested signature", honest(signed=True, signatures=[
        signature(), signature(number=2, nested=True, signature_holds=False)]), {"signature"}),
    ("a primary signature by another certificate", honest(signed=True, signatures=[
        signature(is_given_certificate=False),
        signature(number=2, nested=True, is_given_certificate=True)], **CERTIFIED),
     {"signature"}),
    ("a nested signature by another certificate", honest(signed=True, signatures=[
        signature(is_given_certificate=True),
        signature(number=2, nested=True, is_given_certificate=False)], **CERTIFIED),
     {"signature"}),
    ("a nested signature that does not chain", honest(signed=True, ca_file="ca.pem", signatures=[
        signature(chains=True), signature(number=2, nested=True, chains=False)]), {"signature"}),
    ("a signer's certificate that does not allow code signing", honest(
        signed=True, ca_file="ca.pem", signatures=[signature(chains=True, code_signing=False)]),
     {"signature"}),
    ("an unsigned executable with --ca-file", honest(ca_file="ca.pem"), {"signature"}),
    # In time: the signer's certificate at the signing time, and the timestamp.
    ("a signer's certificate out of its validity, --certificate", honest(
        signed=True, signatures=[signature(is_given_certificate=True, signer_valid=False)],
        **CERTIFIED), {"signature"}),
    ("a signer's certificate out of its validity, --ca-file", honest(
        signed=True, ca_file="ca.pem", signatures=[signature(chains=True, signer_valid=False)]),
     {"signature"}),
    ("a nested signer's certificate out of its validity", honest(
        signed=True, ca_file="ca.pem", signatures=[
            signature(chains=True), signature(number=2, nested=True, chains=True,
                                              signer_valid=False)]), {"signature"}),
    ("a signer's certificate out of its validity, nothing asked of the signer",
     honest(signed=True, signatures=[signature(signer_valid=False)]), set()),
    ("a timestamp that holds", honest(signed=True, signatures=[stamped()], **CERTIFIED),
     set()),
    ("a timestamp whose signer no CA file was given for",
     honest(signed=True, signatures=[stamped(chains=None)], **CERTIFIED), set()),
    ("a timestamp of another signature", honest(
        signed=True, signatures=[stamped(imprint_holds=False)], **CERTIFIED), {"signature"}),
    ("a timestamp whose content is not what its signer signed", honest(
        signed=True, signatures=[stamped(content_digest_holds=False)], **CERTIFIED),
     {"signature"}),
    ("a timestamp its signer's key did not make", honest(
        signed=True, signatures=[stamped(signature_holds=False)], **CERTIFIED), {"signature"}),
    ("a timestamp by a certificate without time-stamping usage", honest(
        signed=True, signatures=[stamped(time_stamping=False)], **CERTIFIED), {"signature"}),
    ("a timestamp by a certificate out of its validity at its time", honest(
        signed=True, signatures=[stamped(signer_valid=False)], **CERTIFIED), {"signature"}),
    ("a timestamp of a time still to come", honest(
        signed=True, signatures=[stamped(not_to_come=False)], **CERTIFIED), {"signature"}),
    ("a timestamp that does not chain, nothing asked of the signer", honest(
        signed=True, signatures=[dataclasses.replace(stamped(chains=False),
                                                     is_given_certificate=None)]),
     {"signature"}),
    ("revocation lists carried", honest(
        signed=True, signatures=[signature(is_given_certificate=True, revocation_lists=2)],
        **CERTIFIED), set()),
    # The bytes.
    ("an executable that is not the rebuild",
     honest(unsigned=samples.UNSIGNED + b"!", shipped=samples.UNSIGNED + b"!"), {"bytes"}),
    ("a rebuild that is the executable but not the image the provenance names",
     honest(**with_claim(lambda s: s["subject"][0]["digest"].__setitem__("sha256", "0" * 64))),
     {"bytes"}),
    ("bytes that differ, built with another toolchain",
     honest(unsigned=b"MZ other", shipped=b"MZ other", **with_claim(packages_elsewhere)),
     {"bytes", "toolchain"}),
    # The settings: the rebuild's own statement against the claim.
    ("a claimed flag the rebuild did not use", honest(**with_claim(
        lambda s: s["predicate"]["buildDefinition"]["internalParameters"].__setitem__(
            "cxxFlags", "-O0"))), {"settings"}),
    ("a claimed option the rebuild did not use", honest(**with_claim(
        lambda s: s["predicate"]["buildDefinition"]["internalParameters"]["launcherOptions"][
            "reader"]["linkOptions"].append("-Wl,--no-guard-cf"))), {"settings"}),
    ("a setting the rebuild did not take as it stands",
     honest(rebuilt=rebuilt(product_name="Example Reader, unquoted")), {"settings"}),
    ("a build type the rebuild did not take",
     honest(rebuilt=rebuild.Rebuilt(samples.UNSIGNED, own_statement(
         build=dict(samples.BUILD, build_type="Debug")))), {"settings"}),
    ("a contact the rebuild did not take", honest(rebuilt=rebuilt(contact="")), {"settings"}),
    ("a source repository the rebuild did not take", honest(rebuilt=rebuild.Rebuilt(
        samples.UNSIGNED, own_statement(build=dict(samples.BUILD, source_repository="")))),
     {"settings"}),
    ("a download address the rebuild did not take", honest(rebuilt=rebuild.Rebuilt(
        samples.UNSIGNED, own_statement(build=dict(samples.BUILD, download_url="")))),
     {"settings"}),
    ("a link timestamp the rebuild did not take", honest(rebuilt=rebuild.Rebuilt(
        samples.UNSIGNED, own_statement(build=dict(samples.BUILD, link_timestamp="1700000000")))),
     {"settings"}),
    ("a rebuild that did not take the verifier's file name",
     honest(rebuilt=rebuilt(file_name="Open reader.exe")), {"settings"}),
    ("an icon that is not the claimed one",
     honest(rebuilt=rebuilt(icon_sha256=hashlib.sha256(b"other").hexdigest())), {"settings"}),
    # The SBOM, checked against the statement and the rebuild.
    ("an SBOM that agrees", honest(sbom=sbom()), set()),
    ("an SBOM with another hash", honest(sbom=sbom(
        lambda s: s["components"][0]["hashes"][0].__setitem__("content", "0" * 64))), {"sbom"}),
    ("an SBOM naming another source repository", honest(sbom=sbom(
        lambda s: s["components"][0]["externalReferences"][0].__setitem__(
            "url", "https://fork.example.org/x.git"))), {"sbom"}),
    ("an SBOM naming another download address", honest(sbom=sbom(
        lambda s: s["components"][0]["externalReferences"][1].__setitem__(
            "url", "https://elsewhere.example.org/"))), {"sbom"}),
    ("an SBOM with another name", honest(sbom=sbom(
        lambda s: s["components"][0].__setitem__("name", "other.exe"))), {"sbom"}),
    ("an SBOM of another commit", honest(sbom=sbom(
        lambda s: s["components"][0]["pedigree"]["commits"][0].__setitem__("uid",
                                                                           OTHER_COMMIT))),
     {"sbom"}),
    ("an SBOM with a launcher the statement lacks", honest(sbom=sbom(
        launchers=[samples.launcher(), samples.launcher("writer")])), {"sbom"}),
    ("an SBOM that agrees with the statement, not with the rebuild",
     honest(rebuilt=rebuilt(b"MZ rebuilt otherwise"), sbom=sbom()), {"bytes", "sbom"}),
    ("an SBOM whose SHA-512 is not the executable's", honest(sbom=sbom(
        lambda s: s["components"][0]["hashes"][1].__setitem__("content", "0" * 128))),
     {"sbom"}),
    # Every hash it holds, whatever else agrees: a file signed again after
    # the build is not the file the SBOM (and the statement) describe, and
    # a made-up SHA-512 is not passed over because the SHA-256 differs.
    ("an SBOM of the build's signed file, for a file signed again", honest(
        signed=True, shipped=samples.SIGNED + b"again", sbom=SIGNED_SBOM), {"sbom"}),
    ("an SBOM whose package URL names another checksum", honest(sbom=sbom(
        lambda s: s["components"][0].__setitem__("purl", s["components"][0]["purl"].split(
            "checksum=")[0] + "checksum=sha256:" + "0" * 64))), {"sbom"}),
    ("an SBOM whose package URL names no checksum", honest(sbom=sbom(
        lambda s: s["components"][0].__setitem__("purl", "pkg:generic/x.exe@1.0.0.0"))),
     {"sbom"}),
]


@pytest.mark.parametrize("facts,kinds", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_each_rule_finds_its_own_kind_of_difference(facts, kinds):
    decided = verdict.decide(facts)
    assert set(decided.kinds) == kinds, decided.findings


def test_a_bare_statement_is_named_as_such_when_a_certificate_asks_for_an_envelope():
    facts = honest(certificate="vendor.pem", enveloped=False, **SIGNED_BY_THE_CERTIFICATE)
    [finding] = verdict.decide(facts).findings
    assert "the provenance is bare" in finding.text


def test_the_first_differing_byte_is_named_at_its_place_in_the_shipped_file():
    facts = honest(unsigned=samples.UNSIGNED[:5] + b"?" + samples.UNSIGNED[6:],
                   shipped=samples.UNSIGNED[:5] + b"?" + samples.UNSIGNED[6:])
    [finding] = [f for f in verdict.decide(facts).findings if "differs" in f.text]
    assert "first at offset 0x5 of the file as shipped" in finding.text


def test_a_changed_byte_of_a_signed_file_is_not_reported_at_its_checksum():
    # Taking the signature off computes the checksum afresh: a changed
    # byte changes it too, and the byte is what is reported.
    changed = bytearray(samples.UNSIGNED)
    changed[0:4] = b"SUM!"
    changed[9] ^= 1
    facts = honest(signed=True, unsigned=bytes(changed), checksum_offset=0)
    [finding] = [f for f in verdict.decide(facts).findings if "differs" in f.text]
    assert "first at offset 0x9" in finding.text


def test_every_signature_is_reported_with_its_signer():
    facts = honest(signed=True, signatures=[
        signature(signer="CN=Attacker"),
        signature(number=2, nested=True, digest_algorithm="sha1", signer="CN=Vendor",
                  timestamp=timestamp(signer="CN=Stamps\x1b[2K"))])
    notes = verdict.decide(facts).notes
    assert any(n.startswith("signature 1 (primary): SHA-256, by \"CN=Attacker\"") and
               n.endswith("intact; not timestamped") for n in notes)
    assert any(n.startswith("signature 2 (nested): SHA-1, by \"CN=Vendor\"") and
               "timestamped (RFC 3161) at 2015-04-25T00:00:00Z by \"CN=Stamps\\x1b[2K\"" in n
               for n in notes)


# (timestamp, the time of verifying, the signing time the rule gives)
SIGNING_TIMES = [
    ("no timestamp", None, (NOW, False)),
    ("a timestamp that holds and chains", timestamp(), (IN_2015, True)),
    ("a timestamp whose signer was not checked", timestamp(chains=None), (NOW, False)),
    ("a timestamp that does not chain", timestamp(chains=False), (NOW, False)),
    ("a timestamp of another signature", timestamp(imprint_holds=False), (NOW, False)),
    ("a timestamp by a certificate without time-stamping usage",
     timestamp(time_stamping=False), (NOW, False)),
    ("a timestamp of a time still to come", timestamp(not_to_come=False), (NOW, False)),
]


@pytest.mark.parametrize("stamp, expected", [row[1:] for row in SIGNING_TIMES],
                         ids=[row[0] for row in SIGNING_TIMES])
def test_a_signature_is_judged_at_its_timestamps_time_only_when_the_timestamp_holds(stamp,
                                                                                     expected):
    assert verdict.signing_time(stamp, NOW) == expected


def test_a_signer_out_of_its_validity_is_said_with_the_time_it_was_judged_at():
    facts = honest(signed=True, ca_file="ca.pem", signatures=[
        signature(chains=True, signer_valid=False),
        signature(number=2, nested=True, chains=True, signer_valid=False, timestamped=True,
                  signing_time=IN_2015)])
    texts = [finding.text for finding in verdict.decide(facts).findings]
    assert texts == [
        "signature 1 (primary)'s certificate is valid from 2020-01-01T00:00:00Z to "
        "2030-01-01T00:00:00Z, not at 2024-06-01T00:00:00Z (the time of verifying)",
        "signature 2 (nested)'s certificate is valid from 2020-01-01T00:00:00Z to "
        "2030-01-01T00:00:00Z, not at 2015-04-25T00:00:00Z (its timestamp)"]


def test_revocation_lists_and_an_unchecked_timestamp_signer_are_named():
    facts = honest(signed=True, signatures=[
        dataclasses.replace(stamped(chains=None), revocation_lists=1)], **CERTIFIED)
    notes = verdict.decide(facts).notes
    assert "signature 1 (primary) carries 1 revocation list: read, not checked." in notes
    assert any("timestamp was not checked" in n and "it proves no time" in n for n in notes)


def test_a_finding_names_each_differing_setting():
    facts = honest(rebuilt=rebuilt(product_name="\"Example Reader\"", site_address="https://x/"))
    [finding] = verdict.decide(facts).findings
    assert finding.kind is Kind.SETTINGS
    assert [line.split(":")[0] for line in finding.details] == ["siteAddress", "productName"]


def test_what_no_byte_binds_is_said_to_be_the_releases_word_or_the_signers():
    repository = samples.BUILD["source_repository"]
    bare = verdict.claimed(honest(sbom=sbom()))
    assert bare[0].startswith("Claimed by the release, unsigned, not bound by the bytes: ")
    assert f"source repository \"{repository}\"" in bare[0]
    assert "the release's word, unsigned" in bare[1]
    signed = verdict.claimed(honest(sbom=sbom(), sbom_enveloped=True, sbom_verified=True,
                                    **CERTIFIED))
    assert signed[0].startswith("Signed with \"vendor.pem\", not bound by the bytes: ")
    assert "the signer's word" in signed[1]
    # An envelope that was not verified vouches for nothing.
    unverified = verdict.claimed(honest(enveloped=True, envelope_verified=None))
    assert unverified[0].startswith("Claimed by the release, unsigned")


def test_an_sbom_is_held_to_every_hash_it_gives_whatever_else_agrees():
    # The SBOM of the build's signed file, and a file signed again: its
    # SHA-256 and its SHA-512 are each named as not the executable's.
    facts = honest(signed=True, shipped=samples.SIGNED + b"again", sbom=SIGNED_SBOM)
    [finding] = [f for f in verdict.decide(facts).findings if f.kind is Kind.SBOM]
    named = [line.split(" is ")[0] for line in finding.details if "the executable" in line]
    assert named == ["launcher \"reader\": SHA-256", "launcher \"reader\": SHA-512"]


# (--certificate given, provenance enveloped, its envelope verified, --sbom
# given, SBOM enveloped, its envelope verified) -> the commit's code may run
MAY_REBUILD = [
    ("no certificate: judged by the rebuild", (False, False, None, False, False, None), True),
    ("no certificate, an SBOM", (False, True, None, True, False, None), True),
    ("the certificate's envelope", (True, True, True, False, False, None), True),
    ("both envelopes the certificate's", (True, True, True, True, True, True), True),
    ("a bare statement", (True, False, None, False, False, None), False),
    ("an envelope it did not sign", (True, True, False, False, False, None), False),
    ("a bare SBOM beside the certificate's envelope", (True, True, True, True, False, None),
     False),
    ("an SBOM envelope it did not sign", (True, True, True, True, True, False), False),
]


@pytest.mark.parametrize("facts,allowed", [row[1:] for row in MAY_REBUILD],
                         ids=[row[0] for row in MAY_REBUILD])
def test_the_commits_code_runs_only_for_evidence_the_certificate_signed(facts, allowed):
    assert verdict.may_rebuild(*facts) is allowed
