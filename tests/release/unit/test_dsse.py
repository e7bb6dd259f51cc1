"""DSSE envelopes: what a signature covers, and envelopes read strictly."""
import base64

import pytest

from launcher_release import dsse
from launcher_release.errors import Kind, Refusal
from launcher_release.openssl import OpenSsl


def test_the_pre_authentication_encoding_is_dsses():
    # The example of the DSSE protocol's own description.
    assert dsse.pae("http://example.com/HelloWorld", b"hello world") == \
        b"DSSEv1 29 http://example.com/HelloWorld 11 hello world"


def envelope(**changes):
    document = {"payloadType": dsse.PAYLOAD_TYPE,
                "payload": base64.b64encode(b"{}").decode(),
                "signatures": [{"keyid": "", "sig": base64.b64encode(b"signature").decode()}]}
    document.update(changes)
    return document


HOSTILE = [
    ("another payload type", envelope(payloadType="text/plain")),
    ("no signature", envelope(signatures=[])),
    ("seventeen signatures", envelope(signatures=[{"sig": "AA=="}] * 17)),
    ("a signature not in base64", envelope(signatures=[{"sig": "not base64!"}])),
    ("a payload not in base64", envelope(payload="{}")),
    ("a key id not a string", envelope(signatures=[{"keyid": 1, "sig": "AA=="}])),
    ("an unknown member", envelope(extra="x")),
    ("a signature with an unknown member", envelope(signatures=[{"sig": "AA==", "cert": "x"}])),
    ("no payload", {"payloadType": dsse.PAYLOAD_TYPE, "signatures": [{"sig": "AA=="}]}),
]


@pytest.mark.parametrize("document", [row[1] for row in HOSTILE], ids=[row[0] for row in HOSTILE])
def test_an_envelope_not_of_dsses_form_is_refused_as_a_document(document):
    with pytest.raises(Refusal) as refused:
        dsse.parse(document, "the envelope")
    assert refused.value.kind is Kind.DOCUMENT


def test_either_base64_alphabet_is_read():
    raw = bytes([0xfb, 0xff, 0xfe])
    payload, [signature] = dsse.parse(envelope(
        payload=base64.urlsafe_b64encode(raw).decode(),
        signatures=[{"sig": base64.b64encode(raw).decode()}]), "it")
    assert payload == signature == raw


def test_an_envelope_verifies_with_its_signers_certificate_only(keys, tmp_path):
    openssl = OpenSsl(str(tmp_path))
    payload = b'{"_type": "statement"}'
    signature = openssl.sign(dsse.pae(dsse.PAYLOAD_TYPE, payload), "", keys["vendor"][1])
    vendor, other = keys["vendor"][0], keys["other"][0]
    assert dsse.verifies(openssl, vendor, payload, [signature])
    assert dsse.verifies(openssl, vendor, payload, [b"nonsense", signature])
    assert not dsse.verifies(openssl, other, payload, [signature])
    assert not dsse.verifies(openssl, vendor, payload.replace(b"statement", b"statemenT"),
                             [signature])
    # The signature covers the payload's type too.
    assert not dsse.verifies(openssl, vendor, payload, [signature], payload_type="text/plain")
