"""A strict reader of an image's Authenticode signatures: the certificate
table (its entries, their revision, type, lengths and padding), the PKCS#7
SignedData in it and each signature it holds, nested ones included, with
the certificates and revocation lists they carry and their timestamps.

Every byte of a signature is read, in three passes:

1. The table: one entry, its header, its length, its padding, and at most
   MAX_TABLE_BYTES in all (more than any signer writes), refused before
   anything inside it is read.
2. The gate (der): the whole signature as strict DER, every value counted
   and every primitive of a universal type in its one form; later the
   DER inside a certificate extension's value and a timestamp's TSTInfo,
   in the same count. Nothing else reads a byte the gate has not passed.
3. The structures, as Debian's asn1crypto declares them (CMS, X.509,
   RFC 3161's TSTInfo, RFC 5280's revocation lists) and Authenticode's
   few below, and each part by its own rules. asn1crypto reads more than
   DER writes (values after a SEQUENCE's last field, bytes after the one
   value an EXPLICIT tag holds, a DEFAULT written out), so each SEQUENCE
   read is held to DER's one form too (`_whole`). The certificates are
   parsed (their names, validity and extensions, each extension's value
   as DER); so are the revocation lists, which nothing here judges; and
   each unsigned attribute: a nested signature, an RFC 3161 timestamp
   (the SignedData of a TSTInfo) or a PKCS#9 countersignature, each read
   whole. Any other unsigned attribute is refused.

Reading proves nothing by itself: it gives each signature's parts, and
what a signature's checks need (the digest it claims for the image, the
bytes its signer signed, the signer's certificate; and its timestamp's
own). The verify step has them checked. Anything that is not such a
table raises AuthenticodeError, this module's one error.
"""
from __future__ import annotations

import base64
import contextlib
import datetime
import hashlib
import struct
from dataclasses import dataclass, field
from typing import Iterator, Optional, Union

from asn1crypto import algos, cms, core, crl, tsp, x509

from . import der
from .der import DerError
from .errors import ReleaseError

_REVISION_2_0 = 0x0200
_PKCS_SIGNED_DATA = 0x0002
# A signature with its chain, its timestamp and a nested signature is a
# few tens of KiB. The bound comes before any reading, so the structures'
# copies of their parts stay small whatever the image's size.
MAX_TABLE_BYTES = 1 << 20
# Nested signatures inside signatures inside...: more than any signer
# writes, few enough that a hostile table cannot make the reader recurse
# for ever.
_MAX_DEPTH = 4
_MAX_SIGNATURES = 16
# What one signature may carry: more than any signer writes.
_MAX_CERTIFICATES = 64
_MAX_REVOCATION_LISTS = 16
_MAX_ATTRIBUTES = 64
_MAX_EXTENSIONS = 64
_MAX_NAME_PARTS = 100

SIGNED_DATA = "1.2.840.113549.1.7.2"
DATA = "1.2.840.113549.1.7.1"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12"       # ESS, its hash SHA-1
SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"    # ESS, its hash SHA-256 unless named
EXTENDED_KEY_USAGE = "2.5.29.37"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
ANY_EXTENDED_KEY_USAGE = "2.5.29.37.0"

DIGESTS = {
    "1.3.14.3.2.26": "sha1",
    "2.16.840.1.101.3.4.2.1": "sha256",
    "2.16.840.1.101.3.4.2.2": "sha384",
    "2.16.840.1.101.3.4.2.3": "sha512",
}
# Signature algorithms checked with the signer's digest algorithm and the
# key's own scheme (PKCS#1 v1.5 for RSA, ECDSA).
SIGNATURE_ALGORITHMS = {
    "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.10045.2.1",
    "1.2.840.10045.4.1", "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3",
    "1.2.840.10045.4.3.4",
}

_NAME_KEYS = {
    "2.5.4.3": "CN", "2.5.4.10": "O", "2.5.4.11": "OU", "2.5.4.6": "C", "2.5.4.7": "L",
    "2.5.4.8": "ST", "2.5.4.5": "serialNumber", "1.2.840.113549.1.9.1": "emailAddress",
}
# The string types a name is written in, by tag.
_STRINGS = {0x0C: "utf-8", 0x13: "ascii", 0x16: "ascii", 0x14: "latin-1",
            0x1E: "utf-16-be", 0x1C: "utf-32-be"}

Bytes = Union[bytes, bytearray, memoryview]


class AuthenticodeError(ReleaseError):
    """The certificate table or a signature in it is not what Authenticode
    writes; the message says what."""


# Authenticode's own structures, as far as a signature's reading and
# making need them (signed_data.py makes them).

