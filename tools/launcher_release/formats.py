"""The names and values that the evidence's writer and its readers share."""
import re
import urllib.parse

STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://slsa.dev/provenance/v1"
# This project's build, run by the vendor's own CMake on the vendor's own
# machine: no hosted build platform vouches for it.
BUILD_TYPE = "urn:site-launcher:build:cmake:v1"
BUILDER_ID = "urn:site-launcher:builder:local-cmake"
PROJECT = "site-launcher"
ORIGINATOR = "The site-launcher project"
LICENSE = "BSL-1.0"
BUILD_TYPES = ("", "Debug", "Release", "RelWithDebInfo", "MinSizeRel")
# The build options recorded for each launcher, as the build settles them.
OPTION_NAMES = ("compileOptions", "compileDefinitions", "linkOptions",
                "imageCompileOptions", "imageCompileDefinitions")
GLOBAL_FLAGS = ("cxxFlags", "cxxFlagsForBuildType", "linkerFlags", "linkerFlagsForBuildType")

PROVENANCE = "provenance.intoto.json"
ENVELOPE = "provenance.dsse.json"
SBOM = "sbom.cdx.json"
SUMS = "SHA256SUMS"

HEX64 = re.compile(r"[0-9a-f]{64}")
HEX128 = re.compile(r"[0-9a-f]{128}")
COMMIT = re.compile(r"[0-9a-f]{40}")
TARGET = re.compile(r"[A-Za-z0-9_.+-]+")
DEBIAN_PURL = re.compile(r"pkg:deb/debian/([a-z0-9][a-z0-9+.-]*)@([A-Za-z0-9.%_~-]+)"
                         r"(\?arch=[a-z0-9-]+)?")


def debian_purl(package, version, architecture):
    """A package URL for a Debian package."""
    return (f"pkg:deb/debian/{package}@{urllib.parse.quote(version, safe='')}"
            f"?arch={architecture}")
