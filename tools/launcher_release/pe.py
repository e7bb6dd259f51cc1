"""A strict reader of PE32+ x86-64 images: the headers, the section table
and the certificate table's place, as much as signing and verifying touch;
and one resource by its numbers, as the verifier takes the icon.

It gives the image's Authenticode digest (what a signature's digest must
be), the image as it was before signing, and a resource's bytes. Anything
that is not a whole such image raises PeFormatError; the certificate
table's contents are read by the authenticode module.
"""
import array
import hashlib
import struct
import sys
from collections.abc import Iterable

from .errors import ReleaseError

_DOS_HEADER = 0x40
_COFF_HEADER = 20
_SECTION_HEADER = 40
_PE32_PLUS = 0x20B
_AMD64 = 0x8664
_RESOURCE_DIRECTORY = 2
_SECURITY_DIRECTORY = 4
_DIRECTORY_ENTRIES_AT = 112     # in the PE32+ optional header
_MAX_SECTIONS = 96              # the loader's limit
# A resource directory's entries: a launcher has four types, one name
# each, one language each; any directory past this is not a launcher's.
_MAX_RESOURCE_ENTRIES = 64
MAX_RESOURCE_BYTES = 1 << 20    # the icon's own bound (icon.MAX_BYTES)
_SUBDIRECTORY = 0x80000000


class PeFormatError(ReleaseError):
    """Not a whole PE32+ x86-64 image; the message says what is wrong."""


