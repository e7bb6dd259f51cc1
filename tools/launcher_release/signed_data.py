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

The structures are Debian's asn1crypto's (python3-asn1crypto): CMS's as
it gives them, and Authenticode's own few, declared below as the format
describes them; asn1crypto writes DER, each SET OF in its order.
"""
import base64
import hashlib
from typing import Any

from asn1crypto import algos, cms, core, x509

from . import authenticode
from .authenticode import AuthenticodeError, SpcIndirectDataContent

SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
SPC_INDIVIDUAL_CODE_SIGNING = "1.3.6.1.4.1.311.2.1.21"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"


# Authenticode's structures, as far as a signature made here uses them
# beyond those the reader declares.

class SpcContentInfo(cms.ContentInfo):
    """A ContentInfo that holds the indirect data, as a signature carries it."""
    _oid_specs = {authenticode.SPC_INDIRECT_DATA: SpcIndirectDataContent}


class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}),
                     ("ascii", core.IA5String, {"implicit": 1})]


class SpcLink(core.Choice):
    # Its other forms (a moniker, a file) name no address.
    _alternatives = [("url", core.IA5String, {"implicit": 0})]


class SpcSpOpusInfo(core.Sequence):
    """The program's name and its address, as Windows shows them."""
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", SpcLink, {"explicit": 1, "optional": True})]


