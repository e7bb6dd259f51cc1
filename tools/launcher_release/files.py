"""The files the tools are handed and those they write: each read whole,
within a bound, and judged by what it is once open; each written whole or
not at all. What is read is parsed by the pure readers (documents.py and
the rest).
"""
import contextlib
import os
import stat

from . import documents
from .errors import Kind, Refusal


def read_bounded(path: str, limit: int, what: str, kind: Kind) -> bytes:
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
        with os.fdopen(descriptor, "rb", closefd=False) as file:
            data = file.read(limit + 1)
    except OSError as error:
        raise Refusal(kind, f"{what} cannot be read: {error.strerror or error}") from None
    finally:
        os.close(descriptor)
    if len(data) > limit:
        raise Refusal(kind, f"{what} is larger than {limit} bytes")
    return data


def read_json(path: str, kind: Kind = Kind.DOCUMENT) -> documents.Json:
    """The strict JSON of the file at `path`, a document within
    documents.MAX_DOCUMENT_BYTES, named by its path."""
    return documents.load_json(read_bounded(path, documents.MAX_DOCUMENT_BYTES, path, kind),
                               path, kind)


def write_whole(path: str, data: bytes) -> None:
    """Writes `path` whole or not at all: the file's bytes go to a file
    beside it, which then takes its name (and the mode of the file it
    replaces)."""
    partial = path + ".partial"
    # Made anew, never opened through a link or a file left at its name:
    # one planted there would have taken the bytes wherever it led.
    with contextlib.suppress(FileNotFoundError):
        os.unlink(partial)
    descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW |
                         os.O_CLOEXEC, 0o666)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)
    if os.path.exists(path):
        os.chmod(partial, os.stat(path).st_mode & 0o7777)
    os.replace(partial, path)
