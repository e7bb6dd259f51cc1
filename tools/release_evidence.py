"""The release evidence, written by tools/release-evidence and read by
tools/verify-release:

- provenance.intoto.json: an in-toto Statement v1 whose predicate is SLSA
  Provenance v1. Its buildType (BUILD_TYPE below) is this project's CMake
  build; its parameters are described in the README.
- provenance.dsse.json: the same statement in a DSSE envelope, signed with
  the build's signing key, when the build signs.
- sbom.cdx.json: a CycloneDX 1.6 SBOM of the launchers.

Reading is strict: the whole document is parsed into the typed values
below, every value checked, before anything acts on it.
"""
import base64
import binascii
import re
import urllib.parse
import uuid
from dataclasses import dataclass, field

from release_support import Refusal

STATEMENT_TYPE = "https://in-toto.io/Statement/v1"
PREDICATE_TYPE = "https://slsa.dev/provenance/v1"
PAYLOAD_TYPE = "application/vnd.in-toto+json"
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

_HEX64 = re.compile(r"[0-9a-f]{64}")
_COMMIT = re.compile(r"[0-9a-f]{40}")
_TARGET = re.compile(r"[A-Za-z0-9_.+-]+")
_PURL = re.compile(r"pkg:deb/debian/([a-z0-9][a-z0-9+.-]*)@([A-Za-z0-9.%_~-]+)"
                   r"(\?arch=[a-z0-9-]+)?")


def purl(package, version, architecture):
    """A package URL for a Debian package."""
    return (f"pkg:deb/debian/{package}@{urllib.parse.quote(version, safe='')}"
            f"?arch={architecture}")


# ---------------------------------------------------------------- writing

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
        dependencies.append({"name": PROJECT, "digest": {"gitCommit": commit},
                             "annotations": {"sourceFolder": source_folder,
                                             "changedSinceCommit": changed}})
    for package, (version, architecture) in sorted(packages.items()):
        dependencies.append({"name": package, "uri": purl(package, version, architecture)})
    return {
        "_type": STATEMENT_TYPE,
        "subject": subject,
        "predicateType": PREDICATE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": BUILD_TYPE,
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
            "runDetails": {"builder": {"id": BUILDER_ID, "version": tools}},
        },
    }


