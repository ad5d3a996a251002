"""The tags of one paragraph's text, as Jinja2's own lexer finds them.

::

    find_tags("Total: {{ recipes.text_recipe('sum') }} }")   # one Tag, from 7 to 40

Everything that is not a tag is text: a brace, ``}}`` or ``%}`` of a code
listing, and an opening (``{{``, ``{%``, ``{#``) that never closes in its
paragraph. An opening that does close but holds something Jinja2 cannot read
is a tag, so that its syntax error is reported where it stands.

A tag may stand for the paragraph, table row, table cell or run that holds
it (``{%p if x %}``, ``{%tr for row in rows %}``, ``{%tc ... %}``, ``{{p ...}}``,
``{%r ... %}``): the element is replaced by the tag itself.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import List, Optional, Tuple

import jinja2

from varn_folivo.word.xml import escape

# The default delimiters, as every render's environment has them.
_LEXER = jinja2.Environment().lexer
# Word types typographic quotes as one writes a tag: Jinja2 reads straight ones.
_STRAIGHT = str.maketrans({"\u201c": '"', "\u201d": '"', "\u201e": '"', "\u2018": "'", "\u2019": "'"})
_OPENINGS = ("{{", "{%", "{#")
_CLOSING = {"{{": "}}", "{%": "%}", "{#": "#}"}
# A tag that stands for the element holding it: the letters right after its opening, then a space.
_FORM = re.compile(r"^\{([{%#])(p|tr|tc|r) ")
_FORM_ELEMENTS = {"{{": ("p", "r"), "{%": ("p", "tr", "tc", "r"), "{#": ("p", "tr", "tc")}
# A recipe table's tag, in either form.
_TABLE_TAG = re.compile(r"^\{\{-?(?P<p>p\s)?\s*recipes\s*\.\s*table_recipe\s*\(", re.DOTALL)


@dataclass(frozen=True)
class Tag:
    """A tag of a paragraph's text: where it stands, and what Jinja2 reads."""

    start: int
    end: int
    #: The tag as Jinja2 reads it: straight quotes, without its form's letters.
    source: str
    #: "" for a tag that stays where it stands, else the element it stands for: p, tr, tc or r.
    form: str = ""
    #: As the author typed it, for messages.
    written: str = ""

    def is_table(self) -> bool:
        return _TABLE_TAG.match(self.written.translate(_STRAIGHT)) is not None


def _next_opening(text: str, position: int) -> Tuple[int, str]:
    found = [(text.find(opening, position), opening) for opening in _OPENINGS]
    present = [item for item in found if item[0] >= 0]
    return min(present) if present else (-1, "")


def _spans(text: str) -> List[Tuple[int, int, Optional[Tuple[int, int]]]]:
    """(start, end, raw) of each tag; raw is where the text of a raw block lies, or None."""
    spans: List[Tuple[int, int, Optional[Tuple[int, int]]]] = []
    base = 0
    while base < len(text):
        position, opened, raw_from, raw = base, -1, -1, None
        begun = failed = False  # something of a tag's own after its opening; the lexer gave up
        try:
            for _, kind, value in _LEXER.tokeniter(text[base:], None):
                at = text.find(value, position)
                position = at + len(value)
                if kind.endswith("_begin"):
                    opened, begun = at, False
                    if kind == "raw_begin":
                        raw_from = position
                elif kind.endswith("_end"):
                    if kind == "raw_end":
                        raw = (raw_from, at)
                    spans.append((opened, position, raw))
                    opened, raw = -1, None
                elif opened >= 0 and kind != "whitespace":
                    begun = True
        except jinja2.TemplateSyntaxError:
            failed = True
        if opened < 0 and not failed:
            break
        if opened < 0:
            opened = _next_opening(text, position)[0]
            if opened < 0:
                break
        opening = text[opened : opened + 2]
        closing = text.find(_CLOSING.get(opening, "%}"), opened + 2)
        if closing >= 0:
            # Closed, but not a tag Jinja2 can read: kept whole, so that the parser names it.
            spans.append((opened, closing + 2, None))
            base = closing + 2
        elif begun or failed and opening != "{#":
            # A tag begun and never closed: the parser names it too.
            spans.append((opened, len(text), None))
            break
        else:
            # An opening alone (code's "{{", a "{#" of its own) is text.
            base = opened + 1
    return spans


def find_tags(text: str) -> List[Tag]:
    """The tags of a paragraph's text, in order."""
    if "{" not in text:
        return []
    straight = text.translate(_STRAIGHT)
    tags = []
    for start, end, raw in _spans(straight):
        source = straight[start:end]
        if raw is not None:
            # The text of a raw block lands in the XML as it is: it is escaped here.
            source = straight[start : raw[0]] + escape(straight[raw[0] : raw[1]]) + straight[raw[1] : end]
        form = ""
        match = _FORM.match(source)
        if match and match.group(2) in _FORM_ELEMENTS[source[:2]]:
            form = match.group(2)
            source = f"{source[:2]} {source[match.end() :]}"
        tags.append(Tag(start, end, source, form, text[start:end]))
    return tags


def table_tag_problem(text: str, tags: Optional[List[Tag]] = None) -> Optional[str]:
    """Why a paragraph's table tag cannot stand as it is, or None."""
    tags = find_tags(text) if tags is None else tags
    table = next((tag for tag in tags if tag.is_table()), None)
    if table is None or (len(tags) == 1 and not (text[: table.start] + text[table.end :]).strip()):
        return None
    return (
        f"the table tag {table.written} shares its paragraph with other text "
        f"({' '.join(text.split())!r}): put it alone in a paragraph of its own"
    )


def lone_table_tag_without_p(text: str, tags: Optional[List[Tag]] = None) -> bool:
    """True for a paragraph that holds only a table tag written without p."""
    tags = find_tags(text) if tags is None else tags
    return (
        len(tags) == 1
        and tags[0].is_table()
        and tags[0].form != "p"
        and not (text[: tags[0].start] + text[tags[0].end :]).strip()
    )
