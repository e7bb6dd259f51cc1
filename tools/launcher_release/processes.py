"""Every program the release tools start, started here and only here: an
argument list, never a shell, and an environment the caller of these
functions hands over whole.

The environment of whoever ran the tools is not passed on. Variables such
as OPENSSL_CONF, GIT_DIR, CMAKE_* or CFLAGS would let whoever set them load
code into a tool or change what it builds or what it reports; so a program
gets `fixed_environment()`: a fixed PATH, a fixed locale and a home of
the caller's choosing (a private folder, or none), and nothing else unless
named. What a caller names is fixed (git's settings off, for the
verifier's clone and its rebuild), or the caller's own, read here alone
and only for the vendor's own build on the vendor's own machine, never
for the verifier: git, asked about the build's own source, keeps where the
user's git settings are and who they are under sudo (`from_caller`, for
host); and sign-after-build's cpack runs the vendor's build as the vendor
configured it, with the caller's environment whole (`callers_environment`,
for after_build).
"""
import os
import selectors
import shutil
import signal
import stat
import subprocess
import time
import typing
from collections.abc import Mapping, Sequence
from typing import IO, Any, Literal, overload

from .errors import Kind, Refusal

PATH = "/usr/local/bin:/usr/bin:/bin"


Environment = Mapping[str, str]
# What a program run gives: its status and its output, as text or bytes.
Result = subprocess.CompletedProcess


def fixed_environment(home: str, **extra: str) -> dict[str, str]:
    """The environment of every program the tools start."""
    environment = {"PATH": PATH, "HOME": home, "LC_ALL": "C.UTF-8", "TZ": "UTC",
                   "TMPDIR": home}
    environment.update(extra)
    return environment


def from_caller(*names: str) -> dict[str, str]:
    """The caller's own values of the variables `names`, those set and not
    empty."""
    return {name: os.environ[name] for name in names if os.environ.get(name)}


def callers_environment() -> dict[str, str]:
    """The caller's environment, whole: for a program that is the vendor's
    own build, run as the vendor configured it."""
    return dict(os.environ)


def find(program: str) -> str:
    """The program's path on the fixed PATH, found only where no one but
    root (or whoever runs the tools) may change it: a folder of the PATH
    that someone else may write (as /usr/local/bin is its group's on many a
    Debian machine), or a folder above it, is passed over, and so is a
    program, or the file its links lead to, that someone else may
    change; its programs would run as whoever runs the tools, root
    perhaps. Refuses when none is found, naming what was passed over."""
    passed_over = []
    for folder in PATH.split(":"):
        candidate = os.path.join(folder, program)
        if not shutil.which(program, path=folder):
            continue
        unsafe = changeable_by_others(candidate)
        if unsafe:
            passed_over.append(unsafe)
            continue
        return candidate
    why = f" ({'; '.join(passed_over)})" if passed_over else ""
    raise Refusal(Kind.TOOLCHAIN, f"{program} is needed and not found on {PATH}{why}")


def changeable_by_others(path: str) -> str | None:
    """Why someone other than root and this user may change the file or
    folder at `path`, as named and as its links lead (it, or a folder
    above it, is another's or others may write it), or None."""
    me = os.geteuid()
    for current in dict.fromkeys([os.path.abspath(path), os.path.realpath(path)]):
        while True:
            try:
                seen = os.stat(current)
            except OSError:
                return f"{current} cannot be read"
            if seen.st_uid not in (0, me):
                return f"passed over {path}: {current} belongs to user {seen.st_uid}"
            if seen.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
                return f"passed over {path}: {current} may be written by others"
            parent = os.path.dirname(current)
            if parent == current:
                break
            current = parent
    return None


