"""The certificate table and the signatures in it: what osslsigncode signs
is read whole, with each signer, the certificates it carries and its
timestamp; a table doctored in one way is refused by the rule it breaks;
the three checks the verifier makes of each signature fail one at a
time; and each signature is judged at its signing time, its timestamp's
when that holds.
"""
import datetime
import hashlib
import os
import struct

import pytest

import images
from images import (CERTIFICATES, SIGNED_DATA, SIGNER, Tlv, insert_part, oid, part,  # noqa: F401
                    remove_part, replace_part, signature_root, signing_keys, tlv)
from launcher_release import authenticode, judgement
from launcher_release.openssl import OpenSsl

BASE = images.pe_image()
LAYOUT = images.Layout(BASE)

# The parts of a signature, by the names CMS, X.509, RFC 3161 and
# Authenticode's document give them (images.STRUCTURES): found by their
# tags in each structure's order, whatever optional parts a signer writes.
VERSION = SIGNED_DATA + ("version",)
DIGEST_ALGORITHMS = SIGNED_DATA + ("digest_algorithms",)
CONTENT = SIGNED_DATA + ("encap_content_info",)
INDIRECT_DATA = CONTENT + ("content", "*")          # SpcIndirectDataContent
IMAGE_DIGEST_ALGORITHM = INDIRECT_DATA + ("message_digest", "digest_algorithm")
IMAGE_DIGEST = INDIRECT_DATA + ("message_digest", "digest")
SIGNERS = SIGNED_DATA + ("signer_infos",)
SIGNER_ID = SIGNER + ("sid",)                       # issuer and serial number
SIGNER_DIGEST = SIGNER + ("digest_algorithm",)
SIGNED_ATTRIBUTES = SIGNER + ("signed_attrs",)
SIGNATURE_ALGORITHM = SIGNER + ("signature_algorithm",)
SIGNATURE = SIGNER + ("signature",)
UNSIGNED = SIGNER + ("unsigned_attrs",)

DATA = "1.2.840.113549.1.7.1"
SHA1 = "1.3.14.3.2.26"
SHA256 = "2.16.840.1.101.3.4.2.1"
MD5 = "1.2.840.113549.2.5"
MD5_WITH_RSA = "1.2.840.113549.1.1.4"
SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
UNKNOWN = "1.3.6.1.4.1.99999.1"
NULL = tlv(0x05, b"")

VENDOR = "CN=Throwaway Vendor Code Signing, O=Throwaway Vendor"


# ------------------------------------------------- tables and their DER

def node(der):
    return Tlv.parse(der)


def body(value):
    """The contents of a constructed value, as DER writes them."""
    return b"".join(c.encode() for c in value.children)


def algorithm(dotted):
    return node(tlv(0x30, oid(dotted) + NULL))


def attribute(dotted, *values):
    return node(tlv(0x30, oid(dotted) + tlv(0x31, b"".join(values))))


def is_attribute(dotted):
    return lambda value: (value.tag == 0x30 and bool(value.children) and
                          value.children[0].encode() == oid(dotted))


def unsigned_attributes(*attributes):
    return node(tlv(0xA1, b"".join(a.encode() for a in attributes)))


def signature_of(table):
    """The DER value of the table's entry, and the offset after it."""
    return Tlv.read(table, 8)


def der_of(table):
    return signature_of(table)[0].encode()


def padding_of(table):
    return (-len(der_of(table))) % 8


entry = images.win_certificate     # a certificate table of one entry


def header(table, **fields):
    """`table` with fields of its entry's header (length, revision, kind)
    changed."""
    length, revision, kind = struct.unpack_from("<IHH", table)
    values = {"length": length, "revision": revision, "kind": kind, **fields}
    return struct.pack("<IHH", values["length"], values["revision"], values["kind"]) + table[8:]


def edited(table, *edits):
    """The table with its signature parsed, changed by each of `edits`
    and written again as DER, in an entry of the right length."""
    root = signature_root(table)
    for edit in edits:
        edit(root)
    return entry(root.encode())


def nested_in(outer, *inner):
    """`outer`'s signature with the signatures of the `inner` tables as
    nested ones."""
    return edited(outer, unsigned(attribute(NESTED_SIGNATURE,
                                            *(der_of(table) for table in inner))))


def nested_deep(table, depth):
    """`table`'s signature nested in a copy of itself, `depth` times over."""
    result = table
    for _ in range(depth):
        result = nested_in(table, result)
    return result


def names(signer):
    """Whether a certificate is the one `signer` (a SignerInfo) names by
    its issuer and serial number."""
    issuer, serial = (part(signer, "sid", name, kind="SignerInfo").encode()
                      for name in ("issuer", "serial_number"))

    def named(certificate):
        return (part(certificate, "tbs_certificate", "issuer", kind="Certificate").encode(),
                part(certificate, "tbs_certificate", "serial_number",
                     kind="Certificate").encode()) == (issuer, serial)
    return named


def is_signers(root):
    return names(part(root, *SIGNER))


# An RFC 3161 token: the value of the signer's timestamp attribute; inside
# it (SignedData of a TSTInfo) its parts.
TOKEN = UNSIGNED + (RFC3161_TIMESTAMP, "values", 0)
TOKEN_SIGNED_DATA = TOKEN + ("content", "*")
TST_INFO = TOKEN_SIGNED_DATA + ("encap_content_info", "content", "*")   # the OCTET STRING
TOKEN_CERTIFICATES = TOKEN_SIGNED_DATA + ("certificates",)
TOKEN_SIGNER = TOKEN_SIGNED_DATA + ("signer_infos", 0)
# A countersignature (a SignerInfo): the value of the signer's
# countersignature attribute.
COUNTER = UNSIGNED + (COUNTER_SIGNATURE, "values", 0)
SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12"
SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"
TST_INFO_TYPE = "1.2.840.113549.1.9.16.1.4"


def tst_info_edited(edit):
    """The token's TSTInfo changed by `edit` (of its parsed value)."""
    def change(root):
        value = Tlv.parse(part(root, *TST_INFO).contents)
        edit(value)
        part(root, *TST_INFO).contents = value.encode()
    return change


# Edits of a parsed signature, for `edited`.

def replace(path, value):
    return lambda root: replace_part(root, path, value)


def raw(path, encoded):
    return lambda root: replace_part(root, path, Tlv.raw(encoded))


def append(path, *values):
    """`values` after the last value inside the value at `path`."""
    def edit(root):
        part(root, *path).children.extend(v if isinstance(v, Tlv) else node(v) for v in values)
    return edit


def indefinite(path):
    """The value at `path` written with an indefinite length, as BER may."""
    def edit(root):
        value = part(root, *path)
        replace_part(root, path, Tlv.raw(bytes([value.tag, 0x80]) + body(value) + b"\0\0"))
    return edit


def trailing_bytes(path, extra):
    """`extra` after the last value inside the value at `path`."""
    def edit(root):
        value = part(root, *path)
        replace_part(root, path, Tlv.raw(tlv(value.tag, body(value) + extra)))
    return edit


