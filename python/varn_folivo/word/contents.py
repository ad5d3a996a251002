"""Tables of contents, and lists of tables and figures, filled in.

A ``TOC`` field of the template (``TOC \\o "1-3"`` for headings, ``TOC \\c
"Table"`` for a list of captions) comes out holding its entries, without
page numbers, which only a layout knows: the headings of the levels it asks
for, or the captions of its kind. The document also asks Word to update its
fields when it opens (``w:updateFields``), which adds the page numbers; a
PDF gets them from LibreOffice, which updates every index as it converts.
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional, Tuple

from lxml import etree

from varn_folivo.word.document import RenderedDocument
from varn_folivo.word.xml import W

_LEVELS = re.compile(r'\\o\s+"?(\d)\s*-\s*(\d)"?')
_CAPTION_KIND = re.compile(r'\\c\s+"?([^"\\]+?)"?(?:\s|$)')
_HEADING_NAME = re.compile(r"^heading (\d)$", re.IGNORECASE)
# Elements of the settings part that come after w:updateFields in the schema.
_AFTER_UPDATE_FIELDS = {
    W + name
    for name in (
        "hdrShapeDefaults",
        "footnotePr",
        "endnotePr",
        "compat",
        "docVars",
        "rsids",
        "attachedSchema",
        "themeFontLang",
        "clrSchemeMapping",
        "doNotIncludeSubdocsInStats",
        "doNotAutoCompressPictures",
        "forceUpgrade",
        "captions",
        "readModeInkLockDown",
        "smartTagType",
        "schemaLibrary",
        "shapeDefaults",
        "doNotEmbedSmartTags",
        "decimalSymbol",
        "listSeparator",
    )
}
_MATH = "{http://schemas.openxmlformats.org/officeDocument/2006/math}mathPr"


class Field:
    """A complex field of the body: its instruction and the runs that begin, separate and end it."""

    def __init__(self, begin: Any) -> None:
        self.begin = begin
        self.instruction = ""
        self.separate: Any = None  # None until the field is read to its separate mark
        self.end: Any = None


def _fields(body: Any) -> List[Field]:
    """The complex fields of the body, outermost first, in document order."""
    found: List[Field] = []
    open_fields: List[Field] = []
    for element in body.iter(W + "fldChar", W + "instrText"):
        run = element.getparent()
        if element.tag == W + "instrText":
            if open_fields and open_fields[-1].separate is None:
                open_fields[-1].instruction += element.text or ""
            continue
        kind = element.get(W + "fldCharType")
        if kind == "begin":
            field = Field(run)
            found.append(field)
            open_fields.append(field)
        elif kind == "separate" and open_fields:
            open_fields[-1].separate = run
        elif kind == "end" and open_fields:
            open_fields.pop().end = run
    return found


def _text(paragraph: Any) -> str:
    return "".join(text.text or "" for text in paragraph.iter(W + "t"))


def _style_names(render: RenderedDocument) -> Dict[str, str]:
    return {
        style.get(W + "styleId"): style.find(W + "name").get(W + "val", "")
        for style in render.document.styles.element.iter(W + "style")
        if style.find(W + "name") is not None
    }


def _heading_level(paragraph: Any, names: Dict[str, str]) -> Optional[int]:
    style = paragraph.find(f"{W}pPr/{W}pStyle")
    if style is not None:
        found = _HEADING_NAME.match(names.get(style.get(W + "val"), ""))
        if found:
            return int(found.group(1))
    level = paragraph.find(f"{W}pPr/{W}outlineLvl")
    if level is not None and (level.get(W + "val") or "").isdigit() and int(level.get(W + "val")) < 9:
        return int(level.get(W + "val")) + 1
    return None


def _entries(field: Field, body: Any, names: Dict[str, str], inside: set[int]) -> List[Tuple[str, str]]:
    """(entry style id, text) for each entry a TOC field asks for."""
    kind = _CAPTION_KIND.search(field.instruction)
    if kind:
        label = kind.group(1).strip()
        return [
            ("TableofFigures", _text(paragraph))
            for paragraph in body.iter(W + "p")
            if id(paragraph) not in inside
            and any(f"SEQ {label}" in (simple.get(W + "instr") or "") for simple in paragraph.iter(W + "fldSimple"))
        ]
    levels = _LEVELS.search(field.instruction)
    low, high = (int(levels.group(1)), int(levels.group(2))) if levels else (1, 3)
    entries = []
    for paragraph in body.iter(W + "p"):
        level = _heading_level(paragraph, names)
        if level is not None and low <= level <= high and id(paragraph) not in inside and _text(paragraph).strip():
            entries.append((f"TOC{level}", _text(paragraph).strip()))
    return entries


def _entry(style: str, text: str) -> Any:
    paragraph = etree.Element(W + "p")
    etree.SubElement(etree.SubElement(paragraph, W + "pPr"), W + "pStyle").set(W + "val", style)
    run = etree.SubElement(paragraph, W + "r")
    etree.SubElement(run, W + "t").text = text
    return paragraph


def _replace_result(field: Field, entries: List[Tuple[str, str]]) -> None:
    """Puts `entries` in place of what the field shows, as Word writes a table of
    contents: the first entry's paragraph begins the field and the last one's ends it.

    LibreOffice reads a field result laid out otherwise with an empty paragraph
    before and after it, and cuts the last letter of a list of tables or figures.
    """
    begin, separate, end = field.begin, field.separate, field.end
    first, last = separate.getparent(), end.getparent()
    if first.tag != W + "p" or last.tag != W + "p" or begin.getparent() is not first:
        return
    if first is not last and first.getparent() is not last.getparent():
        return
    opening = [begin, *_siblings_until(begin, separate), separate]
    closing = [end, *end.itersiblings()]
    shown = _siblings_until(separate, end) if first is last else list(separate.itersiblings())
    paragraphs = [_entry(style, text) for style, text in entries]
    if first is not last:
        shown += [node for node in end.itersiblings(preceding=True) if node.tag != W + "pPr"]
        between = _siblings_until(first, last)
    else:
        between = []
    for node in shown:
        node.getparent().remove(node)
    for node in reversed(paragraphs):
        first.addnext(node)
    properties = paragraphs[0].find(W + "pPr")
    for node in reversed(opening):
        properties.addnext(node)
    for node in closing:
        paragraphs[-1].append(node)
    for node in between:
        node.getparent().remove(node)
    _remove_if_empty(first)
    if last is not first:
        _remove_if_empty(last)


def _siblings_until(start: Any, stop: Any) -> List[Any]:
    """The siblings after `start`, up to `stop` (not included)."""
    found = []
    for node in start.itersiblings():
        if node is stop:
            break
        found.append(node)
    return found


def _remove_if_empty(paragraph: Any) -> None:
    """Removes a paragraph left with nothing to show: a section break it carries stays."""
    if all(child.tag == W + "pPr" for child in paragraph) and paragraph.find(f"{W}pPr/{W}sectPr") is None:
        paragraph.getparent().remove(paragraph)


def _ask_for_update(render: RenderedDocument) -> None:
    settings = render.document.settings.element
    if settings.find(W + "updateFields") is not None:
        return
    update = etree.Element(W + "updateFields")
    update.set(W + "val", "true")
    follower = next((child for child in settings if child.tag in _AFTER_UPDATE_FIELDS or child.tag == _MATH), None)
    if follower is not None:
        follower.addprevious(update)
    else:
        settings.append(update)


def fill_contents(render: RenderedDocument) -> None:
    """Fills every TOC field of the body and asks Word to update the fields on opening."""
    body = render.rendered[render.document.part].find(W + "body")
    tables_of_contents = [
        field
        for field in _fields(body)
        if field.instruction.split()[:1] == ["TOC"] and field.separate is not None and field.end is not None
    ]
    if not tables_of_contents:
        return
    names = _style_names(render)
    for field in tables_of_contents:
        spanned = _paragraphs_of(field)  # kept alive, so that their ids stay theirs
        inside = {id(paragraph) for paragraph in spanned}
        entries = _entries(field, body, names, inside)
        if entries:
            _replace_result(field, entries)
    _ask_for_update(render)


def _paragraphs_of(field: Field) -> List[Any]:
    """The paragraphs a field's result spans."""
    first, last = field.begin.getparent(), field.end.getparent()
    paragraphs = [first]
    node = first
    while node is not last and node is not None:
        node = node.getnext()
        if node is not None and node.tag == W + "p":
            paragraphs.append(node)
    return paragraphs
