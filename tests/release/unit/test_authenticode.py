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
from images import Tlv, oid, signing_keys, tlv  # noqa: F401 (signing_keys is a fixture)
from launcher_release import authenticode, judgement
from launcher_release.openssl import OpenSsl

BASE = images.pe_image()
LAYOUT = images.Layout(BASE)

# Where the parts of a signature lie in its DER: ContentInfo, SignedData
# inside its [0]. osslsigncode writes no revocation lists, so the signers
# follow the certificates.
SIGNED_DATA = (1, 0)
VERSION = SIGNED_DATA + (0,)
DIGEST_ALGORITHMS = SIGNED_DATA + (1,)
CONTENT = SIGNED_DATA + (2,)
INDIRECT_DATA = CONTENT + (1, 0)            # SpcIndirectDataContent
IMAGE_DIGEST_ALGORITHM = INDIRECT_DATA + (1, 0)
IMAGE_DIGEST = INDIRECT_DATA + (1, 1)
CERTIFICATES = SIGNED_DATA + (3,)
SIGNERS = SIGNED_DATA + (4,)
SIGNER = SIGNERS + (0,)
SIGNER_ID = SIGNER + (1,)                   # issuer and serial number
SIGNER_DIGEST = SIGNER + (2,)
SIGNED_ATTRIBUTES = SIGNER + (3,)
SIGNATURE_ALGORITHM = SIGNER + (4,)
SIGNATURE = SIGNER + (5,)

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
    root, _ = signature_of(table)
    for edit in edits:
        edit(root)
    return entry(root.encode())


def nested_in(outer, *inner):
    """`outer`'s signature with the signatures of the `inner` tables as
    nested ones."""
    root, _ = signature_of(outer)
    root[SIGNER].children.append(unsigned_attributes(
        attribute(NESTED_SIGNATURE, *(der_of(table) for table in inner))))
    return entry(root.encode())


def nested_deep(table, depth):
    """`table`'s signature nested in a copy of itself, `depth` times over."""
    result = table
    for _ in range(depth):
        result = nested_in(table, result)
    return result


def is_signers(root):
    """Whether a certificate is the one the signer names by its issuer and
    serial number."""
    issuer, serial = root[SIGNER_ID].children

    def named(certificate):
        fields = certificate[0].children
        fields = fields[1:] if fields[0].tag == 0xA0 else fields    # [0] version
        return fields[0].encode() == serial.encode() and fields[2].encode() == issuer.encode()
    return named


# Where an RFC 3161 token lies in osslsigncode's signature: the signer's
# unsigned attributes, their one attribute, its SET, its one value; and
# inside the token (a ContentInfo of SignedData) its parts.
UNSIGNED = SIGNER + (6,)
TOKEN = UNSIGNED + (0, 1, 0)
TOKEN_SIGNED_DATA = TOKEN + (1, 0)
TST_INFO = TOKEN_SIGNED_DATA + (2, 1, 0)        # the OCTET STRING that holds it
TOKEN_CERTIFICATES = TOKEN_SIGNED_DATA + (3,)
TOKEN_SIGNER = TOKEN_SIGNED_DATA + (4, 0)
SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12"
TST_INFO_TYPE = "1.2.840.113549.1.9.16.1.4"


def tst_info_edited(edit):
    """The token's TSTInfo changed by `edit` (of its parsed value)."""
    def change(root):
        value = Tlv.parse(root[TST_INFO].contents)
        edit(value)
        root[TST_INFO].contents = value.encode()
    return change


# Edits of a parsed signature, for `edited`.

def replace(path, value):
    def edit(root):
        root[path] = value if isinstance(value, Tlv) else node(value)
    return edit


def raw(path, encoded):
    def edit(root):
        root[path] = Tlv.raw(encoded)
    return edit


def append(path, *values):
    def edit(root):
        root[path].children.extend(v if isinstance(v, Tlv) else node(v) for v in values)
    return edit


def indefinite(path):
    """The value at `path` written with an indefinite length, as BER may."""
    def edit(root):
        root[path] = Tlv.raw(bytes([root[path].tag, 0x80]) + body(root[path]) + b"\0\0")
    return edit


def trailing_bytes(path, extra):
    """`extra` after the last value inside the value at `path`."""
    def edit(root):
        root[path] = Tlv.raw(tlv(root[path].tag, body(root[path]) + extra))
    return edit


def unsigned(*attributes):
    def edit(root):
        root[SIGNER].children.append(unsigned_attributes(*attributes))
    return edit


