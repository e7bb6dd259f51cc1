#!/usr/bin/python3
"""Holds the verifier's readers to their memory bound on the largest
inputs its limits allow: each case makes its input (an executable of
MAX_EXECUTABLE_BYTES, hostile or honest), reads it in a child process of
its own, and takes that child's peak resident memory from the kernel
(wait4's rusage: the child and every program it waited for, openssl
included). A case fails when the peak is above its bound:

    peak <= FACTOR x (the bytes of its inputs) + FIXED

the bound that docs/verifying.md states. Time is reported, never held:
this is a bound on memory, not a timed test.

Each case is a row of CASES: a name, a function that writes its inputs
into a folder and gives (the arguments of its run, the bytes they hold),
and a function that reads them as the verifier does, run in the child.
The commit's tree is such an input too: its bytes are those the tree
lists, which the verifier writes out; a tree of empty files lists none, so
its paths must fit in the fixed part. So is a rebuild's output, which the
verifier reads as it comes and holds none of but its end.

usage: bench/verifier_bounds.py [--work DIR] [--only NAME]
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "release", "unit"))

from launcher_release import documents  # noqa: E402

MIB = 1 << 20
LIMIT = documents.MAX_EXECUTABLE_BYTES
# The bound docs/verifying.md states.
FACTOR = 4
FIXED = 64 * MIB


# ------------------------------------------------------------- the runs
# Each runs in the child, on the paths its case wrote.

def read_executable(path):
    """What the verifier does with an executable before any rebuild: read
    it, its image, its certificate table and every signature in it; check
    each signature (its digests, its signer's and its timestamp's
    signatures); and take the image as it was before signing."""
    from launcher_release import judgement
    from launcher_release.openssl import OpenSsl
    executable = judgement.read_executable(path)
    with tempfile.TemporaryDirectory() as scratch:
        judgement.check_signatures(executable, OpenSsl(scratch), None, None)
    hashlib.sha256(executable.image.unsigned()).digest()
    return executable.table_problem or f"{len(executable.signatures)} signature(s)"


def compare_with_rebuild(shipped, rebuilt):
    """The comparison of the executable with its rebuild: both read whole,
    the first differing byte found."""
    from launcher_release import pe
    with open(shipped, "rb") as file:
        a = file.read()
    with open(rebuilt, "rb") as file:
        b = file.read()
    return f"first difference at {pe.first_difference(a, b):#x}"


def extract_tree(repository, commit, scratch):
    """What the verifier does with the commit's tree: list it within its
    bounds, then write every file out."""
    from launcher_release import source
    from launcher_release.errors import Refusal
    clone = source.Clone(repository, scratch)
    try:
        clone.extract(commit, os.path.join(scratch, "tree"))
    except Refusal as refusal:
        return f"refused: {refusal.message}"
    return f"written: {len(os.listdir(os.path.join(scratch, 'tree')))} entries at the top"


def rebuild_output(size):
    """What the verifier keeps of a rebuild step's output: the step writes
    `size` bytes of short lines, and its output is read as it comes and
    kept to its last part."""
    from launcher_release import processes, sandbox
    status, kept = processes.run_bounded(
        ["sh", "-c", f"yes {'x' * 63} | head -c {size}"], processes.fixed_environment("/"),
        timeout=600, keep=sandbox.KEPT_OUTPUT)
    return f"exit {status}, kept {len(kept)} bytes"


def nothing():
    """The interpreter and the verifier's modules, reading nothing: the
    fixed part of every bound."""
    from launcher_release import verify  # noqa: F401 (imported to be measured)
    return "nothing read"


# ------------------------------------------------------------ the inputs

def _image(data_size):
    """A PE32+ image whose one section holds `data_size` bytes."""
    import images
    section = images.Section(b".rdata", bytes(range(256)) * (data_size // 256))
    return images.pe_image([section], checksum=False)


def _signed(image, signature, limit=None):
    """`image` with a certificate table of one entry of `limit` bytes, by
    default the most a table may hold (authenticode.MAX_TABLE_BYTES):
    `signature(size)` gives the entry's bytes (any bytes)."""
    import images
    from launcher_release import authenticode
    room = (limit or authenticode.MAX_TABLE_BYTES) - len(image) % 8 - 8
    return images.with_table(image, images.win_certificate(signature(room - room % 8)))


