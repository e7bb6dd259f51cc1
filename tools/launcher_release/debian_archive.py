"""Debian's own signed word on which .deb a package's version is, read from
an archive the user names (a mirror, or a snapshot of the archive at a
date), and the .debs fetched from it.

Who controls what. The address is the user's; what answers there, and
every byte on the way (a plain-http mirror, a proxy), may be the
attacker's, and so are the digests a provenance records. A .deb fetched
from an archive is therefore taken only when Debian's index lists it:
the suite's InRelease, clear-signed by a key of the keyring the user
names (by default the host's Debian archive keyring), is checked by
gpgv, and only the text gpgv gives back as signed is read; it must be a
clear-signed text, as apt requires (another OpenPGP message may be
compressed, and gpgv would inflate it whole before judging it); it gives the
Packages file's size and SHA-256; the Packages file, fetched and checked
against them, gives each package's file, size and SHA-256; and the .deb
must be that file, of that size and digest. A suite's index that is not
for the suite asked for (its Suite and Codename both another's) is
refused, so that one suite's signed index cannot stand in for another's.
An index whose Valid-Until has passed is still read (a snapshot's always
has) and the verdict says so.

Every read is bounded: the InRelease, and what gpgv gives back of it
(read from a pipe), the Packages file compressed and inflated, each .deb
by the size its index gives; each request within REQUEST_SECONDS between
bytes and REQUEST_DEADLINE in all, checked after each read of the
connection; an answer that is not HTTP's, or that ends before the length
it gave, is refused as one that did not come; redirects only
to http and https addresses, at most MAX_REDIRECTS; no proxy from the
environment (the caller's variables reach nothing here, as they reach no
program). gpgv runs through `processes`, with a home of its own and the
keyring alone; it answers by its exit status, and the key the verdict
names is the one its status output gave after the status said yes.
"""
import datetime
import email.utils
import hashlib
import http.client
import lzma
import os
import re
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Protocol, Set, Tuple

from . import formats, processes
from .display import shown
from .errors import Kind, Refusal

DEFAULT_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
MAX_RELEASE_BYTES = 1 << 20
MAX_PACKAGES_BYTES = 64 << 20           # a Packages file as fetched
MAX_PACKAGES_TEXT = 512 << 20           # ... and inflated
MAX_FIELD_LINE = 1 << 20                # one line of a Packages file
REQUEST_SECONDS = 30
REQUEST_DEADLINE = 600
MAX_REDIRECTS = 5
_CHUNK = 1 << 20
SUITE = re.compile(r"[a-z0-9][a-z0-9.-]{0,63}")
_COMPONENT = re.compile(r"[a-z0-9][a-z0-9-]{0,63}")
_ADDRESS = re.compile(r"https?://[A-Za-z0-9._~%!$&'()*+,;=:\[\]-]+"
                      r"(/[A-Za-z0-9._~%!$&'()*+,;=:@/-]*)?")
# How a clear-signed text begins, as apt requires of an InRelease.
CLEAR_SIGNED = b"-----BEGIN PGP SIGNED MESSAGE-----"
# gpgv's status line of a good signature; its last field is the primary
# key's fingerprint.
_VALIDSIG = re.compile(r"\[GNUPG:\] VALIDSIG [0-9A-F]{40,64} .* ([0-9A-F]{40,64})")

Key = Tuple[str, str, str]              # (name, version, architecture)


class Sink(Protocol):
    """Where a fetch writes what it gets."""

    def write(self, data: bytes) -> int: ...


class FetchFailed(Exception):
    """A request that got no answer, or not a whole one."""

    def __init__(self, what: str, why: str, missing: bool = False, larger: bool = False):
        super().__init__(f"{what}: {why}")
        self.what, self.why, self.missing, self.larger = what, why, missing, larger


@dataclass(frozen=True)
class Archive:
    """An archive the user named, and the suites of it to read."""
    address: str                        # ends with "/"
    suites: Tuple[str, ...]

    def url(self, path: str) -> str:
        return self.address + "/".join(urllib.parse.quote(part, safe="+~:")
                                       for part in path.split("/"))


def archive_address(text: str) -> str:
    """The user's archive address, checked: http or https, no user, query
    or fragment, ending with "/". Refuses (Kind.USAGE) anything else."""
    if not _ADDRESS.fullmatch(text) or "@" in urllib.parse.urlsplit(text).netloc:
        raise Refusal(Kind.USAGE, f"the archive {shown(text)} is not an http or https address "
                                  "without a user, a query or a fragment")
    return text if text.endswith("/") else text + "/"


