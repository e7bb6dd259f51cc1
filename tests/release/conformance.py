#!/usr/bin/env python3
"""The rules the release evidence is held to, each a row naming the rule
and its clause, read from the documents that publish them (not from this
project's writer):

- BSI TR-03183-2 v2.1.0 (2025-08-20), "Cyber Resilience Requirements for
  Manufacturers and Products, Part 2: Software Bill of Materials": its
  format rule (section 4), its definition of an SBOM (3.1), and every SHALL
  field of the SBOM (5.2.1) and of each component (5.2.2), with the BSI's
  own CycloneDX property taxonomy (bsi:component:*);
- the NTIA's "The Minimum Elements For a Software Bill of Materials" (2021),
  its data fields and automation support;
- the in-toto Attestation Framework v1: the Statement, the DigestSet, the
  ResourceDescriptor and the parsing rules on extension fields;
- SLSA Provenance v1.0: the BuildDefinition, the RunDetails and the
  guidance on parameters and dependencies.

Each check gives the problems it finds; none means the row holds.

usage: conformance.py [--sbom FILE] [--provenance FILE] [--sbom-statement FILE]
  prints each row as PASS or FAIL; the exit status is the number of failures.
"""
import argparse
import json
import os
import re
import sys

RFC3339_UTC = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z")
EMAIL = re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+")
HTTPS = re.compile(r"https://[^\s@/?#]+([/?#]\S*)?")
URI = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:\S+")
SPDX_ID = re.compile(r"[A-Za-z0-9.+-]+")
HEX = {"sha256": 64, "sha512": 128, "sha1": 40, "gitCommit": 40}
BSI_VALUES = {"bsi:component:executable": ("executable", "non-executable"),
              "bsi:component:archive": ("archive", "no archive"),
              "bsi:component:structured": ("structured", "unstructured")}


# ------------------------------------------------------------------ SBOM

def _components(sbom):
    """(where, component) of the primary component and every other."""
    primary = sbom.get("metadata", {}).get("component")
    if primary is not None:
        yield "metadata.component", primary
    for index, component in enumerate(sbom.get("components", [])):
        yield f"components[{index}]", component


def _each(check):
    """A check of every component: `check(component)` gives a problem or None."""
    def rule(sbom):
        problems = [f"{where}: {problem}" for where, component in _components(sbom)
                    for problem in [check(component)] if problem]
        if not list(_components(sbom)):
            problems.append("no component")
        return problems
    return rule


def _contact(entity):
    """An organisation reached by email or at an https address."""
    if not isinstance(entity, dict):
        return "no organisation"
    urls = [url for url in entity.get("url", []) if HTTPS.fullmatch(str(url))]
    emails = [contact.get("email") for contact in entity.get("contact", [])
              if EMAIL.fullmatch(str(contact.get("email", "")))]
    return None if urls or emails else "neither an https address nor an email"


def _properties(component, name):
    return [item.get("value") for item in component.get("properties", [])
            if item.get("name") == name]


def _bsi_property(name):
    def check(component):
        values = _properties(component, name)
        if len(values) != 1:
            return f"{name} {len(values)} times, not once"
        if name in BSI_VALUES and values[0] not in BSI_VALUES[name]:
            return f"{name} is {values[0]!r}"
        if name == "bsi:component:filename" and (not values[0] or re.search(r"[/\\]",
                                                                             values[0])):
            return f"{name} is not a file name"
        return None
    return check


def _references(component, kind):
    return [reference for reference in component.get("externalReferences", [])
            if reference.get("type") == kind]


def _licence(acknowledgement):
    def check(component):
        for choice in component.get("licenses", []):
            licence = choice.get("license", {})
            if licence.get("acknowledgement") == acknowledgement and (
                    SPDX_ID.fullmatch(str(licence.get("id", ""))) or licence.get("name")):
                return None
            if choice.get("acknowledgement") == acknowledgement and choice.get("expression"):
                return None
        return f"no licence acknowledged as {acknowledgement}"
    return check


def _sha512(hashes):
    return [item.get("content") for item in hashes or [] if item.get("alg") == "SHA-512"
            and re.fullmatch(r"[0-9a-f]{128}", str(item.get("content", "")))]


def _deployable_hash(component):
    """A component that is a file of its own (an executable) gives its
    deployable form's SHA-512 on its distribution reference; the primary
    component, the release, in its hashes."""
    if "executable" in _properties(component, "bsi:component:executable"):
        distributed = [digest for reference in _references(component, "distribution")
                       for digest in _sha512(reference.get("hashes"))]
        if not distributed:
            return "no SHA-512 of the deployable form on a distribution reference"
        if distributed[0] not in _sha512(component.get("hashes")):
            return "the distribution reference's SHA-512 is not the component's"
        return None
    return None if _sha512(component.get("hashes")) else "no SHA-512"


