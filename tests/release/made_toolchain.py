"""A release built as a vendor on an up-to-date machine builds it, every
package it uses at the archive's current version with its .deb's digest,
for the tests and the benchmark that verify with a toolchain made from
the packages.

This machine's image has packages older than its package index (their
.debs are on no mirror any more), so a release built on it names them
without a digest. So the release is built in a root made, by the
verifier's own toolroot, from the current .debs of the packages a build
on this machine uses, each checked against the machine's package index
(apt-cache, whose lists apt-get update fetched and checked), fetched by
`apt-get download` when the folder does not hold it yet. Its evidence
then names those .debs, by their digests; a verifier makes the same root
from them.
"""
import json
import os
import shutil
import subprocess
import types

from launcher_release import (claims, processes, sandbox, toolroot, workspace)


def build_packages(provenance):
    """[(name, architecture)] of every Debian package a provenance names."""
    with open(provenance, encoding="utf-8") as file:
        statement = claims.parse_statement(json.load(file), "the provenance")
    return [(package.name, package.architecture) for package in statement.debian_packages]


def current(names):
    """The machine's index's candidate of each (name, architecture):
    [DebianPackage], with its .deb's file and SHA-256."""
    found = []
    for name, architecture in names:
        shown = subprocess.run(["apt-cache", "show", "--no-all-versions",
                                f"{name}:{architecture}"],
                               check=True, capture_output=True, text=True).stdout
        fields = {}
        for line in shown.split("\n\n")[0].splitlines():
            key, separator, value = line.partition(":")
            if separator and not line[:1].isspace():
                fields.setdefault(key, value.strip())
        found.append(claims.DebianPackage(fields["Package"], fields["Version"],
                                          fields["Architecture"], "bookworm", "toolchain",
                                          fields["SHA256"], fields["Filename"]))
    return found


def fetch(packages, folder):
    """Each package's .deb in `folder`, under apt's name for it, fetched
    by apt-get download when missing or not of its digest."""
    missing = []
    for package in packages:
        path = os.path.join(folder, toolroot.folder_names(package)[-1])
        if not os.path.exists(path) or _sha256(path) != package.sha256:
            missing.append(f"{package.name}:{package.architecture}={package.version}")
    if missing:
        subprocess.run(["apt-get", "download", *missing], cwd=folder, check=True,
                       capture_output=True)


def _sha256(path):
    import hashlib
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def debs_folder(fallback):
    """Where the .debs are kept between runs: apt's own cache when this
    user may write it (root, as CI runs), else `fallback`."""
    cache = "/var/cache/apt/archives"
    if os.access(cache, os.W_OK):
        return cache
    os.makedirs(fallback, exist_ok=True)
    return fallback


def build(repo, icon, settings, packages, folder, out, work_in):
    """Builds the commit of `repo` (a clone whose HEAD is the release) with
    the cache `settings` and `icon`, in a root made from `packages`' .debs
    in `folder`, in the verifier's sandbox; copies its bin/ and release/
    into `out`. Gives the seconds the build took in all."""
    import time
    started = time.monotonic()
    work = workspace.Workspace(work_in)
    try:
        confinement = sandbox.Sandbox(work)
        statement = types.SimpleNamespace(debian_packages=packages, unpackaged_files=[])
        made = toolroot.make(statement, toolroot.Sources(folders=(folder,)), work, confinement)
        confinement.use_root(made.root)
        source = confinement.writable("source")
        subprocess.run(["git", "clone", "-q", repo, source], check=True, capture_output=True)
        # Beside the source, not in it: a vendor's own icon.
        icons = confinement.writable("icon")
        shutil.copy(icon, icons)
        if confinement.user:
            for top, folders, files in [*os.walk(source), (icons, [], os.listdir(icons))]:
                for name in [top] + [os.path.join(top, item) for item in folders + files]:
                    os.lchown(name, *confinement.user)
        home = confinement.writable("home")
        binary = confinement.writable("build")
        environment = processes.fixed_environment(home, GIT_CEILING_DIRECTORIES=confinement.folder)
        values = dict(settings, ICON_FILE=os.path.join(icons, os.path.basename(icon)))
        for step in [["cmake", "-S", source, "-B", binary, "-G", "Ninja",
                      "--toolchain", os.path.join(source, "cmake", "mingw-w64-x86_64.cmake"),
                      "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                      *("-D%s=%s" % item for item in values.items())],
                     ["cmake", "--build", binary]]:
            status, output = confinement.run([confinement.find(step[0]), *step[1:]],
                                             environment, 900)
            assert status == 0, output
        for part in ["bin", "release"]:
            shutil.copytree(os.path.join(binary, part), os.path.join(out, part))
    finally:
        work.remove()
    return time.monotonic() - started


# This machine's copies of Debian's signed indexes, by the archive and
# suite they are of: (archive's path on the server, suite, file prefix).
HOST_LISTS = [("debian", "bookworm", "deb.debian.org_debian_dists_bookworm"),
              ("debian", "bookworm-updates", "deb.debian.org_debian_dists_bookworm-updates"),
              ("debian-security", "bookworm-security",
               "deb.debian.org_debian-security_dists_bookworm-security")]


def archive_tree(top):
    """Debian's signed indexes as this machine's apt fetched and checked
    them, laid out as the archives have them under `top`: each suite's
    InRelease, and its Packages (unpacked from apt's lz4 copy by
    apt-helper), whose digest the InRelease lists."""
    lists = "/var/lib/apt/lists"
    for archive, suite, prefix in HOST_LISTS:
        dists = os.path.join(top, archive, "dists", suite)
        os.makedirs(os.path.join(dists, "main", "binary-amd64"))
        shutil.copy(os.path.join(lists, prefix + "_InRelease"), os.path.join(dists, "InRelease"))
        with open(os.path.join(dists, "main", "binary-amd64", "Packages"), "wb") as file:
            subprocess.run(["/usr/lib/apt/apt-helper", "cat-file",
                            os.path.join(lists, prefix + "_main_binary-amd64_Packages.lz4")],
                           stdout=file, check=True)


def serve(top, packages, folder):
    """An HTTP server on 127.0.0.1 that serves `top`, and each package's
    .deb of `folder` at its pool path under every archive; gives (the
    server, its address). server.shutdown() ends it."""
    import functools
    import http.server
    import threading
    pool = {package.deb_file: os.path.join(folder, toolroot.folder_names(package)[-1])
            for package in packages}

    class Handler(http.server.SimpleHTTPRequestHandler):
        def translate_path(self, path):
            import urllib.parse
            parts = urllib.parse.unquote(path.split("?", 1)[0]).lstrip("/").split("/", 1)
            if len(parts) == 2 and parts[1] in pool:
                return pool[parts[1]]
            return super().translate_path(path)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=top))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"
