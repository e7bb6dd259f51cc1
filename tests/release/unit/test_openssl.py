"""openssl only answers, by its exit status, on the exact bytes it is
handed: a signature holds or not, a certificate chains or not at a time."""
import datetime

from launcher_release.openssl import OpenSsl


def test_a_signature_holds_only_for_its_message_its_key_and_a_known_digest(keys, tmp_path):
    openssl = OpenSsl(str(tmp_path))
    (vendor, vendor_key), (other, _) = keys["vendor"], keys["other"]
    signature = openssl.sign(b"message", "", vendor_key)
    assert openssl.verifies(vendor, "sha256", b"message", signature)
    assert not openssl.verifies(vendor, "sha256", b"messagE", signature)
    assert not openssl.verifies(other, "sha256", b"message", signature)
    assert not openssl.verifies(vendor, "sha256", b"message", signature[:-1] + b"\0")
    # A digest name is never handed to openssl unchecked.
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