def _source_uri(component):
    found = [r for kind in ("vcs", "source-distribution") for r in _references(component, kind)
             if URI.fullmatch(str(r.get("url", "")))]
    return None if found else "no source code URI (a vcs or source-distribution reference)"


def _deployable_uri(component):
    found = [r for r in _references(component, "distribution")
             if URI.fullmatch(str(r.get("url", "")))]
    return None if found else "no URI of the deployable form (a distribution reference)"


def _identifier(component):
    if str(component.get("purl", "")).startswith("pkg:") or component.get("cpe") or \
            component.get("swid"):
        return None
    return "no purl, CPE or SWID"


def _text(field):
    return lambda component: None if str(component.get(field, "")).strip() else f"no {field}"


def _format(sbom):
    problems = []
    if sbom.get("bomFormat") != "CycloneDX":
        problems.append("not CycloneDX")
    version = tuple(int(part) for part in re.findall(r"\d+", str(sbom.get("specVersion", "0"))))
    if version < (1, 6):
        problems.append(f"CycloneDX {sbom.get('specVersion')}, before 1.6")
    return problems


def _creator(sbom):
    problem = _contact(sbom.get("metadata", {}).get("manufacturer"))
    return [f"metadata.manufacturer: {problem}"] if problem else []


def _timestamp(sbom):
    stamp = sbom.get("metadata", {}).get("timestamp", "")
    return [] if RFC3339_UTC.fullmatch(str(stamp)) else [f"timestamp {stamp!r}"]


def _sbom_uri(sbom):
    problems = []
    if not re.fullmatch(r"urn:uuid:[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}",
                        str(sbom.get("serialNumber", ""))):
        problems.append("no serial number (urn:uuid)")
    if not isinstance(sbom.get("version"), int) or sbom["version"] < 1:
        problems.append("no version")
    return problems


def _dependencies(sbom):
    """Each component's dependencies are listed, every one names a
    component of the SBOM, and their completeness is said."""
    references = {component.get("bom-ref") for _, component in _components(sbom)}
    listed = {entry.get("ref"): entry.get("dependsOn", []) for entry in
              sbom.get("dependencies", [])}
    problems = [f"{where}: its dependencies are not listed"
                for where, component in _components(sbom) if component.get("bom-ref") not in listed]
    for ref, depends in listed.items():
        problems += [f"{ref} depends on {other}, which is not in the SBOM"
                     for other in depends if other not in references]
    complete = set()
    for composition in sbom.get("compositions", []):
        if composition.get("aggregate") == "complete":
            complete.update(composition.get("dependencies", []))
    problems += [f"{ref}: the completeness of its dependencies is not said"
                 for ref in sorted(references - complete, key=str)]
    return problems


def _no_vulnerabilities(sbom):
    return ["it holds vulnerability information"] if sbom.get("vulnerabilities") else []


def _relationships(sbom):
    primary = sbom.get("metadata", {}).get("component", {})
    depends = {entry.get("ref"): set(entry.get("dependsOn", []))
               for entry in sbom.get("dependencies", [])}
    missing = {c.get("bom-ref") for c in sbom.get("components", [])} - \
        depends.get(primary.get("bom-ref"), set())
    return [f"the primary component does not name {ref} as its part" for ref in sorted(missing)]


def _author(sbom):
    authors = sbom.get("metadata", {}).get("authors", [])
    return [] if any(str(author.get("name", "")).strip() for author in authors) else [
        "no author"]


def _supplier(component):
    return None if str(component.get("supplier", {}).get("name", "")).strip() else "no supplier"


