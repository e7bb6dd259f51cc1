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
import hashlib
import json
import os
import re
import string
import sys
import urllib.parse
import uuid

RFC3339_UTC = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z")
EMAIL = re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+")
HTTPS = re.compile(r"https://[^\s@/?#]+([/?#]\S*)?")
URI = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*:\S+")
SPDX_ID = re.compile(r"[A-Za-z0-9.+-]+")
HEX = {"sha256": 64, "sha512": 128, "sha1": 40, "gitCommit": 40}
# A relative reference (RFC 3986 4.2) to a file: no scheme, no query.
RELATIVE = re.compile(r"[A-Za-z0-9._~%-]+(/[A-Za-z0-9._~%-]+)*")
PINNED = re.compile(r"git\+(https://\S+)@([0-9a-f]{40})")
AGGREGATES = ("complete", "incomplete", "incomplete_first_party_only",
              "incomplete_first_party_proprietary_only", "incomplete_first_party_opensource_only",
              "incomplete_third_party_only", "incomplete_third_party_proprietary_only",
              "incomplete_third_party_opensource_only", "unknown")
PURL_UNENCODED = set(string.ascii_letters + string.digits + ".-_~:")
PURL_PERMITTED = PURL_UNENCODED | set("%/@?=&#")
BSI_VALUES = {"bsi:component:executable": ("executable", "non-executable"),
              "bsi:component:archive": ("archive", "no archive"),
              "bsi:component:structured": ("structured", "unstructured")}


# ------------------------------------------------------------------ SBOM

def _components(sbom):
    """(where, component) of the primary component and every other, each
    component's parts (its nested components) included."""
    primary = sbom.get("metadata", {}).get("component")
    if primary is not None:
        yield "metadata.component", primary
    for index, component in enumerate(sbom.get("components", [])):
        yield f"components[{index}]", component
        for number, part in enumerate(component.get("components", [])):
            yield f"components[{index}].components[{number}]", part


def _parts_of(sbom):
    """The bom-refs of the components that are parts of another (nested)."""
    return {part.get("bom-ref") for component in sbom.get("components", [])
            for part in component.get("components", [])}


def _properties(component, name):
    return [item.get("value") for item in component.get("properties", [])
            if item.get("name") == name]


def _references(component, kind):
    return [reference for reference in component.get("externalReferences", [])
            if reference.get("type") == kind]


def is_file(component):
    """A component that is a file says so by a hash or a file name; one
    that says neither is logical (TR 3.2.2: the release as a whole, which
    no one file is), a part of a file, or outside the delivery. (The BSI's
    kind properties, executable, archive and structured, are on every
    component.)"""
    return bool(component.get("hashes") or _properties(component, "bsi:component:filename") or
                any(reference.get("hashes") for reference in _references(component,
                                                                          "distribution")))


def is_outside(component):
    """The platform the delivery runs on, which TR 5.1 asks named as the
    first component outside it: an operating system. Nothing of a file or
    of a distribution applies to it."""
    return component.get("type") == "operating-system"


def _each(check, which=lambda component: True, parts=True):
    """A check of every component (of those `which` picks; without the
    parts of another unless `parts`): `check(component)` gives a problem
    or None."""
    def rule(sbom):
        nested = set() if parts else _parts_of(sbom)
        problems = [f"{where}: {problem}" for where, component in _components(sbom)
                    if which(component) and component.get("bom-ref") not in nested
                    for problem in [check(component)] if problem]
        if not list(_components(sbom)):
            problems.append("no component")
        return problems
    return rule


def _files(check):
    return _each(check, is_file)


def _delivered(check):
    return _each(check, lambda component: not is_outside(component))


def _distributed(check):
    """A check of each component that is no part of another: a part's
    distribution licence is that of what it is a part of."""
    return _each(check, parts=False)


def _contact(entity):
    """An organisation reached by email or at an https address."""
    if not isinstance(entity, dict):
        return "no organisation"
    urls = [url for url in entity.get("url", []) if HTTPS.fullmatch(str(url))]
    emails = [contact.get("email") for contact in entity.get("contact", [])
              if EMAIL.fullmatch(str(contact.get("email", "")))]
    return None if urls or emails else "neither an https address nor an email"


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


