"""The commit a release names, taken out of the verifier's own clone by the
verifier's rules.

Which commits are trusted is said by the user, never found in the clone:
refs that a fetch or a clone brought in are the attacker's as much as the
user's. The rules, in order:

1. Nothing the user names is guessed. A ref is looked up by its exact full
   name (`refs/heads/...`, `refs/tags/...`, `refs/remotes/...`) with
   `git for-each-ref`, its answer compared byte for byte; never through
   git's name resolution, whose rules would also try `refs/tags/<name>`
   and others. A name that is not a full ref name is a usage error. Every
   other name handed to git is an object id of 40 hexadecimal digits,
   which git reads as an id before it would read any ref name.
2. The commit is the one the user named: the named ref's own commit (the
   tag's target, the branch's tip), whatever else the user names too
   (keys named with a ref must also have signed a tag of it). A commit below it, which the ref
   reaches, is accepted only when the user says so (`--trust-ancestors`),
   and the verdict then says how far below it is and which tags of the
   clone point at it: an older release handed over as a newer one is
   otherwise refused.
3. A signed tag vouches for the commit it points at, and only the tags
   that point at the commit are read, each within MAX_TAG_BYTES and at
   most MAX_TAGS_TRIED of them. `git verify-tag` decides, by its exit
   status, with the user's keys alone (`--trust-signers`, an SSH
   allowed-signers file, or `--trust-keyring`, OpenPGP public keys); the
   key the verdict names is the one that verification reported, read from
   its raw status output, never from the tag again. Both kinds of key are
   judged at one time: the time of verifying, so that a retired or expired
   key no longer vouches; or, when the user asks (`--keys-at-tag-date`,
   for old releases), at the tag's own date, which its signer wrote, and
   the verdict says so. ssh-keygen and gpg are handed that time by small
   programs the verifier writes in its private folder; gpg reads the
   user's keys as a keyring file, imports nothing and starts no agent
   that could outlive the run.

git runs with replace objects and grafts off, no system or global
configuration, and the fixed environment of every tool: a `refs/replace/`
ref or a graft pushed into the clone cannot make one commit read as
another. The commit's tree is listed first, with every entry's size, and
refused past the bounds below before any file is read; then it is written
out by this module, object by object, into a folder of the verifier's own:
no attribute in the commit (`export-subst`, `export-ignore`) and no filter
changes what is written, no path leaves the folder, nothing is written
through a link, and no link is made whose target the system would refuse.
"""
import dataclasses
import datetime
import io
import os
import re
import shlex
import stat
import typing
from collections.abc import Sequence
from dataclasses import dataclass
from typing import IO

from . import files, formats, processes
from .display import shown
from .errors import Kind, Refusal

# What a tree may hold: bounds that no honest source of this project comes
# near, so that a hostile commit can fill neither the memory nor the disk.
# Paths are counted as well as files and bytes, since a tree of empty
# files under a deep folder lists long paths and nothing else.
MAX_ENTRIES = 20000
MAX_BYTES = 256 << 20
MAX_PATH_BYTES = 4 << 20        # every path's bytes, in all
MAX_PATH = 1024                 # one path's bytes
MAX_DEPTH = 64                  # the folders a path passes through, and its name
MAX_LINK = 4095                 # a link's target: what the system takes
# Signed tags tried for one commit: more than a project makes, few enough
# that tags pushed by the thousand cannot keep the verifier busy; and the
# bytes of one, which bound what reading its signature costs.
MAX_TAGS_TRIED = 100
MAX_TAG_BYTES = 64 << 10
# The user's OpenPGP keys: far more than a vendor's keys take.
MAX_KEYRING_BYTES = 16 << 20
_CHUNK = 1 << 20
_TRUSTED_PREFIXES = ("refs/heads/", "refs/tags/", "refs/remotes/")
# What `git verify-tag --raw` reports of a good signature: ssh-keygen's
# line, and gpg's status lines.
_SSH_GOOD = re.compile(r'Good "git" signature for (.+) with (\S+) key (SHA256:[A-Za-z0-9+/]+)')
_GPG_VALID = re.compile(r"\[GNUPG:\] VALIDSIG ([0-9A-F]{40,64}) (.*)")
_GPG_GOOD = re.compile(r"\[GNUPG:\] GOODSIG [0-9A-F]+ ")
# One entry of a commit's tree: (mode, kind, object id, size, path).
Entry = tuple[str, str, str, int, str]