def unsigned(*attributes):
    """The signer's unsigned attributes: `attributes`."""
    def edit(root):
        try:
            remove_part(root, UNSIGNED)
        except KeyError:
            pass
        insert_part(root, UNSIGNED, unsigned_attributes(*attributes))
    return edit


def change_attribute(dotted, change):
    """The signed attribute `dotted` replaced by the list `change` gives."""
    def edit(root):
        attributes = part(root, *SIGNED_ATTRIBUTES).children
        [index] = [i for i, value in enumerate(attributes) if is_attribute(dotted)(value)]
        attributes[index:index + 1] = change(attributes[index])
    return edit


def certificates_kept(keep):
    def edit(root):
        certificates = part(root, *CERTIFICATES).children
        certificates[:] = [c for c in certificates if keep(root, c)]
    return edit


def signer_certificate_twice(root):
    part(root, *CERTIFICATES).children += [c for c in part(root, *CERTIFICATES).children
                                           if is_signers(root)(c)]


def signers_certificate(root):
    [certificate] = [c for c in part(root, *CERTIFICATES).children if is_signers(root)(c)]
    return certificate


def another_issuers_certificate(root):
    """The signer's certificate with its subject for its issuer (so it has
    the signer's serial number, but another issuer)."""
    certificate = signers_certificate(root)
    replace_part(certificate, ("tbs_certificate", "issuer"),
                 part(certificate, "tbs_certificate", "subject", kind="Certificate"),
                 kind="Certificate")


def signer_certificate_body(edit_body):
    """The signer's certificate's TBSCertificate changed by `edit_body`."""
    def edit(root):
        edit_body(part(signers_certificate(root), "tbs_certificate", kind="Certificate"))
    return edit


def in_body(*path):
    """The value at `path` inside a TBSCertificate."""
    return lambda tbs: part(tbs, *path, kind="TBSCertificate")


def cut_from(name):
    """A TBSCertificate's fields from `name` on left out."""
    def edit(tbs):
        first = tbs.children.index(in_body(name)(tbs))
        del tbs.children[first:]
    return edit


def critical_extension(tbs):
    """A certificate extension that writes out its criticality."""
    return next(e for e in in_body("extensions", "*")(tbs).children if len(e.children) == 3)


def basic_constraints(tbs):
    """The value (an OCTET STRING) of a certificate's basic constraints."""
    [extension] = [e for e in in_body("extensions", "*")(tbs).children
                   if is_attribute("2.5.29.19")(e)]
    return part(extension, "extn_value", kind="Extension")


def digest_everywhere(dotted):
    def edit(root):
        part(root, *DIGEST_ALGORITHMS).children[:] = [algorithm(dotted)]
        replace_part(root, IMAGE_DIGEST_ALGORITHM, algorithm(dotted))
        replace_part(root, SIGNER_DIGEST, algorithm(dotted))
    return edit


# ------------------------------------------------------------ fixtures

@pytest.fixture(scope="module")
def signed(signing_keys, tmp_path_factory):  # noqa: F811
    """Copies of the synthetic image signed by osslsigncode, by name, each
    read by pe.py as pefile reads it."""
    copies = images.signed_copies(BASE, signing_keys,
                                  tmp_path_factory.mktemp("authenticode-signing"))
    for data in copies.values():
        images.read_image(data)
    return copies


@pytest.fixture(scope="module")
def tables(signed):
    return {name: images.certificate_table(data) for name, data in signed.items()}


BEFORE_2010 = 1100000000    # 2004-11-09, before the timestamp signer's certificate


@pytest.fixture(scope="module")
def dated(signed, signing_keys, tmp_path_factory):  # noqa: F811
    """Copies signed by certificates out of their validity today, some
    timestamped inside it; and one by the vendor's name on another key."""
    keys, folder = signing_keys, tmp_path_factory.mktemp("dated-signing")
    expired = images.sign(BASE, keys.expired, folder)
    copies = dict(signed, **{
        "expired": expired,
        "valid from 2090": images.sign(BASE, keys.future, folder),
        "expired, stamped in 2015": images.sign(BASE, keys.expired, folder,
                                                timestamp=keys.vendor_timestamps,
                                                stamped_at=images.IN_2015),
        "expired, stamped in 2015 by a stranger": images.sign(
            BASE, keys.expired, folder, timestamp=keys.timestamps, stamped_at=images.IN_2015),
        "expired, countersigned in 2015": images.countersigned(
            expired, keys.vendor_timestamps, folder, at=images.IN_2015),
        "the vendor's name on another key": images.sign(BASE, keys.vendor_again, folder),
        "stamped in 2004": images.sign(BASE, keys.vendor, folder,
                                       timestamp=keys.vendor_timestamps, stamped_at=BEFORE_2010),
    })
    for data in copies.values():
        images.read_image(data)
    return copies


# -------------------------------------------------------------- reading

# Each signature expected, primary first: (nested, digest, signer, the
# certificates it carries), signers and certificates by their names in Keys.
READ = [
    ("SHA-256 by the vendor", "vendor",
     [(False, "sha256", "vendor", {"vendor", "vendor_ca"})]),
    ("dual-signed, SHA-256 nested in SHA-1", "dual",
     [(False, "sha1", "vendor", {"vendor", "vendor_ca"}),
      (True, "sha256", "vendor", {"vendor", "vendor_ca"})]),
    ("the attacker's, the vendor's nested", "attacker, vendor nested",
     [(False, "sha256", "attacker", {"attacker"}),
      (True, "sha256", "vendor", {"vendor", "vendor_ca"})]),
    ("a signer without code-signing usage", "no code signing",
     [(False, "sha256", "no_code_signing", {"no_code_signing", "vendor_ca"})]),
]


def certificate_file(keys, name):
    return keys.vendor_ca if name == "vendor_ca" else getattr(keys, name).certificate


@pytest.mark.parametrize("name, expected", [row[1:] for row in READ], ids=[row[0] for row in READ])
def test_reads_every_signature(name, expected, tables, signing_keys):  # noqa: F811
    keys = signing_keys
    signatures = authenticode.read_signatures(tables[name])
    assert [(s.number, s.nested, s.digest_algorithm) for s in signatures] == \
        [(n, nested, digest) for n, (nested, digest, _, _) in enumerate(expected, 1)]
    for signature, (_, digest, signer, carried) in zip(signatures, expected):
        identity = getattr(keys, signer)
        assert signature.signer.subject == identity.subject
        assert signature.signer.serial == identity.serial
        assert signature.signer.encoded == images.der_certificate(identity.certificate)
        assert signature.signer.code_signing == (signer != "no_code_signing")
        assert sorted(c.encoded for c in signature.certificates) == \
            sorted(images.der_certificate(certificate_file(keys, c)) for c in carried)
        assert signature.image_digest == images.authenticode_digest(BASE, digest)
        assert signature.signed_attributes[0] == 0x31     # signed as a SET OF
        assert signature.timestamp is None


def test_a_certificate_without_extended_key_usage_allows_code_signing(tables):
    [signature] = authenticode.read_signatures(tables["vendor"])
    [root] = [c for c in signature.certificates if c is not signature.signer]
    assert root.subject == "CN=Throwaway Vendor Root, O=Throwaway Vendor"
    assert root.code_signing


def utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


def test_reads_an_rfc3161_timestamp(tables, signing_keys):  # noqa: F811
    [signature] = authenticode.read_signatures(tables["timestamped"])
    stamp = signature.timestamp
    assert (stamp.kind, stamp.time) == ("RFC 3161", utc(images.SIGNING_TIME))
    assert stamp.signer.encoded == images.der_certificate(signing_keys.vendor_timestamps.certificate)
    assert stamp.signer.time_stamping and not signature.signer.time_stamping
    # What osslsigncode's timestamp signer signed: the digest of the
    # signature value it stamps, in a TSTInfo whose digest its signer signed.
    assert stamp.imprint == hashlib.sha256(signature.signature).digest()
    tst_info = Tlv.parse(stamp.content)
    assert part(tst_info, "message_imprint", "hashed_message", kind="TSTInfo").contents == \
        stamp.imprint
    assert stamp.message_digest == hashlib.new(stamp.digest_algorithm, stamp.content).digest()
    assert stamp.signed_attributes[0] == 0x31


def test_reads_a_countersignature(tables, signing_keys):  # noqa: F811
    [signature] = authenticode.read_signatures(tables["countersigned"])
    assert (signature.number, signature.nested, signature.signer.subject) == (1, False, VENDOR)
    stamp = signature.timestamp
    assert (stamp.kind, stamp.time, stamp.content) == ("countersignature",
                                                       utc(images.IN_2015), None)
    assert stamp.signer.encoded == images.der_certificate(signing_keys.vendor_timestamps.certificate)
    assert stamp.imprint == stamp.message_digest == hashlib.sha256(signature.signature).digest()


VALIDITY = [
    ("the vendor's", "vendor", "2010-01-01T00:00:00", "2049-12-31T23:59:59"),
    ("one that expired in 2016", "expired", "2015-01-01T00:00:00", "2016-01-01T00:00:00"),
    # Dates from 2050 on are GeneralizedTime.
    ("one valid from 2090", "valid from 2090", "2090-01-01T00:00:00", "2095-01-01T00:00:00"),
]


@pytest.mark.parametrize("name, start, end", [row[1:] for row in VALIDITY],
                         ids=[row[0] for row in VALIDITY])
def test_reads_a_certificates_validity(name, start, end, dated):
    [signature] = authenticode.read_signatures(images.certificate_table(dated[name]))
    assert signature.signer.not_before.isoformat() == start + "+00:00"
    assert signature.signer.not_after.isoformat() == end + "+00:00"


def test_reads_a_revocation_list_and_counts_it(tables, signing_keys):  # noqa: F811
    crl = images.der_certificate(signing_keys.vendor_crl, "X509 CRL")
    table = edited(tables["vendor"], lambda root: insert_part(
        root, SIGNED_DATA + ("crls",), tlv(0xA1, crl)))
    [signature] = authenticode.read_signatures(table)
    assert signature.revocation_lists == 1


def test_the_vendor_table_has_padding(tables):
    # The padding rows below need a signature whose length is not a
    # multiple of 8; the fixed serial numbers keep it so every run.
    _, end = signature_of(tables["vendor"])
    assert end % 8 and len(tables["vendor"]) == (end + 7) // 8 * 8


EXTENDED_KEY_USAGE = "2.5.29.37"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
SERVER_AUTH = "1.3.6.1.5.5.7.3.1"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
ANY_EXTENDED_KEY_USAGE = "2.5.29.37.0"


def extended_key_usage(*usages, critical=False):
    """The signer's certificate with an extended key usage extension of
    `usages` in place of its own, or none if `usages` is None."""
    def edit(root):
        extensions = part(signers_certificate(root), "tbs_certificate", "extensions", "*",
                          kind="Certificate")
        kept = [e for e in extensions.children if not is_attribute(EXTENDED_KEY_USAGE)(e)]
        if usages != (None,):
            value = tlv(0x30, b"".join(oid(u) for u in usages))
            kept.append(node(tlv(0x30, oid(EXTENDED_KEY_USAGE) +
                                 (b"\x01\x01\xff" if critical else b"") + tlv(0x04, value))))
        extensions.children[:] = kept
    return edit


# The signer's extended key usage: none means any usage (Microsoft's
# rule); anyExtendedKeyUsage allows every usage (RFC 5280).
CODE_SIGNING_USAGES = [
    ("code signing", extended_key_usage(CODE_SIGNING), True),
    ("code signing, critical", extended_key_usage(CODE_SIGNING, critical=True), True),
    ("TLS server", extended_key_usage(SERVER_AUTH), False),
    ("time stamping", extended_key_usage(TIME_STAMPING), False),
    ("TLS server and code signing", extended_key_usage(SERVER_AUTH, CODE_SIGNING), True),
    ("any extended key usage", extended_key_usage(ANY_EXTENDED_KEY_USAGE), True),
    ("no extended key usage", extended_key_usage(None), True),
]


@pytest.mark.parametrize("edit, allowed", [row[1:] for row in CODE_SIGNING_USAGES],
                         ids=[row[0] for row in CODE_SIGNING_USAGES])
def test_code_signing_usage(edit, allowed, tables):
    [signature] = authenticode.read_signatures(edited(tables["vendor"], edit))
    assert signature.signer.code_signing is allowed


# (doctored table, how many signatures, nested flags)
def signing_certificate_v2(root):
    """The token's ESS signing certificate made version 2 (RFC 5035),
    naming its certificate by SHA-256, which it writes out although it is
    the default, as some timestamp services do."""
    signer = next(c for c in part(root, *TOKEN_CERTIFICATES).children
                  if names(part(root, *TOKEN_SIGNER))(c))
    identifier = tlv(0x30, tlv(0x30, oid(SHA256)) +
                     tlv(0x04, hashlib.sha256(signer.encode()).digest()))
    replace_part(root, TOKEN_SIGNER + ("signed_attrs", SIGNING_CERTIFICATE), attribute(
        SIGNING_CERTIFICATE_V2, tlv(0x30, tlv(0x30, identifier))))


# (the copy doctored, doctored table, nested flags): each is still read.
STILL_READ = [
    ("dwLength without the padding", "vendor",
     lambda t: entry(der_of(t), length=signature_of(t)[1]), [False]),
    ("revocation lists after the certificates", "vendor",
     lambda t: edited(t, lambda root: insert_part(root, CERTIFICATES, b"\xa1\x00")), [False]),
    ("the signer's certificate alone", "vendor",
     lambda t: edited(t, certificates_kept(lambda root, c: is_signers(root)(c))), [False]),
    ("three nested signatures side by side", "vendor", lambda t: nested_in(t, t, t, t),
     [False, True, True, True]),
    ("a nested signature inside a nested one", "vendor", lambda t: nested_deep(t, 2),
     [False, True, True]),
    # Defaults that DER leaves out but timestamp services are known to
    # write out: taken, where every other default written out is refused.
    ("a TSTInfo that writes out its ordering as false", "timestamped",
     lambda t: edited(t, tst_info_edited(lambda tst: insert_part(
         tst, ("accuracy",), b"\x01\x01\x00", kind="TSTInfo"))), [False]),
    ("a token's signing certificate v2 that writes out SHA-256", "timestamped",
     lambda t: edited(t, signing_certificate_v2), [False]),
]


