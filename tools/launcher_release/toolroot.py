"""The toolchain made from the evidence: a root of the verifier's own, in
its private folder, unpacked from exactly the Debian packages the
provenance names, each .deb checked by its digest before anything of it
is unpacked; the rebuild's sandbox then has it as its /usr (sandbox.py),
and nothing of the machine's own toolchain.

Who vouches for a .deb. The digests in the provenance are the release's,
so the attacker's unless an envelope the user's certificate verified
holds them: a .deb is never taken on them alone from a place the
attacker may answer for.
  - From a folder the user names (an apt cache, a mirror's copy): the
    user's file, as trusted as --icon, taken only when its SHA-256 is the
    one the provenance records. It is looked up by its exact names: its
    path in the archive under the folder, that path's file name, or the
    name apt gives it in its cache (the epoch's ":" as "%3a").
  - From an archive the user names (a Debian mirror, or a snapshot of the
    archive): only when Debian's signed index lists it
    (debian_archive.py) with the name, version, architecture, file and
    SHA-256 the provenance records, and the download is that file.
  - A package the provenance records no digest of is refused, unless the
    user accepts it by name (--accept-no-digest); from an archive it is
    then still taken only as Debian's index lists it, from a folder by
    its name alone, and the verdict says so.

A folder's file of the package's name whose digest is not the
provenance's is refused at once: the next folder or archive is not
tried. Every package must be of ARCHITECTURES, those this machine runs.

Then, and only then, each .deb's control data is read, within
MAX_CONTROL_TAR_BYTES as it comes, and must name the package the
provenance names; the bytes of each one's data, as dpkg-deb gives its
tar, are counted within MAX_UNPACKED_BYTES in all (a package's
Installed-Size is its own word); each .deb is unpacked by `dpkg-deb -x`,
which runs no package script, as the rebuild's user when the verifier is
root, held to the rebuild's limits, into a folder of that user's; the
verifier moves what each holds into the root (what a package puts in
/bin, /sbin or /lib* goes into /usr, as Debian 12's merged /usr has it;
a package's own link there, bin -> usr/bin, is the root's already),
never through a link, and refuses, naming the package, two packages that
put different files at one path, one that holds a link or a file where
the root has a folder, and a file name with a line break; and every file
of the root is made the verifier's, readable, with no set-id bit. The verifier
itself never follows a link of the tree (`find` resolves one inside the
root).

What no package holds, the verifier writes from the checked .debs
themselves: dpkg's database (a `status` stanza from each control file
and each package's list of files), so that `dpkg-query` answers who
installed a file and at which version; apt's index of them (each
package's file and SHA-256), so that `apt-cache show` gives the rebuild's
evidence the same digests; /etc/os-release with the provenance's
codename; and a passwd and a group of root alone.
"""
import concurrent.futures
import errno
import hashlib
import io
import os
import stat
import tarfile
import threading
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, BinaryIO, Dict, Iterable, List, Optional, Sequence, Tuple

from . import debian_archive, processes
from .claims import DebianPackage, Statement
from .display import shown
from .errors import Kind, Refusal

if TYPE_CHECKING:
    from .sandbox import Sandbox
    from .workspace import Workspace

# Bounds no build of this project comes near (80 packages, 213 MB of
# .debs, 1.2 GB unpacked, in 2025).
MAX_PACKAGES = 200
MAX_DEB_BYTES = 512 << 20
MAX_DEBS_BYTES = 2 << 30
MAX_UNPACKED_BYTES = 8 << 30
MAX_CONTROL_BYTES = 1 << 20
MAX_CONTROL_TAR_BYTES = 16 << 20
UNPACK_SECONDS = 600
# The architectures of the packages a toolchain is made of: this
# machine's, and those for every machine.
ARCHITECTURES = ("amd64", "all")
# The top folders that Debian 12's merged /usr makes links into /usr.
MERGED = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")
# The toolchain's part of the private folder: the verifier's, never the
# rebuild's.
FOLDER = ("toolchain",)
# Where the made index says it comes from (a source no one fetches).
INDEX_SOURCE = "deb [trusted=yes] file:/var/lib/apt/made ./\n"
INDEX_LIST = "_var_lib_apt_made_._Packages"
_CHUNK = 1 << 20
_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW


@dataclass(frozen=True)
class Sources:
    """Where the user lets .debs come from, and what else they accept."""
    folders: Tuple[str, ...] = ()
    archives: Tuple[Tuple[str, Tuple[str, ...]], ...] = ()    # (address, suites or ())
    keyring: str = debian_archive.DEFAULT_KEYRING
    accepted: Tuple[str, ...] = ()                           # packages taken without a digest

    @property
    def named(self) -> bool:
        return bool(self.folders or self.archives)


