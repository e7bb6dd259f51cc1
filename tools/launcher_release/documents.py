"""Files read whole, within bounds, and JSON read strictly.

Documents and executables are read whole; the bounds keep what a hostile
file can make the tools hold in memory small. JSON is refused with any
duplicate key (two readers could take different values), NaN or
Infinity (not JSON), or text that is not UTF-8.
"""
import hashlib
import json
import os

from .errors import Kind, Refusal

MAX_DOCUMENT_BYTES = 4 << 20
MAX_EXECUTABLE_BYTES = 64 << 20


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha512_bytes(data):
    return hashlib.sha512(data).hexdigest()


def read_bounded(path, limit, what, kind):
    """The bytes of the regular file `path`, at most `limit` of them."""
    # Not a FIFO or a device, which could block or never end.
    if not os.path.isfile(path):
        raise Refusal(kind, f"{what} is not a regular file")
    try:
        with open(path, "rb") as file:
            data = file.read(limit + 1)
    except OSError as error:
        raise Refusal(kind, f"{what} cannot be read: {error.strerror or error}") from None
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
