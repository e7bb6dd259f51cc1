"""How the verifier prints what it did not write itself.

Every untrusted string (anything read from a document, an executable, a
certificate, a git object, or a file name) goes through `shown()`: in
double quotes, with every character that could move a terminal's cursor,
colour its text, reorder it or begin a new line written as an escape, and
cut when long. No printed value can therefore begin a line, and the
verdict, the only line that begins with VERDICT_PREFIX, cannot be
imitated.
"""
import unicodedata

VERDICT_PREFIX = "VERDICT: "
# Long enough for any honest value the evidence holds in one line.
SHOWN_LIMIT = 300

# Control, format (bidirectional overrides, zero-width joiners...),
# surrogate, private-use and unassigned characters, and the line and
# paragraph separators.
_ESCAPED_CATEGORIES = frozenset({"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"})


def _escape(character):
    code = ord(character)
    if character in "\\\"":
        return "\\" + character
    if unicodedata.category(character) not in _ESCAPED_CATEGORIES:
        return character
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def shown(value, limit=SHOWN_LIMIT):
    """`value` (text, or bytes read as UTF-8 with bad bytes escaped) as it
    may be printed."""
    if isinstance(value, bytes):
        value = value.decode("utf-8", errors="backslashreplace")
    value = str(value)
    cut = len(value) - limit if len(value) > limit else 0
    text = "".join(_escape(c) for c in (value[:limit] if cut else value))
    return f"\"{text}\"" + (f" (and {cut} more characters)" if cut else "")


def guarded(line):
    """A line the verifier composed, with any control or format character
    escaped all the same: the last guard before a terminal."""
    return "".join(_escape(c) if c not in "\\\"" else c for c in line)
