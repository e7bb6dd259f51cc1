"""The rebuild, confined: the commit's CMake code, its compilers and its
evidence writer run in a bubblewrap sandbox, even for a commit the user
trusts, and never as root.

The rebuild's user. A verifier run as root would make bubblewrap map the
sandbox's root to the host's, and a user namespace does not cover
everything (the kernel's settings under /proc/sys answer to the host's
root). So when the verifier is root, the rebuild runs as the user
`nobody` and its group: `setpriv` (util-linux) sets the real, effective
and saved ids, clears the supplementary groups, every capability set and
the bounding set, and forbids gaining privilege (no_new_privs), before
bubblewrap starts; whatever the sandbox does, its processes are nobody on
the host. Run by any other user, the rebuild is that user, as the user's
own programs are.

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

Where no sandbox can be made, the rebuild is refused unless the user said
--no-sandbox; the verdict then says that it ran unconfined, and a verifier
run as root still rebuilds as nobody.
"""
import os
import pwd
import stat

from . import processes
from .display import shown
from .errors import Kind, Refusal

# The files and folders of /etc that the toolchain, CMake, Python, git,
# dpkg-query and apt-cache read; nothing else of it (no keys, no password
# hashes).
ETC = ("alternatives", "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "os-release", "passwd",
       "group", "nsswitch.conf", "localtime", "dpkg", "apt", "debian_version", "python3",
       "python3.11", "gitconfig", "environment")
# The merged /usr's links at the top, as Debian 12 has them.
TOP_LINKS = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")
READ_ONLY = ("/usr", "/var/lib/dpkg", "/var/lib/apt", "/var/cache/apt")
# What of the sandbox's own /proc stays read-only, whatever bubblewrap
# would leave writable.
PROC_READ_ONLY = ("/proc/sys", "/proc/sysrq-trigger")
# The user a root verifier rebuilds as.
REBUILD_USER = "nobody"
# The rebuild's part of the private folder.
FOLDER = ("rebuild",)
# What of a step's output is kept for its report: its last lines.
KEPT_OUTPUT = 64 << 10


def rebuild_user(euid=None):
    """(uid, gid) the rebuild runs as when the verifier runs as root; None
    otherwise. Refuses (Kind.TOOLCHAIN) a machine whose user database has
    no unprivileged `nobody`."""
    if (os.geteuid() if euid is None else euid) != 0:
        return None
    try:
        user = pwd.getpwnam(REBUILD_USER)
    except KeyError:
        user = None
    if user is None or user.pw_uid == 0 or user.pw_gid == 0:
        raise Refusal(Kind.TOOLCHAIN, f"the verifier runs as root, and the rebuild is run as "
                                      f"the unprivileged user {REBUILD_USER}, which this "
                                      "machine does not have")
    return user.pw_uid, user.pw_gid


class Sandbox:
    """Runs the rebuild's commands confined, with its part of `workspace`
    as the only folder it may write in; or, when `confined` is false,
    as they are. Either way never as root."""

    def __init__(self, workspace, confined=True):
        self.workspace = workspace
        self.confined = confined
        self.user = rebuild_user()
        self.drop = []
        if self.user is not None:
            uid, gid = self.user
            self.drop = [_find("setpriv", "setpriv (util-linux) is needed to run the rebuild "
                                          "without root"),
                         f"--reuid={uid}", f"--regid={gid}", "--clear-groups",
                         "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]
            blocked = closed_to(os.path.dirname(workspace.path), uid, gid)
            if blocked:
                raise Refusal(Kind.USAGE, f"the rebuild runs as the user {REBUILD_USER}, who "
                                          f"may not pass through {shown(blocked)} to the "
                                          "private folder; give --work-in a folder every user "
                                          "may pass through, such as /tmp")
            workspace.share(gid)
        self.folder = workspace.make(list(FOLDER))
        self.descriptor = workspace.open_folder(list(FOLDER))
        if confined:
            self.bwrap = _find("bwrap", "bwrap (Debian's bubblewrap) is needed to confine the "
                                        "rebuild; install it, or give --no-sandbox to rebuild "
                                        "unconfined")
            probe = processes.run(self.wrap(["/bin/true"]), processes.fixed_environment("/"),
                                  pass_fds=(self.descriptor,), timeout=60)
            if probe.returncode != 0:
                raise Refusal(Kind.TOOLCHAIN, "this machine cannot make the rebuild's sandbox "
                              f"({_first_line(probe.stderr)}); give --no-sandbox to rebuild "
                              "unconfined")

    @property
    def parts(self):
        """Where the rebuild's folder is in the private folder."""
        return list(FOLDER)

    def writable(self, name):
        """A new folder in the rebuild's, which the rebuild may write: its
        user's. Gives its path."""
        return self.workspace.make([*FOLDER, name], owner=self.user)

    def wrap(self, command):
        if not self.confined:
            return self.drop + list(command)
        arguments = [self.bwrap, "--unshare-all", "--die-with-parent", "--new-session",
                     "--cap-drop", "ALL"]
        for folder in READ_ONLY:
            arguments += ["--ro-bind-try", folder, folder]
        for name in TOP_LINKS:
            path = "/" + name
            if os.path.islink(path):
                arguments += ["--symlink", os.readlink(path), path]
            elif os.path.isdir(path):
                arguments += ["--ro-bind", path, path]
        for name in ETC:
            arguments += ["--ro-bind-try", "/etc/" + name, "/etc/" + name]
        arguments += ["--proc", "/proc"]
        for path in PROC_READ_ONLY:
            arguments += ["--ro-bind-try", path, path]
        arguments += ["--dev", "/dev", "--tmpfs", "/tmp",
                      "--bind-fd", str(self.descriptor), self.folder, "--chdir", self.folder,
                      # Last, once every mount point is made: the sandbox's own
                      # root (where /etc's files are mounted) takes no new file.
                      "--remount-ro", "/", "--"]
        return self.drop + arguments + list(command)

    def run(self, command, environment, timeout):
        """Runs `command` confined, within `timeout` seconds; gives (its
        exit status, the last KEPT_OUTPUT bytes of its output)."""
        self.workspace.check()
        return processes.run_bounded(self.wrap(command), environment, timeout=timeout,
                                     keep=KEPT_OUTPUT, what="the rebuild",
                                     pass_fds=(self.descriptor,))


def closed_to(folder, uid, gid):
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


def _find(program, why):
    try:
        return processes.find(program)
    except Refusal:
        raise Refusal(Kind.TOOLCHAIN, why) from None


def _first_line(text):
    lines = [line for line in (text or "").splitlines() if line.strip()]
    return lines[0][:200] if lines else "no reason given"
