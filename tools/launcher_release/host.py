"""What the build machine says of the build: the packages installed and
their .debs' digests in the package index, what the tools say of
themselves, the source's commit and whether it has changes, the options
each launcher was built with, and the time the SBOM gives.

Each answer comes from a program run through `processes`, with the fixed
environment (the build's own environment could otherwise make git read
another repository, GIT_DIR, or a tool report another version), or from
a file the build or the system keeps: ninja's dependency log, each
launcher's options file, /etc/os-release; and the SBOM's time from
SOURCE_DATE_EPOCH, as the build set it. A program that is missing or does
not answer leaves its fact unknown; the evidence then says so, or leaves
the fact out.
"""
import datetime
import hashlib
import os
import re
import shutil
import struct
import sys
from collections.abc import Collection, Iterable, Sequence
from typing import Any

from . import formats, processes
from .errors import Kind, Refusal

# The Debian packages whose versions decide the bytes: the compiler and
# linker (LLVM's), LLVM's resource compiler and dlltool, mingw-w64's C++
# headers, libgcc, headers and import libraries, and CMake, which writes
# the command lines.
TOOLCHAIN_PACKAGES = [
    "clang-19",
    "lld-19",
    "llvm-19",
    "g++-mingw-w64-x86-64-posix",
    "gcc-mingw-w64-x86-64-posix",
    "mingw-w64-x86-64-dev",
    "cmake",
]
# What signs: osslsigncode the executables, openssl the envelopes and sums.
SIGNING_PACKAGES = ["osslsigncode", "openssl"]
# The questions' environment. No home: none of these programs needs one,
# and a shared folder as home would let another user's files answer.
QUESTIONS = processes.fixed_environment("/nonexistent")


