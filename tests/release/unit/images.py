"""Synthetic PE32+ x86-64 images, throwaway signing keys, signing by
osslsigncode, and a small DER reader and writer to doctor signatures with.

Images:
  pe_image(...)         the bytes of a small image, with parameters to doctor it
  Section               one section of it
  Layout(data)          where the fields of an image lie, read from its headers
  put(data, at, fmt, *values)     a copy with the values packed at `at`
  pe_checksum(data)     the header checksum as the PE format defines it
  with_table(image, table, ...)   an image with a certificate table appended
  win_certificate(signature, ...) a certificate table of one entry
  authenticode_digest(data, alg)  the digest as Microsoft's document describes it

Reading (the release tools' pe.py, checked against pefile):
  read_image(data)      pe.PeImage(data); when it takes the image, pefile
                        must read the same headers, sections, data
                        directories, certificate table and resources

Signing (openssl and osslsigncode, no network):
  make_keys(folder) -> Keys       the vendor's CA and code-signing certificate
                                  (RSA), an attacker's (EC), one without
                                  code-signing usage, two timestamp signers
                                  (the vendor's and a stranger's), the
                                  vendor's of 2015 only and from 2090 only,
                                  and one of the vendor's name on another
                                  key; the fixture signing_keys makes them
                                  once a session
  sign(image, identity, folder, digest="sha256", nest=False, timestamp=None,
       stamped_at=SIGNING_TIME)
  countersigned(signed, identity, folder, at=SIGNING_TIME)   a PKCS#9 countersignature
  signer_info(identity, attributes, digest, folder), issuer_and_serial(certificate),
  signature_algorithm(identity), utc_time(seconds)   the parts to make one
  attach_nested(image, signed_by_other, ca_file, folder)
  signed_copies(image, keys, folder)  the image signed each way the tests read, by name
  sign_bytes(data, identity, digest, folder)   a bare signature, to re-sign attributes
  der_certificate(pem_file, label="CERTIFICATE")
  certificate_table(signed), replace_table(signed, table)
  signed_digest(signed, folder)   the image digests osslsigncode says it signed

DER (definite lengths, one-byte tags, which is all Authenticode writes):
  Tlv.parse(data), Tlv.read(data, at)   a value as a tree: tag, contents or children
  value.encode(), Tlv.raw(bytes)        DER again; bytes written as they are
  tlv(tag, contents), oid(dotted), length_octets(length)

A signature's parts by their names (CMS's, X.509's, RFC 3161's and
Authenticode's), found by their tags in each structure's order, whatever
optional parts a signer writes:
  signature_root(table)       the ContentInfo of a table's one entry, as a tree
  part(root, *path)           the value at a path of names (and indices, and
                              attribute types), e.g. SIGNER + ("signature",)
  replace_part(root, path, value), insert_part(root, path, value, after=True),
  remove_part(root, path)
"""
import base64
import hashlib
import os
import re
import struct
import subprocess
import time
from dataclasses import dataclass, field

import pytest

AMD64 = 0x8664
PE32_PLUS = 0x20B
FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000
SECURITY_DIRECTORY = 4

TEXT = 0x60000020           # code, execute, read
RDATA = 0x40000040          # initialized data, read
BSS = 0xC0000080            # uninitialized data, read, write


@dataclass(frozen=True)
class Section:
    name: bytes
    data: bytes             # the raw data; empty for a section with none in the file
    characteristics: int = RDATA
    virtual_size: int = None  # default: the data's length (one page if no data)


DEFAULT_SECTIONS = (
    Section(b".text", b"\x48\x31\xc0\xc3" + bytes(range(256)) * 2, TEXT),   # xor eax,eax; ret
    Section(b".rdata", b"synthetic image for the release tools' tests\0" * 20, RDATA),
)


