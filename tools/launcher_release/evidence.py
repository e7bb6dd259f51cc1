"""The release evidence's documents, made from what they describe and
nothing else: no file is read, no program run (`host` gathers the facts,
`release_evidence` writes and signs). A release's evidence is:

- provenance.intoto.json: an in-toto statement whose predicate is SLSA
  Provenance v1: the commit and its repository, each launcher's settings,
  its icon as a dependency with its digest, the flags, and the packages of
  the toolchain, of the signing tools and of the evidence's own writer,
  each with its .deb's digest from the package index where there is one;
- sbom.cdx.json: a CycloneDX 1.6 SBOM that holds what BSI TR-03183-2 v2.1
  asks of one (the creator's contact, each component's file name and kind,
  its hashes, licences, package URL, source and download addresses, the
  platform the launchers run on, and the dependencies' completeness) and
  the NTIA minimum elements; what it cannot say (a setting left unset, a
  value standing in for one, what its time is) it says in its metadata's
  properties. Every hash in it is of a file: the release, which holds the
  SBOM, is a logical component without one;
- when the build signs, the statement and the SBOM (as an in-toto
  statement) in DSSE envelopes, provenance.dsse.json and sbom.dsse.json,
  and SHA256SUMS.sig, a detached signature of SHA256SUMS, all with the
  launchers' key;
- SHA256SUMS, of every file the release ships.

After cpack has packed the release, the SBOM of the archive itself is
written beside it (archive_sbom).

Nothing written names a folder of the build machine, and the only time is
the SBOM's, which is the commit's (or SOURCE_DATE_EPOCH's).
"""
import copy
from collections.abc import Iterable

from . import documents, formats, origins
from .documents import Document

# This project's licence, as the SBOM declares it for this project's code
# and concludes it where that code is all there is.
LICENCES = [{"license": {"id": formats.LICENSE, "acknowledgement": "declared"}},
            {"license": {"id": formats.LICENSE, "acknowledgement": "concluded"}}]
EXECUTABLE_VERSION = "1.0.0.0"
# Said of a package whose .deb the machine's package index does not hold
# (installed from elsewhere, or the index has moved on).
NO_DIGEST = ("the build machine's package index (/var/lib/apt/lists) holds no .deb of this "
             "version, so its digest is not known")
DEBIAN = {"name": "Debian", "url": ["https://www.debian.org/"]}
# What every launcher runs on and imports from (KERNEL32.dll), outside the
# release: x64 Windows from 7 SP1 on. Named by a package URL of the generic
# type and no CPE: a CPE names one Windows version, whose every
# vulnerability a scanner would then attach to the release, and no
# vulnerability database indexes a generic package URL.
MICROSOFT = {"name": "Microsoft Corporation", "url": ["https://www.microsoft.com/"]}
WINDOWS_LICENCE = "LicenseRef-Microsoft-Software-License-Terms"
WINDOWS = {
    "type": "operating-system",
    "bom-ref": "platform:windows",
    "supplier": MICROSOFT,
    "manufacturer": MICROSOFT,
    "name": "Windows",
    "version": "6.1.7601",
    "description": "x64 Windows 7 SP1 (6.1.7601) or later: the oldest Windows the launchers "
                   "run on, and every later one. They import from its KERNEL32.dll alone. Not "
                   "in the release: no vulnerability of Windows is one of the release's.",
    "licenses": [{"license": {"name": WINDOWS_LICENCE, "acknowledgement": acknowledged,
                              "url": "https://www.microsoft.com/en-us/useterms"}}
                 for acknowledged in ["declared", "concluded"]],
    "purl": "pkg:generic/microsoft/windows@6.1.7601?arch=x64",
    "externalReferences": [{"type": "website",
                            "url": "https://www.microsoft.com/windows/"}],
}


def _name(key: str) -> str:
    return formats.NAMESPACE + key


# ------------------------------------------------------------- documents

def subjects(launchers: list[Document]) -> list[Document]:
    """The statement's subjects: each launcher's image before signing and,
    when it is signed, the file shipped. `launchers`: dicts with target,
    file_name, sha256 (unsigned) and signed_sha256 (or None)."""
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
    return subject


