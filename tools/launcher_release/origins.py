"""Where each byte of a launcher's code comes from, read from the image
itself and from its twin: the same sources compiled with line tables
(-gline-tables-only, which changes no instruction) and linked as the image
is, but keeping the debug sections.

Pure: the images and the twin's map come in as bytes and lines, and who
owns a file comes from a function the caller passes (`host` asks dpkg), so
a table of doctored bytes can hold each rule to account. The steps:

1. the twin is the image's code (`code_identity`): every executable
   section at the same address with the same size and the same bytes, but
   for 32-bit fields that point into the part of .rdata the twin's larger
   debug directory moves, each moved by exactly that much, as the data
   directories say;
2. each byte of the twin's code is given a source file (`trace`): the file
   of the line-table row whose range holds it; else, where no row holds it
   (code written in assembly at file scope), the object file whose input
   section the twin's linker map puts there; else, outside every input
   section, the linker's padding between them (int3, 0xCC), which is no
   one's code; anything else is untraced;
3. each file is given its origin (`origins`): this project (a file of its
   source tree, "./" in the debug information, or one the build made,
   "build/"), or the Debian package that installed it.

A byte untraced, a file no one owns, or a package whose licence this
module does not know (`KNOWN_PACKAGES`: the SBOM cannot list it with its
licence) is a problem, which the check names.
"""
import io
import re
import struct
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from .errors import ReleaseError

# The packages whose code may be compiled into a launcher, each with what
# of it can be, the licence of that code as an SPDX expression, and who
# makes it. Code from any other package fails the check: a person must
# first find out its licence (mingw-w64's headers, for one, carry a
# licence per file), and add it here.
KNOWN_PACKAGES: dict[str, dict[str, Any]] = {
    "g++-mingw-w64-x86-64-posix": {
        "what": "libstdc++'s headers (GCC 12), whose templates and inline functions the "
                "launcher's code instantiates",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "maker": {"name": "Free Software Foundation, Inc. (the GCC project)",
                  "url": ["https://gcc.gnu.org/"]},
    },
    "gcc-mingw-w64-x86-64-posix": {
        "what": "libgcc, the compiler's support routines",
        "licence": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "maker": {"name": "Free Software Foundation, Inc. (the GCC project)",
                  "url": ["https://gcc.gnu.org/"]},
    },
    "libclang-common-19-dev": {
        "what": "Clang 19's own headers (intrinsics)",
        "licence": "Apache-2.0 WITH LLVM-exception",
        "maker": {"name": "The LLVM Project", "url": ["https://llvm.org/"]},
    },
}
# This project's own code, as the origins name it.
PROJECT = "site-launcher"
PADDING = 0xCC
# Sections a linker keeps only for a debugger.
_DEBUG_SECTION = re.compile(r"\.debug_")
_EXECUTE = 0x20000000
_CODE = 0x00000020
_CERTIFICATE_TABLE = 4


class OriginError(ReleaseError):
    """An image, a twin or a map that cannot be read as one."""


@dataclass
class Section:
    name: str
    address: int        # its RVA
    size: int           # its size in memory
    data: bytes         # its bytes, as many as the file holds of them
    characteristics: int

    @property
    def executable(self) -> bool:
        return bool(self.characteristics & (_EXECUTE | _CODE))


@dataclass
class Image:
    base: int
    sections: list[Section]
    directories: list[tuple[int, int]]  # (RVA, size) of each data directory

    def section(self, name: str) -> Section | None:
        return next((s for s in self.sections if s.name == name), None)

    def code(self) -> list[Section]:
        return [s for s in self.sections if s.executable]


