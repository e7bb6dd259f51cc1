"""Documents walked value by value: a bad value is refused with its path,
escaped."""
import pytest

from launcher_release import documents
from launcher_release.errors import Kind, Refusal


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
