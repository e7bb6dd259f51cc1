"""The claimed settings reach the rebuild as they stand: CMake's argument
parsing never sees them, so no quote is lost, no semicolon splits a value
and no text becomes an option or a variable reference. And the limits the
verifier keeps outside the sandbox: the rebuild's time, and how much of its
output it holds."""
import os
import subprocess
import time
import tracemalloc

import pytest

from launcher_release import rebuild, sandbox, workspace
from launcher_release.errors import Kind, Refusal
from test_sandbox import base  # noqa: F401 - the fixture

VALUES = [
    ("quotes", '"Release Reader"'),
    ("semicolons", "a;b;c"),
    ("a variable reference", "${CMAKE_COMMAND} $ENV{PATH}"),
    ("backslashes", "back\\slash\\"),
    ("an option", "x -DBUILD_TESTING=ON"),
    ("a bracket", "]==] [=[ ]]"),
    ("non-ASCII", "Pr\u00fcfung \u20ac \u4e2d"),
    ("a hash", "#not a comment"),
    ("spaces at the ends", " padded "),
    ("empty list elements", ";a;;b;"),
    ("nothing", ""),
]


@pytest.fixture(scope="module")
def seen(tmp_path_factory):
    """What a CMake project configured with the rebuild's initial cache
    sees of each value."""
    folder = tmp_path_factory.mktemp("round-trip")
    project = folder / "project"
    project.mkdir()
    names = [f"VALUE_{index}" for index in range(len(VALUES))]
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(round_trip NONE)\n" +
        "".join(f'file(WRITE "${{CMAKE_BINARY_DIR}}/{name}" "${{{name}}}")\n' for name in names))
    script = rebuild.write_initial_cache(str(folder / "cache"),
                                         {name: value for name, (_, value) in zip(names, VALUES)})
    subprocess.run(["cmake", "-S", str(project), "-B", str(folder / "build"), "-C", script],
                   check=True, capture_output=True)
    return {name: (folder / "build" / name).read_text(encoding="utf-8") for name in names}


@pytest.mark.parametrize("index", range(len(VALUES)), ids=[row[0] for row in VALUES])
def test_a_value_reaches_cmake_as_it_stands(seen, index):
    assert seen[f"VALUE_{index}"] == VALUES[index][1]


def project(folder, cmake_code):
    """A project of the commit's, in the rebuild's folder: its CMake code,
    and an empty toolchain file where the rebuild looks for one."""
    os.makedirs(os.path.join(folder, "cmake"))
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as file:
        file.write("cmake_minimum_required(VERSION 3.25)\nproject(x NONE)\n" + cmake_code)
    open(os.path.join(folder, *rebuild.TOOLCHAIN_FILE), "w").close()
    return folder


@pytest.fixture
def confinement(base):  # noqa: F811
    work = workspace.Workspace(base)
    yield work, sandbox.Sandbox(work)
    work.remove()


def test_a_rebuild_that_never_ends_is_ended_at_its_time(confinement):
    work, confined = confinement
    source = project(os.path.join(confined.folder, "source"),
                     "execute_process(COMMAND sleep 1000)\n")
    started = time.monotonic()
    with pytest.raises(Refusal) as refused:
        rebuild.rebuild(source, {}, work, confined, timeout=3)
    assert refused.value.kind is Kind.TOOLCHAIN
    assert "did not end within 3 seconds" in refused.value.message
    assert time.monotonic() - started < 15


def test_a_rebuilds_output_is_kept_to_its_end_and_no_more(confinement):
    """200 MB of output: the verifier holds its last lines, not the whole."""
    work, confined = confinement
    source = project(os.path.join(confined.folder, "source"), """\
execute_process(COMMAND sh -c "yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx | head -c 200000000")
message(FATAL_ERROR "the last word")
""")
    tracemalloc.start()
    try:
        with pytest.raises(Refusal) as refused:
            rebuild.rebuild(source, {}, work, confined)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert refused.value.kind is Kind.TOOLCHAIN and refused.value.message == "the rebuild failed"
    assert any("the last word" in line for line in refused.value.log)
    assert any(line == "x" * 40 for line in refused.value.log)
    assert len("\n".join(refused.value.log)) <= sandbox.KEPT_OUTPUT
    assert peak < 8 << 20, peak


@pytest.mark.parametrize("epoch,seen", [(1767225600, "[1767225600]"), (None, "[]")],
                         ids=["claimed", "none claimed"])
def test_the_claimed_link_timestamp_reaches_the_confined_rebuild_and_nothing_else(
        confinement, epoch, seen, monkeypatch):
    """The scratch copy is in no commit, whose time the build would take:
    the claim's timestamp reaches the rebuild, through the sandbox, as
    SOURCE_DATE_EPOCH; without one, not the caller's."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1234")
    work, confined = confinement
    source = project(os.path.join(confined.folder, "source"),
                     'message(FATAL_ERROR "SOURCE_DATE_EPOCH=[$ENV{SOURCE_DATE_EPOCH}]")\n')
    with pytest.raises(Refusal) as refused:
        rebuild.rebuild(source, {}, work, confined, source_date_epoch=epoch)
    assert any(f"SOURCE_DATE_EPOCH={seen}" in line for line in refused.value.log), \
        refused.value.log
