"""What tools/release-evidence and tools/verify-release share: hashes, the
executable's PE structure and its Authenticode signature, DSSE signing and
checking through openssl, git, and the versions of the toolchain that
decide a launcher's bytes.

Nothing here hands a value read from a document to a shell: every command
is an argument list, and the only data on it are paths this program chose.
"""
import array
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile


class Refusal(Exception):
    """The work cannot be done: the input is not what it must be, or a tool
    or a file is missing. The message is one line for the user."""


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

# Documents and executables are read whole; these bound what a hostile
# file can make the tools hold in memory.
MAX_DOCUMENT_BYTES = 4 << 20
MAX_EXECUTABLE_BYTES = 64 << 20


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def sha512_bytes(data):
    return hashlib.sha512(data).hexdigest()


def sha256_file(path):
    with open(path, "rb") as file:
        return sha256_bytes(file.read())


def read_bounded(path, limit, what):
    """The bytes of a regular file of at most `limit` bytes."""
    # Not a FIFO or a device, which could block or never end.
    if not os.path.isfile(path):
        raise Refusal(f"{what} {path} is not a regular file")
    try:
        with open(path, "rb") as file:
            data = file.read(limit + 1)
    except OSError as error:
        raise Refusal(f"{what} {path} cannot be read: {error.strerror or error}") from None
    if len(data) > limit:
        raise Refusal(f"{what} {path} is larger than {limit} bytes")
    return data


def _refuse_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("a key appears twice in one object")
    return dict(pairs)


def _refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def load_json(data, what):
    """Strict JSON from UTF-8 bytes: no duplicate keys, no NaN or Infinity."""
    try:
        text = data.decode("utf-8")
        return json.loads(text, object_pairs_hook=_refuse_duplicates,
                          parse_constant=_refuse_constant)
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise Refusal(f"{what} is not well-formed JSON: {error}") from None


def dump_json(document):
    """The one serialisation every document of a release uses."""
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


class PeImage:
    """The parts of a PE32+ x86-64 image that signing touches: the header
    checksum, the security (certificate table) directory entry and the
    table itself. Refuses anything that is not a whole such image."""

    def __init__(self, data, name):
        self.data = data
        self.name = name

        def need(condition, why):
            if not condition:
                raise Refusal(f"{name} is not a PE image for x86-64 Windows: {why}")

        need(len(data) >= 0x40 and data[:2] == b"MZ", "no DOS header")
        header = struct.unpack_from("<I", data, 0x3C)[0]
        need(header + 24 <= len(data) and data[header:header + 4] == b"PE\0\0",
             "no PE signature")
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from(
            "<HHIIIHH", data, header + 4)
        need(machine == 0x8664, f"machine {machine:#06x}, not AMD64")
        optional = header + 24
        need(optional + optional_size <= len(data) and optional_size >= 112 + 5 * 8,
             "truncated optional header")
        need(struct.unpack_from("<H", data, optional)[0] == 0x20B, "not PE32+")
        directories = struct.unpack_from("<I", data, optional + 108)[0]
        need(directories >= 5, "no certificate table directory")
        self.checksum_offset = optional + 64
        self.security_entry_offset = optional + 112 + 4 * 8
        table = optional + optional_size
        need(table + 40 * sections <= len(data), "truncated section table")
        for index in range(sections):
            raw_size, raw_offset = struct.unpack_from("<II", data, table + 40 * index + 16)
            need(raw_offset + raw_size <= len(data), "truncated: a section runs past the end")
        offset, size = struct.unpack_from("<II", data, self.security_entry_offset)
        self.signature_offset = offset if size else None
        if size:
            # The table is the last thing in the file; anything after it
            # would be outside every hash and every check.
            need(offset >= table + 40 * sections and offset + size == len(data),
                 "the certificate table is not at the end of the file")

    @property
    def signed(self):
        return self.signature_offset is not None

    def unsigned(self):
        """The image as it was before signing: the certificate table cut
        off, its directory entry cleared and the header checksum computed
        afresh, which is what the linker wrote."""
        if not self.signed:
            return self.data
        image = bytearray(self.data[:self.signature_offset])
        struct.pack_into("<II", image, self.security_entry_offset, 0, 0)
        struct.pack_into("<I", image, self.checksum_offset, 0)
        struct.pack_into("<I", image, self.checksum_offset, pe_checksum(image))
        return bytes(image)