def _expression(component, acknowledgement=None):
    """The licence a component's licences give, as one SPDX expression: its
    expression, or its licence object's id or name (of `acknowledgement`
    when given); None without one."""
    for choice in component.get("licenses", []):
        if "expression" in choice and acknowledgement in (None, choice.get("acknowledgement")):
            return str(choice["expression"])
    for choice in component.get("licenses", []):
        licence = choice.get("license", {})
        if acknowledgement in (None, licence.get("acknowledgement")):
            return str(licence.get("id") or licence.get("name") or "") or None
    return None


def _terms(expression):
    return set(str(expression).split(" AND ")) if expression else set()


def _declared_by_parts(sbom):
    """Original licences (TR 5.2.2): each component declares its own; but
    one made of parts whose licences differ, for which CycloneDX 1.6 holds
    one expression only, gives that expression as concluded, and it must
    be the licences of all its parts, each once, joined by AND: its nested
    components', or those of what it depends on in the delivery (the
    release's, its launchers')."""
    by_ref = {component.get("bom-ref"): component for _, component in _components(sbom)}
    graph = _graph(sbom)
    problems = []
    for where, component in _components(sbom):
        if _licence("declared")(component) is None:
            continue
        whole = _expression(component, "concluded")
        parts = component.get("components") or [
            by_ref[ref] for ref in graph.get(component.get("bom-ref"), [])
            if ref in by_ref and not is_outside(by_ref[ref])]
        if not whole or " AND " not in whole and not parts:
            problems.append(f"{where}: no licence acknowledged as declared")
            continue
        theirs = set().union(*(_terms(_expression(part)) for part in parts)) if parts else set()
        if _terms(whole) != theirs:
            problems.append(f"{where}: its concluded licence {whole!r} is not its parts' "
                            f"({' AND '.join(sorted(theirs)) or 'none'})")
    return problems


LICENCE_TERM = re.compile(r"[A-Za-z0-9.+-]+")


def _spdx_licences(component):
    """Each licence an SPDX identifier (the schema holds a licence object's
    id to the SPDX list), a LicenseRef-, or an expression of them."""
    for choice in component.get("licenses", []):
        licence = choice.get("license")
        if licence is not None:
            if "name" in licence and not str(licence["name"]).startswith("LicenseRef-"):
                return f"licence {licence['name']!r} is neither an SPDX identifier nor a " \
                       "LicenseRef-"
            continue
        tokens = str(choice.get("expression", "")).replace("(", " ").replace(")", " ").split()
        if not tokens or any(not LICENCE_TERM.fullmatch(token) for token in tokens) or \
                [token for token in tokens[1::2] if token not in ("AND", "OR", "WITH")]:
            return f"licence expression {choice.get('expression')!r} is no SPDX expression"
    return None


def _hashes(hashes, algorithm="SHA-512"):
    length = {"SHA-256": 64, "SHA-512": 128}[algorithm]
    return [item.get("content") for item in hashes or [] if item.get("alg") == algorithm
            and re.fullmatch(f"[0-9a-f]{{{length}}}", str(item.get("content", "")))]


def _named_file(address):
    """The file name an address ends in: its last path part, decoded."""
    path = re.split(r"[?#]", str(address), maxsplit=1)[0]
    return urllib.parse.unquote(path.rsplit("/", 1)[-1])


def _file_references(component):
    """The distribution references that name the component's own file (by
    its bsi:component:filename) and carry hashes."""
    names = _properties(component, "bsi:component:filename")
    return [reference for reference in _references(component, "distribution")
            if reference.get("hashes") and names and _named_file(reference.get("url")) == names[0]]


def _deployable_hash(component):
    """A file's deployable form carries its SHA-512 on its distribution
    reference, the component's own SHA-512 where it states one."""
    distributed = [digest for reference in _references(component, "distribution")
                   for digest in _hashes(reference.get("hashes"))]
    if not distributed:
        return "no SHA-512 of the deployable form on a distribution reference"
    own = _hashes(component.get("hashes"))
    if own and distributed[0] not in own:
        return "the distribution reference's SHA-512 is not the component's"
    return None


