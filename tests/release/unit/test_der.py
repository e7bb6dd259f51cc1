"""The DER gate on its own: the forms it takes and refuses, at any depth,
and its bounds, which hold while it reads. A bound checked only after
reading would meet the bytes that follow the bound first: each row below
puts bytes that are not DER right after the last value the bound allows,
so the refusal must name the bound and not those bytes.
"""
import datetime

import pytest

from images import tlv
from launcher_release import der

NULL = tlv(0x05, b"")
NOT_DER = b"\x1f\x01"        # a multi-byte tag: refused wherever it is read


def sequence(*values):
    return tlv(0x30, b"".join(values))


def both_read(first, second):
    """`first`, then the DER inside the OCTET STRING `second`, walked in one
    reading of at most 10 values."""
    reading = der.Reading(limit=10)
    der.walk(reading.read_one(first))
    der.walk(reading.read_one(second).inner())


# (bytes, how they are read, why they are refused)
BOUNDS = [
    ("more values than one reading reads",
     sequence(NULL * 10 + NOT_DER), lambda data: der.walk(der.read_one(data, limit=10)),
     "more than 10 values"),
    ("more values than a part may hold",
     sequence(NULL * 3 + NOT_DER), lambda data: der.read_one(data).children(limit=3),
     "holds more than 3 values"),
    ("more values than a reading of two byte strings reads",
     sequence(NULL * 6), lambda data: both_read(data, tlv(0x04, sequence(NULL * 3 + NOT_DER))),
     "more than 10 values"),
    ("a value past its container, before anything inside it is read",
     b"\x30\x84\x7f\xff\xff\xff" + NOT_DER, der.read_one, "runs past its container"),
]


@pytest.mark.parametrize("data, reading, why", [row[1:] for row in BOUNDS],
                         ids=[row[0] for row in BOUNDS])
def test_a_bound_is_met_while_reading(data, reading, why):
    with pytest.raises(der.DerError, match=why):
        reading(data)


def test_a_reading_counts_every_value_however_it_is_walked():
    # Read twice over, the same values count twice: the bound is on the
    # work done, not on the values there are (here 1 and 4, then 4 again).
    value = der.read_one(sequence(NULL * 4), limit=8)
    der.walk(value)
    with pytest.raises(der.DerError, match="more than 8 values"):
        der.walk(value)


def test_a_deep_nesting_is_walked_without_recursion():
    data = NULL
    for _ in range(5000):
        data = sequence(data)
    der.walk(der.read_one(data))


def test_a_value_inside_an_octet_string_is_read_in_the_same_reading():
    outer = der.read_one(tlv(0x04, sequence(NULL * 5)), limit=4)
    with pytest.raises(der.DerError, match="more than 4 values"):
        der.walk(outer.inner())
    with pytest.raises(der.DerError, match="1 bytes after the value"):
        der.read_one(tlv(0x04, sequence(NULL) + b"\x00")).inner()


# (bytes, refused because)
FORMS = [
    ("an indefinite length", b"\x30\x80" + NULL + b"\x00\x00", "indefinite length"),
    ("a long length with a leading zero", b"\x04\x82\x00\x80" + bytes(128),
     "not in its shortest form"),
    ("a short length in the long form", b"\x04\x81\x01\x00", "not in its shortest form"),
    ("a length in five octets", b"\x04\x85\x00\x00\x00\x00\x01\x00", "does not fit"),
    ("a multi-byte tag", b"\x1f\x02\x01\x01", "multi-byte tag"),
    ("a constructed octet string", tlv(0x24, tlv(0x04, b"ab")), "in the wrong form"),
    ("a constructed integer", tlv(0x22, tlv(0x02, b"\x01")), "in the wrong form"),
    ("a primitive sequence", tlv(0x10, b""), "in the wrong form"),
    ("a primitive set", tlv(0x11, b""), "in the wrong form"),
    ("bytes after the value", NULL + b"\x00", "1 bytes after the value"),
    ("a value cut short", b"\x04\x05abc", "runs past its container"),
    # Each universal primitive in its one DER form, however deep it lies.
    ("an integer with a leading zero", sequence(sequence(tlv(0x02, b"\x00\x01"))),
     "integer not in its shortest form"),
    ("a negative integer with a leading 0xff", sequence(tlv(0x02, b"\xff\x80")),
     "integer not in its shortest form"),
    ("an empty integer", sequence(tlv(0x02, b"")), "integer not in its shortest form"),
    ("an enumerated value with a leading zero", sequence(tlv(0x0A, b"\x00\x05")),
     "integer not in its shortest form"),
    ("a boolean of 0x01", sequence(tlv(0x01, b"\x01")), "boolean not in its DER form"),
    ("a boolean of two bytes", sequence(tlv(0x01, b"\xff\xff")), "boolean not in its DER form"),
    ("a NULL with contents", sequence(tlv(0x05, b"\x00")), "NULL with contents"),
    ("an object identifier with a padded subidentifier",
     sequence(tlv(0x06, b"\x2a\x80\x86\x48")), "object identifier not in its shortest form"),
    ("an object identifier cut short", sequence(tlv(0x06, b"\x2a\x86")),
     "object identifier cut short"),
    ("an empty object identifier", sequence(tlv(0x06, b"")), "object identifier cut short"),
    ("a bit string of 8 unused bits", sequence(tlv(0x03, b"\x08\x00")),
     "bit string not in its DER form"),
    ("a bit string whose unused bits are not zero", sequence(tlv(0x03, b"\x03\xf9")),
     "bit string not in its DER form"),
    ("an empty bit string claiming unused bits", sequence(tlv(0x03, b"\x01")),
     "bit string not in its DER form"),
    ("a bit string without its count", sequence(tlv(0x03, b"")),
     "bit string not in its DER form"),
    ("a UTCTime without its seconds", sequence(tlv(0x17, b"1504252213Z")),
     "UTCTime not of the form"),
    ("a GeneralizedTime on the 31st of November", sequence(tlv(0x18, b"20231131221320Z")),
     "no date"),
]


