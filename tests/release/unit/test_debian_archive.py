"""A .deb from an archive is taken only as Debian's signed index lists it:
the InRelease checked by gpgv against the keyring named, the Packages
file by the Release's digest, the .deb by the Packages file's, and the
provenance's digest by all of them. The archive here is a small one served
on 127.0.0.1, signed with a key made for the test; and this machine's own
copy of Debian's index, checked with Debian's keyring."""
import contextlib
import functools
import glob
import hashlib
import http.server
import os
import socketserver
import subprocess
import threading
import time

import pytest

from launcher_release import debian_archive, toolroot
from launcher_release.claims import DebianPackage
from launcher_release.errors import Kind, Refusal
from test_sandbox import base  # noqa: F401 - the fixture
from test_toolroot import made, make_deb


def signing_key(folder, name):
    """A throwaway OpenPGP signing key in a home of its own; gives (the
    home, its public keyring as gpg --export writes it)."""
    home = os.path.join(folder, name)
    os.makedirs(home, mode=0o700)
    environment = dict(os.environ, GNUPGHOME=home)
    subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                    f"{name} <{name}@example.invalid>", "ed25519", "sign", "never"],
                   env=environment, check=True, capture_output=True)
    keyring = os.path.join(folder, name + ".gpg")
    subprocess.run(["gpg", "--batch", "--output", keyring, "--export"], env=environment,
                   check=True, capture_output=True)
    return home, keyring


def release_text(suite, files, codename=None, valid_until=None):
    lines = [f"Suite: {suite}", f"Codename: {codename or suite}",
             "Date: Sat, 11 Jul 2026 10:16:37 UTC"]
    if valid_until:
        lines.append(f"Valid-Until: {valid_until}")
    lines.append("SHA256:")
    for path, data in files.items():
        lines.append(f" {hashlib.sha256(data).hexdigest()} {len(data)} {path}")
    return ("\n".join(lines) + "\n").encode()


def packages_text(debs):
    stanzas = []
    for path, package in debs:
        with open(path, "rb") as file:
            data = file.read()
        stanzas.append(f"Package: {package.name}\nVersion: {package.version}\n"
                       f"Architecture: {package.architecture}\nFilename: {package.deb_file}\n"
                       f"Size: {len(data)}\nSHA256: {hashlib.sha256(data).hexdigest()}\n")
    return "\n".join(stanzas).encode()


def clearsign(home, text):
    return subprocess.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                           "--clearsign"], input=text, env=dict(os.environ, GNUPGHOME=home),
                          check=True, capture_output=True).stdout


def publish(top, debs, home, suite="bookworm", named=None, **release):
    """An archive in `top`: the .debs by their pool paths, the suite's
    Packages and its InRelease signed with the key of `home`."""
    for path, package in debs:
        target = os.path.join(top, *package.deb_file.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(path, "rb") as source, open(target, "wb") as copy:
            copy.write(source.read())
    packages = packages_text(debs)
    dists = os.path.join(top, "dists", suite)
    os.makedirs(os.path.join(dists, "main", "binary-amd64"), exist_ok=True)
    with open(os.path.join(dists, "main", "binary-amd64", "Packages"), "wb") as file:
        file.write(packages)
    with open(os.path.join(dists, "InRelease"), "wb") as file:
        file.write(clearsign(home, release_text(named or suite,
                                                {"main/binary-amd64/Packages": packages},
                                                **release)))


@contextlib.contextmanager
def served(folder):
    """An HTTP server on 127.0.0.1 that serves `folder`; gives its address."""
    handler = functools.partial(_Quiet, directory=folder)
    with running(http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)) as address:
        yield address


@contextlib.contextmanager
def running(server):
    """`server` serving in a thread of its own; gives its archive's address."""
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/debian/"
    finally:
        server.shutdown()
        server.server_close()


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *_):
        pass


