"""The verify steps that act before any rebuild: the build's own rules on
the claimed settings, and the source and icon kept inside the tree the
verifier wrote."""
import hashlib
import json
import os
import types

import pytest

import evidence_samples as samples
import images
import test_pe
from launcher_release import claims, report, source, steps, verdict, verify
from launcher_release.errors import Kind, Refusal
from test_sandbox import base  # noqa: F401 - the fixture
from test_source import MAIN, commit_tree, git, repo  # noqa: F401 - the fixture

REFUSED_SETTINGS = [
    ("a command in the address", "site_address", "https://x.example/`touch canary`",
     "SITE_ADDRESS"),
    ("an http address", "site_address", "http://x.example/", "SITE_ADDRESS"),
    ("a line break in a name", "product_name", "A\nB", "PRODUCT_NAME"),
    ("a reserved file name", "file_name", "NUL.exe", "FILE_NAME"),
    ("a contact with a space", "contact", "a b@example.org", "CONTACT"),
    ("a repository with a user", "source_repository", "https://me@git.example.org/x.git",
     "SOURCE_REPOSITORY"),
    ("a download address with a quote", "download_url", "https://x.example/\"", "DOWNLOAD_URL"),
    ("an address that names an installer", "site_address", "https://x.example/?f=a.EXE",
     "SITE_ADDRESS"),
    # The flags a release claims reach the rebuild's compile lines: only the
    # allow-list's pass.
    ("a flag that loads a plugin", "flags", ["-O2", "-fplugin=/tmp/x.so"], "FLAGS"),
    ("a flag that names another linker", "flags", ["-fuse-ld=/tmp/ld"], "FLAGS"),
    ("a flag with a list's separator", "flags", ["-O2;-fplugin=/tmp/x.so"], "FLAGS"),
]


@pytest.mark.parametrize("field,value,setting", [row[1:] for row in REFUSED_SETTINGS],
                         ids=[row[0] for row in REFUSED_SETTINGS])
def test_the_builds_own_rules_refuse_a_claimed_setting(tmp_path, field, value, setting):
    statement = claims.parse_statement(samples.statement(), "it")
    launcher = statement.launchers[0]
    setattr(launcher if hasattr(launcher, field) else statement, field, value)
    with pytest.raises(Refusal) as refused:
        steps.check_settings(statement, launcher, str(tmp_path))
    assert refused.value.kind is Kind.SETTINGS
    assert setting + ":" in refused.value.message


def test_settings_the_rules_allow_pass(tmp_path):
    statement = claims.parse_statement(samples.statement(), "it")
    launcher = statement.launchers[0]
    launcher.product_name = '"Quoted" & <marked> \u00c4'
    launcher.flags = ["-O2", "-march=x86-64-v2", "-mno-avx", "-DFOO=1", "-UBAR",
                      "-fno-omit-frame-pointer"]
    steps.check_settings(statement, launcher, str(tmp_path))


def statement_of(commit, folder=""):
    return types.SimpleNamespace(commit=commit, source_folder=folder)


def test_a_source_folder_that_is_a_link_out_of_the_tree_is_refused(repo, tmp_path):  # noqa: F811
    # The link leads to a real copy of the project: followed, it would build.
    os.symlink(str(repo), repo / "escape")
    git(repo, "add", "escape")
    git(repo, "commit", "-q", "-m", "a link out")
    clone = source.Clone(str(repo), str(tmp_path))
    with pytest.raises(Refusal) as refused:
        steps.take_source(clone, statement_of(git(repo, "rev-parse", "HEAD"), "escape"),
                           str(tmp_path), MAIN)
    assert refused.value.kind is Kind.SOURCE


FOLDERS = [
    ("an old copy under legacy/, the top trusted", "legacy", "", "--source-folder \"legacy\""),
    ("the top, legacy/ named", "", "legacy", "--source-folder \".\""),
    ("another folder than the one named", "legacy", "tools", "--source-folder \"legacy\""),
]


@pytest.mark.parametrize("claimed,named,said", [row[1:] for row in FOLDERS],
                         ids=[row[0] for row in FOLDERS])
