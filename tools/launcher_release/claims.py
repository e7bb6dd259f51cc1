"""What the release's documents claim, read strictly into typed values.

Every reader here walks the whole document and refuses (Kind.DOCUMENT)
with the path of the first value that is not of its type and form, before
anything acts on it. The settings' own rules are the build's and are
applied by the verify step; what is checked here is shape.
"""
from dataclasses import dataclass, field

from . import formats
from .display import shown
from .documents import Json, Reader

_N = formats.NAMESPACE
# The keys each object of the evidence may hold, by the object's name:
# (the keys it must hold, the keys it may hold). Every other key is
# refused, wherever it is. Every key named here is read by the readers
# below, but those of CARRIED. A field the evidence writer adds is one
# line here, and its reading below (or its line in CARRIED).
KEYS: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    # The provenance statement.
    "statement": (("_type", "subject", "predicateType", "predicate"), ()),
    "subject": (("name", "digest", "annotations"), ()),
    "subject.digest": (("sha256",), ()),
    "subject.annotations": ((_N + "target", _N + "signature"), ()),
    "predicate": (("buildDefinition", "runDetails"), ()),
    "buildDefinition": (("buildType", "externalParameters", "internalParameters",
                         "resolvedDependencies"), ()),
    "externalParameters": (("buildType", "launchers"),
                           ("sourceRepository", "downloadUrl", "sourceDateEpoch")),
    "launcher": (("target", "siteAddress", "productName", "companyName", "fileName", "icon",
                  "iconFromThisProject"), ("contact", "flags")),
    "internalParameters": ((*formats.GLOBAL_FLAGS, "launcherOptions"), ()),
    "launcher options": ((), formats.OPTION_NAMES),
    "dependency": (("name",), ("uri", "digest", "annotations")),
    "source digest": (("gitCommit",), ()),
    "source annotations": ((_N + "sourceFolder", _N + "changedSinceCommit"), ()),
    "icon annotations": ((_N + "role", _N + "target"), ()),
    "package annotations": ((_N + "role", _N + "debFile"),
                            (_N + "sourcePackage", _N + "sourceVersion")),
    "package annotations, no digest": ((_N + "role", _N + "noDigest"),
                                       (_N + "sourcePackage", _N + "sourceVersion")),
    "file annotations": ((_N + "role",), (_N + "version",)),
    "digest": (("sha256",), ()),
    "runDetails": (("builder",), ()),
    "builder": (("id",), ("version",)),
    # The SBOM.
    "sbom": (("bomFormat", "specVersion", "components"),
             ("$schema", "serialNumber", "version", "metadata", "dependencies", "compositions",
              "formulation")),
    "metadata": ((), ("timestamp", "lifecycles", "tools", "authors", "manufacturer",
                      "supplier", "component", "properties")),
    "launcher component": (("type", "bom-ref", "name", "hashes", "properties", "purl"),
                           ("supplier", "manufacturer", "authors", "version", "description",
                            "licenses", "externalReferences", "pedigree", "components")),
    # A launcher's part: the code of one origin in it (this project, or a
    # package whose code is compiled in), as its code check traced it.
    "launcher part": (("type", "bom-ref", "name", "properties"),
                      ("supplier", "manufacturer", "authors", "version", "description",
                       "licenses", "purl", "externalReferences")),
    "release component": (("type", "bom-ref", "name"),
                          ("supplier", "manufacturer", "authors", "group", "version",
                           "description", "licenses", "purl", "externalReferences", "hashes",
                           "properties")),
    "platform component": (("type", "bom-ref", "name"),
                           ("supplier", "manufacturer", "version", "description", "licenses",
                            "purl", "externalReferences", "properties")),
    "hash": (("alg", "content"), ()),
    "property": (("name", "value"), ()),
    "reference": (("type", "url"), ("hashes",)),
    "pedigree": (("commits",), ()),
    "pedigree commit": (("uid",), ()),
    # The SBOM as an in-toto statement.
    "sbom subject": (("name", "digest"), ()),
    "sbom subject digest": (("sha256",), ("sha512",)),
}
# Keys that are held and not read: what the release says of itself that
# no verdict rests on (who supplied it, its licences, its dependency
# graph, its formulation, the SBOM's own bookkeeping, the metadata's
# properties, which say what a reader of the SBOM alone could not know:
# a setting left unset, a value standing in for one, why the source is
# not pinned to its commit, what the timestamp is). The verdict names
# them as the release's word; each is checked only for its JSON type.
CARRIED: dict[str, dict[str, type]] = {
    "sbom": {"$schema": str, "serialNumber": str, "version": int, "dependencies": list,
             "compositions": list, "formulation": list},
    "metadata": {"timestamp": str, "lifecycles": list, "tools": dict, "authors": list,
                 "manufacturer": dict, "supplier": dict, "properties": list},
    "launcher component": {"supplier": dict, "manufacturer": dict, "authors": list,
                           "version": str, "description": str, "licenses": list},
    "launcher part": {"supplier": dict, "manufacturer": dict, "authors": list,
                      "version": str, "description": str, "licenses": list},
    "release component": {"supplier": dict, "manufacturer": dict, "authors": list,
                          "group": str, "version": str, "description": str, "licenses": list,
                          "purl": str, "hashes": list},
    "platform component": {"supplier": dict, "manufacturer": dict, "version": str,
                           "description": str, "licenses": list, "purl": str},
    "reference": {"hashes": list},
}
# The BSI's properties that say what kind of thing a component is, which
# every component carries once.
KIND_PROPERTIES = ("bsi:component:executable", "bsi:component:archive",
                   "bsi:component:structured")
