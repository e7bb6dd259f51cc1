"""The rebuild, confined: the commit's code, its compilers and its
evidence writer run in a bubblewrap sandbox, even for a commit the user
trusts, and never as root.

The rebuild's user. A verifier run as root would make bubblewrap map the
sandbox's root to the host's, and a user namespace does not cover
everything (the kernel's settings under /proc/sys answer to the host's
root). So when the verifier is root, the rebuild runs as a user and group
of its own: ids that no account or group of the machine has, that no
range of subordinate ids hands out and that no process runs as, the
first free one from the verifier's process id in a window set aside for
it (rebuild_user). Not `nobody`, nor any user others share: whatever runs
as that user on the machine (a daemon, a job, another verifier's rebuild
unconfined) could write the rebuild's folders and trace its processes,
and so make the rebuild give the bytes of its choosing. `setpriv`
(util-linux) sets the real, effective and saved ids, clears the
supplementary groups, every capability set and the bounding set, and
forbids gaining privilege (no_new_privs), before bubblewrap starts;
whatever the sandbox does, its processes are that user on the host, and
after each step every process of that user is ended, so that nothing the
rebuild started outlives it, in the sandbox or not. Before either,
`prlimit` (util-linux) holds every process of the rebuild to LIMITS: the
size of a file, the number of processes, no core dump. Run by any other
user, the rebuild is that user, as the user's own programs are.

Its folder. The rebuild sees one folder of the private folder, its own
part (`rebuild/`): the source the verifier wrote, the icon and the
initial cache, which are the verifier's and which it may read, and the
folders it builds in and keeps its home in, which are handed to the
rebuild's user (workspace.make); it can write there and nowhere else. The
verifier's own scratch (its git and gpg homes, openssl's files, the
settings it checked) is not in it.

Inside the sandbox: the system's programs and libraries read-only (/usr
and the few files of /etc a build reads), the package database and index
read-only (the evidence names the toolchain's packages and their
digests, and the rebuild must write what the build wrote), the kernel's
settings (/proc/sys) and its request trigger (/proc/sysrq-trigger)
read-only, the sandbox's own root read-only (so /etc takes no new file),
a private /tmp, no network (a namespace of its own with nothing in it),
no other process, no capability. The user's home, the verifier's clone
and every other folder are simply not there.

A toolchain made from the evidence (toolroot.py) takes the system's
place: the made root's /usr, /etc and /var, read-only, and its links
beside /usr (/bin, /lib, ...), so that nothing of the machine's own
programs, libraries, headers, package database or index is there; the
kernel's settings, /proc, /dev and /tmp are as above.

Where no sandbox can be made, the rebuild is refused unless the user said
--no-sandbox; the verdict then says that it ran unconfined, and a verifier
run as root still rebuilds as its own user.
"""
import grp
import os
import pwd
import stat
import time
from typing import Callable, Sequence

from . import processes, toolroot
from .display import shown
from .errors import Kind, Refusal
from .processes import Environment
from .workspace import Workspace

# An id's ranges [low, high).
Ranges = list[tuple[int, int]]

# The files and folders of /etc that the toolchain, CMake, Python, git,
# dpkg-query and apt-cache read; nothing else of it (no keys, no password
# hashes).
ETC = ("alternatives", "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "os-release", "passwd",
       "group", "nsswitch.conf", "localtime", "dpkg", "apt", "debian_version", "python3",
       "python3.11", "gitconfig", "environment")
