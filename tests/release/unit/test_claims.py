"""The readers of the provenance statement and the SBOM: every document
that is not of this project's form is refused as a document, with the
path of the value that is wrong, before anything acts on it."""
import copy
import hashlib
import json

import pytest

import evidence_samples as samples
from launcher_release import claims, documents
from launcher_release.errors import Kind, Refusal


def definition(statement):
    return statement["predicate"]["buildDefinition"]


def external(statement):
    return definition(statement)["externalParameters"]


def first_launcher(statement):
    return external(statement)["launchers"][0]


def source(statement):
    return next(entry for entry in definition(statement)["resolvedDependencies"]
                if entry["name"] == "site-launcher")


def icon_dependency(statement):
    return next(entry for entry in definition(statement)["resolvedDependencies"]
                if entry["annotations"].get("site-launcher:role") == "icon")


def setting(key, value):
    return lambda statement: first_launcher(statement).__setitem__(key, value)


def icon(name, from_this_project=True):
    def edit(statement):
        first_launcher(statement).update(icon=name, iconFromThisProject=from_this_project)
        icon_dependency(statement)["name"] = name
    return edit


def dependency(key, value):
    def edit(statement):
        entry = source(statement)
        if key == "gitCommit":
            entry["digest"][key] = value
        elif key == "uri":
            entry[key] = value
        else:
            entry["annotations"]["site-launcher:" + key] = value
    return edit


def options(statement):
    return definition(statement)["internalParameters"]["launcherOptions"]["reader"]