@pytest.mark.parametrize("base, doctor, nested", [row[1:] for row in STILL_READ],
                         ids=[row[0] for row in STILL_READ])
def test_still_reads(base, doctor, nested, tables):
    signatures = authenticode.read_signatures(doctor(tables[base]))
    assert [s.nested for s in signatures] == nested
    assert [s.number for s in signatures] == list(range(1, len(nested) + 1))
    assert all(s.signer.subject == VENDOR for s in signatures)


# -------------------------------------------------------------- refused

REFUSED = [
    # The entry: its header, its length, its padding, what follows it.
    ("shorter than an entry's header", lambda t: t[:7], "shorter than an entry's header"),
    ("revision 1.0", lambda t: header(t, revision=0x0100), "revision is 0x0100"),
    ("type X.509 certificate", lambda t: header(t, kind=0x0001), "type is 1,"),
    ("dwLength past the table", lambda t: header(t, length=len(t) + 8), "does not fit"),
    ("dwLength of the header alone", lambda t: header(t, length=8), "does not fit"),
    ("dwLength cutting the signature short",
     lambda t: header(t, length=signature_of(t)[1] - 1), "is not its signature's"),
    ("eight bytes appended inside the entry, its lengths grown",
     lambda t: entry(der_of(t), after=b"appended"), "is not its signature's"),
    ("eight zero bytes appended inside the entry, its lengths grown",
     lambda t: entry(der_of(t), after=bytes(8)), "is not its signature's"),
    ("non-zero padding", lambda t: entry(der_of(t), padding=b"\x01" * padding_of(t)),
     "not its alignment"),
    ("non-zero padding outside dwLength",
     lambda t: entry(der_of(t), padding=b"\x01" * padding_of(t), length=signature_of(t)[1]),
     "not its alignment"),
    ("eight zero bytes past the padding, outside dwLength",
     lambda t: entry(der_of(t), padding=bytes(padding_of(t) + 8), length=signature_of(t)[1]),
     "not its alignment"),
    ("a second entry", lambda t: t + t, "not its alignment"),
    ("a table of more than 1 MiB, before anything in it is read",
     lambda t: t + bytes(authenticode.MAX_TABLE_BYTES), "more than the 1048576"),
    # DER: definite lengths in their shortest form, one-byte tags, values
    # that end where their container does.
    ("an indefinite length (BER)",
     lambda t: entry(b"\x30\x80" + body(signature_of(t)[0]) + b"\0\0"), "indefinite length"),
    ("an indefinite length inside", lambda t: edited(t, indefinite(SIGNED_DATA)),
     "indefinite length"),
    ("a long length with a leading zero", lambda t: entry(b"\x30\x83\x00" + der_of(t)[2:]),
     "not in its shortest form"),
    ("a short length in the long form", lambda t: edited(t, raw(VERSION, b"\x02\x81\x01\x01")),
     "not in its shortest form"),
    ("a length in five octets", lambda t: entry(b"\x30\x85\x00\x00\x00" + der_of(t)[2:]),
     "does not fit"),
    ("a length past the end of the table",
     lambda t: entry(b"\x30\x84\x7f\xff\xff\xff" + der_of(t)[4:]), "runs past its container"),
    ("a tag in the multi-byte form", lambda t: edited(t, raw(VERSION, b"\x1f\x02\x01\x01")),
     "multi-byte tag"),
    ("an integer with a leading zero", lambda t: edited(t, raw(VERSION, b"\x02\x02\x00\x01")),
     "integer not in its shortest form"),
    ("an object identifier with a padded subidentifier",
     lambda t: edited(t, raw(("content_type",),
                             b"\x06\x0a\x2a\x80\x86\x48\x86\xf7\x0d\x01\x07\x02")),
     "object identifier not in its shortest form"),
    ("an object identifier cut short",
     lambda t: edited(t, raw(("content_type",),
                             b"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x82")),
     "object identifier cut short"),
    ("a digest algorithm with parameters",
     lambda t: edited(t, replace(SIGNER_DIGEST, tlv(0x30, oid(SHA256) + b"\x02\x01\x00"))),
     "algorithm with parameters"),
    ("a constructed value ending inside a value",
     lambda t: edited(t, trailing_bytes(SIGNED_DATA, b"\x05")), "cut short"),
    ("length octets cut off by the end of their container",
     lambda t: edited(t, trailing_bytes(SIGNED_DATA, b"\x04\x82\x01")), "does not fit"),
    ("a value after the signed data in its [0]",
     lambda t: edited(t, append(("content",), NULL)), "a signature holds bytes outside its parts"),
    ("a value after the indirect data in its [0]",
     lambda t: edited(t, append(CONTENT + ("content",), NULL)),
     "the signed content is not one value under \\[0\\]"),
    ("a third part in the content info", lambda t: edited(t, append((), NULL)),
     "a signature has parts out of their order, or more than its 2"),
    # The signed data.
    ("content of type data, not signed data",
     lambda t: edited(t, replace(("content_type",), oid(DATA))),
     "not PKCS#7 SignedData"),
    ("signed data of version 3", lambda t: edited(t, replace(VERSION, b"\x02\x01\x03")),
     "signed data is not of version 1"),
    ("signed content of type data, not indirect data",
     lambda t: edited(t, replace(CONTENT + ("content_type",), oid(DATA))),
     "not Authenticode's indirect data"),
    ("indirect data of a cabinet, not a PE image",
     lambda t: edited(t, replace(INDIRECT_DATA + ("data", "type"), oid(SPC_CAB_DATA))),
     "not of a PE image"),
    ("revocation lists before the certificates",
     lambda t: edited(t, lambda root: insert_part(root, CERTIFICATES, b"\xa1\x00",
                                                  after=False)), "out of their order"),
    ("two signers",
     lambda t: edited(t, lambda root: part(root, *SIGNERS).children.append(part(root, *SIGNER))),
     "2 signers"),
    ("no signer", lambda t: edited(t, lambda root: part(root, *SIGNERS).children.clear()),
     "0 signers"),
    # The signer.
    ("signer of version 3", lambda t: edited(t, replace(SIGNER + ("version",), b"\x02\x01\x03")),
     "signer is not of version 1"),
    ("signer's digest SHA-1 (among the signed data's), its content's SHA-256",
     lambda t: edited(t, append(DIGEST_ALGORITHMS, algorithm(SHA1)),
                      replace(SIGNER_DIGEST, algorithm(SHA1))), "not its content's"),
    ("signer's digest not among the signed data's",
     lambda t: edited(t, replace(DIGEST_ALGORITHMS + (0,), algorithm(SHA1))),
     "not its content's"),
    ("MD5 everywhere", lambda t: edited(t, digest_everywhere(MD5)), "not one of SHA-1 and SHA-2"),
    ("content type attribute naming data",
     lambda t: edited(t, change_attribute(CONTENT_TYPE,
                                          lambda a: [attribute(CONTENT_TYPE, oid(DATA))])),
     "do not name the indirect data"),
    ("no content type attribute", lambda t: edited(t, change_attribute(CONTENT_TYPE, lambda a: [])),
     "do not name the indirect data"),
    ("no message digest attribute",
     lambda t: edited(t, change_attribute(MESSAGE_DIGEST, lambda a: [])), "no one message digest"),
    ("two values in the message digest attribute",
     lambda t: edited(t, change_attribute(MESSAGE_DIGEST, lambda a: [
         attribute(MESSAGE_DIGEST, *[part(a, "values", 0, kind="Attribute").encode()] * 2)])),
     "no one message digest"),
    ("a signed attribute twice",
     lambda t: edited(t, change_attribute(MESSAGE_DIGEST, lambda a: [a, a])), "appears twice"),
    ("a signed attribute without a value",
     lambda t: edited(t, change_attribute(SIGNING_TIME, lambda a: [attribute(SIGNING_TIME)])),
     "has no value"),
    ("signature algorithm MD5 with RSA",
     lambda t: edited(t, replace(SIGNATURE_ALGORITHM, algorithm(MD5_WITH_RSA))),
     "not RSA or ECDSA"),
    ("a signer without its signature",
     lambda t: edited(t, lambda root: remove_part(root, SIGNATURE)),
     'Field "signature" is missing'),
    ("the signer's certificate missing",
     lambda t: edited(t, certificates_kept(lambda root, c: not is_signers(root)(c))),
     "does not carry its signer's certificate once"),
    ("the signer's certificate carried twice", lambda t: edited(t, signer_certificate_twice),
     "does not carry its signer's certificate once"),
    ("in its place another issuer's certificate of its serial number",
     lambda t: edited(t, another_issuers_certificate),
     "does not carry its signer's certificate once"),
    ("a signer naming its certificate by its key identifier",
     lambda t: edited(t, replace(SIGNER_ID, tlv(0x80, bytes(20)))),
     "names its certificate by other than its issuer and serial number"),
    # Unsigned attributes and nested signatures.
    ("an unknown unsigned attribute", lambda t: edited(t, unsigned(attribute(UNKNOWN, NULL))),
     "unknown type"),
    ("unsigned attributes under [2]",
     lambda t: edited(t, append(SIGNER, tlv(0xA2, attribute(RFC3161_TIMESTAMP,
                                                           der_of(t)).encode()))),
     "the signer has parts out of their order, or more than its 7"),
    ("a timestamp that is not a sequence",
     lambda t: edited(t, unsigned(attribute(RFC3161_TIMESTAMP, b"\x02\x01\x01"))),
     "the signer is malformed: .*ContentInfo"),
    ("a nested signature without its signer's certificate",
     lambda t: nested_in(t, edited(t, certificates_kept(lambda root, c: not is_signers(root)(c)))),
     "does not carry its signer's certificate once"),
    ("a nested signature that is not signed data",
     lambda t: nested_in(t, edited(t, replace(("content_type",), oid(DATA)))),
     "not PKCS#7 SignedData"),
    ("signatures nested eight deep", lambda t: nested_deep(t, 8), "nested deeper"),
    ("twenty nested signatures side by side", lambda t: nested_in(t, *[t] * 20),
     "nested deeper or more of them"),
    # The certificates carried.
    ("a certificate's fields cut after its subject",
     lambda t: edited(t, signer_certificate_body(cut_from("subject_public_key_info"))),
     'Field "subject_public_key_info" is missing'),
    ("a certificate's extensions holding two values",
     lambda t: edited(t, signer_certificate_body(
         lambda tbs: in_body("extensions")(tbs).children.append(
             in_body("extensions", "*")(tbs)))),
     "a certificate's body holds bytes outside its parts"),
    ("a certificate valid until a 13th month",
     lambda t: edited(t, signer_certificate_body(
         lambda tbs: setattr(in_body("validity", "not_after")(tbs), "contents",
                             b"491331235959Z"))), "no date"),
    ("a certificate's validity without its seconds",
     lambda t: edited(t, signer_certificate_body(
         lambda tbs: setattr(in_body("validity", "not_before")(tbs), "contents",
                             b"1001010000Z"))),
     "UTCTime not of the form"),
    ("a certificate with an extension twice",
     lambda t: edited(t, signer_certificate_body(
         lambda tbs: in_body("extensions", "*")(tbs).children.append(
             in_body("extensions", 0)(tbs)))), "appears twice"),
    ("a certificate with a criticality written out as false",
     lambda t: edited(t, signer_certificate_body(
         lambda tbs: setattr(part(critical_extension(tbs), "critical", kind="Extension"),
                             "contents", b"\x00"))),
     "criticality written out as false"),
    ("a certificate extension's value that is not DER",
     lambda t: edited(t, signer_certificate_body(
         lambda tbs: setattr(in_body("extensions", -1, "extn_value")(tbs), "contents",
                             b"\x30\x05\x06"))),
     "runs past its container"),
    ("a certificate's signature not of whole bytes",
     lambda t: edited(t, lambda root: setattr(
         part(signers_certificate(root), "signature_value", kind="Certificate"), "contents",
         b"\x03" + bytes(255) + b"\xf8")), "a bit string that is not of whole bytes"),
    # The gate reads the DER an extension's value holds as it reads the
    # rest: every universal value in its one form there too.
    ("a certificate extension's value holding a boolean of 0x01",
     lambda t: edited(t, signer_certificate_body(
         lambda tbs: setattr(basic_constraints(tbs), "contents",
                             tlv(0x30, tlv(0x01, b"\x01"))))),
     "boolean not in its DER form"),
    # The rest of the signed data: every byte is DER, every part read.
    ("a constructed octet string (BER)",
     lambda t: edited(t, lambda root: replace_part(root, IMAGE_DIGEST, Tlv.raw(
         tlv(0x24, part(root, *IMAGE_DIGEST).encode())))), "in the wrong form"),
    ("a primitive sequence",
     lambda t: edited(t, lambda root: replace_part(root, IMAGE_DIGEST, Tlv.raw(
         tlv(0x10, part(root, *IMAGE_DIGEST).contents)))), "in the wrong form"),
    ("junk, not DER, in the revocation lists' slot",
     lambda t: edited(t, lambda root: insert_part(root, SIGNED_DATA + ("crls",), Tlv.raw(
         tlv(0xA1, b"\xff\xff" + b"the attacker's bytes" * 60)))), "multi-byte tag"),
    ("a revocation list that is not one",
     lambda t: edited(t, lambda root: insert_part(root, SIGNED_DATA + ("crls",),
                                                  tlv(0xA1, NULL))),
     "a revocation list is malformed"),
    ("more values than one reading reads",
     lambda t: edited(t, lambda root: insert_part(root, SIGNED_DATA + ("crls",),
                                                  tlv(0xA1, NULL * 140000))),
     "more than 131072 values"),
]


