"""A value written for each place of a Markdown document, as pandoc reads that place.

>>> print(escape_text("<script>alert(1)</script> [click](javascript:alert(1))"))
\\<script>alert(1)\\</script> \\[click\\](javascript:alert(1))
>>> print(attribute_value('"}{onfocus=alert(1) autofocus'))
\\"\\}\\{onfocus\\=alert\\(1\\) autofocus
>>> print(address("https://example.com/a b(1)"))
https://example.com/a%20b\\(1\\)
>>> print(yaml_scalar('A & B\\nlang: fr'))
"A \\\\& B\\nlang: fr"

Each is read back by pandoc as the value and nothing else: running text
with every character that could begin markup escaped; an attribute value
or a link's title with every punctuation mark escaped and line breaks as
character references; an address percent-encoded (``links``); code as
written; a front matter value as a double-quoted YAML scalar of Markdown
text, which can neither add a key nor end the block.
"""

from __future__ import annotations

import re

from varn_folivo.links import address_value

#: Characters that begin markup wherever they stand (links, spans and their
#: attributes, raw HTML, entities, code, emphasis, math, table cells), and
#: dashes that pandoc would join into one.
#: Each alternative begins with its character, so that the search skips ahead fast.
ANYWHERE = re.compile(r"[\\`*{}\[\]<&|~^$]|-(?=-)|_(?:(?<![A-Za-z0-9]_)|(?![A-Za-z0-9]))|@(?<![A-Za-z0-9]@)")
#: What begins a block at the start of a line (the character that makes it
#: is the second group): a quote; a list item, heading, rule, underline,
#: fenced div or definition; a numbered or lettered item ("1.", "a)", "(i)", "#.").
_LINE_START = re.compile(
    r"^([ \t]*(?=[>\-+:#=%])|[ \t]*\(?[A-Za-z0-9#]{1,9}(?=[.)](?:\s|$)))"
    r"(>|[-+:#=%](?=[-+:#=%]|\s|$)|[.)](?=\s|$))",
    re.MULTILINE,
)
#: Line breaks, and spaces that would make a code block or a hard break.
_SPACING = re.compile(r"[\r\n]|^[ \t]{2}")
#: Whatever ANYWHERE or _SPACING may find: a text without it (most table
#: cells) needs at most its line start escaped.
_SPECIAL = re.compile(r"[\\`*{}\[\]<&|~^$_@\r\n]|--|^[ \t]{2}")
#: Line breaks as pandoc reads them.
LINE_BREAK = re.compile(r"\r\n|[\r\n]")
#: Two line breaks or more, with nothing but spaces between: a paragraph ends there.
_BLANK_LINES = re.compile(r"\n(?:[ \t]*\n)+")
#: What a quoted attribute value escapes with a backslash, and what it writes as a character reference.
_PUNCTUATION = re.compile(r"[!-/:-@\[-`{-~]")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
#: What an address escapes with a backslash once it is percent-encoded: parentheses and entities.
_ADDRESS_MARKUP = re.compile(r"[()&]")
#: What a double-quoted YAML scalar escapes: its quote, backslash, control characters and YAML's own line breaks.
_YAML_ESCAPED = re.compile('[\\\\"\x00-\x1f\x7f\x85\u2028\u2029\ufeff]')
_YAML_NAMED = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def escape_text(text: str) -> str:
    """`text` as Markdown that pandoc reads as that text and nothing else.

    Lines keep their breaks; their indentation (a code block) and trailing
    spaces (a hard break) go.
    """
    if _SPECIAL.search(text) is None:
        start = _LINE_START.match(text)
        return text if start is None else f"{start.group(1)}\\{text[start.end(1) :]}"
    if _SPACING.search(text):
        text = re.sub(r"[ \t]+(?=\n)", "", text.replace("\r\n", "\n").replace("\r", "\n"))
        text = re.sub(r"(?<=\n)[ \t]+|^[ \t]{2,}", "", text)
    return _LINE_START.sub(r"\1\\\2", ANYWHERE.sub(r"\\\g<0>", text))


def inline_text(text: str, one_line: bool) -> str:
    """Text that stays in the paragraph, heading or cell it stands in: its
    blank lines (which would end the paragraph) are line breaks, and with
    `one_line` (a heading, a table row, a link's text) every line break is a space."""
    if one_line:
        return escape_text(" ".join(LINE_BREAK.split(text)))
    return _BLANK_LINES.sub("\n", escape_text(text))


def attribute_value(text: str) -> str:
    """The value of a quoted attribute (``{title="..."}``) or a link's title.

    pandoc reads a backslash before any punctuation as that character and
    ``&#10;`` as a line break, in an attribute and in running text alike, so
    the value can close nothing it stands in.
    """
    escaped = _PUNCTUATION.sub(r"\\\g<0>", text)
    return _CONTROL.sub(lambda found: f"&#{ord(found.group(0))};", escaped)


def address(value: str, after: str = "") -> str:
    """A value in a link's or image's address (`after`: the address before it), percent-encoded for its place."""
    return _ADDRESS_MARKUP.sub(r"\\\g<0>", address_value(value, after))


def code_span(text: str) -> str:
    """Text in a code span: as written, each line break a space (a code span is one line of text)."""
    return " ".join(LINE_BREAK.split(text))


def code_block(text: str, prefix: str) -> str:
    """Text in a code block: as written, each line after the first behind `prefix`, the block's own indentation."""
    return ("\n" + prefix).join(LINE_BREAK.split(text))


def yaml_scalar(text: str) -> str:
    """A front matter value: Markdown text (pandoc reads metadata as Markdown) in a double-quoted YAML scalar."""
    return f'"{yaml_quoted(escape_text(text))}"'


def yaml_quoted(text: str) -> str:
    """`text` as the inside of a double-quoted YAML scalar: one line, whatever it holds."""
    return _YAML_ESCAPED.sub(_yaml_escape, text)


def _yaml_escape(found: "re.Match[str]") -> str:
    character = found.group(0)
    return _YAML_NAMED.get(character) or f"\\u{ord(character):04x}"
