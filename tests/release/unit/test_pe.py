"""The PE32+ reader: which images it takes, which it refuses and by which
rule, the Authenticode digest and the image before signing.

Each refused row breaks an otherwise sound image in one way, and names
the rule that must refuse it; the message shows which check did.
"""

import pytest

import images
from images import Section, signing_keys  # noqa: F401 (a fixture)
from launcher_release import pe

BASE = images.pe_image()
LAYOUT = images.Layout(BASE)
TABLE = images.win_certificate(bytes(range(48)))      # pe does not read its contents
NO_SECTION_DATA = (Section(b".bss", b"", images.BSS, 0x3000),
                   Section(b".tls", b"", images.BSS, 0x100))
LAST = len(images.DEFAULT_SECTIONS) - 1


def sections(count):
    return tuple(Section(b".s%d" % n, b"section %d" % n) for n in range(count))


FIVE_SECTIONS = sections(5)


def last_section_grown(data):
    layout = images.Layout(data)
    _, size = layout.raw(data, LAST)
    return images.put(data, layout.size_of_raw_data_at(LAST), "I", size + images.FILE_ALIGNMENT)


def first_section_in_headers(data):
    layout = images.Layout(data)
    return images.put(data, layout.pointer_to_raw_data_at(0), "I",
                      layout.size_of_headers - images.FILE_ALIGNMENT)


def table_inside_last_section(data):
    pointer, _ = LAYOUT.raw(data, LAST)
    signed = images.with_table(data, TABLE)
    return images.put(signed, LAYOUT.security_entry_at, "II", pointer + 0x100,
                      len(signed) - pointer - 0x100)


def table_inside_headers():
    data = images.pe_image(NO_SECTION_DATA)
    layout = images.Layout(data)
    signed = images.with_table(data, TABLE)
    return images.put(signed, layout.security_entry_at, "II", 0x100, len(signed) - 0x100)


def headers_past_the_end():
    data = images.pe_image(NO_SECTION_DATA)
    layout = images.Layout(data)
    return images.put(data, layout.size_of_headers_at, "I", len(data) + images.FILE_ALIGNMENT)


REFUSED = [
    # The DOS header and e_lfanew.
    ("shorter than a DOS header", lambda: BASE[:0x3F], "no DOS header"),
    ("no MZ", lambda: images.put(BASE, 0, "2s", b"ZM"), "no DOS header"),
    ("PE header overlaying the DOS header",
     lambda: images.pe_image(pe_offset=0x18), "PE header lies outside"),
    ("e_lfanew past the end", lambda: images.put(BASE, 0x3C, "I", len(BASE) + 8),
     "PE header lies outside"),
    ("file ends inside the COFF header", lambda: BASE[:LAYOUT.pe + 4 + 19],
     "PE header lies outside"),
    # The PE signature and the COFF header.
    ("a PE signature with a wrong last byte", lambda: images.put(BASE, LAYOUT.pe, "4s", b"PE\0\1"),
     "no PE signature"),
    ("machine i386", lambda: images.put(BASE, LAYOUT.machine_at, "H", 0x014C), "machine 0x014c"),
    ("machine ARM64", lambda: images.put(BASE, LAYOUT.machine_at, "H", 0xAA64),
     "machine 0xaa64"),
    ("no sections", lambda: images.pe_image(()), "0 sections"),
    ("97 sections, more than the loader takes", lambda: images.pe_image(sections(97)),
     "97 sections"),
    # The optional header.
    ("file ends inside the optional header", lambda: BASE[:LAYOUT.optional + 100],
     "optional header is cut short"),
    ("SizeOfOptionalHeader of a header without its data directories",
     lambda: images.put(BASE, LAYOUT.optional_size_at, "H", 96), "not PE32\\+"),
    ("PE32 magic", lambda: images.put(BASE, LAYOUT.magic_at, "H", 0x10B), "not PE32\\+"),
    ("ROM magic", lambda: images.put(BASE, LAYOUT.magic_at, "H", 0x107), "not PE32\\+"),
    ("four data directories, none for the certificate table",
     lambda: images.pe_image(directories=4), "no certificate table directory entry"),
    ("seventeen data directories", lambda: images.pe_image(directories=17),
     "no certificate table directory entry"),
    ("more data directories than the optional header holds",
     lambda: images.pe_image(directories=16, directory_room=15),
     "no certificate table directory entry"),
    # The section table, SizeOfHeaders and each section's raw data.
    ("SizeOfHeaders ends inside the section table",
     lambda: images.pe_image(FIVE_SECTIONS, size_of_headers=0x200),
     "section table or the headers run past"),
    ("SizeOfHeaders past the end of the file", headers_past_the_end,
     "section table or the headers run past"),
    ("a section's raw data starts inside the headers", lambda: first_section_in_headers(BASE),
     "section 1's data lies outside"),
    ("the last section's SizeOfRawData runs past the end", lambda: last_section_grown(BASE),
     f"section {LAST + 1}'s data lies outside"),
    ("the file ends inside the last section", lambda: BASE[:-0x100],
     f"section {LAST + 1}'s data lies outside"),
    # The certificate table's place.
    ("a certificate table of no size at an offset",
     lambda: images.put(BASE, LAYOUT.security_entry_at, "II", len(BASE), 0),
     "no size at an offset"),
    ("a certificate table 4 bytes off alignment",
     lambda: images.with_table(BASE, TABLE, gap=bytes(4)), "not 8-byte aligned"),
    ("bytes after the certificate table", lambda: images.with_table(BASE, TABLE, after=bytes(8)),
     "not the end of the file"),
    ("a signed image cut short inside its certificate table",
     lambda: images.with_table(BASE, TABLE)[:-8], "not the end of the file"),
    ("a certificate table whose size runs past the end",
     lambda: images.with_table(BASE, TABLE, size=len(TABLE) + 8), "not the end of the file"),
    ("a certificate table that begins inside the last section",
     lambda: table_inside_last_section(BASE), "not the end of the file"),
    ("a certificate table that begins inside the headers (no section has raw data)",
     table_inside_headers, "not the end of the file"),
]


