"""Every program the release tools start gets the environment they make,
never the caller's: a variable set against a tool changes nothing."""
import os
import time

import pytest

from launcher_release import processes
from launcher_release.errors import Kind, Refusal


def test_the_callers_environment_never_reaches_a_program(tmp_path, monkeypatch):
    for name in ["OPENSSL_CONF", "GIT_DIR", "CMAKE_CXX_COMPILER_LAUNCHER", "CC", "CFLAGS",
                 "LD_PRELOAD_X", "PYTHONPATH"]:
        monkeypatch.setenv(name, "hostile")
    environment = processes.fixed_environment(str(tmp_path), GIT_CEILING_DIRECTORIES="/x")
    seen = processes.run(["env"], environment).stdout.splitlines()
    assert sorted(seen) == sorted(f"{name}={value}" for name, value in environment.items())
    assert dict(line.split("=", 1) for line in seen)["HOME"] == str(tmp_path)
    streamed = processes.start(["env"], environment)
    assert sorted(streamed.stdout.read().decode().splitlines()) == sorted(seen)
    streamed.wait()


def test_a_program_is_found_on_the_fixed_path_only(monkeypatch, tmp_path):
    planted = tmp_path / "cmake"
    planted.write_text("#!/bin/sh\n")
    os.chmod(planted, 0o755)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    found = processes.find("cmake")
    assert found != str(planted) and os.path.dirname(found) in processes.PATH.split(":")
    with pytest.raises(Refusal) as refused:
        processes.find("no-such-program-here")
    assert refused.value.kind is Kind.TOOLCHAIN


def test_a_program_is_never_taken_from_a_folder_others_may_write(monkeypatch, tmp_path):
    """The fixed PATH's first folder, /usr/local/bin, is its group's to
    write on many a Debian machine (root:staff, mode 2775): a program
    another user put there would run as the verifier, root perhaps. A
    folder of the PATH that someone else may write, or a folder above it,
    is passed over, and so is a program someone else may change."""
    shared = tmp_path / "shared"
    shared.mkdir()
    planted = shared / "git"
    planted.write_text("#!/bin/sh\n")
    os.chmod(planted, 0o755)
    os.chmod(shared, 0o2775)
    monkeypatch.setattr(processes, "PATH", f"{shared}:/usr/bin:/bin")
    assert processes.find("git") == "/usr/bin/git"
    # Only there: not found, and said why.
    os.rename(planted, shared / "only-here")
    with pytest.raises(Refusal) as refused:
        processes.find("only-here")
    assert refused.value.kind is Kind.TOOLCHAIN and str(shared) in refused.value.message


def test_a_program_that_cannot_be_run_is_a_refusal(tmp_path):
    for run in (processes.run, processes.start):
        with pytest.raises(Refusal) as refused:
            run([str(tmp_path / "missing")], processes.fixed_environment(str(tmp_path)))
        assert refused.value.kind is Kind.TOOLCHAIN and "cannot be run" in \
            refused.value.message


def test_a_program_reads_nothing_and_one_that_does_not_end_is_refused(tmp_path):
    environment = processes.fixed_environment(str(tmp_path))
    # Standard input is the null device, not the caller's: with ours a
    # pipe that never ends, cat still ends at once with nothing.
    reading, writing = os.pipe()
    saved = os.dup(0)
    try:
        os.write(writing, b"the caller's input")
        os.dup2(reading, 0)
        assert processes.run(["cat"], environment, timeout=5).stdout == ""
    finally:
        os.dup2(saved, 0)
        for descriptor in (saved, reading, writing):
            os.close(descriptor)
    assert processes.run(["cat"], environment, input="given").stdout == "given"
    with pytest.raises(Refusal) as refused:
        processes.run(["sleep", "5"], environment, timeout=0.2, kind=Kind.SIGNING,
                      what="the timestamp service")
    assert refused.value.kind is Kind.SIGNING
    assert refused.value.message == "the timestamp service did not answer within 0.2 seconds"
    assert processes.answer(["sleep", "5"], environment, timeout=0.2) is None
    assert processes.answer([str(tmp_path / "missing")], environment) is None


def test_a_program_whose_output_passes_its_limit_is_ended_at_once(tmp_path):
    environment = processes.fixed_environment(str(tmp_path))
    started = time.monotonic()
    # yes never ends by itself: it is ended the moment its output passes
    # the limit, and only the first bytes are held.
    endless = processes.run_capped(["yes"], environment, timeout=30, limit=1000)
    assert time.monotonic() - started < 10
    assert (endless.status, endless.output, endless.size) == (None, b"y\n" * 500, 1001)
    counted = processes.run_capped(["head", "-c", "300000", "/dev/zero"], environment,
                                   timeout=30, limit=300000, keep=False)
    assert (counted.status, counted.output, counted.size) == (0, b"", 300000)
    both = processes.run_capped(["sh", "-c", "echo out; echo err >&2; exit 3"], environment,
                                timeout=30, limit=100)
    assert (both.status, both.output, both.errors) == (3, b"out\n", "err\n")
    with pytest.raises(Refusal) as refused:
        processes.run_capped(["sleep", "5"], environment, timeout=0.2, limit=10)
    assert refused.value.kind is Kind.TOOLCHAIN and "did not end within" in \
        refused.value.message
