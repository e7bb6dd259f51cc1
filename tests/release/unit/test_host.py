"""The build machine's facts: a package's .deb digest from the package
index or not at all, and the source's commit as git gives it for the
source folder, whatever the build's own environment names."""
import os
import subprocess

import pytest

from launcher_release import host


def fake_apt_cache(tmp_path, records):
    script = tmp_path / "apt-cache"
    script.write_text("#!/bin/sh\ncat <<'EOF'\n" + records + "EOF\n")
    script.chmod(0o755)
    return str(script)


CLANG = "89ab931a9bbfd567a76df3141af5d5ec67b01d800150e614f2c9bf4671da9b08"
INDEXED = f"""Package: clang-19
Version: 1:19.1.7-3~deb12u1
Architecture: amd64
Depends: libc6 (>= 2.34),
 libgcc-s1 (>= 3.0)
Filename: pool/main/l/llvm-toolchain-19/clang-19_19.1.7-3~deb12u1_amd64.deb
SHA256: {CLANG}

"""
# Another package in the same answer, which must not be taken for clang's.
LLD = """Package: lld-19
Version: 1:19.1.7-3
Architecture: amd64
Filename: pool/main/l/lld-19_amd64.deb
SHA256: """ + "1" * 64 + "\n\n"
INDEX = [
    ("in the index", INDEXED, {"sha256": CLANG, "file": "pool/main/l/llvm-toolchain-19/"
                                                        "clang-19_19.1.7-3~deb12u1_amd64.deb"}),
    ("in the index twice, alike", INDEXED + INDEXED,
     {"sha256": CLANG, "file": "pool/main/l/llvm-toolchain-19/"
                               "clang-19_19.1.7-3~deb12u1_amd64.deb"}),
    ("only as dpkg recorded it", "Package: clang-19\nStatus: install ok installed\n"
                                 "Version: 1:19.1.7-3~deb12u1\nArchitecture: amd64\n\n", None),
    ("in the index twice, differing", INDEXED + INDEXED.replace(CLANG, "0" * 64), None),
    ("another architecture's", INDEXED.replace("amd64\n", "arm64\n", 1), None),
    ("a path outside the pool", INDEXED.replace("pool/main", "../../etc"), None),
]


@pytest.mark.parametrize("records,expected", [row[1:] for row in INDEX],
                         ids=[row[0] for row in INDEX])
def test_a_packages_deb_digest_comes_from_the_index_or_not_at_all(tmp_path, records, expected):
    apt_cache = fake_apt_cache(tmp_path, records + LLD)
    clang, lld = ("clang-19", "1:19.1.7-3~deb12u1", "amd64"), ("lld-19", "1:19.1.7-3", "amd64")
    assert host.indexed_debs([clang, lld], apt_cache) == {
        clang: expected, lld: {"sha256": "1" * 64, "file": "pool/main/l/lld-19_amd64.deb"}}


def test_without_an_index_no_package_has_a_digest(tmp_path):
    package = ("clang-19", "1:19.1.7-3~deb12u1", "amd64")
    assert host.indexed_debs([package], str(tmp_path / "no apt-cache")) == {package: None}


def git(folder, *arguments):
    subprocess.run(["git", "-C", str(folder), *arguments], check=True, capture_output=True,
                   env=dict(os.environ, GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@example.com",
                            GIT_COMMITTER_NAME="a", GIT_COMMITTER_EMAIL="a@example.com"))
    return subprocess.run(["git", "-C", str(folder), "rev-parse", "HEAD"], capture_output=True,
                          text=True).stdout.strip()


def project(folder):
    (folder / "launcher").mkdir(parents=True)
    (folder / "launcher" / "main.cc").write_text("int main() {}\n")
    (folder / "CMakeLists.txt").write_text("project(p)\n")
    git(folder, "init", "-q", "-b", "main")
    git(folder, "add", ".")
    return git(folder, "commit", "-q", "-m", "one")


def test_the_source_is_the_commit_of_its_own_folder_and_its_changes_are_seen(
        tmp_path, monkeypatch):
    ours = project(tmp_path / "ours")
    theirs = project(tmp_path / "theirs")
    (tmp_path / "theirs" / "CMakeLists.txt").write_text("changed\n")
    theirs = git(tmp_path / "theirs", "commit", "-q", "-am", "two")
    # The build's environment names another repository: the source is
    # still the folder's own.
    monkeypatch.setenv("GIT_DIR", str(tmp_path / "theirs" / ".git"))
    assert ours != theirs
    assert host.source_state(str(tmp_path / "ours")) == (ours, "", False)
    # Untracked files count, even where the user's own settings hide them.
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".gitconfig").write_text("[status]\n\tshowUntrackedFiles = no\n")
    (tmp_path / "ours" / "untracked.cc").write_text("built too\n")
    assert host.source_state(str(tmp_path / "ours")) == (ours, "", True)


def test_a_copy_inside_a_repository_that_never_added_it_is_in_no_commit(tmp_path):
    project(tmp_path)
    copy = tmp_path / "vendor" / "site-launcher"
    (copy / "launcher").mkdir(parents=True)
    (copy / "launcher" / "main.cc").write_text("int main() {}\n")
    (copy / "CMakeLists.txt").write_text("project(p)\n")
    assert host.source_state(str(copy)) == (None, "", None)


