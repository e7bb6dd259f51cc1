"""Helpers of the release and vendor-project tests."""
import os
import shutil
import struct
import subprocess
import zlib


def snapshot(source, destination):
    """A git repository at `destination` whose one commit is the source tree
    as it stands (build folders and the repository itself left out), so
    that a release built from it names a commit that holds exactly what was
    built, committed or not."""
    shutil.rmtree(destination, ignore_errors=True)
    top_level = {os.path.join(source, "build"), os.path.join(source, ".git")}
    shutil.copytree(source, destination,
                    ignore=lambda folder, names: [name for name in names
                                                  if os.path.join(folder, name) in top_level])
    identity = ["-c", "user.name=Release Test", "-c", "user.email=release-test@example.invalid"]
    for command in [["init", "-q"], ["add", "-A"], [*identity, "commit", "-q", "-m", "snapshot"]]:
        subprocess.run(["git", "-C", destination, *command], check=True, capture_output=True)
    return subprocess.run(["git", "-C", destination, "rev-parse", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()


def png(path, shade):
    """A 256 by 256 RGB icon of one colour."""
    row = b"\x00" + bytes([shade, 0x80, 0xFF - shade]) * 256

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", 256, 256, 8, 2, 0, 0, 0)
    with open(path, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                   chunk(b"IDAT", zlib.compress(row * 256, 9)) + chunk(b"IEND", b""))


def toolchain(source):
    return os.path.join(source, "cmake", "mingw-w64-x86_64.cmake")


def run(*command, **options):
    """Runs a command; gives its result with the output as text."""
    return subprocess.run(command, capture_output=True, text=True, **options)
