"""The evidence this project writes meets every rule of the conformance
table (BSI TR-03183-2 v2.1, the NTIA minimum elements, in-toto and SLSA),
and a document doctored against one rule fails that rule: so each row is
seen to hold for the right reason."""
import os
import re

import pytest

import conformance
import evidence_samples as samples


def launcher(sbom):
    return sbom["components"][0]


def primary(sbom):
    return sbom["metadata"]["component"]


def drop_property(name):
    def edit(sbom):
        launcher(sbom)["properties"] = [p for p in launcher(sbom)["properties"]
                                        if p["name"] != name]
    return edit


def drop_reference(kind, component=launcher):
    def edit(sbom):
        component(sbom)["externalReferences"] = [
            r for r in component(sbom)["externalReferences"] if r["type"] != kind]
    return edit


def licences_without(acknowledgement):
    def edit(sbom):
        launcher(sbom)["licenses"] = [choice for choice in launcher(sbom)["licenses"]
                                      if choice["license"]["acknowledgement"] != acknowledgement]
    return edit


def set_value(path, value):
    def edit(document):
        *parents, last = path
        target = document
        for key in parents:
            target = target[key] if not callable(key) else key(target)
        target[last] = value
    return edit


def platform(sbom):
    return next(c for c in sbom["components"] if c["type"] == "operating-system")


def reference(kind, component=launcher, pinned=False):
    return lambda sbom: next(r for r in component(sbom)["externalReferences"]
                             if r["type"] == kind and r["url"].startswith("git+") == pinned)


def metadata_properties(keep):
    def edit(sbom):
        sbom["metadata"]["properties"] = [p for p in sbom["metadata"]["properties"]
                                          if keep(p["name"])]
    return edit


def without_platform(sbom):
    """As the evidence was: the launchers depend on nothing, complete."""
    sbom["components"].remove(platform(sbom))
    sbom["dependencies"] = [entry for entry in sbom["dependencies"]
                            if entry["ref"] != "platform:windows"]
    for entry in sbom["dependencies"][1:]:
        entry.pop("dependsOn")
    sbom["compositions"] = sbom["compositions"][:1]


def release_hashed(sbom):
    """As the evidence was: the release's SHA-512 of some lines of
    SHA256SUMS, with the archive's file name, which it is not the hash of."""
    primary(sbom)["hashes"] = [{"alg": "SHA-512", "content": "ab" * 64}]
    primary(sbom)["properties"] = [
        {"name": "bsi:component:filename", "value": "site-launcher-1.0.0-win64.zip"},
        {"name": "site-launcher:hash", "value": "SHA-512 of the lines of SHA256SUMS that name "
                                                "the executables"}]


def launchers_at(address):
    return lambda sbom: next(r for r in launcher(sbom)["externalReferences"]
                             if r["type"] == "distribution").__setitem__("url", address)


def unsettled(sbom):
    """As the evidence was without settings: no vcs reference, and nothing
    said of it."""
    for component in [primary(sbom), launcher(sbom), *launcher(sbom)["components"]]:
        component["externalReferences"] = [r for r in component["externalReferences"]
                                           if r["type"] != "vcs"]
    sbom["metadata"].pop("properties")


def reserialled(sbom):
    sbom["metadata"]["manufacturer"] = {"name": "Reader Software GmbH",
                                        "url": ["https://other.example.org/"]}


def pinned_to(commit):
    def edit(sbom):
        pin = reference("vcs", pinned=True)(sbom)
        pin["url"] = pin["url"].rsplit("@", 1)[0] + "@" + commit
    return edit


def formulation_purl(purl):
    return lambda sbom: sbom["formulation"][0]["components"][0].__setitem__("purl", purl)


