"""A strict reader of an image's Authenticode signatures: the certificate
table (its entries, their revision, type, lengths and padding), the PKCS#7
SignedData in it and each signature it holds, nested ones included, with
the certificates and revocation lists they carry and their timestamps.

Every byte of a signature is read: the whole of it as DER first, then
each part by its own rules. The certificates are parsed (their names,
validity and extensions, each extension's value as DER); so are the
revocation lists, which nothing here judges; and each unsigned attribute:
a nested signature, an RFC 3161 timestamp (the SignedData of a TSTInfo)
or a PKCS#9 countersignature, each read whole. Any other unsigned
attribute is refused.

Reading proves nothing by itself: it gives each signature's parts, and
what a signature's checks need (the digest it claims for the image, the
bytes its signer signed, the signer's certificate; and its timestamp's
own). The verify step has them checked. Anything that is not such a
table raises AuthenticodeError.
"""
import base64
import hashlib
import struct
from dataclasses import dataclass, field

from . import der
from .der import DerError
from .errors import ReleaseError

_REVISION_2_0 = 0x0200
_PKCS_SIGNED_DATA = 0x0002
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
# Signature algorithms that openssl checks with the signer's digest
# algorithm and the key's own scheme (PKCS#1 v1.5 for RSA, ECDSA).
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
_STRINGS = {0x0C: "utf-8", 0x13: "ascii", 0x16: "ascii", 0x14: "latin-1",
            0x1E: "utf-16-be", 0x1C: "utf-32-be"}


class AuthenticodeError(ReleaseError):
    """The certificate table or a signature in it is not what Authenticode
    writes; the message says what."""


@dataclass
class Certificate:
    encoded: bytes          # the whole certificate, DER
    subject: str            # for people: "CN=..., O=..."
    issuer: bytes           # the issuer's Name, DER, as a signer names it
    serial: int
    not_before: object      # datetime, UTC
    not_after: object       # datetime, UTC
    code_signing: bool      # no extended key usage, or one that allows code signing
    time_stamping: bool = False  # an extended key usage that names time stamping: none is no

    @property
    def sha256(self):
        return hashlib.sha256(self.encoded).hexdigest()

    def pem(self):
        body = base64.encodebytes(self.encoded).decode("ascii")
        return f"-----BEGIN CERTIFICATE-----\n{body}-----END CERTIFICATE-----\n"

    def valid_at(self, moment):
        return self.not_before <= moment <= self.not_after


@dataclass
class Timestamp:
    """A timestamp of a signature, as it claims: what it says the stamped
    signature's digest is, when, and what its signer signed."""
    kind: str                       # "RFC 3161" or "countersignature"
    time: object                    # datetime, UTC: the TSTInfo's genTime, or the signingTime
    imprint_algorithm: str          # hashlib's name
    imprint: bytes                  # what it says the stamped signature value's digest is
    content: bytes                  # RFC 3161: the TSTInfo its messageDigest covers; else None
    message_digest: bytes           # its signer's messageDigest attribute
    digest_algorithm: str           # its signer's, hashlib's name
    signed_attributes: bytes        # what its signer signed: the attributes as a SET
    signature: bytes
    signer: Certificate
    certificates: list = field(default_factory=list)   # those it may chain through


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
    certificates: list = field(default_factory=list)
    timestamp: Timestamp = None
    revocation_lists: int = 0       # carried by it or its timestamp: read, judged by no one


def read_signatures(table):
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
    if not 8 < length <= len(table):
        raise AuthenticodeError(f"the certificate entry's length {length} does not fit the table")
    try:
        value, end = der.read(table, 8)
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
    signatures = []
    try:
        _read_content_info(value, signatures, nested=False, depth=0)
    except DerError as error:
        raise AuthenticodeError(f"a signature is malformed: {error}") from None
    return signatures


@dataclass
class _SignedData:
    content_type: str
    content: object                 # der.Value: what [0] of the content info holds
    digest_algorithms: set
    certificates: list
    revocation_lists: int
    signer: object                  # der.Value: the one SignerInfo


