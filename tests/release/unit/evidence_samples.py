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
        "file_name": f"Open {target}.exe",
        "icon_file": "resources/icon.png",
        "icon_from_this_project": True,
        "icon_sha256": hashlib.sha256(b"icon").hexdigest(),
        "options": {"compileOptions": ["-Oz", "-mguard=cf"], "linkOptions": ["-Wl,--guard-cf"]},
        "sha256": hashlib.sha256(UNSIGNED).hexdigest(),
        "signed_sha256": hashlib.sha256(SIGNED).hexdigest() if signed else None,
        "shipped_sha256": hashlib.sha256(SIGNED if signed else UNSIGNED).hexdigest(),
        "shipped_sha512": hashlib.sha512(SIGNED if signed else UNSIGNED).hexdigest(),
    }


BUILD = {"build_type": "Release", "cxx_flags": "", "cxx_flags_for_build_type": "-O3 -DNDEBUG",
         "linker_flags": "-fuse-ld=lld", "linker_flags_for_build_type": ""}
PACKAGES = {"clang-19": ("1:19.1.7-3", "amd64"), "lld-19": ("1:19.1.7-3", "amd64")}
TOOLS = {"compiler": "Debian clang version 19.1.7", "cmake": "3.25.1"}


def statement(launchers=None):
    launchers = launchers or [launcher()]
    return evidence.statement(launchers, BUILD, COMMIT, "", False, PACKAGES, TOOLS)


def sbom(launchers=None):
    launchers = launchers or [launcher()]
    return evidence.sbom(launchers, "site-launcher", "1.0.0", "Reader Software GmbH", COMMIT,
                         "2026-01-01T00:00:00Z", PACKAGES)


def edited(document, edit):
    changed = copy.deepcopy(document)
    edit(changed)
    return changed