SBOM_DOCTORS = {
    "SBOM format: CycloneDX 1.6 or later": set_value(["specVersion"], "1.5"),
    "no vulnerability information": set_value(["vulnerabilities"], [{"id": "CVE-2024-0001"}]),
    "creator of the SBOM (email or URL)": set_value(["metadata", "manufacturer"],
                                                    {"name": "Reader Software GmbH"}),
    "timestamp": set_value(["metadata", "timestamp"], "15 December 2026"),
    "SBOM-URI": set_value(["serialNumber"], "reader-sbom-1"),
    "component creator (email or URL)": set_value([launcher, "manufacturer"],
                                                  {"name": "Reader Software GmbH",
                                                   "url": ["http://insecure.example/"]}),
    "component name": set_value([launcher, "name"], ""),
    "component version": set_value([primary, "version"], ""),
    "filename (bsi:component:filename)": drop_property("bsi:component:filename"),

    "hash value of the deployable component (SHA-512)": drop_reference("distribution"),

    "source code URI": drop_reference("vcs", primary),
    "URI of the deployable form": drop_reference("distribution", primary),
    "other unique identifiers (purl, CPE or SWID)": set_value([launcher, "purl"], ""),
    "supplier name": set_value([launcher, "supplier"], {"url": ["https://x.example/"]}),
    "other unique identifiers": set_value([primary, "purl"], "generic/site-launcher"),
    "version of the component": set_value([launcher, "version"], " "),
    "dependency relationship": set_value(["dependencies", 0, "dependsOn"], []),
    "author of SBOM data": set_value(["metadata", "authors"], []),
    "a machine-readable format (CycloneDX)": set_value(["bomFormat"], "SPDX"),
}
# The rules each part of the evidence was written anew for: each fails on
# the evidence as it was (the first doctor) and on another way to break it.
SBOM_DOCTORS_OF_NEW_RULES = {
    "what is not available is left out, and said: unset settings and stand-ins in the "
    "metadata's properties": [
        ("no word of an unset repository", unsettled),
        ("a set download address said unset", lambda s: s["metadata"]["properties"].insert(
            0, {"name": "site-launcher:unset-setting", "value": "SITE_LAUNCHER_DOWNLOAD_URL"})),
        ("a site address standing in unsaid", lambda s: launcher(s)["manufacturer"].update(
            url=["https://reader.example.org/"], contact=[])),
    ],
    "a hash only of a file: the one a distribution reference names (a logical component "
    "states none)": [
        ("the release hashed", release_hashed),
        ("a launcher's hash at a folder", launchers_at("https://downloads.example.org/reader/")),
        ("another SHA-512 than its file's", set_value([launcher, "hashes", 1, "content"],
                                                      "cd" * 64)),
    ],
    "the platform: the operating system every executable depends on, with its maker and an "
    "identifier no matcher takes for the release's, not claimed complete": [
        ("no platform", without_platform),
        ("a launcher depending on nothing", set_value(["dependencies", 1, "dependsOn"], [])),
        ("the platform claimed complete",
         lambda s: s["compositions"][0]["dependencies"].append("platform:windows")),
        # As the evidence was: the string of every Windows 7 SP1 x64
        # vulnerability, and of no later Windows.
        ("the platform as one Windows version's CPE", lambda s: platform(s).__setitem__(
            "cpe", "cpe:2.3:o:microsoft:windows_7:-:sp1:*:*:*:*:x64:*")),
        ("the platform without a package URL", lambda s: platform(s).pop("purl")),
    ],
    "distribution licences (concluded)": [
        # As the evidence was: the platform licensed to no one.
        ("the platform's declared alone", lambda s: platform(s).__setitem__(
            "licenses", [{"license": {"name": "LicenseRef-Microsoft-Software-License-Terms",
                                      "acknowledgement": "declared"}}])),
        ("a launcher's licence unsaid", lambda s: launcher(s).pop("licenses")),
    ],
    "original licences (declared), or its parts' for one made of them": [
        # As the evidence was: a launcher of this project's licence alone,
        # which holds another project's code.
        ("one licence for code of two", lambda s: launcher(s).__setitem__(
            "licenses", [{"expression": "BSL-1.0", "acknowledgement": "concluded"}])),
        ("a part left out of the whole", lambda s: launcher(s).__setitem__(
            "licenses", [{"expression": "BSL-1.0 AND Apache-2.0 WITH LLVM-exception",
                          "acknowledgement": "concluded"}])),
        ("a part that declares nothing", lambda s: launcher(s)["components"][1].pop(
            "licenses")),
        ("the release of one launcher's licence", lambda s: primary(s).__setitem__(
            "licenses", [{"expression": "BSL-1.0", "acknowledgement": "concluded"}])),
    ],
    "licences as SPDX identifiers, expressions or LicenseRef-": [
        # As the evidence was: the platform's licence by a name of its own.
        ("a licence by a name", lambda s: platform(s)["licenses"][0]["license"].__setitem__(
            "name", "Microsoft Software License Terms")),
        ("an expression that is none", lambda s: launcher(s)["components"][1][
            "licenses"][0].__setitem__("expression", "GPL 3 or later, with exception")),
    ],
    "URI of each executable's deployable form: absolute where the release is offered": [
        # As the evidence was: relative, meaningless once imported.
        ("relative with a download address", launchers_at("bin/Open%20reader.exe")),
        ("elsewhere", launchers_at("https://elsewhere.example/bin/Open%20reader.exe")),
    ],
    "the timestamp's meaning, in a property": [
        ("no word of it", lambda s: s["metadata"].pop("properties")),
        ("its property empty", lambda s: [p.__setitem__("value", " ") for p in
                                          s["metadata"]["properties"]
                                          if p["name"] == "site-launcher:timestamp"]),
    ],
    "SBOM-URI of this content alone: the serial derived from it": [
        ("the serial of the commit and the executables", set_value(
            ["serialNumber"], "urn:uuid:f01a1767-8970-5c27-adef-b4879f372737")),
        ("another creator, the same serial", reserialled),
    ],
    "source code URI of the version used: pinned to the commit": [
        ("the repository alone", lambda s: [c["externalReferences"].remove(
            reference("vcs", lambda _: c, pinned=True)(s)) for c in [primary(s), launcher(s)]]),
        ("pinned to another commit", pinned_to("f" * 40)),
    ],
    "URI of each executable's deployable form: its own file, with its SHA-512": [
        ("the download folder", launchers_at("https://downloads.example.org/reader/")),
        ("no address without a download address", drop_reference("distribution")),
        ("another file's address", launchers_at(
            "https://downloads.example.org/reader/bin/Open%20writer.exe")),
    ],
    # Every component, the release, the platform and the launchers' parts
    # included, says what kind it is, once.
    "executable property (bsi:component:executable)": [
        ("a launcher's neither", set_value([launcher, "properties", 1, "value"], "yes")),
        ("the release's missing", lambda s: primary(s).pop("properties")),
    ],
    "archive property (bsi:component:archive)": [
        ("a launcher's missing", drop_property("bsi:component:archive")),
        ("the platform's missing", lambda s: platform(s).pop("properties")),
    ],
    "structured property (bsi:component:structured)": [
        ("a launcher's neither", set_value([launcher, "properties", 3, "value"], "maybe")),
        ("a part's twice", lambda s: launcher(s)["components"][0]["properties"].append(
            {"name": "bsi:component:structured", "value": "unstructured"})),
    ],
    "dependencies, with their completeness": [
        ("no completeness", set_value(["compositions"], [])),
        # As the evidence was: the platform's entry without dependsOn.
        ("an entry without dependsOn", lambda s: s["dependencies"][-1].pop("dependsOn")),
        ("a part's completeness unsaid", lambda s: s["compositions"][0][
            "dependencies"].remove(launcher(s)["components"][1]["bom-ref"])),
    ],
    "package URLs in their canonical form": [
        ("an epoch's colon encoded", formulation_purl(
            "pkg:deb/debian/clang-19@1%3A19.1.7-3?arch=amd64&distro=bookworm")),
        ("a plus in a version", formulation_purl(
            "pkg:deb/debian/g%2B%2B@12.2.0-14+deb12u1?arch=amd64&distro=bookworm")),
        ("an escape in lower case", set_value([launcher, "purl"],
                                              "pkg:generic/Open%2freader.exe@1.0.0.0")),
    ],
}