# The merged /usr's links at the top, as Debian 12 has them.
TOP_LINKS = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")
READ_ONLY = ("/usr", "/var/lib/dpkg", "/var/lib/apt", "/var/cache/apt")
# The machine's own additions, first on the PATH and in CMake's search
# (its group, staff, may write it on many a Debian machine): hidden from
# the rebuild behind an empty folder when someone else may change it, so
# that no compiler another user put there stands in for the toolchain.
LOCAL = "/usr/local"
# What of the sandbox's own /proc stays read-only, whatever bubblewrap
# would leave writable.
PROC_READ_ONLY = ("/proc/sys", "/proc/sysrq-trigger")
# The ids a root verifier rebuilds as: windows of ids set aside for it,
# (first, how many). The first lies above every account, every usual range
# of subordinate ids and the ranges systemd hands to containers
# (0x80000 to 0x6FFFFFFF), below 2^31, and holds as many ids as the kernel
# holds process ids, so that verifiers running at once start at ids of
# their own; the second, the ids Debian keeps reserved (65000 to 65533),
# is for a machine (a container) whose user namespace maps only the first
# 65536 ids.
ID_WINDOWS = ((0x78000000, 1 << 22), (65000, 65534 - 65000))
# How many ids of a window are tried before the machine is refused.
IDS_TRIED = 4096
# The rebuild's part of the private folder.
FOLDER = ("rebuild",)
# What of a step's output is kept for its report: its last lines.
KEPT_OUTPUT = 64 << 10
# The limits each of the rebuild's processes is held to, set by prlimit
# before anything of the rebuild runs and inherited by all it starts: no
# file larger than 1 GiB (an honest build's largest is a few MB), at most
# 4096 processes of the rebuild's user (a build runs a few dozen; a fork
# bomb ends there, not at the machine's limit), and no core dump. Run as
# root, the rebuild's user is its own, so the count is the rebuild's
# alone; run by another user, the user's other processes count too.
LIMITS = (("fsize", 1 << 30), ("nproc", 4096), ("core", 0))


def rebuild_user(euid: int | None = None) -> tuple[int, int] | None:
    """(uid, gid) the rebuild runs as when the verifier runs as root; None
    otherwise: the same number for both, one that no account and no group
    of the machine has, that /etc/subuid and /etc/subgid hand out to no
    one, that this (user) namespace maps, and that no process of the
    machine runs as, by any of its user or group ids. Refuses
    (Kind.TOOLCHAIN) a machine with no such id free."""
    if (os.geteuid() if euid is None else euid) != 0:
        return None
    used = _ids_of_processes()
    mapped = [_mapped("/proc/self/uid_map"), _mapped("/proc/self/gid_map")]
    handed_out = _subordinate("/etc/subuid") + _subordinate("/etc/subgid")
    for first, count in ID_WINDOWS:
        start = os.getpid() % count
        for step in range(min(count, IDS_TRIED)):
            candidate = first + (start + step) % count
            if candidate in used or any(low <= candidate < high for low, high in handed_out):
                continue
            if not all(any(low <= candidate < high for low, high in ranges)
                       for ranges in mapped):
                continue
            if _has_name(pwd.getpwuid, candidate) or _has_name(grp.getgrgid, candidate):
                continue
            return candidate, candidate
    raise Refusal(Kind.TOOLCHAIN, "the verifier runs as root, and the rebuild is run as a "
                                  "user of its own, but no user id is free for it here")


def _has_name(lookup: Callable[[int], object], number: int) -> bool:
    try:
        lookup(number)
        return True
    except KeyError:
        return False


def _mapped(path: str) -> Ranges:
    """The ranges of ids [low, high) a user namespace's map gives; every id
    when the file is not there."""
    try:
        with open(path, encoding="ascii") as file:
            lines = file.read().splitlines()
    except OSError:
        return [(0, 1 << 32)]
    ranges = []
    for line in lines:
        fields = line.split()
        if len(fields) == 3 and all(field.isdigit() for field in fields):
            ranges.append((int(fields[0]), int(fields[0]) + int(fields[2])))
    return ranges


def _subordinate(path: str) -> Ranges:
    """The ranges of ids [low, high) a subordinate ids file hands out."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            lines = file.read().splitlines()
    except OSError:
        return []
    ranges = []
    for line in lines:
        fields = line.split(":")
        if len(fields) == 3 and fields[1].isdigit() and fields[2].isdigit():
            ranges.append((int(fields[1]), int(fields[1]) + int(fields[2])))
    return ranges


def _ids_of_processes() -> set[int]:
    """Every user and group id some process of the machine runs as (real,
    effective, saved, file system, and its groups)."""
    used: set[int] = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as file:
                for line in file:
                    if line.startswith(("Uid:", "Gid:", "Groups:")):
                        used.update(int(field) for field in line.split()[1:]
                                    if field.isdigit())
        except OSError:
            continue
    return used


def processes_of(uid: int) -> list[int]:
    """The process ids of the machine that run as `uid` (by any of their
    user ids), but those already ended that their parent has not yet
    waited for, which run nothing."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as file:
                fields = dict(line.split(":", 1) for line in file if ":" in line)
        except OSError:
            continue
        if str(uid) in fields.get("Uid", "").split() and \
                not fields.get("State", "").split()[:1] == ["Z"]:
            found.append(int(pid))
    return found