@pytest.mark.parametrize("data, why", [row[1:] for row in FORMS], ids=[row[0] for row in FORMS])
def test_refuses_what_der_does_not_write(data, why):
    with pytest.raises(der.DerError, match=why):
        der.walk(der.read_one(data))


def test_takes_context_tags_in_either_form():
    for data in [tlv(0xA0, NULL), tlv(0x80, b"x"), tlv(0x41, b"application")]:
        der.walk(der.read_one(data))


# Values in their DER form, which the gate passes: a context tag's
# contents are not a universal type's, and an OCTET STRING's are its own.
TAKEN = [
    ("integers in their fewest bytes", [tlv(0x02, b"\x00"), tlv(0x02, b"\x00\x80"),
                                        tlv(0x02, b"\xff"), tlv(0x02, b"\xff\x7f")]),
    ("both booleans", [tlv(0x01, b"\x00"), tlv(0x01, b"\xff")]),
    ("an object identifier of a long subidentifier", [tlv(0x06, b"\x2a\x86\x48\x86\xf7\x0d")]),
    ("bit strings whose unused bits are zero", [tlv(0x03, b"\x00"), tlv(0x03, b"\x03\xf8"),
                                                tlv(0x03, b"\x07\x80")]),
    ("an implicit [0] of bytes no universal type takes", [tlv(0x80, b"\x00\x01"),
                                                          tlv(0x81, b"")]),
    ("an octet string of bytes that are not DER", [tlv(0x04, NOT_DER)]),
]


@pytest.mark.parametrize("values", [row[1] for row in TAKEN], ids=[row[0] for row in TAKEN])
def test_passes_values_in_their_der_form(values):
    der.walk(der.read_one(sequence(*values)))


UTC = datetime.timezone.utc
# (tag, text, the moment, or None when it is refused)
TIMES = [
    ("UTCTime of 2015", 0x17, b"150425221320Z", datetime.datetime(2015, 4, 25, 22, 13, 20,
                                                                  tzinfo=UTC)),
    ("UTCTime of 1999: 50 and above are the 1900s", 0x17, b"991231235959Z",
     datetime.datetime(1999, 12, 31, 23, 59, 59, tzinfo=UTC)),
    ("UTCTime of 2049", 0x17, b"491231235959Z",
     datetime.datetime(2049, 12, 31, 23, 59, 59, tzinfo=UTC)),
    ("GeneralizedTime of 2090", 0x18, b"20900101000000Z",
     datetime.datetime(2090, 1, 1, tzinfo=UTC)),
    ("GeneralizedTime with a fraction", 0x18, b"20231114221320.5Z",
     datetime.datetime(2023, 11, 14, 22, 13, 20, 500000, tzinfo=UTC)),
    ("UTCTime without seconds", 0x17, b"1504252213Z", None),
    ("UTCTime with an offset", 0x17, b"150425221320+0100", None),
    ("GeneralizedTime without its Z", 0x18, b"20900101000000", None),
    ("GeneralizedTime with a fraction ending in zero", 0x18, b"20231114221320.50Z", None),
    ("GeneralizedTime with an empty fraction", 0x18, b"20231114221320.Z", None),
    ("a 13th month", 0x18, b"20231314221320Z", None),
    ("a time in an octet string", 0x04, b"20231114221320Z", None),
]


@pytest.mark.parametrize("tag, text, moment", [row[1:] for row in TIMES],
                         ids=[row[0] for row in TIMES])
def test_times_in_their_der_form(tag, text, moment):
    if moment is None:
        with pytest.raises(der.DerError):
            der.time(tag, text)
        if tag != 0x04:
            with pytest.raises(der.DerError):
                der.walk(der.read_one(sequence(tlv(tag, text))))
    else:
        assert der.time(tag, text) == moment
        der.walk(der.read_one(sequence(tlv(tag, text))))