class SpcStatementType(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


def _attribute(oid: str, value: Any) -> Any:
    return cms.CMSAttribute({"type": oid, "values": [value]})


class Content:
    """What extract-data gives: the SpcIndirectDataContent to be signed."""

    def __init__(self, data: bytes) -> None:
        try:
            info = cms.ContentInfo.load(data, strict=True)
            if info["content_type"].dotted != authenticode.SIGNED_DATA:
                raise AuthenticodeError("the data to be signed is not PKCS#7 SignedData")
            inner = info["content"]["encap_content_info"]
            if inner["content_type"].dotted != authenticode.SPC_INDIRECT_DATA:
                raise AuthenticodeError("the data to be signed is not Authenticode's")
            indirect = inner["content"].parse(SpcIndirectDataContent)
            digest = indirect["message_digest"]
            if digest["digest_algorithm"]["algorithm"].native != "sha256":
                raise AuthenticodeError("the data to be signed is not of a SHA-256 digest")
            self.image_digest: bytes = digest["digest"].native
            self.encoded: bytes = indirect.untag().dump()
            # Authenticode's messageDigest covers the content's contents,
            # not its tag and length.
            self.digest = hashlib.sha256(indirect.contents).digest()
        except (ValueError, TypeError, KeyError) as error:
            raise AuthenticodeError(f"the data to be signed is not DER: {error}") from None


def _signed_attributes(content: Content, description: str, url: str) -> Any:
    opus = SpcSpOpusInfo({
        "program_name": SpcString(name="unicode", value=description) if description else None,
        "more_info": SpcLink(name="url", value=url) if url else None})
    return cms.CMSAttributes([
        _attribute("content_type", authenticode.SPC_INDIRECT_DATA),
        _attribute(SPC_STATEMENT_TYPE, SpcStatementType([SPC_INDIVIDUAL_CODE_SIGNING])),
        _attribute(SPC_SP_OPUS_INFO, opus),
        _attribute("message_digest", content.digest)])


def signed_attributes(content: Content, description: str, url: str) -> bytes:
    """The attributes a signer signs, DER, as the SET the signature covers
    (the SignerInfo carries them under [0] IMPLICIT instead)."""
    encoded: bytes = _signed_attributes(content, description, url).dump()
    return encoded


def signature_algorithm(certificate_der: bytes) -> Any:
    """The signature algorithm of a SHA-256 signature by the key of the
    certificate: RSA (PKCS#1 v1.5) or ECDSA."""
    try:
        algorithm = x509.Certificate.load(certificate_der).public_key.algorithm
    except (ValueError, TypeError, KeyError) as error:
        raise AuthenticodeError(f"the signing certificate cannot be read: {error}") from None
    if algorithm == "rsa":
        return algos.SignedDigestAlgorithm({"algorithm": "rsassa_pkcs1v15",
                                            "parameters": core.Null()})
    if algorithm == "ec":
        return algos.SignedDigestAlgorithm({"algorithm": "sha256_ecdsa"})
    raise AuthenticodeError(f"the signing certificate's key ({algorithm}) is neither RSA nor EC")


def signed_data(content: Content, attributes: bytes, signature: bytes,
                signer: authenticode.Certificate, chain: list[bytes]) -> bytes:
    """The PKCS#7 SignedData (a ContentInfo, DER) of one signer: `signer`
    the signer's certificate (authenticode.Certificate), `chain` every
    certificate to carry (DER), which DER writes in the order of their
    encodings, whatever order they come in."""
    try:
        certificate = x509.Certificate.load(signer.encoded)
        signer_info = cms.SignerInfo({
            "version": "v1",
            "sid": cms.SignerIdentifier(name="issuer_and_serial_number", value={
                "issuer": certificate.issuer, "serial_number": certificate.serial_number}),
            "digest_algorithm": {"algorithm": "sha256", "parameters": core.Null()},
            "signed_attrs": cms.CMSAttributes.load(attributes),
            "signature_algorithm": signature_algorithm(signer.encoded),
            "signature": signature})
        body = cms.SignedData({
            "version": "v1",
            "digest_algorithms": [{"algorithm": "sha256", "parameters": core.Null()}],
            "encap_content_info": SpcContentInfo({
                "content_type": authenticode.SPC_INDIRECT_DATA,
                "content": SpcIndirectDataContent.load(content.encoded)}),
            "certificates": [x509.Certificate.load(encoded) for encoded in chain],
            "signer_infos": [signer_info]})
        encoded: bytes = cms.ContentInfo({"content_type": "signed_data", "content": body}).dump()
        return encoded
    except (ValueError, TypeError, KeyError) as error:
        raise AuthenticodeError(f"no signature can be made of its parts: {error}") from None


def ecdsa_der(raw: bytes) -> bytes:
    """An ECDSA signature as PKCS#11 gives it (r || s) in the DER form
    X.509 and CMS write."""
    encoded: bytes = algos.DSASignature.from_p1363(raw).dump()
    return encoded


def signature_value(certificate_der: bytes, value: bytes) -> bytes:
    """A signature value as a signing service gives it back, as the
    SignerInfo holds it: an RSA signature as it is; an ECDSA signature in
    DER as it is, or as r || s (PKCS#11's and JWS's form: exactly twice
    the curve's size), which becomes DER. Whether it is a signature by the
    certificate's key is for openssl to say, not for its form."""
    try:
        key = x509.Certificate.load(certificate_der).public_key
        if key.algorithm != "ec":
            return value
        size: int = (key.bit_size + 7) // 8
        try:
            parsed = algos.DSASignature.load(value, strict=True)
            if parsed.dump(force=True) == value:
                return value
        except (ValueError, TypeError):
            pass
        if len(value) == 2 * size:
            return ecdsa_der(value)
    except (ValueError, TypeError, KeyError) as error:
        raise AuthenticodeError(f"the signing certificate cannot be read: {error}") from None
    raise AuthenticodeError(f"the signature is neither DER nor r || s of a {8 * size}-bit "
                            "curve's ECDSA")


def pem_certificates(text: str) -> list[bytes]:
    """Every certificate of PEM text, DER, in its order."""
    begin, end = "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"
    found: list[bytes] = []
    start = text.find(begin)
    while start >= 0:
        stop = text.find(end, start)
        if stop < 0:
            break
        found.append(base64.b64decode("".join(text[start + len(begin):stop].split())))
        start = text.find(begin, stop)
    return found
