"""The signing side: PKCS#11 URIs read as RFC 7512 writes them, with no PIN
in them; identities that are whole; and a key checked against its
certificate before anything is signed. Tokens themselves are the signing
test's (tests/signing), which makes one with SoftHSM2."""
import os
import types

import pytest

import images
from images import signing_keys  # noqa: F401 (a fixture)
from launcher_release import pkcs11, signing
from launcher_release.errors import Kind, Refusal
from launcher_release.openssl import OpenSsl

URIS = [
    ("a label", "pkcs11:token=Vendor%20Token;object=code-signing",
     {"token": b"Vendor Token", "object": b"code-signing"}),
    ("an id, in percent-encoded bytes", "pkcs11:serial=0123;id=%01%ff;type=private",
     {"serial": b"0123", "id": b"\x01\xff", "type": b"private"}),
    ("a slot and the library", "pkcs11:slot-id=3;library-manufacturer=SoftHSM;object=k",
     {"slot-id": b"3", "library-manufacturer": b"SoftHSM", "object": b"k"}),
]


@pytest.mark.parametrize("name,text,attributes", URIS, ids=[case[0] for case in URIS])
def test_a_key_uri_is_read_into_its_attributes(name, text, attributes):
    assert pkcs11.parse_uri(text).attributes == attributes


REFUSED = [
    ("another scheme", "pkcs12:token=t;object=k", "does not begin with"),
    ("the PIN's value", "pkcs11:token=t;object=k?pin-value=1234", "names a PIN"),
    ("the PIN's place", "pkcs11:token=t;object=k?pin-source=file:/pin", "names a PIN"),
    ("the PIN's value first, in the path", "pkcs11:pin-value=1234;token=t;object=k",
     "names a PIN"),
    ("the PIN's value in capitals", "pkcs11:token=t;object=k?PIN-Value=1234", "names a PIN"),
    ("the PIN's name percent-encoded", "pkcs11:token=t;object=k?pin%2Dvalue=1234",
     "names a PIN"),
    ("the PIN in a URI of another case", "PKCS11:token=t;object=k;pin-source=/pin",
     "names a PIN"),
    ("a module in the URI", "pkcs11:token=t;object=k?module-path=/x.so", "names a module"),
    ("no object", "pkcs11:token=t", "names no object"),
    ("a certificate", "pkcs11:token=t;object=k;type=cert", "not a private key"),
    ("an attribute twice", "pkcs11:token=t;object=k;object=j", "has object twice"),
    ("an unknown attribute", "pkcs11:token=t;object=k;colour=red", "\"colour\""),
    ("a path attribute in the query", "pkcs11:token=t?object=k", "\"object\""),
    ("a bare word", "pkcs11:token=t;object", "no attribute=value"),
]


@pytest.mark.parametrize("name,text,said", REFUSED, ids=[case[0] for case in REFUSED])
def test_a_uri_that_is_no_key_or_holds_a_pin_is_refused(name, text, said):
    with pytest.raises(Refusal) as refused:
        pkcs11.parse_uri(text)
    assert said in refused.value.message
    assert "1234" not in refused.value.message


def test_a_module_that_is_no_pkcs11_module_does_not_load(tmp_path):
    module = tmp_path / "module.so"
    module.write_text("not a library\n")
    with pytest.raises(Refusal) as refused:
        pkcs11.probe(str(module), pkcs11.parse_uri("pkcs11:token=t;object=k"), b"1234")
    assert refused.value.kind is Kind.SIGNING
    assert f"the PKCS#11 module {module} does not load" in refused.value.message


def identity_cases(files):
    return [
        ("two keys", dict(pkcs12=files["p12"], cert=files["cert"], key=files["key"]),
         "give one"),
        ("a key without its certificate", dict(key=files["key"]), "needs its certificate"),
        ("a token key without its module", dict(cert=files["cert"],
                                                pkcs11_uri="pkcs11:token=t;object=k"),
         "both its URI and its module"),
        ("a certificate alone", dict(cert=files["cert"]), "needs its key"),
        ("both password settings", dict(cert=files["cert"], key=files["key"],
                                        password_file=files["cert"], password_env="PIN"),
         "not both"),
        ("a password and no key", dict(password_env="PIN"), "no key"),
        ("a key that is not there", dict(cert=files["cert"], key=files["key"] + ".absent"),
         "does not exist"),
    ]


def test_an_identity_given_by_half_is_refused(tmp_path):
    files = {name: str(tmp_path / name) for name in ["p12", "cert", "key"]}
    for path in files.values():
        open(path, "w").close()
    for name, given, said in identity_cases(files):
        with pytest.raises(Refusal) as refused:
            signing.Identity(**given)
        assert said in refused.value.message, name