def definition(statement):
    return statement["predicate"]["buildDefinition"]


def package(statement, name="clang-19"):
    return next(entry for entry in definition(statement)["resolvedDependencies"]
                if entry["name"] == name)


def undigested(statement):
    """As the evidence was: a package by its name and version alone."""
    entry = package(statement)
    entry.pop("digest")
    entry["annotations"] = {"site-launcher:role": "toolchain"}


PROVENANCE_DOCTORS = {
    "_type is https://in-toto.io/Statement/v1 (MUST)": set_value(
        ["_type"], "https://in-toto.io/Statement/v0.1"),
    "each subject has a digest (MUST)": set_value(["subject", 0, "digest"], {}),
    "subject names unique (SHOULD)": lambda s: s["subject"].append(dict(s["subject"][0])),
    "predicateType is a TypeURI (required)": set_value(["predicateType"], "slsa provenance"),
    "each dependency has a uri, digest or content (MUST)": lambda s: definition(s)[
        "resolvedDependencies"].append({"name": "somewhere"}),
    "extension fields named so as not to collide, without \".\" or \"$\" (SHOULD)":
        set_value(["subject", 0, "annotations"], {"target": "reader"}),
    "buildType (REQUIRED)": set_value(["predicate", "buildDefinition", "buildType"], ""),
    "externalParameters (REQUIRED)": lambda s: definition(s).pop("externalParameters"),
    "no field name in both parameter sets (SHOULD NOT)": lambda s: definition(s)[
        "internalParameters"].__setitem__("buildType", "Release"),
    "digests in resolvedDependencies, not in the parameters (SHOULD)": lambda s: definition(s)[
        "externalParameters"]["launchers"][0].__setitem__("iconSha256", "ab" * 32),
    "the source as a dependency with its uri and digest (SHOULD, where practical)":
        lambda s: definition(s)["resolvedDependencies"][0].pop("uri"),
    "builder.id (REQUIRED)": set_value(["predicate", "runDetails", "builder", "id"], ""),
    "the Debian release as the distro qualifier": lambda s: package(s).__setitem__(
        "uri", "pkg:deb/debian/clang-19@1?arch=amd64"),
}
PROVENANCE_DOCTORS_OF_NEW_RULES = {
    "buildType resolves to the page that describes it (SHOULD)": [
        ("a name", set_value(["predicate", "buildDefinition", "buildType"],
                             "urn:site-launcher:build:cmake:v1")),
        ("a plain http address", set_value(["predicate", "buildDefinition", "buildType"],
                                           "http://example.org/build")),
    ],
    "builder.id resolves to the page that describes it (SHOULD)": [
        ("a name", set_value(["predicate", "runDetails", "builder", "id"],
                             "urn:site-launcher:builder:local-cmake")),
        ("a path", set_value(["predicate", "runDetails", "builder", "id"],
                             "docs/release-evidence.md")),
    ],
    "each package the build used with its digest, or why none (SHOULD)": [
        ("by name and version alone", undigested),
        ("a digest, and a word that there is none", lambda s: package(s)["annotations"].update(
            {"site-launcher:noDigest": "not in the index"})),
    ],
    "package URLs in their canonical form": [
        ("an epoch's colon encoded", lambda s: package(s).__setitem__(
            "uri", "pkg:deb/debian/clang-19@1%3A19.1.7-3?arch=amd64&distro=bookworm")),
        ("a plus in a name", lambda s: package(s, "g++-mingw-w64-x86-64-posix").__setitem__(
            "uri", "pkg:deb/debian/g++-mingw-w64-x86-64-posix@12?arch=amd64&distro=bookworm")),
    ],
}


