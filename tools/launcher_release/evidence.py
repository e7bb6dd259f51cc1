"""Writes the release evidence for the launchers of a build. The build runs
it (tools/release-evidence) after every launcher is linked and signed:

- provenance.intoto.json: an in-toto statement whose predicate is SLSA
  Provenance v1: the commit and its repository, each launcher's settings,
  its icon as a dependency with its digest, the flags, and the packages of
  the toolchain, of the signing tools and of the evidence's own writer;
- sbom.cdx.json: a CycloneDX 1.6 SBOM that holds what BSI TR-03183-2 v2.1
  asks of one (the creator's contact, each component's file name and kind,
  its hashes, licences, package URL, source and download addresses, and
  the dependencies' completeness) and the NTIA minimum elements;
- when the build signs, the statement and the SBOM (as an in-toto
  statement) in DSSE envelopes, provenance.dsse.json and sbom.dsse.json,
  and SHA256SUMS.sig, a detached signature of SHA256SUMS, all with the
  launchers' key;
- SHA256SUMS, of every file the release ships.

Nothing written names a folder of the build machine, and the only time is
the SBOM's, which is the commit's (or SOURCE_DATE_EPOCH's).
"""
import argparse
import datetime
import hashlib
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
# What signs: osslsigncode the executables, openssl the envelopes and sums.
SIGNING_PACKAGES = ["osslsigncode", "openssl"]
# The licence of every launcher, as the SBOM declares it and as it holds
# (the launchers hold no one else's code: the linked-code check proves it).
LICENCES = [{"license": {"id": formats.LICENSE, "acknowledgement": "declared"}},
            {"license": {"id": formats.LICENSE, "acknowledgement": "concluded"}}]
EXECUTABLE_VERSION = "1.0.0.0"


def _name(key):
    return formats.NAMESPACE + key


# ------------------------------------------------------------- documents

def statement(launchers, build, source, dependencies, tools):
    """The provenance statement. `launchers`: dicts with target, settings,
    options, file name, and the unsigned and (when signed) shipped SHA-256;
    `source`: the commit, its folder and whether it had changes, or None;
    `dependencies`: the packages, as package_dependencies gives them."""
    subject = []
    for launcher in launchers:
        if launcher["signed_sha256"]:
            subject.append({"name": launcher["file_name"],
                            "digest": {"sha256": launcher["signed_sha256"]},
                            "annotations": {_name("target"): launcher["target"],
                                            _name("signature"): "authenticode"}})
        subject.append({"name": launcher["file_name"] +
                        (" (unsigned)" if launcher["signed_sha256"] else ""),
                        "digest": {"sha256": launcher["sha256"]},
                        "annotations": {_name("target"): launcher["target"],
                                        _name("signature"): "none"}})
    resolved = []
    if source:
        resolved.append({
            "name": formats.PROJECT,
            **({"uri": formats.source_uri(build["source_repository"])}
               if build["source_repository"] else {}),
            "digest": {"gitCommit": source["commit"]},
            "annotations": {_name("sourceFolder"): source["folder"],
                            _name("changedSinceCommit"): source["changed"]}})
    for launcher in launchers:
        resolved.append({"name": launcher["icon_file"],
                         "digest": {"sha256": launcher["icon_sha256"]},
                         "annotations": {_name("role"): "icon",
                                         _name("target"): launcher["target"]}})
    for entry in dependencies:
        resolved.append({"name": entry["name"],
                         **({"uri": entry["uri"]} if "uri" in entry else
                            {"digest": {"sha256": entry["sha256"]}}),
                         "annotations": {_name("role"): entry["role"],
                                         **({} if "uri" in entry else
                                            {_name("version"): entry["version"]})}})
    external = {"buildType": build["build_type"]}
    for key, setting in [("sourceRepository", "source_repository"),
                         ("downloadUrl", "download_url")]:
        if build[setting]:
            external[key] = build[setting]
    external["launchers"] = [{
        "target": launcher["target"],
        "siteAddress": launcher["site_address"],
        "productName": launcher["product_name"],
        "companyName": launcher["company_name"],
        **({"contact": launcher["contact"]} if launcher["contact"] else {}),
        "fileName": launcher["file_name"],
        "icon": launcher["icon_file"],
        "iconFromThisProject": launcher["icon_from_this_project"],
    } for launcher in launchers]
    return {
        "_type": formats.STATEMENT_TYPE,
        "subject": subject,
        "predicateType": formats.PREDICATE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": formats.BUILD_TYPE,
                "externalParameters": external,
                "internalParameters": {
                    "cxxFlags": build["cxx_flags"],
                    "cxxFlagsForBuildType": build["cxx_flags_for_build_type"],
                    "linkerFlags": build["linker_flags"],
                    "linkerFlagsForBuildType": build["linker_flags_for_build_type"],
                    "launcherOptions": {launcher["target"]: launcher["options"]
                                        for launcher in launchers},
                },
                "resolvedDependencies": resolved,
            },
            "runDetails": {"builder": {"id": formats.BUILDER_ID, "version": tools}},
        },
    }