def _write(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as file:
        file.write(data)
    return path


def _tlv_header(tag, length):
    from images import length_octets
    return bytes([tag]) + length_octets(length)


def _filled(tag, unit, size):
    """One value of `tag` of `size` bytes in all, holding copies of `unit`."""
    count = (size - 6) // len(unit)
    return _tlv_header(tag, count * len(unit)) + unit * count


def unsigned_image(folder):
    path = _write(folder, "unsigned.exe", _image(LIMIT - 4096))
    return [path], os.path.getsize(path)


def table_of_the_file(folder):
    """The table fills the file to its limit: one SEQUENCE of two-byte
    NULLs, more than a table may hold."""
    image = _image(4096)
    data = _signed(image, lambda size: _filled(0x30, b"\x05\x00", size),
                   limit=LIMIT - len(image))
    path = _write(folder, "table of the file.exe", data)
    return [path], len(data)


def table_of_nulls(folder):
    """The table is one SEQUENCE of two-byte NULLs."""
    data = _signed(_image(4096), lambda size: _filled(0x30, b"\x05\x00", size))
    path = _write(folder, "nulls.exe", data)
    return [path], len(data)


def table_nested_deep(folder):
    """The table is SEQUENCEs inside SEQUENCEs, more levels than a reading
    reads, around one OCTET STRING that fills the rest."""
    def nested(size):
        levels = 140_000
        inner = size - 5 * levels
        # Every length is from 2**16 to 2**24, so every header is five bytes.
        value = _tlv_header(0x04, inner - 5) + bytes(inner - 5)
        headers = b"".join(_tlv_header(0x30, inner + 5 * level)
                           for level in reversed(range(levels)))
        return headers + value
    data = _signed(_image(4096), nested)
    path = _write(folder, "deep.exe", data)
    return [path], len(data)


def _real_signature(folder, image):
    import images
    keys_folder = os.path.join(folder, "keys")
    os.makedirs(keys_folder, exist_ok=True)
    keys = images.make_keys(keys_folder)
    signed = images.sign(image, keys.vendor, folder, timestamp=keys.vendor_timestamps)
    return images, signed


def _room(signed):
    """The bytes a signed image's table may grow by to its bound."""
    import images
    from launcher_release import authenticode
    return authenticode.MAX_TABLE_BYTES - len(images.certificate_table(signed)) - 64


def certificates_copied(folder):
    """A real, timestamped signature whose certificates are copied until
    the table holds the most a table may hold."""
    import images
    _, signed = _real_signature(folder, _image(4096))
    root = images.signature_root(images.certificate_table(signed))
    certificates = images.part(root, *images.CERTIFICATES)
    one = certificates.children[0]
    copies = _room(signed) // len(one.encode())
    certificates.children.extend([one] * copies)
    data = images.replace_table(signed, images.win_certificate(root.encode()))
    path = _write(folder, "certificates.exe", data)
    return [path], len(data)


def signature_value_filled(folder):
    """A real, timestamped signature whose signature value is grown until
    the table holds the most a table may hold (so the check of the
    signature is handed all of it)."""
    import images
    _, signed = _real_signature(folder, _image(4096))
    root = images.signature_root(images.certificate_table(signed))
    value = images.part(root, *images.SIGNER, "signature")
    value.contents += bytes(_room(signed))
    data = images.replace_table(signed, images.win_certificate(root.encode()))
    path = _write(folder, "signature value.exe", data)
    return [path], len(data)


def revocation_lists_of_every_value(folder):
    """A real, timestamped signature whose revocation lists' slot holds
    empty SEQUENCEs, as many as a reading reads with the rest: all DER,
    every one counted, each a part the structures' reader holds."""
    import images
    from launcher_release import der
    _, signed = _real_signature(folder, _image(4096))
    root = images.signature_root(images.certificate_table(signed))
    images.insert_part(root, images.SIGNED_DATA + ("crls",),
                       images.tlv(0xA1, b"\x30\x00" * (der.MAX_VALUES - 5000)))
    data = images.replace_table(signed, images.win_certificate(root.encode()))
    path = _write(folder, "revocation lists.exe", data)
    return [path], len(data)


def signed_large_image(folder):
    """An honest signature, timestamped, of an image of the file's limit."""
    _, signed = _real_signature(folder, _image(LIMIT - 64 * 1024))
    path = _write(folder, "signed.exe", signed)
    return [path], len(signed)


def image_and_rebuild(folder):
    """The executable and its rebuild, each of the limit, differing only
    at their last byte."""
    image = _image(LIMIT - 4096)
    rebuilt = bytearray(image)
    rebuilt[-1] ^= 1
    return [_write(folder, "shipped.exe", image), _write(folder, "rebuilt.exe", rebuilt)], \
        2 * len(image)


def _repeated_tree(folder, width, depth, blob):
    """A git repository whose one commit's tree repeats one subtree `width`
    times per level, `depth` levels deep, around the blob `blob`: a few
    objects that list as width**depth files. Gives (the arguments of the
    run, the bytes the tree lists)."""
    repository = os.path.join(folder, "repository")
    scratch = os.path.join(folder, "scratch")
    os.makedirs(scratch)

    def git(*arguments, data=None):
        return subprocess.run(["git", "-C", repository, *arguments], input=data, check=True,
                              capture_output=True).stdout.decode().strip()
    subprocess.run(["git", "init", "-q", repository], check=True)
    object_id, mode = git("hash-object", "-w", "--stdin", data=blob), b"100644"
    for _ in range(depth):
        body = b"".join(mode + b" d%d\0" % index + bytes.fromhex(object_id)
                        for index in range(width))
        object_id, mode = git("hash-object", "-w", "-t", "tree", "--stdin", data=body), b"40000"
    commit = git("-c", "user.name=B", "-c", "user.email=b@example.invalid", "commit-tree",
                 object_id, "-m", "tree")
    return [repository, commit, scratch], len(blob) * width ** depth


def _write_object(repository, kind, body):
    """A loose object written straight into the repository, as a pusher's
    objects arrive: no git run per object."""
    import zlib
    data = kind + b" %d\0" % len(body) + body
    name = hashlib.sha1(data).hexdigest()
    folder = os.path.join(repository, ".git", "objects", name[:2])
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name[2:]), "wb") as file:
        file.write(zlib.compress(data, 1))
    return name


