"""The launcher built again: from a source folder the verifier wrote, into
a build folder inside its private folder, with the claimed settings and
the commit's own flags, in an environment made of fixed values only.

Every step runs in the sandbox (sandbox.py): the commit's CMake code is
code of the release's choosing even when the user trusts its commit. The
verifier keeps the limits outside it: the whole rebuild has a time limit
(--rebuild-timeout) and is ended at it, and its output is read as it
comes and kept only to its last 64 KiB.
The settings reach CMake in a JSON file, which an initial-cache script of
the verifier's reads with string(JSON): no value passes through CMake's
argument parsing, which would take quotes off, split at semicolons or
read `-D` text as more options. The build's own names (the target, the
file name, the icon's) are the verifier's; nothing the evidence says
becomes a path.
"""
import json
import os
import time

from . import claims, documents, formats, processes
from .errors import Kind, Refusal
from .sandbox import Sandbox
from .workspace import Workspace

TOOLCHAIN_FILE = ("cmake", "mingw-w64-x86_64.cmake")
# The names the verifier gives the rebuild.
TARGET = formats.REBUILD_TARGET
FILE_NAME = formats.REBUILD_FILE_NAME
ICON_NAME = formats.REBUILD_ICON_NAME
# How long a rebuild may take, configure and build, by default: many times
# what this project's takes, and an end for a commit whose code never ends.
DEFAULT_TIMEOUT = 15 * 60

_INITIAL_CACHE = """\
# Written by verify-release: the settings of the launcher to rebuild, read
# from the JSON file beside this script, so that no value passes through
# CMake's argument parsing.
file(READ "${CMAKE_CURRENT_LIST_DIR}/settings.json" _verify_settings)
string(JSON _verify_count LENGTH "${_verify_settings}")
math(EXPR _verify_last "${_verify_count} - 1")
foreach(_verify_index RANGE ${_verify_last})
  string(JSON _verify_name MEMBER "${_verify_settings}" ${_verify_index})
  string(JSON _verify_value GET "${_verify_settings}" "${_verify_name}")
  set("${_verify_name}" "${_verify_value}" CACHE STRING "" FORCE)
endforeach()
"""


class Rebuilt:
    def __init__(self, data: bytes, statement: claims.Statement) -> None:
        self.data = data                  # the rebuilt executable's bytes
        self.statement = statement        # the rebuild's own provenance, parsed


def settings(claim: claims.Statement, launcher: claims.Launcher,
             icon: str) -> dict[str, str]:
    """The cache settings of the rebuild: the claimed values, the
    verifier's names, and no signing."""
    return {
        "CMAKE_BUILD_TYPE": claim.build_type,
        "BUILD_TESTING": "OFF",
        "SITE_ADDRESS": launcher.site_address,
        "PRODUCT_NAME": launcher.product_name,
        "COMPANY_NAME": launcher.company_name,
        "ICON_FILE": icon,
        "FILE_NAME": FILE_NAME,
        # A list, as CMake keeps one: no flag holds a ";" (formats.FLAG).
        "FLAGS": ";".join(launcher.flags),
        "SITE_LAUNCHER_VENDOR_CONTACT": launcher.contact,
        "SITE_LAUNCHER_SOURCE_REPOSITORY": claim.source_repository,
        "SITE_LAUNCHER_DOWNLOAD_URL": claim.download_url,
        **{"SITE_LAUNCHER_SIGN_" + name: "" for name in _SIGNING},
        # A commit from before the build took the module's names reads only
        # the short ones; today's takes them too, as the same values.
        "LAUNCHER_FILE_NAME": FILE_NAME,
        "VENDOR_CONTACT": launcher.contact,
        "SOURCE_REPOSITORY": claim.source_repository,
        "DOWNLOAD_URL": claim.download_url,
        **{"SIGN_" + name: "" for name in _SIGNING},
    }


_SIGNING = ("PKCS12", "CERT", "KEY", "PKCS11_URI", "PKCS11_MODULE", "PASSWORD_FILE",
            "PASSWORD_ENV", "TIMESTAMP_URL")


def write_initial_cache(folder: str, values: dict[str, str]) -> str:
    """The initial-cache script (for cmake -C) that sets `values`, and the
    JSON file it reads them from, in a new `folder`; gives the script."""
    os.makedirs(folder)
    with open(os.path.join(folder, "settings.json"), "w", encoding="utf-8") as file:
        json.dump(values, file, ensure_ascii=False)
    script = os.path.join(folder, "initial-cache.cmake")
    with open(script, "w", encoding="utf-8") as file:
        file.write(_INITIAL_CACHE)
    return script


def rebuild(source: str, values: dict[str, str], work: Workspace, confinement: Sandbox,
            timeout: float = DEFAULT_TIMEOUT, source_date_epoch: int | None = None) -> Rebuilt:
    """Configures and builds `source` in the rebuild's folder with the
    cache `values` and, when the claim gives one, the link timestamp as
    SOURCE_DATE_EPOCH (the scratch copy is in no commit, whose time the
    build would take), each step run by `confinement` (a sandbox.Sandbox),
    the whole within `timeout` seconds; gives the executable and the
    rebuild's own statement, read from the held private folder `work`
    without following any link the build made. The build's output is
    kept only to its last lines, for the report of a rebuild that
    failed."""
    # Found as the rebuild finds it: on this machine, or in the made root.
    cmake = confinement.find("cmake")
    folder = confinement.folder
    home = confinement.writable("home")
    build = confinement.writable("build")
    initial_cache = write_initial_cache(os.path.join(folder, "initial-cache"), values)
    # git, run by the commit's evidence writer, must not find a repository
    # above the rebuild's folder and call the scratch copy a commit of it.
    environment = processes.fixed_environment(home, GIT_CEILING_DIRECTORIES=folder,
                                              GIT_CONFIG_NOSYSTEM="1",
                                              GIT_CONFIG_GLOBAL=os.devnull)
    if source_date_epoch is not None:
        environment["SOURCE_DATE_EPOCH"] = str(int(source_date_epoch))
    generator = ["-G", "Ninja"] if confinement.has("ninja") else []
    steps = [[cmake, "-S", source, "-B", build, *generator,
              "--toolchain", os.path.join(source, *TOOLCHAIN_FILE),
              "-C", initial_cache],
             [cmake, "--build", build]]
    deadline = time.monotonic() + timeout
    for step in steps:
        try:
            status, output = confinement.run(step, environment,
                                             max(1.0, deadline - time.monotonic()))
        except processes.TimedOut:
            raise Refusal(Kind.TOOLCHAIN, f"the rebuild did not end within {timeout} seconds "
                                          "(--rebuild-timeout); it was ended") from None
        if status != 0:
            raise Refusal(Kind.TOOLCHAIN, "the rebuild failed", log=output.splitlines()[-40:])
    work.check()
    built = [*confinement.parts, "build"]
    data = work.read([*built, "bin", FILE_NAME], documents.MAX_EXECUTABLE_BYTES,
                     "the rebuilt launcher", Kind.TOOLCHAIN)
    document = documents.load_json(work.read(
        [*built, "release", formats.PROVENANCE], documents.MAX_DOCUMENT_BYTES,
        "the rebuild's provenance", Kind.TOOLCHAIN), "the rebuild's provenance")
    # The scratch copy of the source is in no commit.
    statement = claims.parse_statement(document, "the rebuild's provenance",
                                       require_commit=False)
    if len(statement.launchers) != 1:
        raise Refusal(Kind.SOURCE, f"the commit's build made {len(statement.launchers)} "
                                   "launchers, not one")
    return Rebuilt(data, statement)

