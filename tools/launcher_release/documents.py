"""Documents as values: JSON read strictly and written one way, their
hashes, and their size bounds. Nothing here reads or writes a file
(files.py does).

Documents and executables are read whole; the bounds keep what a hostile
file can make the tools hold in memory small. JSON is refused with any
duplicate key (two readers could take different values), NaN or
Infinity (not JSON), or text that is not UTF-8; then `Reader` walks what
was read, value by value, refusing with the path of the first value that
is not of its type and form.
"""
import hashlib
import json
import re
import urllib.parse
from collections.abc import Collection, Sequence
from typing import Any, NoReturn

from . import formats
from .display import shown
from .errors import Kind, Refusal

# A value of parsed JSON, of whatever type the document gave it: `Reader`
# says what it must be.
Json = Any
# A JSON object: a document, or an object in one.
Document = dict[str, Json]

MAX_DOCUMENT_BYTES = 4 << 20
MAX_EXECUTABLE_BYTES = 64 << 20


def sha256_bytes(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def sha512_bytes(data: bytes) -> str:
    return hashlib.sha512(data).hexdigest()


class _Duplicate(ValueError):
    pass


def _refuse_duplicates(pairs: list[tuple[str, Json]]) -> dict[str, Json]:
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise _Duplicate("a key appears twice in one object")
    return dict(pairs)


def _refuse_constant(name: str) -> NoReturn:
    raise ValueError(f"{name} is not JSON")


def load_json(data: bytes, what: str, kind: Kind = Kind.DOCUMENT) -> Json:
    """Strict JSON from UTF-8 bytes."""
    try:
        text = data.decode("utf-8")
        return json.loads(text, object_pairs_hook=_refuse_duplicates,
                          parse_constant=_refuse_constant)
    except _Duplicate as error:
        raise Refusal(kind, f"{what} is not valid evidence: {error}") from None
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise Refusal(kind, f"{what} is not well-formed JSON: {error}") from None


def dump_json(document: Json) -> bytes:
    """The one serialisation every document of a release uses."""
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


class Reader:
    """Walks a document, refusing with the path of the first bad value.
    Keys that the document chose are shown escaped in that path."""

    def __init__(self, what: str) -> None:
        self.what = what

    def refuse(self, where: str, why: str) -> NoReturn:
        raise Refusal(Kind.DOCUMENT, f"{self.what} is not valid evidence: {where} {why}")

    def object(self, value: Json, where: str, required: Sequence[str] = (),
               optional: Sequence[str] = (), extra: bool = True) -> dict[str, Json]:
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

    def list(self, value: Json, where: str, minimum: int = 0,
             maximum: int = 1000) -> list[Json]:
        if not isinstance(value, list):
            self.refuse(where, "must be a list")
        if not minimum <= len(value) <= maximum:
            self.refuse(where, f"must have {minimum} to {maximum} elements")
        return value

    def text(self, value: Json, where: str, pattern: re.Pattern[str] | None = None,
             choices: Collection[str] | None = None, maximum: int = 4096) -> str:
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

    def boolean(self, value: Json, where: str) -> bool:
        if not isinstance(value, bool):
            self.refuse(where, "must be true or false")
        return value

    def integer(self, value: Json, where: str, minimum: int = 0, maximum: int = 1 << 31) -> int:
        if not isinstance(value, int) or isinstance(value, bool) or \
                not minimum <= value <= maximum:
            self.refuse(where, f"must be a whole number from {minimum} to {maximum}")
        return value

    def url(self, value: Json, where: str) -> str:
        """An https address, or nothing."""
        text = self.text(value, where, maximum=2048)
        if text and not formats.HTTPS_URL.fullmatch(text):
            self.refuse(where, "must be an https address")
        return text

    def relative_path(self, value: Json, where: str) -> str:
        """A path relative to the source, in "/" form, that names no
        parent folder: "" stands for the source itself."""
        text = self.text(value, where, maximum=1024)
        parts = text.split("/") if text else []
        if text.startswith("/") or "\\" in text or any(p in ("", ".", "..") for p in parts):
            self.refuse(where, "must be a relative path with no \"..\", \".\" or \"\\\"")
        return text

    def relative_reference(self, value: Json, where: str) -> str:
        """The address of a file relative to the document that names it:
        "/"-separated parts, each percent-encoded, none "." or ".."."""
        text = self.text(value, where, maximum=2048)
        parts = text.split("/")
        if not formats.RELATIVE_REFERENCE.fullmatch(text) or any(
                urllib.parse.unquote(part) in ("", ".", "..") for part in parts):
            self.refuse(where, "must be a relative address of a file, each part "
                               "percent-encoded and none \".\" or \"..\"")
        return text

    def file_name(self, value: Json, where: str) -> str:
        text = self.text(value, where, maximum=255)
        if text in ("", ".", "..") or "/" in text or "\\" in text or any(
                ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text):
            self.refuse(where, "must be a plain file name")
        return text