# The properties of a launcher's component: the verifier's own, which it
# reads, the BSI's, which say what kind of file it is, and how many bytes
# of its code are the linker's padding between functions.
LAUNCHER_PROPERTIES = (_N + "target", _N + "unsigned-sha256", "bsi:component:filename",
                       *KIND_PROPERTIES, _N + "code-padding-bytes")
# The properties of a launcher's part: how many bytes of the launcher's
# code are the part's, and what share of it that is, in words.
PART_PROPERTIES = (_N + "code-bytes", _N + "code-share", *KIND_PROPERTIES)
# The properties of the release, and of an archive's SBOM's primary
# component (the archive, a file), and of the platform.
RELEASE_PROPERTIES = ("bsi:component:filename", *KIND_PROPERTIES)
PLATFORM_PROPERTIES = KIND_PROPERTIES
_TYPES = {str: "a string", int: "a whole number", list: "a list", dict: "an object"}


def _object(read: Reader, value: Json, where: str, name: str) -> dict[str, Json]:
    """The object `value`, which must hold the keys KEYS gives for `name`
    and no other; those it carries unread must be of their type."""
    required, optional = KEYS[name]
    checked = read.object(value, where, required, optional, extra=False)
    for key, kind in CARRIED.get(name, {}).items():
        if key in checked and (not isinstance(checked[key], kind) or
                               isinstance(checked[key], bool)):
            read.refuse(f"{where}.{key}", f"must be {_TYPES[kind]}")
    return checked


# ------------------------------------------------------------ provenance

@dataclass
class Icon:
    name: str
    sha256: str | None             # None until its dependency is read
    from_this_project: bool


@dataclass
class Launcher:
    target: str
    site_address: str
    product_name: str
    company_name: str
    contact: str
    file_name: str
    icon: Icon
    flags: list[str] = field(default_factory=list)  # the vendor's FLAGS, as chosen
    unsigned_sha256: str | None = None  # None until its subject is read
    signed_sha256: str | None = None    # None: the build did not sign it
    options: dict[str, list[str]] = field(default_factory=dict)

    @property
    def shipped_sha256(self) -> str | None:
        """The digest of the file as the build shipped it."""
        return self.signed_sha256 or self.unsigned_sha256


@dataclass(frozen=True)
class DebianPackage:
    """A Debian package the build used, as the provenance names it: by its
    package URL, with its role, and its .deb's SHA-256 and path in the
    archive when the build machine's index gave them (else why not)."""
    name: str
    version: str
    architecture: str
    distribution: str | None
    role: str
    sha256: str | None = None
    deb_file: str | None = None         # its path in a Debian archive (pool/...)
    no_digest: str | None = None        # why the provenance has no digest of it


