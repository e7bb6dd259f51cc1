"""A strict reader of an image's Authenticode signatures: the certificate
table (its entries, their revision, type, lengths and padding), the PKCS#7
SignedData in it and each signature it holds, nested ones included, with
the certificates they carry.

Reading proves nothing by itself: it gives each signature's parts, and
what a signature's checks need (the digest it claims for the image, the
bytes its signer signed, the signer's certificate). The verify step has
them checked. Anything that is not such a table raises AuthenticodeError.
"""
import base64
import hashlib
import struct
from dataclasses import dataclass, field

from . import der
from .der import DerError

_REVISION_2_0 = 0x0200
_PKCS_SIGNED_DATA = 0x0002
# Nested signatures inside signatures inside...: more than any signer
# writes, few enough that a hostile table cannot make the reader recurse
# for ever.
_MAX_DEPTH = 4
_MAX_SIGNATURES = 16

SIGNED_DATA = "1.2.840.113549.1.7.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
EXTENDED_KEY_USAGE = "2.5.29.37"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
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


class AuthenticodeError(ValueError):
    """The certificate table or a signature in it is not what Authenticode
    writes; the message says what."""


@dataclass
class Certificate:
    encoded: bytes          # the whole certificate, DER
    subject: str            # for people: "CN=..., O=..."
    issuer: bytes           # the issuer's Name, DER, as a signer names it
    serial: int
    code_signing: bool      # no extended key usage, or one that allows code signing

    @property
    def sha256(self):
        return hashlib.sha256(self.encoded).hexdigest()

    def pem(self):
        body = base64.encodebytes(self.encoded).decode("ascii")
        return f"-----BEGIN CERTIFICATE-----\n{body}-----END CERTIFICATE-----\n"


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
    timestamp: str = None           # "RFC 3161" or "countersignature", not checked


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
    signatures = []
    try:
        _read_content_info(value, signatures, nested=False, depth=0)
    except DerError as error:
        raise AuthenticodeError(f"a signature is malformed: {error}") from None
    return signatures


def _read_content_info(value, signatures, nested, depth):
    if depth > _MAX_DEPTH or len(signatures) >= _MAX_SIGNATURES:
        raise AuthenticodeError("signatures nested deeper or more of them than any signer writes")
    content_type, content = der.sequence(value, "the signature", 2)
    if der.oid(content_type) != SIGNED_DATA:
        raise AuthenticodeError("a signature is not PKCS#7 SignedData")
    signed_data = der.explicit(content, der.context(0), "the signed data")
    parts = der.sequence(signed_data, "the signed data", 4, 6)
    if der.integer(parts[0]) != 1:
        raise AuthenticodeError("the signed data is not of version 1")
    digest_algorithms = [der.algorithm(a) for a in der.set_of(parts[1], der.SET, "the digests")]
    indirect = der.sequence(parts[2], "the signed content", 2)
    if der.oid(indirect[0]) != SPC_INDIRECT_DATA:
        raise AuthenticodeError("the signed content is not Authenticode's indirect data")
    indirect_data = der.explicit(indirect[1], der.context(0), "the indirect data")
    image_digest_algorithm, image_digest = _read_indirect_data(indirect_data)

    certificates, rest = [], parts[3:-1]
    if rest and rest[0].tag == der.context(0):
        certificates = [_read_certificate(c) for c in rest[0].children()]
        rest = rest[1:]
    if rest and rest[0].tag == der.context(1):
        rest = rest[1:]  # revocation lists: not read, decide nothing
    if rest:
        raise AuthenticodeError("the signed data has parts out of their order")
    signer_infos = der.set_of(parts[-1], der.SET, "the signers")
    if len(signer_infos) != 1:
        raise AuthenticodeError(f"a signature has {len(signer_infos)} signers, not one")

    info = der.sequence(signer_infos[0], "the signer", 6, 7)
    if der.integer(info[0]) != 1:
        raise AuthenticodeError("the signer is not of version 1")
    issuer, serial = der.sequence(info[1], "the signer's certificate", 2)
    digest_algorithm = der.algorithm(info[2])
    if digest_algorithm != image_digest_algorithm or digest_algorithm not in digest_algorithms:
        raise AuthenticodeError("the signer's digest algorithm is not its content's")
    if digest_algorithm not in DIGESTS:
        raise AuthenticodeError(f"the digest algorithm {digest_algorithm} is not one of "
                                "SHA-1 and SHA-2")
    attributes = info[3].expect(der.context(0), "the signed attributes")
    signed = _attributes(attributes)
    if [der.oid(v) for v in signed.get(CONTENT_TYPE, [])] != [SPC_INDIRECT_DATA]:
        raise AuthenticodeError("the signed attributes do not name the indirect data")
    message_digest = signed.get(MESSAGE_DIGEST, [])
    if len(message_digest) != 1:
        raise AuthenticodeError("the signed attributes hold no one message digest")
    signature_algorithm = der.algorithm(info[4])
    if signature_algorithm not in SIGNATURE_ALGORITHMS:
        raise AuthenticodeError(f"the signature algorithm {signature_algorithm} is not RSA "
                                "or ECDSA")
    signature = der.octets(info[5])
    unsigned = _attributes(info[6].expect(der.context(1), "the unsigned attributes")) \
        if len(info) == 7 else {}
    unknown = set(unsigned) - {NESTED_SIGNATURE, RFC3161_TIMESTAMP, COUNTER_SIGNATURE}
    if unknown:
        raise AuthenticodeError(f"a signature carries unsigned data of an unknown type "
                                f"({sorted(unknown)[0]})")

    matches = [c for c in certificates if c.issuer == issuer.encoded and
               c.serial == der.integer(serial)]
    if len(matches) != 1:
        raise AuthenticodeError("a signature does not carry its signer's certificate once")
    timestamp = None
    for oid, name in [(RFC3161_TIMESTAMP, "RFC 3161"), (COUNTER_SIGNATURE, "countersignature")]:
        for token in unsigned.get(oid, []):
            der.sequence(token, "a timestamp", 2, 7)
            timestamp = name
    # What the signer signed: the attributes with the SET OF tag in place
    # of the IMPLICIT [0] they are stored under.
    signed_attributes = bytes([der.SET]) + attributes.encoded[1:]
    signatures.append(Signature(
        number=len(signatures) + 1, nested=nested, digest_algorithm=DIGESTS[digest_algorithm],
        image_digest=image_digest, indirect_data=indirect_data.contents,
        message_digest=der.octets(message_digest[0]), signed_attributes=signed_attributes,
        signature_algorithm=signature_algorithm, signature=signature, signer=matches[0],
        certificates=certificates, timestamp=timestamp))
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