def _align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def pe_checksum(data):
    """IMAGE_OPTIONAL_HEADER.CheckSum of an image whose checksum field holds
    zero: its 16-bit little-endian words (a last odd byte as a word of its
    own) added with the carry folded back in, kept to 16 bits, plus the
    file's length."""
    total = 0
    for at in range(0, len(data) - 1, 2):
        total += data[at] | data[at + 1] << 8
        total = (total & 0xFFFF) + (total >> 16)
    if len(data) % 2:
        total += data[-1]
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def pe_image(sections=DEFAULT_SECTIONS, *, machine=AMD64, magic=PE32_PLUS, pe_offset=0x80,
             directories=16, directory_room=None, size_of_headers=None, checksum=True):
    """A PE32+ GUI executable for x86-64, as a linker lays it out: DOS header,
    PE header, optional header with `directories` data directories (room for
    `directory_room` of them, default as many), the section table, each
    section's raw data at a FileAlignment boundary, no certificate table.

    `pe_offset` is e_lfanew. Below 0x40 the PE header overlays the DOS
    header and e_lfanew takes the place of the field that lies at 0x3C
    (0x18 puts it on SizeOfUninitializedData, which nothing reads).
    `size_of_headers` overrides SizeOfHeaders (the sections still start
    where the headers would have ended). `checksum` false leaves the
    checksum zero."""
    sections = list(sections)
    room = directories if directory_room is None else directory_room
    optional_size = 112 + 8 * room
    section_table = pe_offset + 4 + 20 + optional_size
    headers = _align(section_table + 40 * len(sections), FILE_ALIGNMENT)

    raw, pointer, address = [], headers, SECTION_ALIGNMENT
    for section in sections:
        size = _align(len(section.data), FILE_ALIGNMENT)
        virtual = section.virtual_size or max(len(section.data), 1)
        raw.append((section, pointer if size else 0, size, address, virtual))
        pointer += size
        address += _align(virtual, SECTION_ALIGNMENT)
    image = bytearray(pointer)

    image[0:2] = b"MZ"
    image[pe_offset:pe_offset + 4] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", image, pe_offset + 4, machine, len(sections), 0, 0, 0,
                     optional_size, 0x0022)  # EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE
    optional = pe_offset + 24
    code = sum(size for section, _, size, _, _ in raw if section.characteristics & 0x20)
    initialized = sum(size for section, _, size, _, _ in raw if section.characteristics & 0x40)
    uninitialized = sum(_align(v, FILE_ALIGNMENT) for section, _, _, _, v in raw
                        if section.characteristics & 0x80)
    text = next((a for section, _, _, a, _ in raw if section.characteristics & 0x20), 0)
    struct.pack_into("<HBBIIIII", image, optional, magic, 14, 0, code, initialized,
                     uninitialized, text, text)
    struct.pack_into("<QIIHHHHHHIIIIHHQQQQII", image, optional + 24,
                     0x140000000, SECTION_ALIGNMENT, FILE_ALIGNMENT, 6, 0, 0, 0, 6, 0, 0,
                     address, size_of_headers if size_of_headers is not None else headers,
                     0, 2, 0x8160, 0x100000, 0x1000, 0x100000, 0x1000, 0, directories)
    for index, (section, pointer, size, address, virtual) in enumerate(raw):
        at = section_table + 40 * index
        struct.pack_into("<8sIIIIIIHHI", image, at, section.name, virtual, address, size,
                         pointer, 0, 0, 0, 0, section.characteristics)
        image[pointer:pointer + len(section.data)] = section.data
    struct.pack_into("<I", image, 0x3C, pe_offset)
    if checksum:
        struct.pack_into("<I", image, optional + 64, pe_checksum(image))
    return bytes(image)


class Layout:
    """Where the fields of an image lie, read from its headers with no
    checks (the image may be doctored)."""

    def __init__(self, data):
        self.lfanew_at = 0x3C
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        self.coff = self.pe + 4
        self.machine_at = self.coff
        self.sections_at = self.coff + 2
        self.optional_size_at = self.coff + 16
        self.sections, = struct.unpack_from("<H", data, self.sections_at)
        optional_size, = struct.unpack_from("<H", data, self.optional_size_at)
        self.optional = self.coff + 20
        self.magic_at = self.optional
        self.size_of_headers_at = self.optional + 60
        self.checksum_at = self.optional + 64
        self.directories_at = self.optional + 108
        self.security_entry_at = self.optional + 112 + 8 * SECURITY_DIRECTORY
        self.section_table = self.optional + optional_size
        self.size_of_headers, = struct.unpack_from("<I", data, self.size_of_headers_at)

    def section_at(self, index):
        """The offset of section `index`'s header (from 0)."""
        return self.section_table + 40 * index

    def raw(self, data, index):
        """(PointerToRawData, SizeOfRawData) of section `index`."""
        size, pointer = struct.unpack_from("<II", data, self.section_at(index) + 16)
        return pointer, size

    def size_of_raw_data_at(self, index):
        return self.section_at(index) + 16

    def pointer_to_raw_data_at(self, index):
        return self.section_at(index) + 20

    def security_entry(self, data):
        """(offset, size) of the certificate table's directory entry."""
        return struct.unpack_from("<II", data, self.security_entry_at)


def put(data, at, fmt, *values):
    """A copy of `data` with `values` packed (struct's `fmt`, little-endian
    unless it says otherwise) at `at`."""
    copy = bytearray(data)
    struct.pack_into(fmt if fmt[0] in "<>=!@" else "<" + fmt, copy, at, *values)
    return bytes(copy)


def with_table(image, table, *, gap=b"", offset=None, size=None, after=b""):
    """`image` with `gap`, then `table`, then `after` appended, and the
    certificate table's directory entry naming (`offset`, `size`), by
    default where `table` went and its length. The checksum is left."""
    layout = Layout(image)
    at = len(image) + len(gap)
    data = image + gap + table + after
    return put(data, layout.security_entry_at, "II", at if offset is None else offset,
               len(table) if size is None else size)


def authenticode_digest(data, algorithm):
    """The image's Authenticode digest, the way Microsoft's Authenticode
    document lays it out: the headers up to SizeOfHeaders less the checksum
    and the certificate table entry, then each section's raw data in the
    order of PointerToRawData, then whatever follows the last section up
    to the certificate table."""
    layout = Layout(data)
    table_offset, table_size = layout.security_entry(data)
    digest = hashlib.new(algorithm)
    digest.update(data[:layout.checksum_at])
    digest.update(data[layout.checksum_at + 4:layout.security_entry_at])
    digest.update(data[layout.security_entry_at + 8:layout.size_of_headers])
    hashed = layout.size_of_headers
    raw = sorted(layout.raw(data, index) for index in range(layout.sections))
    for pointer, size in raw:
        if size:
            digest.update(data[pointer:pointer + size])
            hashed += size
    digest.update(data[hashed:len(data) - table_size])
    return digest.digest()