def test_a_certificate_of_another_key_is_refused_at_its_first_signature(keys, tmp_path):
    """The key signs once, and that signature is checked with the
    certificate before it is used: no probe signature is spent on it."""
    certificate = tmp_path / "other.pem"
    certificate.write_text(keys["other"][0])
    mismatched = signing.Identity(cert=str(certificate), key=keys["vendor"][1])
    with pytest.raises(Refusal) as refused:
        signing.EvidenceSigner(mismatched, str(tmp_path)).sign(b"the sums")
    assert "(\"CN=other\") does not match the key" in refused.value.message
    certificate.write_text(keys["vendor"][0])
    signer = signing.EvidenceSigner(mismatched, str(tmp_path))
    assert signer.certificate.subject == "CN=vendor"
    assert OpenSsl(str(tmp_path)).verifies(keys["vendor"][0], "sha256", b"the sums",
                                           signer.sign(b"the sums"))


def test_a_password_variable_that_is_not_set_is_named(monkeypatch, keys, tmp_path):
    monkeypatch.delenv("LAUNCHER_TEST_PIN", raising=False)
    certificate = tmp_path / "vendor.pem"
    certificate.write_text(keys["vendor"][0])
    identity = signing.Identity(cert=str(certificate), key=keys["vendor"][1],
                                password_env="LAUNCHER_TEST_PIN")
    with pytest.raises(Refusal) as refused:
        signing.EvidenceSigner(identity, str(tmp_path))
    assert "LAUNCHER_TEST_PIN, which is not set" in refused.value.message


def test_sign_after_build_ends_an_os_error_with_one_line(tmp_path, capsys, monkeypatch):
    """A file it cannot write (as the signing test makes: a folder in the
    way of the evidence) ends in one line naming it, not a traceback."""
    from launcher_release import after_build, commands, exits
    (tmp_path / "release").mkdir()
    (tmp_path / "release" / "provenance.intoto.json").write_text("{}")
    (tmp_path / "release" / "launchers.txt").write_text("")

    def cannot_write(*arguments):
        raise IsADirectoryError(21, "Is a directory", str(tmp_path / "release" / "SHA256SUMS"))

    monkeypatch.setattr(after_build, "take_signed", cannot_write)
    assert commands.sign_after_build([str(tmp_path), str(tmp_path / "launcher.exe")]) == \
        exits.REFUSED
    said = capsys.readouterr().err.splitlines()
    assert len(said) == 1 and said[0].startswith("sign-after-build: "), said
    assert "SHA256SUMS: Is a directory" in said[0]


PASSWORD_FILES = [
    ("a line end", b"1234\n", b"1234"),
    ("a Windows line end", b"1234\r\n", b"1234"),
    ("no line end", b"1234", b"1234"),
    ("a second line", b"1234\nnot this\n", b"1234"),
    ("spaces kept", b" 12 34 \n", b" 12 34 "),
]


@pytest.mark.parametrize("name,text,password", PASSWORD_FILES,
                         ids=[case[0] for case in PASSWORD_FILES])
def test_a_password_file_is_read_one_way(tmp_path, name, text, password):
    path = tmp_path / "pin.txt"
    path.write_bytes(text)
    path.chmod(0o600)
    assert signing.read_password(str(path)) == password


@pytest.mark.parametrize("mode", [0o640, 0o604, 0o644])
def test_a_password_file_others_may_read_is_refused(tmp_path, mode):
    path = tmp_path / "pin.txt"
    path.write_bytes(b"1234\n")
    path.chmod(mode)
    with pytest.raises(Refusal) as refused:
        signing.read_password(str(path))
    assert "may be read by others" in refused.value.message
    assert "1234" not in refused.value.message


def test_sign_after_build_takes_the_very_bytes_it_judged(signing_keys, tmp_path, monkeypatch):  # noqa: F811,E501
    """A file signed elsewhere is given back from a folder someone else may
    change: a stranger's signature of the image when it is read to be
    taken, the vendor's genuine one when it is looked at again. What is
    judged is the bytes taken, so the stranger's is refused."""
    from launcher_release import after_build, authenticode, documents, files, pe
    keys = signing_keys
    image = images.pe_image()
    genuine = images.sign(image, keys.vendor, tmp_path)
    strangers = images.sign(image, keys.attacker, tmp_path)
    path = tmp_path / "launcher.exe"
    path.write_bytes(strangers)
    launcher = types.SimpleNamespace(
        target="launcher", file_name="launcher.exe",
        unsigned_sha256=documents.sha256_bytes(pe.PeImage(genuine).unsigned()))
    with open(keys.vendor.certificate) as file:
        vendor = authenticode.read_pem_certificate(file.read())
    judged = (signing.Judge(), vendor, keys.vendor.certificate, OpenSsl(str(tmp_path)))
    real, reads = files.read_bounded, []

    def read_then_swap(name, *arguments):
        data = real(name, *arguments)
        if name == str(path):
            reads.append(data)
            path.write_bytes(genuine)    # the swap, once the file was read
        return data
    monkeypatch.setattr(files, "read_bounded", read_then_swap)
    with pytest.raises(Refusal) as refused:
        after_build.signed_launcher(str(path), [launcher], judged)
    assert refused.value.kind is Kind.SIGNATURE and "is not by the certificate" in \
        refused.value.message
    assert reads[0] == strangers
    # The genuine file itself is taken.
    path.write_bytes(genuine)
    taken, data, _ = after_build.signed_launcher(str(path), [launcher], judged)
    assert (taken, data) == (launcher, genuine)