HOSTILE_STATEMENTS = [
    ("source folder up and out", dependency("sourceFolder", "../../repository"), "sourceFolder"),
    ("absolute source folder", dependency("sourceFolder", "/srv/repository"), "sourceFolder"),
    ("source folder with a backslash", dependency("sourceFolder", "a\\b"), "sourceFolder"),
    ("icon up and out", icon("../../vendor icon.png"), "].icon "),
    ("absolute icon", icon("/home/vendor/icon.png"), "].icon "),
    ("empty icon of this project", icon(""), "].icon "),
    ("icon name with a folder", icon("a/b.png", from_this_project=False), "].icon "),
    ("icon name with a C1 control", icon("a\x9bb.png", from_this_project=False), "].icon "),
    ("symbolic commit", dependency("gitCommit", "HEAD"), "gitCommit"),
    ("short commit", dependency("gitCommit", samples.COMMIT[:12]), "gitCommit"),
    ("commit in capitals", dependency("gitCommit", samples.COMMIT.upper()), "gitCommit"),
    ("build type with a setting",
     lambda s: external(s).__setitem__("buildType", "Release -DX=1"), "buildType"),
    ("build type as a list", lambda s: external(s).__setitem__("buildType", ["Release"]),
     "buildType"),
    ("launchers as a number", lambda s: external(s).__setitem__("launchers", 5), "launchers"),
    ("no launcher", lambda s: external(s).__setitem__("launchers", []), "launchers"),
    ("unknown external parameter", lambda s: external(s).__setitem__("extraFlags", "-O0"),
     "extraFlags"),
    ("unknown launcher setting", setting("iconPath", "x"), "iconPath"),
    ("missing site address", lambda s: first_launcher(s).pop("siteAddress"), "siteAddress"),
    ("site address not a string", setting("siteAddress", 7), "siteAddress"),
    ("product name with a NUL", setting("productName", "a\0b"), "productName"),
    ("company name with a lone surrogate", setting("companyName", "a\ud800b"), "companyName"),
    ("file name with a folder", setting("fileName", "../x.exe"), "fileName"),
    ("file name with a line break", setting("fileName", "a\nb.exe"), "fileName"),
    ("contact that is free text", setting("contact", "call Bob"), "contact"),
    ("contact over plain http", setting("contact", "http://reader.example.org/"), "contact"),
    # A vendor's flag is one list item: none splits into two or joins another.
    ("flags as one string", setting("flags", "-O2 -g"), "flags"),
    ("a flag with a space", setting("flags", ["-O2 -fplugin=x.so"]), "flags[0]"),
    ("a flag with a list's separator", setting("flags", ["-O2;-fplugin=x.so"]), "flags[0]"),
    ("a flag that is not a flag", setting("flags", ["@more.rsp"]), "flags[0]"),
    ("source repository with a token", lambda s: external(s).__setitem__(
        "sourceRepository", "https://token@git.example.org/x.git"), "sourceRepository"),
    ("download address over ftp", lambda s: external(s).__setitem__(
        "downloadUrl", "ftp://downloads.example.org/"), "downloadUrl"),
    ("a source uri that is not the repository's",
     dependency("uri", "git+https://fork.example.org/x.git"), "source uri"),
    ("an icon whose digest is not hex",
     lambda s: icon_dependency(s)["digest"].__setitem__("sha256", "x"), "sha256"),
    ("an icon of a launcher the statement lacks",
     lambda s: icon_dependency(s)["annotations"].__setitem__("site-launcher:target", "writer"),
     "target"),
    ("a launcher with no icon",
     lambda s: definition(s)["resolvedDependencies"].remove(icon_dependency(s)), "no icon"),
    ("a dependency of an unknown role",
     lambda s: definition(s)["resolvedDependencies"][-1]["annotations"].__setitem__(
         "site-launcher:role", "plugin"), "role"),
    ("target with a semicolon", setting("target", "a;b"), "target"),
    ("subject not a list", lambda s: s.__setitem__("subject", {"name": "x"}), "subject"),
    ("digest not hex", lambda s: s["subject"][0]["digest"].__setitem__("sha256", "xyz"),
     "sha256"),
    ("subject of an unknown target",
     lambda s: s["subject"][0]["annotations"].__setitem__("site-launcher:target", "writer"),
     "target"),
    ("no unsigned digest",
     lambda s: s["subject"][0]["annotations"].__setitem__("site-launcher:signature",
                                                          "authenticode"),
     "unsigned digest"),
    ("another predicate type", lambda s: s.__setitem__("predicateType", "https://example.org/x"),
     "predicateType"),
    ("another build type",
     lambda s: definition(s).__setitem__("buildType", "https://example.org/build"), "buildType"),
    ("flags not a string",
     lambda s: definition(s)["internalParameters"].__setitem__("cxxFlags", ["-O0"]), "cxxFlags"),
    ("an option not a string", lambda s: options(s)["compileOptions"].append(1),
     "compileOptions"),
    ("an unknown option list", lambda s: options(s).__setitem__("preLinkCommands", ["rm -rf /"]),
     "preLinkCommands"),
    ("no source commit", lambda s: definition(s)["resolvedDependencies"].remove(source(s)),
     "no commit"),
    ("the source twice",
     lambda s: definition(s)["resolvedDependencies"].append(dict(source(s))), "twice"),
    ("a package that is not a Debian purl",
     lambda s: definition(s)["resolvedDependencies"][2].__setitem__("uri", "https://x/"),
     "uri"),
    ("a package's digest without its .deb",
     lambda s: package(s)["annotations"].pop("site-launcher:debFile"), "debFile"),
    ("a package with neither a digest nor why", lambda s: package(s).pop("digest") and
     package(s)["annotations"].pop("site-launcher:debFile"), "noDigest"),
    ("a .deb outside the archive's pool", lambda s: package(s)["annotations"].__setitem__(
        "site-launcher:debFile", "../../../etc/passwd.deb"), "debFile"),
    ("a package's digest that is not hex",
     lambda s: package(s)["digest"].__setitem__("sha256", "xyz"), "sha256"),
    ("a link timestamp as text", lambda s: definition(s)["externalParameters"].__setitem__(
        "sourceDateEpoch", "1767225600; rm -rf /"), "sourceDateEpoch"),
    ("a link timestamp past 32 bits", lambda s: definition(s)["externalParameters"].__setitem__(
        "sourceDateEpoch", 1 << 32), "sourceDateEpoch"),
    ("a link timestamp of 0", lambda s: definition(s)["externalParameters"].__setitem__(
        "sourceDateEpoch", 0), "sourceDateEpoch"),
]


def package(statement):
    return next(entry for entry in definition(statement)["resolvedDependencies"]
                if entry["name"] == "clang-19")


@pytest.mark.parametrize("edit,names", [(row[1], row[2]) for row in HOSTILE_STATEMENTS],
                         ids=[row[0] for row in HOSTILE_STATEMENTS])
def test_a_statement_not_of_this_projects_form_is_refused_as_a_document(edit, names):
    hostile = samples.edited(samples.statement(), edit)
    with pytest.raises(Refusal) as refused:
        claims.parse_statement(hostile, "the provenance")
    assert refused.value.kind is Kind.DOCUMENT
    assert names in refused.value.message


