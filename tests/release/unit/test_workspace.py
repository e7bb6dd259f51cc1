"""The private folder is the verifier's by identity: made only where no one
else can swap it, checked before each step that trusts it, read without
following links, and never removed when something else took its name."""
import os
import stat

import pytest

from launcher_release import workspace
from launcher_release.errors import Kind, Refusal


def folder(path, mode):
    path.mkdir()
    os.chmod(path, mode)
    return path


UNSAFE_PARENTS = [
    ("writable by all, not sticky", lambda base: folder(base / "shared", 0o777)),
    ("writable by its group", lambda base: folder(base / "group", 0o775)),
    ("inside a folder writable by all", lambda base: folder(
        folder(base / "open", 0o777) / "mine", 0o755)),
]


@pytest.mark.parametrize("make", [row[1] for row in UNSAFE_PARENTS],
                         ids=[row[0] for row in UNSAFE_PARENTS])
def test_no_private_folder_is_made_where_others_could_swap_it(tmp_path, make):
    base = folder(tmp_path / "base", 0o755)
    parent = make(base)
    with pytest.raises(Refusal) as refused:
        workspace.Workspace(str(parent))
    assert refused.value.kind is Kind.USAGE and "no private folder" in refused.value.message
    assert not any(name.startswith(workspace.PREFIX) for name in os.listdir(parent))


def test_a_sticky_folder_open_to_all_will_do_as_the_system_one_does(tmp_path):
    base = folder(tmp_path / "base", 0o755)
    work = workspace.Workspace(str(folder(base / "sticky", 0o1777)))
    assert stat.S_IMODE(os.stat(work.path).st_mode) == 0o700
    work.check()
    work.remove()
    assert not os.path.exists(work.path)


def test_a_folder_put_in_place_of_the_private_one_is_refused_and_left_alone(tmp_path):
    work = workspace.Workspace(str(folder(tmp_path / "base", 0o755)))
    with open(os.path.join(work.path, "ours"), "w") as file:
        file.write("ours")
    os.rename(work.path, str(tmp_path / "moved away"))
    os.mkdir(work.path, 0o700)
    with open(os.path.join(work.path, "CMakeCache.txt"), "w") as file:
        file.write("planted")
    with pytest.raises(Refusal) as refused:
        work.check()
    assert refused.value.kind is Kind.WORK
    work.remove()
    # What was put there stays; what the verifier made is gone.
    assert os.listdir(work.path) == ["CMakeCache.txt"]
    assert os.listdir(tmp_path / "moved away") == []


def test_a_private_folder_opened_to_others_is_refused(tmp_path):
    work = workspace.Workspace(str(folder(tmp_path / "base", 0o755)))
    os.chmod(work.path, 0o777)
    with pytest.raises(Refusal) as refused:
        work.check()
    assert refused.value.kind is Kind.WORK
    work.remove()


def test_a_file_is_read_from_the_held_folder_without_following_links(tmp_path):
    work = workspace.Workspace(str(folder(tmp_path / "base", 0o755)))
    os.makedirs(os.path.join(work.path, "build", "bin"))
    with open(os.path.join(work.path, "build", "bin", "launcher.exe"), "wb") as file:
        file.write(b"MZ")
    assert work.read(["build", "bin", "launcher.exe"], 10, "it", Kind.TOOLCHAIN) == b"MZ"
    secret = tmp_path / "secret"
    secret.write_bytes(b"secret")
    for parts, link in [(["build", "bin", "linked.exe"], str(secret)),
                        (["build", "release", "provenance.intoto.json"], str(tmp_path))]:
        os.symlink(link, os.path.join(work.path, *parts[:2]) if parts[1] == "release" else
                   os.path.join(work.path, *parts))
        with pytest.raises(Refusal) as refused:
            work.read(parts, 100, "it", Kind.TOOLCHAIN)
        assert refused.value.kind is Kind.TOOLCHAIN
    with pytest.raises(Refusal):
        work.read(["build", "bin", "launcher.exe"], 1, "it", Kind.TOOLCHAIN)
    work.remove()
    assert secret.read_bytes() == b"secret"


def test_a_folder_made_in_it_is_held_as_the_folder_itself_is(tmp_path):
    """What is made in the private folder for the rebuild is held too: put
    another in its place, or open it to others, and nothing in it is
    trusted."""
    work = workspace.Workspace(str(folder(tmp_path / "base", 0o755)))
    mine = work.make(["rebuild"])
    handed = work.make(["rebuild", "build"], owner=(os.geteuid(), os.getegid()))
    assert stat.S_IMODE(os.stat(mine).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(handed).st_mode) == 0o700
    work.check()
    os.rename(handed, handed + " moved")
    os.mkdir(handed, 0o700)
    with pytest.raises(Refusal) as refused:
        work.check()
    assert refused.value.kind is Kind.WORK
    os.rmdir(handed)
    os.rename(handed + " moved", handed)
    work.check()
    os.chmod(handed, 0o777)
    with pytest.raises(Refusal):
        work.check()
    work.remove()
    assert not os.path.exists(work.path)


@pytest.mark.skipif(os.geteuid() != 0, reason="handing a folder to another user")
def test_shared_with_the_rebuilds_group_it_can_be_passed_through_and_no_more(tmp_path):
    work = workspace.Workspace(str(folder(tmp_path / "base", 0o755)))
    work.share(65534)
    handed = work.make(["build"], owner=(65534, 65534))
    seen = os.stat(work.path)
    assert (stat.S_IMODE(seen.st_mode), seen.st_gid) == (0o710, 65534)
    assert os.stat(handed).st_uid == 65534
    work.check()
    os.chmod(work.path, 0o750)          # the group could list it now
    with pytest.raises(Refusal):
        work.check()
    os.chmod(work.path, 0o710)
    os.chown(handed, 0, 0)              # no longer the rebuild's
    with pytest.raises(Refusal):
        work.check()
    work.remove()
    assert not os.path.exists(work.path)


def test_what_the_rebuild_left_is_removed_however_deep_and_never_through_a_link(tmp_path):
    """The rebuild may leave a folder deeper than any recursion goes (and
    than a path may be long), and links to what is not the verifier's:
    the private folder is removed whole, without a fault of the
    verifier's own, and nothing a link leads to is touched."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "kept").write_text("kept\n")
    parent = tmp_path / "parent"
    parent.mkdir()
    work = workspace.Workspace(str(parent))
    folder = os.open(work.path, os.O_RDONLY | os.O_DIRECTORY)
    os.mkdir("deep", dir_fd=folder)
    current = os.open("deep", os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
    os.close(folder)
    for depth in range(3000):
        os.mkdir("d", dir_fd=current)
        if depth % 500 == 0:
            os.symlink(str(outside), "out", dir_fd=current)
            with open(os.open("file", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=current),
                      "w") as file:
                file.write("x")
        inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=current)
        os.close(current)
        current = inner
    os.close(current)
    work.remove()
    assert os.listdir(parent) == []
    assert (outside / "kept").read_text() == "kept\n"