@dataclass
class Taken:
    """A .deb taken and checked, copied into the private folder."""
    package: DebianPackage
    path: str
    sha256: str
    deb_file: Optional[str]             # its path in the archive, when known
    origin: str                         # where it came from, for the verdict
    checked: bool                       # whether a digest vouched for it
    archive: bool = False               # whether an archive's signed index listed it


@dataclass
class Made:
    """The made root and what the verdict says of it."""
    root: str
    taken: List[Taken]
    notes: List[str] = field(default_factory=list)

    def said(self) -> str:
        """Where the packages came from, as one sentence's end."""
        counts: Dict[str, int] = {}
        for taken in self.taken:
            counts[taken.origin] = counts.get(taken.origin, 0) + 1
        return "; ".join(f"{count} from {origin}" for origin, count in counts.items())


def _label(package: DebianPackage) -> str:
    return f"package {shown(package.name)} {shown(package.version)} ({package.architecture})"


def make(statement: Statement, sources: Sources, workspace: "Workspace",
         confinement: "Sandbox") -> Made:
    """The root made from the statement's packages, in the toolchain's
    part of `workspace` (a workspace.Workspace), unpacked as
    `confinement`'s user (a sandbox.Sandbox). Refuses (Kind.TOOLCHAIN),
    naming the package, one missing, one whose digest does not hold, one
    with no digest the user did not accept, or a bound passed; nothing is
    unpacked before every .deb is checked."""
    packages = list(statement.debian_packages)
    if not packages:
        raise Refusal(Kind.TOOLCHAIN, "the provenance names no Debian package to make the "
                                      "toolchain from")
    if len(packages) > MAX_PACKAGES:
        raise Refusal(Kind.TOOLCHAIN, f"the provenance names {len(packages)} packages, more "
                                      f"than the {MAX_PACKAGES} a toolchain is made from")
    for package in packages:
        if package.sha256 is None and package.name not in sources.accepted:
            raise Refusal(Kind.TOOLCHAIN, f"{_label(package)} has no digest in the provenance "
                                          f"({shown(package.no_digest or '')}); it is not "
                                          "taken unless you accept it with --accept-no-digest "
                                          f"{package.name}")
    for package in packages:
        if package.architecture not in ARCHITECTURES:
            raise Refusal(Kind.TOOLCHAIN, f"{_label(package)} is of the architecture "
                                          f"{shown(package.architecture)}: a toolchain is made "
                                          f"of {' and '.join(ARCHITECTURES)} packages alone, "
                                          "which this machine runs")
    codename = _codename(packages)
    folder = workspace.make(list(FOLDER))
    debs = workspace.make([*FOLDER, "debs"])
    taken, notes = gather(packages, sources, codename, debs, os.path.join(folder, "index"))
    notes += [f"{_label(item.package)} has no digest in the provenance; taken, as you accepted "
             f"it, from {item.origin}" +
             ("" if item.checked else " by its name alone, unchecked") for item in taken
             if item.package.sha256 is None]
    workspace.check()
    controls = [_control(item, confinement) for item in taken]
    measure(taken, confinement)
    root = workspace.make([*FOLDER, "root"])
    lists = unpack(taken, workspace, confinement, root)
    try:
        write_database(root, taken, controls, lists)
        write_system(root, codename)
    except OSError as error:
        raise Refusal(Kind.TOOLCHAIN, "the toolchain's root cannot be made: "
                                      f"{shown(error.strerror or str(error))} "
                                      f"({shown(str(error.filename))})") from None
    _sanitise(root)
    for role, name in statement.unpackaged_files:
        notes.append(f"The provenance names the file {shown(name)} ({role}), which no package "
                     "holds: the made toolchain does not have it.")
    return Made(root, taken, notes)


def _codename(packages: Sequence[DebianPackage]) -> Optional[str]:
    names = {package.distribution for package in packages if package.distribution}
    if len(names) > 1:
        raise Refusal(Kind.TOOLCHAIN, "the provenance names packages of several "
                                      "distributions: " + ", ".join(map(shown, sorted(names))))
    return names.pop() if names else None


def archives_of(sources: Sources, codename: Optional[str]) -> List[debian_archive.Archive]:
    """The archives, each with its suites: those the user named, else the
    defaults for the provenance's codename."""
    archives = []
    for address, suites in sources.archives:
        if not suites:
            if codename is None:
                raise Refusal(Kind.USAGE, f"the provenance names no distribution; give the "
                                          f"suites to read of {shown(address)}")
            if not debian_archive.SUITE.fullmatch(codename):
                raise Refusal(Kind.TOOLCHAIN, f"the provenance's distribution {shown(codename)} "
                                              "is not the name of a suite")
            suites = debian_archive.default_suites(address, codename)
        archives.append(debian_archive.Archive(address, tuple(suites)))
    return archives