def test_a_folder_is_built_only_when_it_is_the_one_the_user_names(
        repo, tmp_path, claimed, named, said):  # noqa: F811
    """A trusted commit holding two copies of the project: the release's
    files name the folder they were built from, and the user's word picks
    which copy may be built; nothing of the commit is read otherwise."""
    (repo / "legacy").mkdir()
    (repo / "legacy" / "CMakeLists.txt").write_text("project(legacy NONE)\n")
    git(repo, "add", "legacy")
    git(repo, "commit", "-q", "-m", "an old copy")
    clone = source.Clone(str(repo), str(tmp_path))
    with pytest.raises(Refusal) as refused:
        steps.take_source(clone, statement_of(git(repo, "rev-parse", "HEAD"), claimed),
                           str(tmp_path), MAIN, named)
    assert refused.value.kind is Kind.SOURCE and said in refused.value.message
    assert not (tmp_path / "source").exists()


def test_the_folder_the_user_names_is_the_one_built(repo, tmp_path):  # noqa: F811
    (repo / "legacy").mkdir()
    (repo / "legacy" / "CMakeLists.txt").write_text("project(legacy NONE)\n")
    git(repo, "add", "legacy")
    git(repo, "commit", "-q", "-m", "an old copy")
    clone = source.Clone(str(repo), str(tmp_path))
    _, project = steps.take_source(clone, statement_of(git(repo, "rev-parse", "HEAD"),
                                                        "legacy"), str(tmp_path), MAIN, "legacy")
    assert project == os.path.realpath(tmp_path / "source" / "legacy")


def test_an_icon_that_is_a_link_out_of_the_tree_is_refused(repo, tmp_path):  # noqa: F811
    # The link leads to an icon of the right digest: followed, it would match.
    outside = tmp_path / "vendor icon.png"
    outside.write_bytes(b"icon")
    os.symlink(str(outside), repo / "linked.png")
    git(repo, "add", "linked.png")
    git(repo, "commit", "-q", "-m", "a link out")
    clone = source.Clone(str(repo), str(tmp_path))
    work = tmp_path / "work"
    work.mkdir()
    _, project = steps.take_source(clone, statement_of(git(repo, "rev-parse", "HEAD")),
                                    str(work), MAIN)
    launcher = claims.parse_statement(samples.statement(), "it").launchers[0]
    launcher.icon = claims.Icon("linked.png", hashlib.sha256(b"icon").hexdigest(), True)
    with pytest.raises(Refusal) as refused:
        steps.take_icon(launcher, project, None, str(work), None)
    assert refused.value.kind is Kind.SOURCE


def test_an_icon_is_taken_by_its_digest_and_named_by_the_verifier(tmp_path):
    given = tmp_path / "reader.png"
    given.write_bytes(b"icon")
    launcher = claims.parse_statement(samples.statement(), "it").launchers[0]
    icon, source = steps.take_icon(launcher, str(tmp_path), str(given), str(tmp_path), None)
    assert os.path.basename(icon) == "icon.png" and open(icon, "rb").read() == b"icon"
    assert "reader.png" in source and "you gave" in source
    given.write_bytes(b"another icon")
    with pytest.raises(Refusal) as refused:
        steps.take_icon(launcher, str(tmp_path), str(given), str(tmp_path / "again"), None)
    assert refused.value.kind is Kind.USAGE


def test_without_icon_the_executables_own_icon_resource_is_taken_by_its_digest(tmp_path):
    launcher = claims.parse_statement(samples.statement(), "it").launchers[0]
    launcher.icon = claims.Icon("vendor.png", hashlib.sha256(test_pe.ICON).hexdigest(), False)
    image = images.read_image(test_pe.with_resources())
    icon, source = steps.take_icon(launcher, str(tmp_path), None, str(tmp_path), image)
    assert open(icon, "rb").read() == test_pe.ICON
    assert "the executable's own icon resource" in source
    # Another icon in the executable than the provenance's; none at all.
    for other, said in [(images.read_image(test_pe.with_resources(icon=b"another icon")),
                         "not the icon \"vendor.png\" of the provenance"),
                        (images.read_image(images.pe_image()), "give it with --icon")]:
        with pytest.raises(Refusal, match=said) as refused:
            steps.take_icon(launcher, str(tmp_path), None, str(tmp_path / "again"), other)
        assert refused.value.kind is Kind.USAGE