def _creator(name, contact):
    """An organisation, reached by email or at an https address."""
    entity = {"name": name}
    if contact.startswith("https://"):
        entity["url"] = [contact]
    else:
        entity["contact"] = [{"email": contact}]
    return entity


def _references(build, sha512=None):
    """Where the source is, and where the deployable form is offered, with
    that form's hash when it is known."""
    references = []
    if build["source_repository"]:
        references.append({"type": "vcs", "url": build["source_repository"]})
    if build["download_url"]:
        references.append({"type": "distribution", "url": build["download_url"],
                           **({"hashes": [{"alg": "SHA-512", "content": sha512}]}
                              if sha512 else {})})
    return references


def _bsi(filename, executable, archive, structured):
    """The BSI's CycloneDX properties for what kind of file a component is."""
    return [{"name": "bsi:component:filename", "value": filename},
            {"name": "bsi:component:executable",
             "value": "executable" if executable else "non-executable"},
            {"name": "bsi:component:archive", "value": "archive" if archive else "no archive"},
            {"name": "bsi:component:structured",
             "value": "structured" if structured else "unstructured"}]


def contents_digest(launchers):
    """The SHA-512 of the release's executables, as the primary component's
    hash: of the lines of SHA256SUMS that name them, in its order, which
    `grep '  bin/' SHA256SUMS | sha512sum` gives again. An archive cannot
    hold its own hash."""
    lines = "".join(f"{launcher['shipped_sha256']}  bin/{launcher['file_name']}\n"
                    for launcher in launchers)
    return hashlib.sha512(lines.encode("utf-8")).hexdigest()