class PeImage:
    """The parsed image. `data` is the file as given."""

    def __init__(self, data: bytes | bytearray | memoryview) -> None:
        self.data = bytes(data)
        data = self.data

        def need(condition: bool, why: str) -> None:
            if not condition:
                raise PeFormatError(why)

        need(len(data) >= _DOS_HEADER and data[:2] == b"MZ", "no DOS header")
        header = struct.unpack_from("<I", data, 0x3C)[0]
        need(_DOS_HEADER <= header and header + 4 + _COFF_HEADER <= len(data),
             "the PE header lies outside the file")
        need(data[header:header + 4] == b"PE\0\0", "no PE signature")
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from(
            "<HHIIIHH", data, header + 4)
        need(machine == _AMD64, f"machine {machine:#06x}, not AMD64")
        need(1 <= sections <= _MAX_SECTIONS, f"{sections} sections")
        optional = header + 4 + _COFF_HEADER
        need(optional + optional_size <= len(data), "the optional header is cut short")
        need(optional_size >= _DIRECTORY_ENTRIES_AT and
             struct.unpack_from("<H", data, optional)[0] == _PE32_PLUS, "not PE32+")
        headers_size = struct.unpack_from("<I", data, optional + 60)[0]
        directories = struct.unpack_from("<I", data, optional + 108)[0]
        need(_SECURITY_DIRECTORY < directories <= 16 and
             _DIRECTORY_ENTRIES_AT + 8 * directories <= optional_size,
             "no certificate table directory entry")
        self.checksum_offset = optional + 64
        self.security_entry_offset = optional + _DIRECTORY_ENTRIES_AT + 8 * _SECURITY_DIRECTORY
        table = optional + optional_size
        need(table + _SECTION_HEADER * sections <= headers_size <= len(data),
             "the section table or the headers run past their bounds")
        end_of_sections = headers_size
        # (RVA, virtual size, file offset, raw size)
        self.sections: list[tuple[int, int, int, int]] = []
        for index in range(sections):
            virtual_size, address, raw_size, raw_offset = struct.unpack_from(
                "<IIII", data, table + _SECTION_HEADER * index + 8)
            self.sections.append((address, virtual_size, raw_offset, raw_size))
            if raw_size:
                need(raw_offset >= headers_size and raw_offset + raw_size <= len(data),
                     f"section {index + 1}'s data lies outside the file")
                end_of_sections = max(end_of_sections, raw_offset + raw_size)

        self.resource_entry = struct.unpack_from(
            "<II", data, optional + _DIRECTORY_ENTRIES_AT + 8 * _RESOURCE_DIRECTORY)
        offset, size = struct.unpack_from("<II", data, self.security_entry_offset)
        if size == 0:
            need(offset == 0, "a certificate table of no size at an offset")
            self.table_offset = None
        else:
            # The table is the file's last part, after every section: all
            # else is covered by the signature's digest.
            need(offset % 8 == 0, "the certificate table is not 8-byte aligned")
            need(end_of_sections <= offset and offset + size == len(data),
                 "the certificate table is not the end of the file")
            self.table_offset = offset

    @property
    def signed(self) -> bool:
        return self.table_offset is not None

    @property
    def certificate_table(self) -> memoryview | bytes:
        """The table's bytes, in place: a view, not a copy."""
        return memoryview(self.data)[self.table_offset:] if self.signed else b""

    def _file_range(self, address: int, size: int, what: str) -> int:
        """The file offset of `size` bytes at the RVA `address`: they must
        lie in one section's raw data, within its virtual size."""
        for start, virtual_size, raw_offset, raw_size in self.sections:
            if start <= address and address + size <= start + min(raw_size, virtual_size):
                return raw_offset + (address - start)
        raise PeFormatError(f"{what} lies in no section's data")

    def resource(self, type_id: int, name_id: int, language: int) -> bytes:
        """The bytes of the resource of numeric type `type_id`, numeric name
        `name_id` and language `language`, read through the resource
        directory's three levels (type, name, language) within its bounds:
        each directory and entry inside the directory's data, at most
        _MAX_RESOURCE_ENTRIES entries to a directory, each number once, a
        directory where the level needs one and data at the last, the data
        in a section and at most MAX_RESOURCE_BYTES. Resources named by
        text are passed over, as the numbers are what is asked for."""
        address, size = self.resource_entry
        if size == 0:
            raise PeFormatError("the image has no resources")
        base = self._file_range(address, size, "the resource directory")
        data = self.data

        def entry(offset: int, number: int, what: str, directory: bool) -> int:
            if offset + 16 > size:
                raise PeFormatError(f"the resource directory of {what} lies outside it")
            named, numbered = struct.unpack_from("<HH", data, base + offset + 12)
            count = named + numbered
            if count > _MAX_RESOURCE_ENTRIES or offset + 16 + 8 * count > size:
                raise PeFormatError(f"the resource directory of {what} has {count} entries, "
                                    "more than it holds or a launcher has")
            found: int | None = None
            for index in range(count):
                ident, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * index)
                if (index < named) != bool(ident & _SUBDIRECTORY):
                    raise PeFormatError(f"the resource directory of {what} mixes names and "
                                        "numbers")
                if index < named or ident != number:
                    continue
                if found is not None:
                    raise PeFormatError(f"the resource directory names {what} twice")
                found = target
            if found is None:
                raise PeFormatError(f"the image has no resource of {what}")
            if bool(found & _SUBDIRECTORY) != directory:
                raise PeFormatError(f"the resource entry of {what} is not the "
                                    f"{'directory' if directory else 'data'} it must be")
            return found & ~_SUBDIRECTORY

        names = entry(0, type_id, f"type {type_id}", True)
        languages = entry(names, name_id, f"type {type_id}, name {name_id}", True)
        what = f"type {type_id}, name {name_id}, language {language}"
        described = entry(languages, language, what, False)
        if described + 16 > size:
            raise PeFormatError(f"the resource data entry of {what} lies outside the directory")
        at, length = struct.unpack_from("<II", data, base + described)
        if length > MAX_RESOURCE_BYTES:
            raise PeFormatError(f"the resource of {what} is {length} bytes, more than "
                                f"{MAX_RESOURCE_BYTES}")
        start = self._file_range(at, length, f"the resource of {what}")
        return bytes(memoryview(data)[start:start + length])

    def authenticode_digest(self, algorithm: str) -> bytes:
        """The image's digest as Authenticode computes it (`algorithm` a
        hashlib name): every byte before the certificate table but the
        checksum and the table's directory entry."""
        data = memoryview(self.data)    # slices of it copy nothing
        end = self.table_offset if self.signed else len(data)
        digest = hashlib.new(algorithm)
        digest.update(data[:self.checksum_offset])
        digest.update(data[self.checksum_offset + 4:self.security_entry_offset])
        digest.update(data[self.security_entry_offset + 8:end])
        return digest.digest()

    def unsigned(self) -> bytes:
        """The image as it was before signing: the certificate table cut
        off, its directory entry cleared and the header checksum computed
        afresh, which is what the linker wrote."""
        if not self.signed:
            return self.data
        image = bytearray(memoryview(self.data)[:self.table_offset])
        struct.pack_into("<II", image, self.security_entry_offset, 0, 0)
        struct.pack_into("<I", image, self.checksum_offset, 0)
        struct.pack_into("<I", image, self.checksum_offset, checksum(image))
        return bytes(image)


def checksum(image: bytes | bytearray) -> int:
    """The PE header checksum (IMAGE_OPTIONAL_HEADER.CheckSum) of an image
    whose checksum field holds zero: the one's-complement sum of its 16-bit
    words, folded to 16 bits, plus the file's length."""
    view = memoryview(image)
    even = len(view) - len(view) % 2
    words: memoryview | array.array[int]
    if sys.byteorder == "little":
        words = view[:even].cast("H")     # the bytes as they are, no copy
    else:
        words = array.array("H", view[:even])
        words.byteswap()
    total = sum(words) + (view[even] if even < len(view) else 0)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def first_difference(shipped: bytes, rebuilt: bytes,
                     ignored: Iterable[tuple[int, int]] = ()) -> int | None:
    """The first offset where the two byte strings differ, outside the
    `ignored` ranges (start, length); None when they are the same there."""
    skip: set[int] = set()
    for start, length in ignored:
        skip.update(range(start, start + length))
    a, b = memoryview(shipped), memoryview(rebuilt)
    common = min(len(a), len(b))
    # Block by block, as views: only a block that differs is looked at
    # byte by byte.
    block = 1 << 16
    for start in range(0, common, block):
        end = min(start + block, common)
        if a[start:end] == b[start:end]:
            continue
        for offset in range(start, end):
            if a[offset] != b[offset] and offset not in skip:
                return offset
    if len(a) != len(b):
        return common
    return None