def read_image(data):
    """The image as the release tools read it (pe.PeImage), and, when they
    take it, read again by pefile, an independent reader, which must find
    the same: the headers pe.py judges by, each section's place, the data
    directories pe.py reads (the resources', the certificate table's), the
    certificate table's place and bytes, and every resource pe.py can be
    asked for by its numbers, byte for byte. An image pe.py refuses raises
    its PeFormatError, as pe.PeImage does."""
    import pefile
    from launcher_release import pe
    image = pe.PeImage(data)
    other = pefile.PE(data=bytes(data), fast_load=True)
    header, optional = other.FILE_HEADER, other.OPTIONAL_HEADER
    assert (header.Machine, optional.Magic) == (AMD64, PE32_PLUS)
    assert len(image.sections) == header.NumberOfSections == len(other.sections)
    assert image.sections == [(s.VirtualAddress, s.Misc_VirtualSize, s.PointerToRawData,
                               s.SizeOfRawData) for s in other.sections]
    assert image.checksum_offset == optional.get_field_absolute_offset("CheckSum")
    directories = optional.DATA_DIRECTORY
    security = directories[SECURITY_DIRECTORY]
    assert image.security_entry_offset == security.get_file_offset()
    # The certificate table's entry holds a file offset, not an RVA.
    assert image.table_offset == (security.VirtualAddress if security.Size else None)
    assert bytes(image.certificate_table) == (
        bytes(data[security.VirtualAddress:security.VirtualAddress + security.Size])
        if security.Size else b"")
    resources = directories[2]
    assert image.resource_entry == (resources.VirtualAddress, resources.Size)
    if resources.Size:
        # What pe.py refuses to read (a directory it finds malformed) is
        # its own rule; what it reads, pefile must read the same.
        other.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        listed = getattr(other, "DIRECTORY_ENTRY_RESOURCE", None)
        for kind in listed.entries if listed else []:
            for name in kind.directory.entries if _numbered_directory(kind) else []:
                for language in name.directory.entries if _numbered_directory(name) else []:
                    if language.id is None or not hasattr(language, "data"):
                        continue
                    entry = language.data.struct
                    try:
                        ours = image.resource(kind.id, name.id, language.id)
                    except pe.PeFormatError:
                        continue
                    assert ours == other.get_data(entry.OffsetToData, entry.Size)
    return image


def _numbered_directory(entry):
    return entry.id is not None and hasattr(entry, "directory")


# ------------------------------------------------------------------ signing

@dataclass(frozen=True)
class Identity:
    key: str                # PEM private key file, no password
    certificate: str        # PEM file of the signer's own certificate
    chain: str              # PEM file: the signer's then its issuer's, as signing carries them
    subject: str            # as the authenticode module shows a name: "CN=..., O=..."
    serial: int


@dataclass(frozen=True)
class Keys:
    folder: str
    vendor_ca: str              # PEM file of the vendor's root (RSA, no extended key usage)
    vendor: Identity            # RSA, issued by the vendor's root, code signing
    attacker: Identity          # EC, self-issued, code signing
    no_code_signing: Identity   # EC, issued by the vendor's root, TLS server only
    timestamps: Identity        # EC, self-issued, time stamping: a TSA nobody trusts
    vendor_timestamps: Identity  # RSA, issued by the vendor's root, time stamping
    expired: Identity           # EC, issued by the vendor's root, code signing, 2015 only
    future: Identity            # EC, issued by the vendor's root, code signing, from 2090
    vendor_again: Identity      # EC, the vendor's subject on another key, by the vendor's root
    vendor_crl: str             # PEM file: the vendor root's revocation list, revoking nothing


def _run(arguments, folder):
    result = subprocess.run(arguments, cwd=folder, capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "HOME": folder, "LC_ALL": "C"})
    if result.returncode != 0:
        raise RuntimeError(f"{arguments[0]} {arguments[1]} failed: {result.stderr.strip()}")
    return result.stdout


# The times the tests sign and stamp at: a day inside every certificate's
# validity but the dated ones', and a day of 2015, inside the expired
# certificate's.
SIGNING_TIME = 1700000000       # 2023-11-14
IN_2015 = 1430000000            # 2015-04-25

