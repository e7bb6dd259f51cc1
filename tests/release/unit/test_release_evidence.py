"""The packed release's own SBOM: written beside the archive only for an
archive that holds the release its SBOM describes."""
import hashlib
import io
import json
import os
import zipfile

import pytest

import conformance
import evidence_samples as samples
from launcher_release import claims, documents, formats, release_evidence


def packed(top="site-launcher-1.0.0-win64", executable=samples.UNSIGNED, extra=()):
    """A release archive as cpack packs it: one top folder."""
    data = io.BytesIO()
    prefix = top + "/" if top else ""
    with zipfile.ZipFile(data, "w") as archive:
        archive.writestr(prefix + "bin/Open reader.exe", executable)
        archive.writestr(prefix + "sbom.cdx.json", documents.dump_json(samples.sbom()))
        archive.writestr(prefix + formats.LICENSE_FILE, b"licence")
        for name in extra:
            archive.writestr(name, b"{}")
    return data.getvalue()


def archive_evidence(tmp_path, data, name="site-launcher-1.0.0-win64.zip"):
    path = tmp_path / name
    path.write_bytes(data)
    status = release_evidence.main(["--archive", str(path), "--output", str(tmp_path)])
    return status, tmp_path / (name + ".cdx.json")


@pytest.mark.parametrize("top", ["site-launcher-1.0.0-win64", ""], ids=["a top folder", "none"])
def test_the_archives_sbom_holds_its_real_hashes_and_the_release_it_packs(tmp_path, top):
    data = packed(top)
    status, written = archive_evidence(tmp_path, data)
    assert status == 0
    outer = json.loads(written.read_bytes())
    archive = outer["metadata"]["component"]
    assert archive["hashes"] == [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
                                 {"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}]
    inner = samples.sbom()
    release = outer["components"][0]
    assert release["bom-ref"] == "release" and "hashes" not in release
    assert {"type": "bom", "url": f"urn:cdx:{inner['serialNumber'][9:]}/1"} in \
        release["externalReferences"]
    # Each address, from beside the archive, is where unpacking it puts the file.
    with zipfile.ZipFile(io.BytesIO(data)) as opened:
        for address, algorithm, digest in conformance.stated_hashes(outer):
            if address == "site-launcher-1.0.0-win64.zip":
                continue
            held = opened.read(address.replace("%20", " "))
            assert getattr(hashlib, algorithm.replace("-", "").lower())(held).hexdigest() == \
                digest
    assert [row[2] for row, problems in conformance.run(conformance.SBOM_ROWS, outer)
            if problems] == []
    assert conformance.cyclonedx_schema_problems(outer) == []
    claims.parse_sbom(outer, "it")


def without_sbom():
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as archive:
        archive.writestr("site-launcher-1.0.0-win64/bin/Open reader.exe", samples.UNSIGNED)
    return data.getvalue()


ARCHIVES = [
    ("an executable that is not the SBOM's", packed(executable=b"MZ other"),
     "in the archive is not the file"),
    ("not a ZIP", zipfile.ZipFile.__name__.encode() + b" is not a zip",
     "is not a release archive"),
    ("a ZIP with no SBOM", without_sbom(), "holds 0 sbom.cdx.json"),
    ("an SBOM deeper than the top folder", packed(top="a/b"), "holds 0 sbom.cdx.json"),
    ("two SBOMs", packed(extra=["other/sbom.cdx.json"]), "holds 2 sbom.cdx.json"),
]


@pytest.mark.parametrize("data,reason", [row[1:] for row in ARCHIVES],
                         ids=[row[0] for row in ARCHIVES])
def test_an_archive_that_is_not_the_release_gets_no_sbom(tmp_path, data, reason, capsys):
    status, written = archive_evidence(tmp_path, data)
    assert status == 1 and not os.path.exists(written)
    said = capsys.readouterr().err
    # Refused for its own reason, not ended by a fault of the writer's.
    assert said.startswith("release-evidence: ") and reason in said