def sbom(launchers, build, commit, timestamp, dependencies):
    """A CycloneDX 1.6 SBOM: the release as the primary component, each
    launcher in it, and the toolchain as the formulation that built them."""
    first = launchers[0]
    contact = build["vendor_contact"] or first["contact"] or first["site_address"]
    components = []
    for launcher in launchers:
        creator = _creator(launcher["company_name"],
                           launcher["contact"] or launcher["site_address"])
        components.append({
            "type": "application",
            "bom-ref": "launcher:" + launcher["target"],
            "supplier": creator,
            "manufacturer": creator,
            "authors": [{"name": formats.ORIGINATOR}],
            "name": launcher["file_name"],
            "version": EXECUTABLE_VERSION,
            "description": f"Opens {launcher['site_address']} in the default browser",
            "hashes": [{"alg": "SHA-256", "content": launcher["shipped_sha256"]},
                       {"alg": "SHA-512", "content": launcher["shipped_sha512"]}],
            "licenses": LICENCES,
            "purl": formats.generic_purl(launcher["file_name"], EXECUTABLE_VERSION,
                                         launcher["shipped_sha256"]),
            "externalReferences": _references(build, launcher["shipped_sha512"]) +
                                  [{"type": "website", "url": launcher["site_address"]}],
            **({"pedigree": {"commits": [{"uid": commit}]}} if commit else {}),
            "properties": _bsi(launcher["file_name"], True, False, False) + [
                {"name": _name("target"), "value": launcher["target"]},
                {"name": _name("unsigned-sha256"), "value": launcher["sha256"]},
            ],
        })
    # The release: its archive when cpack makes one, else the installed files.
    release_file = build["release_file"] + ".zip" if build["release_file"] else \
        build["release_name"]
    creator = _creator(first["company_name"], contact)
    release = {
        "type": "application", "bom-ref": "release", "supplier": creator,
        "manufacturer": creator, "authors": [{"name": formats.ORIGINATOR}],
        "name": build["release_name"],
        **({"version": build["release_version"]} if build["release_version"] else {}),
        "hashes": [{"alg": "SHA-512", "content": contents_digest(launchers)}],
        "licenses": LICENCES,
        "purl": formats.generic_purl(build["release_name"], build["release_version"] or "0"),
        **({"externalReferences": _references(build)} if _references(build) else {}),
        "properties": _bsi(release_file, False, bool(build["release_file"]), True) + [
            {"name": _name("hash"), "value": "SHA-512 of the lines of SHA256SUMS that name "
                                            "the executables"}],
    }
    tools = [{"type": "application", "bom-ref": "package:" + entry["name"],
              "name": entry["name"], "version": entry["version"], "purl": entry["uri"]}
             for entry in dependencies if "uri" in entry]
    references = ["release"] + [c["bom-ref"] for c in components]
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
            "authors": [{"name": first["company_name"]}],
            "manufacturer": creator,
            "supplier": creator,
            "component": release,
        },
        "components": components,
        "dependencies": [{"ref": "release", "dependsOn": [c["bom-ref"] for c in components]}] +
                        [{"ref": c["bom-ref"]} for c in components],
        # Nothing else is in the launchers: the linked-code check proves it.
        "compositions": [{"aggregate": "complete", "assemblies": references,
                          "dependencies": references}],
    }
    if tools:
        document["formulation"] = [{"bom-ref": "toolchain", "components": tools}]
    return document


def sbom_statement(document, launchers):
    """The SBOM as an in-toto statement about the executables it lists."""
    return {"_type": formats.STATEMENT_TYPE,
            "subject": [{"name": launcher["file_name"],
                         "digest": {"sha256": launcher["shipped_sha256"]}}
                        for launcher in launchers],
            "predicateType": formats.SBOM_PREDICATE_TYPE,
            "predicate": document}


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


def _dpkg(package):
    """(version, architecture) of an installed Debian package, or None."""
    try:
        result = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${Architecture}", package],
                                capture_output=True, text=True)
    except OSError:
        return None
    fields = result.stdout.split()
    return tuple(fields) if result.returncode == 0 and len(fields) == 2 else None


def _dpkg_owner(path):
    """The Debian package that installed the file `path`, or None."""
    try:
        result = subprocess.run(["dpkg-query", "-S", os.path.realpath(path)],
                                capture_output=True, text=True)
    except OSError:
        return None
    owner = result.stdout.split(":", 1)[0].strip() if result.returncode == 0 else ""
    return owner if re.fullmatch(r"[a-z0-9][a-z0-9+.-]*", owner) else None


def _codename():
    """The Debian release's codename, for the package URLs' distro."""
    try:
        with open("/etc/os-release", encoding="utf-8") as file:
            for line in file:
                key, _, value = line.strip().partition("=")
                if key == "VERSION_CODENAME" and re.fullmatch(r"[a-z0-9.-]+", value.strip('"')):
                    return value.strip('"')
    except OSError:
        pass
    return None