def _hash_of_a_file(component):
    """Every hash stated is of a file one can hash: the component's hashes
    are those of the file a distribution reference names; a logical
    component, which no one file is, states none (TR 3.2.2)."""
    if not component.get("hashes"):
        return None
    files = _file_references(component)
    if not files:
        return "states a hash, but no distribution reference names its file"
    for algorithm in ["SHA-256", "SHA-512"]:
        theirs = {digest for reference in files for digest in _hashes(reference["hashes"],
                                                                       algorithm)}
        if theirs and set(_hashes(component["hashes"], algorithm)) != theirs:
            return f"its {algorithm} is not that of the file its distribution reference names"
    return None


def _executable_file(component):
    """An executable's deployable form is its own file: a distribution
    reference whose address names it, with its SHA-512, in every release."""
    if "executable" not in _properties(component, "bsi:component:executable") or \
            not is_file(component):
        return None
    if not any(_hashes(reference["hashes"]) for reference in _file_references(component)):
        return "no distribution reference names its file, with its SHA-512"
    return None


def _source_uri(component):
    found = [r for kind in ("vcs", "source-distribution") for r in _references(component, kind)
             if URI.fullmatch(str(r.get("url", "")))]
    return None if found else "no source code URI (a vcs or source-distribution reference)"


def _pinned_source(component):
    """The source of the version used (TR 5.2.4 prefers it): beside each
    repository, that repository at the commit built."""
    plain = [str(r.get("url")) for r in _references(component, "vcs")
             if not PINNED.fullmatch(str(r.get("url", "")))]
    pinned = {PINNED.fullmatch(str(r.get("url", ""))).groups()
              for r in _references(component, "vcs") if PINNED.fullmatch(str(r.get("url", "")))}
    if not plain:
        return None
    commits = {c.get("uid") for c in component.get("pedigree", {}).get("commits", [])}
    for repository in plain:
        at = {commit for named, commit in pinned if named == repository}
        if not at:
            return f"{repository} is not pinned to a commit (git+<repository>@<commit>)"
        if commits and not at & commits:
            return f"{repository} is pinned to a commit that is not its pedigree's"
    return None


def _offered_addresses(sbom):
    """Where the release is offered (its distribution reference, an https
    address), when the SBOM says."""
    releases = [c for _, c in _components(sbom) if c.get("bom-ref") == "release"]
    return [str(r.get("url")) for c in releases for r in _references(c, "distribution")
            if HTTPS.fullmatch(str(r.get("url", "")))]


def _absolute_where_offered(sbom):
    """An executable's deployable form is an absolute address wherever the
    release's is known: its file, where the release is offered."""
    offered = _offered_addresses(sbom)
    if not offered:
        return []
    return [f"{where}: its file's address {r.get('url')!r} is not where the release is "
            f"offered ({offered[0]})" for where, component in _components(sbom)
            if "executable" in _properties(component, "bsi:component:executable") and
            is_file(component)
            for r in _file_references(component) if not str(r.get("url", "")).startswith(
                offered[0])]


def _deployable_uri(component):
    """An absolute URI, or a relative reference (RFC 3986 4.2), which is
    resolved from where the SBOM is: inside the release, its files."""
    found = [r for r in _references(component, "distribution")
             if URI.fullmatch(str(r.get("url", ""))) or
             RELATIVE.fullmatch(str(r.get("url", "")))]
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


def _timestamp_meaning(sbom):
    """The TR's timestamp is when the SBOM was compiled; one that is some
    other time (the commit's, kept so that a rebuild writes the same SBOM)
    says what it is, in a property, for a reader of the file alone."""
    said = _properties(sbom.get("metadata", {}), "site-launcher:timestamp")
    return [] if len(said) == 1 and str(said[0]).strip() else [
        "no property says what the timestamp is"]