# ------------------------------------------------------------------ taking

def folder_names(package: DebianPackage) -> List[str]:
    """The names a package's .deb is looked up by in a folder, exactly:
    its path in the archive, that path's file name, and apt's name for
    it in its cache."""
    names = []
    if package.deb_file:
        names += [package.deb_file, package.deb_file.rsplit("/", 1)[-1]]
    names.append(f"{package.name}_{package.version.replace(':', '%3a')}_"
                 f"{package.architecture}.deb")
    return list(dict.fromkeys(names))


def _open_in_folder(folder: str, name: str, package: DebianPackage) -> Optional[int]:
    """A descriptor of the regular file `name` of the user's folder, its
    last part no link; None when there is none."""
    path = os.path.join(folder, *name.split("/"))
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as error:
        why = "is not a regular file" if error.errno == errno.ELOOP else \
            f"cannot be read: {error.strerror or error}"
        raise Refusal(Kind.TOOLCHAIN, f"{_label(package)}: {shown(path)} {why}") from None
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        raise Refusal(Kind.TOOLCHAIN, f"{_label(package)}: {shown(path)} is not a regular file")
    return descriptor


class _Budget:
    """The bytes of .debs taken so far, within MAX_DEBS_BYTES."""

    def __init__(self) -> None:
        self.used = 0

    def take(self, size: int, package: DebianPackage) -> None:
        if size > MAX_DEB_BYTES:
            raise Refusal(Kind.TOOLCHAIN, f"the .deb of {_label(package)} is larger than "
                                          f"{MAX_DEB_BYTES} bytes")
        self.used += size
        if self.used > MAX_DEBS_BYTES:
            raise Refusal(Kind.TOOLCHAIN, f"the packages' .debs hold more than "
                                          f"{MAX_DEBS_BYTES} bytes")


def _copy(source: BinaryIO, destination: str, limit: int) -> Tuple[str, int]:
    """Copies a binary stream into a new file, at most `limit` bytes;
    gives the SHA-256 and the size of what was copied."""
    digest, size = hashlib.sha256(), 0
    with open(destination, "xb") as out:
        while True:
            chunk = source.read(min(_CHUNK, limit + 1 - size))
            if not chunk:
                break
            size += len(chunk)
            if size > limit:
                break
            digest.update(chunk)
            out.write(chunk)
    return digest.hexdigest(), size


def gather(packages: Sequence[DebianPackage], sources: Sources, codename: Optional[str],
           debs: str, scratch: str) -> Tuple[List[Taken], List[str]]:
    """Every package's .deb, copied into `debs` and checked: from the first
    folder that holds it, else from the first archive whose signed index
    lists it; and the notes of the indexes read. Nothing is unpacked
    here."""
    budget = _Budget()
    taken: Dict[int, Taken] = {}
    notes: List[str] = []
    for number, package in enumerate(packages):
        destination = os.path.join(debs, f"{number}.deb")
        for folder in sources.folders:
            found = _from_folder(package, folder, destination, budget)
            if found is not None:
                taken[number] = found
                break
    left = [number for number in range(len(packages)) if number not in taken]
    if left and sources.archives:
        os.makedirs(scratch, mode=0o700)
        fetched, notes = _from_archives([(number, packages[number]) for number in left],
                                        archives_of(sources, codename), sources.keyring, debs,
                                        scratch, budget)
        taken.update(fetched)
    for number, package in enumerate(packages):
        if number not in taken:
            where = [f"the folder {shown(folder)}" for folder in sources.folders] + \
                [f"Debian's index at {shown(address)}" for address, _ in sources.archives]
            raise Refusal(Kind.TOOLCHAIN, f"{_label(package)} is in none of "
                                          f"{', '.join(where)}")
    return [taken[number] for number in range(len(packages))], notes


