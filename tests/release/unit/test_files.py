"""Files read whole within bounds: a hostile file can neither block the
reader nor make it hold more than its bound; and files written whole or
not at all."""
import os
import threading

import pytest

from launcher_release import files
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
        files.read_bounded(str(make(tmp_path)), 100, "the thing", Kind.IMAGE)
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
            files.read_bounded(str(path), 100, "the thing", Kind.IMAGE)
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
    assert files.read_bounded(str(file_of(100)(tmp_path)), 100, "it", Kind.IMAGE) == \
        b"x" * 100


def test_a_file_is_written_whole_or_not_at_all_and_keeps_its_mode(tmp_path):
    path = tmp_path / "SHA256SUMS"
    path.write_bytes(b"old\n")
    path.chmod(0o640)
    files.write_whole(str(path), b"new\n")
    assert path.read_bytes() == b"new\n" and path.stat().st_mode & 0o7777 == 0o640
    # A write that fails half-way leaves the file as it was.
    with pytest.raises(TypeError):
        files.write_whole(str(path), "not bytes")
    assert path.read_bytes() == b"new\n"


def test_a_link_left_at_the_partial_files_name_is_not_written_through(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_bytes(b"kept\n")
    path = tmp_path / "SHA256SUMS"
    (tmp_path / "SHA256SUMS.partial").symlink_to(elsewhere)
    files.write_whole(str(path), b"new\n")
    assert (path.read_bytes(), elsewhere.read_bytes()) == (b"new\n", b"kept\n")
    assert not path.is_symlink()