class Sandbox:
    """Runs the rebuild's commands confined, with its part of `workspace`
    as the only folder it may write in; or, when `confined` is false,
    as they are. Either way never as root."""

    def __init__(self, workspace: Workspace, confined: bool = True) -> None:
        self.workspace = workspace
        self.confined = confined
        self.user = rebuild_user()
        self.limit = [_find("prlimit", "prlimit (util-linux) is needed to limit the rebuild"),
                      *(f"--{name}={value}" for name, value in LIMITS), "--"]
        self.drop: list[str] = []
        if self.user is not None:
            uid, gid = self.user
            self.drop = [_find("setpriv", "setpriv (util-linux) is needed to run the rebuild "
                                          "without root"),
                         f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                         "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]
            blocked = closed_to(os.path.dirname(workspace.path), uid, gid)
            if blocked:
                raise Refusal(Kind.USAGE, f"the rebuild runs as a user of its own (uid {uid}), "
                                          f"who may not pass through {shown(blocked)} to the "
                                          "private folder; give --work-in a folder every user "
                                          "may pass through, such as /tmp")
            workspace.share(gid)
        # The made root that stands in for the system, once made (use_root).
        self.root: str | None = None
        self.folder = workspace.make(list(FOLDER))
        self.descriptor = workspace.open_folder(list(FOLDER))
        if confined:
            self.bwrap = _find("bwrap", "bwrap (Debian's bubblewrap) is needed to confine the "
                                        "rebuild; install it, or give --no-sandbox to rebuild "
                                        "unconfined")
            try:
                probe = processes.run(self.wrap(["/bin/true"]),
                                      processes.fixed_environment("/"),
                                      pass_fds=(self.descriptor,), timeout=60)
            finally:
                self.end_leftovers()
            if probe.returncode != 0:
                raise Refusal(Kind.TOOLCHAIN, "this machine cannot make the rebuild's sandbox "
                              f"({_first_line(probe.stderr)}); give --no-sandbox to rebuild "
                              "unconfined")

    @property
    def parts(self) -> list[str]:
        """Where the rebuild's folder is in the private folder."""
        return list(FOLDER)

    def writable(self, name: str) -> str:
        """A new folder in the rebuild's, which the rebuild may write: its
        user's. Gives its path."""
        return self.workspace.make([*FOLDER, name], owner=self.user)

    def use_root(self, root: str) -> None:
        """From now on the rebuild's system is the made root `root` (a
        folder of the verifier's, which toolroot.make filled), not this
        machine's."""
        if not self.confined:
            raise Refusal(Kind.USAGE, "a toolchain made from the packages is used only in the "
                                      "sandbox: give no --no-sandbox with it")
        self.root = root

    def find(self, program: str) -> str:
        """The program as the rebuild finds it: on the fixed PATH of this
        machine, or of the made root."""
        if self.root is None:
            return processes.find(program)
        found = toolroot.find(self.root, program)
        if found is None:
            raise Refusal(Kind.TOOLCHAIN, f"{program} is not on {processes.PATH} of the "
                                          "toolchain made from the packages")
        return found

    def has(self, program: str) -> bool:
        try:
            self.find(program)
            return True
        except Refusal:
            return False

    def as_its_user(self, command: Sequence[str]) -> list[str]:
        """`command` unconfined, as the rebuild's user and within its
        limits: for what the verifier runs on the rebuild's behalf."""
        return self.limit + self.drop + list(command)

    def wrap(self, command: Sequence[str]) -> list[str]:
        if not self.confined:
            return self.as_its_user(command)
        arguments = [self.bwrap, "--unshare-all", "--die-with-parent", "--new-session",
                     "--cap-drop", "ALL"]
        if self.root is not None:
            arguments += self._made_system(self.root)
        else:
            arguments += self._system()
        arguments += ["--proc", "/proc"]
        for path in PROC_READ_ONLY:
            arguments += ["--ro-bind-try", path, path]
        arguments += ["--dev", "/dev", "--tmpfs", "/tmp",
                      "--bind-fd", str(self.descriptor), self.folder, "--chdir", self.folder,
                      # Last, once every mount point is made: the sandbox's own
                      # root (where /etc's files are mounted) takes no new file.
                      "--remount-ro", "/", "--"]
        return self.limit + self.drop + arguments + list(command)

    def _system(self) -> list[str]:
        """This machine's system, read-only: /usr and its links, the few
        files of /etc a build reads, the package database and index."""
        arguments = []
        for folder in READ_ONLY:
            arguments += ["--ro-bind-try", folder, folder]
        if local_is_shared():
            arguments += ["--tmpfs", LOCAL, "--remount-ro", LOCAL]
        for name in TOP_LINKS:
            path = "/" + name
            if os.path.islink(path):
                arguments += ["--symlink", os.readlink(path), path]
            elif os.path.isdir(path):
                arguments += ["--ro-bind", path, path]
        for name in ETC:
            arguments += ["--ro-bind-try", "/etc/" + name, "/etc/" + name]
        return arguments

    @staticmethod
    def _made_system(root: str) -> list[str]:
        """The made root `root` as the system, read-only: its /usr, /etc and
        /var, and the links beside /usr that it holds (made by the verifier)."""
        arguments = []
        for folder in ("usr", "etc", "var"):
            arguments += ["--ro-bind", os.path.join(root, folder), "/" + folder]
        for name in TOP_LINKS:
            path = os.path.join(root, name)
            if os.path.islink(path):
                arguments += ["--symlink", os.readlink(path), "/" + name]
        return arguments

    def run(self, command: Sequence[str], environment: Environment,
            timeout: float) -> tuple[int, str]:
        """Runs `command` confined, within `timeout` seconds; gives (its
        exit status, the last KEPT_OUTPUT bytes of its output)."""
        self.workspace.check()
        try:
            return processes.run_bounded(self.wrap(command), environment, timeout=timeout,
                                         keep=KEPT_OUTPUT, what="the rebuild",
                                         pass_fds=(self.descriptor,))
        finally:
            self.end_leftovers()

    def end_leftovers(self) -> None:
        """Ends every process of the rebuild's own user, when the verifier
        is root: what a step started in a session of its own, or left
        behind unconfined, ends with it. A process sends the signal to
        every process its user may signal (kill(-1)), which is exactly
        the rebuild's user's own and those of the namespaces it made."""
        if self.user is None:
            return
        uid, gid = self.user
        for _ in range(100):
            if not processes_of(uid):
                return
            processes.kill_all_as(uid, gid)
            time.sleep(0.05)
        raise Refusal(Kind.TOOLCHAIN, f"the processes of the rebuild's user (uid {uid}) "
                                      "could not be ended")


def local_is_shared() -> bool:
    """Whether someone other than root and this user may change /usr/local
    or a folder of it on the PATH."""
    folders = [LOCAL] + [folder for folder in processes.PATH.split(":")
                         if folder.startswith(LOCAL + "/")]
    return any(os.path.isdir(folder) and processes.changeable_by_others(folder)
               for folder in folders)


def closed_to(folder: str, uid: int, gid: int) -> str | None:
    """The first folder from `folder` up to the root that the user `uid`
    of group `gid` may not pass through, or None."""
    current = folder
    while True:
        seen = os.stat(current)
        if seen.st_uid == uid:
            passes = seen.st_mode & stat.S_IXUSR
        elif seen.st_gid == gid:
            passes = seen.st_mode & stat.S_IXGRP
        else:
            passes = seen.st_mode & stat.S_IXOTH
        if not passes:
            return current
        parent = os.path.dirname(current)
        if parent == current:
            return None
        current = parent


def _find(program: str, why: str) -> str:
    try:
        return processes.find(program)
    except Refusal:
        raise Refusal(Kind.TOOLCHAIN, why) from None


def _first_line(text: str | None) -> str:
    lines = [line for line in (text or "").splitlines() if line.strip()]
    return lines[0][:200] if lines else "no reason given"
