"""The verifier's private folder, held by what it is, not by its name.

The folder is made by the verifier (mode 0700, empty) inside a parent that
nobody but its owner (or root) can change: a parent, or any folder above
it, that someone else could write without the sticky bit is refused, since
whoever can write there can rename the verifier's folder away and put one
of their own under its name. The folder is then held open. Before each
step that trusts what it holds, `check()` makes sure that its name still
leads to the folder that was made (the same device and inode, the
verifier's owner, its mode), and so does every folder made in it with
`make()` (the same inode, its owner, its mode); the rebuild's sandbox
mounts its part through a held descriptor, not through its name; and at
the end only what the held folder holds is removed.

A verifier run as root rebuilds as an unprivileged user (sandbox.py): the
folder is then opened to that user's group for passing through only (mode
0710, `share()`), so that the rebuild reaches its own part by name and
nothing else of the folder, and the folders the rebuild writes are made
that user's (`make(owner=...)`), mode 0700. Nothing else of the folder
becomes the rebuild's: it can write where it was handed a folder, and
nowhere above.
"""
import os
import stat
import tempfile
from collections.abc import Sequence

from .display import shown
from .errors import Kind, Refusal

PREFIX = "verify-release-"
# What a folder made in it is held by: (device, inode, owner, mode).
Identity = tuple[int, int, int, int]


def unsafe_folder(path: str) -> str | None:
    """Why the folder `path` (absolute, links resolved) is not a safe place
    to make the private folder in, or None."""
    me = os.geteuid()
    current = path
    while True:
        try:
            seen = os.lstat(current)
        except OSError as error:
            return f"{shown(current)} cannot be read: {error.strerror or error}"
        if not stat.S_ISDIR(seen.st_mode):
            return f"{shown(current)} is not a folder"
        if seen.st_uid not in (0, me):
            return f"{shown(current)} belongs to someone else (user {seen.st_uid})"
        if seen.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not seen.st_mode & stat.S_ISVTX:
            return (f"{shown(current)} may be written by others, and has no sticky bit: "
                    "they could put a folder of their own in place of the verifier's")
        parent = os.path.dirname(current)
        if parent == current:
            return None
        current = parent


class Workspace:
    """The private folder: `path` (absolute) and `descriptor` (held open)."""

    def __init__(self, parent: str | None = None) -> None:
        parent = os.path.realpath(parent if parent is not None else tempfile.gettempdir())
        if not os.path.isdir(parent):
            raise Refusal(Kind.USAGE, f"the work folder's parent {shown(parent)} is not a "
                                      "folder")
        problem = unsafe_folder(parent)
        if problem:
            raise Refusal(Kind.USAGE, f"no private folder is made there: {problem}")
        try:
            self.path = tempfile.mkdtemp(prefix=PREFIX, dir=parent)
        except OSError as error:
            raise Refusal(Kind.USAGE, f"no private folder can be made in {shown(parent)}: "
                                      f"{error.strerror or error}") from None
        self.descriptor = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        held = os.fstat(self.descriptor)
        self._identity = (held.st_dev, held.st_ino)
        self._mode, self._group = 0o700, held.st_gid
        # Folders made in it, by their parts.
        self._made: dict[tuple[str, ...], Identity] = {}
        self._held: list[int] = []
        self.check()

    def share(self, group: int) -> None:
        """Lets `group` pass through the folder (mode 0710), and no more:
        it can reach what it is handed by name, and list nothing."""
        os.fchown(self.descriptor, -1, group)
        os.fchmod(self.descriptor, 0o710)
        self._mode, self._group = 0o710, group
        self.check()

    def make(self, parts: Sequence[str], owner: tuple[int, int] | None = None) -> str:
        """Makes the folder at `parts` inside the held folder, new: the
        verifier's own, mode 0755, or with `owner` (uid, gid), that user's,
        mode 0700. Gives its path; `check()` holds it from then on."""
        descriptor = self._open_parent(parts)
        try:
            os.mkdir(parts[-1], 0o700, dir_fd=descriptor)
            made = os.open(parts[-1], os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW,
                           dir_fd=descriptor)
        finally:
            if descriptor != self.descriptor:
                os.close(descriptor)
        try:
            if owner is not None:
                os.fchown(made, *owner)
            else:
                os.fchmod(made, 0o755)
            seen = os.fstat(made)
        finally:
            os.close(made)
        self._made[tuple(parts)] = (seen.st_dev, seen.st_ino, seen.st_uid,
                                    stat.S_IMODE(seen.st_mode))
        return os.path.join(self.path, *parts)

    def open_folder(self, parts: Sequence[str]) -> int:
        """A descriptor of the folder at `parts`, reached without following
        links, held until the folder is removed."""
        descriptor = self._open_parent(parts)
        try:
            held = os.open(parts[-1], os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW,
                           dir_fd=descriptor)
        finally:
            if descriptor != self.descriptor:
                os.close(descriptor)
        self._held.append(held)
        return held

    def _open_parent(self, parts: Sequence[str]) -> int:
        descriptor = self.descriptor
        for part in parts[:-1]:
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=descriptor)
            if descriptor != self.descriptor:
                os.close(descriptor)
            descriptor = inner
        return descriptor

    def check(self) -> None:
        """Refuses (Kind.WORK) when the folder's name no longer leads to the
        folder that was made, or the folder is no longer private."""
        try:
            seen = os.lstat(self.path)
        except OSError:
            seen = None
        held = os.fstat(self.descriptor)
        if (seen is None or (seen.st_dev, seen.st_ino) != self._identity or
                (held.st_dev, held.st_ino) != self._identity or
                held.st_uid != os.geteuid() or stat.S_IMODE(held.st_mode) != self._mode or
                held.st_gid != self._group or
                any(self._now(parts) != made for parts, made in self._made.items())):
            raise Refusal(Kind.WORK, f"the private folder {shown(self.path)} was replaced or "
                                     "opened to others while the verifier worked; nothing "
                                     "in it is trusted")

    def _now(self, parts: Sequence[str]) -> Identity | None:
        """(device, inode, owner, mode) of what is at `parts` now, or None."""
        try:
            descriptor = self._open_parent(parts)
        except OSError:
            return None
        try:
            seen = os.stat(parts[-1], dir_fd=descriptor, follow_symlinks=False)
        except OSError:
            return None
        finally:
            if descriptor != self.descriptor:
                os.close(descriptor)
        if not stat.S_ISDIR(seen.st_mode):
            return None
        return seen.st_dev, seen.st_ino, seen.st_uid, stat.S_IMODE(seen.st_mode)

    def read(self, parts: Sequence[str], limit: int, what: str, kind: Kind) -> bytes:
        """The bytes of the regular file at `parts` inside the held folder,
        at most `limit` of them, reached without following any link."""
        descriptors = [self.descriptor]
        try:
            for index, part in enumerate(parts):
                last = index == len(parts) - 1
                flags = os.O_RDONLY | os.O_NOFOLLOW | (os.O_NONBLOCK if last else os.O_DIRECTORY)
                descriptors.append(os.open(part, flags, dir_fd=descriptors[-1]))
            if not stat.S_ISREG(os.fstat(descriptors[-1]).st_mode):
                raise Refusal(kind, f"{what} is not a regular file")
            with os.fdopen(os.dup(descriptors[-1]), "rb") as file:
                data = file.read(limit + 1)
        except OSError as error:
            raise Refusal(kind, f"{what} cannot be read: {error.strerror or error}") from None
        finally:
            for descriptor in descriptors[1:]:
                os.close(descriptor)
        if len(data) > limit:
            raise Refusal(kind, f"{what} is larger than {limit} bytes")
        return data

    def remove(self) -> None:
        """Removes what the held folder holds, and the folder itself if its
        name still leads to it; never anything that was put in its place."""
        try:
            for entry in os.listdir(self.descriptor):
                try:
                    kind = os.stat(entry, dir_fd=self.descriptor, follow_symlinks=False)
                    if stat.S_ISDIR(kind.st_mode):
                        remove_folder(self.descriptor, entry)
                    else:
                        os.unlink(entry, dir_fd=self.descriptor)
                except OSError:
                    pass
            # What was made in it is gone: only the folder itself is held now.
            self._made.clear()
            try:
                self.check()
                os.rmdir(self.path)
            except (Refusal, OSError):
                pass
        finally:
            for descriptor in self._held + [self.descriptor]:
                os.close(descriptor)


