"""The commit a release names, taken out of the verifier's own clone by the
verifier's rules.

git runs with replace objects and grafts off, no system or global
configuration, and the fixed environment of every tool: a `refs/replace/`
ref or a graft pushed into the clone cannot make one commit read as
another. The commit must be reachable from a branch, a tag or a
remote-tracking branch of the clone, and the ref that reaches it is part of
the verdict; a commit that nothing reaches is refused before any of its
code runs. Its tree is written out by this module, object by object, into
a folder of the verifier's own: no attribute in the commit (`export-subst`,
`export-ignore`) and no filter changes what is written, no path leaves the
folder, and nothing is written through a link.
"""
import os
import stat

from . import formats, processes
from .display import shown
from .errors import Kind, Refusal

# What a tree may hold: bounds that no honest source of this project comes
# near, so that a hostile commit cannot fill the disk.
MAX_ENTRIES = 20000
MAX_BYTES = 256 << 20
_REF_ORDER = ("refs/tags/", "refs/heads/", "refs/remotes/")


class Clone:
    def __init__(self, folder, scratch):
        self.git = processes.find("git")
        os.makedirs(os.path.join(scratch, "git-home"), exist_ok=True)
        self.environment = processes.fixed_environment(
            os.path.join(scratch, "git-home"),
            GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, GIT_NO_REPLACE_OBJECTS="1",
            GIT_GRAFT_FILE=os.path.join(scratch, "no-grafts"), GIT_TERMINAL_PROMPT="0",
            GIT_OPTIONAL_LOCKS="0", GIT_ATTR_NOSYSTEM="1")
        top = self._run("-C", folder, "rev-parse", "--show-toplevel")
        if top.returncode != 0:
            raise Refusal(Kind.SOURCE, f"{shown(folder)} is not in a git clone")
        self.folder = top.stdout.decode("utf-8", "surrogateescape").rstrip("\n")

    def _run(self, *arguments, **options):
        return processes.run([self.git, *arguments], self.environment, text=False, **options)

    def _git(self, *arguments, **options):
        return self._run("-C", self.folder, *arguments, **options)

    def reaching_ref(self, commit):
        """The ref that reaches `commit`: a tag first, then a branch, then a
        remote-tracking branch, the first by name of its kind."""
        if not formats.COMMIT.fullmatch(commit):
            raise Refusal(Kind.SOURCE, "a commit is named by its 40 hexadecimal digits")
        kind = self._git("cat-file", "-t", commit)
        if kind.returncode != 0:
            raise Refusal(Kind.SOURCE, f"commit {commit} is not in this clone; fetch it first")
        if kind.stdout.strip() != b"commit":
            raise Refusal(Kind.SOURCE, f"{commit} is not a commit")
        listed = self._git("for-each-ref", "--contains", commit, "--format=%(refname)",
                           *_REF_ORDER)
        if listed.returncode != 0:
            raise Refusal(Kind.SOURCE, f"the refs that reach commit {commit} cannot be listed")
        refs = [ref.decode("utf-8", "replace") for ref in listed.stdout.splitlines() if ref]
        for prefix in _REF_ORDER:
            reaching = sorted(ref for ref in refs if ref.startswith(prefix))
            if reaching:
                return reaching[0]
        raise Refusal(Kind.SOURCE, f"commit {commit} is in this clone, but no branch or tag "
                                   "of it reaches the commit; its code is not run")

    def extract(self, commit, destination):
        """Writes the commit's tree into `destination`, a new folder."""
        listed = self._git("ls-tree", "-r", "-z", "--full-tree", commit)
        if listed.returncode != 0:
            raise Refusal(Kind.SOURCE, f"the tree of commit {commit} cannot be read")
        entries = []
        for line in listed.stdout.split(b"\0"):
            if not line:
                continue
            header, _, path = line.partition(b"\t")
            mode, kind, object_id = header.split(b" ")
            entries.append((mode.decode(), kind.decode(), object_id.decode(), _checked(path)))
        if len(entries) > MAX_ENTRIES:
            raise Refusal(Kind.SOURCE, f"commit {commit} holds more than {MAX_ENTRIES} files")
        _refuse_clashes([path for *_, path in entries], commit)

        blobs = [object_id for mode, kind, object_id, _ in entries if kind == "blob"]
        contents = self._blobs(blobs, commit)
        os.mkdir(destination, 0o700)
        links = []
        for mode, kind, object_id, path in entries:
            target = os.path.join(destination, *path)
            if kind == "commit":         # a submodule: an empty folder, as git writes it
                _make_folders(destination, path)
            elif mode == "120000":
                links.append((contents[object_id], target))
            elif kind == "blob" and mode in ("100644", "100755"):
                _make_folders(destination, path[:-1])
                descriptor = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW,
                                     0o755 if mode == "100755" else 0o644)
                with os.fdopen(descriptor, "wb") as file:
                    file.write(contents[object_id])
            else:
                raise Refusal(Kind.SOURCE, f"commit {commit} holds an entry of mode {mode}")
        # Links last, so that no file is written through one; the build
        # may follow them (the commit's code runs), the verifier does not.
        for link, target in links:
            _make_folders(destination, os.path.relpath(target, destination).split(os.sep)[:-1])
            os.symlink(link, target)

    def _blobs(self, object_ids, commit):
        unique = sorted(set(object_ids))
        request = b"".join(object_id.encode() + b"\n" for object_id in unique)
        answered = self._git("cat-file", "--batch", input=request)
        if answered.returncode != 0:
            raise Refusal(Kind.SOURCE, f"the files of commit {commit} cannot be read")
        data, offset, contents, total = answered.stdout, 0, {}, 0
        for object_id in unique:
            end = data.find(b"\n", offset)
            fields = data[offset:end].split(b" ")
            if len(fields) != 3 or fields[0].decode() != object_id or fields[1] != b"blob":
                raise Refusal(Kind.SOURCE, f"a file of commit {commit} cannot be read")
            size = int(fields[2])
            total += size
            if total > MAX_BYTES:
                raise Refusal(Kind.SOURCE, f"commit {commit} holds more than {MAX_BYTES} bytes")
            contents[object_id] = data[end + 1:end + 1 + size]
            offset = end + 1 + size + 1
        return contents


def _checked(path):
    """A tree path as a list of parts, each a plain name."""
    try:
        parts = path.decode("utf-8").split("/")
    except UnicodeDecodeError:
        raise Refusal(Kind.SOURCE, f"a path in the commit is not UTF-8: {shown(path)}") from None
    for part in parts:
        if part in ("", ".", "..") or part.lower() == ".git" or "\0" in part:
            raise Refusal(Kind.SOURCE, f"the commit holds a path that leaves its tree: "
                                       f"{shown(path)}")
    return parts


def _refuse_clashes(paths, commit):
    """No path twice, and none inside another that is a file or a link."""
    seen = set()
    for path in paths:
        key = "/".join(path)
        if key in seen:
            raise Refusal(Kind.SOURCE, f"commit {commit} holds {shown(key)} twice")
        seen.add(key)
    for path in paths:
        for depth in range(1, len(path)):
            if "/".join(path[:depth]) in seen:
                raise Refusal(Kind.SOURCE, f"commit {commit} holds a file inside the file "
                                           f"{shown('/'.join(path[:depth]))}")


def _make_folders(destination, parts):
    current = destination
    for part in parts:
        current = os.path.join(current, part)
        try:
            os.mkdir(current, 0o755)
        except FileExistsError:
            if not stat.S_ISDIR(os.lstat(current).st_mode):
                raise Refusal(Kind.SOURCE, f"{shown(current)} is not a folder") from None
