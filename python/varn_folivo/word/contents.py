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
    """Puts `entries` in place of what the field shows, between its separate and end marks."""
    separate, end = field.separate, field.end
    first, last = separate.getparent(), end.getparent()
    if first.tag != W + "p" or last.tag != W + "p":
        return
    if first is last:
        between = []
        node = separate.getnext()
        while node is not None and node is not end:
            between.append(node)
            node = node.getnext()
        for node in between:
            first.remove(node)
        # The end mark and what follows it go to a paragraph of their own, after the entries.
        closing = etree.Element(W + "p")
        for node in [end, *end.itersiblings()]:
            closing.append(node)
        first.addnext(closing)
        last = closing
    else:
        if first.getparent() is not last.getparent():
            return
        for node in list(separate.itersiblings()):
            first.remove(node)
        for node in list(first.itersiblings()):
            if node is last:
                break
            node.getparent().remove(node)
        for node in list(end.itersiblings(preceding=True)):
            if node.tag != W + "pPr":
                last.remove(node)
    for style, text in reversed(entries):
        first.addnext(_entry(style, text))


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
