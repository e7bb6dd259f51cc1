"""tools/check-code-origins: the check after every launcher's link, that
every byte of its code comes from this project or from a package whose
code the SBOM lists, with its licence (`origins` says how each byte is
traced); and, given a release's SBOM, that the SBOM lists exactly those.

Its problems (one line each; the tool then ends with exits.FOUND): a
byte of code traced to no source file, object or padding; a file no
package installed that is not this project's; a package whose licence
is not known (`origins.KNOWN_PACKAGES`); an input of the link that is
neither the build's own object, the link-time optimiser's output nor a
member of libgcc; anything that needs start-up code. Without any, the tool writes
the trace (--output) for the evidence writer, and says in words what the
code is made of. A twin that is not the image's code, or an input it
cannot read, is no check made (exits.REFUSED).
"""
import argparse
import json
import os
import sys
from typing import Any

from . import files, host, origins
from .errors import Kind


def archive_members(path: str) -> set[str]:
    """The member names of a GNU ar archive, as LLD names them."""
    with open(path, "rb") as file:
        data = file.read()
    if not data.startswith(b"!<arch>\n"):
        raise origins.OriginError(f"{path} is not an archive")
    names: set[str] = set()
    long_names, at = b"", 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("latin-1").rstrip()
        size_field = header[48:58].decode("latin-1").strip()
        if not (size_field.isascii() and size_field.isdigit()) or header[58:60] != b"`\n":
            raise origins.OriginError(f"{path} has a damaged member header at byte {at}")
        size = int(size_field)
        body = data[at + 60:at + 60 + size]
        if name == "//":
            long_names = body
        elif name.startswith("/") and name[1:].isdigit():
            start = int(name[1:])
            names.add(long_names[start:long_names.index(b"/\n", start)].decode("latin-1"))
        elif name not in ("/", "/SYM64/", "__.SYMDEF"):
            names.add(name.rstrip("/"))
        at += 60 + size + (size & 1)
    return names


def linker_inputs(path: str) -> list[str]:
    """The absolute paths of the files a link read, from the archive LLD's
    --reproduce wrote (each under the archive's top folder, at its own
    path), which is then removed: it holds copies of them all."""
    import tarfile

    try:
        with tarfile.open(path) as archive:
            names = archive.getnames()
    finally:
        os.remove(path)
    found = set()
    for name in names:
        top, _, rest = name.partition("/")
        if rest and not rest.startswith(("response.txt", "version.txt")) and \
                os.path.isabs("/" + rest) and os.path.exists("/" + rest):
            found.add(os.path.normpath("/" + rest))
    return sorted(found)


def _read(path: str) -> bytes:
    return files.read_bounded(path, 64 << 20, path, Kind.IMAGE)


