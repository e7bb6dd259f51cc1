"""A strict reader of DER, the encoding of X.509 certificates and of
Authenticode's PKCS#7 signatures: definite lengths in their shortest form,
one-byte tags, and every constructed value made of whole values. Anything
else raises DerError.
"""
from dataclasses import dataclass

SEQUENCE = 0x30
SET = 0x31
INTEGER = 0x02
BIT_STRING = 0x03
OCTET_STRING = 0x04
NULL = 0x05
OID = 0x06
BOOLEAN = 0x01


def context(number, constructed=True):
    """The tag of [number], as IMPLICIT or EXPLICIT tagging writes it."""
    return 0xA0 + number if constructed else 0x80 + number


class DerError(ValueError):
    pass


@dataclass(frozen=True)
class Value:
    tag: int
    encoded: bytes      # the whole value: tag, length and contents
    header: int         # how many bytes of `encoded` are the tag and length

    @property
    def contents(self):
        return self.encoded[self.header:]

    @property
    def constructed(self):
        return bool(self.tag & 0x20)

    def children(self):
        if not self.constructed:
            raise DerError(f"a value of tag {self.tag:#04x} is not constructed")
        return read_all(self.contents)

    def expect(self, tag, what):
        if self.tag != tag:
            raise DerError(f"{what}: tag {self.tag:#04x}, not {tag:#04x}")
        return self


def read(data, offset=0):
    """The value at `offset` of `data`, and the offset after it."""
    data = bytes(data) if not isinstance(data, bytes) else data
    if offset + 2 > len(data):
        raise DerError("a value is cut short")
    tag = data[offset]
    if tag & 0x1F == 0x1F:
        raise DerError("a multi-byte tag")
    first = data[offset + 1]
    if first < 0x80:
        length, header = first, 2
    elif first == 0x80:
        raise DerError("an indefinite length (BER, not DER)")
    else:
        count = first & 0x7F
        if count > 4 or offset + 2 + count > len(data):
            raise DerError("a length that does not fit")
        length = int.from_bytes(data[offset + 2:offset + 2 + count], "big")
        if data[offset + 2] == 0 or length < 0x80:
            raise DerError("a length not in its shortest form")
        header = 2 + count
    end = offset + header + length
    if end > len(data):
        raise DerError("a value runs past its container")
    return Value(tag, data[offset:end], header), end


def read_all(data):
    """Every value of `data`, which must hold whole values only."""
    values, offset = [], 0
    while offset < len(data):
        value, offset = read(data, offset)
        values.append(value)
    return values


def read_one(data):
    """The one value that `data` holds, with nothing after it."""
    value, end = read(data)
    if end != len(data):
        raise DerError(f"{len(data) - end} bytes after the value")
    return value


def oid(value):
    """The dotted form of an OBJECT IDENTIFIER."""
    value.expect(OID, "an object identifier")
    body = value.contents
    if not body or body[-1] & 0x80:
        raise DerError("an object identifier cut short")
    numbers, current = [], 0
    for index, byte in enumerate(body):
        if current == 0 and byte == 0x80:
            raise DerError("an object identifier not in its shortest form")
        current = (current << 7) | (byte & 0x7F)
        if not byte & 0x80:
            numbers.append(current)
            current = 0
    first = numbers[0]
    head = [0, first] if first < 40 else [1, first - 40] if first < 80 else [2, first - 80]
    return ".".join(str(n) for n in head + numbers[1:])


def integer(value):
    value.expect(INTEGER, "an integer")
    body = value.contents
    if not body or (len(body) > 1 and (body[0] == 0 and body[1] < 0x80 or
                                       body[0] == 0xFF and body[1] >= 0x80)):
        raise DerError("an integer not in its shortest form")
    return int.from_bytes(body, "big", signed=True)


def octets(value):
    return value.expect(OCTET_STRING, "an octet string").contents


def algorithm(value):
    """The OID of an AlgorithmIdentifier, whose parameters may only be
    absent or NULL."""
    parts = value.expect(SEQUENCE, "an algorithm").children()
    if not 1 <= len(parts) <= 2 or (len(parts) == 2 and parts[1].encoded != b"\x05\x00"):
        raise DerError("an algorithm with parameters")
    return oid(parts[0])


def sequence(value, what, minimum, maximum=None):
    """The parts of a SEQUENCE of `minimum` to `maximum` parts."""
    parts = value.expect(SEQUENCE, what).children()
    if not minimum <= len(parts) <= (minimum if maximum is None else maximum):
        raise DerError(f"{what} has {len(parts)} parts")
    return parts


def explicit(value, tag, what):
    """The one value inside an EXPLICIT [n]."""
    parts = value.expect(tag, what).children()
    if len(parts) != 1:
        raise DerError(f"{what} holds {len(parts)} values, not one")
    return parts[0]


def set_of(value, tag, what):
    """The elements of a SET OF (or of an IMPLICIT [n] that stands for
    one). Their order is not checked: signers write certificates in the
    order of their chain, and the signature covers the bytes as they are."""
    return value.expect(tag, what).children()
