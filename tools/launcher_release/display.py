"""How the verifier prints what it did not write itself.

Every untrusted string (anything read from a document, an executable, a
certificate, a git object, or a file name) goes through `shown()`: in
double quotes, with every character that could move a terminal's cursor,
colour its text, reorder it, begin a new line, hide itself or pass for
other text (a quotation mark above all) written as an escape, and cut when
long. No printed value can
therefore begin a line, a quote inside a value is always `\\"`, and the
verdict, the only line that begins with VERDICT_PREFIX, cannot be
imitated.
"""
import functools
import re
import unicodedata

VERDICT_PREFIX = "VERDICT: "
# Long enough for any honest value the evidence holds in one line.
SHOWN_LIMIT = 300

# Control, format (bidirectional overrides, zero-width joiners...),
# surrogate, private-use and unassigned characters, the line and paragraph
# separators; combining marks, which draw over the character before them
# (an overlay can strike a letter into another); and every space but the
# space itself, which can pad a value until it reads as two.
_ESCAPED_CATEGORIES = frozenset({"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Mn", "Me", "Zs"})
# Letters and symbols that draw nothing: the Hangul fillers, the Braille
# blank.
_BLANKS = frozenset("\u115f\u1160\u3164\uffa0\u2800")
# What draws or imitates a quotation mark, and could close a value and
# open another inside one line: initial and final quote punctuation, and
# every character whose name says it is a quotation mark, an apostrophe, a
# prime, a ditto mark, a gershayim or geresh, a turned or reversed comma,
# a double acute or grave accent, or a saltillo (the ornaments, the
# fullwidth forms, the modifier letters). The accented letters those names
# also describe ("O WITH DOUBLE ACUTE") are letters, and stay; so does the
# ASCII apostrophe, which nothing takes for the double quote around a
# value. A few that pass for a quotation mark and whose names do not say
# so are named here.
_QUOTE_WORDS = re.compile(r"QUOTATION|APOSTROPHE|\bPRIME\b|DITTO|GERSHAYIM|GERESH|"
                          r"TURNED COMMA|REVERSED COMMA|DOUBLE ACUTE|DOUBLE GRAVE|"
                          r"\bDIAERESIS\b|SALTILLO|\bQUOTE\b")
_QUOTE_LIKE = frozenset("\u1cd3")


@functools.lru_cache(maxsize=4096)
def _quote_like(character: str) -> bool:
    if character == "'" or character in _QUOTE_LIKE:
        return character in _QUOTE_LIKE
    if unicodedata.category(character) in ("Pi", "Pf"):
        return True
    name = unicodedata.name(character, "")
    return bool(_QUOTE_WORDS.search(name)) and " WITH " not in name


def _hidden(character: str) -> bool:
    """Whether the character may not be printed as it is."""
    if character == " ":
        return False
    return (character in _BLANKS or _quote_like(character) or
            unicodedata.category(character) in _ESCAPED_CATEGORIES)


def _escape(character: str) -> str:
    code = ord(character)
    if character in "\\\"":
        return "\\" + character
    if not _hidden(character):
        return character
    if code < 0x100:
        return f"\\x{code:02x}"
    if code < 0x10000:
        return f"\\u{code:04x}"
    return f"\\U{code:08x}"


def shown(value: object, limit: int = SHOWN_LIMIT) -> str:
    """`value` (text, or bytes read as UTF-8 with bad bytes escaped) as it
    may be printed."""
    whole = value.decode("utf-8", errors="backslashreplace") if isinstance(value, bytes) \
        else str(value)
    cut = len(whole) - limit if len(whole) > limit else 0
    text = "".join(_escape(c) for c in (whole[:limit] if cut else whole))
    return f"\"{text}\"" + (f" (and {cut} more characters)" if cut else "")


def guarded(line: str) -> str:
    """A line the verifier composed, with any character that may not be
    printed escaped all the same: the last guard before a terminal. Its
    own quotes and backslashes stay as they are."""
    return "".join(_escape(c) if c not in "\\\"" else c for c in line)
