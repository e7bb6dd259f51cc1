"""The packed release's own SBOM: written beside the archive only for an
archive that holds the release its SBOM describes."""
import hashlib
import io
import json
import os
import tarfile
import zipfile

import pytest

import conformance
import evidence_samples as samples
from launcher_release import claims, commands, documents, exits, formats, release_evidence


def packed(top="site-launcher-1.0.0-win64", executable=samples.UNSIGNED, extra=(),
           kind="zip", sums=False):
    """A release archive as cpack packs it: one top folder; a ZIP, or a
    tar archive compressed as `kind` says (gz, bz2, xz). With `sums`, the
    release's SHA256SUMS of what it ships."""
    prefix = top + "/" if top else ""
    files = {prefix + "bin/Open reader.exe": executable,
             prefix + "sbom.cdx.json": documents.dump_json(samples.sbom()),
             prefix + formats.LICENSE_FILE: b"licence"}
    if sums:
        files[prefix + formats.SUMS] = "".join(
            f"{hashlib.sha256(content).hexdigest()}  {name[len(prefix):]}\n"
            for name, content in files.items()).encode()
    files.update({name: b"{}" for name in extra})
    data = io.BytesIO()
    if kind == "zip":
        with zipfile.ZipFile(data, "w") as archive:
            for name, content in files.items():
                archive.writestr(name, content)
    else:
        with tarfile.open(fileobj=data, mode="w:" + kind) as archive:
            for name, content in files.items():
                member = tarfile.TarInfo(name)
                member.size = len(content)
                archive.addfile(member, io.BytesIO(content))
    return data.getvalue()


def archive_evidence(tmp_path, data, name="site-launcher-1.0.0-win64.zip"):
    path = tmp_path / name
    path.write_bytes(data)
    status = commands.release_evidence(["--archive", str(path), "--output", str(tmp_path)])
    return status, tmp_path / (name + ".cdx.json")


@pytest.mark.parametrize("top", ["site-launcher-1.0.0-win64", "", "acme-1.0/share/launchers"],
                         ids=["a top folder", "none", "installed to a DESTINATION"])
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
    # Each address, from beside the archive, is where unpacking it puts the
    # file; or, absolute, where the release is offered, its files in their
    # places in the archive's top folder.
    offered = samples.BUILD["download_url"]
    with zipfile.ZipFile(io.BytesIO(data)) as opened:
        for address, algorithm, digest in conformance.stated_hashes(outer):
            if address == "site-launcher-1.0.0-win64.zip":
                continue
            if address.startswith(offered):
                address = (top + "/" if top else "") + address[len(offered):]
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