def _signed_data(value, what, version, content_name):
    """The parts of a ContentInfo of SignedData of `version`, with one
    signer; `content_name` names what it signs."""
    content_type, content = der.sequence(value, what, 2)
    if der.oid(content_type) != SIGNED_DATA:
        raise AuthenticodeError(f"{what} is not PKCS#7 SignedData")
    signed_data = der.explicit(content, der.context(0), "the signed data")
    parts = der.sequence(signed_data, "the signed data", 4, 6)
    if der.integer(parts[0]) != version:
        raise AuthenticodeError(f"{what}'s signed data is not of version {version}")
    digest_algorithms = {der.algorithm(a) for a in
                         der.set_of(parts[1], der.SET, "the digests", limit=len(DIGESTS))}
    encapsulated = der.sequence(parts[2], "the signed content", 2)
    content = der.explicit(encapsulated[1], der.context(0), content_name)

    certificates, lists, rest = [], 0, parts[3:-1]
    if rest and rest[0].tag == der.context(0):
        certificates = [_read_certificate(c) for c in der.set_of(
            rest[0], der.context(0), "the certificates", limit=_MAX_CERTIFICATES)]
        rest = rest[1:]
    if rest and rest[0].tag == der.context(1):
        revocation_lists = der.set_of(rest[0], der.context(1), "the revocation lists",
                                      limit=_MAX_REVOCATION_LISTS)
        for revocation_list in revocation_lists:
            _read_revocation_list(revocation_list)
        lists = len(revocation_lists)
        rest = rest[1:]
    if rest:
        raise AuthenticodeError(f"{what}'s signed data has parts out of their order")
    signer_infos = der.set_of(parts[-1], der.SET, "the signers", limit=2)
    if len(signer_infos) != 1:
        raise AuthenticodeError(f"{what} has {len(signer_infos)} signers, not one")
    return _SignedData(der.oid(encapsulated[0]), content, digest_algorithms, certificates,
                       lists, signer_infos[0])


@dataclass
class _Signer:
    certificate: Certificate
    digest_algorithm: str           # OID
    signed: dict                    # {type: [values]}
    signed_attributes: bytes        # as a SET OF, as it was signed
    signature_algorithm: str        # OID
    signature: bytes
    unsigned: dict


def _signer_info(value, what, certificates):
    """A SignerInfo of version 1 (its certificate named by issuer and
    serial number, and carried once among `certificates`), with signed
    attributes, by RSA or ECDSA with SHA-1 or SHA-2."""
    info = der.sequence(value, what, 6, 7)
    if der.integer(info[0]) != 1:
        raise AuthenticodeError(f"{what} is not of version 1")
    issuer, serial = der.sequence(info[1], f"{what}'s certificate", 2)
    digest_algorithm = der.algorithm(info[2])
    if digest_algorithm not in DIGESTS:
        raise AuthenticodeError(f"the digest algorithm {digest_algorithm} is not one of "
                                "SHA-1 and SHA-2")
    attributes = info[3].expect(der.context(0), "the signed attributes")
    signed = _attributes(attributes)
    signature_algorithm = der.algorithm(info[4])
    if signature_algorithm not in SIGNATURE_ALGORITHMS:
        raise AuthenticodeError(f"the signature algorithm {signature_algorithm} is not RSA "
                                "or ECDSA")
    signature = der.octets(info[5])
    unsigned = _attributes(info[6].expect(der.context(1), "the unsigned attributes")) \
        if len(info) == 7 else {}
    number = der.integer(serial)
    matches = [c for c in certificates if c.issuer == issuer.encoded and c.serial == number]
    if len(matches) != 1:
        raise AuthenticodeError(f"{what} does not carry its signer's certificate once"
                                if what == "the signer" else
                                f"{what}'s certificate is not carried once")
    # What the signer signed: the attributes with the SET OF tag in place
    # of the IMPLICIT [0] they are stored under.
    return _Signer(matches[0], digest_algorithm, signed,
                   bytes([der.SET]) + attributes.encoded[1:], signature_algorithm, signature,
                   unsigned)


def _message_digest(signed, what):
    values = signed.get(MESSAGE_DIGEST, [])
    if len(values) != 1:
        raise AuthenticodeError(f"{what}'s signed attributes hold no one message digest")
    return der.octets(values[0])