def read_image(data: bytes) -> Image:
    """The sections and data directories of a PE32+ image, long section
    names (/<offset>, as LLD writes a debug section's) read from the COFF
    string table."""
    def need(condition: bool, why: str) -> None:
        if not condition:
            raise OriginError(f"not a PE32+ image: {why}")

    need(len(data) >= 64 and data[:2] == b"MZ", "no MZ header")
    header = struct.unpack_from("<I", data, 60)[0]
    need(header + 24 <= len(data) and data[header:header + 4] == b"PE\0\0", "no PE signature")
    count, = struct.unpack_from("<H", data, header + 6)
    symbols, symbol_count = struct.unpack_from("<II", data, header + 12)
    optional_size, = struct.unpack_from("<H", data, header + 20)
    optional = header + 24
    need(optional + optional_size <= len(data) and optional_size >= 112 and
         struct.unpack_from("<H", data, optional)[0] == 0x20B, "not PE32+")
    base, = struct.unpack_from("<Q", data, optional + 24)
    directory_count, = struct.unpack_from("<I", data, optional + 108)
    need(112 + 8 * directory_count <= optional_size, "its data directories overrun its header")
    directories = []
    for index in range(directory_count):
        rva, size = struct.unpack_from("<II", data, optional + 112 + 8 * index)
        directories.append((int(rva), int(size)))
    strings = symbols + 18 * symbol_count
    sections: list[Section] = []
    table = optional + optional_size
    need(table + 40 * count <= len(data), "its section table overruns the file")
    for index in range(count):
        at = table + 40 * index
        raw_name = data[at:at + 8].rstrip(b"\0")
        size, address, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        characteristics, = struct.unpack_from("<I", data, at + 36)
        name = raw_name.decode("latin-1")
        if name.startswith("/") and name[1:].isdigit() and symbols:
            start = strings + int(name[1:])
            end = data.find(b"\0", start)
            need(start < len(data) and end > 0, f"section {name}'s long name is outside the file")
            name = data[start:end].decode("latin-1")
        need(raw_at + raw_size <= len(data), f"section {name} overruns the file")
        sections.append(Section(name, address, size, data[raw_at:raw_at + min(size, raw_size)],
                                characteristics))
    return Image(base, sections, directories)


@dataclass
class Identity:
    moved_by: int       # how far the twin's debug directory moves what follows it
    references: int     # how many 32-bit fields of the code point past it


def code_identity(image: Image, twin: Image) -> Identity:
    """Shows that `twin`'s code is `image`'s (step 1 above); gives how
    many references differ and by how much, or raises OriginError."""
    code = image.code()
    if not code:
        raise OriginError("the image has no code section")
    if [(s.name, s.address, s.size) for s in twin.code()] != \
            [(s.name, s.address, s.size) for s in code]:
        raise OriginError("the twin's code sections are not the image's, by name, address "
                          "and size")
    # Where the twin's debug directory (which gains a CodeView entry)
    # moves what follows it: every data directory that moved, moved by
    # the same amount.
    # (The certificate table's entry, which signing fills, holds a file
    # offset, not an address.)
    moves = {twin_rva - rva for index, ((rva, _), (twin_rva, _)) in enumerate(
                 zip(image.directories, twin.directories))
             if index != _CERTIFICATE_TABLE and rva and twin_rva != rva}
    if len(moves) > 1:
        raise OriginError(f"the twin moves the image's tables by {sorted(moves)}, not by one "
                          "amount")
    moved_by = moves.pop() if moves else 0
    references = 0
    for ours in code:
        theirs = twin.section(ours.name)
        if theirs is None:
            raise OriginError(f"the twin has no {ours.name}")
        a, b = ours.data, theirs.data
        if len(a) != len(b):
            raise OriginError(f"the twin's {ours.name} holds {len(b)} bytes, the image's "
                              f"{len(a)}")
        at = 0
        while at < len(a):
            if a[at] == b[at]:
                at += 1
                continue
            # The 32-bit field that holds the differing byte and the ones
            # right after it: one, and its value moved by exactly moved_by.
            fields = [start for start in range(max(0, at - 3), at + 1)
                      if moved_by and start + 4 <= len(a) and
                      (struct.unpack_from("<I", b, start)[0] -
                       struct.unpack_from("<I", a, start)[0]) % (1 << 32) == moved_by]
            if len(fields) != 1:
                raise OriginError(f"the twin's code differs from the image's at RVA "
                                  f"{ours.address + at:#x}, and not by a reference moved by "
                                  f"{moved_by:#x}")
            references += 1
            at = fields[0] + 4
    return Identity(moved_by, references)