def with_damaged_stream():
    """A ZIP of the release whose executable's deflate stream is damaged:
    its reader raises zlib's own error, not the ZIP module's."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("site-launcher-1.0.0-win64/sbom.cdx.json",
                         documents.dump_json(samples.sbom()))
        archive.writestr("site-launcher-1.0.0-win64/bin/Open reader.exe",
                         samples.UNSIGNED * 4)
    damaged = bytearray(data.getvalue())
    with zipfile.ZipFile(io.BytesIO(bytes(damaged))) as archive:
        member = archive.getinfo("site-launcher-1.0.0-win64/bin/Open reader.exe")
    start = member.header_offset + 30 + len(member.filename.encode())
    damaged[start:start + 8] = b"\xff" * 8
    return bytes(damaged)


ARCHIVES = [
    ("an executable that is not the SBOM's", packed(executable=b"MZ other"),
     "in the archive is not the file"),
    ("not a ZIP", zipfile.ZipFile.__name__.encode() + b" is not a zip",
     "is not a release archive"),
    ("a ZIP with no SBOM", without_sbom(), "holds 0 sbom.cdx.json"),
    ("two SBOMs", packed(extra=["other/sbom.cdx.json"]), "holds 2 sbom.cdx.json"),
    ("a tar archive cut short", packed(kind="gz")[:200], "is not a release archive"),
    ("a ZIP whose member's stream is damaged", with_damaged_stream(),
     "is not a release archive"),
]


@pytest.mark.parametrize("data,reason", [row[1:] for row in ARCHIVES],
                         ids=[row[0] for row in ARCHIVES])
def test_an_archive_that_is_not_the_release_gets_no_sbom(tmp_path, data, reason, capsys):
    status, written = archive_evidence(tmp_path, data)
    assert status == exits.REFUSED and not os.path.exists(written)
    said = capsys.readouterr().err
    # Refused for its own reason, not ended by a fault of the writer's.
    assert said.startswith("release-evidence: ") and reason in said


@pytest.mark.parametrize("kind, name", [("gz", "a.tar.gz"), ("bz2", "a.tar.bz2"), ("xz", "a.tar.xz"),
                                        ("gz", "a.tgz")])
def test_a_tar_archive_gets_its_sbom_as_a_zip_does(tmp_path, kind, name):
    data = packed(kind=kind)
    status, written = archive_evidence(tmp_path, data, name)
    assert status == 0
    outer = json.loads(written.read_bytes())
    assert outer["metadata"]["component"]["name"] == name
    assert outer["metadata"]["component"]["hashes"][0]["content"] == \
        hashlib.sha256(data).hexdigest()
    assert [row[2] for row, problems in conformance.run(conformance.SBOM_ROWS, outer)
            if problems] == []
    assert conformance.cyclonedx_schema_problems(outer) == []


def test_a_package_the_evidence_cannot_read_back_is_refused(tmp_path, capsys):
    status, written = archive_evidence(tmp_path, packed(), "site-launcher-1.0.0-win64.7z")
    assert status == exits.REFUSED and not os.path.exists(written)
    assert "not an archive the evidence covers (ZIP, or a tar archive" in capsys.readouterr().err


def test_the_vendors_own_files_are_named_and_the_archive_called_incomplete(tmp_path):
    top = "acme-1.0-win64"
    vendor = [top + "/LICENSE", top + "/bin/acme.exe"]
    status, written = archive_evidence(tmp_path, packed(top, extra=vendor, sums=True))
    assert status == 0
    outer = json.loads(written.read_bytes())
    named = [p["value"] for p in outer["metadata"]["properties"]
             if p["name"] == "site-launcher:not-described"]
    assert named == [f"{name}: a file of the archive that this SBOM does not describe"
                     for name in sorted(vendor)]
    assert outer["compositions"][0] == {"aggregate": "incomplete", "assemblies": ["archive"],
                                        "dependencies": ["archive"]}
    # Its licence is not claimed for the whole archive by an SPDX id.
    archive = outer["metadata"]["component"]
    assert all("id" not in choice["license"] for choice in archive["licenses"])
    assert [row[2] for row, problems in conformance.run(conformance.SBOM_ROWS, outer)
            if problems] == []
    assert conformance.cyclonedx_schema_problems(outer) == []
    # With nothing of the vendor's beside it, it is complete.
    status, written = archive_evidence(tmp_path, packed(top, sums=True))
    outer = json.loads(written.read_bytes())
    assert outer["compositions"][0]["aggregate"] == "complete"
    assert not [p for p in outer["metadata"].get("properties", [])
                if p["name"] == "site-launcher:not-described"]


def installed_package(place, **record):
    """A package folder, `place`, as cmake --install leaves it, with its record."""
    files = {"cmake/SiteLauncher.cmake": b"module", "launcher/main.cc": b"entry"}
    for name, content in files.items():
        (place / name).parent.mkdir(parents=True, exist_ok=True)
        (place / name).write_bytes(content)
    written = {"commit": "c" * 40, "folder": "", "changed": False, "time": 1700000000,
               "files": {name: hashlib.sha256(content).hexdigest()
                         for name, content in files.items()}}
    written.update(record)
    (place / release_evidence.INSTALLED_FROM).write_text(json.dumps(written))
    return place


def test_an_installed_package_names_its_commit_while_its_files_are_those_installed(tmp_path):
    package = installed_package(tmp_path / "package")
    # Python's caches, written when the tools run from the package, count not.
    (package / "cmake" / "__pycache__").mkdir()
    (package / "cmake" / "__pycache__" / "x.pyc").write_bytes(b"cache")
    assert release_evidence.installed_source_state(str(package)) == \
        ("c" * 40, "", False, 1700000000)
    for change in ["a file edited", "a file added", "a file removed"]:
        changed = installed_package(tmp_path / change)
        if change == "a file edited":
            (changed / "launcher" / "main.cc").write_bytes(b"other entry")
        elif change == "a file added":
            (changed / "launcher" / "planted.cc").write_bytes(b"more")
        else:
            (changed / "launcher" / "main.cc").unlink()
        assert release_evidence.installed_source_state(str(changed))[2] is True, change
    # Installed from a source with changes: changed, whatever the files say.
    assert release_evidence.installed_source_state(
        str(installed_package(tmp_path / "dirty", changed=True)))[2] is True
    assert release_evidence.installed_source_state(str(tmp_path / "no package")) is None


@pytest.mark.parametrize("field, value", [("commit", "HEAD"), ("folder", "../elsewhere"),
                                          ("changed", "no"), ("time", -1),
                                          ("files", {"a": "not a digest"}), ("extra", 1)])
def test_a_package_record_out_of_form_is_refused(tmp_path, field, value):
    package = installed_package(tmp_path / "package", **{field: value})
    with pytest.raises(Exception) as refused:
        release_evidence.installed_source_state(str(package))
    assert field in str(refused.value) or "record" in str(refused.value)