TR = "BSI TR-03183-2 v2.1"
NTIA = "NTIA minimum elements"
SBOM_ROWS = [
    (TR, "4", "SBOM format: CycloneDX 1.6 or later", _format),
    (TR, "3.1", "no vulnerability information", _no_vulnerabilities),
    (TR, "5.2.1", "creator of the SBOM (email or URL)", _creator),
    (TR, "5.2.1", "timestamp", _timestamp),
    (TR, "5.2.1", "SBOM-URI", _sbom_uri),
    (TR, "5.2.2", "component creator (email or URL)",
     _each(lambda c: _contact(c.get("manufacturer")))),
    (TR, "5.2.2", "component name", _each(_text("name"))),
    (TR, "5.2.2", "component version", _each(_text("version"))),
    (TR, "5.2.2", "filename (bsi:component:filename)",
     _each(_bsi_property("bsi:component:filename"))),
    (TR, "5.2.2", "dependencies, with their completeness", _dependencies),
    (TR, "5.2.2", "distribution licences (concluded)", _each(_licence("concluded"))),
    (TR, "5.2.2", "original licences (declared)", _each(_licence("declared"))),
    (TR, "5.2.2", "hash value of the deployable component (SHA-512)", _each(_deployable_hash)),
    (TR, "5.2.2", "executable property (bsi:component:executable)",
     _each(_bsi_property("bsi:component:executable"))),
    (TR, "5.2.2", "archive property (bsi:component:archive)",
     _each(_bsi_property("bsi:component:archive"))),
    (TR, "5.2.2", "structured property (bsi:component:structured)",
     _each(_bsi_property("bsi:component:structured"))),
    (TR, "5.2.2", "source code URI", _each(_source_uri)),
    (TR, "5.2.2", "URI of the deployable form", _each(_deployable_uri)),
    (TR, "5.2.2", "other unique identifiers (purl, CPE or SWID)", _each(_identifier)),
    (NTIA, "data fields", "supplier name", _each(_supplier)),
    (NTIA, "data fields", "component name", _each(_text("name"))),
    (NTIA, "data fields", "version of the component", _each(_text("version"))),
    (NTIA, "data fields", "other unique identifiers", _each(_identifier)),
    (NTIA, "data fields", "dependency relationship", _relationships),
    (NTIA, "data fields", "author of SBOM data", _author),
    (NTIA, "data fields", "timestamp", _timestamp),
    (NTIA, "automation support", "a machine-readable format (CycloneDX)", _format),
]


# ----------------------------------------------------------- statements

def _digest_set(digest, where):
    if not isinstance(digest, dict) or not digest:
        return [f"{where}: no digest"]
    problems = []
    for algorithm, value in digest.items():
        if algorithm != algorithm.lower() and algorithm != "gitCommit":
            problems.append(f"{where}: algorithm {algorithm!r} is not lower case")
        if algorithm in HEX and not re.fullmatch(f"[0-9a-f]{{{HEX[algorithm]}}}", str(value)):
            problems.append(f"{where}: {algorithm} is not {HEX[algorithm]} lower-case hex digits")
    return problems


def _statement_type(statement):
    return [] if statement.get("_type") == "https://in-toto.io/Statement/v1" else [
        f"_type {statement.get('_type')!r}"]


def _subject(statement):
    subject = statement.get("subject")
    if not isinstance(subject, list) or not subject:
        return ["no subject"]
    return [problem for index, entry in enumerate(subject)
            for problem in _digest_set(entry.get("digest"), f"subject[{index}]")]


def _unique_names(statement):
    names = [entry.get("name") for entry in statement.get("subject", []) if "name" in entry]
    return [] if len(set(names)) == len(names) else ["a subject name twice"]


def _predicate_type(statement):
    return [] if URI.fullmatch(str(statement.get("predicateType", ""))) else [
        "predicateType is not a URI"]


def _definition(statement):
    return statement.get("predicate", {}).get("buildDefinition", {})


def _descriptors(statement):
    return [problem for index, entry in enumerate(_definition(statement).get(
            "resolvedDependencies", []))
            for problem in ([f"resolvedDependencies[{index}]: none of uri, digest and content"]
                            if not any(key in entry for key in ("uri", "digest", "content"))
                            else _digest_set(entry["digest"], f"resolvedDependencies[{index}]")
                            if "digest" in entry else [])]


def _annotation_names(statement):
    """Names that no other organisation would use, and without "." or "$"."""
    entries = statement.get("subject", []) + _definition(statement).get("resolvedDependencies",
                                                                        [])
    problems = []
    for entry in entries:
        for name in entry.get("annotations", {}):
            if ":" not in name or re.search(r"[.$]", name):
                problems.append(f"annotation {name!r} is not namespaced")
    return problems


def _build_type(statement):
    return [] if URI.fullmatch(str(_definition(statement).get("buildType", ""))) else [
        "no buildType (TypeURI)"]


def _external_parameters(statement):
    return [] if isinstance(_definition(statement).get("externalParameters"), dict) else [
        "no externalParameters"]


def _parameter_names(statement):
    definition = _definition(statement)
    shared = set(definition.get("externalParameters", {})) & set(
        definition.get("internalParameters", {}))
    return [f"{name!r} in both parameter sets" for name in sorted(shared)]


def _no_digests_in_parameters(statement):
    text = json.dumps(_definition(statement).get("externalParameters", {}))
    return ["a digest among the external parameters"] if re.search(
        r"\b[0-9a-f]{40,}\b", text) else []