def test_a_status_git_cannot_give_counts_as_a_change(tmp_path, monkeypatch):
    commit = project(tmp_path / "ours")
    answers = host.git

    def failing_status(source, *arguments):
        return None if arguments[:1] == ("status",) else answers(source, *arguments)
    monkeypatch.setattr(host, "git", failing_status)
    assert host.source_state(str(tmp_path / "ours")) == (commit, "", True)


def ninja_log(records):
    """A ninja dependency log (version 4) of (output, [inputs])."""
    import struct
    ids, data = {}, bytearray(b"# ninjadeps\n" + struct.pack("<I", 4))

    def path(name):
        if name not in ids:
            body = name.encode() + b"\0" * (-len(name) % 4)
            data.extend(struct.pack("<I", len(body) + 4) + body +
                        struct.pack("<I", ~len(ids) & 0xFFFFFFFF))
            ids[name] = len(ids)
        return ids[name]
    for output, inputs in records:
        numbers = [path(output)] + [path(name) for name in inputs]
        body = struct.pack("<iII", numbers[0], 1, 0) + struct.pack(f"<{len(inputs)}i",
                                                                    *numbers[1:])
        data.extend(struct.pack("<I", len(body) | 0x80000000) + body)
    return bytes(data)


def test_the_headers_read_are_those_of_the_launchers_objects_alone(tmp_path):
    (tmp_path / ".ninja_deps").write_bytes(ninja_log([
        ("CMakeFiles/_site_launcher_image.dir/launcher/text.cc.obj",
         ["/src/launcher/text.cc", "/usr/include/c++/string"]),
        ("CMakeFiles/reader.dir/site_launcher/reader/site_address.cc.obj",
         ["site_launcher/reader/site_address.cc", "/usr/include/c++/cstddef"]),
        # A test's object: not what the launchers are built from.
        ("tests/CMakeFiles/pure_tests.dir/pure/text_test.cc.obj",
         ["/usr/src/googletest/googletest/include/gtest/gtest.h"]),
        # Read again after a change: the last record holds.
        ("CMakeFiles/_site_launcher_image.dir/launcher/text.cc.obj",
         ["/src/launcher/text.cc", "/usr/include/c++/string_view"]),
        # The shared objects of a vendor's FLAGS and their twin, each in the
        # module's own directory, and the launcher's twin there.
        ("site_launcher/_site_launcher_image_0123456789ab/CMakeFiles/"
         "_site_launcher_image_0123456789ab.dir/__/launcher/run.cc.obj",
         ["/src/launcher/run.cc", "/usr/lib/llvm-19/lib/clang/19/include/cpuid.h"]),
        ("site_launcher/_site_launcher_image_0123456789ab/CMakeFiles/"
         "_site_launcher_image_0123456789ab_twin.dir/__/launcher/run.cc.obj",
         ["/src/launcher/run.cc", "/usr/include/c++/array"]),
        ("site_launcher/reader/CMakeFiles/_site_launcher_twin_reader.dir/site_address.cc.obj",
         ["site_launcher/reader/site_address.cc", "/usr/include/c++/cstdint"]),
        # Another target whose name only begins as the module's do.
        ("CMakeFiles/_site_launcher_image_extra.dir/x.cc.obj", ["/usr/include/x.h"]),
    ]))
    assert host.compiled_inputs(str(tmp_path), ["reader"]) == {
        "/src/launcher/text.cc", "/usr/include/c++/string_view",
        str(tmp_path / "site_launcher/reader/site_address.cc"), "/usr/include/c++/cstddef",
        "/src/launcher/run.cc", "/usr/lib/llvm-19/lib/clang/19/include/cpuid.h",
        "/usr/include/c++/array", "/usr/include/c++/cstdint"}
    # A log cut short is read as far as it goes; no log, no headers.
    (tmp_path / ".ninja_deps").write_bytes(ninja_log([("CMakeFiles/reader.dir/a.obj",
                                                       ["/a.h"])])[:-3])
    assert host.compiled_inputs(str(tmp_path), ["reader"]) == set()


def test_a_program_is_named_with_the_libraries_it_loads_and_their_packages():
    libraries = host.shared_libraries(["/usr/bin/cmake"])
    assert host.LOADER in libraries and any("libstdc++.so.6" in path for path in libraries)
    owners = host.file_owners(["/usr/bin/cmake", "/lib/x86_64-linux-gnu/libc.so.6",
                               "/usr/lib/x86_64-linux-gnu/libc.so.6", "/nonexistent"])
    assert owners == {"/usr/bin/cmake": {"cmake"}, "/lib/x86_64-linux-gnu/libc.so.6": {"libc6"},
                      "/usr/lib/x86_64-linux-gnu/libc.so.6": {"libc6"}, "/nonexistent": set()}


def test_a_package_takes_the_role_of_the_first_thing_it_served():
    named = {entry["name"]: entry for entry in host.package_dependencies(False, {
        "/usr/bin/cmake": "toolchain", "/usr/lib/x86_64-linux-gnu/libc.so.6": "evidence",
        "/lib/x86_64-linux-gnu/libc.so.6": "toolchain"})}
    assert (named["cmake"]["role"], named["libc6"]["role"]) == ("toolchain", "toolchain")
    assert named["libc6"]["source"] == "glibc" and named["libc6"]["uri"].startswith(
        "pkg:deb/debian/libc6@")