def change_attribute(dotted, change):
    """The signed attribute `dotted` replaced by the list `change` gives."""
    def edit(root):
        attributes = root[SIGNED_ATTRIBUTES].children
        [index] = [i for i, value in enumerate(attributes) if is_attribute(dotted)(value)]
        attributes[index:index + 1] = change(attributes[index])
    return edit


def certificates_kept(keep):
    def edit(root):
        root[CERTIFICATES].children[:] = [c for c in root[CERTIFICATES].children
                                          if keep(root, c)]
    return edit


def signer_certificate_twice(root):
    root[CERTIFICATES].children += [c for c in root[CERTIFICATES].children
                                    if is_signers(root)(c)]


def another_issuers_certificate(root):
    """The signer's certificate with its subject for its issuer (so it has
    the signer's serial number, but another issuer)."""
    [certificate] = [c for c in root[CERTIFICATES].children if is_signers(root)(c)]
    fields = certificate[0].children
    version = 1 if fields[0].tag == 0xA0 else 0
    fields[version + 2] = fields[version + 4]


def signer_certificate_body(edit_body):
    def edit(root):
        [certificate] = [c for c in root[CERTIFICATES].children if is_signers(root)(c)]
        edit_body(certificate[0].children)
    return edit


def digest_everywhere(dotted):
    def edit(root):
        root[DIGEST_ALGORITHMS].children[:] = [algorithm(dotted)]
        root[IMAGE_DIGEST_ALGORITHM] = algorithm(dotted)
        root[SIGNER_DIGEST] = algorithm(dotted)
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
    ("dual-signed, SHA-1 nested", "dual",
     [(False, "sha256", "vendor", {"vendor", "vendor_ca"}),
      (True, "sha1", "vendor", {"vendor", "vendor_ca"})]),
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
    assert tst_info[2, 1].contents == stamp.imprint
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
    table = edited(tables["vendor"], lambda root: root[SIGNED_DATA].children.insert(
        4, node(tlv(0xA1, crl))))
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
        [certificate] = [c for c in root[CERTIFICATES].children if is_signers(root)(c)]
        [extensions] = certificate[0].children[-1].children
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
STILL_READ = [
    ("dwLength without the padding", lambda t: entry(der_of(t), length=signature_of(t)[1]),
     [False]),
    ("revocation lists after the certificates",
     lambda t: edited(t, lambda root: root[SIGNED_DATA].children.insert(4, node(b"\xa1\x00"))),
     [False]),
    ("the signer's certificate alone",
     lambda t: edited(t, certificates_kept(lambda root, c: is_signers(root)(c))), [False]),
    ("three nested signatures side by side", lambda t: nested_in(t, t, t, t),
     [False, True, True, True]),
    ("a nested signature inside a nested one", lambda t: nested_deep(t, 2),
     [False, True, True]),
]


@pytest.mark.parametrize("doctor, nested", [row[1:] for row in STILL_READ],
                         ids=[row[0] for row in STILL_READ])