def _read_content_info(value, signatures, nested, depth):
    if depth > _MAX_DEPTH or len(signatures) >= _MAX_SIGNATURES:
        raise AuthenticodeError("signatures nested deeper or more of them than any signer writes")
    data = _signed_data(value, "a signature", 1, "the indirect data")
    if data.content_type != SPC_INDIRECT_DATA:
        raise AuthenticodeError("the signed content is not Authenticode's indirect data")
    image_digest_algorithm, image_digest = _read_indirect_data(data.content)

    signer = _signer_info(data.signer, "the signer", data.certificates)
    digest_algorithm = signer.digest_algorithm
    if digest_algorithm != image_digest_algorithm or \
            digest_algorithm not in data.digest_algorithms:
        raise AuthenticodeError("the signer's digest algorithm is not its content's")
    if [der.oid(v) for v in signer.signed.get(CONTENT_TYPE, [])] != [SPC_INDIRECT_DATA]:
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
        timestamp, token_lists = _read_rfc3161(stamps[0])
        lists += token_lists
    elif stamps:
        timestamp = _read_countersignature(stamps[0], data.certificates)
    signatures.append(Signature(
        number=len(signatures) + 1, nested=nested, digest_algorithm=DIGESTS[digest_algorithm],
        image_digest=image_digest, indirect_data=data.content.contents,
        message_digest=message_digest, signed_attributes=signer.signed_attributes,
        signature_algorithm=signer.signature_algorithm, signature=signer.signature, signer=signer.certificate,
        certificates=data.certificates, timestamp=timestamp, revocation_lists=lists))
    for inner in unsigned.get(NESTED_SIGNATURE, []):
        _read_content_info(inner, signatures, nested=True, depth=depth + 1)


def _read_indirect_data(value):
    """(digest algorithm OID, digest) of SpcIndirectDataContent."""
    data, digest = der.sequence(value, "the indirect data", 2)
    kind = der.sequence(data, "the indirect data's type", 1, 2)
    if der.oid(kind[0]) != SPC_PE_IMAGE_DATA:
        raise AuthenticodeError("the indirect data is not of a PE image")
    algorithm, digest_value = der.sequence(digest, "the indirect data's digest", 2)
    return der.algorithm(algorithm), der.octets(digest_value)


def _read_rfc3161(value):
    """An RFC 3161 timestamp token (the SignedData of a TSTInfo), and how
    many revocation lists it carries."""
    data = _signed_data(value, "a timestamp", 3, "a timestamp's TSTInfo")
    if data.content_type != TST_INFO:
        raise AuthenticodeError("a timestamp's content is not a TSTInfo")
    content = data.content.expect(der.OCTET_STRING, "a timestamp's TSTInfo")
    imprint_algorithm, imprint, moment = _read_tst_info(content.inner())
    # A timestamp signer may carry its own certificate twice (osslsigncode's
    # does): the same bytes are one certificate.
    certificates = list({c.encoded: c for c in data.certificates}.values())
    signer = _signer_info(data.signer, "a timestamp's signer", certificates)
    if signer.digest_algorithm not in data.digest_algorithms:
        raise AuthenticodeError("a timestamp's signer's digest algorithm is not its content's")
    if [der.oid(v) for v in signer.signed.get(CONTENT_TYPE, [])] != [TST_INFO]:
        raise AuthenticodeError("a timestamp's signed attributes do not name its TSTInfo")
    if signer.unsigned:
        raise AuthenticodeError("a timestamp's signer carries unsigned attributes")
    _check_signing_certificate(signer)
    return Timestamp(
        kind="RFC 3161", time=moment, imprint_algorithm=imprint_algorithm, imprint=imprint,
        content=content.contents,
        message_digest=_message_digest(signer.signed, "a timestamp's signer"),
        digest_algorithm=DIGESTS[signer.digest_algorithm],
        signed_attributes=signer.signed_attributes, signature=signer.signature,
        signer=signer.certificate, certificates=certificates), data.revocation_lists


def _read_tst_info(value):
    """(imprint digest algorithm, imprint, genTime) of a TSTInfo, whose
    every part is read in its order."""
    parts = der.sequence(value, "a TSTInfo", 5, 10)
    if der.integer(parts[0]) != 1:
        raise AuthenticodeError("a TSTInfo is not of version 1")
    der.oid(parts[1])                                   # the policy
    algorithm, hashed = der.sequence(parts[2], "a message imprint", 2)
    imprint_algorithm = der.algorithm(algorithm)
    if imprint_algorithm not in DIGESTS:
        raise AuthenticodeError(f"a timestamp's digest algorithm {imprint_algorithm} is not "
                                "one of SHA-1 and SHA-2")
    der.integer(parts[3])                               # the serial number
    moment = der.time(parts[4].expect(der.GENERALIZED_TIME, "a TSTInfo's time"))
    # Then, each optional: accuracy, ordering, nonce, the TSA's name, extensions.
    _in_order(parts[5:], [({der.SEQUENCE}, der.walk), ({der.BOOLEAN}, der.boolean),
                          ({der.INTEGER}, der.integer), ({der.context(0)}, der.walk),
                          ({der.context(1)}, der.walk)], "a TSTInfo")
    der.walk(value)
    return DIGESTS[imprint_algorithm], der.octets(hashed), moment


