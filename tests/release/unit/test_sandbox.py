"""The rebuild's sandbox: the commit's code sees the system read-only, its
own folder writable, and nothing else: no other folder of the machine's,
no home, no network, no kernel setting; and run by root, it is not root."""
import grp
import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from launcher_release import processes, sandbox, verify, workspace
from launcher_release.errors import Kind, Refusal

AS_ROOT = os.geteuid() == 0
root_only = pytest.mark.skipif(not AS_ROOT, reason="what the sandbox holds of root")

ATTEMPTS = """
exec 2>/dev/null
echo inside > "$WORK/written" && echo wrote-inside
echo outside > "$OUTSIDE/canary" 2>/dev/null && echo wrote-outside
cat "$OUTSIDE/secret" >/dev/null 2>&1 && echo read-outside
ls "$REAL_HOME" >/dev/null 2>&1 && echo saw-home
ls /tmp/host-only >/dev/null 2>&1 && echo saw-host-tmp
python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 2)" 2>/dev/null \
  && echo reached-network
true
"""

# What the commit's code tries against the machine, run as root. Each
# attempt only opens for writing (`: >>`) or writes a value back as it is,
# so that one that got through changes nothing; each says when it did.
CANARY = """
exec 2>/dev/null
cd "$PART"
cat /proc/sys/kernel/printk_ratelimit > /proc/sys/kernel/printk_ratelimit 2>/dev/null \
  && echo wrote-sysctl
cat /proc/sys/vm/overcommit_ratio > /proc/sys/vm/overcommit_ratio 2>/dev/null \
  && echo wrote-sysctl
true >> /proc/sysrq-trigger 2>/dev/null && echo opened-sysrq-trigger
for file in /etc/passwd /etc/group /etc/ld.so.cache /etc/os-release /etc/dpkg/dpkg.cfg; do
  true >> "$file" 2>/dev/null && echo "opened $file"
done
true > /etc/site-launcher-canary 2>/dev/null && echo made-a-file-in-etc
true > /usr/site-launcher-canary 2>/dev/null && echo made-a-file-in-usr
true > /site-launcher-canary 2>/dev/null && echo made-a-file-at-the-top
true >> /var/lib/dpkg/status 2>/dev/null && echo opened-the-package-database
true > "$PART/site-launcher-canary" 2>/dev/null && echo wrote-the-verifiers-part
true > "$PART/source/CMakeLists.txt" 2>/dev/null && echo wrote-the-source
true > "$WORK/written" && echo wrote-its-own
true
"""


@pytest.fixture
def base():
    """A folder every user may pass through, as the system's temporary
    folder is: the rebuild's user must reach its part of the private
    folder (pytest's own folders are root's alone)."""
    folder = tempfile.mkdtemp(prefix="sandbox-test-", dir="/tmp")
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def setting(base):
    outside = os.path.join(base, "outside")
    os.mkdir(outside)
    with open(os.path.join(outside, "secret"), "w") as file:
        file.write("secret")
    os.chmod(outside, 0o777)
    os.makedirs("/tmp/host-only", exist_ok=True)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(5)
    reached = []
    thread = threading.Thread(target=lambda: _accept(listener, reached), daemon=True)
    thread.start()
    parent = os.path.join(base, "parent")
    os.mkdir(parent, 0o755)
    work = workspace.Workspace(parent)
    yield work, outside, listener, reached
    listener.close()
    work.remove()


def environment_of(confinement, folder, listener, outside="/nonexistent", **extra):
    return processes.fixed_environment(
        folder, WORK=folder, PART=confinement.folder, OUTSIDE=outside,
        REAL_HOME=os.path.expanduser("~"), PORT=str(listener.getsockname()[1]), **extra)


def _accept(listener, reached):
    try:
        listener.accept()
        reached.append(True)
    except OSError:
        pass


def said(result):
    status, output = result
    return output.split("\n")