def test_still_reads(doctor, nested, tables):
    signatures = authenticode.read_signatures(doctor(tables["vendor"]))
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
     lambda t: edited(t, raw((0,), b"\x06\x0a\x2a\x80\x86\x48\x86\xf7\x0d\x01\x07\x02")),
     "object identifier not in its shortest form"),
    ("an object identifier cut short",
     lambda t: edited(t, raw((0,), b"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x82")),
     "object identifier cut short"),
    ("a digest algorithm with parameters",
     lambda t: edited(t, replace(SIGNER_DIGEST, tlv(0x30, oid(SHA256) + b"\x02\x01\x00"))),
     "algorithm with parameters"),
    ("a constructed value ending inside a value",
     lambda t: edited(t, trailing_bytes(SIGNED_DATA, b"\x05")), "cut short"),
    ("length octets cut off by the end of their container",
     lambda t: edited(t, trailing_bytes(SIGNED_DATA, b"\x04\x82\x01")), "does not fit"),
    ("a value after the signed data in its [0]", lambda t: edited(t, append((1,), NULL)),
     "the signed data holds 2 values"),
    ("a value after the indirect data in its [0]",
     lambda t: edited(t, append(CONTENT + (1,), NULL)), "the indirect data holds 2 values"),
    ("a third part in the content info", lambda t: edited(t, append((), NULL)), "3 parts"),
    # The signed data.
    ("content of type data, not signed data", lambda t: edited(t, replace((0,), oid(DATA))),
     "not PKCS#7 SignedData"),
    ("signed data of version 3", lambda t: edited(t, replace(VERSION, b"\x02\x01\x03")),
     "signed data is not of version 1"),
    ("signed content of type data, not indirect data",
     lambda t: edited(t, replace(CONTENT + (0,), oid(DATA))), "not Authenticode's indirect data"),
    ("indirect data of a cabinet, not a PE image",
     lambda t: edited(t, replace(INDIRECT_DATA + (0, 0), oid(SPC_CAB_DATA))),
     "not of a PE image"),
    ("revocation lists before the certificates",
     lambda t: edited(t, lambda root: root[SIGNED_DATA].children.insert(3, node(b"\xa1\x00"))),
     "out of their order"),
    ("two signers", lambda t: edited(t, lambda root: root[SIGNERS].children.append(root[SIGNER])),
     "2 signers"),
    ("no signer", lambda t: edited(t, lambda root: root[SIGNERS].children.clear()), "0 signers"),
    # The signer.
    ("signer of version 3", lambda t: edited(t, replace(SIGNER + (0,), b"\x02\x01\x03")),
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
         attribute(MESSAGE_DIGEST, a[1, 0].encode(), a[1, 0].encode())])),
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
     lambda t: edited(t, lambda root: root[SIGNER].children.pop(5)), "the signer has 5 parts"),
    ("the signer's certificate missing",
     lambda t: edited(t, certificates_kept(lambda root, c: not is_signers(root)(c))),
     "does not carry its signer's certificate once"),
    ("the signer's certificate carried twice", lambda t: edited(t, signer_certificate_twice),
     "does not carry its signer's certificate once"),
    ("in its place another issuer's certificate of its serial number",
     lambda t: edited(t, another_issuers_certificate),
     "does not carry its signer's certificate once"),
    # Unsigned attributes and nested signatures.
    ("an unknown unsigned attribute", lambda t: edited(t, unsigned(attribute(UNKNOWN, NULL))),
     "unknown type"),
    ("unsigned attributes under [2]",
     lambda t: edited(t, lambda root: root[SIGNER].children.append(node(tlv(
         0xA2, attribute(RFC3161_TIMESTAMP, der_of(t)).encode())))), "tag 0xa2, not 0xa1"),
    ("a timestamp that is not a sequence",
     lambda t: edited(t, unsigned(attribute(RFC3161_TIMESTAMP, b"\x02\x01\x01"))),
     "a timestamp: tag 0x02"),
    ("a nested signature without its signer's certificate",
     lambda t: nested_in(t, edited(t, certificates_kept(lambda root, c: not is_signers(root)(c)))),
     "does not carry its signer's certificate once"),
    ("a nested signature that is not signed data",
     lambda t: nested_in(t, edited(t, replace((0,), oid(DATA)))), "not PKCS#7 SignedData"),
    ("signatures nested eight deep", lambda t: nested_deep(t, 8), "nested deeper"),
    ("twenty nested signatures side by side", lambda t: nested_in(t, *[t] * 20),
     "nested deeper or more of them"),
    # The certificates carried.
    ("a certificate's fields cut after its subject",
     lambda t: edited(t, signer_certificate_body(lambda fields: fields.__delitem__(
         slice(6, None)))), "a certificate's body has 5 parts"),
    ("a certificate's extensions holding two values",
     lambda t: edited(t, signer_certificate_body(
         lambda fields: fields[-1].children.append(fields[-1].children[0]))),
     "extensions holds 2 values"),
    ("a certificate valid until a 13th month",
     lambda t: edited(t, signer_certificate_body(
         lambda fields: setattr(fields[4][1], "contents", b"491331235959Z"))), "no date"),
    ("a certificate's validity without its seconds",
     lambda t: edited(t, signer_certificate_body(
         lambda fields: setattr(fields[4][0], "contents", b"1001010000Z"))),
     "UTCTime not of the form"),
    ("a certificate with an extension twice",
     lambda t: edited(t, signer_certificate_body(
         lambda fields: fields[-1][0].children.append(fields[-1][0][0]))), "appears twice"),
    ("a certificate with a criticality written out as false",
     lambda t: edited(t, signer_certificate_body(
         lambda fields: setattr(fields[-1][0][0][1], "contents", b"\x00"))),
     "criticality written out as false"),
    ("a certificate extension's value that is not DER",
     lambda t: edited(t, signer_certificate_body(
         lambda fields: setattr(fields[-1][0][-1][-1], "contents", b"\x30\x05\x06"))),
     "runs past its container"),
    # The rest of the signed data: every byte is DER, every part read.
    ("a constructed octet string (BER)",
     lambda t: edited(t, lambda root: root.__setitem__(IMAGE_DIGEST, Tlv.raw(
         tlv(0x24, root[IMAGE_DIGEST].encode())))), "in the wrong form"),
    ("a primitive sequence",
     lambda t: edited(t, lambda root: root.__setitem__(IMAGE_DIGEST, Tlv.raw(
         tlv(0x10, root[IMAGE_DIGEST].contents)))), "in the wrong form"),
    ("junk, not DER, in the revocation lists' slot",
     lambda t: edited(t, lambda root: root[SIGNED_DATA].children.insert(
         4, Tlv.raw(tlv(0xA1, b"\xff\xff" + b"the attacker's bytes" * 60)))), "multi-byte tag"),
    ("a revocation list that is not one",
     lambda t: edited(t, lambda root: root[SIGNED_DATA].children.insert(
         4, node(tlv(0xA1, NULL)))), "a revocation list: tag 0x05"),
    ("more values than one reading reads",
     lambda t: edited(t, lambda root: root[SIGNED_DATA].children.insert(
         4, node(tlv(0xA1, NULL * 140000)))), "more than 131072 values"),
]

