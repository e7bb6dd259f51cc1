"""The SBOM against the CycloneDX project's JSON schema for 1.6, with
Debian's python3-jsonschema: a second validator, independent of the
CycloneDX library's own that validate.js uses."""
import pytest

import conformance
import evidence_samples as samples

def problems(document):
    return conformance.cyclonedx_schema_problems(document)


@pytest.mark.parametrize("launchers,build", [
    ([samples.launcher()], samples.BUILD),
    ([samples.launcher("reader", signed=True), samples.launcher("writer")],
     dict(samples.BUILD, source_repository="", download_url="", release_file="")),
], ids=["one launcher, every address given", "two launchers, no address, no archive"])
def test_the_written_sbom_is_valid_cyclonedx_1_6(launchers, build):
    assert problems(samples.sbom(launchers, build)) == []


DOCTORED = [
    ("an unknown member", lambda s: s.__setitem__("signedBy", "me")),
    ("an unknown hash algorithm",
     lambda s: s["components"][0]["hashes"][0].__setitem__("alg", "SHA-999")),
    ("a hash that is not hex",
     lambda s: s["components"][0]["hashes"][1].__setitem__("content", "not hex")),
    ("an unknown licence acknowledgement",
     lambda s: s["components"][0]["components"][0]["licenses"][0]["license"].__setitem__(
         "acknowledgement", "assumed")),
    ("an unknown SPDX licence", lambda s: s["components"][0]["components"][0]["licenses"][0][
        "license"].__setitem__("id", "Not-A-Licence-1.0")),
    ("an unknown external reference type",
     lambda s: s["components"][0]["externalReferences"][0].__setitem__("type", "repo")),
    ("a serial number that is not a UUID", lambda s: s.__setitem__("serialNumber", "urn:x")),
]


@pytest.mark.parametrize("edit", [row[1] for row in DOCTORED], ids=[row[0] for row in DOCTORED])
def test_a_doctored_sbom_is_not(edit):
    assert problems(samples.edited(samples.sbom(), edit))
