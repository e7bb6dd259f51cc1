"""DSSE envelopes (https://github.com/secure-systems-lab/dsse): what a
signature covers (PAE), the envelope written and read strictly, and its
signatures checked against a certificate."""
import base64
import binascii
from typing import TYPE_CHECKING, Any

from .documents import Json, Reader

if TYPE_CHECKING:
    from .openssl import OpenSsl

PAYLOAD_TYPE = "application/vnd.in-toto+json"
MAX_SIGNATURES = 16


def pae(payload_type: str, payload: bytes) -> bytes:
    """The pre-authentication encoding: the bytes a signature covers."""
    kind = payload_type.encode("utf-8")
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)


def envelope(payload: bytes, signature: bytes, keyid: str,
             payload_type: str = PAYLOAD_TYPE) -> dict[str, Any]:
    """An envelope around `payload`'s exact bytes."""
    return {"payloadType": payload_type,
            "payload": base64.b64encode(payload).decode("ascii"),
            "signatures": [{"keyid": keyid, "sig": base64.b64encode(signature).decode("ascii")}]}


def is_envelope(document: Json) -> bool:
    return isinstance(document, dict) and "payloadType" in document


def parse(document: Json, what: str,
          payload_type: str = PAYLOAD_TYPE) -> tuple[bytes, list[bytes]]:
    """(payload bytes, [signature bytes]) of an envelope. The key ids are
    hints a signer may give; nothing is decided by them."""
    read = Reader(what)
    read.object(document, "envelope", ["payloadType", "payload", "signatures"], extra=False)
    read.text(document["payloadType"], "envelope.payloadType", choices=(payload_type,))
    signatures = []
    for index, entry in enumerate(read.list(document["signatures"], "envelope.signatures",
                                            minimum=1, maximum=MAX_SIGNATURES)):
        where = f"envelope.signatures[{index}]"
        read.object(entry, where, ["sig"], optional=["keyid"], extra=False)
        if "keyid" in entry:
            read.text(entry["keyid"], where + ".keyid")
        signatures.append(_base64(read, read.text(entry["sig"], where + ".sig"), where + ".sig"))
    payload = _base64(read, read.text(document["payload"], "envelope.payload",
                                      maximum=8 << 20), "envelope.payload")
    return payload, signatures


def _base64(read: Reader, text: str, where: str) -> bytes:
    # DSSE allows either alphabet; both are decoded strictly.
    try:
        return base64.b64decode(text.translate(str.maketrans("-_", "+/")).encode("ascii"),
                                validate=True)
    except (binascii.Error, ValueError, UnicodeEncodeError):
        read.refuse(where, "is not base64")


def verifies(openssl: "OpenSsl", certificate_pem: str, payload: bytes, signatures: list[bytes],
             payload_type: str = PAYLOAD_TYPE) -> bool:
    """Whether one of the envelope's signatures is the certificate's key's
    SHA-256 signature of its payload."""
    message = pae(payload_type, payload)
    return any(openssl.verifies(certificate_pem, "sha256", message, signature)
               for signature in signatures)