_LEAF = ["basicConstraints=critical,CA:false", "keyUsage=critical,digitalSignature"]
_CODE = _LEAF + ["extendedKeyUsage=codeSigning"]
_VENDOR = "/CN=Throwaway Vendor Code Signing/O=Throwaway Vendor"
# Validity periods, as openssl ca takes them. Fixed dates keep every
# certificate, and so every signature, the same length each run.
_LONG = ("20000101000000Z", "21000101000000Z")
_YEARS = ("20100101000000Z", "20491231235959Z")
# name: (subject, key, serial, issuer or None for self-issued, extensions, validity)
_IDENTITIES = {
    "vendor-ca": ("/CN=Throwaway Vendor Root/O=Throwaway Vendor", "rsa:2048", 0x10, None,
                  ["basicConstraints=critical,CA:true", "keyUsage=critical,keyCertSign,cRLSign",
                   "subjectKeyIdentifier=hash"], _LONG),
    "vendor": (_VENDOR, "rsa:2048", 0x1001, "vendor-ca", _CODE, _YEARS),
    "server": ("/CN=Throwaway Vendor Web Server/O=Throwaway Vendor", "ec", 0x1002,
               "vendor-ca", _LEAF + ["extendedKeyUsage=serverAuth"], _YEARS),
    "attacker": ("/CN=Throwaway Vendor Code Signing/O=Not The Vendor", "ec", 0x2001, None,
                 _CODE, _YEARS),
    "timestamps": ("/CN=Throwaway Timestamps", "ec", 0x3001, None,
                   _LEAF + ["extendedKeyUsage=critical,timeStamping"], _YEARS),
    "vendor-timestamps": ("/CN=Throwaway Vendor Timestamps/O=Throwaway Vendor", "rsa:2048",
                          0x1003, "vendor-ca",
                          _LEAF + ["extendedKeyUsage=critical,timeStamping"], _YEARS),
    "expired": ("/CN=Throwaway Vendor Code Signing 2015/O=Throwaway Vendor", "ec", 0x1004,
                "vendor-ca", _CODE, ("20150101000000Z", "20160101000000Z")),
    "future": ("/CN=Throwaway Vendor Code Signing 2090/O=Throwaway Vendor", "ec", 0x1005,
               "vendor-ca", _CODE, ("20900101000000Z", "20950101000000Z")),
    "vendor-again": (_VENDOR, "ec", 0x1006, "vendor-ca", _CODE, _YEARS),
}

# openssl ca, which alone of openssl 3.0's commands takes a validity
# period of given dates; its database is a throwaway.
_CA_CONFIG = """[ca]
default_ca = throwaway
[throwaway]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = anything
unique_subject = no
email_in_dn = no
[anything]
commonName = supplied
organizationName = optional
"""


def make_keys(folder):
    """Throwaway keys and certificates, made by openssl in `folder` unless
    an earlier call made them there. Serial numbers and validity periods
    are fixed, so that signatures made with them have the same length
    every run."""
    folder = str(folder)
    path = lambda name: os.path.join(folder, name)  # noqa: E731
    if not os.path.exists(path("made")):
        _run(["openssl", "ecparam", "-name", "prime256v1", "-out", path("p256.pem")], folder)
        with open(path("ca.cnf"), "w") as file:
            file.write(_CA_CONFIG)
        open(path("index.txt"), "w").close()
        os.makedirs(path("issued"), exist_ok=True)
        for name, (subject, key, serial, issuer, extensions, (start, end)) in \
                _IDENTITIES.items():
            _run(["openssl", "req", "-new", "-newkey",
                  "ec:" + path("p256.pem") if key == "ec" else key, "-nodes",
                  "-keyout", path(name + ".key"), "-out", path(name + ".csr"),
                  "-subj", subject], folder)
            with open(path(name + ".ext"), "w") as file:
                file.write("\n".join(extensions) + "\n")
            with open(path("serial"), "w") as file:
                file.write(f"{serial:04X}\n")
            signer = (["-cert", path(issuer + ".pem"), "-keyfile", path(issuer + ".key")]
                      if issuer else ["-selfsign", "-keyfile", path(name + ".key")])
            _run(["openssl", "ca", "-batch", "-config", path("ca.cnf"), *signer,
                  "-in", path(name + ".csr"), "-startdate", start, "-enddate", end,
                  "-extfile", path(name + ".ext"), "-notext", "-preserveDN",
                  "-out", path(name + ".pem")], folder)
            with open(path(name + "-chain.pem"), "w") as chain:
                for link in [name] + ([issuer] if issuer else []):
                    with open(path(link + ".pem")) as file:
                        chain.write(file.read())
        _run(["openssl", "ca", "-gencrl", "-config", path("ca.cnf"),
              "-cert", path("vendor-ca.pem"), "-keyfile", path("vendor-ca.key"),
              "-crl_lastupdate", "20230101000000Z", "-crl_nextupdate", "20240101000000Z",
              "-out", path("vendor-ca.crl")], folder)
        open(path("made"), "w").close()

    def identity(name):
        subject, _, serial, _, _, _ = _IDENTITIES[name]
        return Identity(path(name + ".key"), path(name + ".pem"), path(name + "-chain.pem"),
                        ", ".join(subject.strip("/").split("/")), serial)

    return Keys(folder=folder, vendor_ca=path("vendor-ca.pem"), vendor=identity("vendor"),
                attacker=identity("attacker"), no_code_signing=identity("server"),
                timestamps=identity("timestamps"),
                vendor_timestamps=identity("vendor-timestamps"), expired=identity("expired"),
                future=identity("future"), vendor_again=identity("vendor-again"),
                vendor_crl=path("vendor-ca.crl"))