def statement(launchers: list[Document], build: Document, source: Document | None,
              dependencies: list[Document], tools: dict[str, str]) -> Document:
    """The provenance statement. `launchers`: dicts with target, settings,
    options, file name, and the unsigned and (when signed) shipped SHA-256;
    `source`: the commit, its folder and whether it had changes, or None;
    `dependencies`: the packages, as package_dependencies gives them."""
    subject = subjects(launchers)
    resolved: list[Document] = []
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
        if "uri" not in entry:
            resolved.append({"name": entry["name"], "digest": {"sha256": entry["sha256"]},
                             "annotations": {_name("role"): entry["role"],
                                             _name("version"): entry["version"]}})
            continue
        deb = entry.get("deb")
        # As a Debian .buildinfo names a build's environment: the package,
        # its version and architecture (in its package URL), its source
        # package, and its .deb by digest and by its path in the archive.
        origin = {_name("sourcePackage"): entry["source"],
                  _name("sourceVersion"): entry["source_version"]} \
            if entry.get("source") else {}
        resolved.append({"name": entry["name"], "uri": entry["uri"],
                         **({"digest": {"sha256": deb["sha256"]}} if deb else {}),
                         "annotations": {_name("role"): entry["role"], **origin,
                                         **({_name("debFile"): deb["file"]} if deb else
                                            {_name("noDigest"): NO_DIGEST})}})
    external: Document = {"buildType": build["build_type"]}
    # The images' link timestamp, which a rebuild must be given.
    if build.get("link_timestamp"):
        external["sourceDateEpoch"] = int(build["link_timestamp"])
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
        # The vendor's own flags (add_site_launcher's FLAGS), as chosen.
        **({"flags": launcher["flags"]} if launcher.get("flags") else {}),
    } for launcher in launchers]
    def documented(section: str, otherwise: str) -> str:
        return formats.documentation_address(
            build["source_repository"], source["commit"] if source else None,
            source["folder"] if source else "", section) or otherwise

    return {
        "_type": formats.STATEMENT_TYPE,
        "subject": subject,
        "predicateType": formats.PREDICATE_TYPE,
        "predicate": {
            "buildDefinition": {
                "buildType": documented(formats.BUILD_TYPE_SECTION, formats.BUILD_TYPE),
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
            "runDetails": {"builder": {"id": documented(formats.BUILDER_SECTION,
                                                        formats.BUILDER_ID),
                                       "version": tools}},
        },
    }


def _creator(name: str, contact: str) -> Document:
    """An organisation, reached by email or at an https address."""
    entity: Document = {"name": name}
    if contact.startswith("https://"):
        entity["url"] = [contact]
    else:
        entity["contact"] = [{"email": contact}]
    return entity


def _source_references(build: Document, commit: str | None,
                       changed: bool | None) -> tuple[list[Document], list[Document]]:
    """Where the source is: the repository, and the repository at the
    commit built, unless the build had changes that commit does not hold."""
    if not build["source_repository"]:
        return [], []
    pinned = [{"type": "vcs", "url": formats.pinned_source(build["source_repository"], commit)}] \
        if commit and not changed else []
    return [{"type": "vcs", "url": build["source_repository"]}], pinned


def _kind(executable: bool, archive: bool, structured: bool) -> list[Document]:
    """The BSI's CycloneDX properties for what kind of thing a component is,
    which every component carries once."""
    return [{"name": "bsi:component:executable",
             "value": "executable" if executable else "non-executable"},
            {"name": "bsi:component:archive", "value": "archive" if archive else "no archive"},
            {"name": "bsi:component:structured",
             "value": "structured" if structured else "unstructured"}]


def _bsi(filename: str, executable: bool, archive: bool, structured: bool) -> list[Document]:
    """The BSI's CycloneDX properties of a component that is a file."""
    return [{"name": "bsi:component:filename", "value": filename}] + \
        _kind(executable, archive, structured)


def concluded(expressions: Iterable[str]) -> str:
    """The licence expression that holds for code of several licences: each
    once, in the order given, joined by AND."""
    terms: list[str] = []
    for expression in expressions:
        for term in expression.split(" AND "):
            if term not in terms:
                terms.append(term)
    return " AND ".join(terms)


def licence_expression(licences: list[Document]) -> str:
    """The SPDX expression a component's licences give, as CycloneDX holds
    them: one expression, or the concluded licence object's id or name."""
    for choice in licences:
        if "expression" in choice:
            expression: str = choice["expression"]
            return expression
    for choice in licences:
        licence = choice["license"]
        if licence.get("acknowledgement") == "concluded":
            named: str = licence.get("id") or licence["name"]
            return named
    raise ValueError("no concluded licence")


def _concluded_only(expression: str) -> list[Document]:
    """A component's licences when they are its parts': the one expression
    CycloneDX 1.6 holds for a component, acknowledged concluded (what it
    is distributed under), and each part declaring its own; a single
    identifier as this project's licence objects are."""
    if expression == formats.LICENSE:
        return LICENCES
    return [{"expression": expression, "acknowledgement": "concluded"}]


def _code_parts(launcher: Document, creator: Document, packages: dict[str, Document],
               distribution: Document,
               source_references: list[Document]) -> tuple[list[Document], str]:
    """The parts of a launcher: the code of each origin its code check
    found (code-origins.json), this project's first, each with its share
    of the code and its licence; and the launcher's concluded licence, the
    expression of them all. `packages`: {name: the package as
    package_dependencies gives it}."""
    code = launcher["code"]
    total = code["codeBytes"]
    parts: list[Document] = []
    expressions: list[str] = []
    names = sorted(code["origins"], key=lambda name: (name != origins.PROJECT, name))
    for name in names:
        count = code["origins"][name]["bytes"]
        share = [_property("code-bytes", str(count)),
                 _property("code-share", f"{100 * count / total:.1f}% of {total} bytes of code")]
        ref = f"launcher:{launcher['target']}:code:{name}"
        if name == origins.PROJECT:
            expressions.append(formats.LICENSE)
            parts.append({
                "type": "library", "bom-ref": ref, "supplier": creator,
                "manufacturer": creator, "authors": [{"name": formats.ORIGINATOR}],
                "name": formats.PROJECT, "version": launcher["project_version"],
                "description": f"This project's own code in {launcher['file_name']}",
                "licenses": LICENCES,
                "purl": formats.generic_purl(formats.PROJECT, launcher["project_version"]),
                "externalReferences": source_references + [distribution],
                "properties": _kind(True, False, False) + share})
            continue
        known = origins.KNOWN_PACKAGES[name]
        package = packages.get(name)
        if package is None:
            raise ValueError(f"the code of {launcher['target']} holds {name}'s, and the build's "
                             "packages do not name it")
        expressions.append(known["licence"])
        parts.append({
            "type": "library", "bom-ref": ref, "supplier": DEBIAN,
            "manufacturer": known["maker"], "name": name, "version": package["version"],
            "description": f"{known['what']}: their code in {launcher['file_name']}",
            "licenses": [{"expression": known["licence"], "acknowledgement": "declared"}],
            "purl": package["uri"],
            "externalReferences": [
                {"type": "source-distribution",
                 "url": formats.debian_source_address(package["source"],
                                                      package["source_version"])},
                distribution],
            "properties": _kind(True, False, False) + share})
    return parts, concluded(expressions)


def _file(address: str, sha512: str) -> Document:
    """A component's deployable form: its file, named relative to the SBOM
    or absolutely, with the file's SHA-512."""
    return {"type": "distribution", "url": address,
            "hashes": [{"alg": "SHA-512", "content": sha512}]}


def _property(name: str, value: str) -> Document:
    return {"name": _name(name), "value": value}


# Why no component names the source at the commit built
# (git+<repository>@<commit>), by the state of the source.
UNPINNED = {
    "changed": "the build had changes since commit {commit} (files changed, added or "
               "untracked, or a status git could not give), so no component names the "
               "source at that commit: a build from it is not this one; the pedigree "
               "names the commit the changes were made on",
    "no commit": "no commit holds the source the build read (it is in no git repository, "
                 "or in one that never added it, or git cannot read it there), so no "
                 "component names a commit or the source at one",
}


def _said_of_the_settings(build: Document, launchers: list[Document], timestamp_source: str | None,
                         source: Document | None = None) -> list[Document]:
    """The metadata properties that say what a reader of the SBOM alone
    could not know: which of the vendor's settings were not given (so that
    the fields that need them are left out, not made up), which values
    stand in for one, why the source is not pinned to a commit when it is
    not, and what the timestamp is."""
    said: list[Document] = []
    for setting, lacking in [
            ("VENDOR_CONTACT", "the SBOM's creator and each launcher without a CONTACT have "
                               "no contact of their own"),
            ("SOURCE_REPOSITORY", "no component has a source code URI (a vcs reference); "
                                  "only the commit names the source"),
            ("DOWNLOAD_URL", "the release has no URI of its deployable form (a distribution "
                             "reference)")]:
        if not build[setting.lower()]:
            said.append(_property("unset-setting", f"SITE_LAUNCHER_{setting}: {lacking}"))
    first = launchers[0]
    if not build["vendor_contact"]:
        said.append(_property("stand-in", (
            f"metadata: the creator's contact is the contact of launcher \"{first['target']}\""
            if first["contact"] else
            f"metadata: the creator's contact is the site address of launcher "
            f"\"{first['target']}\"") + ", as SITE_LAUNCHER_VENDOR_CONTACT is unset"))
    for launcher in launchers:
        if not launcher["contact"]:
            said.append(_property("stand-in", (
                f"launcher:{launcher['target']}: its creator's contact is its site address, "
                "as it has no CONTACT")))
    if source is None or source["changed"]:
        said.append(_property("unpinned-source", "source: " + UNPINNED[
            "no commit" if source is None else "changed"].format(
                commit=source and source["commit"])))
    said.append(_property("timestamp", {
        "commit": "the time of the commit built, not of the build: every build of the "
                  "commit writes the same SBOM (SOURCE_DATE_EPOCH, when set, gives "
                  "another time)",
        "epoch": "SOURCE_DATE_EPOCH, as the build's environment set it",
        None: "none: the source is in no commit, and SOURCE_DATE_EPOCH is unset"}[
            timestamp_source]))
    return said


def sbom(launchers: list[Document], build: Document, source: Document | None,
         timestamp: tuple[str | None, str | None], dependencies: list[Document]) -> Document:
    """A CycloneDX 1.6 SBOM: the release as the primary component, each
    launcher in it with its code's parts (as its code check traced them),
    the platform they run on, and the toolchain as the formulation that
    built them. `source`: the commit and whether the build had changes, or
    None; `timestamp`: (time, "commit" or "epoch"), or (None, None)."""
    commit = source["commit"] if source else None
    repository, pinned = _source_references(build, commit,
                                            source["changed"] if source else None)
    first = launchers[0]
    contact = build["vendor_contact"] or first["contact"] or first["site_address"]
    packages = {entry["name"]: entry for entry in dependencies if "uri" in entry}
    components: list[Document] = []
    parts: list[str] = []
    licences: list[str] = []
    for launcher in launchers:
        creator = _creator(launcher["company_name"],
                           launcher["contact"] or launcher["site_address"])
        address = formats.launcher_address(launcher["file_name"], build["download_url"])
        code, expression = _code_parts(launcher, creator, packages,
                                       {"type": "distribution", "url": address},
                                       repository + pinned)
        licences.append(expression)
        parts += [part["bom-ref"] for part in code]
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
            "licenses": _concluded_only(expression),
            "purl": formats.generic_purl(launcher["file_name"], EXECUTABLE_VERSION,
                                         launcher["shipped_sha256"]),
            "externalReferences": repository + [_file(address, launcher["shipped_sha512"])] +
                pinned + [{"type": "website", "url": launcher["site_address"]}],
            **({"pedigree": {"commits": [{"uid": commit}]}} if commit else {}),
            "components": code,
            "properties": _bsi(launcher["file_name"], True, False, False) + [
                {"name": _name("target"), "value": launcher["target"]},
                {"name": _name("unsigned-sha256"), "value": launcher["sha256"]},
                _property("code-padding-bytes", str(launcher["code"]["paddingBytes"])),
            ],
        })
    # The release is a logical component: the SBOM ships inside it, so no
    # file of it can carry its hash (an SBOM beside the archive does). It
    # is the vendor's: named in the vendor's namespace, at the version the
    # vendor gives it.
    creator = _creator(first["company_name"], contact)
    offered = [{"type": "distribution", "url": build["download_url"]}] \
        if build["download_url"] else []
    release = {
        "type": "application", "bom-ref": "release", "supplier": creator,
        "manufacturer": creator, "authors": [{"name": formats.ORIGINATOR}],
        "group": first["company_name"],
        "name": build["release_name"],
        **({"version": build["release_version"]} if build["release_version"] else {}),
        "description": "The release: the launchers, their evidence and their licence",
        "licenses": _concluded_only(concluded(licences)),
        "purl": formats.release_purl(first["company_name"], build["release_name"],
                                     build["release_version"]),
        **({"externalReferences": repository + offered + pinned}
           if repository + offered + pinned else {}),
        "properties": _kind(False, False, True),
    }
    tools = [{"type": "application", "bom-ref": "package:" + entry["name"],
              "name": entry["name"], "version": entry["version"], "purl": entry["uri"]}
             for entry in dependencies if "uri" in entry]
    launcher_refs = [c["bom-ref"] for c in components]
    windows = dict(WINDOWS, properties=_kind(True, False, False))
    document: Document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": None,
        "version": 1,
        "metadata": {
            **({"timestamp": timestamp[0]} if timestamp[0] else {}),
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": [{"type": "application",
                                      "name": formats.PROJECT + " release evidence",
                                      **({"version": commit} if commit else {})}]},
            "authors": [{"name": first["company_name"]}],
            "manufacturer": creator,
            "supplier": creator,
            "component": release,
            "properties": _said_of_the_settings(build, launchers, timestamp[1], source),
        },
        "components": components + [windows],
        # Every entry says what it depends on, an empty list included.
        "dependencies": [{"ref": "release", "dependsOn": launcher_refs}] +
                        [{"ref": ref, "dependsOn": [WINDOWS["bom-ref"]]}
                         for ref in launcher_refs] +
                        [{"ref": ref, "dependsOn": []} for ref in parts] +
                        [{"ref": WINDOWS["bom-ref"], "dependsOn": []}],
        # The release holds the launchers and no other software; a launcher
        # holds its parts, which its code check traced every byte of its
        # code to, and needs nothing but Windows. What Windows holds and
        # needs, no one here knows.
        "compositions": [{"aggregate": "complete",
                          "assemblies": ["release"] + launcher_refs + parts,
                          "dependencies": ["release"] + launcher_refs + parts},
                         {"aggregate": "unknown", "assemblies": [WINDOWS["bom-ref"]],
                          "dependencies": [WINDOWS["bom-ref"]]}],
    }
    if tools:
        document["formulation"] = [{"bom-ref": "toolchain", "components": tools}]
    document["serialNumber"] = formats.content_serial(document)
    return document