class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class SpcIndirectDataContent(core.Sequence):
    """What a signature signs: the image's kind and its digest."""
    _fields = [("data", SpcAttributeTypeAndOptionalValue),
               ("message_digest", algos.DigestInfo)]


@dataclass
class Certificate:
    encoded: bytes          # the whole certificate, DER
    subject: str            # for people: "CN=..., O=..."
    issuer: bytes           # the issuer's Name, DER, as a signer names it
    serial: int
    not_before: datetime.datetime   # UTC
    not_after: datetime.datetime    # UTC
    code_signing: bool      # no extended key usage, or one that allows code signing
    time_stamping: bool = False  # an extended key usage that names time stamping: none is no

    @property
    def sha256(self) -> str:
        return hashlib.sha256(self.encoded).hexdigest()

    def pem(self) -> str:
        body = base64.encodebytes(self.encoded).decode("ascii")
        return f"-----BEGIN CERTIFICATE-----\n{body}-----END CERTIFICATE-----\n"

    def valid_at(self, moment: datetime.datetime) -> bool:
        return self.not_before <= moment <= self.not_after


@dataclass
class Timestamp:
    """A timestamp of a signature, as it claims: what it says the stamped
    signature's digest is, when, and what its signer signed."""
    kind: str                       # "RFC 3161" or "countersignature"
    time: datetime.datetime         # UTC: the TSTInfo's genTime, or the signingTime
    imprint_algorithm: str          # hashlib's name
    imprint: bytes                  # what it says the stamped signature value's digest is
    content: Optional[bytes]        # RFC 3161: the TSTInfo its messageDigest covers; else None
    message_digest: bytes           # its signer's messageDigest attribute
    digest_algorithm: str           # its signer's, hashlib's name
    signed_attributes: bytes        # what its signer signed: the attributes as a SET
    signature: bytes
    signer: Certificate
    certificates: list[Certificate] = field(default_factory=list)   # those it may chain through


@dataclass
class Signature:
    """One signature of the image. `number` counts from 1 in the order of
    the table, the primary signature first; `nested` is false for it."""
    number: int
    nested: bool
    digest_algorithm: str           # hashlib's name
    image_digest: bytes             # what it says the image's digest is
    indirect_data: bytes            # the contents its messageDigest covers
    message_digest: bytes           # the messageDigest attribute
    signed_attributes: bytes        # what the signer signed: the attributes as a SET
    signature_algorithm: str        # OID
    signature: bytes
    signer: Certificate
    certificates: list[Certificate] = field(default_factory=list)
    timestamp: Optional[Timestamp] = None
    revocation_lists: int = 0       # carried by it or its timestamp: read, judged by no one


def read_signatures(table: Bytes) -> list[Signature]:
    """The signatures of a certificate table (the bytes the directory entry
    names): one entry of revision 2.0 holding PKCS#7 SignedData, then at
    most 7 zero bytes that align the table to 8 bytes; nothing else."""
    if len(table) < 8:
        raise AuthenticodeError("the certificate table is shorter than an entry's header")
    length, revision, kind = struct.unpack_from("<IHH", table, 0)
    if revision != _REVISION_2_0:
        raise AuthenticodeError(f"the certificate entry's revision is {revision:#06x}, not 2.0")
    if kind != _PKCS_SIGNED_DATA:
        raise AuthenticodeError(f"the certificate entry's type is {kind}, not PKCS#7 SignedData")
    if len(table) > MAX_TABLE_BYTES:
        raise AuthenticodeError(f"the certificate table is {len(table)} bytes, more than the "
                                f"{MAX_TABLE_BYTES} of any signer's")
    if not 8 < length <= len(table):
        raise AuthenticodeError(f"the certificate entry's length {length} does not fit the table")
    reading = der.Reading()
    try:
        value, end = reading.read(table, 8)
    except DerError as error:
        raise AuthenticodeError(f"the signature is not DER: {error}") from None
    # The entry's length covers the signature, with or without its
    # padding; the padding is zeros up to the next 8-byte boundary, and
    # the table ends there. Any other byte would be in no signature.
    aligned = (end + 7) & ~7
    if length not in (end, aligned):
        raise AuthenticodeError(f"the certificate entry's length {length} is not its "
                                f"signature's ({end - 8} bytes and its padding)")
    if len(table) != aligned or any(table[end:]):
        raise AuthenticodeError(f"the certificate table holds {len(table) - end} bytes after "
                                "its signature that are not its alignment")
    try:
        der.walk(value)
    except DerError as error:
        raise AuthenticodeError(f"the signature is not DER: {error}") from None
    reader = _Reader(reading)
    try:
        with _part("a signature"):
            reader.content_info(cms.ContentInfo.load(value.encoded, strict=True),
                                nested=False, depth=0)
    except DerError as error:
        raise AuthenticodeError(f"a signature is malformed: {error}") from None
    return reader.signatures


