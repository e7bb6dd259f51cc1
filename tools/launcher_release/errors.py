"""What can go wrong, by kind.

Every error the release tools raise on purpose is a `ReleaseError`: the
readers' own (`der.DerError`, `pe.PeFormatError`,
`authenticode.AuthenticodeError`), which a verify step turns into a
finding or a refusal, and `Refusal`, which ends the work: the input is not
what it must be, or a tool or a file is missing (verify-release exits 2).
A `Finding` is a difference a verification found (verify-release exits
1). Both carry a `Kind`, so that a caller, and a test, can tell them apart
without reading sentences.
"""
import enum
from collections.abc import Iterable


class Kind(str, enum.Enum):
    USAGE = "usage"            # the command line asks for something impossible
    DOCUMENT = "document"      # a provenance, envelope or SBOM that is not valid evidence
    IMAGE = "image"            # an executable that is not a whole PE32+ x86-64 image
    SOURCE = "source"          # the commit, the clone, the extracted tree
    SETTINGS = "settings"      # the launcher's settings, flags and options
    ENVELOPE = "envelope"      # the DSSE envelope's signature
    SIGNATURE = "signature"    # the executable's Authenticode signatures and their table
    BYTES = "bytes"            # the executable against the rebuild and the recorded digests
    TOOLCHAIN = "toolchain"    # a missing tool, a failed rebuild, the toolchain's versions
    SBOM = "sbom"              # the SBOM against the statement and the rebuild
    WORK = "work"              # the private work folder is no longer the one made
    # The signing side's, never a verdict's:
    SIGNING = "signing"        # the signing identity, its key, PIN or timestamp service


class ReleaseError(Exception):
    """An error of the release tools' own: the message is one line for the
    user."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class Refusal(ReleaseError):
    """The work cannot be done: `kind` says why, by kind. `log` holds the
    lines to show under the message (the end of what a program it ran
    said), and `written` says that part of the work was written before
    it was refused, so that no one is told that nothing changed."""

    def __init__(self, kind: Kind | str, message: str, *, log: Iterable[str] = (),
                 written: bool = False) -> None:
        super().__init__(message)
        self.kind = Kind(kind)
        self.log = tuple(log)
        self.written = written

    def after_writing(self, what_stands: str) -> "Refusal":
        """This refusal, once part of the work was written: its message
        goes on to say what stands (`what_stands`)."""
        return Refusal(self.kind, f"{self.message}; {what_stands}", log=self.log, written=True)


class Finding:
    """One difference: its kind and one line that says it (`details`, more
    lines under it)."""

    def __init__(self, kind: Kind | str, text: str, details: Iterable[str] = ()) -> None:
        self.kind = Kind(kind)
        self.text = text
        self.details = list(details)

    def __repr__(self) -> str:
        return f"Finding({self.kind.value}: {self.text})"