def line_ranges(twin: Image) -> list[tuple[int, int, str]]:
    """[(start RVA, end RVA, file)] of every row of the twin's DWARF line
    tables that lies in its code, each file as the compiler named it
    (build folders written as the prefix maps say)."""
    from elftools.dwarf.dwarfinfo import DebugSectionDescriptor, DWARFInfo, DwarfConfig

    def described(name: str) -> Any:
        section = twin.section(name)
        if section is None:
            return None
        return DebugSectionDescriptor(io.BytesIO(section.data), name, None, len(section.data), 0)

    names = ["info", "aranges", "abbrev", "str", "loc", "ranges", "line", "addr",
             "str_offsets", "line_str", "loclists", "rnglists"]
    if twin.section(".debug_line") is None or twin.section(".debug_info") is None:
        raise OriginError("the twin has no DWARF line tables")
    try:
        dwarf = DWARFInfo(
            config=DwarfConfig(little_endian=True, default_address_size=8, machine_arch="x64"),
            debug_frame_sec=None, eh_frame_sec=None, debug_pubtypes_sec=None,
            debug_pubnames_sec=None, debug_sup_sec=None, gnu_debugaltlink_sec=None,
            **{f"debug_{name}_sec": described(".debug_" + name) for name in names})
        code = [(s.address + twin.base, s.address + s.size + twin.base) for s in twin.code()]
        ranges: list[tuple[int, int, str]] = []
        for unit in dwarf.iter_CUs():
            program = dwarf.line_program_for_CU(unit)
            if program is None:
                continue
            header = program.header
            top = unit.get_top_DIE().attributes.get("DW_AT_comp_dir")
            folders = [top.value if top else b"."] + list(header.include_directory) \
                if header.version < 5 else list(header.include_directory)
            files: dict[int, str] = {}
            for index, entry in enumerate(header.file_entry):
                folder = folders[entry.dir_index]
                path = entry.name if entry.name.startswith(b"/") else folder + b"/" + entry.name
                files[index + 1 if header.version < 5 else index] = path.decode("utf-8",
                                                                                "replace")
            previous: Any = None
            for entry in program.get_entries():
                state = entry.state
                if state is None:
                    continue
                if previous is not None and state.address > previous.address and \
                        any(low <= previous.address < high for low, high in code):
                    ranges.append((previous.address - twin.base, state.address - twin.base,
                                   files[previous.file]))
                previous = None if state.end_sequence else state
        return ranges
    except OriginError:
        raise
    except Exception as error:  # noqa: BLE001 - a damaged table is a failed read
        raise OriginError(f"the twin's DWARF cannot be read: {type(error).__name__}: "
                          f"{error}") from None


_OUTPUT = re.compile(r"^([0-9a-f]+) ([0-9a-f]+) +\d+ (\S+)$")
_INPUT = re.compile(r"^([0-9a-f]+) ([0-9a-f]+) +\d+ {9}(\S.*):\(([^()]+)\)$")
MAP_HEADING = re.compile(r"^Address\s+Size\s+Align\s+Out\s+In\s+Symbol$")


def is_debug_section(name: str | None) -> bool:
    return bool(_DEBUG_SECTION.match(name or ""))


@dataclass
class InputSection:
    output: str | None  # None: before the map names an output section
    name: str
    address: int        # its RVA
    size: int
    file: str           # as LLD names it: a path, or an archive's member alone


def map_sections(lines: list[str]) -> list[InputSection]:
    """The input sections of an LLD map (COFF), in order."""
    if not lines or not MAP_HEADING.match(lines[0]):
        raise OriginError("not an LLD map (no \"Address Size Align Out In Symbol\" heading)")
    found: list[InputSection] = []
    output: str | None = None
    for line in lines:
        match = _OUTPUT.match(line)
        if match:
            output = match.group(3)
            continue
        match = _INPUT.match(line)
        if match and int(match.group(2), 16):
            found.append(InputSection(output, match.group(4), int(match.group(1), 16),
                                      int(match.group(2), 16), match.group(3)))
    return found


