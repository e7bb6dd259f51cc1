"""Where each byte of a launcher's code comes from: the twin held to the
image's code, byte by byte but for the references its debug directory
moves; each byte given a file by the line rows, an object by the map, or
padding; each file an origin; and what the SBOM cannot list refused. On
images and maps made in memory."""
import struct

import pytest

import images
from launcher_release import origins

BASE = 0x140000000
CODE = bytes(range(0x40, 0xC0)) + b"\xcc\xcc" + bytes(range(0x10, 0x30))   # 162 bytes
IMPORT_DIRECTORY = 1


def image(code=CODE, moved=0, debug=False):
    """An image with one code section at 0x1000 and .rdata; its import
    directory at 0x2010 + `moved`, as a twin's debug directory moves it."""
    sections = [images.Section(b".text", code, images.TEXT),
                images.Section(b".rdata", b"\0" * 0x200, images.RDATA)]
    if debug:
        sections.append(images.Section(b".debug_l", b"\0" * 16, images.RDATA))
    data = bytearray(images.pe_image(sections, checksum=False))
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    struct.pack_into("<II", data, optional + 112 + 8 * IMPORT_DIRECTORY, 0x2010 + moved, 0x28)
    return origins.read_image(bytes(data))


def with_field(code, at, value):
    code = bytearray(code)
    struct.pack_into("<I", code, at, value)
    return bytes(code)


def test_the_twin_is_the_images_code_but_for_the_references_it_moves():
    shipped = with_field(CODE, 8, 0x1234)
    twin = with_field(CODE, 8, 0x1234 + 0x38)
    identity = origins.code_identity(image(shipped), image(twin, moved=0x38, debug=True))
    assert (identity.moved_by, identity.references) == (0x38, 1)
    same = origins.code_identity(image(), image(debug=True))
    assert (same.moved_by, same.references) == (0, 0)


TWINS = [
    ("an instruction changed", lambda: image(CODE[:3] + b"\x90" + CODE[4:], moved=0x38),
     "differs from the image's at RVA 0x1003"),
    ("a reference moved by another amount",
     lambda: image(with_field(CODE, 8, 0x4c4b4a49 + 0x40), moved=0x38), "not by a reference"),
    ("a reference moved where nothing moved", lambda: image(with_field(CODE, 8, 0x4c4b4a49 + 0x38)),
     "not by a reference"),
    ("longer code", lambda: image(CODE + b"\xc3"), "not the image's, by name, address and size"),
]


@pytest.mark.parametrize("twin,said", [row[1:] for row in TWINS], ids=[row[0] for row in TWINS])
def test_a_twin_that_is_not_the_images_code_is_refused(twin, said):
    with pytest.raises(origins.OriginError, match=said):
        origins.code_identity(image(), twin())


def test_tables_moved_by_two_amounts_are_refused():
    twin = bytearray(images.pe_image([images.Section(b".text", CODE, images.TEXT)],
                                     checksum=False))
    optional = struct.unpack_from("<I", twin, 0x3C)[0] + 24
    struct.pack_into("<II", twin, optional + 112 + 8, 0x2048, 0x28)
    struct.pack_into("<II", twin, optional + 112 + 8 * 3, 0x2100, 0x10)
    shipped = bytearray(twin)
    struct.pack_into("<II", shipped, optional + 112 + 8, 0x2010, 0x28)
    struct.pack_into("<II", shipped, optional + 112 + 8 * 3, 0x20F0, 0x10)
    with pytest.raises(origins.OriginError, match="not by one amount"):
        origins.code_identity(origins.read_image(bytes(shipped)), origins.read_image(bytes(twin)))


def test_an_image_that_is_none_is_refused():
    for data in [b"", b"MZ" + b"\0" * 100, images.pe_image(magic=0x10B)]:
        with pytest.raises(origins.OriginError):
            origins.read_image(data)


# The code above: 0x1000-0x1080 in two functions, 0xCC 0xCC between
# input sections, then 0x20 bytes of an object with no line table.
RANGES = [(0x1000, 0x1040, "./launcher/launch.cc"),
          (0x1040, 0x1080, "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++/bits/"
                           "basic_string.h")]
INPUTS = [origins.InputSection(".text", ".text$a", 0x1000, 0x80, "bin/launcher.exe.lto.obj"),
          origins.InputSection(".text", ".text", 0x1082, 0x20,
                               "CMakeFiles/_site_launcher_image_twin.dir/launcher/runtime/hardening.cc.obj")]
OWNERS = {"/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++/bits/basic_string.h":
          "g++-mingw-w64-x86-64-posix"}


def own_objects(name):
    return origins.PROJECT if name.startswith("CMakeFiles/") else None


def test_each_byte_is_a_files_an_objects_or_padding():
    traced = origins.trace(image(), RANGES, INPUTS)
    assert (traced.code_bytes, traced.padding, traced.untraced) == (len(CODE), 2, [])
    found, problems = origins.origins(traced, OWNERS.get, own_objects)
    assert problems == []
    assert {who: sum(files.values()) for who, files in found.items()} == {
        origins.PROJECT: 0x40 + 0x20, "g++-mingw-w64-x86-64-posix": 0x40}


TRACES = [
    ("a byte of an input section that no row holds, of the optimiser's output",
     RANGES[:1], INPUTS, "come from no source file|optimiser|bin/launcher.exe.lto.obj"),
    ("a byte in no input section that is not padding", RANGES, INPUTS[:1],
     "come from no source file, object or padding"),
    ("a file of a package whose licence is not known",
     [(0x1000, 0x1080, "/usr/share/mingw-w64/include/psdk_inc/intrin-impl.h")], INPUTS,
     "from mingw-w64-common, which the SBOM cannot list"),
    ("a file no package installed",
     [(0x1000, 0x1080, "/opt/vendor/include/helper.h")], INPUTS,
     "which no package installed"),
]


@pytest.mark.parametrize("ranges,inputs,said", [row[1:] for row in TRACES],
                         ids=[row[0] for row in TRACES])
def test_what_the_sbom_cannot_list_is_a_problem(ranges, inputs, said):
    owners = dict(OWNERS, **{"/usr/share/mingw-w64/include/psdk_inc/intrin-impl.h":
                             "mingw-w64-common"})
    traced = origins.trace(image(), ranges, inputs)
    _, problems = origins.origins(traced, owners.get, own_objects)
    assert any(__import__("re").search(said, problem) for problem in problems), problems


def test_a_map_that_is_none_and_what_needs_start_up_code_are_told():
    with pytest.raises(origins.OriginError):
        origins.map_sections(["not a map"])
    read = origins.map_sections([
        "Address  Size     Align Out     In      Symbol",
        "00001000 00000080  4096 .text",
        "00001000 00000080    16         a.obj:(.text$x)",
        "00002000 00000008  4096 .CRT",
        "00002000 00000008     8         b.obj:(.CRT$XCU)"])
    assert [(item.output, item.name, item.file) for item in read] == [
        (".text", ".text$x", "a.obj"), (".CRT", ".CRT$XCU", "b.obj")]
    assert len(origins.start_up_problems(read)) == 1