def failing(rows, document):
    return {row[2] for row, problems in conformance.run(rows, document) if problems}


@pytest.mark.parametrize("document,rows", [
    (samples.sbom(), conformance.SBOM_ROWS),
    (samples.statement(), conformance.PROVENANCE_ROWS),
    (samples.sbom_statement(samples.sbom(), [samples.launcher()]),
     conformance.STATEMENT_ROWS),
], ids=["SBOM", "provenance", "the SBOM's statement"])
def test_the_written_evidence_meets_every_rule(document, rows):
    assert failing(rows, document) == set()


def doctors(rows, old, new):
    """(row, name, edit) of every doctor of every row: one of each rule that
    was, each of the rules written anew."""
    cases = []
    for row in rows:
        field = row[2]
        assert (field in old) != (field in new), f"no doctor, or two kinds, for {field!r}"
        cases += [(row, "doctored", old[field])] if field in old else \
            [(row, name, edit) for name, edit in new[field]]
    return cases


@pytest.mark.parametrize("row,edit", [case[::2] for case in doctors(
    conformance.SBOM_ROWS, SBOM_DOCTORS, SBOM_DOCTORS_OF_NEW_RULES)], ids=[
    f"{case[0][0]} {case[0][1]}: {case[0][2]} ({case[1]})" for case in doctors(
        conformance.SBOM_ROWS, SBOM_DOCTORS, SBOM_DOCTORS_OF_NEW_RULES)])
