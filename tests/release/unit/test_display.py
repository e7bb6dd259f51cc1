"""What the verifier prints of text it did not write: nothing in it can
move the cursor, colour, reorder or end a line, so no value can draw a
verdict of its own."""
import pytest

from launcher_release import display

ROWS = [
    ("plain text stays", "Example Reader \u00c4", "\"Example Reader \u00c4\""),
    ("quotes and backslashes are escaped", "a\"b\\c", "\"a\\\"b\\\\c\""),
    ("an escape sequence", "\x1b[2K\rVERDICT: MATCH", "\"\\x1b[2K\\x0dVERDICT: MATCH\""),
    ("a line feed", "a\nVERDICT: MATCH", "\"a\\x0aVERDICT: MATCH\""),
    ("a C1 control sequence introducer", "a\x9b2K", "\"a\\x9b2K\""),
    ("a right-to-left override", "gpj.\u202eexe", "\"gpj.\\u202eexe\""),
    ("a line separator", "a\u2028b", "\"a\\u2028b\""),
    ("a zero-width joiner", "a\u200db", "\"a\\u200db\""),
    ("bytes that are not UTF-8", b"a\xffb", "\"a\\\\xffb\""),
    # Characters that hide, or pass for other text.
    ("a Hangul filler", "v1.0\u3164", "\"v1.0\\u3164\""),
    ("a Hangul choseong filler", "\u115fv1", "\"\\u115fv1\""),
    ("a halfwidth Hangul filler", "a\uffa0b", "\"a\\uffa0b\""),
    ("the Braille blank", "CN=Vendor\u2800", "\"CN=Vendor\\u2800\""),
    ("an ideographic space", "a\u3000b", "\"a\\u3000b\""),
    ("a no-break space", "refs/tags/v1\u00a0", "\"refs/tags/v1\\xa0\""),
    ("a combining overlay", "v1.0\u0338", "\"v1.0\\u0338\""),
    ("an enclosing mark", "a\u20dd", "\"a\\u20dd\""),
    ("curly quotes", "\u201ca\u201d \u2018b\u2019", "\"\\u201ca\\u201d \\u2018b\\u2019\""),
    ("a fullwidth quote", "a\uff02, reached from \uff02x",
     "\"a\\uff02, reached from \\uff02x\""),
    ("a double prime", "a\u2033", "\"a\\u2033\""),
    ("a gershayim", "v1\u05f4 x", "\"v1\\u05f4 x\""),
    ("a ditto mark", "a\u3003b", "\"a\\u3003b\""),
    ("a double low-reversed-9 quotation mark", "a\u2e42b", "\"a\\u2e42b\""),
    ("heavy double comma quotation mark ornaments", "\u275dx\u275e",
     "\"\\u275dx\\u275e\""),
    ("a sans-serif heavy double turned comma ornament", "a\U0001f676",
     "\"a\\U0001f676\""),
    ("a Vedic sign that draws a double quote", "a\u1cd3", "\"a\\u1cd3\""),
    ("a spacing diaeresis, two dots high as a double quote", "v1\u00a8 x",
     "\"v1\\xa8 x\""),
    # Letters that carry a double accent are letters.
    ("Hungarian letters stay", "\u0150d\u00f6n \u0171r", "\"\u0150d\u00f6n \u0171r\""),
    ("the ASCII apostrophe stays", "O'Brien", "\"O'Brien\""),
]


@pytest.mark.parametrize("value,expected", [row[1:] for row in ROWS], ids=[r[0] for r in ROWS])
def test_an_untrusted_value_is_shown_quoted_with_every_control_escaped(value, expected):
    assert display.shown(value) == expected


def test_a_long_value_is_cut_and_says_how_much_was_left_out():
    assert display.shown("x" * 310) == "\"" + "x" * 300 + "\" (and 10 more characters)"


def test_the_last_guard_escapes_controls_in_a_whole_line_and_keeps_its_quotes():
    assert display.guarded("said \"a\\b\"\x1b[31m") == "said \"a\\b\"\\x1b[31m"


def test_every_character_named_as_a_quotation_mark_is_escaped():
    """The rule, whatever the list: every character whose Unicode name says
    it is a quotation mark, and every initial or final quote, is shown as
    an escape."""
    import unicodedata
    named = [chr(code) for code in range(0x80, 0x110000)
             if "QUOTATION" in unicodedata.name(chr(code), "") or
             unicodedata.category(chr(code)) in ("Pi", "Pf")]
    assert len(named) > 40
    left = [f"U+{ord(c):04X}" for c in named if display.shown(c) == f"\"{c}\""]
    assert left == []