def pe_checksum(image):
    """The PE header checksum (as IMAGE_OPTIONAL_HEADER.CheckSum), of an
    image whose checksum field holds zero: the one's-complement sum of its
    16-bit words, folded to 16 bits, plus the file's length."""
    padded = image + b"\0" * (len(image) % 2)
    words = array.array("H", bytes(padded))  # no tuple of a file's worth of numbers
    if sys.byteorder == "big":
        words.byteswap()
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def first_difference(shipped, rebuilt, ignored=()):
    """The first offset where the two byte strings differ, outside the
    `ignored` ranges (start, length); None when they are the same there."""
    skip = set()
    for start, length in ignored:
        skip.update(range(start, start + length))
    for offset, (a, b) in enumerate(zip(shipped, rebuilt)):
        if a != b and offset not in skip:
            return offset
    if len(shipped) != len(rebuilt):
        return min(len(shipped), len(rebuilt))
    return None


def run(command, **options):
    """Runs an argument list (never a shell) and gives its result as text."""
    try:
        return subprocess.run(command, capture_output=True, text=True, errors="replace",
                              **options)
    except OSError as error:
        raise Refusal(f"{command[0]} cannot be run: {error.strerror or error}") from None


def need_tool(name, package):
    if shutil.which(name) is None:
        raise Refusal(f"{name} is needed (apt-get install {package})")


def authenticode(path, ca_file=None):
    """What osslsigncode says of the file's Authenticode signature:
    (intact, chained, detail). `intact`: the signature is well-formed, its
    digest is the file's and its signer signed it, judged with every
    certificate the signature carries (and the system's roots) trusted, so
    that it says nothing of who signed. `chained`: with `ca_file` given,
    whether the signature verifies with that file as the only trust."""
    need_tool("osslsigncode", "osslsigncode")
    need_tool("openssl", "openssl")
    with tempfile.TemporaryDirectory(prefix="authenticode-") as scratch:
        signature = os.path.join(scratch, "signature.der")
        extracted = run(["osslsigncode", "extract-signature", "-in", path, "-out", signature])
        if extracted.returncode != 0:
            return False, None, "the signature cannot be read"
        carried = run(["openssl", "pkcs7", "-inform", "DER", "-in", signature, "-print_certs"])
        trust = os.path.join(scratch, "trust.pem")
        with open(trust, "w", encoding="utf-8") as file:
            file.write(carried.stdout if carried.returncode == 0 else "")
            system = "/etc/ssl/certs/ca-certificates.crt"
            if os.path.isfile(system):
                with open(system, encoding="utf-8", errors="replace") as roots:
                    file.write(roots.read())
        checked = run(["osslsigncode", "verify", "-in", path, "-CAfile", trust,
                       "-ignore-timestamp", "-ignore-crl"])
        output = checked.stdout + checked.stderr
        intact = (checked.returncode == 0 and "Signature verification: ok" in output
                  and "MISMATCH" not in output)
        detail = "" if intact else (
            "its digest is not the file's" if "MISMATCH" in output else
            "its signature does not verify")
        chained = None
        if ca_file:
            checked = run(["osslsigncode", "verify", "-in", path, "-CAfile", ca_file,
                           "-ignore-crl"])
            output = checked.stdout + checked.stderr
            chained = (checked.returncode == 0 and "Signature verification: ok" in output
                       and "MISMATCH" not in output)
        return intact, chained, detail


def dsse_pae(payload_type, payload):
    """DSSE's pre-authentication encoding: what a signature covers."""
    kind = payload_type.encode("utf-8")
    return b"DSSEv1 %d %s %d %s" % (len(kind), kind, len(payload), payload)


def _password_option(password_file, password_env):
    # openssl reads the password itself, from the file or the variable;
    # it never appears on a command line.
    if password_env:
        return ["-passin", "env:" + password_env]
    if password_file:
        return ["-passin", "file:" + password_file]
    return []


