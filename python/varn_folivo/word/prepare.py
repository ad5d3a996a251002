"""A Word part's XML made ready for Jinja2, with each paragraph's place kept.

docxtpl's clean-up (``patch_xml``) makes each ``{{ ... }}`` tag one piece of
text and turns its paragraph tags (``{{p ...}}``, ``{%tr ...%}``) into plain
Jinja2. Before it runs, this module:

- reads a table tag alone in its paragraph as the paragraph form, written
  ``{{p recipes.table_recipe('t') }}`` or ``{{ recipes.table_recipe('t') }}``,
  and refuses one that shares its paragraph with other text, since the
  table replaces the whole paragraph;
- keeps a section break that such a paragraph carries: the table goes before
  it, and an empty paragraph keeps the section's properties (``w:sectPr``);
- starts every paragraph on a line of its own behind a marker with its
  number (a Jinja2 comment, so nothing of it reaches the document), so that
  a template line always leads back to the paragraph the author wrote.
"""

from __future__ import annotations

import html
import re
from typing import Callable, List, Optional

# docxtpl's first two clean-ups, which make each {{ ... }} tag one piece of
# text: braces split over runs are joined, and the markup inside a tag dropped.
_SPLIT_BRACES = re.compile(r"(?<={)(<[^>]*>)+(?=[\{%\#])|(?<=[%\}\#])(<[^>]*>)+(?=\})", re.DOTALL)
_TAG = re.compile(r"{%(?:(?!%}).)*|{#(?:(?!#}).)*|{{(?:(?!}}).)*", re.DOTALL)
_RUN_BREAK = re.compile(r"</w:t>.*?(<w:t>|<w:t [^>]*>)", re.DOTALL)
#: Where a paragraph starts.
PARAGRAPH_START = re.compile(r"<w:p[ >]")
# A paragraph without the paragraphs nested in it (text boxes), and the text of its runs.
_INNERMOST_PARAGRAPH = re.compile(r"<w:p[ >](?:(?!<w:p[ >]).)*?</w:p>", re.DOTALL)
_TEXT = re.compile(r"<w:t(?: [^>]*)?>([^<]*)</w:t>")
_SECTION_PROPERTIES = re.compile(r"<w:pPr>(?:(?!</w:pPr>).)*<w:sectPr[ >/].*?</w:pPr>", re.DOTALL)
# A table tag in a paragraph's text, in either form.
_TABLE_TAG = re.compile(r"{{-?(?P<p>p\s)?\s*recipes\s*\.\s*table_recipe\s*\((?:(?!}}).)*}}", re.DOTALL)
_TABLE_TAG_OPENING = re.compile(r"{{-?\s*(?=recipes\s*\.\s*table_recipe\s*\()")
# The marker in front of each paragraph: a Jinja2 comment holding its number.
_MARKER = re.compile(r"{#@(\d+)#}")
_MARKER_BEFORE = re.compile(r"{#@(\d+)#}$")

#: Told of a table tag that shares its paragraph: the error to raise, or None.
Refuse = Callable[[int, str], Optional[Exception]]


def join_tags(xml: str) -> str:
    """The XML with every Jinja2 tag in one piece of text, as docxtpl makes it."""
    xml = _SPLIT_BRACES.sub("", xml)
    return _TAG.sub(lambda match: _RUN_BREAK.sub("", match.group(0)), xml)


def text_of(xml: str) -> str:
    """The text of the runs in `xml`."""
    return html.unescape("".join(_TEXT.findall(xml)))


def paragraph_texts(xml: str) -> List[str]:
    """The text of each paragraph of a part (tags made whole), in the order they start.

    A paragraph's text is what stands before the next paragraph starts, so a
    paragraph holding a text box does not repeat the box's text.
    """
    joined = join_tags(xml)
    starts = [match.start() for match in PARAGRAPH_START.finditer(joined)]
    ends = starts[1:] + [len(joined)]
    return [text_of(joined[start:end]) for start, end in zip(starts, ends)]


def table_tag_problem(text: str) -> Optional[str]:
    """Why a paragraph's table tag cannot stand as it is, or None."""
    tag = _TABLE_TAG.search(text)
    if tag is None or text.strip() == tag.group(0):
        return None
    return (
        f"the table tag {tag.group(0)} shares its paragraph with other text "
        f"({' '.join(text.split())!r}): put it alone in a paragraph of its own"
    )


def lone_table_tag_without_p(text: str) -> bool:
    """True for a paragraph that holds only a table tag written without p."""
    tag = _TABLE_TAG.search(text)
    return tag is not None and not tag.group("p") and text.strip() == tag.group(0)


def _lone_table_tag(paragraph: str, number: int, refuse: Refuse) -> str:
    """One innermost paragraph, its table tag read as the paragraph form."""
    text = text_of(paragraph)
    problem = table_tag_problem(text)
    if problem:
        error = refuse(number, problem)
        if error is not None:
            raise error
        return paragraph
    if _TABLE_TAG.search(text) is None:
        return paragraph
    if lone_table_tag_without_p(text):
        paragraph = _TABLE_TAG_OPENING.sub("{{p ", paragraph, count=1)
    # The table takes the paragraph's place; a section break it ends stays
    # behind in an empty paragraph of its own (on the same line, so that the
    # numbers of the paragraphs after it are those the author sees).
    section = _SECTION_PROPERTIES.search(paragraph)
    if section is None:
        return paragraph
    without = paragraph[: section.start()] + paragraph[section.end() :]
    return f"{without}<w:p>{section.group(0)}</w:p>"


def prepare(xml: str, patch: Callable[[str], str], refuse: Refuse) -> str:
    """A part's XML as Jinja2 reads it: tags whole, table paragraphs prepared, patched.

    `patch` is docxtpl's clean-up; `refuse(number, problem)` is told of a
    table tag that shares its paragraph (paragraph numbers count from 1) and
    returns the error to raise, or None to leave the paragraph as it is.
    Every paragraph starts a line, behind its marker.
    """
    joined = join_tags(xml).replace("\n", "&#10;")
    numbered: List[str] = []
    position, number = 0, 0
    for match in PARAGRAPH_START.finditer(joined):
        number += 1
        numbered.append(joined[position : match.start()])
        numbered.append(f"\n{{#@{number}#}}")
        position = match.start()
    numbered.append(joined[position:])
    marked = "".join(numbered)

    def innermost(match: re.Match[str]) -> str:
        # Every paragraph stands right behind its own marker.
        found = _MARKER_BEFORE.search(marked, max(0, match.start() - 32), match.start())
        return _lone_table_tag(match.group(0), int(found.group(1)) if found else 0, refuse)

    return patch(_INNERMOST_PARAGRAPH.sub(innermost, marked))


def line_paragraphs(source: str) -> List[int]:
    """For each line of a prepared source (index 0 is line 1), its paragraph; 0 for none."""
    result: List[int] = []
    current = 0
    for text in source.split("\n"):
        found = _MARKER.match(text)
        if found:
            current = int(found.group(1))
        result.append(current)
    return result