def package_dependencies(signing):
    """The packages the build used, each {name, version, uri, role}: the
    toolchain's, the signing tools' when the build signs, and the one that
    holds the Python running this writer. A Python no package holds is
    named by its digest instead."""
    distribution = _codename()
    wanted = [(package, "toolchain") for package in TOOLCHAIN_PACKAGES]
    if signing:
        wanted += [(package, "signing") for package in SIGNING_PACKAGES]
    python = _dpkg_owner(sys.executable)
    if python:
        wanted.append((python, "evidence"))
    dependencies = []
    for package, role in wanted:
        known = _dpkg(package)
        if known:
            version, architecture = known
            dependencies.append({"name": package, "version": version, "role": role,
                                 "uri": formats.debian_purl(package, version, architecture,
                                                            distribution)})
    if not python:
        with open(os.path.realpath(sys.executable), "rb") as file:
            digest = hashlib.sha256(file.read()).hexdigest()
        dependencies.append({"name": "python", "version": sys.version.split()[0],
                             "role": "evidence", "sha256": digest})
    return dependencies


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

    signing = bool(arguments.sign_pkcs12 or arguments.sign_key)
    dependencies = package_dependencies(signing)
    tools = tool_versions(build["compiler"], build["resource_compiler"], build["cmake_version"])
    built_from = {"commit": commit, "folder": source_folder, "changed": bool(changes)} \
        if commit else None
    document = statement(launchers, build, built_from, dependencies, tools)
    # What the verifier will read must be what it accepts.
    payload = documents.dump_json(document)
    claims.parse_statement(documents.load_json(payload, formats.PROVENANCE),
                           formats.PROVENANCE, require_commit=False)
    bom = documents.dump_json(sbom(launchers, build, commit, source_date(commit, source),
                                   dependencies))
    claims.parse_sbom(documents.load_json(bom, formats.SBOM), formats.SBOM)

    output = arguments.output
    os.makedirs(output, exist_ok=True)
    sums = [(launcher["shipped_sha256"], "bin/" + launcher["file_name"])
            for launcher in launchers]
    sums.append((_write(os.path.join(output, formats.PROVENANCE), payload), formats.PROVENANCE))
    sums.append((_write(os.path.join(output, formats.SBOM), bom), formats.SBOM))
    signed_files = [formats.ENVELOPE, formats.SBOM_ENVELOPE, formats.SUMS_SIGNATURE]
    for name in signed_files:
        if os.path.exists(os.path.join(output, name)):
            os.remove(os.path.join(output, name))  # from a build that signed
    with tempfile.TemporaryDirectory(prefix="release-evidence-") as scratch:
        openssl = OpenSsl(scratch) if signing else None

        def sign(message):
            return openssl.sign(message, arguments.sign_pkcs12, arguments.sign_key,
                                arguments.sign_password_file, arguments.sign_password_env)

        if signing:
            certificate = read_pem_certificate(openssl.signing_certificate(
                arguments.sign_pkcs12, arguments.sign_cert, arguments.sign_password_file,
                arguments.sign_password_env))
            keyid = "sha256:" + certificate.sha256
            bom_statement = documents.dump_json(sbom_statement(json_of(bom), launchers))
            for name, body in [(formats.ENVELOPE, payload), (formats.SBOM_ENVELOPE, bom_statement)]:
                envelope = dsse.envelope(body, sign(dsse.pae(dsse.PAYLOAD_TYPE, body)), keyid)
                sums.append((_write(os.path.join(output, name), documents.dump_json(envelope)),
                             name))
        with open(os.path.join(source, formats.LICENSE_FILE), "rb") as file:
            sums.append((documents.sha256_bytes(file.read()), formats.LICENSE_FILE))
        listing = "".join(f"{digest}  {name}\n" for digest, name in sums).encode("utf-8")
        _write(os.path.join(output, formats.SUMS), listing)
        if signing:
            _write(os.path.join(output, formats.SUMS_SIGNATURE), sign(listing))
    if commit and changes:
        print("release-evidence: the source has changes since commit " + commit +
              "; a rebuild from that commit will not match", file=sys.stderr)
    return 0


def json_of(data):
    return documents.load_json(data, "the SBOM")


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