@dataclass
class Statement:
    build_type: str
    launchers: list[Launcher]
    flags: dict[str, str]
    commit: str | None          # None: a rebuild's own, of a copy in no commit
    source_folder: str
    changed_since_commit: bool | None
    packages: dict[str, str]    # the toolchain's: {name: package URL}
    tools: dict[str, str]
    source_repository: str = ""
    download_url: str = ""
    source_uri: str | None = None  # the commit's repository, as the provenance names it
    source_date_epoch: int | None = None  # the images' link timestamp, given to a rebuild
    # {role: {name: package URL or digest}}
    other_packages: dict[str, dict[str, str]] = field(default_factory=dict)
    # {name: its .deb's SHA-256, or None}
    package_digests: dict[str, str | None] = field(default_factory=dict)
    # Every Debian package of every role, in the provenance's order.
    debian_packages: list[DebianPackage] = field(default_factory=list)
    # The files no package holds, [(role, file name)], each named by its digest.
    unpackaged_files: list[tuple[str, str]] = field(default_factory=list)

    def launcher(self, target: str) -> Launcher:
        return next(entry for entry in self.launchers if entry.target == target)


def parse_statement(document: Json, what: str, require_commit: bool = True) -> Statement:
    """The provenance statement, every value checked for its type and
    form, one section after another. A build from a folder that is in no
    commit has no source commit; only a rebuild's own statement may lack
    one."""
    read = Reader(what)
    _object(read, document, "statement", "statement")
    read.text(document["_type"], "_type", choices=(formats.STATEMENT_TYPE,))
    read.text(document["predicateType"], "predicateType", choices=(formats.PREDICATE_TYPE,))
    predicate = _object(read, document["predicate"], "predicate", "predicate")
    definition = _object(read, predicate["buildDefinition"], "buildDefinition",
                         "buildDefinition")
    # Checked against the page it must name once the source is known.
    definition_type = read.text(definition["buildType"], "buildDefinition.buildType",
                                maximum=2048)
    build_type, repository, download, launchers, epoch = _read_external_parameters(
        read, definition["externalParameters"])
    flags = _read_internal_parameters(read, definition["internalParameters"], launchers)
    _read_subjects(read, document["subject"], launchers)
    source, packages, package_digests, debian, unpackaged = _read_resolved_dependencies(
        read, definition["resolvedDependencies"], launchers, repository, require_commit)
    tools = _read_run_details(read, predicate["runDetails"], definition_type, repository, source)
    toolchain = packages.pop("toolchain")
    return Statement(build_type, launchers, flags, source.commit, source.folder, source.changed,
                     toolchain, tools, repository, download, source.uri, epoch, packages,
                     package_digests, debian, unpackaged)


@dataclass
class _Source:
    commit: str | None = None
    folder: str = ""
    changed: bool | None = None
    uri: str | None = None


def _read_external_parameters(read: Reader, external: Json) -> tuple[
        str, str, str, list[Launcher], int | None]:
    """(build type, source repository, download address, [Launcher], the
    link timestamp or None): the settings the build was given."""
    where = "externalParameters"
    _object(read, external, where, "externalParameters")
    epoch = external.get("sourceDateEpoch")
    if epoch is not None and (type(epoch) is not int or not 0 < epoch <= 0xFFFFFFFF):
        read.refuse(where + ".sourceDateEpoch", "is not a link timestamp (seconds since 1970, "
                    "from 1 to 4294967295)")
    build_type = read.text(external["buildType"], where + ".buildType",
                           choices=formats.BUILD_TYPES)
    repository, download = (read.url(external.get(key, ""), f"{where}.{key}")
                            for key in ["sourceRepository", "downloadUrl"])
    launchers: list[Launcher] = []
    for index, entry in enumerate(read.list(external["launchers"], where + ".launchers",
                                            minimum=1, maximum=100)):
        at = f"{where}.launchers[{index}]"
        _object(read, entry, at, "launcher")
        from_this_project = read.boolean(entry["iconFromThisProject"],
                                         at + ".iconFromThisProject")
        if from_this_project:
            read.relative_path(entry["icon"], at + ".icon")
            if not entry["icon"]:
                read.refuse(at + ".icon", "must not be empty")
        else:
            read.file_name(entry["icon"], at + ".icon")
        contact = read.text(entry.get("contact", ""), at + ".contact", maximum=1024)
        if contact and not (formats.EMAIL.fullmatch(contact) or contact.startswith("https://")):
            read.refuse(at + ".contact", "must be an email address or an https address")
        launchers.append(Launcher(
            target=read.text(entry["target"], at + ".target", pattern=formats.TARGET,
                             maximum=200),
            site_address=read.text(entry["siteAddress"], at + ".siteAddress"),
            product_name=read.text(entry["productName"], at + ".productName"),
            company_name=read.text(entry["companyName"], at + ".companyName"),
            contact=contact,
            file_name=read.file_name(entry["fileName"], at + ".fileName"),
            icon=Icon(entry["icon"], None, from_this_project),
            # Their rule is the build's, applied before a rebuild; here, shape:
            # one flag an item, so that none splits into two or joins another.
            flags=[read.text(flag, f"{at}.flags[{number}]", formats.FLAG, maximum=200)
                   for number, flag in enumerate(read.list(entry.get("flags", []),
                                                           at + ".flags", maximum=50))]))
    targets = [launcher.target for launcher in launchers]
    if len(set(targets)) != len(targets):
        read.refuse(where + ".launchers", "names a target twice")
    return build_type, repository, download, launchers, epoch