def test_the_launcher_is_picked_by_target_or_file_name():
    statement = claims.parse_statement(samples.statement(
        [samples.launcher("reader"), samples.launcher("writer")]), "it")
    assert steps.pick_launcher(statement, "dist/Open writer.exe", None).target == "writer"
    assert steps.pick_launcher(statement, "renamed.exe", "reader").target == "reader"
    with pytest.raises(Refusal) as refused:
        steps.pick_launcher(statement, "renamed.exe", None)
    assert refused.value.kind is Kind.USAGE


ENDINGS = [
    ("an option argparse does not know", ["p.json", "x.exe", "--trust-ref", "refs/heads/main",
                                           "--no-such-option"], "usage"),
    ("an argument missing", ["p.json"], "usage"),
    ("no root of trust named", ["p.json", "x.exe"], "source"),
    ("a --work-in that does not exist", ["p.json", "x.exe", "--trust-ref", "refs/heads/main",
                                         "--work-in", "/nonexistent/folder"], "usage"),
]


@pytest.mark.parametrize("argv,kind", [row[1:] for row in ENDINGS], ids=[r[0] for r in ENDINGS])
def test_every_way_a_run_ends_gives_one_verdict_line(capsys, argv, kind):
    assert verify.main(argv) == verify.NOT_VERIFIED
    out = capsys.readouterr().out.splitlines()
    assert out == [f"VERDICT: NOT VERIFIED ({kind})"]


def test_help_is_help(capsys):
    with pytest.raises(SystemExit) as ended:
        verify.main(["--help"])
    assert ended.value.code == 0
    assert "--trust-ref" in capsys.readouterr().out


def test_paths_are_made_absolute_before_anything_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    arguments = verify.parse_arguments(["p.json", "x.exe", "--work-in", "scratch", "--sbom",
                                        "../s.json", "--trust-signers", "signers"])
    assert arguments.work_in == str(tmp_path / "scratch")
    assert arguments.provenance == str(tmp_path / "p.json")
    assert arguments.sbom == str(tmp_path.parent / "s.json")
    assert arguments.trust_signers == str(tmp_path / "signers")
    assert arguments.trust_ref is None


def test_a_match_names_how_the_commit_was_trusted_and_no_claimed_origin():
    from test_verdict import honest
    facts = honest()
    lines = []
    assert report.report(facts, verdict.decide(facts), lines.append) == report.MATCH
    verdict_line = lines[-1]
    assert verdict_line.startswith("VERDICT: MATCH: \"Open reader.exe\" is launcher \"reader\"")
    assert "trusted through the ref \"refs/heads/main\", which you named" in verdict_line
    assert samples.BUILD["source_repository"] not in verdict_line
    assert any(line.startswith("  Claimed by the release, unsigned") and
               samples.BUILD["source_repository"] in line for line in lines)
    assert any("rebuilt from commit" in line and "in a sandbox" in line for line in lines)
    # The folder built, when it is not the top; the user it was built as.
    facts = honest(rebuild_user=(2013265999, 2013265999))
    facts.claim.source_folder = "legacy"
    lines = []
    report.report(facts, verdict.decide(facts), lines.append)
    assert f"launcher \"reader\" of the folder \"legacy\" of commit {samples.COMMIT}," in \
        lines[-1]
    assert any("as a user of its own (uid 2013265999, which no account has), not root" in line
               for line in lines)
    unconfined = honest(confined=False)
    lines = []
    report.report(unconfined, verdict.decide(unconfined), lines.append)
    assert lines[-1].endswith(", rebuilt unconfined.")
    assert any("UNCONFINED, as --no-sandbox asked" in line for line in lines)


