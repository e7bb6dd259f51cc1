"""Files read whole within bounds, and documents walked value by value: a
hostile file can neither block the reader nor make it hold more than its
bound, and a bad value is refused with its path, escaped."""
import os
import threading

import pytest

from launcher_release import documents
from launcher_release.errors import Kind, Refusal


def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)

    # A writer that comes and goes without a word, so that a reader that
    # opens the FIFO reads nothing and returns, rather than hanging the run.
    def writer():
        with open(path, "wb"):
            pass
    threading.Thread(target=writer, daemon=True).start()
    return path


def file_of(size):
    def make(tmp_path):
        path = tmp_path / "file"
        path.write_bytes(b"x" * size)
        return path
    return make


UNREADABLE = [
    ("a FIFO, which could block for ever", fifo, "is not a regular file"),
    ("a folder", lambda tmp_path: tmp_path, "is not a regular file"),
    ("nothing there", lambda tmp_path: tmp_path / "missing", "is not a regular file"),
    ("one byte past the bound", file_of(101), "is larger than 100 bytes"),
]


@pytest.mark.parametrize("make,said", [row[1:] for row in UNREADABLE],
                         ids=[row[0] for row in UNREADABLE])
def test_what_is_not_a_bounded_regular_file_is_refused_with_the_callers_kind(tmp_path, make,
                                                                             said):
    with pytest.raises(Refusal) as refused:
        documents.read_bounded(str(make(tmp_path)), 100, "the thing", Kind.IMAGE)
    assert refused.value.kind is Kind.IMAGE and said in refused.value.message


def test_a_file_swapped_for_a_fifo_once_it_was_looked_at_is_refused_at_once(
        tmp_path, monkeypatch):
    """The release's files may sit where another user can change them: a
    regular file when it is looked at, a FIFO with no writer when it is
    opened. What is read is the file opened, judged by what it is once
    open, so the reader neither blocks nor trusts a look by name."""
    path = tmp_path / "swapped"
    os.mkfifo(path)
    # Every look by name sees the regular file that was there a moment ago.
    monkeypatch.setattr(os.path, "isfile", lambda _: True)
    outcome = []

    def read():
        try:
            documents.read_bounded(str(path), 100, "the thing", Kind.IMAGE)
        except Refusal as refusal:
            outcome.append(refusal)
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(5)
    blocked = reader.is_alive()
    if blocked:
        # Let the reader go: a writer comes and goes.
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(5)
    assert not blocked, "the reader blocked on a FIFO"
    assert outcome and outcome[0].kind is Kind.IMAGE and \
        "is not a regular file" in outcome[0].message


def test_a_file_of_the_bound_is_read_whole(tmp_path):
    assert documents.read_bounded(str(file_of(100)(tmp_path)), 100, "it", Kind.IMAGE) == \
        b"x" * 100


READER_ROWS = [
    ("an object that is a list", lambda r: r.object([], "a"), "a must be an object"),
    ("a required key missing", lambda r: r.object({}, "a", ["b"]), "a.b is missing"),
    ("a key of the document's, escaped", lambda r: r.object({"\x1b[2K": 1}, "a", extra=False),
     "a.\"\\x1b[2K\" is not expected here"),
    ("a list too long", lambda r: r.list([1, 2], "a", maximum=1), "must have 0 to 1 elements"),
    ("a NUL in text", lambda r: r.text("a\0b", "a"), "holds a NUL or a lone surrogate"),
    ("a lone surrogate", lambda r: r.text("\ud800", "a"), "holds a NUL or a lone surrogate"),
    ("a boolean as a number", lambda r: r.integer(True, "a"), "must be a whole number"),
    ("an http address", lambda r: r.url("http://x.example/", "a"), "must be an https address"),
    ("a path up", lambda r: r.relative_path("a/../b", "a"), "must be a relative path"),
    ("a file name with a folder", lambda r: r.file_name("a/b.exe", "a"), "plain file name"),
]


@pytest.mark.parametrize("read,said", [row[1:] for row in READER_ROWS],
                         ids=[row[0] for row in READER_ROWS])
def test_the_reader_refuses_a_bad_value_with_its_path(read, said):
    with pytest.raises(Refusal) as refused:
        read(documents.Reader("the document"))
    assert refused.value.kind is Kind.DOCUMENT
    assert refused.value.message.startswith("the document is not valid evidence: ")
    assert said in refused.value.message
