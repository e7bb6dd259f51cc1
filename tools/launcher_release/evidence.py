"""Writes the release evidence for the launchers of a build: the SLSA
provenance (an in-toto statement), its DSSE envelope when the build signs,
a CycloneDX SBOM, and SHA256SUMS. The build runs it (tools/release-evidence)
after every launcher is linked and signed.

Nothing written names a folder of the build machine, and the only time is
the SBOM's, which is the commit's (or SOURCE_DATE_EPOCH's).
"""
import argparse
import datetime
import os
import re
import subprocess
import sys
import tempfile
import uuid

from . import claims, documents, dsse, formats
from .authenticode import read_pem_certificate
from .errors import Kind, Refusal
from .openssl import OpenSsl
from .pe import PeFormatError, PeImage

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


# ------------------------------------------------------------- documents

def statement(launchers, build, commit, source_folder, changed, packages, tools):
    """The provenance statement. `launchers`: dicts with target, settings,
    options, file name, and the unsigned and (when signed) shipped SHA-256."""
    subject = []
    for launcher in launchers:
        if launcher["signed_sha256"]:
            subject.append({"name": launcher["file_name"],
                            "digest": {"sha256": launcher["signed_sha256"]},
                            "annotations": {"target": launcher["target"],
                                            "signature": "authenticode"}})
        subject.append({"name": launcher["file_name"] +
                        (" (unsigned)" if launcher["signed_sha256"] else ""),
                        "digest": {"sha256": launcher["sha256"]},
                        "annotations": {"target": launcher["target"], "signature": "none"}})
    dependencies = []
    if commit:
        dependencies.append({"name": formats.PROJECT, "digest": {"gitCommit": commit},
                             "annotations": {"sourceFolder": source_folder,
                                             "changedSinceCommit": changed}})
    for package, (version, architecture) in sorted(packages.items()):
        dependencies.append({"name": package,
                             "uri": formats.debian_purl(package, version, architecture)})
    return {
        "_type": formats.STATEMENT_TYPE,
        "subject": subject,
        "predicateType": formats.PREDICATE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": formats.BUILD_TYPE,
                "externalParameters": {
                    "buildType": build["build_type"],
                    "launchers": [{
                        "target": launcher["target"],
                        "siteAddress": launcher["site_address"],
                        "productName": launcher["product_name"],
                        "companyName": launcher["company_name"],
                        "fileName": launcher["file_name"],
                        "icon": {"name": launcher["icon_file"],
                                 "sha256": launcher["icon_sha256"],
                                 "fromThisProject": launcher["icon_from_this_project"]},
                    } for launcher in launchers],
                },
                "internalParameters": {
                    "cxxFlags": build["cxx_flags"],
                    "cxxFlagsForBuildType": build["cxx_flags_for_build_type"],
                    "linkerFlags": build["linker_flags"],
                    "linkerFlagsForBuildType": build["linker_flags_for_build_type"],
                    "launchers": {launcher["target"]: launcher["options"]
                                  for launcher in launchers},
                },
                "resolvedDependencies": dependencies,
            },
            "runDetails": {"builder": {"id": formats.BUILDER_ID, "version": tools}},
        },
    }


