"""The gate every byte of a signature passes before any structure is read
from it: a strict, counted walk of DER, the encoding of X.509
certificates and of Authenticode's PKCS#7 signatures. Definite lengths
in their shortest form, one-byte tags, strings and integers primitive,
every constructed value made of whole values, and every primitive value
of a universal type in its one DER form (an INTEGER or ENUMERATED in its
fewest bytes, a BOOLEAN 00 or FF, an empty NULL, an OBJECT IDENTIFIER of
shortest subidentifiers, a BIT STRING whose unused bits are zeros, a
UTCTime or GeneralizedTime in DER's form and a real date). Anything else
raises DerError. What the values mean is the readers' that come after it
(authenticode, over asn1crypto's structures).

A hostile signature may be up to its table's bound, so the walk keeps
its work bounded while it reads, never after: a value is a place in the
bytes given (no copy is made until a caller asks for the bytes), and one
reading reads at most `MAX_VALUES` values, counted one by one, however
the caller walks them, whatever bytes they lie in. A value's length is
checked against its container before anything inside it is read.
"""
from __future__ import annotations

import datetime
from typing import Callable, Union

from .errors import ReleaseError

Bytes = Union[bytes, bytearray, memoryview]

SEQUENCE = 0x30
SET = 0x31
BOOLEAN = 0x01
INTEGER = 0x02
BIT_STRING = 0x03
OCTET_STRING = 0x04
NULL = 0x05
OID = 0x06
ENUMERATED = 0x0A
UTC_TIME = 0x17
GENERALIZED_TIME = 0x18

# Values one reading may read: a signature with its certificates, its
# timestamp and a nested signature has a few thousand; each costs the
# reader about a hundred bytes while it is held.
MAX_VALUES = 1 << 17


class DerError(ReleaseError):
    pass


class Reading:
    """Values read under one count, from one or more byte strings: at
    most `limit` of them, each counted when it is met."""
    __slots__ = ("values", "limit")

    def __init__(self, limit: int = MAX_VALUES) -> None:
        self.values = 0
        self.limit = limit

    def read(self, data: Bytes, offset: int = 0) -> tuple[Value, int]:
        """The value at `offset` of `data` (not copied), and the offset
        after it."""
        value = _read(self, memoryview(data), offset, len(data))
        return value, value.end

    def read_one(self, data: Bytes) -> Value:
        """The one value that `data` holds, with nothing after it."""
        value, end = self.read(data)
        if end != len(data):
            raise DerError(f"{len(data) - end} bytes after the value")
        return value


class Value:
    """One value: its tag, and where it lies in the bytes it was read from."""
    __slots__ = ("tag", "_reading", "_data", "start", "header", "end")

    def __init__(self, tag: int, reading: Reading, data: memoryview, start: int, header: int,
                 end: int) -> None:
        self.tag = tag
        self._reading = reading
        self._data = data
        self.start = start      # of the tag, in the bytes read
        self.header = header    # how many bytes are the tag and the length
        self.end = end          # after the contents

    @property
    def encoded(self) -> bytes:
        """The whole value: tag, length and contents (a copy)."""
        return bytes(self._data[self.start:self.end])

    @property
    def contents(self) -> bytes:
        """The contents (a copy)."""
        return bytes(self._data[self.start + self.header:self.end])

    @property
    def length(self) -> int:
        return self.end - self.start - self.header

    @property
    def constructed(self) -> bool:
        return bool(self.tag & 0x20)

    def children(self, limit: int | None = None) -> list[Value]:
        """The values inside, read one by one: more than `limit` of them is
        refused when the one past it is met, not after reading them all."""
        if not self.constructed:
            raise DerError(f"a value of tag {self.tag:#04x} is not constructed")
        values: list[Value] = []
        offset = self.start + self.header
        while offset < self.end:
            if limit is not None and len(values) >= limit:
                raise DerError(f"a value of tag {self.tag:#04x} holds more than {limit} values")
            value = _read(self._reading, self._data, offset, self.end)
            values.append(value)
            offset = value.end
        return values

    def holds_more_than(self, limit: int) -> bool:
        """Whether more than `limit` values are inside, found by reading at
        most `limit` + 1 of them."""
        offset, count = self.start + self.header, 0
        while offset < self.end:
            if count == limit:
                return True
            offset = _read(self._reading, self._data, offset, self.end).end
            count += 1
        return False

    def inner(self) -> Value:
        """The one value that this primitive value's contents hold (an
        OCTET STRING that carries DER), read as part of the same reading."""
        if self.constructed:
            raise DerError(f"a value of tag {self.tag:#04x} is not primitive")
        value = _read(self._reading, self._data, self.start + self.header, self.end)
        if value.end != self.end:
            raise DerError(f"{self.end - value.end} bytes after the value")
        return value


