"""The commit a release names, by the verifier's rules: reached from a ref
of the clone, read with replace objects and grafts off, and written out
object by object, with no path out of its folder."""
import os
import tracemalloc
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


MAIN = source.TrustRoots(refs=("refs/heads/main",))


def test_a_commit_is_trusted_through_the_ref_the_user_names_and_no_other(repo, clone):
    a = head(repo)
    git(repo, "checkout", "-q", "-b", "pushed")
    (repo / "CMakeLists.txt").write_text("project(pushed NONE)\n")
    git(repo, "commit", "-q", "-am", "pushed")
    pushed = head(repo)
    # A tag and a branch that a fetch brought in reach the pushed commit.
    git(repo, "tag", "-a", "v1.0.1", "-m", "pushed")
    assert clone.trusted(a, MAIN) == source.Trust("refs/heads/main")
    assert "refs/heads/main" in str(clone.trusted(a, MAIN))
    with pytest.raises(Refusal) as refused:
        clone.trusted(pushed, MAIN)
    assert refused.value.kind is Kind.SOURCE and "none of what you trust" in \
        refused.value.message
    # The second ref named is tried when the first does not reach it.
    both = source.TrustRoots(refs=("refs/heads/main", "refs/tags/v1.0.1"))
    assert clone.trusted(pushed, both).ref == "refs/tags/v1.0.1"


REFUSED = [
    ("not in the clone", lambda repo: "0123456789" * 4, MAIN, Kind.SOURCE, "fetch it first"),
    ("not a commit", lambda repo: git(repo, "rev-parse", "HEAD^{tree}"), MAIN, Kind.SOURCE,
     "is not a commit"),
    ("a symbolic name", lambda repo: "HEAD", MAIN, Kind.SOURCE, "40 hexadecimal"),
    ("reached by no ref", lambda repo: git(repo, "commit-tree", "HEAD^{tree}", "-m", "C"), MAIN,
     Kind.SOURCE, "none of what you trust"),
    ("reached by a tag, but nothing named", lambda repo: head(repo), source.TrustRoots(),
     Kind.SOURCE, "no root of trust"),
    ("a short ref name", lambda repo: head(repo), source.TrustRoots(refs=("main",)),
     Kind.USAGE, "not a full ref name"),
    ("a ref that is not there", lambda repo: head(repo),
     source.TrustRoots(refs=("refs/tags/v9",)), Kind.SOURCE, "is not in this clone"),
    # Names git's resolution would take, and the lookup does not.
    ("a revision, not a ref", lambda repo: head(repo),
     source.TrustRoots(refs=("refs/heads/main~0",)), Kind.USAGE, "not a full ref name"),
    ("a peeled name", lambda repo: head(repo),
     source.TrustRoots(refs=("refs/tags/v1^{commit}",)), Kind.USAGE, "not a full ref name"),
    ("HEAD", lambda repo: head(repo), source.TrustRoots(refs=("HEAD",)), Kind.USAGE,
     "not a full ref name"),
    ("a tag whose name is the branch's full name",
     lambda repo: pushed_as(repo, "refs/tags/refs/heads/stable"),
     source.TrustRoots(refs=("refs/heads/stable",)), Kind.SOURCE, "is not in this clone"),
    ("a branch below the name named",
     lambda repo: pushed_as(repo, "refs/heads/stable/pushed"),
     source.TrustRoots(refs=("refs/heads/stable",)), Kind.SOURCE, "is not in this clone"),
    ("a tag of the name of the branch named, the branch elsewhere",
     lambda repo: pushed_as(repo, "refs/tags/refs/heads/main"), MAIN, Kind.SOURCE,
     "none of what you trust"),
]


def pushed_as(repo, ref):
    """An attacker's commit, pushed under `ref`."""
    commit = git(repo, "commit-tree", "HEAD^{tree}", "-m", "pushed")
    git(repo, "update-ref", ref, commit)
    return commit