def _check_signing_certificate(signer):
    """An ESS signing-certificate attribute, when the timestamp's signer
    has one, must name the certificate it is carried with by its hash."""
    for kind, default in [(SIGNING_CERTIFICATE, "sha1"), (SIGNING_CERTIFICATE_V2, "sha256")]:
        for value in signer.signed.get(kind, []):
            certificates = der.sequence(value, "a signing certificate", 1, 2)[0]
            first = der.sequence(certificates, "the signing certificates", 1, 16)[0]
            parts = der.sequence(first, "a signing certificate's identifier", 1, 3)
            algorithm = default
            if parts[0].tag == der.SEQUENCE:
                algorithm = DIGESTS.get(der.algorithm(parts[0]))
                parts = parts[1:]
            if not algorithm or not parts or \
                    der.octets(parts[0]) != hashlib.new(algorithm,
                                                        signer.certificate.encoded).digest():
                raise AuthenticodeError("a timestamp's signed attributes name a certificate "
                                        "other than its signer's")


def _read_countersignature(value, certificates):
    """A PKCS#9 countersignature: a SignerInfo whose messageDigest is the
    stamped signature value's digest, with its signing time; its
    certificate is among the signature's."""
    signer = _signer_info(value, "a countersignature", certificates)
    if [der.oid(v) for v in signer.signed.get(CONTENT_TYPE, [])] not in ([], [DATA]):
        raise AuthenticodeError("a countersignature's signed attributes name content")
    times = signer.signed.get(SIGNING_TIME, [])
    if len(times) != 1:
        raise AuthenticodeError("a countersignature holds no one signing time")
    if signer.unsigned:
        raise AuthenticodeError("a countersignature carries unsigned attributes")
    message_digest = _message_digest(signer.signed, "a countersignature")
    algorithm = DIGESTS[signer.digest_algorithm]
    return Timestamp(
        kind="countersignature", time=der.time(times[0]), imprint_algorithm=algorithm,
        imprint=message_digest, content=None, message_digest=message_digest,
        digest_algorithm=algorithm, signed_attributes=signer.signed_attributes,
        signature=signer.signature, signer=signer.certificate, certificates=certificates)


def _attributes(value):
    """{type: [values]} of a SET OF Attribute; a type may appear once."""
    attributes = {}
    for attribute in der.set_of(value, value.tag, "the attributes", limit=_MAX_ATTRIBUTES):
        kind, values = der.sequence(attribute, "an attribute", 2)
        oid = der.oid(kind)
        if oid in attributes:
            raise AuthenticodeError(f"the attribute {oid} appears twice")
        attributes[oid] = der.set_of(values, der.SET, "an attribute's values",
                                     limit=_MAX_SIGNATURES * 2)
        if not attributes[oid]:
            raise AuthenticodeError(f"the attribute {oid} has no value")
    return attributes


def _algorithm_identifier(value, what):
    """The OID of an AlgorithmIdentifier of any parameters (a key's, a
    certificate's signature's)."""
    return der.oid(der.sequence(value, what, 1, 2)[0])


def _read_certificate(value):
    certificate, algorithm, signature = der.sequence(value, "a certificate", 3)
    _algorithm_identifier(algorithm, "a certificate's signature algorithm")
    der.bits(signature)
    parts = der.sequence(certificate, "a certificate's body", 6, 10)
    if parts[0].tag == der.context(0):
        # Version 1, the default, is written by leaving it out.
        if der.integer(der.explicit(parts[0], der.context(0), "a certificate's version")) \
                not in (1, 2):
            raise DerError("a certificate of a version other than 2 or 3")
        parts = parts[1:]
    if len(parts) < 6:
        raise DerError(f"a certificate's body has {len(parts)} parts after its version")
    serial, inner_algorithm, issuer, validity, subject, key, *optional = parts
    _algorithm_identifier(inner_algorithm, "a certificate's signature algorithm")
    _name(issuer.expect(der.SEQUENCE, "an issuer"))
    not_before, not_after = (der.time(t) for t in der.sequence(validity, "a validity", 2))
    key_algorithm, key_bits = der.sequence(key, "a public key", 2)
    _algorithm_identifier(key_algorithm, "a public key's algorithm")
    der.bits(key_bits)
    # Then, each optional in its order: the issuer's and the subject's
    # unique identifiers, the extensions.
    tags = [extra.tag for extra in optional]
    if tags != sorted(set(tags)) or not set(tags) <= {0x81, 0x82, der.context(3)}:
        raise DerError("a certificate's optional parts are not in their order")
    usages = None
    for extra in optional:
        if extra.tag == der.context(3):
            usages = _extended_key_usage(der.explicit(extra, der.context(3),
                                                      "a certificate's extensions"))
    # The two usages read differently when the extension is absent. A
    # certificate with no extended key usage may sign code (RFC 5280
    # 4.2.1.12: the key is then for any purpose); a timestamp signer's must
    # name time stamping (RFC 3161 2.3), so one without the extension, or
    # with one that names anything else (anyExtendedKeyUsage included), is
    # no timestamp signer.
    return Certificate(encoded=value.encoded, subject=_name(subject), issuer=issuer.encoded,
                       serial=der.integer(serial), not_before=not_before, not_after=not_after,
                       code_signing=usages is None or bool(
                           usages & {CODE_SIGNING, ANY_EXTENDED_KEY_USAGE}),
                       time_stamping=usages is not None and TIME_STAMPING in usages)