# Where a countersignature (a SignerInfo) lies: the signer's unsigned
# attributes, their one attribute, its SET, its one value.
COUNTER = SIGNER + (6, 0, 1, 0)


def without_attribute(path, dotted):
    def edit(root):
        root[path + (3,)].children[:] = [a for a in root[path + (3,)].children
                                         if not is_attribute(dotted)(a)]
    return edit


def token_signer_certificate_dropped(root):
    signer = root[TOKEN_SIGNER]
    issuer, serial = signer[1].children

    def named(certificate):
        fields = certificate[0].children[1:]
        return fields[0].encode() == serial.encode() and fields[2].encode() == issuer.encode()
    root[TOKEN_CERTIFICATES].children[:] = [c for c in root[TOKEN_CERTIFICATES].children
                                            if not named(c)]


def signing_certificate_hash_flipped(root):
    [value] = root[TOKEN_SIGNER + (3,)].find(is_attribute(SIGNING_CERTIFICATE))
    [digest] = value.find(lambda v: v.tag == 0x04)
    digest.contents = bytes([digest.contents[0] ^ 1]) + digest.contents[1:]


def content_type_of(path, dotted):
    def edit(root):
        [value] = root[path + (3,)].find(is_attribute(CONTENT_TYPE))
        value[1, 0] = node(oid(dotted))
    return edit


def tst_info_swapped(first, second):
    def edit(tst):
        tst.children[first], tst.children[second] = tst.children[second], tst.children[first]
    return edit


def tst_info_part(index, value):
    return lambda tst: tst.__setitem__(index, node(value))