def test_the_commits_code_can_write_its_folder_and_reach_nothing_else(setting):
    work, outside, listener, reached = setting
    confinement = sandbox.Sandbox(work)
    build = confinement.writable("build")
    status, output = confinement.run(["sh", "-c", ATTEMPTS],
                                     environment_of(confinement, build, listener, outside), 60)
    assert output.split() == ["wrote-inside"], output
    assert not os.path.exists(os.path.join(outside, "canary")) and reached == []
    status, output = confinement.run(["sh", "-c", "touch /usr/canary || echo refused"],
                                     environment_of(confinement, build, listener), 60)
    assert output.split()[-1] == "refused" and not os.path.exists("/usr/canary")


@root_only
def test_run_as_root_the_rebuild_holds_no_root_and_writes_only_its_own_folder(setting):
    """The canary: as root, the commit's code can write no kernel setting,
    no file under /etc, nothing of the system and nothing of the private
    folder but the folder handed to it; what it writes there is the
    rebuild's own user's."""
    work, _, listener, _ = setting
    confinement = sandbox.Sandbox(work)
    os.mkdir(os.path.join(confinement.folder, "source"), 0o755)
    with open(os.path.join(confinement.folder, "source", "CMakeLists.txt"), "w") as file:
        file.write("project(x NONE)\n")
    build = confinement.writable("build")
    before = {path: os.stat(path).st_mtime_ns for path in ["/etc/passwd", "/etc/group"]}
    status, output = confinement.run(["sh", "-c", CANARY],
                                     environment_of(confinement, build, listener), 60)
    assert output.split("\n")[:-1] == ["wrote-its-own"], output
    assert os.stat(os.path.join(build, "written")).st_uid == confinement.user[0] != 0
    for path in ["/etc/site-launcher-canary", "/usr/site-launcher-canary",
                 "/site-launcher-canary"]:
        assert not os.path.exists(path)
    assert {path: os.stat(path).st_mtime_ns for path in before} == before
    with open(os.path.join(confinement.folder, "source", "CMakeLists.txt")) as file:
        assert file.read() == "project(x NONE)\n"


def test_every_mount_but_the_rebuilds_own_folder_tmp_and_dev_is_read_only(setting):
    """Whatever the user and whatever bubblewrap does by default: each
    mount inside, as the kernel lists it, is read-only, but for the
    rebuild's folder, the private /tmp, the sandbox's /dev and its /proc
    itself (whose kernel settings and trigger are bound read-only on it)."""
    work, _, listener, _ = setting
    confinement = sandbox.Sandbox(work)
    build = confinement.writable("build")
    status, output = confinement.run(["cat", "/proc/self/mountinfo"],
                                     environment_of(confinement, build, listener), 60)
    assert status == 0, output
    writable = {}
    for line in output.splitlines():
        fields = line.split()
        writable[fields[4]] = "rw" in fields[5].split(",")
    allowed = {confinement.folder, "/tmp", "/proc"}
    assert sorted(point for point, rw in writable.items()
                  if rw and point not in allowed and not point.startswith("/dev")) == []
    for point in ["/", "/usr", "/etc/passwd", "/etc/dpkg", "/var/lib/dpkg", "/proc/sys"]:
        assert writable.get(point) is False, (point, output)
    assert writable[confinement.folder] is True


def test_unconfined_it_reaches_what_its_user_can_and_still_not_as_root(setting):
    work, outside, listener, reached = setting
    confinement = sandbox.Sandbox(work, confined=False)
    build = confinement.writable("build")
    status, output = confinement.run(["sh", "-c", ATTEMPTS + "id -u\n"],
                                     environment_of(confinement, build, listener, outside), 60)
    assert {"wrote-inside", "wrote-outside", "read-outside", "saw-host-tmp",
            "reached-network"} <= set(output.split()), output
    assert output.split()[-1] == str(os.geteuid() and os.geteuid() or confinement.user[0])