def signing_certificate(pkcs12, cert, password_file, password_env):
    """The signing certificate (PEM) of a PKCS#12 file or a PEM chain."""
    need_tool("openssl", "openssl")
    if pkcs12:
        result = run(["openssl", "pkcs12", "-in", pkcs12, "-nokeys", "-clcerts",
                      *_password_option(password_file, password_env)])
    else:
        result = run(["openssl", "x509", "-in", cert])
    if result.returncode != 0 or "BEGIN CERTIFICATE" not in result.stdout:
        raise Refusal("the signing certificate cannot be read")
    return result.stdout


def certificate_fingerprint(pem):
    result = run(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=pem)
    if result.returncode != 0 or "=" not in result.stdout:
        raise Refusal("the certificate's fingerprint cannot be computed")
    return result.stdout.strip().split("=", 1)[1].replace(":", "").lower()


def sign_bytes(message, pkcs12, key, password_file, password_env):
    """A SHA-256 signature of `message` with the build's signing key."""
    need_tool("openssl", "openssl")
    with tempfile.TemporaryDirectory(prefix="dsse-") as scratch:
        body = os.path.join(scratch, "message")
        signature = os.path.join(scratch, "signature")
        with open(body, "wb") as file:
            file.write(message)
        result = run(["openssl", "dgst", "-sha256", "-sign", pkcs12 or key,
                      *_password_option(password_file, password_env), "-out", signature, body])
        if result.returncode != 0:
            raise Refusal("openssl could not sign the provenance (wrong password or key?)")
        with open(signature, "rb") as file:
            return file.read()


def verify_bytes(message, signature, certificate):
    """Whether `signature` is a SHA-256 signature of `message` by the key of
    the PEM `certificate` file."""
    need_tool("openssl", "openssl")
    with tempfile.TemporaryDirectory(prefix="dsse-") as scratch:
        public = os.path.join(scratch, "public.pem")
        extracted = run(["openssl", "x509", "-in", certificate, "-noout", "-pubkey",
                         "-out", public])
        if extracted.returncode != 0:
            raise Refusal(f"{certificate} is not a PEM certificate")
        files = {}
        for name, data in [("message", message), ("signature", signature)]:
            files[name] = os.path.join(scratch, name)
            with open(files[name], "wb") as file:
                file.write(data)
        checked = run(["openssl", "dgst", "-sha256", "-verify", public, "-signature",
                       files["signature"], files["message"]])
        return checked.returncode == 0 and "Verified OK" in checked.stdout


def first_line(command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, errors="replace",
                                timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    # The first line that gives a version (llvm-windres names itself first).
    lines = [line.strip() for line in (result.stdout or result.stderr).splitlines()
             if line.strip()]
    versioned = [line for line in lines if any(c.isdigit() for c in line)]
    return (versioned or lines or [None])[0]


def package_versions():
    """{package: (version, architecture)} for the toolchain's packages that
    dpkg knows."""
    packages = {}
    for package in TOOLCHAIN_PACKAGES:
        try:
            result = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${Architecture}",
                                     package], capture_output=True, text=True)
        except OSError:
            break
        fields = result.stdout.split()
        if result.returncode == 0 and len(fields) == 2:
            packages[package] = tuple(fields)
    return packages


def tool_versions(compiler, resource_compiler, cmake_version):
    """What the tools say of themselves."""
    linker_name = "ld.lld" if compiler and "clang" in os.path.basename(compiler) else "ld"
    linker = first_line([compiler, "-print-prog-name=" + linker_name]) if compiler else None
    versions = {
        "compiler": first_line([compiler, "--version"]) if compiler else None,
        "linker": first_line([linker, "--version"]) if linker else None,
        "resourceCompiler":
            first_line([resource_compiler, "--version"]) if resource_compiler else None,
        "cmake": cmake_version,
    }
    return {tool: version for tool, version in versions.items() if version}


def git(source, *arguments):
    """git's answer, or None when it has none: no git on the machine, or no
    repository there."""
    try:
        result = subprocess.run(["git", "-C", source, *arguments], capture_output=True,
                                text=True, errors="replace")
    except OSError:
        return None
    return result.stdout.strip() if result.returncode == 0 else None