# (the copy doctored, doctored table, why): the timestamps, each read whole.
STAMPS_REFUSED = [
    ("a token of signed data of version 1", "timestamped",
     lambda t: edited(t, replace(TOKEN_SIGNED_DATA + (0,), b"\x02\x01\x01")),
     "is not of version 3"),
    ("a token whose content is data", "timestamped",
     lambda t: edited(t, replace(TOKEN_SIGNED_DATA + (2, 0), oid(DATA))), "not a TSTInfo"),
    ("a TSTInfo of version 2", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_part(0, b"\x02\x01\x02"))),
     "TSTInfo is not of version 1"),
    ("a TSTInfo's time as a UTCTime", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_part(4, tlv(0x17, b"231114221320Z")))),
     "a TSTInfo's time: tag 0x17"),
    ("a TSTInfo's time with a fraction that ends in zero", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_part(4, tlv(0x18, b"20231114221320.50Z")))),
     "GeneralizedTime not of the form"),
    ("a TSTInfo's time on the 31st of November", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_part(4, tlv(0x18, b"20231131221320Z")))),
     "no date"),
    ("a TSTInfo's nonce before its accuracy", "timestamped",
     lambda t: edited(t, tst_info_edited(tst_info_swapped(5, 6))), "out of their order"),
    ("a TSTInfo's imprint by MD5", "timestamped",
     lambda t: edited(t, tst_info_edited(lambda tst: tst[2].__setitem__(0, algorithm(MD5)))),
     "not one of SHA-1 and SHA-2"),
    ("a byte after the TSTInfo in its octet string", "timestamped",
     lambda t: edited(t, lambda root: setattr(root[TST_INFO], "contents",
                                              root[TST_INFO].contents + b"\x00")),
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
     lambda t: edited(t, lambda root: root[TOKEN_SIGNED_DATA].children.insert(
         4, Tlv.raw(tlv(0xA1, b"\xff\xff junk")))), "multi-byte tag"),
    ("two tokens in one attribute", "timestamped",
     lambda t: edited(t, lambda root: root[UNSIGNED + (0, 1)].children.append(root[TOKEN])),
     "more than one timestamp"),
    ("a token and a countersignature", "timestamped",
     lambda t: edited(t, append(UNSIGNED, attribute(COUNTER_SIGNATURE,
                                                    signature_of(t)[0][SIGNER].encode()))),
     "more than one timestamp"),
    ("a countersignature without its signing time", "countersigned",
     lambda t: edited(t, without_attribute(COUNTER, SIGNING_TIME)), "no one signing time"),
    ("a countersignature naming the indirect data", "countersigned",
     lambda t: edited(t, content_type_of(COUNTER, "1.3.6.1.4.1.311.2.1.4")), "name content"),
    ("a countersignature whose certificate is not carried", "countersigned",
     lambda t: edited(t, lambda root: root[CERTIFICATES].children.pop()),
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
    [value] = root[SIGNED_ATTRIBUTES].find(is_attribute(MESSAGE_DIGEST))
    return value[1, 0]


def digest_of_changed_image(root):
    root[IMAGE_DIGEST] = node(tlv(0x04, images.authenticode_digest(changed_image(BASE),
                                                                   "sha256")))


def digest_of_indirect_data(root):
    # Authenticode's messageDigest covers the indirect data's contents,
    # without their tag and length.
    message_digest_of(root).contents = hashlib.sha256(body(root[INDIRECT_DATA])).digest()


def flipped_message_digest(root):
    value = message_digest_of(root)
    value.contents = bytes([value.contents[0] ^ 1]) + value.contents[1:]


def signed_again(keys, folder):
    """The signer's attributes, as a SET OF, signed again with the vendor's key."""
    def edit(root):
        attributes = tlv(0x31, body(root[SIGNED_ATTRIBUTES]))
        root[SIGNATURE] = node(tlv(0x04, images.sign_bytes(attributes, keys.vendor, "sha256",
                                                           folder)))
    return edit


def flipped_signature(root):
    value = root[SIGNATURE]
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
    value = root[TOKEN_SIGNER + (5,)]
    value.contents = value.contents[:-1] + bytes([value.contents[-1] ^ 1])


def token_of(table):
    """An edit that gives the signer the unsigned attributes of `table`'s
    signer (its timestamp) in place of any of its own."""
    def edit(root):
        root[SIGNER].children[6:] = [signature_of(table)[0][UNSIGNED]]
    return edit


def token_signed_again(identity, folder):
    """The token's signed attributes, less the one that names its
    certificate, signed by `identity`, which it then names and carries."""
    def edit(root):
        signer = root[TOKEN_SIGNER]
        signer[3].children[:] = [a for a in signer[3].children
                                 if not is_attribute(SIGNING_CERTIFICATE)(a)]
        certificate = images.der_certificate(identity.certificate)
        signer[1] = node(images.issuer_and_serial(certificate))
        signer[4] = node(images.signature_algorithm(identity))
        signer[5] = node(tlv(0x04, images.sign_bytes(tlv(0x31, body(signer[3])), identity,
                                                     "sha256", folder)))
        root[TOKEN_CERTIFICATES].children.append(node(certificate))
    return edit


def countersignature_digest_signed_again(identity, folder):
    """The countersignature's messageDigest changed, and its attributes
    signed again by `identity`'s key."""
    def edit(root):
        [value] = root[UNSIGNED].find(is_attribute(images.COUNTER_SIGNATURE))
        counter = value[1, 0]
        [digest] = counter[3].find(is_attribute(MESSAGE_DIGEST))
        digest[1, 0].contents = bytes(32)
        counter[5] = node(tlv(0x04, images.sign_bytes(tlv(0x31, body(counter[3])), identity,
                                                      "sha256", folder)))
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
            lambda tst: setattr(tst[3], "contents", tst[3].contents[:-1] + b"\x00")),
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