def is_security_archive(address: str) -> bool:
    """Whether the address is one of Debian's security archive: a part of
    its path is "debian-security" (deb.debian.org/debian-security,
    security.debian.org/debian-security, or a snapshot of it)."""
    return "debian-security" in urllib.parse.urlsplit(address).path.split("/")


def default_suites(address: str, codename: str) -> Tuple[str, ...]:
    """The suites read when the user names none: the release's codename
    and its updates on the main archive, its security suite on the
    security archive."""
    if is_security_archive(address):
        return (codename + "-security",)
    return (codename, codename + "-updates")


@dataclass(frozen=True)
class Listed:
    """A .deb as Debian's index lists it."""
    file: str
    size: int
    sha256: str
    suite: str


@dataclass
class Index:
    """What an archive's signed indexes list of the packages asked for."""
    archive: Archive
    listed: Dict[Key, Listed] = field(default_factory=dict)
    # Per suite: (the signing keys gpgv reported, the index's date, and
    # its Valid-Until when that has passed).
    signed: Dict[str, Tuple[Tuple[str, ...], str, Optional[str]]] = field(default_factory=dict)


# ---------------------------------------------------------------- reading

def release_fields(text: bytes) -> Tuple[Dict[str, str], Dict[str, Tuple[int, str]]]:
    """A Release file's fields ({name: value}, the first line of each) and
    its SHA256 list ({path: (size, digest)})."""
    fields: Dict[str, str] = {}
    files: Dict[str, Tuple[int, str]] = {}
    current = None
    for raw in text.decode("utf-8", "replace").splitlines():
        if raw[:1] in (" ", "\t"):
            if current == "SHA256":
                parts = raw.split()
                if len(parts) == 3 and formats.HEX64.fullmatch(parts[0]) and \
                        formats.COUNT.fullmatch(parts[1]):
                    files[parts[2]] = (int(parts[1]), parts[0])
            continue
        name, separator, value = raw.partition(":")
        if separator:
            current = name
            fields.setdefault(name, value.strip())
    return fields, files


def packages_listed(lines: Iterable[bytes], wanted: Set[Key], suite: str) -> Dict[Key, Listed]:
    """The stanzas of a Packages file (its lines, as bytes) for the
    packages `wanted`: {key: Listed}. A package listed twice with two
    different files is left out: the index does not say which."""
    found: Dict[Key, Listed] = {}
    doubtful: Set[Key] = set()
    stanza: Dict[str, str] = {}

    def close() -> None:
        key = (stanza.get("Package", ""), stanza.get("Version", ""),
               stanza.get("Architecture", ""))
        if key in wanted:
            file, size, digest = (stanza.get("Filename", ""), stanza.get("Size", ""),
                                  stanza.get("SHA256", ""))
            if formats.DEB_FILE.fullmatch(file) and ".." not in file.split("/") and \
                    formats.COUNT.fullmatch(size) and formats.HEX64.fullmatch(digest):
                listed = Listed(file, int(size), digest, suite)
                if key in found and found[key] != listed:
                    doubtful.add(key)
                found[key] = listed
        stanza.clear()

    for raw in lines:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if not line.strip():
            close()
        elif line[:1] not in (" ", "\t"):
            name, separator, value = line.partition(":")
            if separator:
                stanza[name] = value.strip()
    close()
    return {key: listed for key, listed in found.items() if key not in doubtful}


def _lines(chunks: Iterable[bytes]) -> Iterator[bytes]:
    """Lines of a stream of chunks, none longer than MAX_FIELD_LINE."""
    pending = b""
    for chunk in chunks:
        pending += chunk
        *whole, pending = pending.split(b"\n")
        yield from whole
        if len(pending) > MAX_FIELD_LINE:
            raise ValueError("a line is longer than the index may hold")
    if pending:
        yield pending


def inflated(path: str, compressed: bool) -> Iterator[bytes]:
    """The bytes of a Packages file (xz-compressed or not), in chunks,
    refused past MAX_PACKAGES_TEXT while they are read."""
    total = 0
    with open(path, "rb") as file:
        decompressor = lzma.LZMADecompressor() if compressed else None
        while decompressor is None or not decompressor.eof:
            if decompressor is None:
                chunk = file.read(_CHUNK)
                if not chunk:
                    return
            else:
                data = file.read(_CHUNK) if decompressor.needs_input else b""
                if decompressor.needs_input and not data:
                    raise EOFError("its xz stream is cut short")
                chunk = decompressor.decompress(data, max_length=_CHUNK)
            total += len(chunk)
            if total > MAX_PACKAGES_TEXT:
                raise ValueError(f"it inflates past {MAX_PACKAGES_TEXT} bytes")
            yield chunk