def test_the_writers_statement_reads_back_as_written():
    signed = samples.launcher(signed=True)
    read = claims.parse_statement(json.loads(json.dumps(samples.statement([signed]))), "it")
    [launcher] = read.launchers
    assert (read.commit, read.build_type, launcher.target, launcher.site_address,
            launcher.unsigned_sha256, launcher.signed_sha256, launcher.shipped_sha256) == (
        samples.COMMIT, "Release", "reader", "https://reader.example.org/",
        signed["sha256"], signed["signed_sha256"], signed["signed_sha256"])
    assert launcher.options["compileOptions"] == ["-Oz", "-mguard=cf"]
    assert read.packages["lld-19"].startswith("pkg:deb/debian/lld-19@1:19.1.7-3?")
    assert read.packages["g++-mingw-w64-x86-64-posix"].startswith(
        "pkg:deb/debian/g%2B%2B-mingw-w64-x86-64-posix@12.2.0-14%2Bdeb12u1%2B25.2%2Bb1?")
    assert (read.package_digests["lld-19"], read.package_digests["python3.11-minimal"]) == (
        hashlib.sha256(b"lld-19 deb").hexdigest(), None)
    assert read.other_packages["evidence"]["python3.11-minimal"].endswith("distro=bookworm")
    assert (read.source_uri, launcher.icon.sha256, launcher.contact) == (
        "git+https://github.com/reader-software/site-launcher.git", signed["icon_sha256"],
        "security@reader.example.org")


def test_a_key_the_document_chose_is_shown_escaped_in_the_refusal():
    hostile = samples.edited(samples.statement(),
                             lambda s: external(s).__setitem__("\x1b[2K\rVERDICT: MATCH", 1))
    with pytest.raises(Refusal) as refused:
        claims.parse_statement(hostile, "the provenance")
    assert "\x1b" not in refused.value.message and "\r" not in refused.value.message
    assert "\\x1b[2K\\x0dVERDICT: MATCH" in refused.value.message


RAW_DOCUMENTS = [
    ("not JSON", b"{\"_type\": "),
    ("not UTF-8", b"{\"a\": \"\xff\"}"),
    ("NaN", b"{\"a\": NaN}"),
    ("Infinity", b"{\"a\": -Infinity}"),
]


@pytest.mark.parametrize("data", [row[1] for row in RAW_DOCUMENTS],
                         ids=[row[0] for row in RAW_DOCUMENTS])
def test_bytes_that_are_not_strict_json_are_refused(data):
    with pytest.raises(Refusal) as refused:
        documents.load_json(data, "it")
    assert refused.value.kind is Kind.DOCUMENT


def test_json_that_is_not_an_object_is_refused():
    with pytest.raises(Refusal) as refused:
        claims.parse_statement(documents.load_json(b"[]", "it"), "it")
    assert refused.value.kind is Kind.DOCUMENT


def test_a_duplicate_key_is_refused_even_where_both_values_are_valid():
    # Two readers could take different values of one key; here both are
    # the same valid subject, so nothing but the duplicate is wrong.
    text = json.dumps(samples.statement(), indent=1)
    subject = json.dumps(samples.statement()["subject"])
    doubled = text.replace('"subject":', f'"subject": {subject},\n "subject":', 1).encode()
    assert claims.parse_statement(json.loads(doubled), "it")  # Python's own reader takes one
    with pytest.raises(Refusal) as refused:
        documents.load_json(doubled, "it")
    assert refused.value.kind is Kind.DOCUMENT
    assert "twice" in refused.value.message


def component(sbom):
    return sbom["components"][0]


def property_of(name, value):
    def edit(sbom):
        for item in component(sbom)["properties"]:
            if item["name"] == name:
                item["value"] = value
    return edit