def _read_internal_parameters(read: Reader, internal: Json,
                              launchers: list[Launcher]) -> dict[str, str]:
    """The four flag strings; each launcher's options are set on it."""
    where = "internalParameters"
    targets = [launcher.target for launcher in launchers]
    _object(read, internal, where, "internalParameters")
    flags = {name: read.text(internal[name], f"{where}.{name}") for name in formats.GLOBAL_FLAGS}
    options = read.object(internal["launcherOptions"], where + ".launcherOptions", targets,
                          extra=False)
    for launcher in launchers:
        at = f"{where}.launcherOptions.{launcher.target}"
        lists = _object(read, options[launcher.target], at, "launcher options")
        launcher.options = {
            name: [read.text(item, f"{at}.{name}[{i}]")
                   for i, item in enumerate(read.list(lists[name], f"{at}.{name}"))]
            for name in lists}
    return flags


def _read_subjects(read: Reader, subjects: Json, launchers: list[Launcher]) -> None:
    """Each launcher's unsigned digest, and its signed one when the build
    signed it, set on it."""
    by_target = {launcher.target: launcher for launcher in launchers}
    target_key, signature_key = formats.NAMESPACE + "target", formats.NAMESPACE + "signature"
    for index, entry in enumerate(read.list(subjects, "subject", minimum=1)):
        at = f"subject[{index}]"
        _object(read, entry, at, "subject")
        read.text(entry["name"], at + ".name")
        digest = _object(read, entry["digest"], at + ".digest", "subject.digest")
        sha256 = read.text(digest["sha256"], at + ".digest.sha256", formats.HEX64)
        notes = _object(read, entry["annotations"], at + ".annotations", "subject.annotations")
        target = read.text(notes[target_key], f"{at}.annotations.{target_key}",
                           choices=list(by_target))
        kind = read.text(notes[signature_key], f"{at}.annotations.{signature_key}",
                         choices=("none", "authenticode"))
        slot = "unsigned_sha256" if kind == "none" else "signed_sha256"
        if getattr(by_target[target], slot) is not None:
            read.refuse(at, f"is a second {kind} subject of {target}")
        setattr(by_target[target], slot, sha256)
    for launcher in launchers:
        if launcher.unsigned_sha256 is None:
            read.refuse("subject", f"has no unsigned digest of {launcher.target}")