def envelope(payload, signature, keyid):
    """A DSSE envelope around the statement's bytes."""
    return {"payloadType": PAYLOAD_TYPE,
            "payload": base64.b64encode(payload).decode("ascii"),
            "signatures": [{"keyid": keyid, "sig": base64.b64encode(signature).decode("ascii")}]}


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
            "authors": [{"name": ORIGINATOR}],
            "name": launcher["file_name"],
            "version": "1.0.0.0",
            "description": f"Opens {launcher['site_address']} in the default browser",
            "hashes": [{"alg": "SHA-256", "content": launcher["shipped_sha256"]},
                       {"alg": "SHA-512", "content": launcher["shipped_sha512"]}],
            "licenses": [{"license": {"id": LICENSE}}],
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
              "version": version, "purl": purl(package, version, architecture)}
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
            "tools": {"components": [{"type": "application", "name": PROJECT + " release evidence",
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


# ---------------------------------------------------------------- reading

@dataclass
class Icon:
    name: str
    sha256: str
    from_this_project: bool


@dataclass
class Launcher:
    target: str
    site_address: str
    product_name: str
    company_name: str
    file_name: str
    icon: Icon
    unsigned_sha256: str
    signed_sha256: str = None
    options: dict = field(default_factory=dict)


@dataclass
class Evidence:
    build_type: str
    launchers: list
    flags: dict
    commit: str
    source_folder: str
    changed_since_commit: bool
    packages: dict
    tools: dict


class _Reader:
    """Walks a document, refusing with the path of the first bad value."""

    def __init__(self, what):
        self.what = what

    def refuse(self, where, why):
        raise Refusal(f"{self.what} is not valid evidence: {where} {why}")

    def object(self, value, where, required=(), optional=(), extra=True):
        if not isinstance(value, dict):
            self.refuse(where, "must be an object")
        for key in required:
            if key not in value:
                self.refuse(f"{where}.{key}", "is missing")
        if not extra:
            unknown = sorted(set(value) - set(required) - set(optional))
            if unknown:
                self.refuse(f"{where}.{unknown[0]}", "is not a parameter of this build")
        return value

    def list(self, value, where, minimum=0, maximum=1000):
        if not isinstance(value, list):
            self.refuse(where, "must be a list")
        if not minimum <= len(value) <= maximum:
            self.refuse(where, f"must have {minimum} to {maximum} elements")
        return value

    def text(self, value, where, pattern=None, choices=None, maximum=4096):
        if not isinstance(value, str):
            self.refuse(where, "must be a string")
        if len(value) > maximum:
            self.refuse(where, f"is longer than {maximum} characters")
        # A NUL or a lone surrogate could not reach any file intact.
        if "\0" in value or any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            self.refuse(where, "holds a NUL or a lone surrogate")
        if pattern is not None and not pattern.fullmatch(value):
            self.refuse(where, f"is not of the form {pattern.pattern}")
        if choices is not None and value not in choices:
            self.refuse(where, "must be one of " + ", ".join(repr(c) for c in choices))
        return value

    def boolean(self, value, where):
        if not isinstance(value, bool):
            self.refuse(where, "must be true or false")
        return value

    def relative_path(self, value, where):
        """A path relative to the source, in "/" form, that names no
        parent folder: "" stands for the source itself."""
        self.text(value, where, maximum=1024)
        parts = value.split("/") if value else []
        if value.startswith("/") or "\\" in value or any(p in ("", ".", "..") for p in parts):
            self.refuse(where, "must be a relative path with no \"..\", \".\" or \"\\\"")
        return value

    def file_name(self, value, where):
        self.text(value, where, maximum=255)
        if value in ("", ".", "..") or "/" in value or "\\" in value or any(
                ord(c) < 0x20 or ord(c) == 0x7F for c in value):
            self.refuse(where, "must be a plain file name")
        return value


def parse_envelope(document, what):
    """(payload bytes, [signature bytes]) of a DSSE envelope."""
    read = _Reader(what)
    read.object(document, "envelope", ["payloadType", "payload", "signatures"])
    read.text(document["payloadType"], "envelope.payloadType", choices=(PAYLOAD_TYPE,))
    signatures = []
    for index, entry in enumerate(read.list(document["signatures"], "envelope.signatures",
                                            minimum=1, maximum=16)):
        where = f"envelope.signatures[{index}]"
        read.object(entry, where, ["sig"])
        if "keyid" in entry:
            read.text(entry["keyid"], where + ".keyid")
        signatures.append(_base64(read, read.text(entry["sig"], where + ".sig"), where + ".sig"))
    payload = _base64(read, read.text(document["payload"], "envelope.payload",
                                      maximum=4 << 20), "envelope.payload")
    return payload, signatures


def _base64(read, text, where):
    # DSSE allows either alphabet; both are decoded strictly.
    try:
        return base64.b64decode(text.translate(str.maketrans("-_", "+/")).encode("ascii"),
                                validate=True)
    except (binascii.Error, ValueError, UnicodeEncodeError):
        read.refuse(where, "is not base64")


def parse_statement(document, what, require_commit=True):
    """The evidence of a provenance statement, every value checked for its
    type and form; the settings' own rules are the build's (see
    verify-release). A build from a folder that is in no commit has no
    source commit; only its own writer accepts that."""
    read = _Reader(what)
    read.object(document, "statement", ["_type", "subject", "predicateType", "predicate"])
    read.text(document["_type"], "_type", choices=(STATEMENT_TYPE,))
    read.text(document["predicateType"], "predicateType", choices=(PREDICATE_TYPE,))
    predicate = read.object(document["predicate"], "predicate",
                            ["buildDefinition", "runDetails"])
    definition = read.object(predicate["buildDefinition"], "buildDefinition",
                             ["buildType", "externalParameters", "internalParameters",
                              "resolvedDependencies"])
    read.text(definition["buildType"], "buildDefinition.buildType", choices=(BUILD_TYPE,))

    where = "externalParameters"
    external = read.object(definition["externalParameters"], where,
                           ["buildType", "launchers"], extra=False)
    build_type = read.text(external["buildType"], where + ".buildType", choices=BUILD_TYPES)
    launchers = []
    for index, entry in enumerate(read.list(external["launchers"], where + ".launchers",
                                            minimum=1, maximum=100)):
        at = f"{where}.launchers[{index}]"
        keys = ["target", "siteAddress", "productName", "companyName", "fileName", "icon"]
        read.object(entry, at, keys, extra=False)
        icon = read.object(entry["icon"], at + ".icon", ["name", "sha256", "fromThisProject"],
                           extra=False)
        from_this_project = read.boolean(icon["fromThisProject"], at + ".icon.fromThisProject")
        if from_this_project:
            read.relative_path(icon["name"], at + ".icon.name")
            if not icon["name"]:
                read.refuse(at + ".icon.name", "must not be empty")
        else:
            read.file_name(icon["name"], at + ".icon.name")
        launchers.append(Launcher(
            target=read.text(entry["target"], at + ".target", pattern=_TARGET, maximum=200),
            site_address=read.text(entry["siteAddress"], at + ".siteAddress"),
            product_name=read.text(entry["productName"], at + ".productName"),
            company_name=read.text(entry["companyName"], at + ".companyName"),
            file_name=read.file_name(entry["fileName"], at + ".fileName"),
            icon=Icon(icon["name"], read.text(icon["sha256"], at + ".icon.sha256", _HEX64),
                      from_this_project),
            unsigned_sha256=None))
    targets = [launcher.target for launcher in launchers]
    if len(set(targets)) != len(targets):
        read.refuse(where + ".launchers", "names a target twice")

    where = "internalParameters"
    internal = read.object(definition["internalParameters"], where,
                           [*GLOBAL_FLAGS, "launchers"], extra=False)
    flags = {name: read.text(internal[name], f"{where}.{name}") for name in GLOBAL_FLAGS}
    options = read.object(internal["launchers"], where + ".launchers", targets, extra=False)
    for launcher in launchers:
        at = f"{where}.launchers.{launcher.target}"
        lists = read.object(options[launcher.target], at, optional=OPTION_NAMES, extra=False)
        launcher.options = {
            name: [read.text(item, f"{at}.{name}[{i}]")
                   for i, item in enumerate(read.list(lists[name], f"{at}.{name}"))]
            for name in lists}

    by_target = {launcher.target: launcher for launcher in launchers}
    for index, entry in enumerate(read.list(document["subject"], "subject", minimum=1)):
        at = f"subject[{index}]"
        read.object(entry, at, ["name", "digest", "annotations"])
        read.text(entry["name"], at + ".name")
        digest = read.object(entry["digest"], at + ".digest", ["sha256"])
        sha256 = read.text(digest["sha256"], at + ".digest.sha256", _HEX64)
        notes = read.object(entry["annotations"], at + ".annotations", ["target", "signature"])
        target = read.text(notes["target"], at + ".annotations.target", choices=targets)
        kind = read.text(notes["signature"], at + ".annotations.signature",
                         choices=("none", "authenticode"))
        slot = "unsigned_sha256" if kind == "none" else "signed_sha256"
        if getattr(by_target[target], slot) is not None:
            read.refuse(at, f"is a second {kind} subject of {target}")
        setattr(by_target[target], slot, sha256)
    for launcher in launchers:
        if launcher.unsigned_sha256 is None:
            read.refuse("subject", f"has no unsigned digest of {launcher.target}")

    commit, source_folder, changed, packages = None, "", None, {}
    for index, entry in enumerate(read.list(definition["resolvedDependencies"],
                                            "resolvedDependencies", maximum=100)):
        at = f"resolvedDependencies[{index}]"
        read.object(entry, at, ["name"])
        name = read.text(entry["name"], at + ".name")
        if name == PROJECT:
            if commit is not None:
                read.refuse(at, "names the source twice")
            digest = read.object(entry.get("digest"), at + ".digest", ["gitCommit"])
            commit = read.text(digest["gitCommit"], at + ".digest.gitCommit", _COMMIT)
            notes = read.object(entry.get("annotations"), at + ".annotations",
                                ["sourceFolder", "changedSinceCommit"])
            source_folder = read.relative_path(notes["sourceFolder"],
                                               at + ".annotations.sourceFolder")
            changed = read.boolean(notes["changedSinceCommit"],
                                   at + ".annotations.changedSinceCommit")
        else:
            packages[name] = read.text(entry.get("uri"), at + ".uri", _PURL)
    if commit is None and require_commit:
        read.refuse("resolvedDependencies", f"name no commit of {PROJECT}'s source")

    run_details = read.object(predicate["runDetails"], "runDetails", ["builder"])
    builder = read.object(run_details["builder"], "runDetails.builder", ["id"])
    read.text(builder["id"], "runDetails.builder.id")
    versions = read.object(builder.get("version", {}), "runDetails.builder.version")
    tools = {name: read.text(value, "runDetails.builder.version." + read.text(
        name, "runDetails.builder.version", maximum=100)) for name, value in versions.items()}
    return Evidence(build_type, launchers, flags, commit, source_folder, changed, packages, tools)
