"""The claimed settings reach the rebuild as they stand: CMake's argument
parsing never sees them, so no quote is lost, no semicolon splits a value
and no text becomes an option or a variable reference."""
import subprocess

import pytest

from launcher_release import rebuild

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