def read_pem_certificate(text: str) -> Certificate:
    """The first certificate of PEM text, read whole."""
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    start = text.find(begin)
    stop = text.find(end, start)
    if start < 0 or stop < 0:
        raise AuthenticodeError("no PEM certificate")
    try:
        encoded = base64.b64decode("".join(text[start + len(begin):stop].split()), validate=True)
        reading = der.Reading()
        der.walk(reading.read_one(encoded))
        with _part("a certificate"):
            return _Reader(reading).certificate(x509.Certificate.load(encoded, strict=True))
    except (ValueError, DerError, AuthenticodeError) as error:
        message = error.message if isinstance(error, ReleaseError) else _said(error)
        raise AuthenticodeError(f"not a certificate: {message}") from None


# ---------------------------------------------------------------- reading

def _said(error: Exception) -> str:
    """asn1crypto's message, on one line: its first, without the
    structures it was parsing."""
    return str(error).split("\n", 1)[0]


@contextlib.contextmanager
def _part(what: str) -> Iterator[None]:
    """What asn1crypto finds wrong while `what` is read, as this module's
    error; an inner part's own refusal stands as it is."""
    try:
        yield
    except (ValueError, TypeError) as error:
        raise AuthenticodeError(f"{what} is malformed: {_said(error)}") from None


def _encoded(value: core.Asn1Value) -> bytes:
    """A value's bytes as they were read. asn1crypto's dump() gives them
    too, but encodes again any value whose header ends in 0x80 (which it
    takes for an indefinite length), and with it every value inside:
    reading it would change what was signed. The header it keeps of each
    value it read is what was written (an EXPLICIT tag's included); a
    DEFAULT it filled in for a field left out has none."""
    if value._header is None:
        raise AuthenticodeError("a value that was not read")
    if isinstance(value, core.Choice):
        # What it holds is the value chosen; its own header is an EXPLICIT
        # tag's, or none.
        return bytes(value._header + _encoded(value.chosen) + value._trailer)
    return bytes(value._header + value.contents + value._trailer)


def _written(value: core.Asn1Value) -> bool:
    """Whether a field's value was read (or filled in as its DEFAULT)."""
    return not isinstance(value, core.Void) and value._header is not None


def _whole(value: core.Sequence, what: str, defaults_written: frozenset[str] = frozenset()
           ) -> None:
    """Holds a SEQUENCE that asn1crypto read to DER's one form, which
    asn1crypto leaves: its parts are its fields in their order and no
    more, each EXPLICIT tag holds its one value and nothing after it, and
    no field is written out at its DEFAULT (but those `defaults_written`
    names, which signers are known to write). Every byte of `value` is
    then in one of its fields."""
    fields = type(value)._fields
    if len(value) > len(fields):
        raise AuthenticodeError(f"{what} has parts out of their order, or more than its "
                                f"{len(fields)}")
    counted = 0
    for name, structure, *rest in fields:
        child = value[name]
        if not _written(child):
            continue
        params = rest[0] if rest else {}
        if "default" in params and name not in defaults_written and \
                child.native == structure(**params).native:
            raise AuthenticodeError(f"{what}'s {name} written out at its default (not DER)")
        counted += len(_encoded(child))
    if counted != len(value.contents):
        raise AuthenticodeError(f"{what} holds bytes outside its parts")


def _algorithm(value: core.Sequence, what: str) -> str:
    """The OID of an AlgorithmIdentifier whose parameters may only be
    absent or NULL."""
    # Read as written: asn1crypto would read the parameters by the type it
    # knows for the algorithm, and refuse otherwise in its own words.
    algorithm = value["algorithm"]
    if value.contents not in (_encoded(algorithm), _encoded(algorithm) + b"\x05\x00"):
        raise AuthenticodeError(f"{what}: an algorithm with parameters")
    return str(algorithm.dotted)


def _whole_bytes(value: core.Asn1Value, what: str) -> None:
    """A BIT STRING of whole bytes (a key, a signature)."""
    if value.contents[:1] != b"\x00":
        raise AuthenticodeError(f"{what}: a bit string that is not of whole bytes")