def _read_resolved_dependencies(
        read: Reader, dependencies: Json, launchers: list[Launcher], repository: str,
        require_commit: bool) -> tuple[_Source, dict[str, dict[str, str]], dict[str, str | None],
                                       list[DebianPackage], list[tuple[str, str]]]:
    """(the source: _Source, {role: {name: package URL or digest}}, {name:
    its .deb's SHA-256 or None}, [DebianPackage], [(role, file name)] of
    the files no package holds); each launcher's icon digest is set on
    it."""
    by_target = {launcher.target: launcher for launcher in launchers}
    target_key, role_key = formats.NAMESPACE + "target", formats.NAMESPACE + "role"
    source = _Source()
    package_digests: dict[str, str | None] = {}
    debian: list[DebianPackage] = []
    unpackaged: list[tuple[str, str]] = []
    packages: dict[str, dict[str, str]] = {role: {} for role in formats.ROLES}
    for index, entry in enumerate(read.list(dependencies, "resolvedDependencies", maximum=200)):
        at = f"resolvedDependencies[{index}]"
        _object(read, entry, at, "dependency")
        name = read.text(entry["name"], at + ".name", maximum=1024)
        notes = read.object(entry.get("annotations", {}), at + ".annotations")
        if name == formats.PROJECT and role_key not in notes:
            if source.commit is not None:
                read.refuse(at, "names the source twice")
            digest = _object(read, entry.get("digest"), at + ".digest", "source digest")
            source.commit = read.text(digest["gitCommit"], at + ".digest.gitCommit",
                                      formats.COMMIT)
            if "uri" in entry:
                source.uri = read.text(entry["uri"], at + ".uri", formats.SOURCE_URI)
            _object(read, notes, at + ".annotations", "source annotations")
            source.folder = read.relative_path(notes[formats.NAMESPACE + "sourceFolder"],
                                               at + ".annotations sourceFolder")
            source.changed = read.boolean(notes[formats.NAMESPACE + "changedSinceCommit"],
                                          at + ".annotations changedSinceCommit")
            continue
        role = read.text(notes.get(role_key), f"{at}.annotations.{role_key}",
                         choices=("icon",) + formats.ROLES)
        if role == "icon":
            _object(read, notes, at + ".annotations", "icon annotations")
            launcher = by_target[read.text(notes[target_key], f"{at}.annotations.{target_key}",
                                           choices=list(by_target))]
            if launcher.icon.sha256 is not None:
                read.refuse(at, f"is a second icon of {launcher.target}")
            if name != launcher.icon.name:
                read.refuse(at + ".name", f"is not the icon of {launcher.target}")
            digest = _object(read, entry.get("digest"), at + ".digest", "digest")
            launcher.icon.sha256 = read.text(digest["sha256"], at + ".digest.sha256",
                                             formats.HEX64)
        elif "uri" in entry:
            packages[role][name] = read.text(entry["uri"], at + ".uri", formats.DEBIAN_PURL)
            parts = formats.parse_debian_purl(packages[role][name])
            if parts is None or parts[0] != name:
                read.refuse(at + ".uri", "is not the package URL of a Debian package of this "
                                         "name")
            if any(known.name == name for known in debian):
                read.refuse(at, "names a package twice")
            # Its .deb's digest and path from the package index, or why none.
            deb_key, none_key = formats.NAMESPACE + "debFile", formats.NAMESPACE + "noDigest"
            # Its source package and version, as dpkg gives them.
            origin = [formats.NAMESPACE + "sourcePackage", formats.NAMESPACE + "sourceVersion"]
            for key, pattern in zip(origin, [formats.DEBIAN_NAME, formats.DEBIAN_VERSION]):
                if key in notes:
                    read.text(notes[key], f"{at}.annotations.{key}", pattern, maximum=200)
            if "digest" in entry:
                _object(read, notes, at + ".annotations", "package annotations")
                deb_file = read.text(notes[deb_key], f"{at}.annotations.{deb_key}",
                                     formats.DEB_FILE, maximum=1024)
                if ".." in deb_file.split("/"):
                    read.refuse(f"{at}.annotations.{deb_key}", "names a parent folder")
                digest = _object(read, entry["digest"], at + ".digest", "digest")
                package_digests[name] = read.text(digest["sha256"], at + ".digest.sha256",
                                                  formats.HEX64)
                debian.append(DebianPackage(*parts, role, package_digests[name], deb_file))
            else:
                _object(read, notes, at + ".annotations", "package annotations, no digest")
                why = read.text(notes[none_key], f"{at}.annotations.{none_key}")
                package_digests[name] = None
                debian.append(DebianPackage(*parts, role, no_digest=why))
        else:
            version_key = formats.NAMESPACE + "version"
            _object(read, notes, at + ".annotations", "file annotations")
            if version_key in notes:
                read.text(notes[version_key], f"{at}.annotations.{version_key}", maximum=200)
            digest = _object(read, entry.get("digest"), at + ".digest", "digest")
            packages[role][name] = read.text(digest["sha256"], at + ".digest.sha256",
                                             formats.HEX64)
            unpackaged.append((role, name))
    for launcher in launchers:
        if launcher.icon.sha256 is None:
            read.refuse("resolvedDependencies", f"name no icon of {launcher.target}")
    if source.commit is None and require_commit:
        read.refuse("resolvedDependencies", f"name no commit of {formats.PROJECT}'s source")
    if source.uri is not None and source.uri != formats.source_uri(repository):
        read.refuse("resolvedDependencies", "name a source uri that is not the source "
                    "repository's")
    return source, packages, package_digests, debian, unpackaged