def _source_dependency(statement):
    sources = [entry for entry in _definition(statement).get("resolvedDependencies", [])
               if "gitCommit" in entry.get("digest", {})]
    if not sources:
        return ["no source with a gitCommit digest"]
    return [] if all(str(entry.get("uri", "")).startswith("git+") for entry in sources) else [
        "the source has no uri"]


def _builder(statement):
    builder = statement.get("predicate", {}).get("runDetails", {}).get("builder", {})
    return [] if URI.fullmatch(str(builder.get("id", ""))) else ["no builder.id (TypeURI)"]


def _distro(statement):
    purls = [entry.get("uri", "") for entry in _definition(statement).get(
        "resolvedDependencies", []) if str(entry.get("uri", "")).startswith("pkg:deb/")]
    return [f"{purl}: no distro qualifier" for purl in purls if "distro=" not in purl]


INTOTO = "in-toto Statement v1"
SLSA = "SLSA Provenance v1.0"
STATEMENT_ROWS = [
    (INTOTO, "statement.md, _type", "_type is https://in-toto.io/Statement/v1 (MUST)",
     _statement_type),
    (INTOTO, "statement.md, subject", "each subject has a digest (MUST)", _subject),
    (INTOTO, "statement.md, subject", "subject names unique (SHOULD)", _unique_names),
    (INTOTO, "statement.md, predicateType", "predicateType is a TypeURI (required)",
     _predicate_type),
]
PROVENANCE_ROWS = STATEMENT_ROWS + [
    (INTOTO, "resource_descriptor.md", "each dependency has a uri, digest or content (MUST)",
     _descriptors),
    (INTOTO, "README.md, parsing rules", "extension fields named so as not to collide, "
     "without \".\" or \"$\" (SHOULD)", _annotation_names),
    (SLSA, "BuildDefinition", "buildType (REQUIRED)", _build_type),
    (SLSA, "BuildDefinition", "externalParameters (REQUIRED)", _external_parameters),
    (SLSA, "BuildDefinition", "no field name in both parameter sets (SHOULD NOT)",
     _parameter_names),
    (SLSA, "BuildDefinition", "digests in resolvedDependencies, not in the parameters (SHOULD)",
     _no_digests_in_parameters),
    (SLSA, "BuildDefinition", "the source as a dependency with its uri and digest (SHOULD, "
     "where practical)", _source_dependency),
    (SLSA, "RunDetails, Builder", "builder.id (REQUIRED)", _builder),
    ("package URL, type deb", "qualifiers", "the Debian release as the distro qualifier",
     _distro),
]


SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "schema", "cyclonedx")


def cyclonedx_schema_problems(document):
    """What the CycloneDX project's JSON schema for 1.6 finds wrong with
    `document`, as Debian's python3-jsonschema reads it: a validator
    independent of the CycloneDX library's own, which validate.js uses."""
    import jsonschema  # only this check needs it

    schemas = {}
    for name in ["bom-1.6.schema.json", "spdx.schema.json", "jsf-0.82.schema.json"]:
        with open(os.path.join(SCHEMAS, name), encoding="utf-8") as file:
            schemas[name] = json.load(file)
    bom = schemas["bom-1.6.schema.json"]
    # The schemas name each other by their published addresses, and are
    # resolved here from the copies kept in the repository, never fetched.
    store = {schema["$id"]: schema for schema in schemas.values()}
    validator = jsonschema.Draft7Validator(
        bom, resolver=jsonschema.RefResolver.from_schema(bom, store=store),
        format_checker=jsonschema.FormatChecker())
    return [f"{'/'.join(str(p) for p in error.absolute_path)}: {error.message}"
            for error in validator.iter_errors(document)]


def run(rows, document):
    """[(row, problems)] of every row on `document`."""
    return [(row, row[3](document)) for row in rows]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sbom")
    parser.add_argument("--provenance")
    parser.add_argument("--sbom-statement")
    arguments = parser.parse_args()
    failures = 0
    for path, rows in [(arguments.sbom, SBOM_ROWS), (arguments.provenance, PROVENANCE_ROWS),
                       (arguments.sbom_statement, STATEMENT_ROWS)]:
        if not path:
            continue
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
        if rows is SBOM_ROWS:
            problems = cyclonedx_schema_problems(document)
            failures += bool(problems)
            print(f"{'FAIL' if problems else 'PASS'}  CycloneDX 1.6 JSON schema" +
                  (f" -- {problems[0]}" if problems else ""))
        for (standard, clause, field, _), problems in run(rows, document):
            failures += bool(problems)
            print(f"{'FAIL' if problems else 'PASS'}  {standard} {clause}: {field}" +
                  (f" -- {problems[0]}" if problems else ""))
    return failures


if __name__ == "__main__":
    sys.exit(main())