def without_attribute(path, dotted):
    """The signer at `path` without its signed attribute `dotted`."""
    return lambda root: remove_part(root, path + ("signed_attrs", dotted))


def token_signer_certificate_dropped(root):
    certificates = part(root, *TOKEN_CERTIFICATES).children
    certificates[:] = [c for c in certificates if not names(part(root, *TOKEN_SIGNER))(c)]


def signing_certificate_hash_flipped(root):
    value = part(root, *TOKEN_SIGNER, "signed_attrs", SIGNING_CERTIFICATE)
    [digest] = value.find(lambda v: v.tag == 0x04)
    digest.contents = bytes([digest.contents[0] ^ 1]) + digest.contents[1:]


def content_type_of(path, dotted):
    """The signer at `path` with a content type attribute of `dotted`."""
    return lambda root: replace_part(root, path + ("signed_attrs", CONTENT_TYPE, "values", 0),
                                     oid(dotted))


def tst_info_swapped(first, second):
    """A TSTInfo with its parts `first` and `second` (names) swapped."""
    def edit(tst):
        children = tst.children
        a, b = (children.index(part(tst, name, kind="TSTInfo")) for name in (first, second))
        children[a], children[b] = children[b], children[a]
    return edit


def tst_info_part(name, value):
    """A TSTInfo with `value` (DER) for its part `name`."""
    return lambda tst: replace_part(tst, (name,), value, kind="TSTInfo")