def with_shipped_file(document: Document, target: str, data: bytes) -> Document:
    """The SBOM `document` with launcher `target`'s hashes, package URL and
    file reference made those of `data`, the file now shipped (signed
    after the build), and its serial number made anew; its unsigned
    digest stays, as signing leaves the image alone."""
    document = copy.deepcopy(document)
    sha256, sha512 = documents.sha256_bytes(data), documents.sha512_bytes(data)
    [component] = [c for c in document["components"] if c["bom-ref"] == "launcher:" + target]
    component["hashes"] = [{"alg": "SHA-256", "content": sha256},
                           {"alg": "SHA-512", "content": sha512}]
    component["purl"] = formats.generic_purl(component["name"], component["version"], sha256)
    for reference in component["externalReferences"]:
        if reference["type"] == "distribution" and "hashes" in reference:
            reference["hashes"] = [{"alg": "SHA-512", "content": sha512}]
    document["serialNumber"] = formats.content_serial(document)
    return document


# The archive's licence when it holds files the SBOM does not describe:
# the release's, for the release alone.
RELEASE_ALONE_LICENCE = "LicenseRef-site-launcher-release-alone"


def archive_sbom(inner: Document, archive_name: str, sha256: str, sha512: str, top: str,
                 not_described: Iterable[str] = ()) -> Document:
    """The SBOM of the packed archive, for beside it: `inner`, the SBOM the
    archive holds (in its folder `top`), with the archive as the primary
    component, a file with its real hashes, that holds the release. The
    archive's files that the release's evidence does not describe (a
    vendor's own, packed beside it), `not_described`, are named in the
    metadata's properties; the archive's composition is then incomplete,
    and its licence is the release's alone, not asserted for them."""
    document = copy.deepcopy(inner)
    release = document["metadata"]["component"]
    release.setdefault("externalReferences", []).append(
        {"type": "bom", "url": f"urn:cdx:{inner['serialNumber'][len('urn:uuid:'):]}/"
                               f"{inner['version']}"})
    version = release.get("version")
    sources = [dict(r) for r in release.get("externalReferences", []) if r["type"] == "vcs"]
    archive: Document = {
        "type": "file", "bom-ref": "archive",
        **{key: release[key] for key in ["supplier", "manufacturer", "authors"]},
        "name": archive_name,
        **({"version": version} if version else {}),
        "description": "The release, packed",
        "hashes": [{"alg": "SHA-256", "content": sha256}, {"alg": "SHA-512", "content": sha512}],
        "licenses": copy.deepcopy(release["licenses"]),
        "purl": formats.generic_purl(archive_name, version, sha256),
        "externalReferences": sources + [_file(formats.file_address(archive_name), sha512)],
        "properties": _bsi(archive_name, False, True, True),
    }
    # The launchers' addresses were the release's own; from beside the
    # archive, they are in its folder.
    prefix = formats.file_address(top) + "/" if top else ""
    for component in document["components"]:
        for item in [component] + component.get("components", []):
            for reference in item.get("externalReferences", []):
                if reference["type"] == "distribution" and \
                        formats.RELATIVE_REFERENCE.fullmatch(reference["url"]):
                    reference["url"] = prefix + reference["url"]
    document["metadata"]["component"] = archive
    document["components"].insert(0, release)
    document["dependencies"].insert(0, {"ref": "archive", "dependsOn": ["release"]})
    document["compositions"].insert(0, {"aggregate": "incomplete" if not_described else
                                        "complete", "assemblies": ["archive"],
                                        "dependencies": ["archive"]})
    if not_described:
        # A licence of this SBOM's own naming (a LicenseRef-, as no SPDX
        # identifier says it), whose text says what it is.
        archive["licenses"] = [{"license": {
            "name": RELEASE_ALONE_LICENCE, "acknowledgement": acknowledgement,
            "text": {"contentType": "text/plain", "content":
                     f"{licence_expression(release['licenses'])} for the release it holds (the "
                     "launchers, their evidence and licence); not asserted for its other "
                     "files, which this SBOM does not describe"}}}
            for acknowledgement in ("declared", "concluded")]
        document["metadata"].setdefault("properties", []).extend(
            _property("not-described", f"{name}: a file of the archive that this SBOM does "
                                       "not describe") for name in not_described)
    document["serialNumber"] = formats.content_serial(document)
    return document


def sbom_statement(document: Document, subjects: list[tuple[str, dict[str, str]]]) -> Document:
    """The SBOM as an in-toto statement about the files it lists:
    `subjects`, [(name, {algorithm: digest})]."""
    return {"_type": formats.STATEMENT_TYPE,
            "subject": [{"name": name, "digest": digest} for name, digest in subjects],
            "predicateType": formats.SBOM_PREDICATE_TYPE,
            "predicate": document}