def _sbom_uri(sbom):
    problems = []
    if not re.fullmatch(r"urn:uuid:[0-9a-f]{8}-([0-9a-f]{4}-){3}[0-9a-f]{12}",
                        str(sbom.get("serialNumber", ""))):
        problems.append("no serial number (urn:uuid)")
    if not isinstance(sbom.get("version"), int) or sbom["version"] < 1:
        problems.append("no version")
    return problems


def content_serial(sbom):
    """The serial number docs/release-evidence.md derives from an SBOM's
    content: the SHA-256 of its RFC 8785 form without "serialNumber", as
    the name of a version 5 UUID whose namespace is the URL namespace's
    UUID of "urn:site-launcher:sbom"."""
    body = {key: value for key, value in sbom.items() if key != "serialNumber"}
    canonical = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    namespace = uuid.uuid5(uuid.NAMESPACE_URL, "urn:site-launcher:sbom")
    return "urn:uuid:" + str(uuid.uuid5(namespace, hashlib.sha256(
        canonical.encode("utf-8")).hexdigest()))


def _serial_of_the_content(sbom):
    """Two SBOMs that differ never share a serial number (nor a BOM-Link,
    urn:cdx:serial/version): the serial is derived from the content."""
    return [] if sbom.get("serialNumber") == content_serial(sbom) else [
        f"serial {sbom.get('serialNumber')!r} is not the one its content gives"]


def _graph(sbom):
    return {entry.get("ref"): list(entry.get("dependsOn", []))
            for entry in sbom.get("dependencies", [])}


def _dependencies(sbom):
    """Each component's dependencies are listed, every one names a
    component of the SBOM, and their completeness is said."""
    references = {component.get("bom-ref") for _, component in _components(sbom)}
    listed = _graph(sbom)
    problems = [f"{where}: its dependencies are not listed"
                for where, component in _components(sbom) if component.get("bom-ref") not in listed]
    for ref, depends in listed.items():
        problems += [f"{ref} depends on {other}, which is not in the SBOM"
                     for other in depends if other not in references]
    said = set()
    for composition in sbom.get("compositions", []):
        if composition.get("aggregate") in AGGREGATES:
            said.update(composition.get("dependencies", []))
    problems += [f"{ref}: the completeness of its dependencies is not said"
                 for ref in sorted(references - said, key=str)]
    # Every entry says what it depends on, an empty list for nothing: some
    # readers (cdxgen's validator) fail on an entry without one.
    problems += [f"{entry.get('ref')}: no dependsOn" for entry in sbom.get("dependencies", [])
                 if not isinstance(entry.get("dependsOn"), list)]
    return problems


def _platform(sbom):
    """The first dependency outside the delivery, named: an operating
    system with its version, its maker and a CPE or purl, which every
    executable depends on; what it holds and needs is not claimed
    complete, as the SBOM does not list it."""
    systems = [c for _, c in _components(sbom) if is_outside(c)]
    if not systems:
        return ["no operating system component"]
    problems = []
    refs = {c.get("bom-ref") for c in systems}
    for system in systems:
        for field in ["name", "version"]:
            if not str(system.get(field, "")).strip():
                problems.append(f"the platform has no {field}")
        if _contact(system.get("manufacturer")):
            problems.append("the platform's maker is not named with an address")
        # A CPE names a product whose every vulnerability a matcher attaches
        # to whatever lists it; the platform is no part of the release, so
        # it is named by a package URL of the generic type alone, which no
        # vulnerability database indexes.
        if system.get("cpe"):
            problems.append(f"the platform has a CPE ({system['cpe']}), which matches its "
                            "vulnerabilities to the release")
        if not str(system.get("purl", "")).startswith("pkg:generic/"):
            problems.append("the platform has no package URL of the generic type")
    graph = _graph(sbom)
    for where, component in _components(sbom):
        if "executable" in _properties(component, "bsi:component:executable") and \
                is_file(component) and not refs & set(graph.get(component.get("bom-ref"), [])):
            problems.append(f"{where}: does not depend on the platform")
    for composition in sbom.get("compositions", []):
        if composition.get("aggregate") == "complete" and refs & set(
                composition.get("assemblies", []) + composition.get("dependencies", [])):
            problems.append("the platform's parts or dependencies are claimed complete")
    return problems