@pytest.fixture
def archive(base):
    """The test's .debs, the key that signs the archive and another key."""
    folder = os.path.join(base, "debs")
    os.mkdir(folder)
    debs = [make_deb(folder, "alpha", {"/usr/bin/alpha": b"alpha"}),
            make_deb(folder, "libbeta1", {"/usr/lib/libbeta.so.1": b"beta"}, version="2:3.0-1")]
    keys = os.path.join(base, "keys")
    os.mkdir(keys)
    return base, debs, signing_key(keys, "archive"), signing_key(keys, "stranger")


def verify_from(base, debs, keyring, address, suites=("bookworm",)):
    return made(base, [package for _, package in debs],
                toolroot.Sources(archives=((address, suites),), keyring=keyring))


def test_a_deb_the_signed_index_lists_is_fetched_and_the_verdict_names_the_index(archive):
    base, debs, (home, keyring), _ = archive
    top = os.path.join(base, "served")
    publish(os.path.join(top, "debian"), debs, home,
            valid_until="Sat, 18 Jul 2020 10:16:37 UTC")
    with served(top) as address:
        work, _, result = verify_from(base, debs, keyring, address)
    try:
        assert os.path.isfile(os.path.join(result.root, "usr", "bin", "alpha"))
        assert result.said().startswith(f"2 from Debian's signed index at \"{address}\" "
                                        "(signed by ")
        # A snapshot's index is past its Valid-Until: read, and said.
        assert [note for note in result.notes if "valid until" in note and "2020" in note]
    finally:
        work.remove()


def spoil_deb(top, debs, home):
    target = os.path.join(top, *debs[1][1].deb_file.split("/"))
    with open(target, "r+b") as file:
        file.seek(-5, os.SEEK_END)
        byte = file.read(1)[0]
        file.seek(-5, os.SEEK_END)
        file.write(bytes([byte ^ 1]))


def spoil_release(top, debs, home):
    path = os.path.join(top, "dists", "bookworm", "InRelease")
    with open(path, "rb") as file:
        data = file.read()
    with open(path, "wb") as file:
        file.write(data.replace(b"Suite: bookworm", b"Suite: bookwork", 1))


def spoil_packages(top, debs, home):
    with open(os.path.join(top, "dists", "bookworm", "main", "binary-amd64", "Packages"),
              "ab") as file:
        file.write(b"\n")


def another_suite(top, debs, home):
    publish(top, debs, home, suite="bookworm", named="bookworm-updates")


REFUSED = [
    ("a .deb with one byte changed on the server", spoil_deb, "archive", "libbeta1",
     "differs"),
    ("an InRelease whose signed text was changed", spoil_release, "archive", "alpha",
     "not signed by a key"),
    ("an InRelease signed by a key not of the keyring", lambda top, debs, home: publish(
        top, debs, home), "stranger", "alpha", "not signed by a key"),
    ("a Packages file that is not the one the Release lists", spoil_packages, "archive",
     "alpha", "is not the one its signed Release lists"),
    ("the index of another suite served as this one's", another_suite, "archive", "alpha",
     "is the index of"),
]


@pytest.mark.parametrize("spoil,signer,package,said", [row[1:] for row in REFUSED],
                         ids=[row[0] for row in REFUSED])
def test_what_debians_signed_index_does_not_vouch_for_is_refused(archive, spoil, signer,
                                                                 package, said):
    base, debs, archive_key, stranger = archive
    top = os.path.join(base, "served", "debian")
    publish(top, debs, (stranger if signer == "stranger" else archive_key)[0])
    if signer != "stranger":
        spoil(top, debs, archive_key[0])
    with served(os.path.dirname(top)) as address:
        with pytest.raises(Refusal) as refused:
            verify_from(base, debs, archive_key[1], address)
    assert refused.value.kind is Kind.TOOLCHAIN
    assert said in refused.value.message, refused.value.message
    if package != "alpha":
        assert f'"{package}"' in refused.value.message