_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW


def remove_folder(parent: int, name: str) -> None:
    """Removes the folder `name` of the held folder `parent` and all it
    holds, never through a link, and without recursion or a descriptor
    held per level: the rebuild may leave a folder deeper than either
    goes. The walk remembers each folder it went down into by name and
    the identity of the one it came from, and goes back up only into
    that one; should a folder have been moved meanwhile, what is left is
    left where it is."""
    try:
        current = os.open(name, _FOLDER, dir_fd=parent)
    except OSError:
        return
    held = os.fstat(parent)
    trail = [(name, (held.st_dev, held.st_ino))]
    try:
        while True:
            _open_to_its_owner(current)
            below = None
            with os.scandir(current) as entries:
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        below = entry.name
                        break
                    try:
                        os.unlink(entry.name, dir_fd=current)
                    except OSError:
                        pass
            if below is not None:
                try:
                    inner = os.open(below, _FOLDER, dir_fd=current)
                except PermissionError:
                    # One its own user may not read: opened to its owner,
                    # once (a link put in its place meanwhile is refused
                    # by the open that follows).
                    os.chmod(below, 0o700, dir_fd=current)
                    inner = os.open(below, _FOLDER, dir_fd=current)
                here = os.fstat(current)
                os.close(current)
                current = inner
                trail.append((below, (here.st_dev, here.st_ino)))
                continue
            done, came_from = trail.pop()
            if not trail:
                break
            up = os.open("..", _FOLDER, dir_fd=current)
            os.close(current)
            current = up
            seen = os.fstat(current)
            if (seen.st_dev, seen.st_ino) != came_from:
                return
            os.rmdir(done, dir_fd=current)
    except OSError:
        return
    finally:
        os.close(current)
    # The folder named is empty, and no longer held.
    try:
        os.rmdir(done, dir_fd=parent)
    except OSError:
        pass


def _open_to_its_owner(descriptor: int) -> None:
    """A folder being removed, opened to its owner, so that what it holds
    can be: the rebuild may have left one that its own user could not
    write or enter."""
    try:
        seen = os.fstat(descriptor)
        if stat.S_IMODE(seen.st_mode) & 0o700 != 0o700:
            os.fchmod(descriptor, stat.S_IMODE(seen.st_mode) | 0o700)
    except OSError:
        pass