def _no_vulnerabilities(sbom):
    return ["it holds vulnerability information"] if sbom.get("vulnerabilities") else []


def _relationships(sbom):
    """Every component is reached from the primary one through the
    dependencies: its parts, and what they need."""
    primary = sbom.get("metadata", {}).get("component", {})
    graph = _graph(sbom)
    reached, waiting = set(), [primary.get("bom-ref")]
    while waiting:
        ref = waiting.pop()
        if ref not in reached:
            reached.add(ref)
            waiting += graph.get(ref, [])
    missing = {c.get("bom-ref") for c in sbom.get("components", [])} - reached
    return [f"the primary component does not reach {ref}" for ref in sorted(missing, key=str)]


def _author(sbom):
    authors = sbom.get("metadata", {}).get("authors", [])
    return [] if any(str(author.get("name", "")).strip() for author in authors) else [
        "no author"]


def _supplier(component):
    return None if str(component.get("supplier", {}).get("name", "")).strip() else "no supplier"


def _said_unavailable(sbom):
    """What is not available is left out, not made up (TR 3.2.1), and the
    SBOM says so, so that a reader of the file alone knows what it lacks:
    each vendor setting left unset, in a site-launcher:unset-setting
    property, exactly when the field that needs it is missing; and each
    value that stands in for one, in a site-launcher:stand-in property
    naming the component it stands in ("metadata" for the SBOM's creator).
    Each value begins with what it is of, then ": "."""
    metadata = sbom.get("metadata", {})
    unset = {str(value).split(": ")[0] for value in
             _properties(metadata, "site-launcher:unset-setting")}
    stand_ins = {str(value).split(": ")[0] for value in
                 _properties(metadata, "site-launcher:stand-in")}
    components = [component for _, component in _components(sbom)]
    release = next((c for c in components if c.get("bom-ref") == "release"), {})
    missing = {
        "SITE_LAUNCHER_SOURCE_REPOSITORY": not any(_references(c, "vcs") for c in components),
        "SITE_LAUNCHER_DOWNLOAD_URL": not _references(release, "distribution"),
        # The SBOM's creator is reached at a launcher's own site address, or
        # the vendor's contact is one launcher's.
        "SITE_LAUNCHER_VENDOR_CONTACT": "metadata" in stand_ins,
    }
    problems = [f"{setting} is {'unset' if gone else 'set'}, but the properties say "
                f"{'nothing' if gone else 'it is unset'}"
                for setting, gone in missing.items() if gone != (setting in unset)]

    # The source at the commit built (git+<repository>@<commit>) is named,
    # or a site-launcher:unpinned-source property says why not: a tree
    # with changes, or none in a commit.
    # (Without a repository, no component has a vcs reference at all, and
    # the unset setting says so.)
    unpinned = _properties(metadata, "site-launcher:unpinned-source")
    vcs = [str(r.get("url", "")) for c in components for r in _references(c, "vcs")]
    pinned = any(PINNED.fullmatch(url) for url in vcs)
    commits = [c for component in components
               for c in component.get("pedigree", {}).get("commits", [])]
    if ((vcs and not pinned) or not commits) and not unpinned:
        problems.append("no component names the source at a commit, and no "
                        "site-launcher:unpinned-source property says why")
    if pinned and unpinned:
        problems.append("the source is pinned to a commit, and a property says it is not")
    if any(not str(value).startswith("source: ") for value in unpinned):
        problems.append("a site-launcher:unpinned-source property is not of the source")

    def addresses(entity):
        entity = entity if isinstance(entity, dict) else {}
        return set(entity.get("url", [])) | {c.get("email") for c in entity.get("contact", [])}

    sites = {r.get("url") for c in components for r in _references(c, "website")}
    if addresses(metadata.get("manufacturer")) & sites and "metadata" not in stand_ins:
        problems.append("the SBOM's creator is reached at a launcher's site address, and no "
                        "stand-in property says so")
    for component in components:
        own = {r.get("url") for r in _references(component, "website")}
        if addresses(component.get("manufacturer")) & own and \
                component.get("bom-ref") not in stand_ins:
            problems.append(f"{component.get('bom-ref')}: its creator is reached at its site "
                            "address, and no stand-in property says so")
    return problems