def test_a_digest_debians_index_does_not_list_is_refused_naming_the_package(archive):
    base, debs, (home, keyring), _ = archive
    top = os.path.join(base, "served")
    publish(os.path.join(top, "debian"), debs, home)
    claimed = DebianPackage("alpha", "1.0-1", "amd64", "bookworm", "toolchain", "0" * 64,
                            debs[0][1].deb_file)
    with served(top) as address:
        with pytest.raises(Refusal) as refused:
            made(base, [claimed, debs[1][1]],
                 toolroot.Sources(archives=((address, ("bookworm",)),), keyring=keyring))
    assert refused.value.kind is Kind.TOOLCHAIN
    assert '"alpha"' in refused.value.message and "not the provenance's" in \
        refused.value.message


def test_a_server_that_is_down_is_refused_naming_the_packages(archive):
    base, debs, (_, keyring), _ = archive
    with served(base) as address:
        pass  # its port is closed again
    with pytest.raises(Refusal) as refused:
        verify_from(base, debs, keyring, address)
    assert refused.value.kind is Kind.TOOLCHAIN
    assert '"alpha"' in refused.value.message and "and 1 other package" in \
        refused.value.message


def signed_compressed(home, data):
    """`data` as an OpenPGP signed message, compressed, signed with the
    key of `home`: what gpg --sign writes, not a clear-signed text."""
    return subprocess.run(["gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                           "-z9", "--compress-algo", "bzip2", "--sign", "--armor"], input=data,
                          env=dict(os.environ, GNUPGHOME=home), check=True,
                          capture_output=True).stdout


@pytest.mark.parametrize("signer", ["archive", "stranger"])
def test_an_inrelease_that_is_not_clear_signed_is_refused_before_gpgv_inflates_it(
        archive, signer):
    # 32 MiB of an index, a few hundred bytes as served: gpgv would write
    # all of it out before it judges the signature.
    base, _, archive_key, stranger = archive
    text = release_text("bookworm", {}) + bytes(32 << 20)
    top = os.path.join(base, "served", "debian", "dists", "bookworm")
    os.makedirs(top)
    with open(os.path.join(top, "InRelease"), "wb") as file:
        file.write(signed_compressed((archive_key if signer == "archive" else stranger)[0],
                                     text))
    scratch = os.path.join(base, "scratch")
    os.mkdir(scratch)
    reader = debian_archive.Reader(scratch, archive_key[1])
    with served(os.path.join(base, "served")) as address:
        with pytest.raises(Refusal) as refused:
            reader.signed_release(debian_archive.Archive(address, ("bookworm",)), "bookworm")
    assert refused.value.kind is Kind.TOOLCHAIN
    assert "not a clear-signed" in refused.value.message, refused.value.message
    written = [os.path.getsize(os.path.join(folder, name))
               for folder, _, names in os.walk(scratch) for name in names]
    assert max(written, default=0) <= debian_archive.MAX_RELEASE_BYTES


@contextlib.contextmanager
def answering(answer):
    """A server on 127.0.0.1 that answers every request by `answer(its
    socket)`; gives its address."""
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            self.request.recv(65536)
            try:
                answer(self.request)
            except OSError:
                pass

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with running(server) as address:
        yield address


def trickle(connection):
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n")
    for _ in range(300):
        connection.sendall(b"x")
        time.sleep(0.1)


BROKEN_ANSWERS = [
    ("a status line that is not HTTP's", lambda connection: connection.sendall(b"HELLO\r\n\r\n"),
     "no answer"),
    ("a header line longer than any", lambda connection: connection.sendall(
        b"HTTP/1.1 200 OK\r\nX-Long: " + b"x" * 100000 + b"\r\n\r\n"), "no answer"),
    ("an answer cut short", lambda connection: connection.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10), "cut short"),
    ("a chunk cut short", lambda connection: connection.sendall(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + b"x" * 10),
     "no answer"),
    # A byte each tenth of a second, each well within the time between
    # bytes: thirty seconds for the whole, past the deadline of one.
    ("an answer that trickles past the deadline", trickle, "not whole within 1 seconds"),
]