# ---------------------------------------------------------------- fetching

class _Redirects(urllib.request.HTTPRedirectHandler):
    max_redirections = MAX_REDIRECTS

    def redirect_request(self, req, fp, code, msg, headers, newurl):  # type: ignore[no-untyped-def]
        if urllib.parse.urlsplit(newurl).scheme not in ("http", "https"):
            raise urllib.error.HTTPError(newurl, code, "a redirect to another kind of address",
                                         headers, fp)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}), _Redirects())


def fetch(url: str, sink: Sink, limit: int, what: str,
          clock: Callable[[], float] = time.monotonic) -> int:
    """Writes what `url` answers to `sink`, at most `limit` bytes, within
    REQUEST_SECONDS between bytes and REQUEST_DEADLINE in all; gives how
    many bytes came. Raises FetchFailed (`missing` when the answer is
    404 or 410): also for an answer that is not HTTP's, or not whole."""
    deadline = clock() + REQUEST_DEADLINE
    try:
        with _OPENER.open(urllib.request.Request(url, headers={"User-Agent": "verify-release"}),
                          timeout=REQUEST_SECONDS) as answer:
            total = 0
            while True:
                # What one read of the connection brings, so that the
                # deadline holds a server that sends a byte at a time too:
                # the socket's timeout ends a wait for the next byte.
                chunk = answer.read1(min(_CHUNK, limit + 1 - total))
                if clock() > deadline:
                    raise FetchFailed(what, f"not whole within {REQUEST_DEADLINE} seconds")
                if not chunk:
                    break
                total += len(chunk)
                if total > limit:
                    raise FetchFailed(what, f"larger than {limit} bytes", larger=True)
                sink.write(chunk)
            # A connection that ends before the length the answer gave
            # ends it without a word from http.client's read1.
            if getattr(answer, "length", None):
                raise FetchFailed(what, f"cut short after {total} bytes")
            return total
    except urllib.error.HTTPError as error:
        raise FetchFailed(what, f"the server answered {error.code}",
                          missing=error.code in (404, 410)) from None
    except (urllib.error.URLError, http.client.HTTPException, OSError, ValueError) as error:
        reason = getattr(error, "reason", None) or error
        raise FetchFailed(what, f"no answer ({shown(str(reason) or type(error).__name__)[:300]})") \
            from None