@pytest.fixture(scope="session")
def signing_keys(tmp_path_factory):
    """The throwaway keys, made once a session however many test modules
    use this fixture (they import it)."""
    folder = tmp_path_factory.getbasetemp() / "keys"
    folder.mkdir(exist_ok=True)
    return make_keys(folder)


def sign(image, identity, folder, *, digest="sha256", nest=False, timestamp=None,
         stamped_at=SIGNING_TIME):
    """`image` signed by `identity` with osslsigncode, carrying its chain;
    with `nest`, the signature is added as a nested one of the image's
    primary. `timestamp` (an Identity with timeStamping usage) adds an
    RFC 3161 timestamp that it makes on the spot, of the time
    `stamped_at` (seconds since 1970)."""
    folder = str(folder)
    source, target = os.path.join(folder, "in.exe"), os.path.join(folder, "out.exe")
    with open(source, "wb") as file:
        file.write(image)
    if os.path.exists(target):
        os.unlink(target)
    extra = ["-nest"] if nest else []
    if timestamp is not None:
        extra += ["-TSA-certs", timestamp.chain, "-TSA-key", timestamp.key,
                  "-TSA-time", str(stamped_at)]
    _run(["osslsigncode", "sign", "-h", digest, "-certs", identity.chain, "-key", identity.key,
          "-time", str(SIGNING_TIME), *extra, "-in", source, "-out", target], folder)
    with open(target, "rb") as file:
        return file.read()


def signed_copies(image, keys, folder):
    """The image signed each way the readers' tests read, by name: by the
    vendor; dual-signed as vendors do for systems without SHA-2 support
    (a SHA-1 primary signature, which those systems read, and a SHA-256
    one nested in it); the attacker's signature with the vendor's nested
    inside; by a certificate without code-signing usage; timestamped (RFC
    3161) by the vendor's timestamp signer; and countersigned by it, as
    older timestamps were made."""
    vendor = sign(image, keys.vendor, folder)
    return {
        "vendor": vendor,
        "dual": sign(sign(image, keys.vendor, folder, digest="sha1"), keys.vendor, folder,
                     nest=True),
        "attacker, vendor nested": attach_nested(sign(image, keys.attacker, folder), vendor,
                                                 keys.vendor_ca, folder),
        "no code signing": sign(image, keys.no_code_signing, folder),
        "timestamped": sign(image, keys.vendor, folder, timestamp=keys.vendor_timestamps),
        "countersigned": countersigned(vendor, keys.vendor_timestamps, folder, at=IN_2015),
    }


def sign_bytes(data, identity, digest, folder):
    """A signature of `data` by `identity`'s key with `digest`, as a signer
    of signed attributes makes it (PKCS#1 v1.5 for RSA, ECDSA for EC)."""
    folder = str(folder)
    message, signature = os.path.join(folder, "message"), os.path.join(folder, "signature")
    with open(message, "wb") as file:
        file.write(data)
    _run(["openssl", "dgst", "-" + digest, "-sign", identity.key, "-out", signature, message],
         folder)
    with open(signature, "rb") as file:
        return file.read()


def der_certificate(pem_file, label="CERTIFICATE"):
    """The DER of the first certificate (or other `label`) of a PEM file."""
    with open(pem_file) as file:
        text = file.read()
    body = text.split(f"-----BEGIN {label}-----")[1].split(f"-----END {label}-----")[0]
    return base64.b64decode("".join(body.split()))


def attach_nested(image, signed_by_other, ca_file, folder):
    """`image` (signed) with the primary signature of `signed_by_other` (the
    same image signed by someone else, whose chain ends at `ca_file`, which
    osslsigncode checks first) attached as a nested signature."""
    folder = str(folder)
    paths = {name: os.path.join(folder, name) for name in ("in.exe", "other.exe",
                                                          "other.p7", "out.exe")}
    for name in ("other.p7", "out.exe"):
        if os.path.exists(paths[name]):
            os.unlink(paths[name])
    with open(paths["in.exe"], "wb") as file:
        file.write(image)
    with open(paths["other.exe"], "wb") as file:
        file.write(signed_by_other)
    _run(["osslsigncode", "extract-signature", "-in", paths["other.exe"],
          "-out", paths["other.p7"]], folder)
    _run(["osslsigncode", "attach-signature", "-nest", "-sigin", paths["other.p7"],
          "-CAfile", ca_file, "-in", paths["in.exe"], "-out", paths["out.exe"]], folder)
    with open(paths["out.exe"], "rb") as file:
        return file.read()


COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
_DIGEST_OIDS = {"sha1": "1.3.14.3.2.26", "sha256": "2.16.840.1.101.3.4.2.1"}
# The parts of a signature that tests change most, by name.
SIGNED_DATA = ("content", "*")
CERTIFICATES = SIGNED_DATA + ("certificates",)
SIGNER = SIGNED_DATA + ("signer_infos", 0)


def utc_time(seconds):
    """A UTCTime of `seconds` since 1970, as DER writes it."""
    return tlv(0x17, time.strftime("%y%m%d%H%M%SZ", time.gmtime(seconds)).encode())


