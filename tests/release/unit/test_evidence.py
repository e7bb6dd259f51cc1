"""The evidence writer's own forms: package URLs, the serial number, the
addresses of the pages that describe the build, the .deb digests from the
package index, what the SBOM says of unset settings, and the SBOM written
beside a packed release."""
import hashlib
import json

import pytest

import conformance
import evidence_samples as samples
from launcher_release import claims, documents, evidence, formats

# The purl specification's canonical form: only letters, digits, ".-_~" and
# ":" stay as they are; "+" is "%2B" in a name as in a version.
PURLS = [
    ("an epoch", ("clang-19", "1:19.1.7-3~deb12u1", "amd64", "bookworm"),
     "pkg:deb/debian/clang-19@1:19.1.7-3~deb12u1?arch=amd64&distro=bookworm"),
    ("plus signs", ("g++-mingw-w64-x86-64-posix", "12.2.0-14+deb12u1+25.2+b1", "amd64", None),
     "pkg:deb/debian/g%2B%2B-mingw-w64-x86-64-posix@12.2.0-14%2Bdeb12u1%2B25.2%2Bb1"
     "?arch=amd64"),
    ("an architecture-independent package", ("mingw-w64-x86-64-dev", "10.0.0-3", "all",
                                             "bookworm"),
     "pkg:deb/debian/mingw-w64-x86-64-dev@10.0.0-3?arch=all&distro=bookworm"),
]


@pytest.mark.parametrize("fields,purl", [row[1:] for row in PURLS], ids=[row[0] for row in PURLS])
def test_a_debian_package_url_is_canonical(fields, purl):
    assert formats.debian_purl(*fields) == purl
    assert formats.DEBIAN_PURL.fullmatch(purl)


def test_a_file_name_in_a_generic_package_url_is_encoded_all_but_the_unreserved():
    assert formats.generic_purl("Visit Writer's (x)+1.exe", "1.0.0.0", "ab" * 32) == (
        "pkg:generic/Visit%20Writer%27s%20%28x%29%2B1.exe@1.0.0.0?checksum=sha256:" + "ab" * 32)


def settings_changed(**changes):
    return samples.sbom(build=dict(samples.BUILD, **changes))


SERIAL_CHANGES = [
    ("another download address", lambda: settings_changed(
        download_url="https://elsewhere.example.org/")),
    ("another vendor contact", lambda: settings_changed(vendor_contact="cert@example.org")),
    ("no source repository", lambda: settings_changed(source_repository="")),
    ("another time", lambda: samples.sbom(timestamp=("2027-01-01T00:00:00Z", "epoch"))),
    ("another launcher's contact", lambda: samples.sbom(
        [dict(samples.launcher(), contact="https://reader.example.org/psirt/")])),
    ("a signed executable", lambda: samples.sbom([samples.launcher(signed=True)])),
]


@pytest.mark.parametrize("made", [row[1] for row in SERIAL_CHANGES],
                         ids=[row[0] for row in SERIAL_CHANGES])
def test_any_change_of_content_gives_a_new_serial_and_the_same_content_the_same(made):
    same = samples.sbom()
    assert samples.sbom()["serialNumber"] == same["serialNumber"]
    other = made()
    assert other["serialNumber"] != same["serialNumber"]
    # The derivation as documented, done again by the conformance table.
    assert conformance.content_serial(other) == other["serialNumber"]


def test_the_serial_is_of_the_canonical_form_not_of_the_spacing():
    written = samples.sbom()
    reread = json.loads(documents.dump_json(written))
    assert formats.content_serial(reread) == written["serialNumber"]


DOCUMENTATION = [
    ("GitHub", "https://github.com/vendor/site-launcher.git", "",
     "https://github.com/vendor/site-launcher/blob/HEAD/docs/release-evidence.md"
     "#the-build-type-v1"),
    ("GitLab, in a subgroup, in a folder of the vendor's repository",
     "https://gitlab.com/vendor/tools/launchers", "third party/site-launcher",
     "https://gitlab.com/vendor/tools/launchers/-/blob/HEAD/third%20party/site-launcher/"
     "docs/release-evidence.md#the-build-type-v1"),
    ("a forge whose form is unknown", "https://git.vendor.example/site-launcher.git", "", None),
    ("a host without an owner", "https://github.com/site-launcher.git", "", None),
]