@pytest.mark.parametrize("commit,roots,kind,said", [row[1:] for row in REFUSED],
                         ids=[r[0] for r in REFUSED])
def test_a_commit_the_user_does_not_vouch_for_is_refused(repo, clone, commit, roots, kind, said):
    git(repo, "tag", "-a", "v1", "-m", "release")
    with pytest.raises(Refusal) as refused:
        clone.trusted(commit(repo), roots)
    assert refused.value.kind is kind
    assert said in refused.value.message


def test_the_commit_must_be_the_named_refs_own_unless_its_ancestors_are_trusted(repo, clone):
    """An older release handed over as the one the user named: the tag
    v1.1.0's commit is not v1.0.0's, even though it reaches it."""
    a = head(repo)
    git(repo, "tag", "-a", "v1.0.0", "-m", "1.0.0")
    git(repo, "commit", "-q", "--allow-empty", "-m", "a fix")
    git(repo, "commit", "-q", "--allow-empty", "-m", "another")
    git(repo, "tag", "-a", "v1.1.0", "-m", "1.1.0")
    named = source.TrustRoots(refs=("refs/tags/v1.1.0",))
    with pytest.raises(Refusal) as refused:
        clone.trusted(a, named)
    assert refused.value.kind is Kind.SOURCE
    assert "2 commits below" in refused.value.message and "--trust-ancestors" in \
        refused.value.message
    assert clone.trusted(head(repo), named) == source.Trust("refs/tags/v1.1.0")
    trust = clone.trusted(a, source.TrustRoots(refs=("refs/tags/v1.1.0",), ancestors=True))
    assert (trust.ref, trust.below, trust.tags_at) == ("refs/tags/v1.1.0", 2, ("v1.0.0",))
    assert "2 commits below its own" in str(trust) and "\"v1.0.0\"" in str(trust)
    # A branch's tip is its own commit.
    assert clone.trusted(head(repo), MAIN) == source.Trust("refs/heads/main")


def test_a_graft_does_not_make_a_commit_reachable(repo, clone):
    unreachable = git(repo, "commit-tree", "HEAD^{tree}", "-m", "C")
    # A graft would give main's commit the unreachable one as its parent.
    (repo / ".git" / "info").mkdir(exist_ok=True)
    (repo / ".git" / "info" / "grafts").write_text(f"{head(repo)} {unreachable}\n")
    assert git(repo, "merge-base", "--is-ancestor", unreachable, "main") == ""  # git itself follows
    with pytest.raises(Refusal):
        clone.trusted(unreachable, MAIN)


@pytest.fixture(scope="module")
def ssh_keys(tmp_path_factory):
    """Two SSH signing keys, "vendor" (in the allowed-signers file) and
    "stranger" (not): {name: private key path}, and the file."""
    folder = tmp_path_factory.mktemp("ssh")
    keys = {}
    for name in ["vendor", "stranger"]:
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f",
                        str(folder / name)], check=True)
        keys[name] = str(folder / name)
    public = (folder / "vendor.pub").read_text().split()
    signers = folder / "allowed_signers"
    signers.write_text(f"releases@vendor.example namespaces=\"git\" {public[0]} {public[1]}\n")
    return keys, str(signers)


def ssh_tag(repo, name, key, target="HEAD"):
    git(repo, "-c", "gpg.format=ssh", "-c", "user.signingkey=" + key, "tag", "-s", name,
        "-m", name, target)


def fingerprint(key):
    said = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", key + ".pub"],
                          check=True, capture_output=True, text=True).stdout
    return said.split()[1]


