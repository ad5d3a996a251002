"""Data as Word shows it: the text a recipe returned, written into a run as it is.

::

    run_text("a < b\\nc")      # 'a &lt; b</w:t><w:br/><w:t xml:space="preserve">c'
    unwritable("x\\x00")       # ['U+0000']

A line break (``\\n``, ``\\r\\n``, ``\\r`` or Word's own vertical tab) becomes
Word's line break, a tab Word's tab. XML 1.0 cannot hold the other control
characters: they are dropped, and the render warns naming the recipe.
"""

from __future__ import annotations

import re
from typing import Any, Iterable, List

from markupsafe import Markup

from varn_folivo.word.xml import escape

_BREAK = '</w:t><w:br/><w:t xml:space="preserve">'
_TAB = '</w:t><w:tab/><w:t xml:space="preserve">'
# Anything that is not plain text: control characters and the two non-characters.
_SPECIAL = re.compile("[\x00-\x1f\ufffe\uffff]")
#: What XML 1.0 cannot hold (attributes, where no line break goes).
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
#: What XML 1.0 cannot hold, but for the vertical tab, which Word writes for a line break.
NOT_WRITABLE = re.compile("[\x00-\x08\x0c\x0e-\x1f\ufffe\uffff]")


def run_text(text: str) -> str:
    """`text` as the content of a run's text element."""
    text = escape(text)
    if _SPECIAL.search(text) is None:
        return text
    text = NOT_WRITABLE.sub("", text.replace("\r\n", "\n").replace("\r", "\n").replace("\x0b", "\n"))
    return text.replace("\n", _BREAK).replace("\t", _TAB)


def unwritable(*texts: str) -> List[str]:
    """The characters of `texts` that a Word document cannot hold, as U+XXXX, in order."""
    found = {character for text in texts for character in NOT_WRITABLE.findall(text)}
    return [f"U+{ord(character):04X}" for character in sorted(found)]


def unwritable_in(rows: Iterable[Iterable[str]]) -> List[str]:
    """`unwritable` over the cells of a table."""
    found: set[str] = set()
    for row in rows:
        for text in row:
            if NOT_WRITABLE.search(text):
                found.update(unwritable(text))
    return sorted(found)


def dropped_warning(found: List[str]) -> str:
    """What a warning says of characters that were dropped."""
    return f"holds characters a Word document cannot hold ({', '.join(found)}): they are dropped"


def finalize(value: Any) -> Any:
    """What a ``{{ ... }}`` of a Word template writes: markup as it is, anything else as run text."""
    if hasattr(value, "__html__"):
        return value
    return Markup(run_text(str(value)))