# (the copy doctored, doctored table, why): the timestamps, each read whole.
STAMPS_REFUSED = [
    ("a token of signed data of version 1", "timestamped",
     lambda t: edited(t, replace(TOKEN_SIGNED_DATA + ("version",), b"\x02\x01\x01")),
     "is not of version 3"),
    ("a token whose content is data", "timestamped",
     lambda t: edited(t, replace(TOKEN_SIGNED_DATA + ("encap_content_info", "content_type"),
                                 oid(DATA))), "not a TSTInfo"),
    ("a TSTInfo of version 2", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_part("version", b"\x02\x01\x02"))),
     "TSTInfo is not of version 1"),
    ("a TSTInfo's time as a UTCTime", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_part("gen_time",
                                                       tlv(0x17, b"231114221320Z")))),
     "a TSTInfo is malformed: .*GeneralizedTime"),
    ("a TSTInfo's time with a fraction that ends in zero", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_part("gen_time",
                                                       tlv(0x18, b"20231114221320.50Z")))),
     "GeneralizedTime not of the form"),
    ("a TSTInfo's time on the 31st of November", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_part("gen_time", tlv(0x18, b"20231131221320Z")))),
     "no date"),
    ("a TSTInfo's nonce before its accuracy", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_swapped("accuracy", "nonce"))),
     "out of their order"),
    ("a TSTInfo's imprint by MD5", "timestamped",
     lambda t: edited(t, tst_info_edited(lambda tst: replace_part(
         tst, ("message_imprint", "hash_algorithm"), algorithm(MD5), kind="TSTInfo"))),
     "not one of SHA-1 and SHA-2"),
    ("a byte after the TSTInfo in its octet string", "timestamped",
     lambda t: edited(t, lambda root: setattr(part(root, *TST_INFO), "contents",
                                              part(root, *TST_INFO).contents + b"\x00")),
     "1 bytes after the value"),
    ("a token without its signer's certificate", "timestamped",
     lambda t: edited(t, token_signer_certificate_dropped), "certificate is not carried once"),
    ("a token whose signer carries unsigned attributes", "timestamped",
     lambda t: edited(t, append(TOKEN_SIGNER, unsigned_attributes(
         attribute(SIGNING_TIME, images.utc_time(0))))), "carries unsigned attributes"),
    ("a token whose signed attributes name another certificate", "timestamped",
     lambda t: edited(t, signing_certificate_hash_flipped), "name a certificate other than"),
    ("a token whose signed attributes name data", "timestamped",
     lambda t: edited(t, content_type_of(TOKEN_SIGNER, DATA)), "do not name its TSTInfo"),
    ("junk, not DER, in a token's revocation lists' slot", "timestamped",
     lambda t: edited(t, lambda root: insert_part(root, TOKEN_SIGNED_DATA + ("crls",), Tlv.raw(
         tlv(0xA1, b"\xff\xff junk")))), "multi-byte tag"),
    ("two tokens in one attribute", "timestamped",
     lambda t: edited(t, lambda root: part(root, *UNSIGNED, RFC3161_TIMESTAMP,
                                           "values").children.append(part(root, *TOKEN))),
     "more than one timestamp"),
    ("a token and a countersignature", "timestamped",
     lambda t: edited(t, append(UNSIGNED, attribute(
         COUNTER_SIGNATURE, part(signature_root(t), *SIGNER).encode()))),
     "more than one timestamp"),
    ("a countersignature without its signing time", "countersigned",
     lambda t: edited(t, without_attribute(COUNTER, SIGNING_TIME)), "no one signing time"),
    ("a countersignature naming the indirect data", "countersigned",
     lambda t: edited(t, content_type_of(COUNTER, "1.3.6.1.4.1.311.2.1.4")), "name content"),
    ("a countersignature whose certificate is not carried", "countersigned",
     lambda t: edited(t, certificates_kept(
         lambda root, c: not names(part(root, *COUNTER))(c))),
     "certificate is not carried once"),
    ("a countersignature with unsigned attributes", "countersigned",
     lambda t: edited(t, append(COUNTER, unsigned_attributes(
         attribute(SIGNING_TIME, images.utc_time(0))))), "carries unsigned attributes"),
]


@pytest.mark.parametrize("base, doctor, why",
                         [("vendor", *row[1:]) for row in REFUSED] +
                         [row[1:] for row in STAMPS_REFUSED],
                         ids=[row[0] for row in REFUSED + STAMPS_REFUSED])
def test_refuses_a_table_broken_in_one_way(base, doctor, why, tables):
    table = doctor(tables[base])
    # An image with this table is still a whole image: the table is
    # refused for what is in it.
    images.read_image(images.with_table(BASE, table))
    with pytest.raises(authenticode.AuthenticodeError, match=why):
        authenticode.read_signatures(table)


# ---------------------------------------------------- the three checks

def checks(image, signature, openssl):
    """The image digest, the content digest and the signature, checked as
    the verifier checks each signature."""
    algorithm = signature.digest_algorithm
    return (signature.image_digest == image.authenticode_digest(algorithm),
            signature.message_digest == hashlib.new(algorithm, signature.indirect_data).digest(),
            openssl.verifies(signature.signer.pem(), algorithm, signature.signed_attributes,
                             signature.signature))


def changed_image(data):
    """`data` with one byte of its second section's raw data changed."""
    pointer, _ = LAYOUT.raw(data, 1)
    changed = bytearray(data)
    changed[pointer + 10] ^= 0x20
    return bytes(changed)


def with_signature_edited(data, *edits):
    """The signed image `data` with its signature changed by `edits`."""
    return images.replace_table(data, edited(images.certificate_table(data), *edits))


def message_digest_of(root):
    return part(root, *SIGNED_ATTRIBUTES, MESSAGE_DIGEST, "values", 0)


def digest_of_changed_image(root):
    replace_part(root, IMAGE_DIGEST, tlv(0x04, images.authenticode_digest(changed_image(BASE),
                                                                          "sha256")))


def digest_of_indirect_data(root):
    # Authenticode's messageDigest covers the indirect data's contents,
    # without their tag and length.
    message_digest_of(root).contents = hashlib.sha256(body(part(root, *INDIRECT_DATA))).digest()