def _read_run_details(read: Reader, run_details: Json, definition_type: str, repository: str,
                      source: _Source) -> dict[str, str]:
    """The tools' self-descriptions, {name: version}; and the build type
    and the builder, which are named by the address of the page that
    describes them in the commit built where the repository's forge has
    one, else by this project's names for them."""
    _object(read, run_details, "runDetails", "runDetails")
    builder = _object(read, run_details["builder"], "runDetails.builder", "builder")
    for where, value, section, otherwise in [
            ("buildDefinition.buildType", definition_type, formats.BUILD_TYPE_SECTION,
             formats.BUILD_TYPE),
            ("runDetails.builder.id", builder["id"], formats.BUILDER_SECTION,
             formats.BUILDER_ID)]:
        read.text(value, where, choices=(formats.documentation_address(
            repository, source.commit, source.folder, section) or otherwise,))
    versions = read.object(builder.get("version", {}), "runDetails.builder.version")
    tools: dict[str, str] = {}
    for name, value in versions.items():
        read.text(name, "runDetails.builder.version", maximum=100)
        tools[name] = read.text(value, f"runDetails.builder.version.{shown(name)}")
    return tools


# ------------------------------------------------------------------ SBOM

@dataclass
class BomComponent:
    target: str
    name: str
    sha256: str
    sha512: str
    unsigned_sha256: str
    commit: str | None
    source_repository: str = ""
    download_url: str = ""      # the launcher's own address (its distribution reference)
    purl_sha256: str | None = None  # the SHA-256 its package URL's checksum names
    pinned_source: str = ""     # git+<repository>@<commit>, when the SBOM gives it
    parts: dict[str, int] = field(default_factory=dict)  # {origin of its code: bytes of it}
    padding_bytes: int | None = None  # bytes of its code that are the linker's padding


@dataclass
class Bom:
    components: list[BomComponent]  # the launchers
    download_url: str = ""      # where the release is offered (DOWNLOAD_URL)


# The components this project's writer puts in an SBOM beside the
# launchers: the release (a component of an archive's SBOM) and the
# platform.
OTHER_COMPONENTS = {"release": ("application", "release component"),
                    "platform:windows": ("operating-system", "platform component")}


def _references(read: Reader, entry: dict[str, Json], at: str,
                file_kind: bool) -> dict[str, str]:
    """A component's external references, {kind: url}: one of each kind,
    but for "vcs", which may be given twice: the repository and, pinned,
    the repository at the commit ("vcs pinned"). A distribution reference
    is an https address, or (`file_kind`) the address of a file relative
    to the SBOM."""
    references: dict[str, str] = {}
    for number, item in enumerate(read.list(entry.get("externalReferences", []),
                                            at + ".externalReferences", maximum=20)):
        where = f"{at}.externalReferences[{number}]"
        _object(read, item, where, "reference")
        kind = read.text(item["type"], where + ".type", maximum=50)
        url = read.text(item["url"], where + ".url", maximum=2048)
        if kind == "vcs" and url.startswith("git+"):
            kind = "vcs pinned"
            read.text(url, where + ".url", formats.PINNED_SOURCE)
        elif kind == "distribution" and file_kind and not url.startswith("https://"):
            read.relative_reference(url, where + ".url")
        elif kind != "bom":
            read.url(url, where + ".url")
        if kind in references:
            read.refuse(where, "gives a kind twice")
        references[kind] = url
    return references