@dataclass(frozen=True)
class TrustRoots:
    """What the user named as the root of trust for the source, and how
    far it reaches."""
    refs: tuple[str, ...] = ()      # full ref names
    ssh_signers: str | None = None  # an SSH allowed-signers file
    keyring: str | None = None      # OpenPGP public keys
    ancestors: bool = False         # a commit a named ref reaches, not only its own
    at_tag_date: bool = False       # keys judged at the tag's date, not the time of verifying

    @property
    def named(self) -> bool:
        return bool(self.refs or self.ssh_signers or self.keyring)


@dataclass(frozen=True)
class Trust:
    """How the commit came to be trusted."""
    ref: str                         # the ref that names the commit, or reaches it
    tag: str | None = None           # a signed tag's own name, when a signature vouched
    signer: str | None = None        # the key that signed it, as its verification named it
    signers_file: str | None = None  # the file of the user's that named the key
    below: int = 0                   # how many commits the commit is below the ref's own
    tags_at: tuple[str, ...] = ()    # the tags of the clone that point at a commit below
    judged_at: str | None = None     # the tag's own date, when the keys were judged then
    ref_named: bool = False          # a signed tag, and `ref` the user named, both held

    def __str__(self) -> str:
        said = ""
        if self.tag is None or self.ref_named:
            said = f"the ref {shown(self.ref)}, which you named"
            if self.below:
                tags = ", ".join(shown(tag) for tag in self.tags_at) or "none"
                said += (f", {self.below} commit{'s' if self.below > 1 else ''} below its own "
                         f"(--trust-ancestors; the clone's tags at the commit, which anyone "
                         f"who can push may make: {tags})")
            if self.tag is None:
                return said
            said += ", and "
        at = "" if self.ref == "refs/tags/" + self.tag or self.ref_named else \
            f" (at {shown(self.ref)})"
        when = (f", its key judged at the tag's own date {self.judged_at}, which its signer "
                "wrote (--keys-at-tag-date)" if self.judged_at else "")
        return (f"{said}the tag {shown(self.tag)}{at}, signed by {self.signer} of "
                f"{shown(self.signers_file)}, which you named{when}")


def require_named(roots: TrustRoots) -> None:
    """Refuses (Kind.SOURCE) when the user named no root of trust: nothing
    is guessed from the clone; and (Kind.USAGE) a ref that is not named by
    its full name."""
    if not roots.named:
        raise Refusal(Kind.SOURCE, "no root of trust for the source is named: give the "
                                   "release's ref (--trust-ref refs/tags/...) or the keys that "
                                   "sign its tags (--trust-signers or --trust-keyring); no "
                                   "commit's code is run otherwise")
    for ref in roots.refs:
        if not full_ref_name(ref):
            raise Refusal(Kind.USAGE, f"--trust-ref {shown(ref)} is not a full ref name "
                                      f"({', '.join(p + '...' for p in _TRUSTED_PREFIXES)})")


def full_ref_name(name: str) -> bool:
    """Whether `name` is a full ref name of a branch, a tag or a remote's
    branch, by git's own rules for ref names (git check-ref-format),
    written out here so that no program decides it."""
    if not name.startswith(_TRUSTED_PREFIXES) or len(name.encode("utf-8", "replace")) > 1024:
        return False
    if name.endswith(("/", ".", ".lock")) or "@{" in name or name == "@":
        return False
    if any(c in name for c in " ~^:?*[\\\x7f") or any(ord(c) < 0x20 for c in name):
        return False
    for part in name.split("/"):
        if not part or part.startswith(".") or part.endswith(".lock") or ".." in part:
            return False
    return True