@dataclass
class _SignedData:
    content: core.Sequence          # the encapsulated content info: its type and [0]
    digest_algorithms: set[str]
    certificates: list[Certificate]
    revocation_lists: int
    signer: cms.SignerInfo          # the one SignerInfo


@dataclass
class _Signer:
    certificate: Certificate
    digest_algorithm: str           # OID
    signed: dict[str, list[core.Asn1Value]]     # {type: [values]}
    signed_attributes: bytes        # as a SET OF, as it was signed
    signature_algorithm: str        # OID
    signature: bytes
    unsigned: dict[str, list[core.Asn1Value]]


class _Reader:
    """One table's reading: the gate's count, which the DER inside the
    parts joins, and the signatures read so far."""

    def __init__(self, reading: der.Reading) -> None:
        self.reading = reading
        self.signatures: list[Signature] = []

    def gate(self, data: bytes) -> None:
        """DER that a part's OCTET STRING holds, through the gate."""
        der.walk(self.reading.read_one(data))

    def as_written(self, value: core.Asn1Value) -> list[der.Value]:
        """The parts of a constructed value as written, read by their tags
        alone and not by the types asn1crypto declares for them (which it
        reads as soon as they are reached: an extension's value, a
        TSTInfo, a name's text)."""
        return self.reading.read_one(_encoded(value)).children()

    def counted(self, values: core.Asn1Value, most: int, what: str) -> list[core.Asn1Value]:
        """The elements of a SET OF or SEQUENCE OF, at most `most` of them:
        counted as written, one past `most` at the most, before asn1crypto
        reads any."""
        if isinstance(values, core.Void):
            return []
        if self.reading.read_one(_encoded(values)).holds_more_than(most):
            raise AuthenticodeError(f"{what}: more than {most}")
        return list(values)

    def content(self, value: core.Sequence, what: str) -> der.Value:
        """The one value a content info's [0] holds, as written."""
        parts = self.as_written(value)
        inside = parts[1].children() if len(parts) == 2 and parts[1].tag == 0xA0 else []
        if len(inside) != 1:
            raise AuthenticodeError(f"{what} is not one value under [0]")
        return inside[0]

    def any_algorithm(self, value: der.Value, what: str) -> None:
        """An AlgorithmIdentifier of any parameters (a key's, a
        certificate's signature's), as written: asn1crypto would read the
        parameters by the type it knows for the algorithm."""
        parts = value.children() if value.tag == der.SEQUENCE else []
        if not 1 <= len(parts) <= 2 or parts[0].tag != der.OID:
            raise AuthenticodeError(f"{what} is not an algorithm and its parameters")

    def octets(self, value: der.Value, what: str) -> bytes:
        if value.tag != der.OCTET_STRING:
            raise AuthenticodeError(f"{what} is not an OCTET STRING")
        return value.contents

    # ------------------------------------------------------ signatures

    def content_info(self, value: cms.ContentInfo, nested: bool, depth: int) -> None:
        if depth > _MAX_DEPTH or len(self.signatures) >= _MAX_SIGNATURES:
            raise AuthenticodeError("signatures nested deeper or more of them than any "
                                    "signer writes")
        data = self.signed_data(value, "a signature", 1, SPC_INDIRECT_DATA,
                                "the signed content is not Authenticode's indirect data")
        image_digest_algorithm, image_digest, indirect_data = self.indirect_data(data.content)

        signer = self.signer_info(data.signer, "the signer", data.certificates)
        digest_algorithm = signer.digest_algorithm
        if digest_algorithm != image_digest_algorithm or \
                digest_algorithm not in data.digest_algorithms:
            raise AuthenticodeError("the signer's digest algorithm is not its content's")
        if _content_types(signer.signed) != [SPC_INDIRECT_DATA]:
            raise AuthenticodeError("the signed attributes do not name the indirect data")
        message_digest = _message_digest(signer.signed, "the signer")
        unsigned = signer.unsigned
        unknown = set(unsigned) - {NESTED_SIGNATURE, RFC3161_TIMESTAMP, COUNTER_SIGNATURE}
        if unknown:
            raise AuthenticodeError(f"a signature carries unsigned data of an unknown type "
                                    f"({sorted(unknown)[0]})")

        stamps = unsigned.get(RFC3161_TIMESTAMP, []) + unsigned.get(COUNTER_SIGNATURE, [])
        if len(stamps) > 1:
            raise AuthenticodeError("a signature carries more than one timestamp")
        timestamp, lists = None, data.revocation_lists
        if unsigned.get(RFC3161_TIMESTAMP):
            with _part("a timestamp"):
                timestamp, token_lists = self.rfc3161(stamps[0])
            lists += token_lists
        elif stamps:
            with _part("a countersignature"):
                timestamp = self.countersignature(stamps[0], data.certificates)
        self.signatures.append(Signature(
            number=len(self.signatures) + 1, nested=nested,
            digest_algorithm=DIGESTS[digest_algorithm], image_digest=image_digest,
            indirect_data=indirect_data, message_digest=message_digest,
            signed_attributes=signer.signed_attributes,
            signature_algorithm=signer.signature_algorithm, signature=signer.signature,
            signer=signer.certificate, certificates=data.certificates, timestamp=timestamp,
            revocation_lists=lists))
        for inner in unsigned.get(NESTED_SIGNATURE, []):
            with _part("a nested signature"):
                self.content_info(inner, nested=True, depth=depth + 1)

    def signed_data(self, value: cms.ContentInfo, what: str, version: int, content_type: str,
                    not_content: str) -> _SignedData:
        """The parts of a ContentInfo of SignedData of `version`, with one
        signer, whose content is of `content_type` (else `not_content` is
        the refusal). Its content is the caller's to read, and to hold
        whole."""
        if value["content_type"].dotted != SIGNED_DATA:
            raise AuthenticodeError(f"{what} is not PKCS#7 SignedData")
        _whole(value, what)
        signed = value["content"]
        # The version decides how the content is carried (PKCS#7's
        # ContentInfo, or CMS's OCTET STRING): it comes first.
        if int(signed["version"]) != version:
            raise AuthenticodeError(f"{what}'s signed data is not of version {version}")
        _whole(signed, "the signed data")
        digest_algorithms = {
            _algorithm(a, "a digest algorithm") for a in
            self.counted(signed["digest_algorithms"], len(DIGESTS), "the digest algorithms")}
        content = signed["encap_content_info"]
        # Its type decides how asn1crypto reads its content: it comes first.
        if content["content_type"].dotted != content_type:
            raise AuthenticodeError(not_content)

        certificates = []
        with _part("a certificate"):
            choices = self.counted(signed["certificates"], _MAX_CERTIFICATES, "the certificates")
        for choice in choices:
            with _part("a certificate"):
                if choice.name != "certificate":
                    raise AuthenticodeError("a certificate that is not an X.509 certificate")
                certificates.append(self.certificate(choice.chosen))
        with _part("a revocation list"):
            revocation_lists = self.counted(signed["crls"], _MAX_REVOCATION_LISTS,
                                        "the revocation lists")
        for choice in revocation_lists:
            with _part("a revocation list"):
                if choice.name != "crl":
                    raise AuthenticodeError("a revocation list that is not X.509's")
                self.revocation_list(choice.chosen)
        signer_infos = self.counted(signed["signer_infos"], 2, "the signers")
        if len(signer_infos) != 1:
            raise AuthenticodeError(f"{what} has {len(signer_infos)} signers, not one")
        return _SignedData(content, digest_algorithms, certificates, len(revocation_lists),
                           signer_infos[0])

    def indirect_data(self, content: core.Sequence) -> tuple[str, bytes, bytes]:
        """(digest algorithm OID, digest, the contents the signer's
        messageDigest covers) of SpcIndirectDataContent."""
        with _part("the indirect data"):
            indirect = SpcIndirectDataContent.load(
                self.content(content, "the signed content").encoded, strict=True)
            _whole(indirect, "the indirect data")
            kind = indirect["data"]
            _whole(kind, "the indirect data's type")
            if kind["type"].dotted != SPC_PE_IMAGE_DATA:
                raise AuthenticodeError("the indirect data is not of a PE image")
            digest = indirect["message_digest"]
            _whole(digest, "the indirect data's digest")
            algorithm = _algorithm(digest["digest_algorithm"], "the indirect data's digest")
            # Authenticode's messageDigest covers the content's contents,
            # not its tag and length.
            return algorithm, digest["digest"].native, indirect.contents

    def signer_info(self, value: cms.SignerInfo, what: str,
                    certificates: list[Certificate]) -> _Signer:
        """A SignerInfo of version 1 (its certificate named by issuer and
        serial number, and carried once among `certificates`), with signed
        attributes, by RSA or ECDSA with SHA-1 or SHA-2."""
        with _part(what):
            if int(value["version"]) != 1:
                raise AuthenticodeError(f"{what} is not of version 1")
            _whole(value, what)
            identifier = value["sid"]
            if identifier.name != "issuer_and_serial_number":
                raise AuthenticodeError(f"{what} names its certificate by other than its "
                                        "issuer and serial number")
            _whole(identifier.chosen, f"{what}'s certificate")
            issuer = _encoded(identifier.chosen["issuer"])
            serial = int(identifier.chosen["serial_number"])
            digest_algorithm = _algorithm(value["digest_algorithm"], f"{what}'s digest")
            if digest_algorithm not in DIGESTS:
                raise AuthenticodeError(f"the digest algorithm {digest_algorithm} is not one "
                                        "of SHA-1 and SHA-2")
            attributes = value["signed_attrs"]
            if isinstance(attributes, core.Void):
                raise AuthenticodeError(f"{what} has no signed attributes")
            signed = self.attributes(attributes)
            signature_algorithm = _algorithm(value["signature_algorithm"],
                                             f"{what}'s signature algorithm")
            if signature_algorithm not in SIGNATURE_ALGORITHMS:
                raise AuthenticodeError(f"the signature algorithm {signature_algorithm} is not "
                                        "RSA or ECDSA")
            signature = value["signature"].native
            unsigned_attributes = value["unsigned_attrs"]
            unsigned = {} if isinstance(unsigned_attributes, core.Void) else \
                self.attributes(unsigned_attributes)
            # What the signer signed: the attributes with the SET OF tag in
            # place of the IMPLICIT [0] they are stored under.
            signed_attributes = bytes([der.SET]) + _encoded(attributes)[1:]
        matches = [c for c in certificates if c.issuer == issuer and c.serial == serial]
        if len(matches) != 1:
            raise AuthenticodeError(f"{what} does not carry its signer's certificate once"
                                    if what == "the signer" else
                                    f"{what}'s certificate is not carried once")
        return _Signer(matches[0], digest_algorithm, signed, signed_attributes,
                       signature_algorithm, signature, unsigned)

    def attributes(self, value: cms.CMSAttributes) -> dict[str, list[core.Asn1Value]]:
        """{type: [values]} of a SET OF Attribute; a type may appear once."""
        found: dict[str, list[core.Asn1Value]] = {}
        for attribute in self.counted(value, _MAX_ATTRIBUTES, "the attributes"):
            _whole(attribute, "an attribute")
            oid = str(attribute["type"].dotted)
            if oid in found:
                raise AuthenticodeError(f"the attribute {oid} appears twice")
            found[oid] = self.counted(attribute["values"], _MAX_SIGNATURES * 2,
                                  f"the attribute {oid}'s values")
            if not found[oid]:
                raise AuthenticodeError(f"the attribute {oid} has no value")
        return found

    # ------------------------------------------------------ timestamps

    def rfc3161(self, value: cms.ContentInfo) -> tuple[Timestamp, int]:
        """An RFC 3161 timestamp token (the SignedData of a TSTInfo), and how
        many revocation lists it carries."""
        data = self.signed_data(value, "a timestamp", 3, TST_INFO,
                                "a timestamp's content is not a TSTInfo")
        # Through the gate before asn1crypto, which reads a TSTInfo as
        # soon as its OCTET STRING is reached.
        content = self.octets(self.content(data.content, "a timestamp's content"),
                              "a timestamp's content")
        self.gate(content)
        with _part("a TSTInfo"):
            imprint_algorithm, imprint, moment = self.tst_info(
                tsp.TSTInfo.load(content, strict=True))
        # A timestamp signer may carry its own certificate twice (osslsigncode's
        # does): the same bytes are one certificate.
        certificates = list({c.encoded: c for c in data.certificates}.values())
        signer = self.signer_info(data.signer, "a timestamp's signer", certificates)
        if signer.digest_algorithm not in data.digest_algorithms:
            raise AuthenticodeError("a timestamp's signer's digest algorithm is not its "
                                    "content's")
        if _content_types(signer.signed) != [TST_INFO]:
            raise AuthenticodeError("a timestamp's signed attributes do not name its TSTInfo")
        if signer.unsigned:
            raise AuthenticodeError("a timestamp's signer carries unsigned attributes")
        self.signing_certificate(signer)
        return Timestamp(
            kind="RFC 3161", time=moment, imprint_algorithm=imprint_algorithm, imprint=imprint,
            content=content,
            message_digest=_message_digest(signer.signed, "a timestamp's signer"),
            digest_algorithm=DIGESTS[signer.digest_algorithm],
            signed_attributes=signer.signed_attributes, signature=signer.signature,
            signer=signer.certificate, certificates=certificates), data.revocation_lists

    def tst_info(self, value: tsp.TSTInfo) -> tuple[str, bytes, datetime.datetime]:
        """(imprint digest algorithm, imprint, genTime) of a TSTInfo, whose
        every part is read in its order."""
        if int(value["version"]) != 1:
            raise AuthenticodeError("a TSTInfo is not of version 1")
        # TSAs write out "ordering FALSE", its default.
        _whole(value, "a TSTInfo", defaults_written=frozenset({"ordering"}))
        imprint = value["message_imprint"]
        _whole(imprint, "a message imprint")
        imprint_algorithm = _algorithm(imprint["hash_algorithm"], "a message imprint")
        if imprint_algorithm not in DIGESTS:
            raise AuthenticodeError(f"a timestamp's digest algorithm {imprint_algorithm} is "
                                    "not one of SHA-1 and SHA-2")
        return DIGESTS[imprint_algorithm], imprint["hashed_message"].native, \
            value["gen_time"].native

    def countersignature(self, value: cms.SignerInfo,
                         certificates: list[Certificate]) -> Timestamp:
        """A PKCS#9 countersignature: a SignerInfo whose messageDigest is the
        stamped signature value's digest, with its signing time; its
        certificate is among the signature's."""
        signer = self.signer_info(value, "a countersignature", certificates)
        if _content_types(signer.signed) not in ([], [DATA]):
            raise AuthenticodeError("a countersignature's signed attributes name content")
        times = signer.signed.get(SIGNING_TIME, [])
        if len(times) != 1:
            raise AuthenticodeError("a countersignature holds no one signing time")
        if signer.unsigned:
            raise AuthenticodeError("a countersignature carries unsigned attributes")
        message_digest = _message_digest(signer.signed, "a countersignature")
        algorithm = DIGESTS[signer.digest_algorithm]
        return Timestamp(
            kind="countersignature", time=times[0].native, imprint_algorithm=algorithm,
            imprint=message_digest, content=None, message_digest=message_digest,
            digest_algorithm=algorithm, signed_attributes=signer.signed_attributes,
            signature=signer.signature, signer=signer.certificate, certificates=certificates)

    def signing_certificate(self, signer: _Signer) -> None:
        """An ESS signing-certificate attribute, when the timestamp's signer
        has one, must name the certificate it is carried with by its hash."""
        for kind, default in [(SIGNING_CERTIFICATE, "sha1"), (SIGNING_CERTIFICATE_V2, "sha256")]:
            for value in signer.signed.get(kind, []):
                _whole(value, "a signing certificate")
                identifiers = self.counted(value["certs"], 16, "the signing certificates")
                if not identifiers:
                    raise AuthenticodeError("a signing certificate that names none")
                first = identifiers[0]
                # Its hash algorithm's default, SHA-256, some signers write out.
                _whole(first, "a signing certificate's identifier",
                       defaults_written=frozenset({"hash_algorithm"}))
                algorithm: Optional[str] = default
                if kind == SIGNING_CERTIFICATE_V2:
                    algorithm = DIGESTS.get(_algorithm(first["hash_algorithm"],
                                                       "a signing certificate's identifier"))
                if not algorithm or first["cert_hash"].native != hashlib.new(
                        algorithm, signer.certificate.encoded).digest():
                    raise AuthenticodeError("a timestamp's signed attributes name a certificate "
                                            "other than its signer's")

    # ------------------------------------------ certificates and lists

    def certificate(self, value: x509.Certificate) -> Certificate:
        _whole(value, "a certificate")
        body = value["tbs_certificate"]
        _whole(body, "a certificate's body")
        # Version 1, the default, is written by leaving it out.
        if int(body["version"]) not in (0, 1, 2):
            raise AuthenticodeError("a certificate of a version other than 1, 2 or 3")
        self.signature_parts(value, body, "signature_value", "a certificate")
        validity = body["validity"]
        _whole(validity, "a validity")
        # The key as written: asn1crypto reads it by a table of the key
        # algorithms it knows, and one it does not know is no error of its.
        key = self.as_written(body["subject_public_key_info"])
        if len(key) != 2 or key[1].tag != der.BIT_STRING:
            raise AuthenticodeError("a public key is not an algorithm and a BIT STRING")
        self.any_algorithm(key[0], "a public key's algorithm")
        if key[1].contents[:1] != b"\x00":
            raise AuthenticodeError("a public key: a bit string that is not of whole bytes")
        usages = None
        extensions = body["extensions"]
        if not isinstance(extensions, core.Void):
            usages = self.extended_key_usage(extensions)
        # The two usages read differently when the extension is absent. A
        # certificate with no extended key usage may sign code (RFC 5280
        # 4.2.1.12: the key is then for any purpose); a timestamp signer's must
        # name time stamping (RFC 3161 2.3), so one without the extension, or
        # with one that names anything else (anyExtendedKeyUsage included), is
        # no timestamp signer.
        return Certificate(
            encoded=_encoded(value), subject=self.name(body["subject"]),
            issuer=_encoded(body["issuer"]),
            serial=int(body["serial_number"]), not_before=validity["not_before"].native,
            not_after=validity["not_after"].native,
            code_signing=usages is None or bool(usages & {CODE_SIGNING, ANY_EXTENDED_KEY_USAGE}),
            time_stamping=usages is not None and TIME_STAMPING in usages)

    def extended_key_usage(self, extensions: x509.Extensions) -> Optional[set[str]]:
        """The usages an extended key usage extension names, or None when
        there is none. Every extension's value is read as DER."""
        usages, seen = None, set()
        listed = self.counted(extensions, _MAX_EXTENSIONS, "the extensions")
        if not listed:
            raise AuthenticodeError("a certificate's extensions are empty")
        for extension in listed:
            # As written: asn1crypto reads the value of an extension it knows
            # as soon as it is reached, and before the gate could.
            parts = self.as_written(extension)
            if not 2 <= len(parts) <= 3 or parts[0].tag != der.OID or \
                    (len(parts) == 3 and parts[1].tag != der.BOOLEAN):
                raise AuthenticodeError("an extension is not a type, its criticality and a value")
            if len(parts) == 3 and parts[1].contents != b"\xff":
                raise AuthenticodeError("an extension's criticality written out as false "
                                        "(not DER)")
            inner = self.octets(parts[-1], "an extension's value")
            self.gate(inner)
            oid = str(core.ObjectIdentifier.load(parts[0].encoded).dotted)
            if oid in seen:
                raise AuthenticodeError(f"the extension {oid} appears twice")
            seen.add(oid)
            if oid == EXTENDED_KEY_USAGE:
                named = self.counted(x509.ExtKeyUsageSyntax.load(inner, strict=True), 64,
                                 "the key usages")
                if not named:
                    raise AuthenticodeError("an extended key usage that names none")
                usages = {str(usage.dotted) for usage in named}
        return usages

    def revocation_list(self, value: crl.CertificateList) -> None:
        """A CertificateList, read whole: its signature is not checked and it
        decides nothing."""
        _whole(value, "a revocation list")
        body = value["tbs_cert_list"]
        _whole(body, "a revocation list's body")
        if not isinstance(body["version"], core.Void) and int(body["version"]) != 1:
            raise AuthenticodeError("a revocation list of a version other than 2")
        self.signature_parts(value, body, "signature", "a revocation list")
    def signature_parts(self, value: core.Sequence, body: core.Sequence, signature: str,
                        what: str) -> None:
        """What a certificate and a revocation list share: the algorithm
        named twice (any parameters), the signature (the field `signature`)
        of whole bytes, the issuer's name read."""
        for algorithm in (value["signature_algorithm"], body["signature"]):
            self.any_algorithm(self.reading.read_one(_encoded(algorithm)),
                               f"{what}'s signature algorithm")
        _whole_bytes(value[signature], f"{what}'s signature")
        self.name(body["issuer"])

    def name(self, value: x509.Name) -> str:
        """A Name as people read it, most significant part first. Each
        part's text is read as written, whatever type its attribute's type
        says it is: a name is shown, never judged."""
        parts = []
        for relative in self.counted(value.chosen, _MAX_NAME_PARTS, "a name"):
            for pair in self.counted(relative, 16, "a name's part"):
                kind_and_text = self.as_written(pair)
                if len(kind_and_text) != 2 or kind_and_text[0].tag != der.OID:
                    raise AuthenticodeError("a name's part is not a type and a value")
                kind, text = kind_and_text
                oid = str(core.ObjectIdentifier.load(kind.encoded).dotted)
                encoding = _STRINGS.get(text.tag)
                contents = text.contents
                try:
                    shown = contents.decode(encoding) if encoding else "#" + contents.hex()
                except UnicodeDecodeError:
                    shown = "#" + contents.hex()
                parts.append(f"{_NAME_KEYS.get(oid, oid)}={shown}")
        return ", ".join(parts)

def _content_types(signed: dict[str, list[core.Asn1Value]]) -> list[str]:
    return [str(value.dotted) for value in signed.get(CONTENT_TYPE, [])]


def _message_digest(signed: dict[str, list[core.Asn1Value]], what: str) -> bytes:
    values = signed.get(MESSAGE_DIGEST, [])
    if len(values) != 1:
        raise AuthenticodeError(f"{what}'s signed attributes hold no one message digest")
    return bytes(values[0].native)