def flipped_message_digest(root):
    value = message_digest_of(root)
    value.contents = bytes([value.contents[0] ^ 1]) + value.contents[1:]


def signed_again(keys, folder):
    """The signer's attributes, as a SET OF, signed again with the vendor's key."""
    def edit(root):
        attributes = tlv(0x31, body(part(root, *SIGNED_ATTRIBUTES)))
        replace_part(root, SIGNATURE, tlv(0x04, images.sign_bytes(attributes, keys.vendor,
                                                                  "sha256", folder)))
    return edit


def signed_attributes_of_length_ending_in_0x80(root):
    """An attribute of an unknown type first among the signed attributes,
    of the size that makes their length's last byte 0x80: a SET OF in the
    order a signer wrote, whose header a reader could take for an
    indefinite length's."""
    attributes = part(root, *SIGNED_ATTRIBUTES).children
    held = len(body(part(root, *SIGNED_ATTRIBUTES)))
    padding = next(attribute(UNKNOWN, tlv(0x04, bytes(size))) for size in range(512)
                   if (held + len(attribute(UNKNOWN, tlv(0x04, bytes(size))).encode())) % 256
                   == 0x80 and held > 255 - 128)
    attributes.insert(0, padding)
    assert len(tlv(0xA0, body(part(root, *SIGNED_ATTRIBUTES)))) > 256


def flipped_signature(root):
    value = part(root, *SIGNATURE)
    value.contents = value.contents[:-1] + bytes([value.contents[-1] ^ 1])


# (doctored image, (image digest holds, content digest holds, signature holds))
CHECKS = [
    ("honest", lambda data, keys, folder: data, (True, True, True)),
    ("an image byte changed", lambda data, keys, folder: changed_image(data),
     (False, True, True)),
    ("an image byte changed, the indirect data's digest made its",
     lambda data, keys, folder: changed_image(with_signature_edited(data, digest_of_changed_image)),
     (True, False, True)),
    ("an image byte changed, the indirect data's digest and the messageDigest made its",
     lambda data, keys, folder: changed_image(with_signature_edited(
         data, digest_of_changed_image, digest_of_indirect_data)), (True, True, False)),
    ("messageDigest changed, the attributes signed again by the vendor's key",
     lambda data, keys, folder: with_signature_edited(
         data, flipped_message_digest, signed_again(keys, folder)), (True, False, True)),
    ("a signature byte changed",
     lambda data, keys, folder: with_signature_edited(data, flipped_signature),
     (True, True, False)),
    # What the signer signed is the bytes as they were written, however
    # asn1crypto would write them again.
    ("signed attributes of a length whose last byte is 0x80, out of DER's order, signed",
     lambda data, keys, folder: with_signature_edited(
         data, signed_attributes_of_length_ending_in_0x80, signed_again(keys, folder)),
     (True, True, True)),
]


@pytest.mark.parametrize("doctor, expected", [row[1:] for row in CHECKS],
                         ids=[row[0] for row in CHECKS])
def test_the_three_checks(doctor, expected, signed, signing_keys, tmp_path):  # noqa: F811
    image = images.read_image(doctor(signed["vendor"], signing_keys, tmp_path))
    [signature] = authenticode.read_signatures(image.certificate_table)
    assert checks(image, signature, OpenSsl(str(tmp_path))) == expected


@pytest.mark.parametrize("name", ["dual", "attacker, vendor nested", "no code signing",
                                  "timestamped"])
def test_every_signature_of_an_honest_image_holds(name, signed, tmp_path):
    image = images.read_image(signed[name])
    for signature in authenticode.read_signatures(image.certificate_table):
        assert checks(image, signature, OpenSsl(str(tmp_path))) == (True, True, True)


CHAINS = [
    ("the vendor's", "vendor", 0, True),
    ("the attacker's", "attacker, vendor nested", 0, False),
    ("the vendor's nested in the attacker's", "attacker, vendor nested", 1, True),
]


@pytest.mark.parametrize("name, index, expected", [row[1:] for row in CHAINS],
                         ids=[row[0] for row in CHAINS])
def test_chains_to_the_vendors_root(name, index, expected, tables, signing_keys,  # noqa: F811
                                    tmp_path):
    signature = authenticode.read_signatures(tables[name])[index]
    assert OpenSsl(str(tmp_path)).chains(signature.signer.pem(),
                                         [c.pem() for c in signature.certificates],
                                         signing_keys.vendor_ca, NOW) is expected


# ------------------------------------------------------ judged in time

# The time of verifying the rows below take: inside the vendor's
# certificates' validity, after the expired one's, before the 2090 one's.
NOW = datetime.datetime(2024, 6, 1, tzinfo=datetime.timezone.utc)
IN_2015 = utc(images.IN_2015)
SIGNED_AT = utc(images.SIGNING_TIME)


def token_signature_flipped(root):
    value = part(root, *TOKEN_SIGNER, "signature")
    value.contents = value.contents[:-1] + bytes([value.contents[-1] ^ 1])


def serial_of(tst):
    return part(tst, "serial_number", kind="TSTInfo")


def token_of(table):
    """An edit that gives the signer the unsigned attributes of `table`'s
    signer (its timestamp) in place of any of its own."""
    return unsigned(*part(signature_root(table), *UNSIGNED).children)


def token_signed_again(identity, folder):
    """The token's signed attributes, less the one that names its
    certificate, signed by `identity`, which it then names and carries."""
    def edit(root):
        remove_part(root, TOKEN_SIGNER + ("signed_attrs", SIGNING_CERTIFICATE))
        attributes = part(root, *TOKEN_SIGNER, "signed_attrs")
        certificate = images.der_certificate(identity.certificate)
        replace_part(root, TOKEN_SIGNER + ("sid",), images.issuer_and_serial(certificate))
        replace_part(root, TOKEN_SIGNER + ("signature_algorithm",),
                     images.signature_algorithm(identity))
        replace_part(root, TOKEN_SIGNER + ("signature",), tlv(0x04, images.sign_bytes(
            tlv(0x31, body(attributes)), identity, "sha256", folder)))
        part(root, *TOKEN_CERTIFICATES).children.append(node(certificate))
    return edit


def countersignature_digest_signed_again(identity, folder):
    """The countersignature's messageDigest changed, and its attributes
    signed again by `identity`'s key."""
    def edit(root):
        part(root, *COUNTER, "signed_attrs", MESSAGE_DIGEST, "values", 0).contents = bytes(32)
        attributes = part(root, *COUNTER, "signed_attrs")
        replace_part(root, COUNTER + ("signature",), tlv(0x04, images.sign_bytes(
            tlv(0x31, body(attributes)), identity, "sha256", folder)))
    return edit


# The keys of a row's options, by their names in Keys: "certificate" (an
# identity), "ca_file" and "tsa_ca_file" ("vendor_ca", or an identity's
# own certificate).
CA = {"ca_file": "vendor_ca"}