def issuer_and_serial(certificate):
    """The IssuerAndSerialNumber that names a certificate (DER), as a
    signer names its own."""
    body = part(Tlv.parse(certificate), "tbs_certificate", kind="Certificate")
    return tlv(0x30, part(body, "issuer", kind="TBSCertificate").encode() +
               part(body, "serial_number", kind="TBSCertificate").encode())


def signature_algorithm(identity):
    """The signature algorithm a signer of `identity`'s key names: RSA
    (PKCS#1 v1.5) or ECDSA with SHA-256."""
    if oid("1.2.840.10045.2.1") in der_certificate(identity.certificate):
        return tlv(0x30, oid("1.2.840.10045.4.3.2"))
    return tlv(0x30, oid("1.2.840.113549.1.1.1") + tlv(0x05, b""))


def signer_info(identity, attributes, digest, folder):
    """A SignerInfo of version 1 by `identity` over the signed `attributes`
    (DER of each Attribute), sorted as DER sorts a SET OF."""
    attributes = b"".join(sorted(attributes))
    signature = sign_bytes(tlv(0x31, attributes), identity, digest, folder)
    return tlv(0x30, b"\x02\x01\x01" + issuer_and_serial(der_certificate(identity.certificate)) +
               tlv(0x30, oid(_DIGEST_OIDS[digest]) + tlv(0x05, b"")) + tlv(0xA0, attributes) +
               signature_algorithm(identity) + tlv(0x04, signature))


def countersigned(signed, identity, folder, at=SIGNING_TIME, digest="sha256"):
    """`signed` with a PKCS#9 countersignature of its primary signature by
    `identity`, of the time `at`, as Authenticode's older timestamps are
    made: its messageDigest is the digest of the signature value, and the
    countersigner's certificate is added to the signature's."""
    root = signature_root(certificate_table(signed))
    value = part(root, *SIGNER, "signature").contents
    info = signer_info(identity, [
        tlv(0x30, oid("1.2.840.113549.1.9.3") + tlv(0x31, oid("1.2.840.113549.1.7.1"))),
        tlv(0x30, oid("1.2.840.113549.1.9.5") + tlv(0x31, utc_time(at))),
        tlv(0x30, oid("1.2.840.113549.1.9.4") +
            tlv(0x31, tlv(0x04, hashlib.new(digest, value).digest())))], digest, folder)
    insert_part(root, SIGNER + ("unsigned_attrs",), Tlv.parse(
        tlv(0xA1, tlv(0x30, oid(COUNTER_SIGNATURE) + tlv(0x31, info)))))
    part(root, *CERTIFICATES).children.append(Tlv.parse(der_certificate(identity.certificate)))
    return replace_table(signed, win_certificate(root.encode()))


def signed_digest(signed, folder):
    """The image digests that osslsigncode reads from the signatures of
    `signed`, primary first, as (algorithm, bytes)."""
    folder = str(folder)
    target = os.path.join(folder, "verify.exe")
    with open(target, "wb") as file:
        file.write(signed)
    result = subprocess.run(["osslsigncode", "verify", "-in", target, "-ignore-timestamp"],
                            cwd=folder, capture_output=True, text=True,
                            env={"PATH": "/usr/bin:/bin", "HOME": folder, "LC_ALL": "C"})
    text = result.stdout
    found = re.findall(r"^Message digest algorithm\s*:\s*(\S+)\s*\n"
                       r"Current message digest\s*:\s*([0-9A-Fa-f]+)", text, re.M)
    if not found:
        raise RuntimeError("osslsigncode verify printed no digests:\n" + text + result.stderr)
    return [(algorithm.lower(), bytes.fromhex(digest)) for algorithm, digest in found]


def certificate_table(signed):
    """The bytes the certificate table's directory entry names."""
    offset, size = Layout(signed).security_entry(signed)
    return signed[offset:offset + size]


def replace_table(signed, table):
    """`signed` with its certificate table replaced by `table` and the
    directory entry's size set to its length."""
    layout = Layout(signed)
    offset, _ = layout.security_entry(signed)
    return put(signed[:offset] + table, layout.security_entry_at + 4, "I", len(table))


def win_certificate(signature, *, length=None, padding=None, after=b"", revision=0x0200,
                    kind=0x0002):
    """A certificate table of one WIN_CERTIFICATE entry (revision 2.0,
    PKCS#7 signed data unless given): its header, `signature` (DER), then
    `padding` (by default the zeros up to an 8-byte boundary), then
    `after`; dwLength is all of it unless `length` is given."""
    padding = bytes((-len(signature)) % 8) if padding is None else padding
    whole = 8 + len(signature) + len(padding) + len(after)
    return struct.pack("<IHH", whole if length is None else length, revision, kind) + \
        signature + padding + after


# ---------------------------------------------------------------------- DER