class Clone:
    def __init__(self, folder: str, scratch: str) -> None:
        self.git = processes.find("git")
        self.scratch = scratch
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
        self._keyring: tuple[str, str] | None = None

    def _run(self, *arguments: str,
             environment: processes.Environment | None = None) -> processes.Result[bytes]:
        return processes.run([self.git, *arguments], environment or self.environment,
                             text=False)

    def _git(self, *arguments: str,
             environment: processes.Environment | None = None) -> processes.Result[bytes]:
        return self._run("-C", self.folder, *arguments, environment=environment)

    # ------------------------------------------------------------ trust

    def trusted(self, commit: str, roots: TrustRoots,
                now: datetime.datetime | None = None) -> Trust:
        """How `commit` is trusted by `roots`. Each kind of root the user
        names must hold: with refs named, the commit is the first named
        ref's own (or, with roots.ancestors, one it reaches), since the
        refs say which release it is; with keys named, a tag that points
        at it is signed by one of them, at the time the rules give (`now`,
        the time of verifying, unless roots.at_tag_date). So a ref and
        keys named together take the ref's commit once the keys signed a
        tag of it, and never an older release whose tag they signed.
        Refuses (Kind.SOURCE) otherwise, before anything of the commit is
        read."""
        require_named(roots)
        self._is_commit(commit)
        now = now or datetime.datetime.now(datetime.timezone.utc)
        if not (roots.ssh_signers or roots.keyring):
            return self._by_ref(commit, roots)      # refs named, by require_named
        by_ref = self._by_ref(commit, roots) if roots.refs else None
        signed = self._signed_tag(commit, roots, now)
        if signed is None:
            named = ", ".join(f"a tag signed by a key of {shown(path)}"
                              for path in (roots.ssh_signers, roots.keyring) if path)
            also = (f"; it is the commit of the ref {shown(by_ref.ref)}, but the keys you "
                    "named must vouch for it too" if by_ref else "")
            raise Refusal(Kind.SOURCE, f"commit {commit} is named by none of what you trust "
                                       f"({named}){also}; its code is not run")
        if by_ref is None:
            return signed
        return dataclasses.replace(signed, ref=by_ref.ref, below=by_ref.below,
                                   tags_at=by_ref.tags_at, ref_named=True)

    def _by_ref(self, commit: str, roots: TrustRoots) -> Trust:
        """The Trust of the first ref the user named whose own commit
        `commit` is, or (roots.ancestors) that reaches it; refuses
        otherwise, saying how far below a named ref it is when it is."""
        below: list[tuple[str, str]] = []
        for ref in roots.refs:
            own = self._ref_commit(ref)
            if own == commit:
                return Trust(ref)
            if self._is_ancestor(commit, own):
                below.append((ref, own))
        if below and roots.ancestors:
            ref, own = below[0]
            return Trust(ref, below=self._distance(commit, own), tags_at=self._tags_at(commit))
        if below:
            ref, own = below[0]
            distance = self._distance(commit, own)
            raise Refusal(Kind.SOURCE, f"commit {commit} is not the commit of the ref "
                                       f"{shown(ref)} you named ({own}) but one "
                                       f"{distance} commit{'s' if distance != 1 else ''} below "
                                       "it: the release is not the one you named; give "
                                       "--trust-ancestors to accept any commit the ref "
                                       "reaches")
        named = ", ".join(shown(ref) for ref in roots.refs)
        raise Refusal(Kind.SOURCE, f"commit {commit} is named by none of what you trust "
                                   f"({named}); its code is not run")

    def _is_commit(self, commit: str) -> None:
        if not formats.COMMIT.fullmatch(commit):
            raise Refusal(Kind.SOURCE, "a commit is named by its 40 hexadecimal digits")
        kind = self._git("cat-file", "-t", commit)
        if kind.returncode != 0:
            raise Refusal(Kind.SOURCE, f"commit {commit} is not in this clone; fetch it first")
        if kind.stdout.strip() != b"commit":
            raise Refusal(Kind.SOURCE, f"{commit} is not a commit")

    def _ref_commit(self, ref: str) -> str:
        """The commit of the user's `ref`, looked up by its exact name: the
        ref's own object, or the commit of the tag it names."""
        listed = self._git("for-each-ref", "--format=%(refname)%00%(objecttype)%00"
                           "%(objectname)%00%(*objecttype)%00%(*objectname)", "--", ref)
        if listed.returncode != 0:
            raise Refusal(Kind.SOURCE, f"the refs of this clone cannot be listed")
        # A pattern also lists the refs below it (refs/heads/a/b for
        # refs/heads/a): only the one of exactly this name counts.
        found = [line.split(b"\0") for line in listed.stdout.split(b"\n")
                 if line.split(b"\0")[0] == ref.encode("utf-8")]
        if len(found) != 1 or len(found[0]) != 5:
            raise Refusal(Kind.SOURCE, f"the ref {shown(ref)} you trust is not in this clone")
        _, kind, object_id, peeled_kind, peeled = (part.decode("ascii", "replace")
                                                   for part in found[0])
        if kind == "tag":
            kind, object_id = peeled_kind, peeled
        if kind != "commit" or not formats.COMMIT.fullmatch(object_id):
            raise Refusal(Kind.SOURCE, f"the ref {shown(ref)} you trust names no commit")
        return object_id

    def _is_ancestor(self, commit: str, own: str) -> bool:
        return self._git("merge-base", "--is-ancestor", commit, own).returncode == 0

    def _distance(self, commit: str, own: str) -> int:
        """How many commits `own` holds that `commit` does not."""
        counted = self._git("rev-list", "--count", f"{commit}..{own}")
        text = counted.stdout.decode("ascii", "replace").strip()
        if counted.returncode != 0 or not text.isdigit():
            raise Refusal(Kind.SOURCE, f"the commits between {commit} and {own} cannot be "
                                       "counted")
        return int(text)

    def _tags_at(self, commit: str) -> tuple[str, ...]:
        """The names of the clone's tags that point at `commit`, at most
        MAX_TAGS_TRIED of them."""
        listed = self._git("for-each-ref", "--points-at", commit, f"--count={MAX_TAGS_TRIED}",
                           "--format=%(refname)", "refs/tags/")
        return tuple(line.decode("utf-8", "replace")[len("refs/tags/"):]
                     for line in listed.stdout.splitlines()) if listed.returncode == 0 else ()

    def _signed_tag(self, commit: str, roots: TrustRoots,
                    now: datetime.datetime) -> Trust | None:
        """The first tag, by name, that points at `commit` and whose
        signature git finds good with the user's keys, as a Trust; or
        None."""
        listed = self._git("for-each-ref", "--points-at", commit,
                           "--format=%(objecttype)%00%(objectname)%00%(objectsize)%00"
                           "%(taggerdate:unix)%00%(refname)%00%(tag)", "refs/tags/")
        if listed.returncode != 0:
            raise Refusal(Kind.SOURCE, f"the tags that point at commit {commit} cannot be "
                                       "listed")
        tags = [fields for fields in (line.split(b"\0") for line in listed.stdout.splitlines())
                if len(fields) == 6 and fields[0] == b"tag"]
        if len(tags) > MAX_TAGS_TRIED:
            raise Refusal(Kind.SOURCE, f"more than {MAX_TAGS_TRIED} tags point at commit "
                                       f"{commit}; name the release's with --trust-ref")
        for _, listed_id, size, date, ref, name in tags:
            object_id = listed_id.decode("ascii", "replace")
            if not formats.COMMIT.fullmatch(object_id) or not size.isdigit() or \
                    int(size) > MAX_TAG_BYTES:
                continue                 # never handed to a signature's checker
            if roots.at_tag_date:
                moment = _tag_date(date)
                if moment is None:
                    continue             # no date of its own to judge it at
            else:
                moment = now
            environment, options = self._verifying(roots, moment)
            verified = self._git(*options, "verify-tag", "--raw", object_id,
                                 environment=environment)
            if verified.returncode != 0:
                continue
            signer, file = _signer(verified.stderr.decode("utf-8", "replace"), roots)
            if signer is None:
                continue                 # a good signature whose key cannot be named
            return Trust(ref.decode("utf-8", "replace"), tag=name.decode("utf-8", "replace"),
                         signer=signer, signers_file=file,
                         judged_at=_iso(moment) if roots.at_tag_date else None)
        return None

    def _verifying(self, roots: TrustRoots,
                   moment: datetime.datetime) -> tuple[dict[str, str], list[str]]:
        """The environment and options of `git verify-tag` with the user's
        keys and no one else's, judged at `moment`: SSH signatures checked
        against the allowed-signers file alone, OpenPGP ones against a
        keyring the verifier made from the user's keys, X.509 ones never.
        The programs git runs are the verifier's own, written in its
        private folder: they hand ssh-keygen and gpg the time to judge a
        key at, and keep gpg from starting an agent."""
        environment = dict(self.environment)
        environment["GNUPGHOME"], keyring = self._openpgp_home(roots)
        programs = os.path.join(self.scratch, "signature-programs")
        os.makedirs(programs, mode=0o700, exist_ok=True)
        ssh_keygen = gpg = "/bin/false"
        if roots.ssh_signers:
            ssh_keygen = _program(programs, "ssh-keygen", _SSH_KEYGEN_AT.format(
                ssh_keygen=shlex.quote(processes.find("ssh-keygen")),
                time=moment.strftime("%Y%m%d%H%M%SZ")))
        if roots.keyring:
            faked = f" --faked-system-time {int(moment.timestamp())}!" \
                if roots.at_tag_date else ""
            gpg = _program(programs, "gpg", _GPG_AT.format(
                gpg=shlex.quote(processes.find("gpg")), keyring=shlex.quote(keyring),
                faked=faked))
        options = ["-c", "gpg.program=" + gpg, "-c", "gpg.ssh.program=" + ssh_keygen,
                   "-c", "gpg.x509.program=/bin/false",
                   "-c", "gpg.ssh.allowedSignersFile=" + (roots.ssh_signers or os.devnull)]
        return environment, options

    def _openpgp_home(self, roots: TrustRoots) -> tuple[str, str]:
        """The verifier's own OpenPGP home, and in it a keyring of the
        user's keys alone (gpg's packets, unarmoured when the user's file
        is armoured); made once. Nothing is imported, so no agent is asked
        or started: gpg reads the keyring as a file."""
        home = os.path.join(self.scratch, "gnupg")
        if self._keyring is None:
            os.makedirs(home, mode=0o700, exist_ok=True)
            keyring = os.path.join(home, "user-keys.gpg")
            if roots.keyring:
                data = files.read_bounded(roots.keyring, MAX_KEYRING_BYTES,
                                              "the keyring " + shown(roots.keyring), Kind.USAGE)
                if data.lstrip().startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----"):
                    unarmoured = processes.run(
                        [processes.find("gpg"), "--batch", "--no-tty", "--no-autostart",
                         "--yes", "--dearmor", "--output", keyring, roots.keyring],
                        dict(self.environment, GNUPGHOME=home))
                    if unarmoured.returncode != 0:
                        raise Refusal(Kind.USAGE, f"the keyring {shown(roots.keyring)} cannot "
                                                  "be read")
                elif data[:1] and data[0] & 0x80:       # an OpenPGP packet's header
                    with open(keyring, "xb") as file:
                        file.write(data)
                else:
                    raise Refusal(Kind.USAGE, f"the keyring {shown(roots.keyring)} is not "
                                              "OpenPGP public keys (gpg --export)")
            self._keyring = home, keyring
        return self._keyring

    # ------------------------------------------------------------ the tree

    def extract(self, commit: str, destination: str) -> None:
        """Writes the commit's tree into `destination`, a new folder."""
        entries = self._list(commit)
        _refuse_clashes([path for *_, path in entries], commit)
        os.mkdir(destination, 0o755)
        links: list[tuple[bytes, list[str]]] = []
        with _Objects(self) as objects:
            for mode, kind, object_id, size, path in entries:
                parts = path.split("/")
                target = os.path.join(destination, *parts)
                if kind == "commit":         # a submodule: an empty folder, as git writes it
                    _make_folders(destination, parts)
                elif mode == "120000":
                    if not 0 < size <= MAX_LINK:
                        raise Refusal(Kind.SOURCE, f"the link {shown(path)} of commit {commit} "
                                                   f"has a target of {size} bytes")
                    link = objects.read(object_id, size)
                    if b"\0" in link:
                        raise Refusal(Kind.SOURCE, f"the link {shown(path)} of commit {commit} "
                                                   "has a target that holds a NUL")
                    links.append((link, parts))
                elif kind == "blob" and mode in ("100644", "100755"):
                    _make_folders(destination, parts[:-1])
                    descriptor = os.open(target,
                                         os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW,
                                         0o755 if mode == "100755" else 0o644)
                    with os.fdopen(descriptor, "wb") as file:
                        objects.copy(object_id, size, file)
                else:
                    raise Refusal(Kind.SOURCE, f"commit {commit} holds an entry of mode {mode}")
        # Links last, so that no file is written through one; the build
        # may follow them (the commit's code runs), the verifier does not.
        for link, parts in links:
            _make_folders(destination, parts[:-1])
            os.symlink(link, os.path.join(destination, *parts))

    def _list(self, commit: str) -> list[Entry]:
        """Every entry of the commit's tree with its size and its path, read
        as git writes them and refused as soon as a bound is passed: the
        entries, their bytes, and their paths' bytes and depth. A line
        longer than the longest path allows is refused before it is held
        whole."""
        process = processes.start([self.git, "-C", self.folder, "ls-tree", "-r", "-z", "-l",
                                   "--full-tree", commit], self.environment)
        # start() gives the pipes.
        output = typing.cast(IO[bytes], process.stdout)
        entries: list[Entry] = []
        total, path_bytes, pending = 0, 0, b""
        try:
            typing.cast(IO[bytes], process.stdin).close()
            while True:
                chunk = output.read(1 << 16)
                if not chunk:
                    break
                *lines, pending = (pending + chunk).split(b"\0")
                for line in lines:
                    entry = _entry(line, commit)
                    entries.append(entry)
                    total += entry[3]
                    path_bytes += len(line)
                    if len(entries) > MAX_ENTRIES:
                        raise Refusal(Kind.SOURCE, f"commit {commit} holds more than "
                                                   f"{MAX_ENTRIES} files")
                    if total > MAX_BYTES:
                        raise Refusal(Kind.SOURCE, f"commit {commit} holds more than "
                                                   f"{MAX_BYTES} bytes")
                    if path_bytes > MAX_PATH_BYTES:
                        raise Refusal(Kind.SOURCE, f"the paths of commit {commit} hold more "
                                                   f"than {MAX_PATH_BYTES} bytes")
                if len(pending) > MAX_PATH + _LINE_HEADER:
                    raise Refusal(Kind.SOURCE, f"commit {commit} holds a path longer than "
                                               f"{MAX_PATH} bytes")
            listed = process.wait()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        if listed != 0 or pending:
            raise Refusal(Kind.SOURCE, f"the tree of commit {commit} cannot be read")
        return entries