def test_a_tag_signed_with_a_key_the_user_names_vouches_for_its_commits(repo, clone, ssh_keys):
    keys, signers = ssh_keys
    a = head(repo)
    ssh_tag(repo, "v1.0.0", keys["vendor"])
    roots = source.TrustRoots(ssh_signers=signers)
    trust = clone.trusted(a, roots)
    assert (trust.ref, trust.tag, trust.signers_file) == ("refs/tags/v1.0.0", "v1.0.0", signers)
    assert trust.signer == f"the SSH key {fingerprint(keys['vendor'])} of " \
                           "\"releases@vendor.example\""
    # The genuine tag object under another name is named by its own name.
    git(repo, "update-ref", "refs/tags/aaa", "refs/tags/v1.0.0")
    git(repo, "tag", "-d", "v1.0.0")
    trust = clone.trusted(a, roots)
    assert (trust.ref, trust.tag) == ("refs/tags/aaa", "v1.0.0")
    assert "the tag \"v1.0.0\" (at \"refs/tags/aaa\")" in str(trust)


UNTRUSTED_TAGS = [
    ("signed by a key the user did not name",
     lambda repo, keys: ssh_tag(repo, "v1.0.1", keys["stranger"])),
    ("annotated and unsigned", lambda repo, keys: git(repo, "tag", "-a", "v1.0.1", "-m", "x")),
    ("lightweight", lambda repo, keys: git(repo, "tag", "v1.0.1")),
    ("a signature of another tag's bytes", lambda repo, keys: forged_tag(repo, keys)),
    ("the vendor's signed tag of a later commit, which reaches it",
     lambda repo, keys: later_tag(repo, keys)),
]


def later_tag(repo, keys):
    git(repo, "commit", "-q", "--allow-empty", "-m", "later")
    ssh_tag(repo, "v2.0.0", keys["vendor"])
    git(repo, "reset", "-q", "--hard", "HEAD~1")


def forged_tag(repo, keys):
    """The vendor's signed tag of commit A, with its object line pointing at
    a commit the attacker made: the signature no longer covers the tag."""
    ssh_tag(repo, "v1.0.0", keys["vendor"], "HEAD~1")
    genuine = subprocess.run(["git", "-C", str(repo), "cat-file", "tag", "v1.0.0"],
                             check=True, capture_output=True).stdout
    head_commit = head(repo).encode()
    forged = genuine.replace(genuine.split(b"\n")[0], b"object " + head_commit)
    object_id = subprocess.run(["git", "-C", str(repo), "hash-object", "-w", "-t", "tag",
                                "--stdin"], input=forged, check=True,
                               capture_output=True).stdout.decode().strip()
    git(repo, "update-ref", "refs/tags/v1.0.1", object_id)


@pytest.mark.parametrize("make", [row[1] for row in UNTRUSTED_TAGS],
                         ids=[row[0] for row in UNTRUSTED_TAGS])
def test_a_tag_no_key_of_the_users_signed_vouches_for_nothing(repo, clone, ssh_keys, make):
    keys, signers = ssh_keys
    git(repo, "commit", "-q", "--allow-empty", "-m", "pushed")
    make(repo, keys)
    with pytest.raises(Refusal) as refused:
        clone.trusted(head(repo), source.TrustRoots(ssh_signers=signers))
    assert refused.value.kind is Kind.SOURCE


def test_a_tag_signed_with_an_openpgp_key_of_the_users_keyring_vouches(repo, clone, tmp_path):
    home = tmp_path / "signer-gnupg"
    home.mkdir(mode=0o700)
    environment = dict(os.environ, GNUPGHOME=str(home))
    try:
        for user in ["Vendor <releases@vendor.example>", "Stranger <s@example.invalid>"]:
            subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", user,
                            "ed25519", "sign", "never"], check=True, capture_output=True,
                           env=environment)
        listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys"], check=True,
                                capture_output=True, text=True, env=environment).stdout
        vendor, stranger = [line.split(":")[9] for line in listed.splitlines()
                            if line.startswith("fpr:")][:2]
        keyring = tmp_path / "vendor.asc"
        keyring.write_bytes(subprocess.run(["gpg", "--batch", "--export", "--armor", vendor],
                                           check=True, capture_output=True,
                                           env=environment).stdout)
        a = head(repo)
        for name, key in [("v0.9", stranger), ("v1.0.0", vendor)]:
            subprocess.run(["git", "-C", str(repo), *IDENTITY, "-c", "user.signingkey=" + key,
                            "tag", "-s", name, "-m", name], check=True, capture_output=True,
                           env=environment)
        trust = clone.trusted(a, source.TrustRoots(keyring=str(keyring)))
        assert (trust.ref, trust.tag) == ("refs/tags/v1.0.0", "v1.0.0")
        assert trust.signer == "the OpenPGP key " + vendor
    finally:
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=environment, capture_output=True)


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