HOSTILE_SBOMS = [
    ("another format", lambda s: s.__setitem__("bomFormat", "SPDX"), "bomFormat"),
    ("another version", lambda s: s.__setitem__("specVersion", "1.4"), "specVersion"),
    ("no target", lambda s: component(s).__setitem__("properties", []), "target"),
    ("a hash not hex", lambda s: component(s)["hashes"][0].__setitem__("content", "x"),
     "SHA-256"),
    ("no SHA-512", lambda s: component(s)["hashes"].pop(), "SHA-512"),
    ("an algorithm twice", lambda s: component(s)["hashes"].append(component(s)["hashes"][0]),
     "twice"),
    ("a name with a folder", lambda s: component(s).__setitem__("name", "../x.exe"), "name"),
    ("a short commit", lambda s: component(s)["pedigree"]["commits"][0].__setitem__("uid", "ab"),
     "uid"),
    ("an unsigned digest not hex", property_of("site-launcher:unsigned-sha256", "x"),
     "unsigned-sha256"),
    ("a launcher twice", lambda s: s["components"].append(component(s)), "twice"),
    ("a component this project does not write", lambda s: s["components"].append(
        {"bom-ref": "plugin", "type": "library", "name": "x"}), "bom-ref"),
    ("a launcher under another target's name",
     lambda s: component(s).__setitem__("bom-ref", "launcher:writer"), "bom-ref"),
    ("the platform as a library", lambda s: s["components"][-1].__setitem__("type", "library"),
     "type"),
    ("an address up and out of the release",
     lambda s: reference(s, "distribution").__setitem__("url", "../bin/Open%20reader.exe"),
     "relative address"),
    ("an address with a raw space",
     lambda s: reference(s, "distribution").__setitem__("url", "bin/Open reader.exe"),
     "relative address"),
    ("an address over plain http",
     lambda s: reference(s, "distribution").__setitem__("url", "http://x.example/a.exe"),
     "relative address"),
    ("a pinned source that names no commit",
     lambda s: reference(s, "vcs", pinned=True).__setitem__("url", "git+https://x.example/r@main"),
     "externalReferences"),
    ("a package URL of another type",
     lambda s: component(s).__setitem__("purl", "pkg:npm/reader@1.0.0"), "purl"),
    ("a checksum that is not hex", lambda s: component(s).__setitem__(
        "purl", "pkg:generic/Open%20reader.exe@1.0.0.0?checksum=sha256:xyz"), "purl"),
]


def reference(sbom, kind, pinned=False):
    return next(r for r in component(sbom)["externalReferences"]
                if r["type"] == kind and r["url"].startswith("git+") == pinned)


@pytest.mark.parametrize("edit,names", [(row[1], row[2]) for row in HOSTILE_SBOMS],
                         ids=[row[0] for row in HOSTILE_SBOMS])
def test_an_sbom_not_of_this_projects_form_is_refused_as_a_document(edit, names):
    with pytest.raises(Refusal) as refused:
        claims.parse_sbom(samples.edited(samples.sbom(), edit), "the SBOM")
    assert refused.value.kind is Kind.DOCUMENT
    assert names in refused.value.message


def test_the_writers_sbom_reads_back_as_written():
    written = samples.launcher(signed=True)
    bom = claims.parse_sbom(json.loads(json.dumps(samples.sbom([written]))), "it")
    [read] = bom.components
    assert (read.target, read.name, read.sha256, read.sha512, read.unsigned_sha256,
            read.commit) == ("reader", written["file_name"], written["shipped_sha256"],
                             written["shipped_sha512"], written["sha256"], samples.COMMIT)
    repository = samples.BUILD["source_repository"]
    assert (read.source_repository, read.pinned_source, read.download_url, read.purl_sha256,
            bom.download_url) == (
        repository, f"git+{repository}@{samples.COMMIT}",
        samples.BUILD["download_url"] + "bin/Open%20reader.exe",
        written["shipped_sha256"], samples.BUILD["download_url"])


def test_the_sbom_of_a_build_with_changes_is_not_pinned_to_its_commit():
    [read] = claims.parse_sbom(samples.sbom(source=dict(samples.SOURCE, changed=True)),
                               "it").components
    assert (read.commit, read.pinned_source) == (samples.COMMIT, "")


def sbom_statement(edit=lambda s: None):
    launchers = [samples.launcher()]
    return samples.edited(samples.sbom_statement(samples.sbom(launchers), launchers),
                          edit)


def test_the_sbom_as_an_in_toto_statement_reads_back():
    [component] = claims.parse_sbom_statement(sbom_statement(), "it").components
    assert component.name == samples.launcher()["file_name"]


HOSTILE_SBOM_STATEMENTS = [
    ("another predicate type", lambda s: s.__setitem__("predicateType",
                                                        "https://spdx.dev/Document"),
     "predicateType"),
    ("a subject that is not the SBOM's", lambda s: s["subject"][0]["digest"].__setitem__(
        "sha256", "0" * 64), "subject"),
    ("a subject more", lambda s: s["subject"].append(
        {"name": "other.exe", "digest": {"sha256": "0" * 64}}), "subject"),
]


