"""The toolchain made from the packages a provenance names: each .deb
checked by its digest before anything of it is unpacked, unpacked into a
root of the verifier's with a merged /usr, dpkg's database and apt's index
made from the checked .debs themselves, and a sandbox in which that root
is the system and nothing of this machine's toolchain is there.

The .debs are small ones made here by dpkg-deb; the sandbox's shell is
this machine's dash and C library, packed as a .deb of their own."""
import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import types

import pytest

from launcher_release import processes, sandbox, toolroot, workspace
from launcher_release.claims import DebianPackage
from launcher_release.errors import Kind, Refusal
from test_sandbox import base  # noqa: F401 - the fixture


def make_deb(folder, name, files, version="1.0-1", architecture="amd64", links=(),
             control_name=None, multi_arch=None, programs=(), control_files=None):
    """A .deb of `files` ({path: bytes}, those of `programs` executable)
    and `links` ([(path, target)]), and beside its control file
    `control_files` ({name: bytes}), by apt's name for it in `folder`;
    gives (its path, its DebianPackage)."""
    tree = tempfile.mkdtemp(dir=folder)
    for path, data in files.items():
        target = os.path.join(tree, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as file:
            file.write(data)
        os.chmod(target, 0o755 if path in programs else 0o644)
    for path, target in links:
        os.makedirs(os.path.dirname(os.path.join(tree, path.lstrip("/"))), exist_ok=True)
        os.symlink(target, os.path.join(tree, path.lstrip("/")))
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as file:
        file.write(f"Package: {control_name or name}\nVersion: {version}\n"
                   f"Architecture: {architecture}\nMaintainer: Test <t@example.invalid>\n"
                   f"Installed-Size: 4\n" + (f"Multi-Arch: {multi_arch}\n" if multi_arch else "")
                   + "Description: a test package\n it holds a few files\n")
    for control_file, data in (control_files or {}).items():
        with open(os.path.join(tree, "DEBIAN", control_file), "wb") as file:
            file.write(data)
    deb = os.path.join(folder, f"{name}_{version.replace(':', '%3a')}_{architecture}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree, deb],
                   check=True, capture_output=True)
    shutil.rmtree(tree)
    return package_of(deb, name, version, architecture)


def package_of(deb, name, version="1.0-1", architecture="amd64"):
    """(`deb`, the DebianPackage the provenance would record of it)."""
    with open(deb, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    return deb, DebianPackage(name, version, architecture, "bookworm", "toolchain", digest,
                              f"pool/main/{name[0]}/{name}/{name}_{version.split(':')[-1]}_"
                              f"{architecture}.deb")


@pytest.fixture
def debs(base):
    folder = os.path.join(base, "debs")
    os.mkdir(folder)
    alpha = make_deb(folder, "alpha", {"/usr/bin/alpha": b"#!/bin/sh\necho alpha\n",
                                       "/bin/alpha-old": b"old",
                                       "/lib/x86_64-linux-gnu/libalpha.so.1": b"ELF"},
                     links=[("/usr/bin/escape", "/etc/shadow"),
                            ("/usr/bin/climb", "../../../../../../../../etc/passwd")],
                     programs=["/usr/bin/alpha"])
    beta = make_deb(folder, "libbeta1", {"/usr/lib/x86_64-linux-gnu/libbeta.so.1": b"ELF"},
                    version="2:3.0-1", multi_arch="same")
    return folder, [alpha, beta]


def statement(packages):
    return types.SimpleNamespace(debian_packages=list(packages), unpackaged_files=[])


def made(base, packages, sources):
    work = workspace.Workspace(base)
    confinement = sandbox.Sandbox(work)
    try:
        return work, confinement, toolroot.make(statement(packages), sources, work, confinement)
    except BaseException:
        work.remove()
        raise


def test_a_root_is_made_from_checked_debs_with_a_merged_usr_and_its_own_database(base, debs):
    folder, [(_, alpha), (_, beta)] = debs
    work, _, result = made(base, [alpha, beta], toolroot.Sources(folders=(folder,)))
    try:
        root = result.root
        assert os.readlink(os.path.join(root, "bin")) == "usr/bin"
        # What a package put in /bin and /lib is under /usr.
        for path in ["usr/bin/alpha", "usr/bin/alpha-old",
                     "usr/lib/x86_64-linux-gnu/libalpha.so.1"]:
            assert os.path.isfile(os.path.join(root, path)), path
        assert not os.path.exists(os.path.join(root, "usr", "bin", "bin"))
        seen = os.stat(os.path.join(root, "usr", "bin", "alpha"))
        assert (seen.st_uid, oct(seen.st_mode & 0o7777)) == (os.geteuid(), "0o755")
        # dpkg answers who installed a file, by either spelling of the merged
        # /usr, and at which version; apt's index gives the .deb's digest.
        admin = os.path.join(root, "var", "lib", "dpkg")
        owners = subprocess.run(["dpkg-query", "--admindir", admin, "-S", "/bin/alpha-old",
                                 "/usr/lib/x86_64-linux-gnu/libbeta.so.1"],
                                capture_output=True, text=True)
        assert owners.stdout.splitlines() == ["alpha: /bin/alpha-old",
                                              "libbeta1:amd64: /usr/lib/x86_64-linux-gnu/"
                                              "libbeta.so.1"], owners.stderr
        version = subprocess.run(["dpkg-query", "--admindir", admin, "-W", "-f=${Version}",
                                  "libbeta1"], capture_output=True, text=True)
        assert version.stdout == "2:3.0-1"
        with open(os.path.join(root, "var", "lib", "apt", "lists", toolroot.INDEX_LIST)) as file:
            index = file.read()
        assert f"Filename: {alpha.deb_file}\n" in index and f"SHA256: {alpha.sha256}\n" in index
        with open(os.path.join(root, "etc", "os-release")) as file:
            assert "VERSION_CODENAME=bookworm\n" in file.read()
        assert result.said() == f"2 from your folder \"{folder}\""
    finally:
        work.remove()


def changed(folder, deb):
    with open(deb, "r+b") as file:
        file.seek(-10, os.SEEK_END)
        byte = file.read(1)
        file.seek(-10, os.SEEK_END)
        file.write(bytes([byte[0] ^ 1]))


REFUSED = [
    ("a .deb with one byte changed", lambda folder, debs: changed(folder, debs[0][0]),
     lambda packages: packages, "alpha", "SHA-256"),
    ("a .deb that is missing", lambda folder, debs: os.unlink(debs[1][0]),
     lambda packages: packages, "libbeta1", "none of"),
    ("a .deb the folder holds as a link", lambda folder, debs: (
        os.rename(debs[0][0], debs[0][0] + ".real"), os.symlink(debs[0][0] + ".real",
                                                                debs[0][0])),
     lambda packages: packages, "alpha", "not a regular file"),
    ("a package with no digest, not accepted", lambda folder, debs: None,
     lambda packages: [DebianPackage("alpha", "1.0-1", "amd64", "bookworm", "toolchain",
                                     no_digest="not in the index"), packages[1]],
     "alpha", "--accept-no-digest alpha"),
    ("a .deb of another package, under the name and digest of this one",
     lambda folder, debs: None,
     lambda packages: [DebianPackage("gamma", "1.0-1", "amd64", "bookworm", "toolchain",
                                     packages[0].sha256, None)], "gamma", "is of"),
    ("a package of an architecture the root cannot run", lambda folder, debs: None,
     lambda packages: [DebianPackage("alpha", "1.0-1", "i386", "bookworm", "toolchain",
                                     packages[0].sha256, None), packages[1]],
     "alpha", "architecture \"i386\""),
    ("packages of two distributions", lambda folder, debs: None,
     lambda packages: [packages[0], DebianPackage(*[getattr(packages[1], name) for name in (
         "name", "version", "architecture")], "trixie", "toolchain", packages[1].sha256,
         packages[1].deb_file)], "trixie", "several distributions"),
]


@pytest.mark.parametrize("spoil,named,package,said", [row[1:] for row in REFUSED],
                         ids=[row[0] for row in REFUSED])
def test_a_package_that_does_not_check_is_refused_by_name_before_anything_is_unpacked(
        base, debs, spoil, named, package, said, monkeypatch):
    folder, made_debs = debs
    spoil(folder, made_debs)
    packages = named([item for _, item in made_debs])
    if package == "gamma":
        os.rename(made_debs[0][0], os.path.join(folder, "gamma_1.0-1_amd64.deb"))
    unpacked = []
    monkeypatch.setattr(toolroot, "unpack", lambda *arguments: unpacked.append(1))
    with pytest.raises(Refusal) as refused:
        made(base, packages, toolroot.Sources(folders=(folder,)))
    assert refused.value.kind is Kind.TOOLCHAIN
    assert f'"{package}"' in refused.value.message and said in refused.value.message, \
        refused.value.message
    assert not unpacked


def test_a_package_accepted_without_a_digest_is_taken_and_said(base, debs):
    folder, [(_, alpha), (_, beta)] = debs
    undigested = DebianPackage("alpha", "1.0-1", "amd64", "bookworm", "toolchain",
                               no_digest="not in the index")
    work, _, result = made(base, [undigested, beta],
                           toolroot.Sources(folders=(folder,), accepted=("alpha",)))
    try:
        assert [note for note in result.notes if '"alpha"' in note and "unchecked" in note]
        # Its digest vouches for nothing, so the made index does not give one.
        with open(os.path.join(result.root, "var", "lib", "apt", "lists",
                               toolroot.INDEX_LIST)) as file:
            assert "Package: alpha\n" not in file.read()
    finally:
        work.remove()


def test_two_packages_that_put_different_files_at_one_path_are_refused(base, debs):
    folder, [(_, alpha), _] = debs
    _, other = make_deb(folder, "other", {"/usr/bin/alpha-old": b"another"})
    with pytest.raises(Refusal) as refused:
        made(base, [alpha, other], toolroot.Sources(folders=(folder,)))
    assert refused.value.kind is Kind.TOOLCHAIN
    assert '"/usr/bin/alpha-old"' in refused.value.message


@pytest.mark.parametrize("bound,value", [("MAX_PACKAGES", 1), ("MAX_DEBS_BYTES", 1000),
                                         ("MAX_DEB_BYTES", 100),
                                         ("MAX_UNPACKED_BYTES", 4096)])
def test_each_bound_is_kept(base, debs, bound, value, monkeypatch):
    folder, made_debs = debs
    monkeypatch.setattr(toolroot, bound, value)
    with pytest.raises(Refusal) as refused:
        made(base, [item for _, item in made_debs], toolroot.Sources(folders=(folder,)))
    assert refused.value.kind is Kind.TOOLCHAIN
    assert str(value) in refused.value.message


def test_files_past_the_bound_are_refused_whatever_installed_size_says(base, debs,
                                                                       monkeypatch):
    # The control file says 4 KiB; its data holds 1 MiB.
    folder, [(_, alpha), _] = debs
    _, large = make_deb(folder, "large", {"/usr/share/large": bytes(1 << 20)})
    monkeypatch.setattr(toolroot, "MAX_UNPACKED_BYTES", 512 << 10)
    unpacked = []
    monkeypatch.setattr(toolroot, "unpack", lambda *arguments: unpacked.append(1))
    with pytest.raises(Refusal) as refused:
        made(base, [alpha, large], toolroot.Sources(folders=(folder,)))
    assert refused.value.kind is Kind.TOOLCHAIN
    assert '"large"' in refused.value.message and str(512 << 10) in refused.value.message, \
        refused.value.message
    assert not unpacked


def test_control_data_past_its_bound_is_refused_without_being_held(base, debs, monkeypatch):
    import tracemalloc
    folder, [(_, alpha), _] = debs
    # 32 MiB of control data, a few KiB as the .deb holds it.
    _, swollen = make_deb(folder, "swollen", {"/usr/bin/swollen": b"x"},
                          control_files={"templates": bytes(32 << 20)})
    monkeypatch.setattr(toolroot, "MAX_CONTROL_TAR_BYTES", 1 << 20)
    tracemalloc.start()
    try:
        with pytest.raises(Refusal) as refused:
            made(base, [alpha, swollen], toolroot.Sources(folders=(folder,)))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert refused.value.kind is Kind.TOOLCHAIN
    assert '"swollen"' in refused.value.message and "control data" in refused.value.message
    assert peak < 8 << 20, peak


def crafted_deb(folder, name, data_members):
    """A .deb that dpkg-deb would not build: its data's tar written here,
    `data_members` [(path, bytes, or None for a folder)]; gives (its path,
    its DebianPackage)."""
    def tar(members):
        written = io.BytesIO()
        with tarfile.open(fileobj=written, mode="w:gz") as archive:
            for path, data in members:
                member = tarfile.TarInfo(path)
                member.mode = 0o755 if data is None else 0o644
                if data is None:
                    member.type = tarfile.DIRTYPE
                else:
                    member.size = len(data)
                archive.addfile(member, io.BytesIO(data) if data is not None else None)
        return written.getvalue()

    control = (f"Package: {name}\nVersion: 1.0-1\nArchitecture: amd64\n"
               "Maintainer: Test <t@example.invalid>\nDescription: a test package\n").encode()
    deb = os.path.join(folder, f"{name}_1.0-1_amd64.deb")
    with open(deb, "wb") as out:
        out.write(b"!<arch>\n")
        for member, data in [("debian-binary", b"2.0\n"),
                             ("control.tar.gz", tar([("./", None), ("./control", control)])),
                             ("data.tar.gz", tar(data_members))]:
            out.write(f"{member:<16}{0:<12}{0:<6}{0:<6}{100644:<8}{len(data):<10}`\n".encode())
            out.write(data + (b"\n" if len(data) % 2 else b""))
    return package_of(deb, name)


def test_a_file_name_with_a_line_break_is_refused_naming_the_package(base, debs):
    # Written into dpkg's list of the package's files, it would be two
    # lines, the second crediting the package with a compiler.
    folder, [(_, alpha), _] = debs
    _, forged = crafted_deb(folder, "forged", [("./", None), ("./usr/", None),
                                               ("./usr/bin/", None),
                                               ("./usr/bin/x\n/usr/bin/clang-19", b"x")])
    with pytest.raises(Refusal) as refused:
        made(base, [alpha, forged], toolroot.Sources(folders=(folder,)))
    assert refused.value.kind is Kind.TOOLCHAIN
    assert '"forged"' in refused.value.message and "line break" in refused.value.message, \
        refused.value.message


ODD_LAYOUTS = [
    ("its /usr a link", {}, [("/usr", "/tmp")], "/usr"),
    ("its /etc a file", {"/etc": b"x"}, [], "/etc"),
    ("its /usr/bin a file", {"/usr/bin": b"x"}, [], "/usr/bin"),
    ("its /var/lib/dpkg a link", {}, [("/var/lib/dpkg", "/tmp")], "/var/lib/dpkg"),
    ("its /var/lib/apt/lists a file", {"/var/lib/apt/lists": b"x"}, [], "/var/lib/apt/lists"),
]


@pytest.mark.parametrize("files,links,path", [row[1:] for row in ODD_LAYOUTS],
                         ids=[row[0] for row in ODD_LAYOUTS])
def test_a_package_whose_layout_the_root_cannot_take_is_refused_naming_it(base, files, links,
                                                                          path):
    folder = os.path.join(base, "debs")
    os.mkdir(folder)
    _, odd = make_deb(folder, "odd", files, links=links)
    with pytest.raises(Refusal) as refused:
        made(base, [odd], toolroot.Sources(folders=(folder,)))
    assert refused.value.kind is Kind.TOOLCHAIN
    assert '"odd"' in refused.value.message and f'"{path}"' in refused.value.message, \
        refused.value.message


def test_a_packages_own_merged_usr_links_are_the_roots(base, debs):
    # As a base-files of a later Debian ships them.
    folder, [(_, alpha), _] = debs
    _, base_files = make_deb(folder, "base-files", {"/usr/lib64/ld.so": b"ELF"},
                             links=[("/bin", "usr/bin"), ("/lib64", "usr/lib64"),
                                    ("/sbin", "/usr/sbin")])
    work, _, result = made(base, [alpha, base_files], toolroot.Sources(folders=(folder,)))
    try:
        for name in ("bin", "lib64", "sbin"):
            assert os.readlink(os.path.join(result.root, name)) == "usr/" + name
        assert os.path.isfile(os.path.join(result.root, "usr", "bin", "alpha-old"))
        assert os.path.isfile(os.path.join(result.root, "usr", "lib64", "ld.so"))
    finally:
        work.remove()


def test_a_link_of_the_tree_never_leads_the_verifier_out_of_the_root(base, debs):
    folder, [(_, alpha), _] = debs
    work, _, result = made(base, [alpha], toolroot.Sources(folders=(folder,)))
    try:
        root = result.root
        # Absolute, or climbing past the top, a link leads within the root:
        # to no /etc/shadow, and to the root's own /etc/passwd, never this
        # machine's.
        assert toolroot.resolve(root, "/usr/bin/escape") is None
        assert toolroot.resolve(root, "/usr/bin/climb") == "/etc/passwd"
        with open(os.path.join(root, "etc", "passwd"), encoding="ascii") as file:
            assert file.read() == "root:x:0:0:root:/root:/bin/sh\n"
        assert toolroot.find(root, "escape") is None and toolroot.find(root, "climb") is None
        assert toolroot.find(root, "alpha") == "/usr/local/bin/alpha" or \
            toolroot.find(root, "alpha") == "/usr/bin/alpha"
        # Through the merged link, as the sandbox sees it.
        assert toolroot.resolve(root, "/bin/alpha-old") == "/usr/bin/alpha-old"
    finally:
        work.remove()


def host_shell_deb(folder):
    """A .deb of this machine's dash and the C library it loads."""
    files = {}
    for path in ["/usr/bin/dash", "/lib/x86_64-linux-gnu/libc.so.6",
                 "/lib64/ld-linux-x86-64.so.2"]:
        with open(os.path.realpath(path), "rb") as file:
            files[path] = file.read()
    return make_deb(folder, "shell", files, links=[("/usr/bin/sh", "dash")],
                    programs=["/usr/bin/dash", "/lib64/ld-linux-x86-64.so.2"])


# Where this machine's toolchain is, which the made root must not show.
HOST_TOOLCHAIN = ["/usr/bin/clang-19", "/usr/bin/cmake", "/usr/lib/llvm-19",
                  "/usr/x86_64-w64-mingw32", "/var/lib/dpkg/info/clang-19.list"]


@pytest.mark.skipif(not all(os.path.exists(path) for path in HOST_TOOLCHAIN[:2]),
                    reason="this machine's toolchain is needed to show it hidden")
def test_in_the_sandbox_the_made_root_is_the_system_and_the_hosts_compiler_is_out_of_reach(
        base):
    folder = os.path.join(base, "debs")
    os.mkdir(folder)
    _, shell = host_shell_deb(folder)
    work, confinement, result = made(base, [shell], toolroot.Sources(folders=(folder,)))
    try:
        probe = ("for path in " + " ".join(HOST_TOOLCHAIN) + "; do "
                 "test -e $path && echo visible $path; done; echo checked")
        environment = processes.fixed_environment("/tmp")
        host = confinement.run(["/bin/sh", "-c", probe], environment, 60)
        confinement.use_root(result.root)
        assert confinement.find("sh") == "/usr/bin/sh"
        inside = confinement.run(["/bin/sh", "-c", probe], environment, 60)
        # The same command: this machine's system shows its compiler, the
        # made root nothing of it.
        assert "visible /usr/bin/clang-19" in host[1]
        assert inside == (0, "checked\n")
        with pytest.raises(Refusal):
            confinement.find("cmake")
    finally:
        work.remove()