def sbom(launchers, release_name, release_version, company, commit, timestamp, packages):
    """A CycloneDX 1.6 SBOM: the release as the primary component, each
    launcher in it with its hashes, licence, supplier and originator, and
    the toolchain as the formulation that built them."""
    components = []
    for launcher in launchers:
        components.append({
            "type": "application",
            "bom-ref": "launcher:" + launcher["target"],
            "supplier": {"name": launcher["company_name"]},
            "authors": [{"name": formats.ORIGINATOR}],
            "name": launcher["file_name"],
            "version": "1.0.0.0",
            "description": f"Opens {launcher['site_address']} in the default browser",
            "hashes": [{"alg": "SHA-256", "content": launcher["shipped_sha256"]},
                       {"alg": "SHA-512", "content": launcher["shipped_sha512"]}],
            "licenses": [{"license": {"id": formats.LICENSE}}],
            **({"pedigree": {"commits": [{"uid": commit}]}} if commit else {}),
            "properties": [
                {"name": "site-launcher:target", "value": launcher["target"]},
                {"name": "site-launcher:unsigned-sha256", "value": launcher["sha256"]},
            ],
        })
    release = {"type": "application", "bom-ref": "release", "supplier": {"name": company},
               "name": release_name,
               **({"version": release_version} if release_version else {})}
    tools = [{"type": "application", "bom-ref": "package:" + package, "name": package,
              "version": version, "purl": formats.debian_purl(package, version, architecture)}
             for package, (version, architecture) in sorted(packages.items())]
    identity = "\n".join([commit or ""] + [c["hashes"][0]["content"] for c in components])
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        # The same release always gets the same serial number.
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL,
                                                    "urn:site-launcher:sbom:" + identity)),
        "version": 1,
        "metadata": {
            **({"timestamp": timestamp} if timestamp else {}),
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": [{"type": "application",
                                      "name": formats.PROJECT + " release evidence",
                                      **({"version": commit} if commit else {})}]},
            "authors": [{"name": company}],
            "component": release,
            "supplier": {"name": company},
        },
        "components": components,
        "dependencies": [{"ref": "release", "dependsOn": [c["bom-ref"] for c in components]}] +
                        [{"ref": c["bom-ref"]} for c in components],
    }
    if tools:
        document["formulation"] = [{"bom-ref": "toolchain", "components": tools}]
    return document


# ------------------------------------------------------------- the build

def _first_line(command):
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
    linker = _first_line([compiler, "-print-prog-name=" + linker_name]) if compiler else None
    versions = {
        "compiler": _first_line([compiler, "--version"]) if compiler else None,
        "linker": _first_line([linker, "--version"]) if linker else None,
        "resourceCompiler":
            _first_line([resource_compiler, "--version"]) if resource_compiler else None,
        "cmake": cmake_version,
    }
    return {tool: version for tool, version in versions.items() if version}


def git(source, *arguments):
    """git's answer about the build's own source, or None when it has
    none: no git on the machine, or no repository there."""
    try:
        result = subprocess.run(["git", "-C", source, *arguments], capture_output=True,
                                text=True, errors="replace")
    except OSError:
        return None
    return result.stdout.strip() if result.returncode == 0 else None


def build_options(path, source, binary_dir):
    """The options file as lists by name, with this build's own folders
    written as <source> and <build> (the longer first, as one may hold the
    other) so that builds elsewhere compare. Left out: the linker's map and
    warning switches, which change no byte."""
    folders = sorted([(source, "<source>"), (binary_dir, "<build>")], key=lambda f: -len(f[0]))
    options = {}
    with open(path, encoding="utf-8") as file:
        for line in file.read().splitlines():
            name, _, value = line.partition("=")
            if not name or "-Map=" in value or re.match(r"-W(?![alp],)", value):
                continue
            for folder, placeholder in folders:
                value = value.replace(folder, placeholder)
            options.setdefault(name, []).append(value)
    return options


def source_date(commit, source):
    """The SBOM's time: SOURCE_DATE_EPOCH when set, else the commit's."""
    def seconds(text):
        return int(text) if text.isascii() and text.isdigit() else None

    epoch = seconds(os.environ.get("SOURCE_DATE_EPOCH", ""))
    if epoch is None and commit:
        epoch = seconds(git(source, "log", "-1", "--format=%ct", commit) or "")
    if epoch is None:
        return None
    try:
        moment = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        raise Refusal(Kind.USAGE,
                      f"SOURCE_DATE_EPOCH {epoch} is no time this tool can write") from None
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def _read_json(path):
    return documents.load_json(
        documents.read_bounded(path, documents.MAX_DOCUMENT_BYTES, path, Kind.DOCUMENT), path)


def _write(path, data):
    with open(path, "wb") as file:
        file.write(data)
    return documents.sha256_bytes(data)