@dataclass
class Tlv:
    """A DER value: a tag and either the contents (primitive) or the values
    inside it (constructed). A tag of None stands for bytes written as they
    are, to put something that is not DER into a value."""
    tag: int
    contents: bytes = b""
    children: list = field(default=None)

    @classmethod
    def parse(cls, data):
        """The one value of `data`."""
        value, end = cls.read(data)
        if end != len(data):
            raise ValueError("bytes after the value")
        return value

    @classmethod
    def read(cls, data, at=0):
        """The value at `at` of `data` and the offset after it."""
        data = bytes(data)
        tag, first = data[at], data[at + 1]
        if first < 0x80:
            length, start = first, at + 2
        else:
            count = first & 0x7F
            length, start = int.from_bytes(data[at + 2:at + 2 + count], "big"), at + 2 + count
        end = start + length
        if first == 0x80 or end > len(data):
            raise ValueError("not a DER value")
        if not tag & 0x20:
            return cls(tag, data[start:end]), end
        children, offset = [], start
        while offset < end:
            child, offset = cls.read(data[:end], offset)
            children.append(child)
        return cls(tag, children=children), end

    @classmethod
    def raw(cls, encoded):
        return cls(None, encoded)

    def encode(self):
        if self.tag is None:
            return self.contents
        body = b"".join(c.encode() for c in self.children) if self.children is not None \
            else self.contents
        return tlv(self.tag, body)

    def find(self, predicate):
        """Every value inside (depth first, this one included) for which
        `predicate` holds."""
        found = [self] if predicate(self) else []
        for child in self.children or []:
            found += child.find(predicate)
        return found


def length_octets(length):
    if length < 0x80:
        return bytes([length])
    body = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, contents):
    """A DER value of a one-byte tag."""
    return bytes([tag]) + length_octets(len(contents)) + contents


def oid(dotted):
    """The DER of an OBJECT IDENTIFIER."""
    numbers = [int(n) for n in dotted.split(".")]
    body = bytearray()
    for number in [numbers[0] * 40 + numbers[1]] + numbers[2:]:
        chunk = [number & 0x7F]
        number >>= 7
        while number:
            chunk.append(0x80 | number & 0x7F)
            number >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, bytes(body))


# ------------------------------------------------- a signature's parts, by name

# The structures of a signature, each field as RFC 5652 (CMS), RFC 5280
# (X.509), RFC 3161 and Authenticode's document name it: (name, the tags
# it may be written with, what it holds, whether it may be left out). A
# kind "[n] X" is an EXPLICIT tag around one X; "X..." a SET OF or a
# SEQUENCE OF X; None, a value not looked into.
_TIME = {0x17, 0x18}
_ANY = None
_OPTIONAL = True
STRUCTURES = {
    "ContentInfo": [("content_type", {0x06}, None), ("content", {0xA0}, "[0] SignedData")],
    "SignedData": [
        ("version", {0x02}, None), ("digest_algorithms", {0x31}, "AlgorithmIdentifier..."),
        ("encap_content_info", {0x30}, "EncapsulatedContentInfo"),
        ("certificates", {0xA0}, "Certificate...", _OPTIONAL),
        ("crls", {0xA1}, "CertificateList...", _OPTIONAL),
        ("signer_infos", {0x31}, "SignerInfo...")],
    "EncapsulatedContentInfo": [("content_type", {0x06}, None),
                                ("content", {0xA0}, "[0] SpcIndirectDataContent", _OPTIONAL)],
    # An RFC 3161 timestamp token: SignedData of a TSTInfo, which an OCTET
    # STRING holds as DER.
    "TimeStampToken": [("content_type", {0x06}, None),
                       ("content", {0xA0}, "[0] TimeStampSignedData")],
    "TSTInfoContent": [("content_type", {0x06}, None),
                       ("content", {0xA0}, "[0] OCTET STRING", _OPTIONAL)],
    "SignerInfo": [
        ("version", {0x02}, None), ("sid", {0x30}, "IssuerAndSerialNumber"),
        ("digest_algorithm", {0x30}, "AlgorithmIdentifier"),
        ("signed_attrs", {0xA0}, "Attribute...", _OPTIONAL),
        ("signature_algorithm", {0x30}, "AlgorithmIdentifier"), ("signature", {0x04}, None),
        ("unsigned_attrs", {0xA1}, "Attribute...", _OPTIONAL)],
    "IssuerAndSerialNumber": [("issuer", {0x30}, None), ("serial_number", {0x02}, None)],
    "AlgorithmIdentifier": [("algorithm", {0x06}, None), ("parameters", _ANY, None, _OPTIONAL)],
    "Attribute": [("type", {0x06}, None), ("values", {0x31}, "Value...")],
    "SpcIndirectDataContent": [("data", {0x30}, "SpcAttributeTypeAndOptionalValue"),
                               ("message_digest", {0x30}, "DigestInfo")],
    "SpcAttributeTypeAndOptionalValue": [("type", {0x06}, None),
                                         ("value", _ANY, None, _OPTIONAL)],
    "DigestInfo": [("digest_algorithm", {0x30}, "AlgorithmIdentifier"),
                   ("digest", {0x04}, None)],
    "Certificate": [("tbs_certificate", {0x30}, "TBSCertificate"),
                    ("signature_algorithm", {0x30}, "AlgorithmIdentifier"),
                    ("signature_value", {0x03}, None)],
    "TBSCertificate": [
        ("version", {0xA0}, "[0] INTEGER", _OPTIONAL), ("serial_number", {0x02}, None),
        ("signature", {0x30}, "AlgorithmIdentifier"), ("issuer", {0x30}, None),
        ("validity", {0x30}, "Validity"), ("subject", {0x30}, None),
        ("subject_public_key_info", {0x30}, None),
        ("issuer_unique_id", {0x81}, None, _OPTIONAL),
        ("subject_unique_id", {0x82}, None, _OPTIONAL),
        ("extensions", {0xA3}, "[3] Extension...", _OPTIONAL)],
    "Validity": [("not_before", _TIME, None), ("not_after", _TIME, None)],
    "Extension": [("extn_id", {0x06}, None), ("critical", {0x01}, None, _OPTIONAL),
                  ("extn_value", {0x04}, None)],
    "TSTInfo": [
        ("version", {0x02}, None), ("policy", {0x06}, None),
        ("message_imprint", {0x30}, "MessageImprint"), ("serial_number", {0x02}, None),
        ("gen_time", {0x18}, None), ("accuracy", {0x30}, None, _OPTIONAL),
        ("ordering", {0x01}, None, _OPTIONAL), ("nonce", {0x02}, None, _OPTIONAL),
        ("tsa", {0xA0}, None, _OPTIONAL), ("extensions", {0xA1}, None, _OPTIONAL)],
    "MessageImprint": [("hash_algorithm", {0x30}, "AlgorithmIdentifier"),
                       ("hashed_message", {0x04}, None)],
}
# What an attribute's values are, by its type; an attribute of a signer's
# is found by its type, e.g. SIGNER + ("unsigned_attrs", COUNTER_SIGNATURE).
ATTRIBUTE_VALUES = {
    "1.3.6.1.4.1.311.2.4.1": "ContentInfo",        # a nested signature
    "1.3.6.1.4.1.311.3.3.1": "TimeStampToken",
    COUNTER_SIGNATURE: "SignerInfo",
}