def _purl_sha256(read: Reader, purl: Json, where: str) -> str | None:
    """The SHA-256 a generic package URL names by its checksum, or None."""
    match = formats.GENERIC_PURL.fullmatch(read.text(purl, where, maximum=2048))
    if not match:
        read.refuse(where, "is not a generic package URL")
    return match.group("sha256")


def _properties(read: Reader, entry: dict[str, Json], at: str,
                names: tuple[str, ...]) -> dict[str, str]:
    """A component's properties, {name: value}: each once, each of `names`."""
    properties: dict[str, str] = {}
    for number, item in enumerate(read.list(entry.get("properties", []), at + ".properties",
                                            maximum=100)):
        _object(read, item, f"{at}.properties[{number}]", "property")
        name = read.text(item["name"], f"{at}.properties[{number}].name", choices=names)
        if name in properties:
            read.refuse(f"{at}.properties[{number}]", "gives a property twice")
        properties[name] = read.text(item["value"], f"{at}.properties[{number}].value")
    return properties


def _count(read: Reader, value: str, where: str) -> int:
    """A count of bytes, as a property's value holds one: decimal digits."""
    if not (value.isascii() and value.isdigit()) or len(value) > 12:
        read.refuse(where, "is not a count of bytes")
    return int(value)


def _parts(read: Reader, entry: dict[str, Json], at: str, target: str) -> dict[str, int]:
    """A launcher's parts, the origins of its code as its code check traced
    them: {name: bytes of its code}. Each is its launcher's part of that
    name, with its count of bytes, a package URL (this project's or a
    Debian package's) and its addresses; who made it and its licence are
    carried."""
    parts: dict[str, int] = {}
    for number, part in enumerate(read.list(entry.get("components", []), at + ".components",
                                            maximum=50)):
        where = f"{at}.components[{number}]"
        _object(read, part, where, "launcher part")
        read.text(part["type"], where + ".type", choices=("library",))
        name = read.text(part["name"], where + ".name", maximum=200)
        if read.text(part["bom-ref"], where + ".bom-ref", maximum=300) != \
                f"launcher:{target}:code:{name}":
            read.refuse(where + ".bom-ref", "is not its launcher's part of that name")
        if name in parts:
            read.refuse(where, "is a part twice")
        if "purl" in part:
            purl = read.text(part["purl"], where + ".purl", maximum=2048)
            if not (formats.GENERIC_PURL.fullmatch(purl) or formats.DEBIAN_PURL.fullmatch(purl)):
                read.refuse(where + ".purl", "is neither a generic nor a Debian package URL")
        _references(read, part, where, file_kind=True)
        said = _properties(read, part, where, PART_PROPERTIES)
        count_key = formats.NAMESPACE + "code-bytes"
        if count_key not in said:
            read.refuse(where + ".properties", "give no count of its code's bytes")
        parts[name] = _count(read, said[count_key], f"{where}.properties {count_key}")
    return parts


