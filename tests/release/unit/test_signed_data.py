"""A signature made of its parts (signed_data): what osslsigncode's
extract-data gives, the attributes made here, a key's signature over them,
put together and attached by osslsigncode; then read back by the
verifier's own readers and by osslsigncode as an outside reader."""
import os
import subprocess

import pytest

import images
from images import signing_keys  # noqa: F401 (a fixture)
from launcher_release import authenticode, judgement, signed_data
from launcher_release.authenticode import AuthenticodeError, read_pem_certificate
from launcher_release.openssl import OpenSsl

NAME = "Prod\u00fcct \u03a9"      # beyond ASCII and beyond Latin-1
ADDRESS = "https://www.example.com/"


def run(*arguments):
    return subprocess.run(arguments, capture_output=True, text=True)


def extracted(folder, digest="sha256"):
    image = os.path.join(folder, "image.exe")
    with open(image, "wb") as file:
        file.write(images.pe_image())
    data = os.path.join(folder, f"data-{digest}.der")
    done = run("osslsigncode", "extract-data", "-h", digest, "-in", image, "-out", data)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(data, "rb") as file:
        return image, file.read()


def certificates(identity):
    """(the signer's certificate, the DER of the chain it carries)."""
    with open(identity.chain) as file:
        text = file.read()
    return read_pem_certificate(text), signed_data.pem_certificates(text)


def signed_image(folder, identity, name=NAME, chain=None):
    """The image signed by `identity` the way the signing side signs: its
    signature made here, attached by osslsigncode."""
    image, data = extracted(folder)
    content = signed_data.Content(data)
    attributes = signed_data.signed_attributes(content, name, ADDRESS)
    certificate, carried = certificates(identity)
    made = signed_data.signed_data(content, attributes,
                                   images.sign_bytes(attributes, identity, "sha256", folder),
                                   certificate, carried if chain is None else chain)
    signature, out = os.path.join(folder, "signature.p7"), os.path.join(folder, "signed.exe")
    with open(signature, "wb") as file:
        file.write(made)
    if os.path.exists(out):
        os.remove(out)
    run("osslsigncode", "attach-signature", "-sigin", signature, "-in", image, "-out", out)
    return out, made


@pytest.mark.parametrize("key", ["vendor", "attacker"], ids=["RSA", "EC"])
def test_a_signature_made_of_its_parts_holds_for_both_readers(signing_keys, tmp_path, key):
    identity = getattr(signing_keys, key)
    ca_file = signing_keys.vendor_ca if key == "vendor" else identity.certificate
    signed, _ = signed_image(str(tmp_path), identity)

    executable = judgement.read_executable(signed)
    assert executable.table_problem is None
    [check] = judgement.check_signatures(executable, OpenSsl(str(tmp_path)), None, ca_file)
    assert (check.digest_algorithm, check.signer) == ("sha256", identity.subject)
    assert check.image_digest_holds and check.content_digest_holds and check.signature_holds
    assert check.code_signing and check.chains

    verified = run("osslsigncode", "verify", "-in", signed, "-CAfile", ca_file)
    said = verified.stdout + verified.stderr
    assert verified.returncode == 0, said
    assert "Signature verification: ok" in said
    # The name in Unicode, as written; the address as given.
    assert f"Text description: {NAME}" in said
    assert f"URL description: {ADDRESS}" in said


def test_the_signed_attributes_are_what_a_signer_signs_and_no_time(tmp_path):
    _, data = extracted(str(tmp_path))
    content = signed_data.Content(data)
    attributes = signed_data.signed_attributes(content, NAME, ADDRESS)
    assert attributes[0] == 0x31          # signed as a SET OF, not as [0] IMPLICIT
    assert NAME.encode("utf-16-be") in attributes      # a BMPString
    assert content.digest in attributes
    # No signing time: a timestamp says when, and the bytes stay the same.
    signing_time = bytes.fromhex("06092a864886f70d010905")
    assert signing_time not in attributes
    assert signed_data.signed_attributes(content, NAME, ADDRESS) == attributes


def test_the_same_parts_make_the_same_bytes_whatever_the_chains_order(signing_keys, tmp_path):
    folder = str(tmp_path)
    _, data = extracted(folder)
    content = signed_data.Content(data)
    attributes = signed_data.signed_attributes(content, NAME, ADDRESS)
    certificate, carried = certificates(signing_keys.vendor)
    assert len(carried) == 2
    value = images.sign_bytes(attributes, signing_keys.vendor, "sha256", folder)
    made = [signed_data.signed_data(content, attributes, value, certificate, chain)
            for chain in [carried, carried, list(reversed(carried))]]
    assert made[0] == made[1] == made[2]
    [signature] = authenticode.read_signatures(images.win_certificate(made[0]))
    assert sorted(c.encoded for c in signature.certificates) == sorted(carried)


def test_what_is_no_sha256_content_to_sign_is_refused(tmp_path):
    _, sha1 = extracted(str(tmp_path), "sha1")
    _, data = extracted(str(tmp_path))
    for given, said in [(sha1, "not of a SHA-256 digest"),
                        (data[:-1], "not DER"),
                        (b"\x30\x00", "not DER")]:
        with pytest.raises(AuthenticodeError) as refused:
            signed_data.Content(given)
        assert said in str(refused.value)


# r || s as PKCS#11 gives it, and the DER SEQUENCE of two INTEGERs, each
# in its fewest octets and positive (a 0x00 before a first octet >= 0x80).
ECDSA = [
    ("small values", bytes([0] * 31 + [5] + [0] * 31 + [7]), "3006020105020107"),
    ("a high first octet", b"\x80" + bytes(31) + b"\x01" + bytes(31),
     "3045022100" + "80" + "00" * 31 + "0220" + "01" + "00" * 31),
    ("leading zero octets", bytes(2) + b"\x7f" + bytes(29) + b"\x00\xff" + bytes(30),
     "3042" + "021e" + "7f" + "00" * 29 + "0220" + "00ff" + "00" * 30),
]


@pytest.mark.parametrize("name,raw,der", ECDSA, ids=[case[0] for case in ECDSA])
def test_an_ecdsa_signature_from_a_token_is_written_in_der(name, raw, der):
    assert signed_data.ecdsa_der(raw).hex() == der


def test_a_services_signature_is_taken_in_the_form_it_comes(signing_keys, tmp_path):
    """An ECDSA signature in DER (as openssl writes it) as it is, or as
    r || s (as PKCS#11 and JWS give it), which becomes that DER; an RSA
    signature as it is; nothing else."""
    from asn1crypto import algos
    ec = images.der_certificate(signing_keys.attacker.certificate)
    rsa = images.der_certificate(signing_keys.vendor.certificate)
    der = images.sign_bytes(b"attributes", signing_keys.attacker, "sha256", str(tmp_path))
    raw = algos.DSASignature.load(der).to_p1363()
    assert len(raw) == 64
    assert signed_data.signature_value(ec, der) == der
    assert signed_data.signature_value(ec, raw) == der
    value = images.sign_bytes(b"attributes", signing_keys.vendor, "sha256", str(tmp_path))
    assert signed_data.signature_value(rsa, value) == value
    for given in [raw[:-1], value, der + b"\0"]:
        with pytest.raises(AuthenticodeError) as refused:
            signed_data.signature_value(ec, given)
        assert "neither DER nor r || s of a 256-bit curve's ECDSA" in str(refused.value)