def test_a_swapped_folder_is_refused_before_anything_runs_in_it(setting, base):
    work, outside, listener, _ = setting
    confinement = sandbox.Sandbox(work)
    os.rename(work.path, os.path.join(base, "moved"))
    os.mkdir(work.path, 0o700)
    with pytest.raises(Refusal) as refused:
        confinement.run(["sh", "-c", f"touch {outside}/canary"],
                        environment_of(confinement, "/", listener), 60)
    assert refused.value.kind is Kind.WORK
    assert not os.path.exists(os.path.join(outside, "canary"))
    os.rmdir(work.path)
    os.rename(os.path.join(base, "moved"), work.path)


def test_a_folder_handed_to_the_rebuild_that_changed_is_refused(setting):
    work, _, listener, _ = setting
    confinement = sandbox.Sandbox(work)
    build = confinement.writable("build")
    os.chmod(build, 0o777)
    with pytest.raises(Refusal) as refused:
        work.check()
    assert refused.value.kind is Kind.WORK


def test_a_rebuild_that_does_not_end_is_ended_at_its_time(setting):
    work, _, listener, _ = setting
    confinement = sandbox.Sandbox(work)
    build = confinement.writable("build")
    started = time.monotonic()
    with pytest.raises(processes.TimedOut) as refused:
        confinement.run(["sh", "-c", "sleep 100 & sleep 100"],
                        environment_of(confinement, build, listener), 2)
    assert refused.value.kind is Kind.TOOLCHAIN
    assert time.monotonic() - started < 10


def test_its_output_is_kept_only_to_its_end(setting):
    work, _, listener, _ = setting
    confinement = sandbox.Sandbox(work)
    build = confinement.writable("build")
    status, output = confinement.run(
        ["sh", "-c", "head -c 20000000 /dev/zero | tr '\\0' x; echo; echo the last line; "
                     "exit 3"], environment_of(confinement, build, listener), 60)
    assert status == 3
    assert len(output) <= sandbox.KEPT_OUTPUT and output.endswith("x\nthe last line\n")


@pytest.mark.parametrize("confined", [True, False], ids=["confined", "unconfined"])
def test_the_rebuild_is_held_to_its_limits(setting, confined, monkeypatch):
    """A file past its size ends the process that writes it, and no core
    is dumped; run as root, the rebuild's user may start no more than its
    count of processes."""
    work, _, listener, _ = setting
    monkeypatch.setattr(sandbox, "LIMITS", (("fsize", 1 << 20), ("nproc", 40), ("core", 0)))
    confinement = sandbox.Sandbox(work, confined=confined)
    build = confinement.writable("build")
    status, output = confinement.run(
        ["sh", "-c", "ulimit -c; (head -c 2000000 /dev/zero > \"$WORK/big\"); echo wrote $?; "
                     "wc -c < \"$WORK/big\""], environment_of(confinement, build, listener), 60)
    # 153: ended by SIGXFSZ, at 1 MiB.
    lines = [line for line in said((status, output)) if "limit exceeded" not in line]
    assert lines[:3] == ["0", "wrote 153", str(1 << 20)], output
    if AS_ROOT:
        status, output = confinement.run(
            ["sh", "-c", "for i in $(seq 60); do sleep 30 >/dev/null 2>&1 </dev/null & done; "
                         "echo all started"], environment_of(confinement, build, listener), 60)
        assert (status, "Cannot fork" in output, "all started" in output) == (2, True, False), \
            output


def fake_bwrap(folder, monkeypatch, text):
    """`bwrap` that fails as one fails on a machine without the namespaces
    it needs."""
    path = os.path.join(folder, "bwrap")
    with open(path, "w") as file:
        file.write(f"#!/bin/sh\necho '{text}' >&2\nexit 1\n")
    os.chmod(path, 0o755)
    real_find = processes.find
    monkeypatch.setattr(processes, "find", lambda program: path if program == "bwrap"
                        else real_find(program))


