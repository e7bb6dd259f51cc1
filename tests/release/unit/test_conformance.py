"""The evidence this project writes meets every rule of the conformance
table (BSI TR-03183-2 v2.1, the NTIA minimum elements, in-toto and SLSA),
and a document doctored against one rule fails that rule: so each row is
seen to hold for the right reason."""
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
    "dependencies, with their completeness": set_value(["compositions"], []),
    "distribution licences (concluded)": licences_without("concluded"),
    "original licences (declared)": licences_without("declared"),
    "hash value of the deployable component (SHA-512)": drop_reference("distribution"),
    "executable property (bsi:component:executable)": set_value(
        [launcher, "properties", 1, "value"], "yes"),
    "archive property (bsi:component:archive)": drop_property("bsi:component:archive"),
    "structured property (bsi:component:structured)": set_value(
        [launcher, "properties", 3, "value"], "maybe"),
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


def definition(statement):
    return statement["predicate"]["buildDefinition"]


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
    "the Debian release as the distro qualifier": lambda s: definition(s)[
        "resolvedDependencies"][2].__setitem__("uri", "pkg:deb/debian/clang-19@1?arch=amd64"),
}


def failing(rows, document):
    return {row[2] for row, problems in conformance.run(rows, document) if problems}


@pytest.mark.parametrize("document,rows", [
    (samples.sbom(), conformance.SBOM_ROWS),
    (samples.statement(), conformance.PROVENANCE_ROWS),
    (samples.evidence.sbom_statement(samples.sbom(), [samples.launcher()]),
     conformance.STATEMENT_ROWS),
], ids=["SBOM", "provenance", "the SBOM's statement"])
def test_the_written_evidence_meets_every_rule(document, rows):
    assert failing(rows, document) == set()


@pytest.mark.parametrize("row", conformance.SBOM_ROWS, ids=lambda row: f"{row[0]} {row[1]}: "
                         f"{row[2]}")
def test_an_sbom_doctored_against_a_rule_fails_it(row):
    doctored = samples.edited(samples.sbom(), SBOM_DOCTORS[row[2]])
    assert row[3](doctored), "the doctored SBOM still meets the rule"


@pytest.mark.parametrize("row", conformance.PROVENANCE_ROWS, ids=lambda row: f"{row[0]} "
                         f"{row[1]}: {row[2]}")
def test_a_provenance_doctored_against_a_rule_fails_it(row):
    doctored = samples.edited(samples.statement(), PROVENANCE_DOCTORS[row[2]])
    assert row[3](doctored), "the doctored statement still meets the rule"