class Reader:
    """Reads an archive's signed indexes into `scratch` (a folder of the
    verifier's own), checking each InRelease with gpgv against `keyring`."""

    def __init__(self, scratch: str, keyring: str,
                 now: Optional[datetime.datetime] = None):
        self.scratch = scratch
        self.keyring = keyring
        self.now = now or datetime.datetime.now(datetime.timezone.utc)
        self.gpgv = processes.find("gpgv")
        self.home = os.path.join(scratch, "gpgv-home")
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        self._files = 0

    def _file(self) -> str:
        self._files += 1
        return os.path.join(self.scratch, f"index-{self._files}")

    def signed_release(self, archive: Archive, suite: str) -> Tuple[bytes, Tuple[str, ...]]:
        """The suite's Release text as gpgv gives it back signed, and the
        keys that signed it. Only a clear-signed text is handed to gpgv
        (an OpenPGP message may be compressed, and gpgv inflates it whole
        before it judges its signature), and what gpgv gives back is read
        from a pipe, gpgv ended past MAX_RELEASE_BYTES."""
        what = f"the index {archive.url('dists/' + suite + '/InRelease')}"
        fetched = self._file()
        with open(fetched, "xb") as file:
            fetch(archive.url(f"dists/{suite}/InRelease"), file, MAX_RELEASE_BYTES, what)
        with open(fetched, "rb") as file:
            first = file.readline(len(CLEAR_SIGNED) + 3)
        if first.rstrip(b"\r\n") != CLEAR_SIGNED:
            raise Refusal(Kind.TOOLCHAIN, f"{what} is not a clear-signed text (its first line "
                                          f"is not {CLEAR_SIGNED.decode('ascii')})")
        result = processes.run_capped([self.gpgv, "--homedir", self.home, "--keyring",
                                       self.keyring, "--status-fd", "2", "--output", "-",
                                       fetched],
                                      processes.fixed_environment(self.home), timeout=120,
                                      limit=MAX_RELEASE_BYTES, what="gpgv")
        if result.status is None:
            raise Refusal(Kind.TOOLCHAIN, f"{what} holds more than {MAX_RELEASE_BYTES} bytes "
                                          "once its signature is taken off")
        if result.status != 0:
            raise Refusal(Kind.TOOLCHAIN, f"{what} is not signed by a key of the keyring "
                                          f"{shown(self.keyring)}")
        keys = tuple(match.group(1) for match in map(_VALIDSIG.fullmatch,
                                                     result.errors.splitlines()) if match)
        return result.output, keys

    def read(self, archive: Archive, wanted: Set[Key], components: Iterable[str],
             architectures: Iterable[str]) -> Index:
        """What the archive's suites list of `wanted`, from their signed
        indexes; the first suite that lists a package gives it."""
        index = Index(archive)
        for suite in archive.suites:
            text, keys = self.signed_release(archive, suite)
            fields, files = release_fields(text)
            if suite not in (fields.get("Suite"), fields.get("Codename")):
                raise Refusal(Kind.TOOLCHAIN, f"the signed index of {shown(archive.address)} "
                                              f"for {shown(suite)} is the index of "
                                              f"{shown(fields.get('Codename') or '(none)')}")
            index.signed[suite] = (keys, fields.get("Date", "(no date)"),
                                   self._passed(fields.get("Valid-Until")))
            for component in components:
                for architecture in architectures:
                    found = self._packages(archive, suite, component, architecture, files,
                                           wanted)
                    for key, listed in found.items():
                        index.listed.setdefault(key, listed)
        return index

    def _passed(self, valid_until: Optional[str]) -> Optional[str]:
        if not valid_until:
            return None
        try:
            moment = email.utils.parsedate_to_datetime(valid_until)
        except (TypeError, ValueError):
            return valid_until
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=datetime.timezone.utc)
        return valid_until if moment < self.now else None

    def _packages(self, archive: Archive, suite: str, component: str, architecture: str,
                  files: Dict[str, Tuple[int, str]], wanted: Set[Key]) -> Dict[Key, Listed]:
        """The suite's Packages of one component and architecture, as its
        signed Release lists it: the xz form, else the plain one."""
        base = f"{component}/binary-{architecture}/Packages"
        for name, compressed in [(base + ".xz", True), (base, False)]:
            if name not in files:
                continue
            size, digest = files[name]
            what = f"the index {archive.url(f'dists/{suite}/{name}')}"
            if size > MAX_PACKAGES_BYTES:
                raise Refusal(Kind.TOOLCHAIN, f"{what} is larger than {MAX_PACKAGES_BYTES} "
                                              "bytes")
            path = self._file()
            hashed = HashingFile(path)
            try:
                fetch(archive.url(f"dists/{suite}/{name}"), hashed, size, what)
            except FetchFailed as failed:
                if failed.missing:
                    os.unlink(path)
                    continue
                if failed.larger:
                    raise Refusal(Kind.TOOLCHAIN, f"{what} is not the one its signed Release "
                                                  "lists (it is larger)") from None
                raise
            finally:
                hashed.close()
            if hashed.size != size or hashed.hexdigest() != digest:
                raise Refusal(Kind.TOOLCHAIN, f"{what} is not the one its signed Release "
                                              "lists (its size or SHA-256 differs)")
            try:
                return packages_listed(_lines(inflated(path, compressed)), wanted, suite)
            except (ValueError, lzma.LZMAError, EOFError) as error:
                raise Refusal(Kind.TOOLCHAIN, f"{what} cannot be read: {error}") from None
        return {}


class HashingFile:
    """A new file being written, and the SHA-256 and size of what was."""

    def __init__(self, path: str):
        self.file = open(path, "xb")
        self.hash = hashlib.sha256()
        self.size = 0

    def write(self, data: bytes) -> int:
        self.hash.update(data)
        self.size += len(data)
        return self.file.write(data)

    def hexdigest(self) -> str:
        return self.hash.hexdigest()

    def close(self) -> None:
        self.file.close()


def components_of(files: Iterable[Optional[str]]) -> List[str]:
    """The archive's components the .debs' paths name (pool/main/...,
    pool/updates/main/... in the security archive), main first and
    always."""
    found = ["main"]
    for file in files:
        if not file:
            continue
        parts = file.split("/")
        component = parts[2] if len(parts) > 3 and parts[1] == "updates" else parts[1]
        if _COMPONENT.fullmatch(component) and component not in found:
            found.append(component)
    return found