def test_the_signing_side_takes_sha1_as_the_verifier_does(signing_keys, tmp_path):  # noqa: F811
    """One rule on both sides: a SHA-1 signature alone proves no signer and
    is refused; dual signing as vendors do it for systems without SHA-2
    support (a SHA-1 signature beside a SHA-256 one) is taken, as the
    verifier takes it."""
    from launcher_release import authenticode
    keys = signing_keys
    image = images.pe_image()
    vendor_sha256 = images.sign(image, keys.vendor, tmp_path)
    cases = [
        ("SHA-256 primary, SHA-1 nested",
         images.sign(vendor_sha256, keys.vendor, tmp_path, digest="sha1", nest=True), None),
        ("SHA-1 primary, SHA-256 nested",
         images.sign(images.sign(image, keys.vendor, tmp_path, digest="sha1"), keys.vendor,
                     tmp_path, nest=True), None),
        ("SHA-1 alone", images.sign(image, keys.vendor, tmp_path, digest="sha1"),
         "signature 1 (primary) is SHA-1"),
    ]
    with open(keys.vendor.certificate) as file:
        vendor = authenticode.read_pem_certificate(file.read())
    for name, data, said in cases:
        path = tmp_path / "launcher.exe"
        path.write_bytes(data)
        judge = signing.Judge(ca_file=keys.vendor_ca)
        if said is None:
            assert judge.judge(str(path), vendor, "vendor.pem", OpenSsl(str(tmp_path))) == [], \
                name
        else:
            with pytest.raises(Refusal) as refused:
                judge.judge(str(path), vendor, "vendor.pem", OpenSsl(str(tmp_path)))
            assert refused.value.kind is Kind.SIGNATURE and said in refused.value.message, name


TIMESTAMP_SERVICES = [
    ("a user and a password", "http://vendor:s3cret@tsa.example/", "names a user or a password"),
    ("a user alone", "https://s3cret@tsa.example/", "names a user or a password"),
    ("the at sign percent-encoded", "http://vendor:s3cret%40tsa.example/",
     "names a user or a password"),
    ("another scheme", "ftp://tsa.example/s3cret", "is not an http:// or https:// address"),
    ("an at sign in the path", "http://tsa.example/s3cret@here", None),
    ("a plain address", "https://tsa.example/", None),
]


@pytest.mark.parametrize("name,url,said", TIMESTAMP_SERVICES,
                         ids=[case[0] for case in TIMESTAMP_SERVICES])
def test_a_timestamp_service_address_with_a_password_is_refused_unshown(name, url, said):
    if said is None:
        signing.check_timestamp_service(url)
        return
    with pytest.raises(Refusal) as refused:
        signing.check_timestamp_service(url)
    assert refused.value.kind is Kind.SIGNING and said in refused.value.message
    if "password" in said:
        assert "s3cret" not in refused.value.message


def test_a_launcher_waits_for_the_lock_no_longer_than_one_signing_may_take(tmp_path):
    """The launcher before it holds the lock and does not end (a token that
    does not answer): this one is refused, naming the holder, once that
    holder has held it longer than one signing may take."""
    import fcntl
    import time
    folder = tmp_path / "signing"
    build = signing.BuildSigning(str(folder), wait=1)
    with open(folder / "lock", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        (folder / signing.BuildSigning.HOLDER).write_text("process 4242, since 0\n")
        started = time.monotonic()
        with pytest.raises(Refusal) as refused:
            with build.turn():
                pass
    assert 1 <= time.monotonic() - started < 10
    assert refused.value.kind is Kind.SIGNING
    assert "held the signing lock for more than 1 seconds (process 4242" in \
        refused.value.message
    # Once it is free, the next launcher takes it at once, and says it holds it.
    with build.turn():
        assert (folder / signing.BuildSigning.HOLDER).read_text().startswith(
            f"process {os.getpid()}, ")
