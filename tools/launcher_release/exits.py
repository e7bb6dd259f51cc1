"""How every tool ends: the exit statuses, and `run`, the one wrapper each
tool's main runs its work in.

  0  OK       the work is done: what was asked for is made, or answered
  1  FOUND    the work is done, and found a difference it reports (a
              `Finding`): a release that is not its rebuild, code that no
              known part accounts for
  2  REFUSED  the work could not be done: a `Refusal` (the input is not
              what it must be, a tool or a file is missing), a mistake on
              the command line (argparse's own exit), a file that cannot
              be read or written, or a fault of the tool's own

`STATUSES` gives the statuses each tool ends with, and `run` ends it with
no other; the table of docs/releasing.md says what each means, tool by
tool (docs_links holds the two together).
"""
import contextlib
import os
import sys
import threading
import traceback
from collections.abc import Callable, Iterable, Iterator
from typing import TextIO

from .errors import Kind, Refusal, ReleaseError

OK, FOUND, REFUSED = 0, 1, 2

STATUSES: dict[str, tuple[int, ...]] = {
    "check-code-origins": (OK, FOUND, REFUSED),
    "check-icon": (OK, REFUSED),
    "ascii-address": (OK, REFUSED),
    "release-evidence": (OK, REFUSED),
    "sign": (OK, REFUSED),
    "sign-after-build": (OK, REFUSED),
    "sign-with-service": (OK, REFUSED),
    "verify-release": (OK, FOUND, REFUSED),
}


class Failure:
    """Why a tool's work ended without its result: a refusal's kind (None
    for what no refusal foresaw: a reader's error, the machine, a fault),
    one line, the lines to show under it, and whether part of the work
    may have been written."""

    def __init__(self, kind: Kind | None, message: str, log: Iterable[str] = (),
                 written: bool = True) -> None:
        self.kind = kind
        self.message = message
        self.log = tuple(log)
        self.written = written


def failure_of(error: Exception, tool: str) -> Failure:
    """The failure that `error` ended `tool`'s work with."""
    if isinstance(error, Refusal):
        return Failure(error.kind, error.message, error.log, error.written)
    if isinstance(error, ReleaseError):
        # A reader's error that no step turned into a finding or a refusal.
        return Failure(None, error.message)
    if isinstance(error, OSError):
        # The machine: a full disk, a file taken away or not to be written.
        where = f"{error.filename}: " if error.filename else ""
        return Failure(None, f"cannot go on: {where}{error.strerror or error}")
    # A fault of the tool's own, shown whole for a report.
    return Failure(None, f"a fault of {tool}'s own: {type(error).__name__}: {error}",
                   "".join(traceback.format_exception(error)).splitlines())


def _print(line: str, stream: TextIO) -> None:
    print(line, file=stream)


def run(tool: str, work: Callable[[], int], *, line: Callable[[Failure], str] | None = None,
        undo: Callable[[Failure], str] | None = None,
        last_line: Callable[[Failure], str] | None = None,
        say: Callable[[str, TextIO], None] = _print) -> int:
    """Runs `tool`'s `work`, which gives the tool's status (OK, or FOUND where
    the tool reports differences), and gives it. When the work ends
    otherwise: `undo` takes back what must not be left and says what it
    did (or the line says it could not); then one line goes to standard
    error (`line`'s, by default the tool's name and the failure's message,
    with what `undo` said), the failure's own lines under it, and
    `last_line`'s on standard output; and the status is REFUSED."""
    try:
        status = work()
        if status not in STATUSES[tool]:
            raise ValueError(f"{tool} ended with status {status}, which is not one of its "
                             f"own {STATUSES[tool]}")
        return status
    except Exception as error:  # noqa: BLE001 - every way the work ends is said, one way
        failure = failure_of(error, tool)
    try:
        done = undo(failure) if undo else ""
    except OSError as error:
        # What could not be taken back is said, in the same one line.
        done = f"; what it wrote could not be taken back ({error.strerror or error})"
    said = line(failure) if line else f"{tool}: {failure.message}"
    say(said + done, sys.stderr)
    for logged in failure.log:
        say("  | " + logged, sys.stderr)
    if last_line:
        say(last_line(failure), sys.stdout)
    return REFUSED


@contextlib.contextmanager
def deadline(seconds: float, ending: Callable[[], str],
             say: Callable[[str, TextIO], None] = _print) -> Iterator[None]:
    """A watch on the block: when it has not ended within `seconds`,
    `ending` takes back what must not be left and gives the line to say,
    and the process ends there and then with REFUSED, whatever the block
    waits for: a PKCS#11 module's call, say, which nothing else can
    interrupt."""
    def end() -> None:
        try:
            say(ending(), sys.stderr)
            sys.stderr.flush()
        finally:
            os._exit(REFUSED)
    watch = threading.Timer(seconds, end)
    watch.daemon = True
    watch.start()
    try:
        yield
    finally:
        watch.cancel()