def _canonical_purl(purl):
    """A package URL in the canonical form of the purl specification's
    "Character encoding": only letters, digits, ".-_~", "%" and the
    separators ":/@?=&#"; ":" never encoded, nor a letter, digit or
    ".-_~"; each escape two upper-case hex digits; each separator once."""
    purl = str(purl)
    if not purl.startswith("pkg:"):
        return f"{purl!r} is not a package URL"
    stray = sorted({c for c in purl if c not in PURL_PERMITTED})
    if stray:
        return f"{purl!r} holds {''.join(stray)!r}, which must be percent-encoded"
    for escape in re.findall(r"%(.{0,2})", purl):
        if not re.fullmatch(r"[0-9A-F]{2}", escape):
            return f"{purl!r}: %{escape} is not an escape of two upper-case hex digits"
        if chr(int(escape, 16)) in PURL_UNENCODED:
            return f"{purl!r}: %{escape} encodes {chr(int(escape, 16))!r}, which must stay as it is"
    body = purl.split("#", 1)[0]
    if body.count("?") > 1 or body.split("?", 1)[0].count("@") > 1 or purl.count("#") > 1:
        return f"{purl!r} holds a separator where it is no separator"
    return None


def _purls(document):
    """Every package URL of a document: each component's (formulation's
    too), and each dependency's uri that is one."""
    found = []

    def walk(value):
        if isinstance(value, dict):
            for key, item in value.items():
                if key == "purl" or (key == "uri" and str(item).startswith("pkg:")):
                    found.append(item)
                else:
                    walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)
    walk(document)
    return found


def _canonical_purls(document):
    if not _purls(document):
        return ["no package URL"]
    return [problem for purl in _purls(document) for problem in [_canonical_purl(purl)]
            if problem]


TR = "BSI TR-03183-2 v2.1"
NTIA = "NTIA minimum elements"
PURL = "package URL specification"
SBOM_ROWS = [
    (TR, "4", "SBOM format: CycloneDX 1.6 or later", _format),
    (TR, "3.1", "no vulnerability information", _no_vulnerabilities),
    (TR, "3.2.1", "what is not available is left out, and said: unset settings and "
     "stand-ins in the metadata's properties", _said_unavailable),
    (TR, "3.2.2", "a hash only of a file: the one a distribution reference names "
     "(a logical component states none)", _each(_hash_of_a_file)),
    (TR, "5.1", "the platform: the operating system every executable depends on, with its "
     "maker and an identifier no matcher takes for the release's, not claimed complete",
     _platform),
    (TR, "5.2.1", "creator of the SBOM (email or URL)", _creator),
    (TR, "5.2.1", "timestamp", _timestamp),
    (TR, "5.2.1", "the timestamp's meaning, in a property", _timestamp_meaning),
    (TR, "5.2.2", "component creator (email or URL)",
     _each(lambda c: _contact(c.get("manufacturer")))),
    (TR, "5.2.2", "component name", _each(_text("name"))),
    (TR, "5.2.2", "component version", _each(_text("version"))),
    (TR, "5.2.2", "filename (bsi:component:filename)",
     _files(_bsi_property("bsi:component:filename"))),
    (TR, "5.2.2", "dependencies, with their completeness", _dependencies),
    (TR, "5.2.2", "distribution licences (concluded)", _distributed(_licence("concluded"))),
    (TR, "5.2.2", "original licences (declared), or its parts' for one made of them",
     _declared_by_parts),
    (TR, "5.2.2", "licences as SPDX identifiers, expressions or LicenseRef-",
     _each(_spdx_licences)),
    (TR, "5.2.2", "hash value of the deployable component (SHA-512)", _files(_deployable_hash)),
    (TR, "5.2.2", "executable property (bsi:component:executable)",
     _each(_bsi_property("bsi:component:executable"))),
    (TR, "5.2.2", "archive property (bsi:component:archive)",
     _each(_bsi_property("bsi:component:archive"))),
    (TR, "5.2.2", "structured property (bsi:component:structured)",
     _each(_bsi_property("bsi:component:structured"))),
    (TR, "5.2.3", "SBOM-URI", _sbom_uri),
    (TR, "5.2.3", "SBOM-URI of this content alone: the serial derived from it",
     _serial_of_the_content),
    (TR, "5.2.4", "source code URI", _delivered(_source_uri)),
    (TR, "5.2.4", "source code URI of the version used: pinned to the commit",
     _each(_pinned_source)),
    (TR, "5.2.4", "URI of the deployable form", _delivered(_deployable_uri)),
    (TR, "5.2.4", "URI of each executable's deployable form: its own file, with its SHA-512",
     _each(_executable_file)),
    (TR, "5.2.4", "URI of each executable's deployable form: absolute where the release is "
     "offered", _absolute_where_offered),
    (TR, "5.2.4", "other unique identifiers (purl, CPE or SWID)", _each(_identifier)),
    (NTIA, "data fields", "supplier name", _each(_supplier)),
    (NTIA, "data fields", "component name", _each(_text("name"))),
    (NTIA, "data fields", "version of the component", _each(_text("version"))),
    (NTIA, "data fields", "other unique identifiers", _each(_identifier)),
    (NTIA, "data fields", "dependency relationship", _relationships),
    (NTIA, "data fields", "author of SBOM data", _author),
    (NTIA, "data fields", "timestamp", _timestamp),
    (NTIA, "automation support", "a machine-readable format (CycloneDX)", _format),
    (PURL, "character encoding", "package URLs in their canonical form", _canonical_purls),
]