def _attributes(value):
    """{type: [values]} of a SET OF Attribute; a type may appear once."""
    attributes = {}
    for attribute in der.set_of(value, value.tag, "the attributes"):
        kind, values = der.sequence(attribute, "an attribute", 2)
        oid = der.oid(kind)
        if oid in attributes:
            raise AuthenticodeError(f"the attribute {oid} appears twice")
        attributes[oid] = der.set_of(values, der.SET, "an attribute's values")
        if not attributes[oid]:
            raise AuthenticodeError(f"the attribute {oid} has no value")
    return attributes


def _read_certificate(value):
    certificate, _, _ = der.sequence(value, "a certificate", 3)
    parts = der.sequence(certificate, "a certificate's body", 6, 10)
    if parts[0].tag == der.context(0):
        parts = parts[1:]
    if len(parts) < 6:
        raise DerError(f"a certificate's body has {len(parts)} parts after its version")
    serial, _, issuer, _, subject, _, *optional = parts
    code_signing = True
    for extra in optional:
        if extra.tag != der.context(3):
            continue
        extensions = der.explicit(extra, der.context(3), "a certificate's extensions")
        for extension in der.sequence(extensions, "the extensions", 0, 1000):
            pieces = der.sequence(extension, "an extension", 2, 3)
            if der.oid(pieces[0]) == EXTENDED_KEY_USAGE:
                usages = {der.oid(u) for u in
                          der.sequence(der.read_one(der.octets(pieces[-1])), "the key usages",
                                       0, 100)}
                code_signing = bool(usages & {CODE_SIGNING, ANY_EXTENDED_KEY_USAGE})
    return Certificate(encoded=value.encoded, subject=_name(subject),
                       issuer=issuer.expect(der.SEQUENCE, "an issuer").encoded,
                       serial=der.integer(serial), code_signing=code_signing)


def _name(value):
    """A Name as people read it, most significant part first."""
    parts = []
    for relative in der.sequence(value, "a name", 0, 100):
        for pair in der.set_of(relative, der.SET, "a name's part"):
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
    """The DER bytes of the first certificate of PEM text."""
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    start = text.find(begin)
    stop = text.find(end, start)
    if start < 0 or stop < 0:
        raise AuthenticodeError("no PEM certificate")
    try:
        encoded = base64.b64decode("".join(text[start + len(begin):stop].split()), validate=True)
        return _read_certificate(der.read_one(encoded))
    except (ValueError, DerError) as error:
        raise AuthenticodeError(f"not a certificate: {error}") from None