@pytest.mark.parametrize("repository,folder,address", [row[1:] for row in DOCUMENTATION],
                         ids=[row[0] for row in DOCUMENTATION])
def test_the_build_type_is_the_address_of_its_page_where_the_forge_is_known(
        repository, folder, address):
    expected = address
    assert formats.documentation_address(repository, samples.COMMIT, folder,
                                         formats.BUILD_TYPE_SECTION) == expected
    source = dict(samples.SOURCE, folder=folder)
    written = samples.statement(build=dict(samples.BUILD, source_repository=repository),
                                source=source)
    builder = written["predicate"]["runDetails"]["builder"]["id"]
    assert written["predicate"]["buildDefinition"]["buildType"] == (
        expected or formats.BUILD_TYPE)
    assert builder == (expected.replace("the-build-type-v1", "the-builder") if expected
                       else formats.BUILDER_ID)
    claims.parse_statement(written, "it")
    # The same for every commit: a build type is no release's own.
    other = samples.statement(build=dict(samples.BUILD, source_repository=repository),
                              source=dict(source, commit="f" * 40))
    assert other["predicate"]["buildDefinition"]["buildType"] == (expected or formats.BUILD_TYPE)


def test_without_a_commit_the_build_type_is_this_projects_name():
    written = samples.statement(source=None)
    assert written["predicate"]["buildDefinition"]["buildType"] == formats.BUILD_TYPE
    claims.parse_statement(written, "it", require_commit=False)


def test_a_package_without_a_digest_says_why():
    written = samples.statement()
    entry = next(e for e in written["predicate"]["buildDefinition"]["resolvedDependencies"]
                 if e["name"] == "python3.11-minimal")
    assert "digest" not in entry
    assert "package index" in entry["annotations"]["site-launcher:noDigest"]


def said(sbom):
    return [(p["name"], p["value"]) for p in sbom["metadata"]["properties"]]


def test_a_release_without_settings_says_what_it_lacks_and_what_stands_in():
    bare = samples.sbom([dict(samples.launcher(), contact="")],
                        dict(samples.BUILD, source_repository="", download_url="",
                             vendor_contact=""))
    unset = [value.split(": ")[0] for name, value in said(bare)
             if name == "site-launcher:unset-setting"]
    stand_ins = [value.split(": ")[0] for name, value in said(bare)
                 if name == "site-launcher:stand-in"]
    assert unset == ["SITE_LAUNCHER_VENDOR_CONTACT", "SITE_LAUNCHER_SOURCE_REPOSITORY",
                     "SITE_LAUNCHER_DOWNLOAD_URL"]
    assert stand_ins == ["metadata", "launcher:reader"]
    # Every rule holds but those of the fields the settings would fill.
    assert {row[2] for row, problems in conformance.run(conformance.SBOM_ROWS, bare)
            if problems} == {"source code URI", "URI of the deployable form"}


def test_a_release_with_every_setting_says_only_what_its_time_is():
    every = samples.sbom(build=dict(samples.BUILD, vendor_contact="security@example.org"))
    assert [name for name, _ in said(every)] == ["site-launcher:timestamp"]


def test_every_hash_the_sbom_states_is_of_a_file_it_names():
    stated = conformance.stated_hashes(samples.sbom([samples.launcher(signed=True)]))
    # Where the release is offered, the launcher's own address there.
    assert stated and all(address == samples.BUILD["download_url"] + "bin/Open%20reader.exe"
                          for address, _, _ in stated)
    assert {(algorithm, digest) for _, algorithm, digest in stated} == {
        ("SHA-256", hashlib.sha256(samples.SIGNED).hexdigest()),
        ("SHA-512", hashlib.sha512(samples.SIGNED).hexdigest())}


UNPINNED = [
    ("changes since the commit", dict(samples.SOURCE, changed=True), "changes since commit"),
    ("no commit at all", None, "no commit holds the source"),
]


