"""Every tool ends one way: its work's status when it ends well, else
REFUSED with one line that says why, the lines a refusal carries under it,
and a fault shown whole; and each tool takes back what must not be left."""
import os
import subprocess
import sys
import time

import pytest

import launcher_release
from launcher_release import after_build, commands, exits, release_evidence
from launcher_release.errors import Kind, Refusal

TOOLS = os.path.dirname(os.path.dirname(launcher_release.__file__))


def refused():
    raise Refusal(Kind.SIGNING, "the token refuses the login", log=["line one", "line two"])


def fault():
    return None + 1


def lost():
    raise FileNotFoundError(2, "No such file or directory", "/release/SHA256SUMS")


ENDINGS = [
    ("done", lambda: exits.OK, exits.OK, []),
    ("found, where the tool reports differences", lambda: exits.FOUND, exits.FOUND, []),
    ("a refusal, its lines under it", refused, exits.REFUSED,
     ["verify-release: the token refuses the login", "  | line one", "  | line two"]),
    ("the machine", lost, exits.REFUSED,
     ["verify-release: cannot go on: /release/SHA256SUMS: No such file or directory"]),
]


@pytest.mark.parametrize("work, status, lines", [row[1:] for row in ENDINGS],
                         ids=[row[0] for row in ENDINGS])
def test_a_tool_ends_with_its_works_status_or_refused_in_one_line(work, status, lines, capsys):
    assert exits.run("verify-release", work) == status
    said = capsys.readouterr()
    assert said.out == ""
    assert said.err.splitlines()[:len(lines)] == lines and \
        len(said.err.splitlines()) == len(lines)


@pytest.mark.parametrize("tool, status", [("sign", exits.FOUND), ("verify-release", 3)],
                         ids=["found, from a tool that reports no differences", "status 3"])
def test_a_tool_ends_with_no_status_but_its_own(tool, status, capsys):
    assert exits.run(tool, lambda: status) == exits.REFUSED
    assert capsys.readouterr().err.splitlines()[0] == (
        f"{tool}: a fault of {tool}'s own: ValueError: {tool} ended with status {status}, "
        f"which is not one of its own {exits.STATUSES[tool]}")


def test_a_fault_is_shown_whole_under_its_line(capsys):
    assert exits.run("sign", fault) == exits.REFUSED
    first, *under = capsys.readouterr().err.splitlines()
    assert first.startswith("sign: a fault of sign's own: TypeError: ")
    assert under[0] == "  | Traceback (most recent call last):"
    assert any("return None + 1" in line for line in under)


def test_what_is_taken_back_is_said_and_the_last_line_comes_last(capsys):
    taken = []

    def undo(failure):
        taken.append(failure.kind)
        return "; the launcher is removed"
    assert exits.run("sign", refused, undo=undo, last_line=lambda failure: "VERDICT: no",
                     line=lambda failure: f"signing failed: {failure.message}") == exits.REFUSED
    said = capsys.readouterr()
    assert taken == [Kind.SIGNING]
    assert said.err.splitlines()[0] == \
        "signing failed: the token refuses the login; the launcher is removed"
    assert said.out.splitlines() == ["VERDICT: no"]


def test_what_cannot_be_taken_back_is_said_in_the_same_one_line(capsys):
    def undo(failure):
        raise PermissionError(13, "Permission denied")
    assert exits.run("sign", refused, undo=undo) == exits.REFUSED
    assert capsys.readouterr().err.splitlines()[0] == \
        "sign: the token refuses the login; what it wrote could not be taken back " \
        "(Permission denied)"


@pytest.mark.parametrize("refusal, unchanged", [
    (Refusal(Kind.USAGE, "name the identity that signs the evidence"), True),
    (Refusal(Kind.TOOLCHAIN, "cpack could not pack the release again").after_writing(
        "the signed launchers and the evidence are in place"), False),
], ids=["refused before anything was written", "refused once the evidence was written"])
def test_sign_after_build_says_nothing_changed_only_when_nothing_did(
        refusal, unchanged, tmp_path, monkeypatch, capsys):
    (tmp_path / "release").mkdir()
    (tmp_path / "release" / "provenance.intoto.json").write_text("{}")
    (tmp_path / "release" / "launchers.txt").write_text("")

    def take_signed(*arguments):
        raise refusal
    monkeypatch.setattr(after_build, "take_signed", take_signed)
    assert commands.sign_after_build([str(tmp_path), str(tmp_path / "launcher.exe")]) == \
        exits.REFUSED
    [line] = capsys.readouterr().err.splitlines()
    assert line.startswith(f"sign-after-build: {refusal.message}")
    assert ("nothing was changed" in line) is unchanged


def test_a_launcher_that_sign_could_not_sign_is_removed(tmp_path, capsys):
    exe = tmp_path / "launcher.exe"
    exe.write_bytes(b"MZ")
    assert commands.sign([str(exe), "--description", "Example", "--url",
                          "https://www.example.com/"]) == exits.REFUSED
    assert not exe.exists()
    assert capsys.readouterr().err.splitlines() == [
        f"signing failed: no signing identity is given; {exe} is removed, unsigned"]


def test_a_build_that_signs_is_left_nothing_to_install_when_its_evidence_fails(
        tmp_path, monkeypatch, capsys):
    key, exe = tmp_path / "key.pem", tmp_path / "launcher.exe"
    key.write_text("")
    exe.write_bytes(b"MZ")
    output = tmp_path / "release"
    output.mkdir()
    (output / "SHA256SUMS").write_text("of an earlier build\n")

    def write(*arguments):
        raise Refusal(Kind.DOCUMENT, "the build's record is not valid evidence")
    monkeypatch.setattr(release_evidence, "write", write)
    assert commands.release_evidence([
        "--source", str(tmp_path), "--build", str(tmp_path / "build.json"), "--output",
        str(output), "--sign-cert", str(key), "--sign-key", str(key),
        "settings.json", "options.txt", str(exe)]) == exits.REFUSED
    assert not exe.exists() and not (output / "SHA256SUMS").exists()
    assert capsys.readouterr().err.splitlines() == [
        "release-evidence: the build's record is not valid evidence; the signed launchers "
        "(launcher.exe) and the previous evidence are removed: nothing is left to install"]


def test_work_past_its_deadline_ends_the_process_whatever_it_waits_for(tmp_path):
    # A call that nothing interrupts stands for a PKCS#11 module that does
    # not answer: a signal would wait for it to return.
    program = ("import threading\n"
               "from launcher_release import exits\n"
               "with exits.deadline(0.5, lambda: 'it did not end in time'):\n"
               "    threading.Event().wait()\n")
    started = time.monotonic()
    ended = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                           timeout=60, env=dict(os.environ, PYTHONPATH=TOOLS))
    assert ended.returncode == exits.REFUSED
    assert ended.stderr.splitlines() == ["it did not end in time"]
    assert time.monotonic() - started < 30


def test_work_within_its_deadline_goes_on():
    with exits.deadline(30, lambda: "too late"):
        pass


@pytest.mark.parametrize("seconds", ["0", "601", "10000000000000", "²"])
def test_a_timestamp_wait_the_build_would_refuse_is_a_mistake_on_the_command_line(
        tmp_path, seconds, capsys):
    exe = tmp_path / "launcher.exe"
    exe.write_bytes(b"MZ")
    with pytest.raises(SystemExit) as ended:
        commands.sign([str(exe), "--description", "Example", "--url", "https://www.example.com/",
                       "--timestamp-timeout", seconds])
    assert ended.value.code == exits.REFUSED
    assert "from 1 to 600" in capsys.readouterr().err