@dataclass
class Trace:
    code_bytes: int = 0
    padding: int = 0
    files: dict[str, int] = field(default_factory=dict)     # {source file: bytes}
    objects: dict[str, int] = field(default_factory=dict)   # {object with no line rows: bytes}
    untraced: list[tuple[int, int]] = field(default_factory=list)  # [(RVA, bytes)]


def trace(twin: Image, ranges: list[tuple[int, int, str]],
          inputs: list[InputSection]) -> Trace:
    """Step 2 above: who made each byte of the twin's code."""
    result = Trace()
    for section in twin.code():
        owner: list[tuple[str, str] | None] = [None] * section.size
        inside = [False] * section.size
        for item in inputs:
            if item.output != section.name:
                continue
            for at in range(max(item.address, section.address),
                            min(item.address + item.size, section.address + section.size)):
                inside[at - section.address] = True
                owner[at - section.address] = ("object", item.file)
        # A line row names the source more closely than its object does.
        for start, end, path in ranges:
            for at in range(max(start, section.address), min(end, section.address + section.size)):
                owner[at - section.address] = ("file", path)
        for at, who in enumerate(owner):
            result.code_bytes += 1
            byte = section.data[at] if at < len(section.data) else 0
            if who is not None:
                kind, name = who
                counts = result.files if kind == "file" else result.objects
                counts[name] = counts.get(name, 0) + 1
            elif byte == PADDING and not inside[at]:
                result.padding += 1
            elif result.untraced and sum(result.untraced[-1]) == section.address + at:
                result.untraced[-1] = (result.untraced[-1][0], result.untraced[-1][1] + 1)
            else:
                result.untraced.append((section.address + at, 1))
    return result


def origin_of_file(path: str, owner: Callable[[str], str | None]) -> str | None:
    """This project for a file of its source tree ("./...") or one its build
    made ("build/..."), the package `owner(path)` names for any other
    absolute path, or None."""
    if path.startswith("./") or path.startswith("build/"):
        return PROJECT
    if path.startswith("/"):
        return owner(path)
    return None


def origins(result: Trace, owner: Callable[[str], str | None],
            object_origin: Callable[[str], str | None]
            ) -> tuple[dict[str, dict[str, int]], list[str]]:
    """{origin: {file: bytes}} of a trace, and the problems: each file
    no origin owns, each package not in KNOWN_PACKAGES, and the untraced
    bytes. `object_origin(name)` gives the origin of an object's bytes
    that no line row holds (this project's objects, libgcc's members)."""
    found: dict[str, dict[str, int]] = {}
    problems: list[str] = []
    for path, count in sorted(result.files.items()):
        who = origin_of_file(path, owner)
        if who is None:
            problems.append(f"{count} bytes of code from {path}, which no package installed "
                            "and which is not this project's")
            continue
        found.setdefault(who, {})[path] = count
    for name, count in sorted(result.objects.items()):
        who = object_origin(name)
        if who is None:
            problems.append(f"{count} bytes of code from {name}, which has no line table, is "
                            "not this project's object and is no member of libgcc")
            continue
        found.setdefault(who, {})[name] = count
    for who in sorted(found):
        if who != PROJECT and who not in KNOWN_PACKAGES:
            problems.append(f"{sum(found[who].values())} bytes of code from {who}, which the "
                            "SBOM cannot list: no licence is known for its code "
                            f"({', '.join(sorted(found[who]))})")
    for start, count in result.untraced:
        problems.append(f"{count} bytes of code at RVA {start:#x} come from no source file, "
                        "object or padding")
    return found, problems


# Sections that need start-up code, which no launcher has: a global
# object with a constructor, thread-local storage, the C runtime's tables.
NEEDS_START_UP = re.compile(r"^\.(ctors|dtors|init_array|fini_array|tls|CRT)")


def start_up_problems(inputs: list[InputSection]) -> list[str]:
    return [f"{item.name} ({item.size} bytes) from {item.file}: needs start-up code (a global "
            "object with dynamic initialisation?)" for item in inputs
            if NEEDS_START_UP.match(item.name) or NEEDS_START_UP.match(item.output or "")]