def parse_sbom(document: Json, what: str) -> Bom:
    """The SBOM's launchers: for each, its name, hashes, unsigned digest,
    commit and addresses, as this project's writer records them; and where
    the release is offered."""
    read = Reader(what)
    _object(read, document, "sbom", "sbom")
    read.text(document["bomFormat"], "bomFormat", choices=("CycloneDX",))
    read.text(document["specVersion"], "specVersion", choices=("1.6",))
    components: list[BomComponent] = []
    release = _object(read, document.get("metadata", {}), "metadata", "metadata").get(
        "component")
    if release is not None:
        _object(read, release, "metadata.component", "release component")
        _properties(read, release, "metadata.component", RELEASE_PROPERTIES)
    for index, entry in enumerate(read.list(document["components"], "components", maximum=100)):
        at = f"components[{index}]"
        read.object(entry, at, ["bom-ref", "name"])
        ref = read.text(entry["bom-ref"], at + ".bom-ref", maximum=300)
        if not ref.startswith("launcher:"):
            if ref not in OTHER_COMPONENTS:
                read.refuse(at + ".bom-ref", "is not a component this project writes")
            _object(read, entry, at, OTHER_COMPONENTS[ref][1])
            read.text(entry.get("type"), at + ".type", choices=OTHER_COMPONENTS[ref][:1])
            if ref == "release":
                _properties(read, entry, at, RELEASE_PROPERTIES)
                release = entry
            else:
                # The platform: named by a package URL (carried) and its website.
                _properties(read, entry, at, PLATFORM_PROPERTIES)
                _references(read, entry, at, file_kind=False)
            continue
        _object(read, entry, at, "launcher component")
        read.text(entry["type"], at + ".type", choices=("application",))
        hashes: dict[str, str] = {}
        for number, item in enumerate(read.list(entry["hashes"], at + ".hashes", maximum=10)):
            _object(read, item, f"{at}.hashes[{number}]", "hash")
            algorithm = read.text(item["alg"], f"{at}.hashes[{number}].alg", maximum=20)
            if algorithm in hashes:
                read.refuse(f"{at}.hashes[{number}]", "gives an algorithm twice")
            hashes[algorithm] = read.text(item["content"], f"{at}.hashes[{number}].content")
        properties = _properties(read, entry, at, LAUNCHER_PROPERTIES)
        target_key = formats.NAMESPACE + "target"
        if target_key not in properties:
            read.refuse(at + ".properties", "names no launcher target")
        target = read.text(properties[target_key], at + ".properties", formats.TARGET)
        if ref != "launcher:" + target:
            read.refuse(at + ".bom-ref", "is not its launcher target's")
        references = _references(read, entry, at, file_kind=True)
        commits = read.list(_object(read, entry.get("pedigree", {"commits": []}),
                                    at + ".pedigree", "pedigree")["commits"],
                            at + ".pedigree.commits", maximum=1)
        commit = None
        for item in commits:
            _object(read, item, at + ".pedigree.commits[0]", "pedigree commit")
            commit = read.text(item["uid"], at + ".pedigree.commits[0].uid", formats.COMMIT)
        parts = _parts(read, entry, at, target)
        padding_key = formats.NAMESPACE + "code-padding-bytes"
        padding = _count(read, properties[padding_key], f"{at}.properties {padding_key}") \
            if padding_key in properties else None
        components.append(BomComponent(
            target=target,
            name=read.file_name(entry["name"], at + ".name"),
            sha256=read.text(hashes.get("SHA-256"), at + ".hashes SHA-256", formats.HEX64),
            sha512=read.text(hashes.get("SHA-512"), at + ".hashes SHA-512", formats.HEX128),
            unsigned_sha256=read.text(properties.get(formats.NAMESPACE + "unsigned-sha256"),
                                      at + ".properties site-launcher:unsigned-sha256",
                                      formats.HEX64),
            commit=commit, source_repository=references.get("vcs", ""),
            download_url=references.get("distribution", ""),
            purl_sha256=_purl_sha256(read, entry["purl"], at + ".purl"),
            pinned_source=references.get("vcs pinned", ""), parts=parts,
            padding_bytes=padding))
    targets = [component.target for component in components]
    if len(set(targets)) != len(targets):
        read.refuse("components", "name a launcher target twice")
    offered = _references(read, release, "the release", file_kind=False) if release else {}
    return Bom(components, offered.get("distribution", ""))


def parse_sbom_statement(document: Json, what: str) -> Bom:
    """The SBOM of an in-toto statement about the executables it lists: the
    subject must be the SBOM's launchers, by name and SHA-256."""
    read = Reader(what)
    _object(read, document, "statement", "statement")
    read.text(document["_type"], "_type", choices=(formats.STATEMENT_TYPE,))
    read.text(document["predicateType"], "predicateType",
              choices=(formats.SBOM_PREDICATE_TYPE,))
    bom = parse_sbom(document["predicate"], what + " (its predicate)")
    subjects: set[tuple[str, str]] = set()
    for index, entry in enumerate(read.list(document["subject"], "subject", minimum=1)):
        at = f"subject[{index}]"
        _object(read, entry, at, "sbom subject")
        digest = _object(read, entry["digest"], at + ".digest", "sbom subject digest")
        subjects.add((read.file_name(entry["name"], at + ".name"),
                      read.text(digest["sha256"], at + ".digest.sha256", formats.HEX64)))
    if subjects != {(component.name, component.sha256) for component in bom.components}:
        read.refuse("subject", "is not the SBOM's launchers by name and SHA-256")
    return bom
