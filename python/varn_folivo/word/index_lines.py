"""Tags typed into the lines of an index, refused before anything renders.

Word rewrites every line of a table of contents or list of figures when it
updates the field (on opening, and LibreOffice on the way to PDF), so what a
tag there renders would vanish without a word. ``check`` and the render both
read a template through ``WordTemplate``, which calls this once::

    found = list(tags_in_indexes(body, environment))   # before the body is made Jinja2 source
    refuse_tags_in_indexes(found, refuse)              # refuse("paragraph 4 ('...')", why)
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterable, Iterator, Optional, Tuple

import jinja2

from varn_folivo.word.index_fields import index_fields
from varn_folivo.word.parts import Place
from varn_folivo.word.reader import shown_paragraphs
from varn_folivo.word.xml import W

_TAG_TOKENS = {"variable_begin", "block_begin", "comment_begin", "raw_begin", "linestatement_begin"}


def holds_tag(text: str, environment: jinja2.Environment) -> bool:
    """True when Jinja2's lexer finds a tag (or the opening of one) in `text`."""
    openings = (environment.variable_start_string, environment.block_start_string, environment.comment_start_string)
    prefixes = (environment.line_statement_prefix, environment.line_comment_prefix)
    if prefixes == (None, None) and not any(opening in text for opening in openings):
        return False  # what the lexer would find: nothing opens a tag
    try:
        return any(token in _TAG_TOKENS for _, token, _ in environment.lex(text))
    except jinja2.TemplateSyntaxError:
        return True


def tags_in_indexes(body: Any, environment: jinja2.Environment) -> Iterator[Tuple[int, str, str]]:
    """(paragraph number from 1, its text, the field's instruction) of each index line holding a tag."""
    fields = index_fields(body)
    if not fields:
        return
    numbers: Dict[Any, int] = {}  # numbered once a line holds a tag
    for field in fields:
        for paragraph, shown in field.result_paragraphs():
            if holds_tag(shown, environment):
                numbers = numbers or {paragraph: number for number, paragraph in shown_paragraphs(body)}
                text = "".join(text.text or "" for text in paragraph.iter(W + "t"))
                yield numbers[paragraph], text, field.shown


def refuse_tags_in_indexes(
    found: Iterable[Tuple[int, str, str]], refuse: Callable[[str, str], Optional[Exception]]
) -> None:
    """Tells `refuse` (place, problem) of each index line holding a tag
    (``tags_in_indexes``); raises what it returns."""
    for number, text, instruction in found:
        problem = (
            f"a tag in a line of the index field {{ {instruction} }} is lost when Word updates the field: "
            "move it out of the table of contents or list"
        )
        error = refuse(str(Place("", number, text)), problem)
        if error is not None:
            raise error
