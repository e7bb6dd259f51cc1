"""The names and values that the evidence's writer and its readers share."""
import hashlib
import json
import re
import urllib.parse
import uuid
from typing import Any

STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://slsa.dev/provenance/v1"
# This project's build, run by the vendor's own CMake on the vendor's own
# machine: no hosted build platform vouches for it. Each is named by the
# address of the page that describes it where one is known
# (documentation_address), and by these names where none is.
BUILD_TYPE = "urn:site-launcher:build:cmake:v1"
BUILDER_ID = "urn:site-launcher:builder:local-cmake"
# The page, in the source, that describes both, and its two sections. The
# build type's section is versioned: a build that reads its parameters
# otherwise gets a section of its own, and this one stays.
DOCUMENTATION_PAGE = "docs/release-evidence.md"
BUILD_TYPE_SECTION = "the-build-type-v1"
BUILDER_SECTION = "the-builder"
# How each forge shows a file of the repository's default branch (HEAD),
# for the forges whose form is known; a repository elsewhere gets no page
# address. Not the commit's: a build type and a builder are the same for
# every release.
FORGE_FILE_PATHS = {"github.com": "/blob/HEAD/", "gitlab.com": "/-/blob/HEAD/"}
PROJECT = "site-launcher"
# This project's version, as its CMakeLists.txt gives it (a test holds the
# two together): the version of its code in a launcher.
PROJECT_VERSION = "1.0.0"
# The namespace of this project's names in annotations and properties.
NAMESPACE = "site-launcher:"
ORIGINATOR = "The site-launcher project"
LICENSE = "BSL-1.0"
BUILD_TYPES = ("", "Debug", "Release", "RelWithDebInfo", "MinSizeRel")
# The build options recorded for each launcher, as the build settles them.
OPTION_NAMES = ("compileOptions", "compileDefinitions", "linkOptions",
                "imageCompileOptions", "imageCompileDefinitions")
GLOBAL_FLAGS = ("cxxFlags", "cxxFlagsForBuildType", "linkerFlags", "linkerFlagsForBuildType")

SBOM_PREDICATE_TYPE = "https://cyclonedx.org/bom"
# What each package the provenance names did for the build.
ROLES = ("toolchain", "signing", "evidence")

# The names the verifier gives the launcher it rebuilds: nothing the
# evidence says becomes a name of the rebuild's.
REBUILD_TARGET = "launcher"
REBUILD_FILE_NAME = "launcher.exe"
REBUILD_ICON_NAME = "icon.png"

PROVENANCE = "provenance.intoto.json"
ENVELOPE = "provenance.dsse.json"
SBOM = "sbom.cdx.json"
SBOM_ENVELOPE = "sbom.dsse.json"
SUMS = "SHA256SUMS"
SUMS_SIGNATURE = "SHA256SUMS.sig"
# The launchers' licence as the release ships it, under a name of its own
# that a vendor's own LICENSE beside it cannot replace.
LICENSE_FILE = "site-launcher-LICENSE.txt"

HEX64 = re.compile(r"[0-9a-f]{64}")
# A count in a signed index: ASCII digits alone (str.isdigit takes "²",
# which int() refuses).
COUNT = re.compile(r"[0-9]{1,20}")
HEX128 = re.compile(r"[0-9a-f]{128}")
COMMIT = re.compile(r"[0-9a-f]{40}")
TARGET = re.compile(r"[A-Za-z0-9_.+-]+")
# One of a vendor's flags as the evidence may hold it: the build's rules
# (cmake/SettingRules.cmake) say which; none holds a space or a ";".
FLAG = re.compile(r"-[A-Za-z0-9_.+=-]+")
DEBIAN_PURL = re.compile(r"pkg:deb/debian/([a-z0-9]([a-z0-9.-]|%2B)*)@([A-Za-z0-9.%_~:-]+)"
                         r"\?arch=[a-z0-9-]+(&distro=[a-z0-9.-]+)?")