def write(arguments):
    build = _read_json(arguments.build)
    source = os.path.abspath(arguments.source)
    # A commit says what was built only if it holds this project's files:
    # a copy inside someone else's repository, never added to it, is in no
    # commit at all. Untracked files count as changes, as they may be built.
    tracked = git(source, "ls-files", "--error-unmatch", "CMakeLists.txt",
                  "launcher/main.cc") is not None
    commit = git(source, "rev-parse", "HEAD") if tracked else None
    changes = git(source, "status", "--porcelain", ".") if commit else None
    source_folder = (git(source, "rev-parse", "--show-prefix") or "").rstrip("/")

    launchers = []
    items = arguments.launchers
    for settings_path, options_path, exe in zip(items[0::3], items[1::3], items[2::3]):
        launcher = _read_json(settings_path)
        launcher["icon_from_this_project"] = launcher["icon_from_this_project"] == "true"
        launcher["options"] = build_options(options_path, source, build["binary_dir"])
        shipped = documents.read_bounded(exe, documents.MAX_EXECUTABLE_BYTES, exe, Kind.IMAGE)
        try:
            image = PeImage(shipped)
        except PeFormatError as error:
            raise Refusal(Kind.IMAGE, f"{exe} is not a PE image for x86-64 Windows: {error}")
        launcher["file_name"] = os.path.basename(exe)
        launcher["sha256"] = documents.sha256_bytes(image.unsigned())
        launcher["signed_sha256"] = documents.sha256_bytes(shipped) if image.signed else None
        launcher["shipped_sha256"] = documents.sha256_bytes(shipped)
        launcher["shipped_sha512"] = documents.sha512_bytes(shipped)
        launchers.append(launcher)

    packages = package_versions()
    tools = tool_versions(build["compiler"], build["resource_compiler"], build["cmake_version"])
    document = statement(launchers, build, commit, source_folder, bool(changes), packages, tools)
    # What the verifier will read must be what it accepts.
    payload = documents.dump_json(document)
    claims.parse_statement(documents.load_json(payload, formats.PROVENANCE),
                           formats.PROVENANCE, require_commit=False)

    os.makedirs(arguments.output, exist_ok=True)
    sums = [(launcher["shipped_sha256"], "bin/" + launcher["file_name"])
            for launcher in launchers]
    sums.append((_write(os.path.join(arguments.output, formats.PROVENANCE), payload),
                 formats.PROVENANCE))
    signing = arguments.sign_pkcs12 or arguments.sign_key
    envelope_path = os.path.join(arguments.output, formats.ENVELOPE)
    if signing:
        with tempfile.TemporaryDirectory(prefix="release-evidence-") as scratch:
            openssl = OpenSsl(scratch)
            certificate = openssl.signing_certificate(
                arguments.sign_pkcs12, arguments.sign_cert, arguments.sign_password_file,
                arguments.sign_password_env)
            signature = openssl.sign(
                dsse.pae(dsse.PAYLOAD_TYPE, payload), arguments.sign_pkcs12, arguments.sign_key,
                arguments.sign_password_file, arguments.sign_password_env)
        keyid = "sha256:" + read_pem_certificate(certificate).sha256
        sums.append((_write(envelope_path, documents.dump_json(
            dsse.envelope(payload, signature, keyid))), formats.ENVELOPE))
    elif os.path.exists(envelope_path):
        os.remove(envelope_path)  # from a build that signed; it no longer holds
    company = launchers[0]["company_name"]
    document = sbom(launchers, build["release_name"], build["release_version"], company, commit,
                    source_date(commit, source), packages)
    sums.append((_write(os.path.join(arguments.output, formats.SBOM),
                        documents.dump_json(document)), formats.SBOM))
    with open(os.path.join(arguments.output, formats.SUMS), "w", encoding="utf-8") as file:
        for digest, name in sums:
            file.write(f"{digest}  {name}\n")
    if commit and changes:
        print("release-evidence: the source has changes since commit " + commit +
              "; a rebuild from that commit will not match", file=sys.stderr)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="release-evidence")
    for option in ["--source", "--build", "--output"]:
        parser.add_argument(option, required=True)
    for option in ["--sign-pkcs12", "--sign-cert", "--sign-key", "--sign-password-file",
                   "--sign-password-env"]:
        parser.add_argument(option, default="")
    parser.add_argument("launchers", nargs="+")
    arguments = parser.parse_args(argv)
    if len(arguments.launchers) % 3:
        parser.error("launchers come as SETTINGS OPTIONS EXE triples")
    try:
        return write(arguments)
    except Refusal as refusal:
        print(f"release-evidence: {refusal.message}", file=sys.stderr)
        return 1
    except Exception as error:  # noqa: BLE001 - one line, never a traceback, in a build
        print(f"release-evidence: cannot write the evidence: {type(error).__name__}: {error}",
              file=sys.stderr)
        return 1
