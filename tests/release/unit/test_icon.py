"""The icon's whole-file rule (launcher_release.icon), on a table of
doctored and cut-short PNGs made in memory: each refusal names its rule,
and what PNG allows (the image data in several chunks, an ancillary
chunk) is accepted."""
import struct
import zlib

import pytest

from launcher_release import icon

ROWS = (b"\x00" + b"\x40\x80\xc0" * 256) * 256


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def header(width=256, height=256, depth=8, colour=2, compression=0, filtering=0, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, compression,
                                      filtering, interlace))


def png(*chunks):
    return icon.SIGNATURE + b"".join(chunks)


IDAT = chunk(b"IDAT", zlib.compress(ROWS, 9))
IEND = chunk(b"IEND", b"")
GOOD = png(header(), IDAT, IEND)


def flipped(data, at):
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def split_idat(parts):
    stream = zlib.compress(ROWS, 9)
    size = -(-len(stream) // parts)
    return b"".join(chunk(b"IDAT", stream[i:i + size]) for i in range(0, len(stream), size))


ACCEPTED = [
    ("one IDAT", GOOD),
    ("IDAT in three chunks", png(header(), split_idat(3), IEND)),
    ("an ancillary chunk before and after the image", png(
        header(), chunk(b"gAMA", struct.pack(">I", 45455)), IDAT, chunk(b"tEXt", b"a\0b"),
        IEND)),
    ("a suggested palette before the image", png(header(), chunk(b"PLTE", b"\0" * 3), IDAT,
                                                  IEND)),
    ("stored, not compressed", png(header(), chunk(b"IDAT", zlib.compress(ROWS, 0)), IEND)),
]

REFUSED = [
    ("not a PNG", b"GIF89a" + bytes(64), "not a PNG file"),
    ("the first 100 bytes", GOOD[:100], "cut short"),
    ("cut inside a chunk's length", GOOD[:len(icon.SIGNATURE) + 5], "cut short"),
    ("a byte of the image data flipped", flipped(GOOD, 33 + 8 + 40),
     "IDAT chunk at byte 33 fails its CRC: the file is damaged"),
    ("a byte of the header flipped", flipped(GOOD, 8 + 8 + 2), "IHDR chunk at byte 8 fails its CRC"),
    ("no IEND", png(header(), IDAT), "no IEND chunk: the file is cut short"),
    ("bytes after IEND", GOOD + b"\0\0\0\0", "4 bytes follow its IEND chunk; nothing may"),
    ("a chunk after IEND", GOOD + chunk(b"tEXt", b"a\0b"), "follow its IEND chunk"),
    ("RGB with tRNS", png(header(), chunk(b"tRNS", b"\0\0\0\0\0\0"), IDAT, IEND),
     "tRNS chunk (transparency)"),
    ("no IHDR first", png(IDAT, header(), IEND), "first chunk is not a PNG header (IHDR)"),
    ("a second IHDR", png(header(), header(), IDAT, IEND), "a second IHDR chunk"),
    ("an unknown critical chunk", png(header(), chunk(b"ABCD", b""), IDAT, IEND),
     "critical chunk ABCD"),
    ("a chunk type that is not letters", png(header(), chunk(b"ID1T", b""), IDAT, IEND),
     "no PNG chunk type"),
    ("no image data", png(header(), IEND), "no image data (IDAT)"),
    ("IDAT chunks apart", png(header(), split_idat(2)[:0] + chunk(b"IDAT", b""),
                              chunk(b"tEXt", b"a\0b"), IDAT, IEND), "not one run"),
    ("PLTE after the image", png(header(), IDAT, chunk(b"PLTE", b"\0" * 3), IEND),
     "PLTE chunk comes after the image data"),
    ("128 rows of data", png(header(), chunk(b"IDAT", zlib.compress(ROWS[:len(ROWS) // 2])),
                             IEND), "inflates to 98432 bytes, not the 196864"),
    ("a row too many", png(header(), chunk(b"IDAT", zlib.compress(ROWS + ROWS[:769])), IEND),
     "inflates to more than the 196864 bytes"),
    ("a zlib stream cut short", png(header(), chunk(b"IDAT", zlib.compress(ROWS)[:-10]), IEND),
     "does not end"),
    ("not zlib", png(header(), chunk(b"IDAT", b"\xff" * 64), IEND), "not a zlib stream"),
    ("bytes after the zlib stream", png(header(), chunk(b"IDAT", zlib.compress(ROWS) + b"x"),
                                        IEND), "1 bytes follow the end of its image data"),
    ("a filter type PNG lacks", png(header(), chunk(b"IDAT", zlib.compress(
        ROWS[:769 * 7] + b"\x05" + ROWS[769 * 7 + 1:])), IEND), "row 7 of its image has filter type 5"),
    ("128 by 128", png(header(width=128, height=128), IDAT, IEND), "128 by 128 pixels"),
    ("RGBA", png(header(colour=6), IDAT, IEND), "colour type is 6, not 2"),
    ("16 bits", png(header(depth=16), IDAT, IEND), "16 bits per channel"),
    ("compression method 1", png(header(compression=1), IDAT, IEND), "compression method is 1"),
    ("filter method 1", png(header(filtering=1), IDAT, IEND), "filter method is 1"),
    ("interlaced", png(header(interlace=1), IDAT, IEND), "interlaced"),
    ("a header of 14 bytes", png(chunk(b"IHDR", struct.pack(">IIBBBBBB", 256, 256, 8, 2, 0, 0,
                                                           0, 0)), IDAT, IEND), "14 bytes, not 13"),
    ("larger than the bound", png(header(), IDAT, chunk(b"tEXt", b"a\0" + bytes(icon.MAX_BYTES)),
                                  IEND), "more than an icon of this size needs"),
]


@pytest.mark.parametrize("name, data", ACCEPTED, ids=[row[0] for row in ACCEPTED])
def test_a_whole_icon_is_accepted(name, data):
    assert icon.problem(data) is None


@pytest.mark.parametrize("name, data, said", REFUSED, ids=[row[0] for row in REFUSED])
def test_each_broken_icon_is_refused_by_its_rule(name, data, said):
    assert said in (icon.problem(data) or "")