@pytest.mark.parametrize("edit,names", [row[1:] for row in HOSTILE_SBOM_STATEMENTS],
                         ids=[row[0] for row in HOSTILE_SBOM_STATEMENTS])
def test_an_sbom_statement_that_is_not_its_sboms_is_refused(edit, names):
    with pytest.raises(Refusal) as refused:
        claims.parse_sbom_statement(sbom_statement(edit), "it")
    assert refused.value.kind is Kind.DOCUMENT
    assert names in refused.value.message


def objects_in(value, path=()):
    """The path of every object in a document, the document's own first."""
    if isinstance(value, dict):
        yield path
        for key, inner in value.items():
            yield from objects_in(inner, path + (key,))
    elif isinstance(value, list):
        for index, inner in enumerate(value):
            yield from objects_in(inner, path + (index,))


# Where a key the readers do not know is taken, as docs/verifying.md says:
# inside what the SBOM carries unread (who supplied it, its licences, its
# tools, lifecycles and properties of its metadata, its dependency graph,
# its formulation, an external reference's hashes), and in the builder's
# map of tool versions, whose keys are the tools' names. Nowhere else.
CARRIED_SBOM = {"supplier", "manufacturer", "authors", "licenses", "tools", "lifecycles",
                "dependencies", "compositions", "formulation"}


def carried_in_sbom(path):
    return bool(CARRIED_SBOM & set(path)) or path[:2] == ("metadata", "properties") or any(
        part == "externalReferences" and path[index + 2:index + 3] == ("hashes",)
        for index, part in enumerate(path))


def with_key_at(document, path):
    document = copy.deepcopy(document)
    target = document
    for part in path:
        target = target[part]
    target["unread"] = "a claim no one reads"
    return document


DOCUMENTS = [
    ("the provenance statement",
     lambda: samples.statement([samples.launcher(signed=True)]),
     lambda d: claims.parse_statement(d, "it"),
     lambda path: path == ("predicate", "runDetails", "builder", "version")),
    ("the SBOM", lambda: samples.sbom([samples.launcher(signed=True)]),
     lambda d: claims.parse_sbom(d, "it"), carried_in_sbom),
    # Its metadata then says why the source is not pinned to the commit.
    ("the SBOM of a build with changes",
     lambda: samples.sbom([samples.launcher(signed=True)],
                          source=dict(samples.SOURCE, changed=True)),
     lambda d: claims.parse_sbom(d, "it"), carried_in_sbom),
    ("the SBOM as a statement", lambda: sbom_statement(),
     lambda d: claims.parse_sbom_statement(d, "it"),
     lambda path: path[:1] == ("predicate",) and carried_in_sbom(path[1:])),
]


@pytest.mark.parametrize("make,read,carried", [row[1:] for row in DOCUMENTS],
                         ids=[row[0] for row in DOCUMENTS])
def test_a_key_no_reader_reads_is_refused_in_every_object_but_what_is_carried(
        make, read, carried):
    document = make()
    read(document)
    taken, refused = [], []
    for path in objects_in(document):
        try:
            read(with_key_at(document, path))
            taken.append(path)
        except Refusal as refusal:
            assert refusal.kind is Kind.DOCUMENT and "unread" in refusal.message
            refused.append(path)
    assert refused, "no object was tried"
    assert [path for path in taken if not carried(path)] == []
    assert [path for path in refused if carried(path)] == []


def test_what_the_sbom_carries_unread_is_of_its_type():
    with pytest.raises(Refusal) as refused:
        claims.parse_sbom(samples.edited(samples.sbom(),
                                         lambda s: component(s).__setitem__("licenses", "MIT")),
                          "it")
    assert "licenses must be a list" in refused.value.message


def test_a_vendors_flags_read_back_as_chosen():
    statement = samples.statement()
    statement["predicate"]["buildDefinition"]["externalParameters"]["launchers"][0]["flags"] = [
        "-march=x86-64-v2", "-DX=1"]
    [launcher] = claims.parse_statement(statement, "it").launchers
    assert launcher.flags == ["-march=x86-64-v2", "-DX=1"]
    assert claims.parse_statement(samples.statement(), "it").launchers[0].flags == []