class _Objects:
    """git's object reader, asked for one object at a time, each read
    within the size its tree listing gave."""

    def __init__(self, clone: Clone) -> None:
        self.process = processes.start([clone.git, "-C", clone.folder, "cat-file", "--batch"],
                                       clone.environment)
        # start() gives the pipes.
        self.input = typing.cast(IO[bytes], self.process.stdin)
        self.output = typing.cast(IO[bytes], self.process.stdout)

    def __enter__(self) -> "_Objects":
        return self

    def __exit__(self, *_: object) -> None:
        self.process.kill()
        self.process.wait()

    def _open(self, object_id: str, size: int) -> None:
        self.input.write(object_id.encode("ascii") + b"\n")
        self.input.flush()
        header = self.output.readline(200).split(b" ")
        if len(header) != 3 or header[0].decode("ascii", "replace") != object_id or \
                header[1] != b"blob" or header[2].strip() != str(size).encode():
            raise Refusal(Kind.SOURCE, f"the object {object_id} is not the file its tree lists")

    def copy(self, object_id: str, size: int, file: IO[bytes]) -> None:
        self._open(object_id, size)
        left = size
        while left:
            chunk = self.output.read(min(left, _CHUNK))
            if not chunk:
                raise Refusal(Kind.SOURCE, f"the object {object_id} is cut short")
            file.write(chunk)
            left -= len(chunk)
        self.output.read(1)

    def read(self, object_id: str, size: int) -> bytes:
        buffer = io.BytesIO()
        self.copy(object_id, size, buffer)
        return buffer.getvalue()