def test_an_sbom_doctored_against_a_rule_fails_it(row, edit):
    doctored = samples.edited(samples.sbom(), edit)
    assert row[3](doctored), "the doctored SBOM still meets the rule"


@pytest.mark.parametrize("row,edit", [case[::2] for case in doctors(
    conformance.PROVENANCE_ROWS, PROVENANCE_DOCTORS, PROVENANCE_DOCTORS_OF_NEW_RULES)], ids=[
    f"{case[0][0]} {case[0][1]}: {case[0][2]} ({case[1]})" for case in doctors(
        conformance.PROVENANCE_ROWS, PROVENANCE_DOCTORS, PROVENANCE_DOCTORS_OF_NEW_RULES)])
def test_a_provenance_doctored_against_a_rule_fails_it(row, edit):
    doctored = samples.edited(samples.statement(), edit)
    assert row[3](doctored), "the doctored statement still meets the rule"


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


def clauses_of_the_table():
    """{field, in lower case: TR clause} of the table's TR rows."""
    return {row[2].split(" (")[0].lower(): row[1] for row in conformance.SBOM_ROWS
            if row[0] == conformance.TR}


def clauses_said(path, pattern):
    with open(os.path.join(ROOT, path), encoding="utf-8") as file:
        text = file.read()
    return [(" ".join(field.lower().split()), clause)
            for field, clause in re.findall(pattern, text)]


@pytest.mark.parametrize("path,pattern", [
    # The SBOM's field table: "| Component name, version (TR 5.2.2; NTIA) |".
    ("docs/release-evidence.md", r"\n\| ([A-Z][^|(]*?) \(TR (\d(?:\.\d)+)"),
    # Prose and configure messages: "SBOM's \"source code URI\" (BSI TR-03183-2 5.2.4)".
    ("docs/release-evidence.md", r"\"([^\"]+)\" \(TR (\d(?:\.\d)+)\)"),
    ("cmake/ReleaseEvidence.cmake", r"\\\"([^\\]+)\\\" \(BSI TR-03183-2 (\d(?:\.\d)+)\)"),
], ids=["the docs' field table", "the docs' prose", "the configure messages"])
def test_the_docs_and_messages_cite_each_field_by_the_clause_the_table_gives(path, pattern):
    table = clauses_of_the_table()
    said = clauses_said(path, pattern)
    assert said, "no clause found: the pattern no longer reads the text"
    wrong = []
    for field, clause in said:
        # A field is the table's rows of its first word ("Component name,
        # version": the component's), which share one clause.
        first = re.split(r"[ ,]", field)[0]
        clauses = {table[name] for name in table if re.split(r"[ ,]", name)[0] == first}
        assert len(clauses) == 1, f"{field!r} is no one field of the table: {clauses}"
        if clauses != {clause}:
            wrong.append(f"{field!r}: {clause}, the table's {clauses.pop()}")
    assert wrong == []