def tree_of_empty_files_under_a_deep_folder(folder):
    """20,000 empty files in one folder whose path is 58 KB long (232
    folders of 250 bytes): a tree that lists no bytes of files, and
    20,000 paths of 58 KB."""
    from launcher_release import source
    repository = os.path.join(folder, "repository")
    scratch = os.path.join(folder, "scratch")
    os.makedirs(scratch)
    subprocess.run(["git", "init", "-q", repository], check=True)
    empty = _write_object(repository, b"blob", b"")
    entries = sorted(b"f%05d" % index for index in range(source.MAX_ENTRIES))
    tree = _write_object(repository, b"tree", b"".join(
        b"100644 " + name + b"\0" + bytes.fromhex(empty) for name in entries))
    for level in range(232):
        tree = _write_object(repository, b"tree", b"40000 " + b"%03d" % level + b"d" * 247 +
                             b"\0" + bytes.fromhex(tree))
    commit = subprocess.run(["git", "-C", repository, "-c", "user.name=B",
                             "-c", "user.email=b@example.invalid", "commit-tree", tree, "-m",
                             "deep"], check=True, capture_output=True).stdout.decode().strip()
    return [repository, commit, scratch], 0


def output_of_a_rebuild(folder):
    """200 MB of output from a rebuild's step; the verifier holds no input."""
    return [str(200 * 1000 * 1000)], 0


def tree_of_a_million_files(folder):
    """Ten subtrees a level, six levels: a million files of two bytes."""
    return _repeated_tree(folder, 10, 6, b"x\n")