def test_without_bubblewrap_the_rebuild_is_refused_unless_unconfined(setting, monkeypatch):
    work, *_ = setting
    real_find = processes.find

    def find(program):
        if program == "bwrap":
            raise Refusal(Kind.TOOLCHAIN, "not found")
        return real_find(program)
    monkeypatch.setattr(processes, "find", find)
    with pytest.raises(Refusal) as refused:
        sandbox.Sandbox(work)
    assert refused.value.kind is Kind.TOOLCHAIN and "--no-sandbox" in refused.value.message
    again = workspace.Workspace(os.path.dirname(work.path))
    try:
        assert not sandbox.Sandbox(again, confined=False).confined
    finally:
        again.remove()


def test_a_machine_that_cannot_make_the_sandbox_refuses_before_reading_anything(
        base, monkeypatch, capsys):
    """No namespaces for bubblewrap: the verifier refuses at once, before it
    reads the provenance (here there is none), unless --no-sandbox."""
    fake_bwrap(base, monkeypatch, "bwrap: No permissions to create new namespace")
    parent = os.path.join(base, "parent")
    os.mkdir(parent, 0o755)
    assert verify.main([os.path.join(base, "no provenance.json"), "x.exe", "--trust-ref",
                        "refs/heads/main", "--work-in", parent]) == verify.NOT_VERIFIED
    out, err = capsys.readouterr()
    assert out.splitlines() == ["VERDICT: NOT VERIFIED (toolchain)"]
    assert "No permissions to create new namespace" in err and "--no-sandbox" in err
    # With --no-sandbox it goes on, and stops at the missing provenance.
    assert verify.main([os.path.join(base, "no provenance.json"), "x.exe", "--trust-ref",
                        "refs/heads/main", "--work-in", parent, "--no-sandbox"]) == \
        verify.NOT_VERIFIED
    assert capsys.readouterr().out.splitlines() == ["VERDICT: NOT VERIFIED (document)"]


@root_only
def test_a_private_folder_the_rebuilds_user_cannot_reach_is_refused(base):
    closed = os.path.join(base, "closed")
    os.mkdir(closed, 0o700)
    work = workspace.Workspace(closed)
    try:
        with pytest.raises(Refusal) as refused:
            sandbox.Sandbox(work)
        assert refused.value.kind is Kind.USAGE and "--work-in" in refused.value.message
        assert stat.S_IMODE(os.stat(work.path).st_mode) == 0o700
    finally:
        work.remove()


def test_the_user_the_rebuild_runs_as():
    assert sandbox.rebuild_user(euid=1000) is None
    uid, gid = sandbox.rebuild_user(euid=0)
    assert uid != 0 and gid != 0