def test_every_step_before_the_source_runs_on_honest_inputs(base, capsys):  # noqa: F811
    """The steps up to the source, end to end: the claim, the launcher, the
    build's rules, the executable and its signatures, and then the source,
    whose commit this clone does not hold. (In a folder the rebuild's user
    may pass through.)"""
    import images
    import pathlib
    tmp_path = pathlib.Path(base)
    provenance = tmp_path / "provenance.intoto.json"
    provenance.write_text(json.dumps(samples.statement()))
    executable = tmp_path / "Open reader.exe"
    executable.write_bytes(images.pe_image())
    ca_file = tmp_path / "ca.pem"
    ca_file.write_text("")
    assert verify.main([str(provenance), str(executable), "--trust-ref", "refs/heads/main",
                        "--ca-file", str(ca_file), "--tsa-ca-file", str(ca_file),
                        "--work-in", str(tmp_path)]) == verify.NOT_VERIFIED
    said = capsys.readouterr()
    assert said.out.splitlines()[-1] == "VERDICT: NOT VERIFIED (source)", said
    assert f"commit {samples.COMMIT} is not in this clone" in said.err
    assert [name for name in os.listdir(tmp_path) if name.startswith("verify-release-")] == []


def test_a_fault_of_the_verifiers_own_is_shown_whole_and_is_no_verdict(capsys, monkeypatch):
    # Python's own ending would be status 1, which reads as DIFFERENT.
    def broken(*_):
        return None + 1
    monkeypatch.setattr(steps, "verify", broken)
    assert verify.main(["p.json", "x.exe", "--trust-ref", "refs/heads/main"]) == \
        verify.NOT_VERIFIED
    said = capsys.readouterr()
    assert said.out.splitlines() == ["VERDICT: NOT VERIFIED (error)"]
    assert "a fault of verify-release's own" in said.err and "TypeError" in said.err


MADE_TOOLCHAIN_REFUSED = [
    ("with --no-sandbox", ["--toolchain-folder", "{folder}", "--no-sandbox"], "--no-sandbox"),
    ("a folder that is none", ["--toolchain-folder", "{folder}/none"], "is not a folder"),
    ("an archive by ftp", ["--toolchain-archive", "ftp://deb.debian.org/debian/"],
     "not an http or https address"),
    ("an archive with a user in it", ["--toolchain-archive", "https://me@deb.example/debian/"],
     "not an http or https address"),
    ("a suite that is a path", ["--toolchain-archive", "https://deb.debian.org/debian/",
                                "../../etc"], "is not the name of a suite"),
    ("a package to accept that is no package's name",
     ["--toolchain-folder", "{folder}", "--accept-no-digest", "a;b"], "not a Debian package"),
    ("a package accepted with nothing to take it from", ["--accept-no-digest", "dpkg"],
     "need --toolchain-folder"),
    ("a keyring that is not a file", ["--toolchain-archive", "https://deb.debian.org/debian/",
                                      "--toolchain-keyring", "{folder}/none.gpg"],
     "is not a file"),
]


@pytest.mark.parametrize("options,said", [row[1:] for row in MADE_TOOLCHAIN_REFUSED],
                         ids=[row[0] for row in MADE_TOOLCHAIN_REFUSED])
def test_the_made_toolchains_options_are_refused_as_usage_when_they_cannot_hold(
        tmp_path, options, said):
    arguments = verify.parse_arguments(
        ["p.json", "x.exe", *(option.format(folder=tmp_path) for option in options)])
    with pytest.raises(Refusal) as refused:
        verify.toolchain_from(arguments)
    assert refused.value.kind is Kind.USAGE
    assert said in refused.value.message


def test_the_made_toolchains_options_name_their_sources(tmp_path):
    arguments = verify.parse_arguments(
        ["p.json", "x.exe", "--toolchain-folder", str(tmp_path),
         "--toolchain-archive", "https://snapshot.debian.org/archive/debian/20250701T000000Z",
         "--toolchain-archive", "http://deb.debian.org/debian-security/", "bookworm-security",
         "--accept-no-digest", "dpkg"])
    sources = verify.toolchain_from(arguments)
    assert sources.folders == (str(tmp_path),)
    assert sources.archives == (
        ("https://snapshot.debian.org/archive/debian/20250701T000000Z/", ()),
        ("http://deb.debian.org/debian-security/", ("bookworm-security",)))
    assert (sources.accepted, sources.keyring) == (
        ("dpkg",), "/usr/share/keyrings/debian-archive-keyring.gpg")
    assert not verify.toolchain_from(verify.parse_arguments(["p.json", "x.exe"])).named