def stated_hashes(sbom):
    """[(address, algorithm, digest)] of every hash the SBOM states, each
    with the address of the file it is of: a distribution reference's
    own, a component's that of the reference naming its file (None where
    no reference names one). For sha256sum and sha512sum to reproduce."""
    stated = []
    for _, component in _components(sbom):
        files = _file_references(component)
        for item in component.get("hashes", []):
            stated.append((files[0]["url"] if files else None, item.get("alg"),
                           item.get("content")))
        for reference in _references(component, "distribution"):
            for item in reference.get("hashes", []):
                stated.append((reference.get("url"), item.get("alg"), item.get("content")))
    return stated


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


def _documented(get):
    """A TypeURI that resolves to the page that describes it (SHOULD): an
    https address, not a name."""
    def rule(statement):
        value = str(get(statement))
        return [] if HTTPS.fullmatch(value) else [f"{value!r} is no https address"]
    return rule


def _build_type_of(statement):
    return _definition(statement).get("buildType", "")


def _builder_of(statement):
    return statement.get("predicate", {}).get("runDetails", {}).get("builder", {}).get("id", "")


def _package_digests(statement):
    """Each package the build used is named with its digest (SLSA: a
    resolved dependency SHOULD have one), or an annotation says why the
    build could not give one."""
    problems = []
    for index, entry in enumerate(_definition(statement).get("resolvedDependencies", [])):
        if not str(entry.get("uri", "")).startswith("pkg:"):
            continue
        why = [name for name in entry.get("annotations", {}) if name.endswith(":noDigest")]
        if not entry.get("digest") and not why:
            problems.append(f"resolvedDependencies[{index}] ({entry.get('name')}): no digest, "
                            "and no word of why")
        if entry.get("digest") and why:
            problems.append(f"resolvedDependencies[{index}] ({entry.get('name')}): a digest, "
                            "and a word that there is none")
    return problems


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
    (SLSA, "BuildDefinition", "buildType resolves to the page that describes it (SHOULD)",
     _documented(_build_type_of)),
    (SLSA, "BuildDefinition", "each package the build used with its digest, or why none "
     "(SHOULD)", _package_digests),
    (SLSA, "RunDetails, Builder", "builder.id (REQUIRED)", _builder),
    (SLSA, "RunDetails, Builder", "builder.id resolves to the page that describes it (SHOULD)",
     _documented(_builder_of)),
    ("package URL, type deb", "qualifiers", "the Debian release as the distro qualifier",
     _distro),
    (PURL, "character encoding", "package URLs in their canonical form", _canonical_purls),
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