def _extended_key_usage(extensions):
    """The usages an extended key usage extension names, or None when
    there is none. Every extension's value is read as DER."""
    usages, seen = None, set()
    for extension in der.sequence(extensions, "the extensions", 1, _MAX_EXTENSIONS):
        pieces = der.sequence(extension, "an extension", 2, 3)
        oid = der.oid(pieces[0])
        if oid in seen:
            raise DerError(f"the extension {oid} appears twice")
        seen.add(oid)
        if len(pieces) == 3 and not der.boolean(pieces[1]):
            raise DerError("an extension's criticality written out as false (not DER)")
        inner = pieces[-1].expect(der.OCTET_STRING, "an extension's value").inner()
        der.walk(inner)
        if oid == EXTENDED_KEY_USAGE:
            usages = {der.oid(u) for u in der.sequence(inner, "the key usages", 1, 64)}
    return usages


def _read_revocation_list(value):
    """A CertificateList, read whole: its signature is not checked and it
    decides nothing."""
    body, algorithm, signature = der.sequence(value, "a revocation list", 3)
    _algorithm_identifier(algorithm, "a revocation list's signature algorithm")
    der.bits(signature)
    parts = der.sequence(body, "a revocation list's body", 3, 7)
    if parts[0].tag == der.INTEGER:
        if der.integer(parts[0]) != 1:
            raise DerError("a revocation list of a version other than 2")
        parts = parts[1:]
    if len(parts) < 3:
        raise DerError(f"a revocation list's body has {len(parts)} parts after its version")
    _algorithm_identifier(parts[0], "a revocation list's signature algorithm")
    _name(parts[1])
    der.time(parts[2])
    # Then, each optional: the next update, the revoked certificates, extensions.
    _in_order(parts[3:], [({der.UTC_TIME, der.GENERALIZED_TIME}, der.time),
                          ({der.SEQUENCE}, der.walk), ({der.context(0)}, der.walk)],
              "a revocation list")


def _in_order(parts, readers, what):
    """Reads optional `parts` that must come in the order of `readers`
    ((tags, reader) pairs), each at most once."""
    for part in parts:
        while readers and part.tag not in readers[0][0]:
            readers = readers[1:]
        if not readers:
            raise DerError(f"{what} has parts out of their order")
        readers[0][1](part)
        readers = readers[1:]


def _name(value):
    """A Name as people read it, most significant part first."""
    parts = []
    for relative in der.sequence(value, "a name", 0, 100):
        for pair in der.set_of(relative, der.SET, "a name's part", limit=16):
            kind, text = der.sequence(pair, "a name's part", 2)
            oid = der.oid(kind)
            encoding = _STRINGS.get(text.tag)
            try:
                shown = text.contents.decode(encoding) if encoding else "#" + text.contents.hex()
            except UnicodeDecodeError:
                shown = "#" + text.contents.hex()
            parts.append(f"{_NAME_KEYS.get(oid, oid)}={shown}")
    return ", ".join(parts)


def read_pem_certificate(text):
    """The first certificate of PEM text, read whole."""
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    start = text.find(begin)
    stop = text.find(end, start)
    if start < 0 or stop < 0:
        raise AuthenticodeError("no PEM certificate")
    try:
        encoded = base64.b64decode("".join(text[start + len(begin):stop].split()), validate=True)
        value = der.read_one(encoded)
        der.walk(value)
        return _read_certificate(value)
    except (ValueError, DerError) as error:
        raise AuthenticodeError(f"not a certificate: {error}") from None