def _from_folder(package: DebianPackage, folder: str, destination: str,
                 budget: _Budget) -> Optional[Taken]:
    for name in folder_names(package):
        descriptor = _open_in_folder(folder, name, package)
        if descriptor is None:
            continue
        with os.fdopen(descriptor, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            budget.take(size, package)
            digest, copied = _copy(file, destination, size)
        where = f"your folder {shown(folder)}"
        if package.sha256 is not None and (digest != package.sha256 or copied != size):
            raise Refusal(Kind.TOOLCHAIN, f"{_label(package)}: {shown(os.path.join(folder, name))}"
                                          f" is not the .deb the provenance names (its SHA-256 "
                                          f"is {digest}, the provenance's {package.sha256})")
        return Taken(package, destination, digest, package.deb_file, where,
                     checked=package.sha256 is not None)
    return None


def _from_archives(wanted: List[Tuple[int, DebianPackage]],
                   archives: List[debian_archive.Archive], keyring: str, debs: str,
                   scratch: str, budget: _Budget) -> Tuple[Dict[int, Taken], List[str]]:
    """The packages `wanted` that an archive's signed index lists, fetched
    and checked: the index's file, size and SHA-256 must be the
    provenance's (where it records them) and the download's; and the
    notes of the indexes read (one whose Valid-Until has passed)."""
    notes: List[str] = []
    reader = debian_archive.Reader(scratch, keyring)
    keys = {(package.name, package.version, package.architecture) for _, package in wanted}
    components = debian_archive.components_of(package.deb_file for _, package in wanted)
    # The index of the machine's architecture lists its "all" packages too.
    architectures = [ARCHITECTURES[0]]
    taken: Dict[int, Taken] = {}
    pending = list(wanted)
    for archive in archives:
        if not pending:
            break
        try:
            index = reader.read(archive, keys, components, architectures)
        except debian_archive.FetchFailed as failed:
            raise _unfetched(pending, failed) from None
        for number, package in list(pending):
            listed = index.listed.get((package.name, package.version, package.architecture))
            if listed is None:
                continue
            where = f"Debian's index at {shown(archive.address)}"
            if package.sha256 is not None and (listed.sha256 != package.sha256 or
                                               listed.file != package.deb_file):
                raise Refusal(Kind.TOOLCHAIN, f"{_label(package)}: {where} ({listed.suite}) "
                                              f"lists {shown(listed.file)} with the SHA-256 "
                                              f"{listed.sha256}, not the provenance's "
                                              f"{shown(package.deb_file or '')} "
                                              f"{package.sha256}")
            budget.take(listed.size, package)
            destination = os.path.join(debs, f"{number}.deb")
            hashed = debian_archive.HashingFile(destination)
            try:
                debian_archive.fetch(archive.url(listed.file), hashed, listed.size,
                                     f"the .deb {archive.url(listed.file)}")
            except debian_archive.FetchFailed as failed:
                if failed.larger:
                    raise Refusal(Kind.TOOLCHAIN, f"{_label(package)}: the .deb "
                                                  f"{archive.url(listed.file)} is not the one "
                                                  f"{where} lists (it is larger)") from None
                raise _unfetched(pending, failed) from None
            finally:
                hashed.close()
            if hashed.size != listed.size or hashed.hexdigest() != listed.sha256:
                raise Refusal(Kind.TOOLCHAIN, f"{_label(package)}: the .deb "
                                              f"{archive.url(listed.file)} is not the one "
                                              f"{where} lists (its size or SHA-256 differs)")
            keyed = ", ".join(index.signed[listed.suite][0]) or "a key of the keyring"
            taken[number] = Taken(package, destination, listed.sha256, listed.file,
                                  f"Debian's signed index at {shown(archive.address)} "
                                  f"(signed by {keyed})", checked=True, archive=True)
            pending.remove((number, package))
        for suite, (_, date, passed) in index.signed.items():
            if passed:
                notes.append(f"Debian's index of {shown(suite)} at {shown(archive.address)}, "
                              f"of {shown(date)}, was valid until {shown(passed)}: an old "
                              "index, as a snapshot's is")
    return taken, notes


def _unfetched(pending: List[Tuple[int, DebianPackage]],
               failed: debian_archive.FetchFailed) -> Refusal:
    first = pending[0][1]
    others = f" and {len(pending) - 1} other package{'s' if len(pending) > 2 else ''}" \
        if len(pending) > 1 else ""
    return Refusal(Kind.TOOLCHAIN, f"{_label(first)}{others} cannot be fetched: "
                                   f"{failed.what}: {failed.why}")


# ------------------------------------------------------------------ unpacking

def _control(item: Taken, confinement: "Sandbox") -> bytes:
    """A checked .deb's control file, which must name its package; read
    from dpkg-deb as it comes, and refused past MAX_CONTROL_TAR_BYTES."""
    result = processes.run_capped(confinement.as_its_user([processes.find("dpkg-deb"),
                                                           "--ctrl-tarfile", item.path]),
                                  processes.fixed_environment("/nonexistent"), timeout=120,
                                  limit=MAX_CONTROL_TAR_BYTES, what="dpkg-deb")
    confinement.end_leftovers()
    package = item.package
    if result.status is None:
        raise Refusal(Kind.TOOLCHAIN, f"the control data of the .deb of {_label(package)} "
                                      f"holds more than {MAX_CONTROL_TAR_BYTES} bytes")
    text = _member(result.output, "control") if result.status == 0 else None
    if not text:
        raise Refusal(Kind.TOOLCHAIN, f"the control data of the .deb of {_label(package)} "
                                      "cannot be read")
    fields = control_fields(text)
    if (fields.get("Package"), fields.get("Version"), fields.get("Architecture")) != (
            package.name, package.version, package.architecture):
        raise Refusal(Kind.TOOLCHAIN, f"the .deb taken for {_label(package)} is of "
                                      f"{shown(fields.get('Package', ''))} "
                                      f"{shown(fields.get('Version', ''))} "
                                      f"({shown(fields.get('Architecture', ''))})")
    if b"\n\n" in text.rstrip(b"\n"):
        raise Refusal(Kind.TOOLCHAIN, f"the control data of {_label(package)} holds more than "
                                      "one stanza")
    return text.rstrip(b"\n") + b"\n"


def measure(taken: Sequence[Taken], confinement: "Sandbox") -> None:
    """Refuses the packages when their data passes MAX_UNPACKED_BYTES,
    counted before any is unpacked: the bytes of each one's data as
    dpkg-deb gives its tar, which are more than unpacking it writes (a
    package's Installed-Size is its own word). Several are counted at
    once, each only to what is left of the bound when it starts; the
    package named is the one at which the count, in the provenance's
    order, passes the bound."""
    dpkg_deb = processes.find("dpkg-deb")
    environment = processes.fixed_environment("/nonexistent")
    lock = threading.Lock()
    counted = [0]

    def one(item: Taken) -> processes.Capped:
        with lock:
            left = MAX_UNPACKED_BYTES - counted[0]
        if left < 0:
            # The bound is passed already: the package that passed it is
            # named.
            return processes.Capped(0, b"", 0, "")
        result = processes.run_capped(confinement.as_its_user([dpkg_deb, "--fsys-tarfile",
                                                               item.path]),
                                      environment, timeout=UNPACK_SECONDS, limit=left,
                                      keep=False, errors=4096, what="dpkg-deb")
        with lock:
            counted[0] += result.size
        return result

    try:
        with concurrent.futures.ThreadPoolExecutor(_workers()) as pool:
            results = list(pool.map(one, taken))
    finally:
        confinement.end_leftovers()
    total = 0
    for item, result in zip(taken, results):
        total += result.size
        if result.status is None or total > MAX_UNPACKED_BYTES:
            raise Refusal(Kind.TOOLCHAIN, f"the packages' files hold more than the "
                                          f"{MAX_UNPACKED_BYTES} bytes a toolchain is made of "
                                          f"(counted to {_label(item.package)})")
        if result.status != 0:
            raise Refusal(Kind.TOOLCHAIN, f"the files of the .deb of {_label(item.package)} "
                                          f"cannot be read: {shown(result.errors.strip()[-300:])}")


def _workers() -> int:
    """One dpkg-deb a core this process may run on, at most eight."""
    return max(1, min(8, len(os.sched_getaffinity(0))))


def _member(data: bytes, name: str) -> Optional[bytes]:
    """The regular file `name` of a tar archive in memory (./name or
    name), within MAX_CONTROL_BYTES; None when there is none."""
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as archive:
            for member in archive:
                if member.name in (name, "./" + name) and member.isreg() and \
                        member.size <= MAX_CONTROL_BYTES:
                    extracted = archive.extractfile(member)
                    return extracted.read() if extracted else None
    except (tarfile.TarError, OSError):
        return None
    return None


def control_fields(text: bytes) -> Dict[str, str]:
    """The fields of one control stanza, {name: its first line}."""
    fields: Dict[str, str] = {}
    for line in text.decode("utf-8", "replace").splitlines():
        if line[:1] in (" ", "\t"):
            continue
        name, separator, value = line.partition(":")
        if separator:
            fields.setdefault(name, value.strip())
    return fields


def unpack(taken: Sequence[Taken], workspace: "Workspace", confinement: "Sandbox",
           root: str) -> List[List[str]]:
    """Unpacks each .deb into a folder of the rebuild user's, by dpkg-deb
    (no package script) held to the rebuild's limits, several at once,
    then moves what each holds into `root`; gives each package's list of
    files, as dpkg records them. Refuses, naming the package, one whose
    files the root cannot take."""
    workspace.make([*FOLDER, "stage"])
    # dpkg-deb makes the folder it unpacks into (and gives it the mode of
    # the package's top), inside one of the rebuild user's own.
    folders = [os.path.join(workspace.make([*FOLDER, "stage", str(number)],
                                           owner=confinement.user), "tree")
               for number in range(len(taken))]
    dpkg_deb = processes.find("dpkg-deb")
    environment = processes.fixed_environment("/nonexistent")

    def one(number: int) -> Tuple[int, str]:
        return processes.run_bounded(confinement.as_its_user(
                                         [dpkg_deb, "-x", taken[number].path, folders[number]]),
                                     environment, timeout=UNPACK_SECONDS, keep=4096,
                                     what="dpkg-deb")

    try:
        with concurrent.futures.ThreadPoolExecutor(_workers()) as pool:
            results = list(pool.map(one, range(len(taken))))
    finally:
        confinement.end_leftovers()
    for item, (status, output) in zip(taken, results):
        if status != 0:
            raise Refusal(Kind.TOOLCHAIN, f"the .deb of {_label(item.package)} cannot be "
                                          f"unpacked: {shown(output.strip()[-300:])}")
    workspace.check()
    lists: List[List[str]] = []
    owners: Dict[str, str] = {}
    root_descriptor = os.open(root, _FOLDER_FLAGS)
    try:
        for item, folder in zip(taken, folders):
            try:
                listed = _listing(folder, item.package)
                _move(folder, root_descriptor, item.package.name, owners, listed)
            except OSError as error:
                raise Refusal(Kind.TOOLCHAIN, f"the files of {_label(item.package)} cannot be "
                                              "put in the toolchain's root: "
                                              f"{shown(error.strerror or str(error))} "
                                              f"({shown(str(error.filename))})") from None
            lists.append(listed)
        check_layout(root, owners)
        usr = _made_folder(root_descriptor, ["usr"])
        os.close(usr)
        for name in MERGED:
            if _exists(root_descriptor, ["usr", name]) or name in ("bin", "sbin", "lib"):
                os.close(_made_folder(root_descriptor, ["usr", name]))
                os.symlink("usr/" + name, name, dir_fd=root_descriptor)
    finally:
        os.close(root_descriptor)
    return lists


# The folders the verifier makes or writes in, which no package may hold
# as a link or a file.
MADE_FOLDERS = ("/usr/bin", "/usr/sbin", "/usr/lib", "/var/lib/dpkg/info",
                "/var/lib/apt/lists", "/etc/apt")


def check_layout(root: str, owners: Dict[str, str]) -> None:
    """Refuses, naming the package, a link or a file of the root where
    the verifier makes a folder (MADE_FOLDERS and the folders above
    them): the made root is never written through a link, and a package
    that would have it so is not one a toolchain is made of."""
    for folder in MADE_FOLDERS:
        path = ""
        for part in folder.strip("/").split("/"):
            path += "/" + part
            try:
                seen = os.lstat(os.path.join(root, path.lstrip("/")))
            except FileNotFoundError:
                break
            if not stat.S_ISDIR(seen.st_mode):
                kind = "a link" if stat.S_ISLNK(seen.st_mode) else "a file"
                raise Refusal(Kind.TOOLCHAIN, f"the package {shown(owners.get(path, '(none)'))} "
                                              f"holds {shown(path)} as {kind}, where a "
                                              "toolchain's root has a folder")


def _exists(descriptor: int, parts: List[str]) -> bool:
    try:
        os.close(_made_folder(descriptor, parts, make=False))
        return True
    except OSError:
        return False


def _listing(folder: str, package: DebianPackage) -> List[str]:
    """Every path a package's unpacked tree holds, as dpkg records them
    ("/." first), its links not followed. Refuses a name with a line
    break: dpkg's list of the package's files is one path a line."""
    found = ["/."]
    pending = [""]
    while pending:
        relative = pending.pop()
        with os.scandir(os.path.join(folder, relative) if relative else folder) as entries:
            for entry in sorted(entries, key=lambda entry: entry.name):
                path = f"{relative}/{entry.name}" if relative else entry.name
                if "\n" in entry.name:
                    raise Refusal(Kind.TOOLCHAIN, f"{_label(package)} holds a file whose name "
                                                  f"has a line break: {shown('/' + path)}")
                found.append("/" + path)
                if entry.is_dir(follow_symlinks=False):
                    pending.append(path)
    return found


def _made_folder(descriptor: int, parts: Iterable[str], make: bool = True) -> int:
    """A descriptor of the folder at `parts` below the folder `descriptor`,
    made where missing, never reached through a link."""
    current = os.dup(descriptor)
    try:
        for part in parts:
            try:
                inner = os.open(part, _FOLDER_FLAGS, dir_fd=current)
            except FileNotFoundError:
                if not make:
                    raise
                os.mkdir(part, 0o755, dir_fd=current)
                inner = os.open(part, _FOLDER_FLAGS, dir_fd=current)
            os.close(current)
            current = inner
    except OSError:
        os.close(current)
        raise
    return current


def _move(folder: str, root: int, package: str, owners: Dict[str, str],
          listed: List[str]) -> None:
    """Moves a package's unpacked tree into the root: its /bin, /sbin and
    /lib* into /usr. Refuses a path that another package holds with other
    content."""
    source = os.open(folder, _FOLDER_FLAGS)
    try:
        for name in sorted(os.listdir(source)):
            if name in MERGED and _merged_link(source, name):
                # The root has that link already, or makes it.
                continue
            parts = ["usr", name] if name in MERGED else [name]
            target = _made_folder(root, parts[:-1])
            try:
                _merge(source, name, target, parts[-1], "/" + "/".join(parts), package, owners)
            finally:
                os.close(target)
    finally:
        os.close(source)
    for path in listed[1:]:
        top, _, rest = path[1:].partition("/")
        merged = f"/usr/{top}" + (f"/{rest}" if rest else "") if top in MERGED else path
        owners.setdefault(merged, package)


def _merged_link(folder: int, name: str) -> bool:
    """Whether the top entry `name` is the link a merged /usr has there
    (bin -> usr/bin)."""
    return stat.S_ISLNK(os.stat(name, dir_fd=folder, follow_symlinks=False).st_mode) and \
        os.readlink(name, dir_fd=folder) in ("usr/" + name, "/usr/" + name)


def _merge(source: int, name: str, target: int, target_name: str, path: str, package: str,
           owners: Dict[str, str]) -> None:
    here = os.stat(name, dir_fd=source, follow_symlinks=False)
    try:
        there = os.stat(target_name, dir_fd=target, follow_symlinks=False)
    except FileNotFoundError:
        os.rename(name, target_name, src_dir_fd=source, dst_dir_fd=target)
        return
    if stat.S_ISDIR(here.st_mode) and stat.S_ISDIR(there.st_mode):
        inner = os.open(name, _FOLDER_FLAGS, dir_fd=source)
        outer = os.open(target_name, _FOLDER_FLAGS, dir_fd=target)
        try:
            for entry in sorted(os.listdir(inner)):
                _merge(inner, entry, outer, entry, f"{path}/{entry}", package, owners)
        finally:
            os.close(inner)
            os.close(outer)
        return
    if _same(source, name, here, target, target_name, there):
        return
    raise Refusal(Kind.TOOLCHAIN, f"the packages {shown(owners.get(path, '(another)'))} and "
                                  f"{shown(package)} both put a file at {shown(path)}, each "
                                  "another")


def _same(source: int, name: str, here: os.stat_result, target: int, target_name: str,
          there: os.stat_result) -> bool:
    if stat.S_ISLNK(here.st_mode) and stat.S_ISLNK(there.st_mode):
        return os.readlink(name, dir_fd=source) == os.readlink(target_name, dir_fd=target)
    if stat.S_ISREG(here.st_mode) and stat.S_ISREG(there.st_mode) and \
            here.st_size == there.st_size:
        return _digest(source, name) == _digest(target, target_name)
    return False


def _digest(folder: int, name: str) -> str:
    descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=folder)
    with os.fdopen(descriptor, "rb") as file:
        digest = hashlib.sha256()
        for chunk in iter(lambda: file.read(_CHUNK), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _sanitise(root: str) -> None:
    """Every file and folder of the root the verifier's, readable by all,
    writable by none but it, with no set-id or sticky bit; links as they
    are."""
    uid, gid = os.geteuid(), os.getegid()
    pending = [os.open(root, _FOLDER_FLAGS)]
    while pending:
        folder = pending.pop()
        try:
            for entry in os.scandir(folder):
                seen = entry.stat(follow_symlinks=False)
                if stat.S_ISLNK(seen.st_mode):
                    if seen.st_uid != uid:
                        os.chown(entry.name, uid, gid, dir_fd=folder, follow_symlinks=False)
                    continue
                if stat.S_ISDIR(seen.st_mode):
                    descriptor = os.open(entry.name, _FOLDER_FLAGS, dir_fd=folder)
                    mode = 0o755
                    pending.append(descriptor)
                    target = descriptor
                elif stat.S_ISREG(seen.st_mode):
                    target = os.open(entry.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK,
                                     dir_fd=folder)
                    mode = 0o755 if seen.st_mode & 0o111 else 0o644
                else:
                    # No device, pipe or socket belongs in a toolchain.
                    os.unlink(entry.name, dir_fd=folder)
                    continue
                try:
                    if seen.st_uid != uid or seen.st_gid != gid:
                        os.fchown(target, uid, gid)
                    if stat.S_IMODE(seen.st_mode) != mode:
                        os.fchmod(target, mode)
                finally:
                    if target not in pending:
                        os.close(target)
        finally:
            os.close(folder)


# ------------------------------------------------------------------ what no package holds

def write_database(root: str, taken: Sequence[Taken], controls: Sequence[bytes],
                   lists: Sequence[List[str]]) -> None:
    """dpkg's database and apt's index of the checked .debs, in the root."""
    descriptor = os.open(root, _FOLDER_FLAGS)
    try:
        dpkg = _made_folder(descriptor, ["var", "lib", "dpkg"])
        info = _made_folder(dpkg, ["info"])
        status, index = [], []
        for item, control, listed in zip(taken, controls, lists):
            fields = control_fields(control)
            lines = control.split(b"\n", 1)
            status.append(lines[0] + b"\nStatus: install ok installed\n" + lines[1])
            name = item.package.name + (f":{item.package.architecture}"
                                        if fields.get("Multi-Arch") == "same" else "")
            _write(info, name + ".list", ("\n".join(listed) + "\n").encode("utf-8",
                                                                           "surrogateescape"))
            if item.checked and item.deb_file:
                size = os.stat(item.path).st_size
                index.append(control + f"Filename: {item.deb_file}\nSize: {size}\n"
                                       f"SHA256: {item.sha256}\n".encode("ascii"))
        _write(dpkg, "status", b"\n".join(status))
        # The lists' layout: "1" names a Multi-Arch: same package's by its
        # architecture too, as dpkg writes them today.
        _write(info, "format", b"1\n")
        for name in ("available", "diversions", "statoverride"):
            _write(dpkg, name, b"")
        os.close(info)
        os.close(dpkg)
        lists_folder = _made_folder(descriptor, ["var", "lib", "apt", "lists"])
        _write(lists_folder, INDEX_LIST, b"\n".join(index))
        os.close(lists_folder)
        apt = _made_folder(descriptor, ["etc", "apt"])
        _write(apt, "sources.list", INDEX_SOURCE.encode("ascii"))
        os.close(apt)
    finally:
        os.close(descriptor)


def write_system(root: str, codename: Optional[str]) -> None:
    """The few files of /etc a build reads that no package of it holds."""
    descriptor = os.open(root, _FOLDER_FLAGS)
    try:
        etc = _made_folder(descriptor, ["etc"])
        release = 'PRETTY_NAME="Debian GNU/Linux"\nNAME="Debian GNU/Linux"\nID=debian\n'
        if codename:
            release += f"VERSION_CODENAME={codename}\n"
        _write(etc, "os-release", release.encode("ascii"))
        _write(etc, "passwd", b"root:x:0:0:root:/root:/bin/sh\n")
        _write(etc, "group", b"root:x:0:\n")
        os.close(etc)
    finally:
        os.close(descriptor)


def _write(folder: int, name: str, data: bytes) -> None:
    """A new file of the root, never through a link, never over one a
    package holds."""
    try:
        descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644,
                             dir_fd=folder)
    except FileExistsError:
        raise Refusal(Kind.TOOLCHAIN, f"a package of the toolchain holds {shown(name)}, which "
                                      "the verifier makes") from None
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)


