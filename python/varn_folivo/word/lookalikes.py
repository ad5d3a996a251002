"""Tags that look typed as text by accident, which ``check`` warns of.

A tag follows Jinja2's rule wherever it stands, so text that happens to be
one runs: ``std::map<int, int> m{{1, 2}};`` writes ``m(1, 2);`` and
``x {# note #} y`` writes ``x  y``. ``check`` names each such tag at its
place, with the way to keep it as text::

    code = CodeStyles(document)
    lookalikes(paragraph, code)   # ["the tag {{1, 2}} names no variable: ...; ... write it {_{1, 2}_}"]

- a tag in a paragraph styled as code: its paragraph or character style is
  one for code, or its font one whose letters are all as wide;
- a ``{# #}`` comment in running text (a paragraph with more than the comment);
- a tag that names no variable, a constant such as ``{{1, 2}}`` (a lone
  string, ``{{ '{{' }}``, is Jinja2's own way to write braces: not reported).
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional

import jinja2
from jinja2 import nodes

from varn_folivo.word.reader import Paragraph
from varn_folivo.word.tags import Tag
from varn_folivo.word.xml import W

# Style names and fonts of code, as Word, LibreOffice and pandoc name them.
_CODE_STYLE = re.compile(r"code|macro|preformatted|verbatim|plain text", re.IGNORECASE)
_CODE_FONT = re.compile(r"mono|courier|consolas|menlo|monaco|lucida console|inconsolata|code", re.IGNORECASE)
_DELIMITER = re.compile(r"\{([{%#])|([}%#])\}")
_PARSER = jinja2.Environment()


def as_text(written: str) -> str:
    """How to write `written` so that it stays text: ``{_{ x }_}``."""
    return _DELIMITER.sub(lambda found: f"{{_{found.group(1)}" if found.group(1) else f"{found.group(2)}_}}", written)


class CodeStyles:
    """Which paragraph and character styles of a document, and which fonts, are for code."""

    def __init__(self, document: Any) -> None:
        self._names: Dict[str, str] = {}
        self._fonts: Dict[str, str] = {}
        self._based_on: Dict[str, str] = {}
        for style in document.styles.element.iter(W + "style"):
            style_id = style.get(W + "styleId") or ""
            name = style.find(W + "name")
            self._names[style_id] = name.get(W + "val", "") if name is not None else style_id
            fonts = style.find(f"{W}rPr/{W}rFonts")
            if fonts is not None:
                self._fonts[style_id] = fonts.get(W + "ascii") or fonts.get(W + "hAnsi") or ""
            based = style.find(W + "basedOn")
            if based is not None:
                self._based_on[style_id] = based.get(W + "val", "")

    def _style(self, style_id: str) -> Optional[str]:
        """What makes the style `style_id` (or one it is based on) one for code, or None."""
        seen = set()
        while style_id and style_id not in seen:
            seen.add(style_id)
            name = self._names.get(style_id, style_id)
            if _CODE_STYLE.search(name):
                return f"style {name!r}"
            font = self._fonts.get(style_id, "")
            if font and _CODE_FONT.search(font):
                return f"style {name!r} in {font}"
            style_id = self._based_on.get(style_id, "")
        return None

    def of(self, paragraph: Any, run: Any) -> Optional[str]:
        """What makes the text of `run` in `paragraph` code ("style 'HTML Code'"), or None."""
        if run is not None:
            fonts = run.find(f"{W}rPr/{W}rFonts")
            font = (fonts.get(W + "ascii") or fonts.get(W + "hAnsi") or "") if fonts is not None else ""
            if font and _CODE_FONT.search(font):
                return f"font {font}"
            style = run.find(f"{W}rPr/{W}rStyle")
            if style is not None:
                found = self._style(style.get(W + "val", ""))
                if found:
                    return found
        style = paragraph.find(f"{W}pPr/{W}pStyle")
        return self._style(style.get(W + "val", "")) if style is not None else None


def _names_nothing(tag: Tag) -> bool:
    """True for an output tag whose expression names no variable, a lone string aside."""
    if not tag.source.startswith("{{"):
        return False
    try:
        tree = _PARSER.parse(tag.source)
    except jinja2.TemplateSyntaxError:
        return False  # its syntax error is reported where it stands
    outputs = [node for node in tree.body if isinstance(node, nodes.Output)]
    expressions = [node for output in outputs for node in output.nodes]
    if len(expressions) == 1 and isinstance(expressions[0], nodes.Const) and isinstance(expressions[0].value, str):
        return False
    return not any(True for _ in tree.find_all(nodes.Name))


def lookalikes(paragraph: Paragraph, code: CodeStyles) -> List[str]:
    """What looks typed as text among the tags of `paragraph`: one line for each such tag."""
    found = []
    text = paragraph.text
    for tag in paragraph.tags:
        written, kept = tag.written, as_text(tag.written)
        styled = code.of(paragraph.element, paragraph.run_at(tag.start))
        if styled:
            found.append(
                f"the tag {written} stands in text styled as code ({styled}) and is read as a tag: "
                f"if it is meant as text, write it {kept}"
            )
        elif tag.source.startswith("{#") and not tag.form and (text[: tag.start] + text[tag.end :]).strip():
            found.append(
                f"the comment {written} in running text writes nothing: if it is meant as text, write it {kept}"
            )
        elif not tag.form and _names_nothing(tag):
            found.append(
                f"the tag {written} names no variable, so it writes what its expression makes, not what is typed: "
                f"if it is meant as text, write it {kept}"
            )
    return found