# What comes before a path in a line of `ls-tree -l`: the mode, the kind,
# the object id, the size and the tab, with room to spare.
_LINE_HEADER = 128


def _entry(line: bytes, commit: str) -> Entry:
    """(mode, kind, object id, size, path) of one line of `ls-tree -l -z`."""
    header, tab, path = line.partition(b"\t")
    fields = header.split()
    if not tab or len(fields) != 4:
        raise Refusal(Kind.SOURCE, f"the tree of commit {commit} cannot be read")
    mode, kind, object_id, size = (field.decode("ascii", "replace") for field in fields)
    if kind == "blob" and not size.isdigit():
        raise Refusal(Kind.SOURCE, f"the tree of commit {commit} cannot be read")
    return mode, kind, object_id, int(size) if size.isdigit() else 0, _checked(path, commit)


def _signer(report: str, roots: TrustRoots) -> tuple[str, str] | tuple[None, None]:
    """Which key made a signature that git found good, as that
    verification reported it in `report` (git verify-tag --raw): (the key
    as people read it, the user's file that holds it), or (None, None)
    when the report does not name exactly one key. The exit status
    decided; this only names."""
    lines = report.splitlines()
    ssh = [match for match in map(_SSH_GOOD.fullmatch, lines) if match]
    valid = [match for match in map(_GPG_VALID.fullmatch, lines) if match]
    good = [line for line in lines if _GPG_GOOD.match(line)]
    if len(ssh) == 1 and not valid and roots.ssh_signers:
        principal, _, fingerprint = ssh[0].groups()
        return f"the SSH key {fingerprint} of {shown(principal)}", roots.ssh_signers
    if len(valid) == 1 and len(good) == 1 and not ssh and roots.keyring:
        # The primary key's fingerprint is the last field, when gpg gives it.
        fields = valid[0].group(2).split(" ")
        primary = fields[-1] if len(fields) >= 9 and re.fullmatch(r"[0-9A-F]{40,64}",
                                                                   fields[-1]) else None
        return f"the OpenPGP key {primary or valid[0].group(1)}", roots.keyring
    return None, None


