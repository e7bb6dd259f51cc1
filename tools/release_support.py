"""What tools/release-record and tools/verify-release share: hashes, the
Authenticode signature of an executable, and the versions of the toolchain
that decide a launcher's bytes."""
import hashlib
import os
import shutil
import struct
import subprocess
import tempfile

RECORD_FORMAT = "site-launcher release record 1"


class Refusal(Exception):
    """The work cannot be done here (a tool or a file is missing)."""

# The Debian packages whose versions decide the bytes: the compiler, the
# binutils (linker and windres), the headers and import libraries, and
# CMake, which writes the command lines.
TOOLCHAIN_PACKAGES = [
    "g++-mingw-w64-x86-64-posix",
    "gcc-mingw-w64-x86-64-posix-runtime",
    "binutils-mingw-w64-x86-64",
    "mingw-w64-x86-64-dev",
    "cmake",
]


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    with open(path, "rb") as file:
        return sha256_bytes(file.read())


def signature_size(data):
    """Bytes of the Authenticode signature (the PE security directory), or 0."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return 0
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        return 0
    optional = header + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    _, size = struct.unpack_from("<II", data, directories + 4 * 8)
    return size


def unsigned_bytes(path):
    """The executable's bytes with any signature taken off, as osslsigncode
    does it (the signing test shows that this gives back the unsigned
    build)."""
    with open(path, "rb") as file:
        data = file.read()
    if signature_size(data) == 0:
        return data
    if shutil.which("osslsigncode") is None:
        raise Refusal(f"{path} is signed; osslsigncode is needed to take the signature off")
    with tempfile.TemporaryDirectory() as scratch:
        plain = os.path.join(scratch, "unsigned.exe")
        removed = subprocess.run(["osslsigncode", "remove-signature", "-in", path, "-out", plain],
                                 capture_output=True, text=True)
        if removed.returncode != 0:
            raise Refusal(f"osslsigncode could not take the signature off {path}: "
                          + removed.stderr.strip())
        with open(plain, "rb") as file:
            return file.read()


def first_line(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    lines = (result.stdout or result.stderr).splitlines()
    return lines[0].strip() if lines else None


def toolchain_versions(compiler, resource_compiler):
    """Package versions (where dpkg knows them) and what the tools say of
    themselves."""
    packages = {}
    for package in TOOLCHAIN_PACKAGES:
        try:
            result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                                    capture_output=True, text=True)
        except OSError:
            break
        packages[package] = result.stdout.strip() if result.returncode == 0 else None
    linker = first_line([compiler, "-print-prog-name=ld"]) if compiler else None
    return {
        "packages": packages,
        "compiler": first_line([compiler, "--version"]) if compiler else None,
        "linker": first_line([linker, "--version"]) if linker else None,
        "resource_compiler":
            first_line([resource_compiler, "--version"]) if resource_compiler else None,
    }


def toolchain_differences(recorded, current):
    """Lines naming each recorded version that this machine does not have."""
    differences = []
    for package, version in sorted((recorded.get("packages") or {}).items()):
        here = (current.get("packages") or {}).get(package)
        if version != here:
            differences.append(f"{package}: recorded {version}, here {here}")
    for tool in ["compiler", "linker", "resource_compiler"]:
        if recorded.get(tool) != current.get(tool):
            differences.append(f"{tool}: recorded {recorded.get(tool)!r}, here {current.get(tool)!r}")
    return differences


def git(source, *arguments):
    result = subprocess.run(["git", "-C", source, *arguments], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None
