"""The launcher's icon, read whole: a PNG of 256 by 256 pixels, 8 bits per
channel RGB, not interlaced and without transparency, every byte of it
accounted for. The build refuses any other (tools/check-icon, from
cmake/Branding.cmake), so that a damaged or cut-short file never ships as
a launcher's icon: Windows would show nothing, or garbage.

`problem(data)` gives why the bytes are not such an icon, naming the rule,
or None. It reads within bounds: the file at most MAX_BYTES, each chunk
inside the file, the image data inflated to at most one byte more than
the rows it must hold.
"""
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
SIZE = 256
# One filter byte, then three bytes a pixel, for each row.
ROW_BYTES = 1 + SIZE * 3
IMAGE_BYTES = SIZE * ROW_BYTES
MAX_BYTES = 1 << 20
_FILTER_TYPES = 5            # None, Sub, Up, Average, Paeth
# The critical chunks a PNG of this kind may have; an ancillary one
# (its first letter in lower case) is any application's, and stays but
# for transparency, which the icon has none of.
_CRITICAL = ("IHDR", "PLTE", "IDAT", "IEND")


def problem(data: bytes) -> str | None:
    """Why `data` is not the launcher's icon, or None."""
    if len(data) > MAX_BYTES:
        return f"it is {len(data)} bytes, more than an icon of this size needs ({MAX_BYTES})"
    if not data.startswith(SIGNATURE):
        return "it is not a PNG file"
    chunks: list[tuple[str, bytes, int]] = []
    at = len(SIGNATURE)
    while at < len(data):
        if at + 12 > len(data):
            return f"it is cut short: a chunk at byte {at} has no room for its length, type and CRC"
        length, kind = struct.unpack_from(">I4s", data, at)
        if length > 0x7FFFFFFF or at + 12 + length > len(data):
            return f"it is cut short: the chunk at byte {at} runs past the end of the file"
        if not all(65 <= c <= 90 or 97 <= c <= 122 for c in kind):
            return f"the chunk at byte {at} has no PNG chunk type (four letters)"
        name = kind.decode("ascii")
        body = data[at + 8:at + 8 + length]
        crc = struct.unpack_from(">I", data, at + 8 + length)[0]
        if zlib.crc32(kind + body) != crc:
            return f"its {name} chunk at byte {at} fails its CRC: the file is damaged"
        chunks.append((name, body, at))
        at += 12 + length
        if name == "IEND":
            break
    if not chunks or chunks[0][0] != "IHDR":
        return "its first chunk is not a PNG header (IHDR)"
    if chunks[-1][0] != "IEND":
        return "it has no IEND chunk: the file is cut short"
    if at != len(data):
        return f"{len(data) - at} bytes follow its IEND chunk; nothing may"
    said = _header(chunks[0][1])
    if said:
        return said
    idat: list[bytes] = []
    idat_done = False
    for name, body, where in chunks[1:-1]:
        if name == "IHDR" or name == "IEND":
            return f"it has a second {name} chunk, at byte {where}"
        if name == "tRNS":
            return ("it has a tRNS chunk (transparency): the icon is opaque RGB, and Windows "
                    "would show through what it makes transparent")
        if name[0].isupper() and name not in _CRITICAL:
            return f"it has a critical chunk {name} (at byte {where}) that PNG does not define"
        if name == "IDAT":
            if idat_done:
                return f"its IDAT chunks are not one run: another at byte {where}"
            idat.append(body)
        elif idat:
            idat_done = True
            if name == "PLTE":
                return "its PLTE chunk comes after the image data"
    if not idat:
        return "it has no image data (IDAT)"
    return _image(b"".join(idat))


def _header(body: bytes) -> str | None:
    if len(body) != 13:
        return f"its header (IHDR) is {len(body)} bytes, not 13"
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(
        ">IIBBBBB", body)
    for ok, why in [
            ((width, height) == (SIZE, SIZE), f"it is {width} by {height} pixels, not 256 by 256"),
            (colour == 2, f"its colour type is {colour}, not 2 (RGB)"),
            (depth == 8, f"it has {depth} bits per channel, not 8"),
            (compression == 0, f"its compression method is {compression}; PNG defines only 0"),
            (filtering == 0, f"its filter method is {filtering}; PNG defines only 0"),
            (interlace == 0, "it is interlaced")]:
        if not ok:
            return why
    return None


def _image(stream: bytes) -> str | None:
    """The image data: one zlib stream, which inflates to exactly the
    rows of a 256 by 256 RGB image, each with a filter type PNG defines."""
    inflater = zlib.decompressobj()
    try:
        rows = inflater.decompress(stream, IMAGE_BYTES + 1)
    except zlib.error as error:
        return f"its image data is not a zlib stream ({error})"
    if len(rows) > IMAGE_BYTES:
        return (f"its image data inflates to more than the {IMAGE_BYTES} bytes of 256 rows "
                "of 256 RGB pixels")
    if not inflater.eof:
        return (f"its image data inflates to {len(rows)} bytes, and its zlib stream does not "
                f"end; 256 rows of 256 RGB pixels are {IMAGE_BYTES}")
    if inflater.unused_data:
        return f"{len(inflater.unused_data)} bytes follow the end of its image data's zlib stream"
    if len(rows) != IMAGE_BYTES:
        return (f"its image data inflates to {len(rows)} bytes, not the {IMAGE_BYTES} of 256 "
                "rows of 256 RGB pixels")
    for row in range(SIZE):
        kind = rows[row * ROW_BYTES]
        if kind >= _FILTER_TYPES:
            return f"row {row} of its image has filter type {kind}; PNG defines 0 to 4"
    return None