# The programs git runs to check a signature: the system's, handed the
# time to judge the key at. git gives ssh-keygen the tagger's date, which
# the signer wrote; that one is dropped and the verifier's given instead.
_SSH_KEYGEN_AT = """\
#!/bin/sh
# Written by verify-release: ssh-keygen, judging keys at the verifier's time.
for argument do
  shift
  case $argument in
    -Overify-time=*) ;;
    *) set -- "$@" "$argument" ;;
  esac
done
exec {ssh_keygen} "$@" -Overify-time={time}
"""
_GPG_AT = """\
#!/bin/sh
# Written by verify-release: gpg, with the user's keys alone, starting no
# agent, judging keys at the verifier's time.
exec {gpg} --no-autostart --no-default-keyring --keyring {keyring}{faked} "$@"
"""


def _program(folder: str, name: str, text: str) -> str:
    path = os.path.join(folder, name)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o700)
    with os.fdopen(descriptor, "w", encoding="ascii") as file:
        file.write(text)
    return path


def _tag_date(date: bytes) -> datetime.datetime | None:
    """A tag's own date, as git lists it (seconds since 1970, the signer's
    word), as a time; None when it has none, or one past what a clock can
    say (a year beyond 9999)."""
    if not date.isdigit():
        return None
    try:
        return datetime.datetime.fromtimestamp(int(date), datetime.timezone.utc)
    except (OverflowError, ValueError, OSError):
        return None