def tree_at_the_limits(folder):
    """The most files, and the most bytes, a tree may hold: 20,000 files
    of one blob, 256 MiB in all."""
    from launcher_release import source
    size = source.MAX_BYTES // source.MAX_ENTRIES
    return _repeated_tree(folder, source.MAX_ENTRIES, 1, bytes(range(256)) * (size // 256) +
                          bytes(size % 256))


def one_file_of_the_limit(folder):
    """One file of 256 MiB, which git itself holds whole to hand it over;
    the verifier streams it."""
    from launcher_release import source
    return _repeated_tree(folder, 1, 1, bytes(source.MAX_BYTES))


def no_input(folder):
    return [], 0


@dataclass
class Case:
    name: str
    make: object        # folder -> (arguments of run, bytes of input)
    run: object         # arguments -> a line of what it found


CASES = [
    Case("the interpreter and the verifier's modules", no_input, nothing),
    Case("an unsigned image of the limit", unsigned_image, read_executable),
    Case("a table that fills the file to its limit", table_of_the_file, read_executable),
    Case("a table that is one SEQUENCE of two-byte NULLs", table_of_nulls, read_executable),
    Case("a table of SEQUENCEs nested as deep as it holds", table_nested_deep, read_executable),
    Case("a signature carrying copies of a certificate to the table's bound",
         certificates_copied, read_executable),
    Case("a signature whose signature value fills the table", signature_value_filled,
         read_executable),
    Case("a signature whose revocation lists are as many values as a reading reads",
         revocation_lists_of_every_value, read_executable),
    Case("a timestamped signature of an image of the limit", signed_large_image,
         read_executable),
    Case("the executable against its rebuild", image_and_rebuild, compare_with_rebuild),
    Case("a commit whose tree lists a million files", tree_of_a_million_files, extract_tree),
    Case("a commit whose tree holds 20,000 files and 256 MiB", tree_at_the_limits,
         extract_tree),
    Case("a commit whose tree holds one file of 256 MiB", one_file_of_the_limit, extract_tree),
    Case("a commit whose tree lists 20,000 empty files under a folder 58 KB deep",
         tree_of_empty_files_under_a_deep_folder, extract_tree),
    Case("a rebuild whose output is 200 MB", output_of_a_rebuild,
         lambda size: rebuild_output(int(size))),
]


# ------------------------------------------------------------ measuring

def in_child(*arguments):
    """(peak resident bytes, seconds, its last line of output) of this
    script run with `arguments` in a child process.

    A child's peak starts from its parent's size when it was started (the
    kernel counts the parent's pages the child held until it ran Python),
    so the parent holds no input: the inputs too are made in children."""
    started = time.monotonic()
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), *arguments],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    said = output.decode("utf-8", "replace").strip().splitlines()
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(arguments[:2])}: the child failed:\n" + "\n".join(said))
    # ru_maxrss is in KiB on Linux.
    return usage.ru_maxrss * 1024, time.monotonic() - started, said[-1] if said else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--run", nargs=argparse.REMAINDER)
    parser.add_argument("--make", nargs=2)
    parser.add_argument("--work")
    parser.add_argument("--only")
    arguments = parser.parse_args()
    cases = {case.name: case for case in CASES}
    if arguments.run:
        name, *rest = arguments.run
        print(cases[name].run(*rest))
        return 0
    if arguments.make:
        name, folder = arguments.make
        print(json.dumps(cases[name].make(folder)))
        return 0

    work = arguments.work or tempfile.mkdtemp(prefix="verifier-bounds-")
    os.makedirs(work, exist_ok=True)
    failed = 0
    try:
        print(f"bound: peak <= {FACTOR} x input + {FIXED // MIB} MiB")
        for case in CASES:
            if arguments.only and arguments.only != case.name:
                continue
            folder = tempfile.mkdtemp(dir=work)
            made, size = json.loads(in_child("--make", case.name, folder)[2])
            peak, seconds, said = in_child("--run", case.name, *made)
            bound = FACTOR * size + FIXED
            verdict = "ok" if peak <= bound else "OVER"
            failed += peak > bound
            print(f"{verdict:4} {case.name}: input {size / MIB:.1f} MiB, peak "
                  f"{peak / MIB:.1f} MiB, bound {bound / MIB:.1f} MiB, {seconds:.1f} s ({said})",
                  flush=True)
            shutil.rmtree(folder)
    finally:
        if not arguments.work:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{len(CASES) - failed if not arguments.only else 1 - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