@pytest.mark.parametrize("source,why", [row[1:] for row in UNPINNED],
                         ids=[row[0] for row in UNPINNED])
def test_a_source_not_pinned_to_its_commit_says_why(source, why):
    written = samples.sbom(source=source)
    references = [r["url"] for c in written["components"] for r in c.get("externalReferences", [])
                  if r["type"] == "vcs"]
    assert not any(url.startswith("git+") for url in references)
    [said_why] = [value for name, value in said(written) if name == "site-launcher:unpinned-source"]
    assert said_why.startswith("source: ") and why in said_why
    row = next(row for row in conformance.SBOM_ROWS if row[1] == "3.2.1")
    assert row[3](written) == []
    silent = samples.edited(written, lambda d: d["metadata"].__setitem__("properties", [
        p for p in d["metadata"]["properties"] if p["name"] != "site-launcher:unpinned-source"]))
    assert any("unpinned-source" in problem for problem in row[3](silent))


def test_a_pinned_source_says_nothing_of_it():
    assert "site-launcher:unpinned-source" not in [name for name, _ in said(samples.sbom())]


def test_a_launcher_lists_each_origin_of_its_code_with_its_share_and_licence():
    written = samples.sbom()
    [launcher] = [c for c in written["components"] if c["bom-ref"] == "launcher:reader"]
    parts = {part["name"]: part for part in launcher["components"]}
    assert list(parts) == ["site-launcher", "g++-mingw-w64-x86-64-posix"]
    shares = {name: {p["name"]: p["value"] for p in part["properties"]}
              for name, part in parts.items()}
    assert shares["g++-mingw-w64-x86-64-posix"]["site-launcher:code-bytes"] == "300"
    assert shares["g++-mingw-w64-x86-64-posix"]["site-launcher:code-share"] == \
        "30.0% of 1000 bytes of code"
    libstdcpp = parts["g++-mingw-w64-x86-64-posix"]
    assert libstdcpp["licenses"] == [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1",
                                      "acknowledgement": "declared"}]
    assert libstdcpp["purl"] == samples.PACKAGES[2]["uri"]
    assert {"type": "source-distribution",
            "url": "https://sources.debian.org/src/gcc-mingw-w64/25.2/"} in \
        libstdcpp["externalReferences"]
    # The launcher's licence is that of all its code; the release's, of
    # all its launchers.
    expected = [{"expression": "BSL-1.0 AND GPL-3.0-or-later WITH GCC-exception-3.1",
                 "acknowledgement": "concluded"}]
    assert launcher["licenses"] == expected
    assert written["metadata"]["component"]["licenses"] == expected
    [read] = claims.parse_sbom(json.loads(json.dumps(written)), "it").components
    assert read.parts == {"site-launcher": 690, "g++-mingw-w64-x86-64-posix": 300}


def test_a_launcher_of_this_projects_code_alone_is_of_its_licence_alone():
    alone = dict(samples.launcher(), code=dict(samples.CODE, origins={
        "site-launcher": {"bytes": 990, "files": {"./launcher/launch.cc": 990}}}))
    [launcher, _] = samples.sbom([alone])["components"]
    assert launcher["licenses"] == evidence.LICENCES


def test_the_release_and_the_platform_are_named_as_what_they_are():
    written = samples.sbom()
    release = written["metadata"]["component"]
    # The vendor's, at the vendor's version: no two vendors share the name.
    assert (release["group"], release["version"], release["purl"]) == (
        "Reader Software GmbH", "1.0.0",
        "pkg:generic/Reader%20Software%20GmbH/site-launcher@1.0.0")
    other = samples.sbom([dict(samples.launcher(), company_name="Writer AG")])
    assert other["metadata"]["component"]["purl"] != release["purl"]
    [platform] = [c for c in written["components"] if c["type"] == "operating-system"]
    assert "cpe" not in platform and platform["purl"].startswith("pkg:generic/")


def test_this_projects_version_is_the_one_its_build_gives():
    import os
    import re
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "..", "CMakeLists.txt"),
              encoding="utf-8") as file:
        [version] = re.findall(r"project\(site_launcher VERSION (\S+) ", file.read())
    assert formats.PROJECT_VERSION == version