@pytest.mark.parametrize("make, why", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_refuses_an_image_broken_in_one_way(make, why):
    with pytest.raises(pe.PeFormatError, match=why):
        images.read_image(make())


ACCEPTED = [
    ("two sections", lambda: BASE, b""),
    ("PE header right after the DOS header", lambda: images.pe_image(pe_offset=0x40), b""),
    ("96 sections", lambda: images.pe_image(sections(96)), b""),
    ("five data directories", lambda: images.pe_image(directories=5), b""),
    ("more room for data directories than their number",
     lambda: images.pe_image(directories=16, directory_room=17), b""),
    ("no section has raw data", lambda: images.pe_image(NO_SECTION_DATA), b""),
    ("a section without raw data between two with",
     lambda: images.pe_image((images.DEFAULT_SECTIONS[0], NO_SECTION_DATA[0],
                              images.DEFAULT_SECTIONS[1])), b""),
    ("a certificate table", lambda: images.with_table(BASE, TABLE), TABLE),
    ("a certificate table after extra data",
     lambda: images.with_table(BASE, TABLE, gap=b"extra\0\0\0"), TABLE),
]


@pytest.mark.parametrize("make, table", [row[1:] for row in ACCEPTED],
                         ids=[row[0] for row in ACCEPTED])
def test_takes_a_whole_image(make, table):
    data = make()
    image = images.read_image(data)
    assert image.data == data
    assert image.signed == bool(table)
    assert image.certificate_table == table


# ----------------------------------------------------- digest and checksum

def digest_rows():
    with_gap = images.with_table(BASE, TABLE, gap=b"extra\0\0\0")
    return [("unsigned", BASE), ("a certificate table", images.with_table(BASE, TABLE)),
            ("extra data before the table", with_gap),
            ("a section without raw data",
             images.pe_image((NO_SECTION_DATA[0],) + images.DEFAULT_SECTIONS)),
            ("five sections", images.pe_image(FIVE_SECTIONS))]


@pytest.mark.parametrize("algorithm", ["sha1", "sha256", "sha384", "sha512"])
@pytest.mark.parametrize("data", [row[1] for row in digest_rows()],
                         ids=[row[0] for row in digest_rows()])
def test_authenticode_digest_is_the_documented_one(data, algorithm):
    assert images.read_image(data).authenticode_digest(algorithm) == \
        images.authenticode_digest(data, algorithm)


def test_authenticode_digest_is_the_same_before_and_after_signing():
    # Signing writes the checksum and the table's entry and appends the
    # table: none of it is in the digest.
    signed = images.put(images.with_table(BASE, TABLE), LAYOUT.checksum_at, "I", 0x12345678)
    assert images.read_image(signed).authenticode_digest("sha256") == \
        images.read_image(BASE).authenticode_digest("sha256")


BYTES_THAT_COUNT = [
    ("in the DOS stub", 0x50),
    ("in SizeOfImage, before the checksum", LAYOUT.checksum_at - 5),
    ("right after the checksum", LAYOUT.checksum_at + 4),
    ("right before the certificate table's entry", LAYOUT.security_entry_at - 1),
    ("right after the certificate table's entry", LAYOUT.security_entry_at + 8),
    ("in the section table", LAYOUT.section_table + 1),
    ("the last before the table", len(BASE) - 1),
]


@pytest.mark.parametrize("at", [row[1] for row in BYTES_THAT_COUNT],
                         ids=[row[0] for row in BYTES_THAT_COUNT])
def test_authenticode_digest_covers_every_other_byte(at):
    signed = images.with_table(BASE, TABLE)
    changed = bytearray(signed)
    changed[at] ^= 0x01
    assert images.read_image(bytes(changed)).authenticode_digest("sha256") != \
        images.read_image(signed).authenticode_digest("sha256")


@pytest.fixture(scope="module")
def signed(signing_keys, tmp_path_factory):  # noqa: F811
    return images.signed_copies(BASE, signing_keys, tmp_path_factory.mktemp("pe-signing"))


SIGNED = ["vendor", "dual", "attacker, vendor nested"]


@pytest.mark.parametrize("name", SIGNED)
def test_signed_copy_gives_back_the_image_and_its_digest(name, signed, tmp_path):
    image = images.read_image(signed[name])
    assert image.signed
    assert image.unsigned() == BASE
    for algorithm, digest in images.signed_digest(signed[name], tmp_path):
        assert image.authenticode_digest(algorithm) == digest


def test_an_unsigned_image_is_its_own_image_before_signing():
    assert images.read_image(BASE).unsigned() == BASE


CHECKSUMS = [
    ("nothing", b""),
    ("one byte", b"\x7f"),
    ("odd length", b"\x01\x02\x03"),
    ("carries to fold", b"\xff\xff" * 300 + b"\x01\x00"),
    ("odd length with carries", b"\xff" * 1001),
    ("the synthetic image", images.put(BASE, LAYOUT.checksum_at, "I", 0)),
]


@pytest.mark.parametrize("data", [row[1] for row in CHECKSUMS], ids=[row[0] for row in CHECKSUMS])
def test_checksum(data):
    assert pe.checksum(data) == images.pe_checksum(data)


# -------------------------------------------------------------- resources
#
# An image with a resource section as the resource compiler lays one out:
# a directory of types, each with a directory of names, each with a
# directory of languages, whose entries point at data entries (RVA, size)
# and those at the data. Each refused row breaks it in one way.

ICON = b"\x89PNG\r\n\x1a\n the icon's bytes"
MANIFEST = b"<assembly/>"
RSRC_INDEX = len(images.DEFAULT_SECTIONS)


def directory(entries, named=0):
    """A resource directory: (id, target) entries, the first `named` of
    them named (their id an offset to a name, with the high bit)."""
    return (bytes(12) + images.struct.pack("<HH", named, len(entries) - named) +
            b"".join(images.struct.pack("<II", ident, target) for ident, target in entries))


def rsrc(address, *, icon=ICON, types=None, language=0, data_size=None, data_at=None,
         icon_entry=None, extra=b"", named_type=False):
    """The resource section's bytes at RVA `address`: an icon (type 3, name
    1) and a manifest (type 24, name 1), or `types` as given; with
    `named_type`, a type named by text before them, leading nowhere."""
    sub = 0x80000000
    # Offsets: root, then two name directories, two language directories,
    # two data entries, then the data.
    root_size, dir_size = 16 + 8 * (3 if named_type else 2), 16 + 8
    names = [root_size, root_size + dir_size]
    languages = [root_size + 2 * dir_size, root_size + 3 * dir_size]
    entries = [root_size + 4 * dir_size, root_size + 4 * dir_size + 16]
    data_start = entries[1] + 16
    root = directory(([(sub | 0x7FF0, sub | 0x7FF0)] if named_type else []) +
                     (types if types is not None else [(3, sub | names[0]), (24, sub | names[1])]),
                     named=1 if named_type else 0)
    body = (directory([(1, sub | languages[0])]) + directory([(1, sub | languages[1])]) +
            directory([(language, icon_entry if icon_entry is not None else entries[0])]) +
            directory([(1033, entries[1])]))
    icon_rva = address + data_start if data_at is None else data_at
    data_entries = (images.struct.pack("<IIII", icon_rva,
                                       len(icon) if data_size is None else data_size, 0, 0) +
                    images.struct.pack("<IIII", address + data_start + len(icon),
                                       len(MANIFEST), 0, 0))
    return root + body + data_entries + icon + MANIFEST + extra


def with_resources(make=rsrc, *, entry_size=None, entry_address=None, **options):
    """An image whose last section is the resource section `make` gives,
    and whose resource directory entry names it."""
    probe = images.pe_image(images.DEFAULT_SECTIONS + (Section(b".rsrc", make(0, **options)),))
    layout = images.Layout(probe)
    address = images.struct.unpack_from("<I", probe, layout.section_at(RSRC_INDEX) + 12)[0]
    section = make(address, **options)
    data = images.pe_image(images.DEFAULT_SECTIONS + (Section(b".rsrc", section),))
    return images.put(data, layout.optional + 112 + 8 * 2, "II",
                      address if entry_address is None else entry_address,
                      len(section) if entry_size is None else entry_size)


def test_a_resource_is_read_by_type_name_and_language():
    image = images.read_image(with_resources())
    assert image.resource(3, 1, 0) == ICON
    assert image.resource(24, 1, 1033) == MANIFEST


def test_a_named_resource_type_is_passed_over():
    # A type named by text comes before the numbered ones; its target is
    # never followed, so it may lead anywhere.
    data = with_resources(named_type=True)
    assert images.read_image(data).resource(3, 1, 0) == ICON


RESOURCE_REFUSED = [
    ("no resource directory", lambda: with_resources(entry_size=0), "has no resources"),
    ("a directory in no section", lambda: with_resources(entry_address=0x90000),
     "the resource directory lies in no section's data"),
    ("a directory larger than its section",
     lambda: with_resources(entry_size=0x10000), "lies in no section's data"),
    ("no icon type", lambda: with_resources(types=[(24, 0x80000000 | 48)]),
     "no resource of type 3"),
    ("the type's entry points at data", lambda: with_resources(types=[(3, 48), (24, 0x80000000 | 72)]),
     "type 3 is not the directory it must be"),
    ("another language", lambda: with_resources(language=1033),
     "no resource of type 3, name 1, language 0"),
    ("the language's entry is a directory", lambda: with_resources(icon_entry=0x80000000 | 16),
     "language 0 is not the data it must be"),
    ("a subdirectory outside the directory",
     lambda: with_resources(types=[(3, 0x80000000 | 0x7FF0), (24, 0x80000000 | 72)]),
     "type 3, name 1 lies outside it"),
    ("a data entry outside the directory", lambda: with_resources(icon_entry=0x7FF0),
     "data entry of type 3, name 1, language 0 lies outside the directory"),
    ("the icon's data outside any section", lambda: with_resources(data_at=0x90000),
     "the resource of type 3, name 1, language 0 lies in no section's data"),
    ("the icon's data larger than the bound",
     lambda: with_resources(data_size=pe.MAX_RESOURCE_BYTES + 1), "more than 1048576"),
    ("the type named twice", lambda: with_resources(types=[(3, 0x80000000 | 48),
                                                           (3, 0x80000000 | 72)]),
     "names type 3 twice"),
    ("a name among the numbers", lambda: with_resources(types=[(3, 0x80000000 | 48),
                                                               (0x80000018, 0x80000000 | 72)]),
     "mixes names and numbers"),
]


@pytest.mark.parametrize("make, why", [row[1:] for row in RESOURCE_REFUSED],
                         ids=[row[0] for row in RESOURCE_REFUSED])
def test_a_resource_read_refuses_a_directory_broken_in_one_way(make, why):
    with pytest.raises(pe.PeFormatError, match=why):
        images.read_image(make()).resource(3, 1, 0)


def test_a_directory_of_more_entries_than_a_launcher_has_is_refused():
    def many(address, **options):
        section = bytearray(rsrc(address, **options))
        images.struct.pack_into("<H", section, 14, 0xFFFF)
        return bytes(section)
    with pytest.raises(pe.PeFormatError, match="65535 entries"):
        images.read_image(with_resources(many)).resource(3, 1, 0)