# ------------------------------------------------------------------ reading it

def find(root: str, program: str, path: str = processes.PATH) -> Optional[str]:
    """Where `program` is on the fixed PATH inside the root, as the
    sandbox sees it (an absolute path), or None: its links resolved
    inside the root, never leading out of it."""
    for folder in path.split(":"):
        candidate = f"{folder}/{program}"
        resolved = resolve(root, candidate)
        if resolved is not None:
            try:
                seen = os.stat(os.path.join(root, resolved.lstrip("/")), follow_symlinks=False)
            except OSError:
                continue
            if stat.S_ISREG(seen.st_mode) and seen.st_mode & 0o111:
                return candidate
    return None


def resolve(root: str, path: str, hops: int = 40) -> Optional[str]:
    """The path inside the root (absolute, as the sandbox sees it) that
    `path` leads to, each link's target taken inside the root as the
    sandbox takes it: an absolute target from the root, ".." no higher
    than it. None when it leads to nothing or through more than `hops`
    links."""
    parts = [part for part in path.split("/") if part and part != "."]
    done: List[str] = []
    while parts:
        part = parts.pop(0)
        if part == "..":
            if done:
                done.pop()
            continue
        where = os.path.join(root, *done, part)
        try:
            seen = os.lstat(where)
        except OSError:
            return None
        if stat.S_ISLNK(seen.st_mode):
            hops -= 1
            if hops < 0:
                return None
            target = os.readlink(where)
            if target.startswith("/"):
                done = []
            parts = [item for item in target.split("/") if item and item != "."] + parts
            continue
        done.append(part)
    return "/" + "/".join(done)