@pytest.mark.parametrize("answer,said", [row[1:] for row in BROKEN_ANSWERS],
                         ids=[row[0] for row in BROKEN_ANSWERS])
def test_an_answer_that_is_not_a_whole_one_is_refused_naming_the_packages(archive, answer, said,
                                                                           monkeypatch):
    base, debs, (_, keyring), _ = archive
    monkeypatch.setattr(debian_archive, "REQUEST_DEADLINE", 1)
    started = time.monotonic()
    with answering(answer) as address:
        with pytest.raises(Refusal) as refused:
            verify_from(base, debs, keyring, address)
    assert refused.value.kind is Kind.TOOLCHAIN
    assert '"alpha"' in refused.value.message and "cannot be fetched" in \
        refused.value.message and said in refused.value.message, refused.value.message
    # Well before the trickle's end, however loaded the machine.
    assert time.monotonic() - started < 15


def test_the_suites_read_by_default_are_the_codenames_own_on_each_archive():
    assert debian_archive.default_suites("https://deb.debian.org/debian/", "bookworm") == (
        "bookworm", "bookworm-updates")
    assert debian_archive.default_suites(
        "https://snapshot.debian.org/archive/debian-security/20250701T000000Z/",
        "bookworm") == ("bookworm-security",)
    for address in ["ftp://deb.debian.org/debian/", "https://user@deb.debian.org/debian/",
                    "https://deb.debian.org/debian/?x=1", "file:///var/cache/apt/archives"]:
        with pytest.raises(Refusal) as refused:
            debian_archive.archive_address(address)
        assert refused.value.kind is Kind.USAGE
    # The provenance's codename becomes a suite only when it is a suite's name.
    for codename in ["../../etc", "bookworm/updates", ""]:
        with pytest.raises(Refusal) as refused:
            toolroot.archives_of(toolroot.Sources(archives=(("https://deb.debian.org/debian/",
                                                             ()),)), codename)
        assert refused.value.kind is Kind.TOOLCHAIN and "not the name of a suite" in \
            refused.value.message


HOST_INDEX = glob.glob("/var/lib/apt/lists/*_debian_dists_bookworm_InRelease")


@pytest.mark.skipif(not HOST_INDEX or not os.path.isfile(debian_archive.DEFAULT_KEYRING),
                    reason="this machine's copy of Debian's index and Debian's keyring")
def test_debians_own_index_holds_with_debians_keyring_and_not_with_one_byte_changed(base):
    reader = debian_archive.Reader(base, debian_archive.DEFAULT_KEYRING)
    top = os.path.join(base, "served", "debian", "dists", "bookworm")
    os.makedirs(top)
    with open(HOST_INDEX[0], "rb") as file:
        genuine = file.read()
    for name, data in [("genuine", genuine),
                       ("changed", genuine.replace(b"Codename: bookworm", b"Codename: bookwork"))]:
        with open(os.path.join(top, "InRelease"), "wb") as file:
            file.write(data)
        with served(os.path.join(base, "served")) as address:
            archive = debian_archive.Archive(address, ("bookworm",))
            if name == "genuine":
                text, keys = reader.signed_release(archive, "bookworm")
                fields, files = debian_archive.release_fields(text)
                assert fields["Codename"] == "bookworm" and keys
                assert "main/binary-amd64/Packages.xz" in files
            else:
                with pytest.raises(Refusal):
                    reader.signed_release(archive, "bookworm")


def test_a_signed_indexs_counts_are_ascii_digits_alone():
    # "²" is a digit to str.isdigit and no number to int().
    text = (b"Suite: bookworm\nSHA256:\n " + b"a" * 64 + b" \xc2\xb2 main/binary-amd64/Packages\n "
            + b"b" * 64 + b" 12 main/binary-amd64/Packages.xz\n")
    fields, files = debian_archive.release_fields(text)
    assert files == {"main/binary-amd64/Packages.xz": (12, "b" * 64)}