def _git_environment() -> dict[str, str]:
    """git's: the fixed one, with where the build's user keeps their own
    git settings (their home, XDG_CONFIG_HOME, GIT_CONFIG_GLOBAL) and, under
    sudo, who they are (SUDO_UID), so that what lets them read a checkout
    someone else owns (safe.directory, or sudo's own user) holds as it does
    for their git. Nothing else of the caller's: GIT_DIR and its kin there
    would make the evidence name another repository."""
    kept = processes.from_caller("HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "SUDO_UID")
    if not kept.get("SUDO_UID", "").isdigit():
        kept.pop("SUDO_UID", None)
    return processes.fixed_environment(kept.pop("HOME", "/nonexistent"), **kept)


def _first_line(command: Sequence[str]) -> str | None:
    result = processes.answer(command, QUESTIONS, timeout=60)
    if result is None:
        return None
    # The first line that gives a version (llvm-windres names itself first).
    lines = [line.strip() for line in (result.stdout or result.stderr).splitlines()
             if line.strip()]
    versioned = [line for line in lines if any(c.isdigit() for c in line)]
    found = versioned or lines
    return found[0] if found else None


def _dpkg(package: str) -> tuple[str, str, str, str] | None:
    """(version, architecture, source package, source version) of an
    installed Debian package, or None."""
    result = processes.answer(["dpkg-query", "-W", "-f=${Version} ${Architecture} "
                               "${source:Package} ${source:Version}", package], QUESTIONS)
    fields = result.stdout.split() if result else []
    if not result or result.returncode != 0 or len(fields) != 4:
        return None
    version, architecture, source, source_version = fields
    return version, architecture, source, source_version


def _dpkg_owner(path: str) -> str | None:
    """The Debian package that installed the file `path`, or None."""
    result = processes.answer(["dpkg-query", "-S", os.path.realpath(path)], QUESTIONS)
    owner = result.stdout.split(":", 1)[0].strip() if result and result.returncode == 0 else ""
    return owner if re.fullmatch(r"[a-z0-9][a-z0-9+.-]*", owner) else None


# Debian 12's merged /usr: dpkg records a file of /bin, /sbin and /lib*
# where the package put it, which may be either side of the link.
_MERGED = re.compile(r"^/(usr/)?((?:s?bin|lib(?:32|64|x32)?)/.*)$")
_OWNER_LINE = re.compile(r"^([a-z0-9][a-z0-9+.-]*(?::[a-z0-9-]+)?"
                         r"(?:, [a-z0-9][a-z0-9+.-]*(?::[a-z0-9-]+)?)*): (/.*)$")


def _spellings(path: str) -> list[str]:
    """The names dpkg may know a file by: as given and as the links resolve,
    each on both sides of the merged /usr."""
    names: list[str] = []
    for name in [os.path.normpath(path), os.path.realpath(path)]:
        match = _MERGED.match(name)
        for spelled in ([name] if not match else ["/" + match.group(2),
                                                  "/usr/" + match.group(2)]):
            if spelled not in names:
                names.append(spelled)
    return names


def file_owners(paths: Iterable[str]) -> dict[str, set[str]]:
    """{path: the packages that installed it, as dpkg records them (a
    set, empty when none did)} for absolute paths, asked once for all.
    A file is owned through any of its names: as the program opened it and
    where its links lead, on either side of the merged /usr; the owners of
    the name it was opened by and of the file it leads to are both
    needed to have it again."""
    spellings = {path: _spellings(path) for path in paths}
    asked = sorted({name for names in spellings.values() for name in names})
    owners: dict[str, set[str]] = {}
    for at in range(0, len(asked), 500):
        result = processes.answer(["dpkg-query", "-S", *asked[at:at + 500]], QUESTIONS)
        for line in (result.stdout if result else "").splitlines():
            match = _OWNER_LINE.match(line)
            if match:
                owners.setdefault(match.group(2), set()).update(
                    name.split(":")[0] for name in match.group(1).split(", "))
    return {path: set[str]().union(*(owners.get(name, set()) for name in names))
            for path, names in spellings.items()}


def content_owner(path: str) -> str | None:
    """The package that installed the file `path` leads to (its content's
    package), or None: the one package of its resolved name."""
    owners = file_owners([os.path.realpath(path)])[os.path.realpath(path)]
    return sorted(owners)[0] if len(owners) == 1 else None


def indexed_debs(packages: Collection[tuple[str, str, str]], apt_cache: str = "apt-cache"
                 ) -> dict[tuple[str, str, str], dict[str, str] | None]:
    """The .deb of each installed package, [(name, version, architecture)],
    as the machine's package index (/var/lib/apt/lists, read by apt-cache,
    once for all: it builds its cache anew each time) gives it: {sha256,
    file}, its SHA-256 and its path in the archive, which every mirror
    shares. None for a package when the index holds no .deb of that version
    (apt-cache then shows only what dpkg recorded, which has no digest), or
    holds two that differ."""
    found: dict[tuple[str, str, str], set[tuple[str, str]]] = {
        package: set() for package in packages}
    result = processes.answer([apt_cache, "show", *(f"{name}={version}"
                                                     for name, version, _ in packages)],
                              QUESTIONS)
    records = result.stdout.split("\n\n") if result else []
    for record in records:
        fields: dict[str, str] = {}
        for line in record.splitlines():
            key, separator, value = line.partition(":")
            if separator and not line[:1].isspace():
                fields[key] = value.strip()
        package = (fields.get("Package", ""), fields.get("Version", ""),
                   fields.get("Architecture", ""))
        if package in found and formats.HEX64.fullmatch(fields.get("SHA256", "")) and \
                formats.DEB_FILE.fullmatch(fields.get("Filename", "")):
            found[package].add((fields["SHA256"], fields["Filename"]))
    return {package: {"sha256": debs[0][0], "file": debs[0][1]} if len(debs) == 1 else None
            for package, debs in ((package, sorted(debs)) for package, debs in found.items())}


def _codename() -> str | None:
    """The Debian release's codename, for the package URLs' distro."""
    try:
        with open("/etc/os-release", encoding="utf-8") as file:
            for line in file:
                key, _, value = line.strip().partition("=")
                if key == "VERSION_CODENAME" and re.fullmatch(r"[a-z0-9.-]+", value.strip('"')):
                    return value.strip('"')
    except OSError:
        pass
    return None


# The dynamic loader, which lists the shared libraries a program loads
# (as ldd does, without ldd's shell).
LOADER = "/lib64/ld-linux-x86-64.so.2"
# What each file the build read or ran was for, in the order a package
# that served several takes its role by.
ROLE_ORDER = ("toolchain", "signing", "evidence")


def shared_libraries(programs: Iterable[str]) -> set[str]:
    """The shared libraries the dynamic loader gives each of `programs`
    (ELF files), the loader itself included; nothing for one it cannot
    list."""
    found: set[str] = set()
    for program in programs:
        result = processes.answer([LOADER, "--list", program], QUESTIONS, timeout=60)
        if not result or result.returncode != 0:
            continue
        for line in result.stdout.splitlines():
            match = re.match(r"^\s*(?:\S+ => )?(/\S+) \(0x[0-9a-f]+\)$", line)
            if match:
                found.add(os.path.normpath(match.group(1)))
    return found


def ninja_dependencies(path: str) -> dict[str, list[str]]:
    """{output: [inputs]} from ninja's dependency log (.ninja_deps, version
    4), where ninja keeps the headers the compiler's dependency files
    named; {} without one."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError:
        return {}
    if not data.startswith(b"# ninjadeps\n") or data[12:16] != struct.pack("<I", 4):
        return {}
    paths: list[str] = []
    found: dict[str, list[str]] = {}
    at = 16
    while at + 4 <= len(data):
        size, = struct.unpack_from("<I", data, at)
        body = data[at + 4:at + 4 + (size & 0x7FFFFFFF)]
        at += 4 + (size & 0x7FFFFFFF)
        if len(body) != size & 0x7FFFFFFF:
            break
        if size & 0x80000000:
            if len(body) < 12:
                break
            output, = struct.unpack_from("<i", body, 0)
            inputs = struct.unpack_from(f"<{(len(body) - 12) // 4}i", body, 12)
            if 0 <= output < len(paths) and all(0 <= i < len(paths) for i in inputs):
                found[paths[output]] = [paths[i] for i in inputs]
        else:
            paths.append(body[:-4].rstrip(b"\0").decode("utf-8", "replace"))
    return found


def make_dependencies(binary_dir: str, folders: Iterable[str]) -> set[str]:
    """The inputs the compiler's dependency files (<object>.d, as CMake's
    Makefile generator keeps them) under `folders` of `binary_dir` name."""
    found: set[str] = set()
    for folder in folders:
        for top, _, names in os.walk(os.path.join(binary_dir, folder)):
            for name in names:
                if name.endswith(".obj.d"):
                    with open(os.path.join(top, name), encoding="utf-8", errors="replace") as file:
                        text = file.read().replace("\\\n", " ")
                    found.update(text.partition(":")[2].split())
    return found


def compiled_inputs(binary_dir: str, targets: Iterable[str]) -> set[str]:
    """Every file the compiler read for the objects of the launchers
    (`targets`), their shared objects (one set for each list of a vendor's
    FLAGS) and their twins, as the build's dependency files name them,
    absolute."""
    folders = re.compile(r"(^|/)CMakeFiles/(_site_launcher_image(_[0-9a-f]{12})?(_twin)?|" +
                         "|".join(re.escape(name) for target in targets
                                  for name in [target, "_site_launcher_twin_" + target]) +
                         r")\.dir/")
    found: set[str] = set()
    for output, inputs in ninja_dependencies(os.path.join(binary_dir, ".ninja_deps")).items():
        if folders.search(output):
            found.update(inputs)
    found.update(make_dependencies(binary_dir, [
        os.path.join(top, "CMakeFiles") for top, names, _ in os.walk(binary_dir)
        if "CMakeFiles" in names]) if not found else set())
    return {os.path.normpath(path if os.path.isabs(path) else os.path.join(binary_dir, path))
            for path in found}


def _program(name: str) -> str | None:
    return shutil.which(name, path=processes.PATH)


def build_files(build: dict[str, Any], code: list[dict[str, Any]], signing: bool,
                source: str) -> dict[str, str]:
    """{absolute path: role} of every file the build read or ran outside
    its own source and build folders: the programs (the compiler and the
    linker it runs, the resource compiler, dlltool, CMake and its modules,
    the build tool and the shell it runs commands with; osslsigncode and
    openssl when signing; the Python of the evidence writer and of the
    code check, with every module they loaded, git, dpkg-query and
    apt-cache), each with the shared libraries it loads; the headers the
    compiler read for the launchers' objects; and what the linker read
    (`code`: each launcher's code-origins.json)."""
    roles: dict[str, str] = {}

    def add(paths: Iterable[str | None], role: str) -> None:
        for path in paths:
            if path and os.path.isabs(path):
                path = os.path.normpath(path)
                if ROLE_ORDER.index(role) < ROLE_ORDER.index(roles.get(path, "evidence")):
                    roles[path] = role
                roles.setdefault(path, role)

    compiler = build.get("compiler") or ""
    linker = _first_line([compiler, "-print-prog-name=ld.lld"]) if compiler else None
    named = [compiler, linker, build.get("resource_compiler"), build.get("dlltool"),
             build.get("cmake_command"), build.get("make_program"), "/bin/sh"]
    tools = [_program(tool) if tool and not os.path.isabs(tool) else tool for tool in named]
    signers = [_program("osslsigncode"), _program("openssl")] if signing else []
    python = [sys.executable] + [
        file for entry in code for file in entry.get("pythonFiles", [])] + sorted(
        os.path.realpath(file) for module in list(sys.modules.values())
        for file in [getattr(module, "__file__", None)] if file)
    python = [path for path in python if not path.startswith(source + os.sep)]
    writers = [_program(name) for name in ["git", "dpkg-query", "apt-cache"]]
    for paths, role in [(tools, "toolchain"), (signers, "signing"), (python + writers,
                                                                    "evidence")]:
        # Each by the name it was reached by; file_owners follows the links.
        paths = [path for path in paths if path]
        add(paths, role)
        add(shared_libraries([path for path in paths if not path.endswith(".py")]), role)
    # CMake's own modules, which every configure step reads.
    if build.get("cmake_root"):
        add([os.path.join(build["cmake_root"], "Modules", "CMake.cmake")], "toolchain")
    add(compiled_inputs(build["binary_dir"], [entry["target"] for entry in code]), "toolchain")
    add([file for entry in code for file in entry.get("linkerRead", [])], "toolchain")
    return {path: role for path, role in roles.items()
            if not path.startswith((source + os.sep, build["binary_dir"] + os.sep))}


def package_dependencies(signing: bool,
                         files: dict[str, str] | None = None) -> list[dict[str, Any]]:
    """The packages the build used, each {name, version, architecture,
    source, source_version, uri, role, deb}: those that installed every
    file the build read or ran (`files`: {path: role}, as build_files
    gives them, by each name the file was reached by), each with the role
    of the first thing it served. Without `files` (a build that kept no
    record of them), the toolchain's packages by name, the signing tools'
    when the build signs, and the one that holds the Python running this
    writer. A file no package holds is named by its digest instead."""
    distribution = _codename()
    wanted: dict[str, str] = {}
    if files is None:
        wanted = {package: "toolchain" for package in TOOLCHAIN_PACKAGES}
        if signing:
            wanted.update({package: "signing" for package in SIGNING_PACKAGES})
        files = {os.path.realpath(sys.executable): "evidence"}
    owners = file_owners(sorted(files))
    unowned = [path for path, packages in owners.items() if not packages]
    for path, packages in owners.items():
        for package in packages:
            if package not in wanted or ROLE_ORDER.index(files[path]) < \
                    ROLE_ORDER.index(wanted[package]):
                wanted[package] = files[path]
    installed = [(package, role, *known) for package, role in sorted(wanted.items())
                 for known in [_dpkg(package)] if known]
    debs = indexed_debs([(package, version, architecture)
                         for package, _, version, architecture, _, _ in installed])
    dependencies: list[dict[str, Any]] = []
    for package, role, version, architecture, source, source_version in installed:
        dependencies.append({"name": package, "version": version, "role": role,
                             "architecture": architecture, "source": source,
                             "source_version": source_version,
                             "uri": formats.debian_purl(package, version, architecture,
                                                        distribution),
                             "deb": debs[(package, version, architecture)]})
    for path in sorted(unowned):
        try:
            with open(path, "rb") as file:
                digest = hashlib.sha256(file.read()).hexdigest()
        except OSError:
            continue
        # By its file name alone: no folder of the build machine is named.
        dependencies.append({"name": os.path.basename(path), "version": "",
                             "role": files[path], "sha256": digest})
    return dependencies


def tool_versions(compiler: str | None, resource_compiler: str | None,
                  cmake_version: str | None) -> dict[str, str]:
    """What the tools say of themselves."""
    linker_name = "ld.lld" if compiler and "clang" in os.path.basename(compiler) else "ld"
    linker = _first_line([compiler, "-print-prog-name=" + linker_name]) if compiler else None
    versions = {
        "compiler": _first_line([compiler, "--version"]) if compiler else None,
        "linker": _first_line([linker, "--version"]) if linker else None,
        "resourceCompiler":
            _first_line([resource_compiler, "--version"]) if resource_compiler else None,
        "cmake": cmake_version,
    }
    return {tool: version for tool, version in versions.items() if version}


def git(source: str, *arguments: str) -> str | None:
    """git's answer about the build's own source, or None when it has
    none: no git on the machine, or no repository there."""
    result = processes.answer(["git", "-C", source, *arguments], _git_environment())
    return result.stdout.strip() if result and result.returncode == 0 else None


def build_options(path: str, source: str, binary_dir: str) -> dict[str, list[str]]:
    """The options file as lists by name, with this build's own folders
    written as <source> and <build> (the longer first, as one may hold the
    other) so that builds elsewhere compare. Left out: the linker's map and
    warning switches, which change no byte."""
    folders = sorted([(source, "<source>"), (binary_dir, "<build>")], key=lambda f: -len(f[0]))
    options: dict[str, list[str]] = {}
    with open(path, encoding="utf-8") as file:
        for line in file.read().splitlines():
            name, _, value = line.partition("=")
            if not name or "-Map=" in value or re.match(r"-W(?![alp],)", value):
                continue
            for folder, placeholder in folders:
                value = value.replace(folder, placeholder)
            options.setdefault(name, []).append(value)
    return options


def source_date(commit: str | None, source: str) -> tuple[str | None, str | None]:
    """The SBOM's time and where it comes from: SOURCE_DATE_EPOCH when set
    ("epoch"), else the commit's ("commit"); (None, None) without either."""
    def seconds(text: str) -> int | None:
        return int(text) if text.isascii() and text.isdigit() else None

    epoch, origin = seconds(os.environ.get("SOURCE_DATE_EPOCH", "")), "epoch"
    if epoch is None and commit:
        epoch, origin = seconds(git(source, "log", "-1", "--format=%ct", commit) or ""), "commit"
    if epoch is None:
        return None, None
    try:
        moment = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        raise Refusal(Kind.USAGE,
                      f"SOURCE_DATE_EPOCH {epoch} is no time this tool can write") from None
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ"), origin


def source_state(source: str) -> tuple[str | None, str, bool | None]:
    """(commit, folder inside the repository, whether it has changes) of
    the build's source, or (None, "", None) when no commit holds it. A
    commit says what was built only if it holds this project's files: a
    copy inside someone else's repository, never added to it, is in no
    commit at all. Untracked files count as changes, as they may be
    built; so does a status git cannot give."""
    tracked = git(source, "ls-files", "--error-unmatch", "CMakeLists.txt",
                  "launcher/main.cc") is not None
    commit = git(source, "rev-parse", "HEAD") if tracked else None
    if not commit:
        return None, "", None
    # Every untracked file, whatever the user's own settings hide; and a
    # status git could not give counts as changed, never as clean.
    changes = git(source, "status", "--porcelain", "--untracked-files=all",
                  "--ignore-submodules=none", ".")
    folder = (git(source, "rev-parse", "--show-prefix") or "").rstrip("/")
    return commit, folder, changes is None or bool(changes)
