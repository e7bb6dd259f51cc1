"""The commit a release names, by the verifier's rules: reached from a ref
of the clone, read with replace objects and grafts off, and written out
object by object, with no path out of its folder."""
import os
import subprocess

import pytest

from launcher_release import source
from launcher_release.errors import Kind, Refusal

IDENTITY = ["-c", "user.name=T", "-c", "user.email=t@example.invalid"]


def git(repo, *arguments, **options):
    return subprocess.run(["git", "-C", str(repo), *IDENTITY, *arguments], check=True,
                          capture_output=True, text=True, **options).stdout.strip()


def commit_tree(repo, entries, parent=None):
    """A commit whose tree holds `entries` (mode, name, object id) exactly as
    given, as a hostile pusher could write it; reached from no ref."""
    body = b"".join(mode.encode() + b" " + name.encode() + b"\0" + bytes.fromhex(object_id)
                    for mode, name, object_id in entries)
    tree = subprocess.run(["git", "-C", str(repo), "hash-object", "-w", "-t", "tree",
                           "--literally", "--stdin"], input=body, check=True,
                          capture_output=True).stdout.decode().strip()
    return git(repo, "commit-tree", tree, *(["-p", parent] if parent else []), "-m", "crafted")


@pytest.fixture
def repo(tmp_path):
    repo = tmp_path / "clone"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    (repo / "CMakeLists.txt").write_text("project(x NONE)\n")
    (repo / "tools").mkdir()
    (repo / "tools" / "run").write_text("#!/bin/sh\n")
    os.chmod(repo / "tools" / "run", 0o755)
    (repo / "stamp.txt").write_text("$Format:%H$\n")
    (repo / "dropped.txt").write_text("kept\n")
    (repo / ".gitattributes").write_text("stamp.txt export-subst\ndropped.txt export-ignore\n")
    os.symlink("CMakeLists.txt", repo / "link")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "A")
    return repo


@pytest.fixture
def clone(repo, tmp_path):
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    return source.Clone(str(repo / "tools"), str(scratch))


def head(repo):
    return git(repo, "rev-parse", "HEAD")


def test_the_ref_that_reaches_a_commit_is_named_a_tag_first(repo, clone):
    a = head(repo)
    assert clone.reaching_ref(a) == "refs/heads/main"
    git(repo, "tag", "-a", "v1", "-m", "release")
    assert clone.reaching_ref(a) == "refs/tags/v1"


REFUSED = [
    ("not in the clone", lambda repo: "0123456789" * 4, "fetch it first"),
    ("not a commit", lambda repo: git(repo, "rev-parse", "HEAD^{tree}"), "is not a commit"),
    ("a symbolic name", lambda repo: "HEAD", "40 hexadecimal"),
    ("reached by no ref", lambda repo: git(repo, "commit-tree", "HEAD^{tree}", "-m", "C"),
     "no branch or tag"),
]


@pytest.mark.parametrize("commit,said", [row[1:] for row in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_commit_the_clone_does_not_vouch_for_is_refused(repo, clone, commit, said):
    with pytest.raises(Refusal) as refused:
        clone.reaching_ref(commit(repo))
    assert refused.value.kind is Kind.SOURCE
    assert said in refused.value.message


def test_a_graft_does_not_make_a_commit_reachable(repo, clone):
    unreachable = git(repo, "commit-tree", "HEAD^{tree}", "-m", "C")
    # A graft would give main's commit the unreachable one as its parent.
    (repo / ".git" / "info").mkdir(exist_ok=True)
    (repo / ".git" / "info" / "grafts").write_text(f"{head(repo)} {unreachable}\n")
    assert git(repo, "merge-base", "--is-ancestor", unreachable, "main") == ""  # git itself follows
    with pytest.raises(Refusal):
        clone.reaching_ref(unreachable)


def test_a_replace_ref_does_not_make_one_commit_read_as_another(repo, clone, tmp_path):
    a = head(repo)
    git(repo, "checkout", "-q", "-b", "other")
    (repo / "CMakeLists.txt").write_text("project(b NONE)\n")
    git(repo, "commit", "-q", "-am", "B")
    b = head(repo)
    git(repo, "replace", b, a)
    assert "project(x" in git(repo, "show", f"{b}:CMakeLists.txt")  # git itself is fooled
    clone.extract(b, str(tmp_path / "tree"))
    assert (tmp_path / "tree" / "CMakeLists.txt").read_text() == "project(b NONE)\n"


def test_the_tree_is_written_as_committed_whatever_its_attributes_say(repo, clone, tmp_path):
    tree = tmp_path / "tree"
    clone.extract(head(repo), str(tree))
    assert (tree / "stamp.txt").read_text() == "$Format:%H$\n"
    assert (tree / "dropped.txt").read_text() == "kept\n"
    assert os.access(tree / "tools" / "run", os.X_OK)
    assert not os.access(tree / "CMakeLists.txt", os.X_OK)
    assert os.readlink(tree / "link") == "CMakeLists.txt"
    assert sorted(os.listdir(tree)) == sorted([".gitattributes", "CMakeLists.txt", "dropped.txt",
                                              "link", "stamp.txt", "tools"])


def crafted(repo, *names):
    blob = git(repo, "hash-object", "-w", "--stdin", input="x\n")
    return commit_tree(repo, [("100644", name, blob) for name in names])


HOSTILE_TREES = [
    ("a parent folder", lambda repo: crafted(repo, "..")),
    ("a .git folder", lambda repo: crafted(repo, ".GIT")),
    ("a name twice", lambda repo: crafted(repo, "a", "a")),
    ("a file inside a link", lambda repo: commit_tree(repo, [
        ("120000", "a", git(repo, "hash-object", "-w", "--stdin", input="/tmp")),
        ("40000", "a", git(repo, "rev-parse", "HEAD^{tree}"))])),
]


@pytest.mark.parametrize("commit", [row[1] for row in HOSTILE_TREES],
                         ids=[row[0] for row in HOSTILE_TREES])
def test_a_tree_that_would_write_outside_its_folder_is_refused(repo, clone, tmp_path, commit):
    with pytest.raises(Refusal) as refused:
        clone.extract(commit(repo), str(tmp_path / "tree"))
    assert refused.value.kind is Kind.SOURCE
    assert not (tmp_path / "tree").exists() or not os.path.lexists(tmp_path / "tree" / "a")
