"""An Authenticode signature made from its parts: what a signer signs (the
signed attributes) and the PKCS#7 SignedData that carries the signature,
in DER, for osslsigncode's attach-signature.

osslsigncode's extract-data gives the content a signature covers (the
SpcIndirectDataContent, with the image's digest); from it the signing
side makes the attributes, has the key sign them (a key file through
openssl, a token through PyKCS11, a service that takes only a digest) and
puts the signature, the certificates and the content together here. The
attributes are the content's type, its digest, the statement that this is
individual code signing and the program's name and address; the name in
the Unicode form (BMPString) the format gives, so a name beyond ASCII
reads as written. There is no signing time: the same image and key make
the same bytes, and a timestamp says when.
"""
import base64
import hashlib

from . import authenticode, der
from .authenticode import AuthenticodeError
from .der import DerError

SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
SPC_INDIVIDUAL_CODE_SIGNING = "1.3.6.1.4.1.311.2.1.21"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
SHA256 = "2.16.840.1.101.3.4.2.1"
RSA_ENCRYPTION = "1.2.840.113549.1.1.1"
ECDSA_WITH_SHA256 = "1.2.840.10045.4.3.2"
EC_PUBLIC_KEY = "1.2.840.10045.2.1"


def _length(size):
    if size < 0x80:
        return bytes([size])
    encoded = size.to_bytes((size.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(encoded)]) + encoded


def tlv(tag, contents):
    return bytes([tag]) + _length(len(contents)) + contents


def _oid(text):
    numbers = [int(part) for part in text.split(".")]
    body = bytearray([40 * numbers[0] + numbers[1]])
    for number in numbers[2:]:
        chunk = [number & 0x7F]
        number >>= 7
        while number:
            chunk.append(0x80 | (number & 0x7F))
            number >>= 7
        body += bytes(reversed(chunk))
    return tlv(der.OID, bytes(body))


def _integer(value):
    body = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True)
    return tlv(der.INTEGER, body)


def _sequence(*parts):
    return tlv(der.SEQUENCE, b"".join(parts))


def _set(*parts, tag=der.SET):
    # DER orders a SET OF by its members' encodings.
    return tlv(tag, b"".join(sorted(parts)))


def _algorithm(oid, null=True):
    return _sequence(_oid(oid), b"\x05\x00" if null else b"")


def _attribute(oid, value):
    return _sequence(_oid(oid), _set(value))


class Content:
    """What extract-data gives: the SpcIndirectDataContent to be signed."""

    def __init__(self, data):
        try:
            value = der.read_one(data)
            outer = der.sequence(value, "the data to be signed", 2)
            if der.oid(outer[0]) != authenticode.SIGNED_DATA:
                raise AuthenticodeError("the data to be signed is not PKCS#7 SignedData")
            inner = der.sequence(der.explicit(outer[1], der.context(0), "its SignedData"),
                                 "its SignedData", 3, 6)
            info = der.sequence(inner[2], "its content", 2)
            if der.oid(info[0]) != authenticode.SPC_INDIRECT_DATA:
                raise AuthenticodeError("the data to be signed is not Authenticode's")
            indirect = der.explicit(info[1], der.context(0), "the indirect data")
            digest = der.sequence(der.sequence(indirect, "the indirect data", 2)[1],
                                  "the image's digest", 2)
            if der.algorithm(digest[0]) != SHA256:
                raise AuthenticodeError("the data to be signed is not of a SHA-256 digest")
        except DerError as error:
            raise AuthenticodeError(f"the data to be signed is not DER: {error}") from None
        self.encoded = indirect.encoded
        # Authenticode's messageDigest covers the content's contents, not
        # its tag and length.
        self.digest = hashlib.sha256(indirect.contents).digest()
        self.image_digest = der.octets(digest[1])


def signed_attributes(content, description, url):
    """The attributes a signer signs, DER, as the SET the signature covers
    (the SignerInfo carries them under [0] IMPLICIT instead)."""
    opus = b""
    if description:
        opus += tlv(der.context(0), tlv(0x80, description.encode("utf-16-be")))
    if url:
        opus += tlv(der.context(1), tlv(0x80, url.encode("ascii")))
    return _set(
        _attribute(authenticode.CONTENT_TYPE, _oid(authenticode.SPC_INDIRECT_DATA)),
        _attribute(SPC_STATEMENT_TYPE, _sequence(_oid(SPC_INDIVIDUAL_CODE_SIGNING))),
        _attribute(SPC_SP_OPUS_INFO, _sequence(opus)),
        _attribute(authenticode.MESSAGE_DIGEST, tlv(der.OCTET_STRING, content.digest)))


def signature_algorithm(certificate_der):
    """The signature algorithm of a SHA-256 signature by the key of the
    certificate: RSA (PKCS#1 v1.5) or ECDSA."""
    body = der.sequence(der.read_one(certificate_der), "a certificate", 3)[0]
    parts = der.sequence(body, "a certificate's body", 6, 10)
    key = parts[6 if parts[0].tag == der.context(0) else 5]
    algorithm = der.oid(der.sequence(der.sequence(key, "a public key", 2)[0],
                                     "a public key's algorithm", 1, 2)[0])
    if algorithm == RSA_ENCRYPTION:
        return _algorithm(RSA_ENCRYPTION)
    if algorithm == EC_PUBLIC_KEY:
        return _algorithm(ECDSA_WITH_SHA256, null=False)
    raise AuthenticodeError(f"the signing certificate's key ({algorithm}) is neither RSA nor EC")


def signed_data(content, attributes, signature, signer, chain):
    """The PKCS#7 SignedData (a ContentInfo, DER) of one signer: `signer`
    the signer's certificate (authenticode.Certificate), `chain` every
    certificate to carry (DER, the signer's first)."""
    signer_info = _sequence(
        _integer(1),
        _sequence(signer.issuer, _integer(signer.serial)),
        _algorithm(SHA256),
        bytes([der.context(0)]) + attributes[1:],   # the same SET, tagged [0]
        signature_algorithm(signer.encoded),
        tlv(der.OCTET_STRING, signature))
    body = _sequence(
        _integer(1),
        _set(_algorithm(SHA256)),
        _sequence(_oid(authenticode.SPC_INDIRECT_DATA), tlv(der.context(0), content.encoded)),
        tlv(der.context(0), b"".join(chain)),
        _set(signer_info))
    return _sequence(_oid(authenticode.SIGNED_DATA), tlv(der.context(0), body))


def pem_certificates(text):
    """Every certificate of PEM text, DER, in its order."""
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    found, start = [], text.find(begin)
    while start >= 0:
        stop = text.find(end, start)
        if stop < 0:
            break
        found.append(base64.b64decode("".join(text[start + len(begin):stop].split())))
        start = text.find(begin, stop)
    return found