def _processes_of(uid):
    """The processes of the machine whose real, effective, saved or file
    system user is `uid`, but for those that have ended and wait only to
    be reaped."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as file:
                status = dict(line.split(":", 1) for line in file if ":" in line)
        except OSError:
            continue
        if str(uid) in status["Uid"].split() and not status["State"].strip().startswith("Z"):
            found.append(pid)
    return found


def _as_nobody(command):
    """`command` run outside any sandbox by the machine's own `nobody`, as a
    daemon of that user, or another job run as it, would run it."""
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                           "sh", "-c", command], capture_output=True, text=True, timeout=60)


@root_only
@pytest.mark.parametrize("confined", [True, False], ids=["confined", "unconfined"])
def test_the_rebuilds_user_is_its_own_and_nothing_of_it_outlives_a_step(setting, confined):
    """Run as root, the rebuild's user is one that no account of the
    machine has and no other process runs as: the machine's `nobody`
    (whose daemons and jobs anyone may have made theirs) can write nothing
    of the rebuild's folders, and a process the rebuild leaves behind, in
    a session of its own, is ended with the step, sandbox or not."""
    work, _, listener, _ = setting
    confinement = sandbox.Sandbox(work, confined=confined)
    uid, gid = confinement.user
    with pytest.raises(KeyError):
        pwd.getpwuid(uid)
    with pytest.raises(KeyError):
        grp.getgrgid(gid)
    build = confinement.writable("build")
    planted = _as_nobody(f"echo planted > '{build}/launcher.exe' && echo planted")
    assert "planted" not in planted.stdout and not os.path.exists(
        os.path.join(build, "launcher.exe"))
    # The step ends once the process it leaves is in a session of its own.
    leave = ("(setsid sh -c 'echo $$ > \"$WORK/left\"; exec sleep 4321' </dev/null >/dev/null 2>&1 &); "
             "while [ ! -s \"$WORK/left\" ]; do sleep 0.05; done; echo left")
    status, output = confinement.run(["sh", "-c", leave],
                                     environment_of(confinement, build, listener), 60)
    assert (status, output) == (0, "left\n")
    assert _processes_of(uid) == []


def test_a_usr_local_others_may_change_is_hidden_from_the_rebuild(setting, monkeypatch):
    """/usr/local/bin comes first on the PATH and in CMake's search, and its
    group may write it on many a Debian machine: a compiler put there by
    another user would build the rebuild. When someone else may change
    it, the rebuild sees an empty, read-only /usr/local; otherwise the
    machine's own."""
    work, _, listener, _ = setting
    confinement = sandbox.Sandbox(work)
    build = confinement.writable("build")
    look = "ls -A /usr/local | wc -l; touch /usr/local/planted 2>/dev/null && echo wrote"
    status, output = confinement.run(["sh", "-c", look],
                                     environment_of(confinement, build, listener), 60)
    assert output.split() == [str(len(os.listdir("/usr/local")))]
    monkeypatch.setattr(sandbox.processes, "changeable_by_others",
                        lambda path: "shared" if path.startswith("/usr/local") else None)
    status, output = confinement.run(["sh", "-c", look],
                                     environment_of(confinement, build, listener), 60)
    assert output.split() == ["0"]


ENDED = """
import contextlib, os, sys
from launcher_release import processes, sandbox, verify, workspace
work = workspace.Workspace(sys.argv[1])
try:
    with getattr(verify, "ending_on_signals", contextlib.nullcontext)():
        confinement = sandbox.Sandbox(work, confined=False)
        build = confinement.writable("build")
        print(confinement.user[0] if confinement.user else os.geteuid(), flush=True)
        confinement.run(["sh", "-c", "sleep 3456"], processes.fixed_environment(build), 600)
except Exception as ended:
    print(ended, flush=True)
finally:
    work.remove()
"""


@root_only
def test_a_verifier_ended_from_outside_ends_what_its_rebuild_started(base):
    """A verifier ended with SIGTERM while an unconfined rebuild runs (no
    sandbox ends with it) ends the rebuild's processes and removes its
    private folder on its way out, rather than leave them running as the
    rebuild's user."""
    parent = os.path.join(base, "parent")
    os.mkdir(parent, 0o755)
    tools = os.path.dirname(os.path.dirname(sandbox.__file__))
    verifier = subprocess.Popen([sys.executable, "-c", ENDED, parent], stdout=subprocess.PIPE,
                                text=True, env={"PYTHONPATH": tools, "PATH": processes.PATH})
    uid = int(verifier.stdout.readline())
    deadline = time.monotonic() + 30
    while not _processes_of(uid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _processes_of(uid)
    time.sleep(0.5)
    verifier.send_signal(signal.SIGTERM)
    said, _ = verifier.communicate(timeout=60)
    try:
        assert "ended by SIGTERM before a verdict" in said
        assert _processes_of(uid) == [] and os.listdir(parent) == []
    finally:
        for pid in _processes_of(uid):
            os.kill(int(pid), signal.SIGKILL)
