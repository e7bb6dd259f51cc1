"""The cryptography the verifier asks of others, on the exact bytes it
hands over: whether a signature holds (python3-cryptography, in process,
by the key's own scheme), and whether a certificate chains at a time
(openssl, by its exit status)."""
import datetime

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import NameOID

from launcher_release.errors import Kind, Refusal
from launcher_release.openssl import OpenSsl


def test_a_signature_holds_only_for_its_message_its_key_and_a_known_digest(keys, tmp_path):
    openssl = OpenSsl(str(tmp_path))
    (vendor, vendor_key), (other, _) = keys["vendor"], keys["other"]
    signature = openssl.sign(b"message", "", vendor_key)
    assert openssl.verifies(vendor, "sha256", b"message", signature)
    assert not openssl.verifies(vendor, "sha256", b"messagE", signature)
    assert not openssl.verifies(other, "sha256", b"message", signature)
    # Its last byte changed (not set to a value it may already have).
    assert not openssl.verifies(vendor, "sha256", b"message",
                                signature[:-1] + bytes([signature[-1] ^ 1]))
    # A digest is one of the four by its name, nothing else.
    assert not openssl.verifies(vendor, "-engine", b"message", signature)


def test_a_certificate_chains_at_a_time_within_its_validity_only(keys, tmp_path):
    openssl = OpenSsl(str(tmp_path))
    vendor, _ = keys["vendor"]
    anchor = tmp_path / "anchor.pem"
    anchor.write_text(vendor)
    now = datetime.datetime.now(datetime.timezone.utc)
    assert openssl.chains(vendor, [], str(anchor), now)
    assert not openssl.chains(vendor, [], str(anchor), now + datetime.timedelta(days=30))
    assert not openssl.chains(keys["other"][0], [], str(anchor), now)


# Keys of each kind, made in memory, each in a certificate of its own.
def _identity(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "signer")])
    moment = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(key.public_key()).serial_number(1).not_valid_before(moment)
                   .not_valid_after(moment + datetime.timedelta(days=1))
                   .sign(key, None if isinstance(key, ed25519.Ed25519PrivateKey)
                         else hashes.SHA256()))
    return certificate.public_bytes(serialization.Encoding.PEM).decode("ascii"), key


@pytest.fixture(scope="module")
def identities():
    return {"rsa": _identity(rsa.generate_private_key(65537, 2048)),
            "ec": _identity(ec.generate_private_key(ec.SECP256R1())),
            "ed25519": _identity(ed25519.Ed25519PrivateKey.generate())}


HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384}


def pkcs1(key, digest, message):
    return key.sign(message, padding.PKCS1v15(), HASHES[digest]())


def pss(key, digest, message):
    return key.sign(message, padding.PSS(padding.MGF1(HASHES[digest]()), 32), HASHES[digest]())


def ecdsa(key, digest, message):
    return key.sign(message, ec.ECDSA(HASHES[digest]()))


def flipped(sign):
    def signing(key, digest, message):
        value = sign(key, digest, message)
        return value[:-1] + bytes([value[-1] ^ 1])
    return signing


# (key, how it signs "message", with which digest; the digest asked, the
# message asked; whether it holds): PKCS#1 v1.5 for an RSA key, ECDSA for
# an EC key, with the digest asked; nothing else.
SCHEMES = [
    ("RSA, PKCS#1 v1.5, SHA-256", "rsa", pkcs1, "sha256", "sha256", b"message", True),
    ("RSA, PKCS#1 v1.5, SHA-1", "rsa", pkcs1, "sha1", "sha1", b"message", True),
    ("RSA, signed with SHA-1, asked with SHA-256", "rsa", pkcs1, "sha1", "sha256", b"message",
     False),
    ("RSA-PSS, not PKCS#1 v1.5", "rsa", pss, "sha256", "sha256", b"message", False),
    ("ECDSA, P-256, SHA-256", "ec", ecdsa, "sha256", "sha256", b"message", True),
    ("ECDSA, SHA-384", "ec", ecdsa, "sha384", "sha384", b"message", True),
    ("ECDSA, another message", "ec", ecdsa, "sha256", "sha256", b"messagE", False),
    ("ECDSA, a byte of the signature changed", "ec", flipped(ecdsa), "sha256", "sha256",
     b"message", False),
    ("ECDSA, signed with SHA-384, asked with SHA-256", "ec", ecdsa, "sha384", "sha256",
     b"message", False),
    ("Ed25519, a key of neither kind", "ed25519", lambda key, digest, message: key.sign(message),
     "sha256", "sha256", b"message", False),
]


@pytest.mark.parametrize("kind, sign, signed_with, asked_with, message, holds",
                         [row[1:] for row in SCHEMES], ids=[row[0] for row in SCHEMES])
def test_a_signature_holds_by_the_keys_own_scheme_only(kind, sign, signed_with, asked_with,
                                                       message, holds, identities):
    certificate, key = identities[kind]
    signature = sign(key, signed_with, b"message")
    assert OpenSsl.verifies(certificate, asked_with, message, signature) is holds


def test_a_certificate_that_is_not_one_holds_nothing(identities):
    certificate, key = identities["rsa"]
    signature = pkcs1(key, "sha256", b"message")
    for text in ["", "not a certificate", certificate.replace("M", "A", 3)]:
        assert OpenSsl.verifies(text, "sha256", b"message", signature) is False


def test_without_the_library_a_check_is_refused_not_answered(monkeypatch, identities):
    # A missing library must not read as a signature that does not hold.
    from launcher_release import openssl
    certificate, key = identities["rsa"]
    monkeypatch.setattr(openssl, "x509", None)
    with pytest.raises(Refusal) as refused:
        OpenSsl.verifies(certificate, "sha256", b"message", pkcs1(key, "sha256", b"message"))
    assert refused.value.kind == Kind.TOOLCHAIN