def start(command: Sequence[str], environment: Environment,
          **options: Any) -> "subprocess.Popen[bytes]":
    """Starts an argument list whose output is read as it comes, for a
    program that could write more than the tools should hold; gives the
    running process (binary pipes for standard input and output)."""
    try:
        return subprocess.Popen(command, env=environment, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **options)
    except OSError as error:
        raise Refusal(Kind.TOOLCHAIN,
                      f"{os.path.basename(command[0])} cannot be run: "
                      f"{error.strerror or error}") from None


@overload
def run(command: Sequence[str], environment: Environment, *, text: Literal[True] = ...,
        kind: Kind = ..., what: str | None = ...,
        **options: Any) -> Result[str]: ...


@overload
def run(command: Sequence[str], environment: Environment, *, text: Literal[False],
        kind: Kind = ..., what: str | None = ...,
        **options: Any) -> Result[bytes]: ...


def run(command: Sequence[str], environment: Environment, *, text: bool = True,
        kind: Kind = Kind.TOOLCHAIN, what: str | None = None,
        **options: Any) -> Result[Any]:
    """Runs an argument list; gives its result, the output as text unless
    `text` is false. Its standard input is the null device unless `input`
    is given. A program that cannot be run, or does not end within a
    `timeout`, is refused with `kind`, named as `what` says."""
    what = what or os.path.basename(command[0])
    if "input" not in options:
        options.setdefault("stdin", subprocess.DEVNULL)
    try:
        if text:
            return subprocess.run(command, capture_output=True, env=environment, text=True,
                                  errors="replace", **options)
        return subprocess.run(command, capture_output=True, env=environment, **options)
    except OSError as error:
        raise Refusal(kind, f"{what} cannot be run: {error.strerror or error}") from None
    except subprocess.TimeoutExpired:
        raise Refusal(kind, f"{what} did not answer within {options['timeout']} "
                            "seconds") from None


def answer(command: Sequence[str], environment: Environment,
           timeout: float = 120) -> Result[str] | None:
    """What a program says of the machine, as text: its result, or None
    when it cannot be run or does not end within `timeout` seconds. For a
    question whose answer may be missing."""
    try:
        return run(command, environment, timeout=timeout)
    except Refusal:
        return None


def run_bounded(command: Sequence[str], environment: Environment, *, timeout: float, keep: int,
                kind: Kind = Kind.TOOLCHAIN, what: str | None = None,
                **options: Any) -> tuple[int, str]:
    """Runs an argument list whose output is not the tools' to hold whole,
    within `timeout` seconds: its standard output and error are read as
    one stream as they come, and only their last `keep` bytes are kept.
    Gives (its exit status, those bytes as text). The program runs in a
    session of its own, and whatever is left in it when the program ends
    is ended; one that has not ended in time is ended with everything in
    its session, and refused with `kind`."""
    what = what or os.path.basename(command[0])
    deadline = time.monotonic() + timeout
    process = _start_in_session(command, environment, subprocess.STDOUT, kind, what, options)
    # stdout=PIPE gives the pipe.
    output = typing.cast(IO[bytes], process.stdout)
    tail = bytearray()
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(output, selectors.EVENT_READ)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise _late(kind, what, timeout)
                if not selector.select(left):
                    continue
                chunk = os.read(output.fileno(), 1 << 16)
                if not chunk:
                    break
                tail += chunk
                del tail[:-keep]
        status = _wait(process, deadline, kind, what, timeout)
    finally:
        _end_session(process, [output])
    return status, bytes(tail).decode("utf-8", "replace")


def _start_in_session(command: Sequence[str], environment: Environment, errors: int,
                      kind: Kind, what: str, options: dict[str, Any]) -> "subprocess.Popen[bytes]":
    """The program started in a session of its own, its standard output a
    pipe and its standard error `errors` (a pipe, or the output's)."""
    try:
        return subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=errors,
                                start_new_session=True, **options)
    except OSError as error:
        raise Refusal(kind, f"{what} cannot be run: {error.strerror or error}") from None