def test_a_match_with_a_made_toolchain_names_it_and_no_longer_trusts_this_machines():
    from launcher_release import toolroot
    from test_verdict import honest
    facts = honest()
    lines = []
    report.report(facts, verdict.decide(facts), lines.append)
    assert "this machine's toolchain, bubblewrap" in lines[-2]
    package = claims.DebianPackage("clang-19", "1:19.1.7-3", "amd64", "bookworm", "toolchain",
                                   "0" * 64, "pool/main/l/llvm-toolchain-19/clang-19.deb")
    other = claims.DebianPackage("cmake", "3.25.1-1", "amd64", "bookworm", "toolchain",
                                 "1" * 64, "pool/main/c/cmake/cmake_3.25.1-1_amd64.deb")
    facts.toolchain = toolroot.Made("/root", [
        toolroot.Taken(package, "/x.deb", "0" * 64, package.deb_file,
                       "your folder \"/var/cache/apt/archives\"", True),
        toolroot.Taken(other, "/y.deb", "1" * 64, other.deb_file,
                       "Debian's signed index at \"https://deb.debian.org/debian/\"", True,
                       archive=True)],
        ["The provenance names the file \"x.py\" (evidence), which no package holds: the made "
         "toolchain does not have it."])
    facts.toolchain_keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
    lines = []
    assert report.report(facts, verdict.decide(facts), lines.append) == report.MATCH
    assert lines[-1].endswith(", with a toolchain made from the packages the provenance names, "
                              "each checked by its digest.")
    assert any(line.startswith("  The toolchain: made from the packages the provenance names, "
                               "each checked by its digest (2 packages: 1 from your folder "
                               "\"/var/cache/apt/archives\"; 1 from Debian's signed index") for
               line in lines)
    assert any("which no package holds" in line for line in lines)
    trusted = lines[-2]
    assert "this machine's toolchain" not in trusted
    assert "dpkg-deb and gpgv, with the keyring \"/usr/share/keyrings/debian-archive-keyring." \
           "gpg\" for Debian's index" in trusted
    assert "the folders of .debs you named" in trusted


# (where each package came from: "folder", "archive" or "accepted", the
# one taken from a folder by its name alone; what the verdict says, and
# what it must not)
MADE_FROM = [
    ("all from a folder, an archive named too", ["folder", "folder"],
     ["the folders of .debs you named", ", each checked by its digest."], ["gpgv"]),
    ("all from an archive", ["archive", "archive"],
     ["and gpgv, with the keyring", ", each checked by its digest."],
     ["the folders of .debs", "by their names alone"]),
    ("one accepted from a folder by its name alone", ["archive", "accepted"],
     ['each checked by its digest but "p1", taken by its name alone as you accepted.',
      "and, by their names alone, of the packages you accepted without one", "and gpgv"],
     [", each checked by its digest."]),
]


@pytest.mark.parametrize("origins,said,unsaid", [row[1:] for row in MADE_FROM],
                         ids=[row[0] for row in MADE_FROM])
def test_a_made_toolchain_is_named_by_what_was_taken_and_from_where(origins, said, unsaid):
    from launcher_release import toolroot
    from test_verdict import honest
    facts = honest()
    taken = []
    for number, origin in enumerate(origins):
        package = claims.DebianPackage(f"p{number}", "1.0-1", "amd64", "bookworm", "toolchain",
                                       None if origin == "accepted" else "0" * 64,
                                       f"pool/main/p/p{number}/p{number}_1.0-1_amd64.deb")
        taken.append(toolroot.Taken(package, f"/{number}.deb", "0" * 64, package.deb_file,
                                    "Debian's signed index at \"https://deb.debian.org/debian/\""
                                    if origin == "archive" else "your folder \"/debs\"",
                                    checked=origin != "accepted", archive=origin == "archive"))
    facts.toolchain = toolroot.Made("/root", taken)
    # An archive was named each time, so Debian's keyring was at hand.
    facts.toolchain_keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
    lines = []
    assert report.report(facts, verdict.decide(facts), lines.append) == report.MATCH
    verdict_line, trusted = lines[-1], lines[-2]
    told = "\n".join(lines)
    for words in said:
        assert words in (verdict_line if words.endswith(".") else trusted), told
    for words in unsaid:
        assert words not in verdict_line and words not in trusted, told