# A Debian package's name and version, as dpkg gives them.
DEBIAN_NAME = re.compile(r"[a-z0-9][a-z0-9+.-]*")
DEBIAN_VERSION = re.compile(r"([0-9]+:)?[A-Za-z0-9.+~-]+")
DEBIAN_ARCHITECTURE = re.compile(r"[a-z0-9][a-z0-9-]*")
_DEBIAN_PURL_PARTS = re.compile(r"pkg:deb/debian/([a-z0-9](?:[a-z0-9.-]|%2B)*)@([A-Za-z0-9.%_~:-]+)"
                                r"\?arch=([a-z0-9-]+)(?:&distro=([a-z0-9.-]+))?")
# A .deb's path in a Debian archive, as a package index gives it.
DEB_FILE = re.compile(r"pool/[A-Za-z0-9+.~_-]+(/[A-Za-z0-9+.~_-]+)*\.deb")
HTTPS_URL = re.compile(r"https://[A-Za-z0-9._~!$&'()*+,;=%:\[\]-]+([/?#][A-Za-z0-9._~:/?#\[\]@!$&'()*+,;=%-]*)?")
EMAIL = re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+")
PINNED_SOURCE = re.compile(r"git\+https://[A-Za-z0-9._~:/?\[\]@!$&'()*+,;=%-]+@[0-9a-f]{40}")
# One character of a canonical part: unreserved, or a percent-encoded byte.
_PART = r"([A-Za-z0-9._~-]|%[0-9A-F]{2})"
# A relative address of a file: no scheme, no query or fragment.
RELATIVE_REFERENCE = re.compile(rf"{_PART}+(/{_PART}+)*")
GENERIC_PURL = re.compile(rf"pkg:generic/(({_PART}|:)+/)?({_PART}|:)+(@({_PART}|:)+)?"
                          r"(\?checksum=sha256:(?P<sha256>[0-9a-f]{64}))?")
SOURCE_URI = re.compile(r"git\+https://[A-Za-z0-9._~:/?#\[\]@!$&'()*+,;=%-]+")


def purl_part(text: str) -> str:
    """A part of a package URL in its canonical form: every character but
    letters, digits, ".-_~" and ":" percent-encoded, as UTF-8. (An epoch's
    ":" stays as it is, and a "+" is always "%2B", in a name as in a
    version.)"""
    return urllib.parse.quote(text, safe=":")


def parse_debian_purl(purl: str) -> tuple[str, str, str, str | None] | None:
    """(name, version, architecture, distribution or None) of a Debian
    package URL of the form DEBIAN_PURL, its parts decoded; None when it is
    not of that form or a part is not a Debian name, version or
    architecture once decoded."""
    match = _DEBIAN_PURL_PARTS.fullmatch(purl)
    if not match:
        return None
    name, version, architecture = (urllib.parse.unquote(part) for part in match.groups()[:3])
    distribution = match.group(4)
    if distribution is not None:
        distribution = urllib.parse.unquote(distribution)
    if not (DEBIAN_NAME.fullmatch(name) and DEBIAN_VERSION.fullmatch(version) and
            DEBIAN_ARCHITECTURE.fullmatch(architecture)):
        return None
    return name, version, architecture, distribution


def debian_purl(package: str, version: str, architecture: str,
                distribution: str | None = None) -> str:
    """A package URL for a Debian package of the given release (its
    codename, as the package URL's distro qualifier)."""
    return (f"pkg:deb/debian/{purl_part(package)}@{purl_part(version)}"
            f"?arch={purl_part(architecture)}" +
            (f"&distro={purl_part(distribution)}" if distribution else ""))


def generic_purl(name: str, version: str | None = None, sha256: str | None = None) -> str:
    """A package URL of the generic type, for what no package manager
    ships: a file by its name, version and digest, or a release by its
    name and version."""
    return (f"pkg:generic/{purl_part(name)}" +
            (f"@{purl_part(version)}" if version else "") +
            (f"?checksum=sha256:{sha256}" if sha256 else ""))


def file_address(path: str) -> str:
    """A relative address of a file of the release, from the folder of the
    document that names it: each "/"-separated part percent-encoded."""
    return "/".join(urllib.parse.quote(part, safe="") for part in path.split("/"))


def launcher_address(file_name: str, download_url: str = "") -> str:
    """Where a launcher is in its release: from the release's top folder
    (where the SBOM is), or, where the release is offered
    (SITE_LAUNCHER_DOWNLOAD_URL, the folder its files are published in),
    the absolute address there."""
    relative = file_address("bin/" + file_name)
    return urllib.parse.urljoin(download_url, relative) if download_url else relative