STRUCTURES["TimeStampSignedData"] = [
    ("encap_content_info", {0x30}, "TSTInfoContent") if field[0] == "encap_content_info"
    else field for field in STRUCTURES["SignedData"]]


def signature_root(table):
    """The signature (a ContentInfo) of a certificate table's one entry."""
    return Tlv.read(table, 8)[0]


def _step(node, kind, step, absent=False):
    """(the value at `step` inside `node` of `kind`, its kind, the value
    whose children hold it, its index there). With `absent`, a field left
    out gives None and the index it would have."""
    if kind and kind.startswith("["):                 # an EXPLICIT tag around one value
        inner = kind.split(" ", 1)[1]
        if step == "*":                               # the value itself
            return node.children[0], inner, node, 0
        return _step(node.children[0], inner, step, absent)
    if kind and kind.endswith("..."):                 # a SET OF or SEQUENCE OF
        element = kind[:-3]
        if isinstance(step, int):
            return node.children[step], element, node, step
        if element == "Attribute":                    # an attribute, by its type
            [index] = [i for i, child in enumerate(node.children)
                       if child.children[0].encode() == oid(step)]
            return node.children[index], "Attribute " + step, node, index
        raise KeyError(f"{step} in {kind}")
    if kind and kind.startswith("Attribute ") and step == "values":
        values = ATTRIBUTE_VALUES.get(kind.split(" ", 1)[1], "Value")
        return node.children[1], values + "...", node, 1
    index = 0
    for name, tags, holds, *optional in STRUCTURES[kind.split(" ", 1)[0]]:
        present = index < len(node.children) and (tags is None or
                                                  node.children[index].tag in tags)
        if name == step:
            if present:
                return node.children[index], holds, node, index
            if absent and optional:
                return None, holds, node, index
            raise KeyError(f"{kind} has no {step}")
        if present:
            index += 1
        elif not optional:
            raise KeyError(f"{kind} has no {name}")
    raise KeyError(f"{kind} has no field {step}")


def _place(root, path, kind, absent=False):
    """(the value at `path`, the value whose children hold it, its index)."""
    node, container, index = root, None, None
    for step in path:
        node, kind, container, index = _step(node, kind, step, absent)
    return node, container, index


def part(root, *path, kind="ContentInfo"):
    """The value at `path` inside `root`, a value of `kind` (a
    signature's ContentInfo unless said): names of fields, indices into a
    SET OF or SEQUENCE OF, an attribute's type among attributes, and "*"
    for the one value an EXPLICIT tag holds (a name steps through it)."""
    return _place(root, path, kind)[0]


def _tlv(value):
    return value if isinstance(value, Tlv) else Tlv.parse(value)


def replace_part(root, path, value, kind="ContentInfo"):
    """`value` (a Tlv, or DER) in place of the value at `path`."""
    _, container, index = _place(root, path, kind)
    container.children[index] = _tlv(value)


def remove_part(root, path, kind="ContentInfo"):
    _, container, index = _place(root, path, kind)
    del container.children[index]


def insert_part(root, path, value, after=True, kind="ContentInfo"):
    """`value` (a Tlv, or DER) after the value at `path`, or before it; or,
    when `path` names an optional field left out, where that field goes."""
    node, container, index = _place(root, path, kind, absent=True)
    container.children.insert(index + 1 if after and node is not None else index, _tlv(value))