# (copy, options, time of verifying, edits of the signature,
#  expected (signing time, whether it is the timestamp's, signer valid then,
#            given certificate, chains),
#  expected of the timestamp (imprint, content digest, signature, time
#            stamping, signer valid, not to come, chains) or None)
IN_TIME = [
    ("the vendor's, --ca-file", "vendor", CA, NOW, (),
     (NOW, False, True, None, True), None),
    ("the vendor's, --certificate the vendor's", "vendor", {"certificate": "vendor"}, NOW, (),
     (NOW, False, True, True, None), None),
    ("the vendor's name on another key, --certificate the vendor's",
     "the vendor's name on another key", {"certificate": "vendor"}, NOW, (),
     (NOW, False, True, False, None), None),
    ("by a certificate that expired in 2016, --ca-file", "expired", CA, NOW, (),
     (NOW, False, False, None, False), None),
    ("by a certificate valid only from 2090, --ca-file", "valid from 2090", CA, NOW, (),
     (NOW, False, False, None, False), None),
    ("by a certificate that expired in 2016, --certificate it", "expired",
     {"certificate": "expired"}, NOW, (), (NOW, False, False, True, None), None),
    ("expired, stamped in 2015 by the vendor's timestamp signer, --ca-file",
     "expired, stamped in 2015", CA, NOW, (),
     (IN_2015, True, True, None, True), (True, True, True, True, True, True, True)),
    ("the same, --certificate it and --tsa-ca-file", "expired, stamped in 2015",
     {"certificate": "expired", "tsa_ca_file": "vendor_ca"}, NOW, (),
     (IN_2015, True, True, True, None), (True, True, True, True, True, True, True)),
    ("the same, --certificate it and no CA file: the timestamp proves no time",
     "expired, stamped in 2015", {"certificate": "expired"}, NOW, (),
     (NOW, False, False, True, None), (True, True, True, True, True, True, None)),
    ("expired, stamped in 2015 by a stranger, --ca-file",
     "expired, stamped in 2015 by a stranger", CA, NOW, (),
     (NOW, False, False, None, False), (True, True, True, True, True, True, False)),
    ("the same, the stranger trusted by --tsa-ca-file",
     "expired, stamped in 2015 by a stranger", dict(CA, tsa_ca_file="timestamps"), NOW, (),
     (IN_2015, True, True, None, True), (True, True, True, True, True, True, True)),
    ("expired, countersigned in 2015 by the vendor's timestamp signer, --ca-file",
     "expired, countersigned in 2015", CA, NOW, (),
     (IN_2015, True, True, None, True), (True, True, True, True, True, True, True)),
    ("timestamped at a time still to come", "timestamped", CA,
     datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), (),
     (datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), False, True, None, True),
     (True, True, True, True, True, False, True)),
    # A service's clock may run a few minutes ahead of the machine's.
    ("timestamped 4 minutes ahead of the time of verifying", "timestamped", CA,
     utc(images.SIGNING_TIME - 240), (),
     (utc(images.SIGNING_TIME), True, True, None, True),
     (True, True, True, True, True, True, True)),
    ("timestamped 6 minutes ahead of it", "timestamped", CA, utc(images.SIGNING_TIME - 360), (),
     (utc(images.SIGNING_TIME - 360), False, True, None, True),
     (True, True, True, True, True, False, True)),
    ("stamped before its signer's certificate was valid", "stamped in 2004", CA, NOW, (),
     (NOW, False, True, None, True), (True, True, True, True, False, True, False)),
    ("the same, no CA file", "stamped in 2004", {}, NOW, (),
     (NOW, False, True, None, None), (True, True, True, True, False, True, None)),
    # A timestamp doctored in one way proves no time.
    ("the token of another signature", "expired", CA, NOW, ("token of timestamped",),
     (NOW, False, False, None, False), (False, True, True, True, True, True, True)),
    ("the TSTInfo changed after it was signed", "expired, stamped in 2015", CA, NOW,
     ("TSTInfo changed",),
     (NOW, False, False, None, False), (True, False, True, True, True, True, True)),
    ("a byte of the token's signature changed", "expired, stamped in 2015", CA, NOW,
     ("token signature flipped",),
     (NOW, False, False, None, False), (True, True, False, True, True, True, True)),
    ("the token signed again by the vendor's code-signing key", "expired, stamped in 2015",
     CA, NOW, ("token signed by the vendor",),
     (NOW, False, False, None, False), (True, True, True, False, True, True, True)),
    # A certificate with no extended key usage at all allows no time
    # stamping: the usage must be named.
    ("the token signed again by the vendor's root, which names no usage",
     "expired, stamped in 2015", CA, NOW, ("token signed by the root",),
     (NOW, False, False, None, False), (True, True, True, False, True, True, True)),
    ("a countersignature's digest changed, signed again", "expired, countersigned in 2015",
     CA, NOW, ("countersignature digest changed",),
     (NOW, False, False, None, False), (False, True, True, True, True, True, True)),
]


def option(keys, value):
    if value == "vendor_ca":
        return keys.vendor_ca
    return getattr(keys, value).certificate


@pytest.mark.parametrize("name, options, now, edits, expected, stamp",
                         [row[1:] for row in IN_TIME], ids=[row[0] for row in IN_TIME])
def test_each_signature_is_judged_at_its_signing_time(name, options, now, edits, expected,
                                                      stamp, dated, signing_keys,  # noqa: F811
                                                      tmp_path):
    keys = signing_keys
    changes = {
        "token of timestamped": token_of(images.certificate_table(dated["timestamped"])),
        "TSTInfo changed": tst_info_edited(
            lambda tst: setattr(serial_of(tst), "contents",
                                serial_of(tst).contents[:-1] + b"\x00")),
        "token signature flipped": token_signature_flipped,
        "token signed by the vendor": token_signed_again(keys.vendor, tmp_path),
        "token signed by the root": token_signed_again(images.Identity(
            os.path.join(keys.folder, "vendor-ca.key"), keys.vendor_ca, keys.vendor_ca,
            "CN=Throwaway Vendor Root, O=Throwaway Vendor", 0x10), tmp_path),
        "countersignature digest changed": countersignature_digest_signed_again(
            keys.vendor_timestamps, tmp_path),
    }
    data = dated[name]
    if edits:
        data = with_signature_edited(data, *(changes[edit] for edit in edits))
    path = tmp_path / "signed.exe"
    path.write_bytes(data)
    executable = judgement.read_executable(str(path))
    assert executable.table_problem is None
    certificate = options.get("certificate")
    [check] = judgement.check_signatures(
        executable, OpenSsl(str(tmp_path)),
        authenticode.read_pem_certificate(open(option(keys, certificate)).read())
        if certificate else None,
        option(keys, options["ca_file"]) if "ca_file" in options else None,
        option(keys, options["tsa_ca_file"]) if "tsa_ca_file" in options else None, now)
    assert (check.image_digest_holds, check.content_digest_holds, check.signature_holds) == \
        (True, True, True)
    assert (check.signing_time, check.timestamped, check.signer_valid,
            check.is_given_certificate, check.chains) == expected
    found = check.timestamp
    assert (found and (found.imprint_holds, found.content_digest_holds, found.signature_holds,
                       found.time_stamping, found.signer_valid, found.not_to_come,
                       found.chains)) == stamp