def check(arguments: argparse.Namespace) -> tuple[dict[str, Any], list[str]]:
    """(the trace as written, [problems])."""
    image = origins.read_image(_read(arguments.image))
    twin = origins.read_image(_read(arguments.twin))
    with open(arguments.map, encoding="utf-8", errors="replace") as file:
        inputs = origins.map_sections(file.read().splitlines())
    identity = origins.code_identity(image, twin)
    build = os.path.abspath(arguments.build)
    libgcc = archive_members(arguments.libgcc) if arguments.libgcc else set()
    libgcc_package = host.content_owner(arguments.libgcc) if arguments.libgcc else None

    def own_object(name: str) -> bool:
        """An object the build made (LLD names those relative to the build
        folder, where it links), but the optimiser's output, which holds
        code of every origin."""
        full = os.path.normpath(os.path.join(build, name))
        return "/" in name and not name.endswith(".lto.obj") and \
            os.path.commonpath([full, build]) == build

    # What the twin keeps for a debugger is no part of the image.
    inputs = [item for item in inputs if not origins.is_debug_section(item.output)]
    problems = origins.start_up_problems(inputs)
    for item in inputs:
        if not (own_object(item.file) or item.file.endswith(".lto.obj") or item.file in libgcc):
            problems.append(f"{item.name} ({item.size} bytes) from {item.file}: not the "
                            "launcher's own, nor libgcc's")
    if not any(own_object(item.file) or item.file.endswith(".lto.obj") for item in inputs):
        problems.append("nothing of the launcher's own was found in the map")

    traced = origins.trace(twin, origins.line_ranges(twin), inputs)
    absolute = sorted(path for path in traced.files if path.startswith("/"))
    owned = host.file_owners([os.path.realpath(path) for path in absolute])

    def owner(path: str) -> str | None:
        packages = owned.get(os.path.realpath(path), set())
        return sorted(packages)[0] if len(packages) == 1 else None

    def object_origin(name: str) -> str | None:
        if own_object(name):
            return origins.PROJECT
        return libgcc_package if name in libgcc else None

    found, more = origins.origins(traced, owner, object_origin)
    problems += more
    written: dict[str, Any] = {
        "target": arguments.target_name or "",
        # What the twin's link read (LLD's --reproduce archive), and what this
        # check's Python loaded: files the build read, for the evidence.
        "linkerRead": linker_inputs(arguments.link_inputs) if arguments.link_inputs else [],
        "pythonFiles": sorted({os.path.realpath(file) for module in list(sys.modules.values())
                               for file in [getattr(module, "__file__", None)] if file} |
                              {sys.executable}),
        "codeBytes": traced.code_bytes,
        "paddingBytes": traced.padding,
        "twin": {"referencesMoved": identity.references, "movedBy": identity.moved_by},
        "origins": {who: {"bytes": sum(files.values()), "files": files}
                    for who, files in sorted(found.items())},
    }
    return written, problems


def sbom_problems(written: dict[str, Any], sbom: dict[str, Any], target: str) -> list[str]:
    """What a release's SBOM says of the launcher `target`'s code that the
    trace does not: each package whose code is in it must be one of its
    parts, with as many bytes, and no part may be more."""
    launcher = next((c for c in sbom.get("components", [])
                     if c.get("bom-ref") == "launcher:" + target), None)
    if launcher is None:
        return [f"the SBOM has no launcher {target}"]
    listed: dict[str, Any] = {}
    for part in launcher.get("components", []):
        said = {p.get("name"): p.get("value") for p in part.get("properties", [])}
        listed[part.get("name")] = said.get("site-launcher:code-bytes")
    traced = {who: str(entry["bytes"]) for who, entry in written["origins"].items()}
    problems = [f"{traced[who]} bytes of code from {who}, which the SBOM does not list as a "
                f"part of {target}" for who in sorted(set(traced) - set(listed))]
    problems += [f"the SBOM lists {who} as a part of {target}, whose code holds none of it"
                 for who in sorted(set(listed) - set(traced))]
    problems += [f"the SBOM gives {who} {listed[who]} bytes of {target}'s code, the trace "
                 f"{traced[who]}" for who in sorted(set(listed) & set(traced))
                 if listed[who] != traced[who]]
    return problems


def write_trace(path: str, written: dict[str, Any]) -> None:
    """The trace, as the evidence writer reads it."""
    with open(path, "w", encoding="utf-8") as file:
        json.dump(written, file, indent=1, sort_keys=True)
        file.write("\n")


def summary(written: dict[str, Any]) -> str:
    """What the code is made of, in words."""
    code = written["codeBytes"]
    shares = ", ".join(f"{who} {entry['bytes']:,} bytes ({100 * entry['bytes'] / code:.1f} %)"
                       for who, entry in written["origins"].items())
    return (f"Code: {code:,} bytes, each traced: {shares}, padding "
            f"{written['paddingBytes']:,}; the twin is the image's code but for "
            f"{written['twin']['referencesMoved']} references moved by "
            f"{written['twin']['movedBy']:#x}; nothing that needs start-up code.")
