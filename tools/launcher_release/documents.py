"""Files read whole, within bounds, and JSON read strictly.

Documents and executables are read whole; the bounds keep what a hostile
file can make the tools hold in memory small. JSON is refused with any
duplicate key (two readers could take different values), NaN or
Infinity (not JSON), or text that is not UTF-8; then `Reader` walks what
was read, value by value, refusing with the path of the first value that
is not of its type and form.
"""
import hashlib
import json
import os
import stat
import urllib.parse

from . import formats
from .display import shown
from .errors import Kind, Refusal

MAX_DOCUMENT_BYTES = 4 << 20
MAX_EXECUTABLE_BYTES = 64 << 20


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha512_bytes(data):
    return hashlib.sha512(data).hexdigest()


def read_bounded(path, limit, what, kind):
    """The bytes of the regular file `path`, at most `limit` of them. The
    file is judged by what it is once open, never by a look at its name
    first: another user could make the name lead to a FIFO, which would
    block, or a device, which would never end, a moment after the look."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise Refusal(kind, f"{what} is not a regular file: there is nothing there") from None
    except OSError as error:
        raise Refusal(kind, f"{what} cannot be read: {error.strerror or error}") from None
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise Refusal(kind, f"{what} is not a regular file")
        with os.fdopen(descriptor, "rb") as file:
            descriptor = None
            data = file.read(limit + 1)
    except OSError as error:
        raise Refusal(kind, f"{what} cannot be read: {error.strerror or error}") from None
    finally:
        if descriptor is not None:
            os.close(descriptor)
    if len(data) > limit:
        raise Refusal(kind, f"{what} is larger than {limit} bytes")
    return data


class _Duplicate(ValueError):
    pass


def _refuse_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise _Duplicate("a key appears twice in one object")
    return dict(pairs)


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def load_json(data, what, kind=Kind.DOCUMENT):
    """Strict JSON from UTF-8 bytes."""
    try:
        text = data.decode("utf-8")
        return json.loads(text, object_pairs_hook=_refuse_duplicates,
                          parse_constant=_refuse_constant)
    except _Duplicate as error:
        raise Refusal(kind, f"{what} is not valid evidence: {error}") from None
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise Refusal(kind, f"{what} is not well-formed JSON: {error}") from None


def dump_json(document):
    """The one serialisation every document of a release uses."""
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


class Reader:
    """Walks a document, refusing with the path of the first bad value.
    Keys that the document chose are shown escaped in that path."""

    def __init__(self, what):
        self.what = what

    def refuse(self, where, why):
        raise Refusal(Kind.DOCUMENT, f"{self.what} is not valid evidence: {where} {why}")

    def object(self, value, where, required=(), optional=(), extra=True):
        if not isinstance(value, dict):
            self.refuse(where, "must be an object")
        for key in required:
            if key not in value:
                self.refuse(f"{where}.{key}", "is missing")
        if not extra:
            unknown = sorted(set(value) - set(required) - set(optional))
            if unknown:
                self.refuse(f"{where}.{shown(unknown[0])}", "is not expected here")
        return value

    def list(self, value, where, minimum=0, maximum=1000):
        if not isinstance(value, list):
            self.refuse(where, "must be a list")
        if not minimum <= len(value) <= maximum:
            self.refuse(where, f"must have {minimum} to {maximum} elements")
        return value

    def text(self, value, where, pattern=None, choices=None, maximum=4096):
        if not isinstance(value, str):
            self.refuse(where, "must be a string")
        if len(value) > maximum:
            self.refuse(where, f"is longer than {maximum} characters")
        # A NUL or a lone surrogate could not reach any file intact.
        if "\0" in value or any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            self.refuse(where, "holds a NUL or a lone surrogate")
        if pattern is not None and not pattern.fullmatch(value):
            self.refuse(where, f"is not of the form {pattern.pattern}")
        if choices is not None and value not in choices:
            self.refuse(where, "must be one of " + ", ".join(shown(c) for c in choices))
        return value

    def boolean(self, value, where):
        if not isinstance(value, bool):
            self.refuse(where, "must be true or false")
        return value

    def integer(self, value, where, minimum=0, maximum=1 << 31):
        if not isinstance(value, int) or isinstance(value, bool) or \
                not minimum <= value <= maximum:
            self.refuse(where, f"must be a whole number from {minimum} to {maximum}")
        return value

    def url(self, value, where):
        """An https address, or nothing."""
        self.text(value, where, maximum=2048)
        if value and not formats.HTTPS_URL.fullmatch(value):
            self.refuse(where, "must be an https address")
        return value

    def relative_path(self, value, where):
        """A path relative to the source, in "/" form, that names no
        parent folder: "" stands for the source itself."""
        self.text(value, where, maximum=1024)
        parts = value.split("/") if value else []
        if value.startswith("/") or "\\" in value or any(p in ("", ".", "..") for p in parts):
            self.refuse(where, "must be a relative path with no \"..\", \".\" or \"\\\"")
        return value

    def relative_reference(self, value, where):
        """The address of a file relative to the document that names it:
        "/"-separated parts, each percent-encoded, none "." or ".."."""
        self.text(value, where, maximum=2048)
        parts = value.split("/")
        if not formats.RELATIVE_REFERENCE.fullmatch(value) or any(
                urllib.parse.unquote(part) in ("", ".", "..") for part in parts):
            self.refuse(where, "must be a relative address of a file, each part "
                               "percent-encoded and none \".\" or \"..\"")
        return value

    def file_name(self, value, where):
        self.text(value, where, maximum=255)
        if value in ("", ".", "..") or "/" in value or "\\" in value or any(
                ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in value):
            self.refuse(where, "must be a plain file name")
        return value