def link_to(repo, target):
    return commit_tree(repo, [("120000", "a", git(repo, "hash-object", "-w", "--stdin",
                                                  input=target))])


HOSTILE_TREES = [
    ("a link to nothing", lambda repo: commit_tree(repo, [
        ("120000", "a", git(repo, "hash-object", "-w", "--stdin", input=""))])),
    ("a link whose target holds a NUL", lambda repo: link_to(repo, "in\0side")),
    ("a link whose target is longer than the system takes", lambda repo: link_to(
        repo, "x/" * 2100)),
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


def repeated_tree(repo, width, depth, blob_text="x\n"):
    """A commit whose tree repeats one subtree `width` times per level,
    `depth` levels deep: a few objects that list as width**depth files."""
    object_id = git(repo, "hash-object", "-w", "--stdin", input=blob_text)
    mode = "100644"
    for _ in range(depth):
        entries = [(mode, f"d{index}", object_id) for index in range(width)]
        body = b"".join(m.encode() + b" " + n.encode() + b"\0" + bytes.fromhex(o)
                        for m, n, o in entries)
        object_id = subprocess.run(["git", "-C", str(repo), "hash-object", "-w", "-t", "tree",
                                    "--stdin"], input=body, check=True,
                                   capture_output=True).stdout.decode().strip()
        mode = "40000"
    return git(repo, "commit-tree", object_id, "-m", "repeated")


def test_a_tree_that_lists_a_million_files_is_refused_while_it_is_listed(
        repo, clone, tmp_path, monkeypatch):
    commit = repeated_tree(repo, 10, 6)

    def read(*_):
        raise AssertionError("a file was read")
    monkeypatch.setattr(source._Objects, "copy", read)
    tracemalloc.start()
    try:
        with pytest.raises(Refusal) as refused:
            clone.extract(commit, str(tmp_path / "tree"))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert refused.value.kind is Kind.SOURCE and "more than 20000 files" in refused.value.message
    assert peak < 32 << 20, peak
    assert not (tmp_path / "tree").exists()


def test_a_tree_whose_files_are_too_large_is_refused_before_any_is_read(
        repo, clone, tmp_path, monkeypatch):
    monkeypatch.setattr(source, "MAX_BYTES", 4000)
    commit = repeated_tree(repo, 4, 1, blob_text="y" * 1001)
    read = []
    monkeypatch.setattr(source._Objects, "copy", lambda *arguments: read.append(arguments))
    with pytest.raises(Refusal) as refused:
        clone.extract(commit, str(tmp_path / "tree"))
    assert "more than 4000 bytes" in refused.value.message
    assert read == [] and not (tmp_path / "tree").exists()
    # Within the bound, every file is written whole.
    monkeypatch.undo()
    clone.extract(commit, str(tmp_path / "tree"))
    assert [(tmp_path / "tree" / f"d{i}").read_text() for i in range(4)] == ["y" * 1001] * 4


def tag_object(repo, name):
    return subprocess.run(["git", "-C", str(repo), "cat-file", "tag", name], check=True,
                          capture_output=True).stdout


def written_tag(repo, ref, data):
    object_id = subprocess.run(["git", "-C", str(repo), "hash-object", "-w", "-t", "tag",
                                "--stdin", "--literally"], input=data, check=True,
                               capture_output=True).stdout.decode().strip()
    git(repo, "update-ref", ref, object_id)
    return object_id


def armoured_block(repo, keys):
    """The signature block of a tag of the attacker's."""
    ssh_tag(repo, "attackers", keys["stranger"])
    block = tag_object(repo, "attackers")
    git(repo, "tag", "-d", "attackers")
    return block[block.index(b"-----BEGIN"):]


APPENDED = [
    ("the attacker's SSH block", lambda repo, keys: armoured_block(repo, keys)),
    ("a malformed OpenPGP block", lambda repo, keys:
     b"-----BEGIN PGP SIGNATURE-----\n\nwA==\n=AAAA\n-----END PGP SIGNATURE-----\n"),
]


@pytest.mark.parametrize("block", [row[1] for row in APPENDED], ids=[row[0] for row in APPENDED])
def test_the_key_named_is_the_one_gits_verification_reported(repo, clone, ssh_keys, block):
    """A copy of the vendor's signed tag with another block appended in the
    middle of a line, where git does not look for one, under a name that
    sorts first: it verifies, and the key named is the vendor's."""
    keys, signers = ssh_keys
    ssh_tag(repo, "v1.0.0", keys["vendor"])
    written_tag(repo, "refs/tags/a-copy", tag_object(repo, "v1.0.0") + b"x" +
                block(repo, keys))
    trust = clone.trusted(head(repo), source.TrustRoots(ssh_signers=signers))
    assert trust.ref == "refs/tags/a-copy"
    assert trust.signer == f"the SSH key {fingerprint(keys['vendor'])} of " \
                           "\"releases@vendor.example\""


def retired_signers(tmp_path, keys, before):
    public = open(keys["vendor"] + ".pub").read().split()
    path = tmp_path / "retired_signers"
    path.write_text(f'releases@vendor.example namespaces="git",valid-before="{before}" '
                    f'{public[0]} {public[1]}\n')
    return str(path)


def test_a_retired_ssh_key_no_longer_vouches_unless_tags_are_judged_at_their_date(
        repo, clone, ssh_keys, tmp_path):
    """The key, retired at the start of 2020, leaked: a tag signed with it
    today and dated 2019 by its signer. Judged now, it vouches for
    nothing; judged at its date, as asked for an old release, it does,
    and the trust says it rests on the signer's date."""
    keys, _ = ssh_keys
    signers = retired_signers(tmp_path, keys, "20200101")
    subprocess.run(["git", "-C", str(repo), *IDENTITY, "-c", "gpg.format=ssh",
                    "-c", "user.signingkey=" + keys["vendor"], "tag", "-s", "v0.9", "-m", "0.9"],
                   check=True, capture_output=True,
                   env=dict(os.environ, GIT_COMMITTER_DATE="2019-06-01T00:00:00Z"))
    with pytest.raises(Refusal) as refused:
        clone.trusted(head(repo), source.TrustRoots(ssh_signers=signers))
    assert refused.value.kind is Kind.SOURCE
    trust = clone.trusted(head(repo), source.TrustRoots(ssh_signers=signers, at_tag_date=True))
    assert (trust.tag, trust.judged_at) == ("v0.9", "2019-06-01T00:00:00Z")
    assert "judged at the tag's own date 2019-06-01T00:00:00Z, which its signer wrote" in \
        str(trust)


def openpgp_home(tmp_path, name):
    home = tmp_path / name
    home.mkdir(mode=0o700)
    return home


def gpg(home, *arguments, faked=None):
    return subprocess.run(["gpg", "--batch", *(["--faked-system-time", faked] if faked else []),
                           *arguments], check=True, capture_output=True,
                          env=dict(os.environ, GNUPGHOME=str(home))).stdout


def test_an_expired_openpgp_key_is_judged_as_an_ssh_one_is(repo, clone, tmp_path):
    """A genuine tag signed in June 2025 with a key that expired at the end
    of 2025: judged now, it vouches for nothing, as a retired SSH key does;
    judged at its date, it does."""
    home = openpgp_home(tmp_path, "signer")
    try:
        gpg(home, "--passphrase", "", "--quick-gen-key", "Vendor <releases@vendor.example>",
            "ed25519", "sign", "2025-12-31", faked="20250101T000000")
        listed = gpg(home, "--with-colons", "--list-keys").decode()
        vendor = next(line.split(":")[9] for line in listed.splitlines()
                      if line.startswith("fpr:"))
        keyring = tmp_path / "vendor.asc"
        keyring.write_bytes(gpg(home, "--export", "--armor", vendor))
        program = tmp_path / "gpg-in-2025"
        program.write_text("#!/bin/sh\nexec gpg --faked-system-time 20250601T000000 \"$@\"\n")
        program.chmod(0o755)
        subprocess.run(["git", "-C", str(repo), *IDENTITY, "-c", f"gpg.program={program}",
                        "-c", "user.signingkey=" + vendor, "tag", "-s", "v1.0.0", "-m", "1.0.0"],
                       check=True, capture_output=True,
                       env=dict(os.environ, GNUPGHOME=str(home),
                                GIT_COMMITTER_DATE="2025-06-01T00:00:00Z"))
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=str(home)),
                       capture_output=True)
    with pytest.raises(Refusal) as refused:
        clone.trusted(head(repo), source.TrustRoots(keyring=str(keyring)))
    assert refused.value.kind is Kind.SOURCE
    trust = clone.trusted(head(repo), source.TrustRoots(keyring=str(keyring),
                                                        at_tag_date=True))
    assert (trust.tag, trust.signer, trust.judged_at) == (
        "v1.0.0", "the OpenPGP key " + vendor, "2025-06-01T00:00:00Z")
    # No agent of the verifier's keyring outlives its work.
    gnupg = os.path.join(clone.scratch, "gnupg")
    assert not [name for name in os.listdir(gnupg) if name.startswith("S.")]
    assert not [pid for pid in os.listdir("/proc") if pid.isdigit() and
                gnupg.encode() in _command_line(pid)]


