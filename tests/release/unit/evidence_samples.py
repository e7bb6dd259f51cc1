"""Evidence of a made-up release, written by the evidence writer itself, for
the readers' and the trust rules' tests to start from."""
import copy
import hashlib

from launcher_release import evidence

COMMIT = "0123456789abcdef0123456789abcdef01234567"
UNSIGNED = b"MZ the unsigned image"
SIGNED = b"MZ the signed image"


def launcher(target="reader", signed=False):
    return {
        "target": target,
        "site_address": "https://reader.example.org/",
        "product_name": "Example Reader",
        "company_name": "Reader Software GmbH",
        "contact": "security@reader.example.org",
        "file_name": f"Open {target}.exe",
        "icon_file": "resources/icon.png",
        "icon_from_this_project": True,
        "icon_sha256": hashlib.sha256(b"icon").hexdigest(),
        "options": {"compileOptions": ["-Oz", "-mguard=cf"], "linkOptions": ["-Wl,--guard-cf"]},
        "sha256": hashlib.sha256(UNSIGNED).hexdigest(),
        "signed_sha256": hashlib.sha256(SIGNED).hexdigest() if signed else None,
        "shipped_sha256": hashlib.sha256(SIGNED if signed else UNSIGNED).hexdigest(),
        "shipped_sha512": hashlib.sha512(SIGNED if signed else UNSIGNED).hexdigest(),
        "code": CODE,
        "project_version": "1.0.0",
    }


# What a launcher's code check found: its code's origins.
CODE = {"codeBytes": 1000, "paddingBytes": 10,
        "twin": {"movedBy": 56, "referencesMoved": 3},
        "origins": {"site-launcher": {"bytes": 690, "files": {"./launcher/launch.cc": 690}},
                    "g++-mingw-w64-x86-64-posix": {"bytes": 300, "files": {
                        "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++/bits/"
                        "basic_string.h": 300}}}}


BUILD = {"build_type": "Release", "cxx_flags": "", "cxx_flags_for_build_type": "-O3 -DNDEBUG",
         "linker_flags": "-fuse-ld=lld", "linker_flags_for_build_type": "",
         "release_name": "site-launcher", "release_version": "1.0.0",
         "release_file": "site-launcher-1.0.0-win64", "vendor_contact": "",
         "source_repository": "https://github.com/reader-software/site-launcher.git",
         "download_url": "https://downloads.example.org/reader/", "link_timestamp": "1767225600"}
PACKAGES = [
    {"name": "clang-19", "version": "1:19.1.7-3", "role": "toolchain",
     "uri": "pkg:deb/debian/clang-19@1:19.1.7-3?arch=amd64&distro=bookworm",
     "deb": {"sha256": hashlib.sha256(b"clang-19 deb").hexdigest(),
             "file": "pool/main/l/llvm-toolchain-19/clang-19_19.1.7-3_amd64.deb"}},
    {"name": "lld-19", "version": "1:19.1.7-3", "role": "toolchain",
     "uri": "pkg:deb/debian/lld-19@1:19.1.7-3?arch=amd64&distro=bookworm",
     "deb": {"sha256": hashlib.sha256(b"lld-19 deb").hexdigest(),
             "file": "pool/main/l/llvm-toolchain-19/lld-19_19.1.7-3_amd64.deb"}},
    {"name": "g++-mingw-w64-x86-64-posix", "version": "12.2.0-14+deb12u1+25.2+b1",
     "role": "toolchain", "architecture": "amd64", "source": "gcc-mingw-w64",
     "source_version": "25.2",
     "uri": "pkg:deb/debian/g%2B%2B-mingw-w64-x86-64-posix@12.2.0-14%2Bdeb12u1%2B25.2%2Bb1"
            "?arch=amd64&distro=bookworm",
     "deb": {"sha256": hashlib.sha256(b"g++ deb").hexdigest(),
             "file": "pool/main/g/gcc-mingw-w64/"
                     "g++-mingw-w64-x86-64-posix_12.2.0-14+deb12u1+25.2+b1_amd64.deb"}},
    {"name": "python3.11-minimal", "version": "3.11.2-6", "role": "evidence",
     "uri": "pkg:deb/debian/python3.11-minimal@3.11.2-6?arch=amd64&distro=bookworm",
     "deb": None},
]
TOOLS = {"compiler": "Debian clang version 19.1.7", "cmake": "3.25.1"}
SOURCE = {"commit": COMMIT, "folder": "", "changed": False}


def statement(launchers=None, build=BUILD, source=SOURCE):
    launchers = launchers or [launcher()]
    return evidence.statement(launchers, build, source, PACKAGES, TOOLS)


def sbom(launchers=None, build=BUILD, source=SOURCE,
         timestamp=("2026-01-01T00:00:00Z", "commit")):
    launchers = launchers or [launcher()]
    return evidence.sbom(launchers, build, source, timestamp, PACKAGES)


def sbom_statement(document, launchers):
    return evidence.sbom_statement(document, [(launcher["file_name"],
                                               {"sha256": launcher["shipped_sha256"]})
                                              for launcher in launchers])


def edited(document, edit):
    changed = copy.deepcopy(document)
    edit(changed)
    return changed