def _iso(moment: datetime.datetime) -> str:
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def _checked(path: bytes, commit: str) -> str:
    """A tree path, in "/" form, each part a plain name, within the bounds
    of one path's bytes and depth."""
    if len(path) > MAX_PATH:
        raise Refusal(Kind.SOURCE, f"commit {commit} holds a path longer than {MAX_PATH} "
                                   f"bytes: {shown(path[:200])}")
    try:
        text = path.decode("utf-8")
    except UnicodeDecodeError:
        raise Refusal(Kind.SOURCE, f"a path in the commit is not UTF-8: {shown(path)}") from None
    parts = text.split("/")
    if len(parts) > MAX_DEPTH:
        raise Refusal(Kind.SOURCE, f"commit {commit} holds a path more than {MAX_DEPTH} "
                                   f"folders deep: {shown(path[:200])}")
    for part in parts:
        if part in ("", ".", "..") or part.lower() == ".git" or "\0" in part:
            raise Refusal(Kind.SOURCE, f"the commit holds a path that leaves its tree: "
                                       f"{shown(path)}")
    return text


def _refuse_clashes(paths: Sequence[str], commit: str) -> None:
    """No path twice, and none inside another that is a file or a link."""
    seen = set()
    for path in paths:
        if path in seen:
            raise Refusal(Kind.SOURCE, f"commit {commit} holds {shown(path)} twice")
        seen.add(path)
    for path in paths:
        at = path.find("/")
        while at >= 0:
            if path[:at] in seen:
                raise Refusal(Kind.SOURCE, f"commit {commit} holds a file inside the file "
                                           f"{shown(path[:at])}")
            at = path.find("/", at + 1)


def _make_folders(destination: str, parts: Sequence[str]) -> None:
    current = destination
    for part in parts:
        current = os.path.join(current, part)
        try:
            os.mkdir(current, 0o755)
        except FileExistsError:
            if not stat.S_ISDIR(os.lstat(current).st_mode):
                raise Refusal(Kind.SOURCE, f"{shown(current)} is not a folder") from None