def _command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            return file.read()
    except OSError:
        return b""


def test_a_tag_past_its_bound_is_never_handed_to_a_signatures_checker(
        repo, clone, ssh_keys, monkeypatch):
    """A tag of the attacker's whose "signature" is megabytes of short lines
    (a few kilobytes packed), under a name that sorts first: ssh-keygen's
    reading of it grows with the square of its size. It is passed over
    unread, and the vendor's genuine tag is checked at once."""
    keys, signers = ssh_keys
    ssh_tag(repo, "v1.0.0", keys["vendor"])
    header = tag_object(repo, "v1.0.0").split(b"\n\n")[0]
    big = written_tag(repo, "refs/tags/0-big", header + b"\n\nbig\n-----BEGIN SSH SIGNATURE-----\n"
                      + b"AAAA\n" * ((4 << 20) // 5) + b"-----END SSH SIGNATURE-----\n")
    verified = []
    real = source.Clone._git

    def recording(self, *arguments, **options):
        if "verify-tag" in arguments:
            verified.append(arguments[-1])
        return real(self, *arguments, **options)
    monkeypatch.setattr(source.Clone, "_git", recording)
    trust = clone.trusted(head(repo), source.TrustRoots(ssh_signers=signers))
    assert trust.tag == "v1.0.0" and big not in verified and len(verified) == 1


def test_the_tags_read_are_those_that_point_at_the_commit_and_no_more_than_the_bound(
        repo, clone, ssh_keys, monkeypatch):
    """Tags pushed by the dozen on a later commit, which reaches this one,
    are not read; past the bound of those that point at it, none is."""
    keys, signers = ssh_keys
    monkeypatch.setattr(source, "MAX_TAGS_TRIED", 3)
    a = head(repo)
    git(repo, "commit", "-q", "--allow-empty", "-m", "later")
    for index in range(4):
        git(repo, "tag", "-a", f"later-{index}", "-m", "pushed")
    with pytest.raises(Refusal) as refused:
        clone.trusted(a, source.TrustRoots(ssh_signers=signers))
    assert "none of what you trust" in refused.value.message
    for index in range(4):
        git(repo, "tag", "-a", f"pushed-{index}", "-m", "pushed", a)
    with pytest.raises(Refusal) as refused:
        clone.trusted(a, source.TrustRoots(ssh_signers=signers))
    assert "more than 3 tags point at" in refused.value.message


def deep_tree(repo, depth, name="d", files=1):
    """A commit whose one path is `depth` folders deep, the last holding
    `files` empty files."""
    blob = git(repo, "hash-object", "-w", "--stdin", input="")
    entries = [("100644", f"f{index}", blob) for index in range(files)]
    object_id = None
    for level in range(depth):
        body = b"".join(m.encode() + b" " + n.encode() + b"\0" + bytes.fromhex(o)
                        for m, n, o in entries)
        object_id = subprocess.run(["git", "-C", str(repo), "hash-object", "-w", "-t", "tree",
                                    "--stdin"], input=body, check=True,
                                   capture_output=True).stdout.decode().strip()
        entries = [("40000", name, object_id)]
    return git(repo, "commit-tree", object_id, "-m", "deep")


PATH_BOUNDS = [
    ("a path more folders deep than the bound", lambda repo: deep_tree(repo, 70),
     "folders deep"),
    ("a path longer than the bound", lambda repo: deep_tree(repo, 30, name="n" * 60),
     "longer than 1024 bytes"),
]


@pytest.mark.parametrize("commit,said", [row[1:] for row in PATH_BOUNDS],
                         ids=[row[0] for row in PATH_BOUNDS])
def test_a_tree_of_deep_or_long_paths_is_refused_while_it_is_listed(
        repo, clone, tmp_path, monkeypatch, commit, said):
    monkeypatch.setattr(source._Objects, "copy", lambda *_: pytest.fail("a file was read"))
    with pytest.raises(Refusal) as refused:
        clone.extract(commit(repo), str(tmp_path / "tree"))
    assert refused.value.kind is Kind.SOURCE and said in refused.value.message
    assert not (tmp_path / "tree").exists()


def test_the_paths_bytes_are_counted_in_all(repo, clone, tmp_path, monkeypatch):
    """20,000 empty files: no bytes, but their paths are counted."""
    monkeypatch.setattr(source, "MAX_PATH_BYTES", 5000)
    commit = deep_tree(repo, 10, name="folder", files=100)
    with pytest.raises(Refusal) as refused:
        clone.extract(commit, str(tmp_path / "tree"))
    assert "paths of commit" in refused.value.message and "5000 bytes" in refused.value.message


def test_the_users_keys_are_read_from_a_private_folder_of_any_length(repo, tmp_path):
    """gpg keeps its agent's socket in its home, whose name must fit a
    socket's: the verifier asks no agent, so a long --work-in does not
    matter. A file that is not OpenPGP keys is refused as a usage."""
    home = openpgp_home(tmp_path, "signer")
    try:
        gpg(home, "--passphrase", "", "--quick-gen-key", "Vendor <releases@vendor.example>",
            "ed25519", "sign", "never")
        vendor = next(line.split(":")[9] for line in
                      gpg(home, "--with-colons", "--list-keys").decode().splitlines()
                      if line.startswith("fpr:"))
        subprocess.run(["git", "-C", str(repo), *IDENTITY, "-c", "user.signingkey=" + vendor,
                        "tag", "-s", "v1.0.0", "-m", "1.0.0"], check=True, capture_output=True,
                       env=dict(os.environ, GNUPGHOME=str(home)))
        armoured = tmp_path / "vendor.asc"
        armoured.write_bytes(gpg(home, "--export", "--armor", vendor))
        binary = tmp_path / "vendor.gpg"
        binary.write_bytes(gpg(home, "--export", vendor))
    finally:
        subprocess.run(["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=str(home)),
                       capture_output=True)
    for keyring in [armoured, binary]:
        scratch = tmp_path / ("a long folder name " * 8) / keyring.name
        scratch.mkdir(parents=True)
        clone = source.Clone(str(repo / "tools"), str(scratch))
        trust = clone.trusted(head(repo), source.TrustRoots(keyring=str(keyring)))
        assert trust.signer == "the OpenPGP key " + vendor
    garbage = tmp_path / "not keys.txt"
    garbage.write_text("ssh-ed25519 AAAA... not OpenPGP\n")
    with pytest.raises(Refusal) as refused:
        source.Clone(str(repo / "tools"), str(tmp_path / "other")).trusted(
            head(repo), source.TrustRoots(keyring=str(garbage)))
    assert refused.value.kind is Kind.USAGE


@pytest.mark.parametrize("date", [b"99999999999999", b"18446744073709551615", b"0"])
def test_a_tag_whose_date_no_clock_reaches_is_passed_over_at_the_tags_date(
        repo, clone, ssh_keys, date):
    """An unsigned tag of the attacker's, under a name that sorts first,
    whose tagger date is past any year a clock can say (or at its very
    start): judging keys at each tag's own date, the verifier passes it
    over, and the vendor's genuine tag is judged as ever."""
    keys, signers = ssh_keys
    ssh_tag(repo, "v1.0.0", keys["vendor"])
    written_tag(repo, "refs/tags/0-dated", b"object " + head(repo).encode() +
                b"\ntype commit\ntag 0-dated\ntagger A <a@example.invalid> " + date +
                b" +0000\n\nx\n")
    trust = clone.trusted(head(repo), source.TrustRoots(ssh_signers=signers, at_tag_date=True))
    assert trust.tag == "v1.0.0"


def test_a_ref_and_keys_named_together_must_both_hold(repo, clone, ssh_keys):
    """The user names the release (--trust-ref refs/tags/v1.1.0) and the
    vendor's keys: the genuine, signed v1.0.0 handed over as 1.1.0 is a
    commit below the ref named, and its signed tag does not make it the
    one named; the commit of v1.1.0 is trusted only once a tag of it is
    signed by the keys, and the trust says both."""
    keys, signers = ssh_keys
    old = head(repo)
    ssh_tag(repo, "v1.0.0", keys["vendor"])
    git(repo, "commit", "-q", "--allow-empty", "-m", "a fix")
    git(repo, "tag", "-a", "v1.1.0", "-m", "1.1.0, unsigned")
    both = source.TrustRoots(refs=("refs/tags/v1.1.0",), ssh_signers=signers)
    with pytest.raises(Refusal) as refused:
        clone.trusted(old, both)
    assert refused.value.kind is Kind.SOURCE and "1 commit below it" in refused.value.message
    with pytest.raises(Refusal) as refused:
        clone.trusted(head(repo), both)
    assert refused.value.kind is Kind.SOURCE and "signed by a key of" in refused.value.message
    git(repo, "tag", "-d", "v1.1.0")
    ssh_tag(repo, "v1.1.0", keys["vendor"])
    trust = clone.trusted(head(repo), both)
    assert (trust.ref, trust.tag) == ("refs/tags/v1.1.0", "v1.1.0")
    assert str(trust).startswith("the ref \"refs/tags/v1.1.0\", which you named, and the tag "
                                 "\"v1.1.0\", signed by the SSH key")