def _read(reading: Reading, data: memoryview, offset: int, end: int) -> Value:
    """The value at `offset`, which must end by `end`; counted."""
    reading.values += 1
    if reading.values > reading.limit:
        raise DerError(f"more than {reading.limit} values")
    if offset + 2 > end:
        raise DerError("a value is cut short")
    tag = data[offset]
    if tag & 0x1F == 0x1F:
        raise DerError("a multi-byte tag")
    universal = tag & 0xC0 == 0
    if universal and bool(tag & 0x20) != (tag & 0x1F in (0x10, 0x11)):
        # BER may cut a string into pieces; DER writes it whole, and a
        # SEQUENCE or SET is always constructed.
        raise DerError(f"a universal value of tag {tag:#04x} in the wrong form")
    first = data[offset + 1]
    if first < 0x80:
        length, header = first, 2
    elif first == 0x80:
        raise DerError("an indefinite length (BER, not DER)")
    else:
        count = first & 0x7F
        if count > 4 or offset + 2 + count > end:
            raise DerError("a length that does not fit")
        length = int.from_bytes(data[offset + 2:offset + 2 + count], "big")
        if data[offset + 2] == 0 or length < 0x80:
            raise DerError("a length not in its shortest form")
        header = 2 + count
    if offset + header + length > end:
        raise DerError("a value runs past its container")
    return Value(tag, reading, data, offset, header, offset + header + length)


def read(data: Bytes, offset: int = 0, limit: int = MAX_VALUES) -> tuple[Value, int]:
    """The value at `offset` of `data` (bytes, not copied), and the offset
    after it; the start of a reading of at most `limit` values."""
    return Reading(limit).read(data, offset)


def read_one(data: Bytes, limit: int = MAX_VALUES) -> Value:
    """The one value that `data` holds, with nothing after it."""
    return Reading(limit).read_one(data)


def walk(value: Value) -> None:
    """Reads every value inside `value`, at every depth, so that no byte of
    it is left unread: each constructed value must be made of whole values,
    and each primitive one of a universal type must be in its DER form.
    (The contents of an OCTET STRING are its own: a caller that knows them
    to hold DER reads them with `inner`.) No recursion: the values still
    to read are a list, bounded by the reading's count."""
    pending = [value]
    while pending:
        current = pending.pop()
        if current.constructed:
            pending.extend(current.children())
        elif current.tag in _FORMS:
            _FORMS[current.tag](current._data[current.start + current.header:current.end])


# ------------------------------------------------ DER's one form of each

def _integer(body: memoryview) -> None:
    if not body or (len(body) > 1 and (body[0] == 0 and body[1] < 0x80 or
                                       body[0] == 0xFF and body[1] >= 0x80)):
        raise DerError("an integer not in its shortest form")


def _boolean(body: memoryview) -> None:
    if body not in (b"\x00", b"\xff"):
        raise DerError("a boolean not in its DER form")


def _null(body: memoryview) -> None:
    if body:
        raise DerError("a NULL with contents")


def _oid(body: memoryview) -> None:
    if not body or body[-1] & 0x80:
        raise DerError("an object identifier cut short")
    starts = True
    for byte in body:
        if starts and byte == 0x80:
            raise DerError("an object identifier not in its shortest form")
        starts = not byte & 0x80


def _bit_string(body: memoryview) -> None:
    unused = body[0] if body else None
    if unused is None or unused > 7 or (len(body) == 1 and unused) or \
            (unused and body[-1] & ((1 << unused) - 1)):
        raise DerError("a bit string not in its DER form")


def _time(tag: int) -> Callable[[memoryview], None]:
    def check(body: memoryview) -> None:
        time(tag, bytes(body))
    return check


_FORMS: dict[int, Callable[[memoryview], None]] = {
    INTEGER: _integer, ENUMERATED: _integer, BOOLEAN: _boolean, NULL: _null, OID: _oid,
    BIT_STRING: _bit_string, UTC_TIME: _time(UTC_TIME), GENERALIZED_TIME: _time(GENERALIZED_TIME),
}


def time(tag: int, contents: bytes) -> datetime.datetime:
    """A UTCTime or a GeneralizedTime, in DER's one form (UTC, "Z", seconds
    given, a fraction without trailing zeros), as an aware datetime."""
    text = contents.decode("ascii", "replace")
    if tag == UTC_TIME:
        if len(text) != 13 or not text[:12].isdigit() or text[12] != "Z":
            raise DerError("a UTCTime not of the form YYMMDDHHMMSSZ")
        year = int(text[:2])
        text = str(1900 + year if year >= 50 else 2000 + year) + text[2:]
    elif tag == GENERALIZED_TIME:
        whole, _, fraction = text[:-1].partition(".")
        if (len(whole) != 14 or not whole.isdigit() or not text.endswith("Z") or
                "." in text and (not fraction.isdigit() or fraction.endswith("0"))):
            raise DerError("a GeneralizedTime not of the form YYYYMMDDHHMMSS[.f]Z")
    else:
        raise DerError(f"a time: tag {tag:#04x}")
    whole, _, fraction = text[:-1].partition(".")
    try:
        moment = datetime.datetime.strptime(whole, "%Y%m%d%H%M%S")
    except ValueError:
        raise DerError(f"a time that is no date: {whole}") from None
    microseconds = int((fraction + "000000")[:6]) if fraction else 0
    return moment.replace(microsecond=microseconds, tzinfo=datetime.timezone.utc)