def _wait(process: "subprocess.Popen[bytes]", deadline: float, kind: Kind, what: str,
          timeout: float) -> int:
    """Its exit status, once it ends before `deadline`; refused if not."""
    try:
        return process.wait(max(0.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise _late(kind, what, timeout) from None


def _end_session(process: "subprocess.Popen[bytes]", pipes: Sequence[IO[bytes]]) -> None:
    """Whatever the program left running in its session ends with it, and
    so does the program if it has not; its pipes are closed."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except OSError:
        pass
    if process.poll() is None:
        process.kill()
        process.wait()
    for pipe in pipes:
        pipe.close()


class Capped(typing.NamedTuple):
    """What a program run by `run_capped` gave."""
    status: int | None                  # None: ended, its output past the limit
    output: bytes                       # its standard output, when kept: the first bytes
    size: int                           # how many bytes of it came (past the limit, one more)
    errors: str                         # the last bytes of its standard error


def run_capped(command: Sequence[str], environment: Environment, *, timeout: float, limit: int,
               keep: bool = True, errors: int = 1 << 16, kind: Kind = Kind.TOOLCHAIN,
               what: str | None = None, **options: Any) -> Capped:
    """Runs an argument list whose standard output may be larger than the
    tools should hold or than its reader should spend time on, within
    `timeout` seconds: that output is read as it comes, held (when `keep`)
    or only counted, and the moment more than `limit` bytes of it have
    come the program is ended with everything in its session, its status
    then None. Of its standard error the last `errors` bytes are kept.
    Otherwise as run_bounded: a session of its own, whatever is left in it
    ended, one that has not ended in time ended and refused with `kind`."""
    what = what or os.path.basename(command[0])
    deadline = time.monotonic() + timeout
    process = _start_in_session(command, environment, subprocess.PIPE, kind, what, options)
    # stdout=PIPE and stderr=PIPE give the pipes.
    pipes = [typing.cast(IO[bytes], process.stdout), typing.cast(IO[bytes], process.stderr)]
    output, tail, size = bytearray(), bytearray(), 0
    try:
        with selectors.DefaultSelector() as selector:
            for pipe in pipes:
                selector.register(pipe, selectors.EVENT_READ)
            while selector.get_map():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise _late(kind, what, timeout)
                for ready, _ in selector.select(left):
                    pipe = typing.cast(IO[bytes], ready.fileobj)
                    chunk = os.read(pipe.fileno(), 1 << 16)
                    if not chunk:
                        selector.unregister(pipe)
                    elif pipe is pipes[1]:
                        tail += chunk
                        del tail[:-errors]
                    else:
                        size += len(chunk)
                        if keep:
                            output += chunk[:max(0, limit - len(output))]
                        if size > limit:
                            return Capped(None, bytes(output), limit + 1,
                                          bytes(tail).decode("utf-8", "replace"))
        status = _wait(process, deadline, kind, what, timeout)
    finally:
        _end_session(process, pipes)
    return Capped(status, bytes(output), size, bytes(tail).decode("utf-8", "replace"))


def kill_all_as(uid: int, gid: int) -> None:
    """Sends SIGKILL to every process the user `uid` may signal, from a
    process of that user (kill(-1) spares the sender): a child of this one
    that only drops to the user and signals, so that no program, found
    wherever, need be run for it. For the caller that is root."""
    child = os.fork()
    if child == 0:
        try:
            os.setgroups([])
            os.setresgid(gid, gid, gid)
            os.setresuid(uid, uid, uid)
            os.kill(-1, signal.SIGKILL)
        except BaseException:  # noqa: BLE001 - a child that must end here, whatever befell it
            pass
        os._exit(0)
    os.waitpid(child, 0)


class TimedOut(Refusal):
    """A program that did not end within its time, and was ended."""


def _late(kind: Kind, what: str, timeout: float) -> TimedOut:
    return TimedOut(kind, f"{what} did not end within {timeout:.0f} seconds")