def debian_source_address(source: str, version: str) -> str:
    """Where Debian's sources of a source package's version are browsed."""
    return (f"https://sources.debian.org/src/{urllib.parse.quote(source, safe='')}/"
            f"{urllib.parse.quote(version, safe=':~')}/")


def release_purl(vendor: str, name: str, version: str) -> str:
    """The release's package URL: the generic type, the vendor as its
    namespace, so that no two vendors' releases, nor two versions of one,
    share one."""
    return (f"pkg:generic/{purl_part(vendor)}/{purl_part(name)}" +
            (f"@{purl_part(version)}" if version else ""))


def pinned_source(repository: str, commit: str) -> str:
    """The source at the commit built: its repository and the commit, as
    git+<repository>@<commit>."""
    return f"{source_uri(repository)}@{commit}"


def documentation_address(repository: str | None, commit: str | None, folder: str,
                          section: str) -> str | None:
    """The https address of a section of this project's page on the
    evidence, as the repository's forge shows it; None for a forge whose
    form is unknown, or without a repository, or without a commit (a source
    the repository does not hold)."""
    if not repository or not commit:
        return None
    match = re.fullmatch(r"https://([^/?#]+)(/[^?#]*?)(\.git)?/?", repository)
    if not match or match.group(1).lower() not in FORGE_FILE_PATHS or \
            match.group(2).count("/") < 2:
        return None
    page = (folder + "/" if folder else "") + DOCUMENTATION_PAGE
    return (f"https://{match.group(1)}{match.group(2)}"
            f"{FORGE_FILE_PATHS[match.group(1).lower()]}{file_address(page)}#{section}")


# The namespace of the SBOMs' serial numbers (a name-based UUID).
SERIAL_NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "urn:site-launcher:sbom")


def canonical_json(document: Any) -> bytes:
    """The JSON Canonicalization Scheme's form (RFC 8785) of a document of
    strings, whole numbers, lists and objects: keys sorted, no spaces, only
    what must be escaped escaped."""
    return json.dumps(document, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False).encode("utf-8")


def content_serial(document: dict[str, Any]) -> str:
    """An SBOM's serial number, from everything else it holds: the SHA-256
    of its canonical form without "serialNumber", as the name of a UUID
    (version 5) in SERIAL_NAMESPACE. Any change of content gives another;
    the same content, the same one."""
    body = {key: value for key, value in document.items() if key != "serialNumber"}
    digest = hashlib.sha256(canonical_json(body)).hexdigest()
    return "urn:uuid:" + str(uuid.uuid5(SERIAL_NAMESPACE, digest))


def source_uri(repository: str) -> str:
    """The provenance's uri of a git repository at an https address."""
    return "git+" + repository


# Sharp s, final sigma, zero-width joiner and non-joiner: IDNA 2003 maps
# them away ("straße" becomes "strasse"), IDNA 2008 keeps them.
IDNA_DEVIATIONS = "\u00df\u03c2\u200c\u200d"


def ascii_address(address: str) -> str:
    """The ASCII form of an https address that holds other characters: its
    host in IDNA (punycode), the rest percent-encoded as UTF-8; "" when
    the host has no IDNA form, or when it holds a character that IDNA 2003
    (Python's codec) and today's browsers (IDNA 2008, UTS #46) encode
    differently: there the two would name different hosts. The build's
    address rules offer it as what to write instead."""
    scheme, _, rest = address.partition("://")
    authority, slash, tail = rest.partition("/")
    host, colon, port = authority.rpartition(":") if ":" in authority else (authority, "", "")
    if any(c in host for c in IDNA_DEVIATIONS):
        return ""
    try:
        labels = [label.encode("idna").decode("ascii") for label in host.split(".")]
    except UnicodeError:
        return ""
    # Only what is not ASCII is escaped: the address's own %XX, & and = stay.
    # A byte that is not UTF-8 arrives as a lone surrogate, and goes out as
    # its own %XX.
    tail = urllib.parse.quote(tail, safe="".join(chr(c) for c in range(0x21, 0x7F)),
                              errors="surrogateescape")
    return f"{scheme}://{'.'.join(labels)}{colon}{port}{slash}{tail}"
