"""Tables of contents, and lists of tables and figures, filled in where the
template left them empty.

An index the template already shows entries of (as Word saves one) is left
exactly as it is: its levels, numbers, page numbers and links are the
author's, and the document asks Word to update its fields on opening
(``w:updateFields``), as LibreOffice does on the way to PDF. An index that
shows only Word's placeholder ("Right-click to update field.") gets the
entries its switches ask for:

- ``\\o "1-3"`` the built-in headings of those levels, ``\\t "Appendix,1"``
  paragraphs of the styles it maps to levels, ``\\u`` outline levels;
- ``\\c "Table"`` the captions of that label, ``\\a "Table"`` the same
  without label and number;
- ``\\h`` each entry a link to what it lists, ``\\n`` no page numbers (at
  the levels given), ``\\p "x"`` what stands before the page number.

Text comes from the heading's or caption's own runs, never from a text box;
a numbered heading's entry starts with the number it shows.
A page number is a ``PAGEREF`` field that only a layout fills, so it shows
once Word or LibreOffice updates the fields. The paragraph where the field
ends stays where it is when it holds more than the end (Word saves a table
of contents that a heading follows directly with its end in the heading).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Set, Tuple

from lxml import etree

from varn_folivo.word.document import RenderedDocument
from varn_folivo.word.index_fields import (
    IndexField,
    Switches,
    index_fields,
    shows_nothing,
    shows_something,
    siblings_between,
)
from varn_folivo.word.numbering import list_numbers
from varn_folivo.word.styles import FIGURES, index_styles
from varn_folivo.word.xml import W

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
_XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
_SECTION = f"{W}pPr/{W}sectPr"
# What separates a caption's number from its text, left out of an entry without label and number.
_CAPTION_SEPARATORS = " \t:.-\u2013\u2014"


@dataclass
class Entry:
    """One line of an index: its level (None for a caption), text and the paragraph it lists."""

    level: Optional[int]
    text: str
    paragraph: Any
    #: The list number the heading shows, with the tab or space after it.
    number: str = ""


class _Styles:
    """What the entries need to know of the document's paragraph styles."""

    def __init__(self, document: Any) -> None:
        self.names: Dict[str, str] = {}
        self.aliases: Dict[str, List[str]] = {}
        self.based_on: Dict[str, str] = {}
        self.outline: Dict[str, int] = {}
        for style in document.styles.element.iter(W + "style"):
            style_id = style.get(W + "styleId") or ""
            name = style.find(W + "name")
            self.names[style_id] = (name.get(W + "val", "") if name is not None else "").lower()
            aliases = style.find(W + "aliases")
            if aliases is not None:
                self.aliases[style_id] = [alias.strip().lower() for alias in aliases.get(W + "val", "").split(",")]
            based = style.find(W + "basedOn")
            if based is not None:
                self.based_on[style_id] = based.get(W + "val", "")
            level = style.find(f"{W}pPr/{W}outlineLvl")
            if level is not None and (level.get(W + "val") or "").isdigit():
                self.outline[style_id] = int(level.get(W + "val"))

    def level(self, paragraph: Any, switches: Switches) -> Optional[int]:
        """The level a paragraph is listed at, or None."""
        style = paragraph.find(f"{W}pPr/{W}pStyle")
        style_id = style.get(W + "val", "") if style is not None else ""
        for name in [self.names.get(style_id, ""), *self.aliases.get(style_id, ()), style_id.lower()]:
            if name in switches.styles:
                return switches.styles[name]
        levels = switches.heading_levels()
        name = self.names.get(style_id, "")
        if levels is not None and name.startswith("heading ") and name[8:].isdigit():
            if levels[0] <= int(name[8:]) <= levels[1]:
                return int(name[8:])
        if switches.outline:
            # Outline levels within \o's range, all of them without it.
            low, high = switches.levels or (1, 9)
            outline = self._outline(paragraph, style_id)
            if outline is not None and low <= outline + 1 <= high:
                return outline + 1
        return None

    def _outline(self, paragraph: Any, style_id: str) -> Optional[int]:
        direct = paragraph.find(f"{W}pPr/{W}outlineLvl")
        if direct is not None and (direct.get(W + "val") or "").isdigit():
            return int(direct.get(W + "val"))
        seen: Set[str] = set()
        while style_id and style_id not in seen:
            seen.add(style_id)
            if style_id in self.outline:
                return self.outline[style_id]
            style_id = self.based_on.get(style_id, "")
        return None


def _own(paragraph: Any, *tags: str) -> List[Any]:
    """The elements of a paragraph with one of `tags`, leaving out those of its text boxes."""
    return [
        element
        for element in paragraph.iter(*tags)
        if not any(ancestor.tag == W + "txbxContent" for ancestor in _ancestors_below(element, paragraph))
    ]


def _ancestors_below(element: Any, top: Any) -> List[Any]:
    found = []
    for ancestor in element.iterancestors():
        if ancestor is top:
            break
        found.append(ancestor)
    return found


def _own_text(paragraph: Any) -> str:
    return " ".join("".join(text.text or "" for text in _own(paragraph, W + "t")).split())


def _is_sequence(element: Any, label: str) -> bool:
    """True for a field instruction (simple or complex) ``SEQ <label>``."""
    instruction = (element.get(W + "instr") if element.tag == W + "fldSimple" else element.text) or ""
    words = instruction.split()
    return len(words) > 1 and words[0] == "SEQ" and words[1].lower() == label.lower()


def _caption_text(paragraph: Any, switches: Switches) -> Optional[str]:
    """The entry of a caption of the listed label, or None for any other paragraph."""
    label = switches.label or ""
    number: Any = None  # the label's SEQ field, once met
    after_number: Optional[List[str]] = None  # the text after it, once its result ends
    for element in _own(paragraph, W + "t", W + "fldSimple", W + "instrText", W + "fldChar"):
        if number is None:
            if element.tag in (W + "fldSimple", W + "instrText") and _is_sequence(element, label):
                number = element
        elif after_number is not None:
            if element.tag == W + "t":
                after_number.append(element.text or "")
        elif number.tag == W + "instrText":
            if element.tag == W + "fldChar" and element.get(W + "fldCharType") == "end":
                after_number = []
        elif element.tag == W + "t" and number not in element.iterancestors():
            after_number = [element.text or ""]
    if number is None:
        return None
    if switches.with_label:
        return _own_text(paragraph)
    return " ".join("".join(after_number or []).split()).lstrip(_CAPTION_SEPARATORS)


def _entries(body: Any, switches: Switches, styles: _Styles, inside: Set[Any], numbers: Dict[Any, str]) -> List[Entry]:
    """The entries an index's switches ask for, in document order; a heading's keeps its number."""
    entries = []
    for paragraph in body.iter(W + "p"):
        if paragraph in inside or any(ancestor.tag == W + "txbxContent" for ancestor in paragraph.iterancestors()):
            continue
        if switches.lists_captions:
            text = _caption_text(paragraph, switches)
            level = None
        else:
            level = styles.level(paragraph, switches)
            text = _own_text(paragraph) if level is not None else None
        if text:
            entries.append(Entry(level, text, paragraph, numbers.get(paragraph, "") if level is not None else ""))
    return entries


class _Bookmarks:
    """The ``_Toc`` bookmarks that entries link to, one per listed paragraph."""

    def __init__(self, render: RenderedDocument) -> None:
        self.names: Set[str] = set()
        self.next_id = 1
        for root in render.rendered.values():
            for mark in root.iter(W + "bookmarkStart"):
                self.names.add(mark.get(W + "name", ""))
                if (mark.get(W + "id") or "").isdigit():
                    self.next_id = max(self.next_id, int(mark.get(W + "id")) + 1)
        self.counter = 0
        self.made: Dict[Any, str] = {}

    def of(self, paragraph: Any) -> str:
        """The name of the paragraph's bookmark: one of Word's own, or added around its text."""
        if paragraph in self.made:
            return self.made[paragraph]
        for mark in paragraph.findall(W + "bookmarkStart"):
            if mark.get(W + "name", "").startswith("_Toc"):
                self.made[paragraph] = mark.get(W + "name")
                return self.made[paragraph]
        name = ""
        while not name or name in self.names:
            self.counter += 1
            name = f"_Toc{self.counter:09d}"
        self.names.add(name)
        start = etree.Element(W + "bookmarkStart")
        start.set(W + "id", str(self.next_id))
        start.set(W + "name", name)
        properties = paragraph.find(W + "pPr")
        if properties is not None:
            properties.addnext(start)
        else:
            paragraph.insert(0, start)
        etree.SubElement(paragraph, W + "bookmarkEnd").set(W + "id", str(self.next_id))
        self.next_id += 1
        self.made[paragraph] = name
        return name


def _run(parent: Any, text: Optional[str] = None, **marks: str) -> Any:
    run = etree.SubElement(parent, W + "r")
    if text is not None:
        element = etree.SubElement(run, W + "t")
        element.text = text
        element.set(_XML_SPACE, "preserve")
    for tag, value in marks.items():
        child = etree.SubElement(run, W + tag)
        if tag == "fldChar":
            child.set(W + "fldCharType", value)
        elif tag == "instrText":
            child.text = value
            child.set(_XML_SPACE, "preserve")
    return run


def _entry_paragraph(entry: Entry, switches: Switches, style_id: str, anchor: str, tab_at: int) -> Any:
    """An entry as Word writes one: text, a tab (or \\p's text) and a PAGEREF field, all in a link with \\h."""
    paragraph = etree.Element(W + "p")
    properties = etree.SubElement(paragraph, W + "pPr")
    etree.SubElement(properties, W + "pStyle").set(W + "val", style_id)
    page = switches.shows_page(entry.level)
    if page and switches.separator is None:
        tab = etree.SubElement(etree.SubElement(properties, W + "tabs"), W + "tab")
        tab.set(W + "val", "right")
        tab.set(W + "leader", "dot")
        tab.set(W + "pos", str(tab_at))
    holder = paragraph
    if switches.links:
        holder = etree.SubElement(paragraph, W + "hyperlink")
        holder.set(W + "anchor", anchor)
        holder.set(W + "history", "1")
    if entry.number:
        _run(holder, entry.number.rstrip("\t"))
        if entry.number.endswith("\t"):
            etree.SubElement(etree.SubElement(holder, W + "r"), W + "tab")
    _run(holder, entry.text)
    if page:
        if switches.separator is None:
            etree.SubElement(etree.SubElement(holder, W + "r"), W + "tab")
        else:
            _run(holder, switches.separator)
        _run(holder, fldChar="begin")
        _run(holder, instrText=f" PAGEREF {anchor} \\h ")
        _run(holder, fldChar="separate")
        _run(holder, fldChar="end")
    return paragraph


def _text_width(paragraph: Any) -> int:
    """The width between the margins of the section a paragraph stands in, in twips."""
    body = paragraph.getroottree().getroot().find(W + "body")
    section: Any = None
    for properties in paragraph.itersiblings():
        section = properties.find(f"{W}pPr/{W}sectPr") if properties.tag == W + "p" else None
        if section is not None:
            break
    if section is None and body is not None:
        section = body.find(W + "sectPr")
    try:
        size, margins = section.find(W + "pgSz"), section.find(W + "pgMar")
        return int(size.get(W + "w")) - int(margins.get(W + "left")) - int(margins.get(W + "right"))
    except (AttributeError, TypeError, ValueError):
        return 9026  # A4 with margins of an inch


def _placeable(field: IndexField) -> bool:
    """True for a field laid out as Word lays one out: its result in paragraphs
    of one holder, no section break among them."""
    first, last = field.separate.getparent(), field.end.getparent()
    if first.tag != W + "p" or last.tag != W + "p" or first.getparent() is not last.getparent():
        return False
    if first is last:
        return not (_keeps_last(field) and _before(field))
    return first.find(_SECTION) is None and all(
        node.tag == W + "p" and node.find(_SECTION) is None for node in siblings_between(first, last)
    )


def _before(field: IndexField) -> List[Any]:
    """What the paragraph the field begins in shows before it."""
    return [node for node in field.begin.itersiblings(preceding=True) if node.tag != W + "pPr"]


def _keeps_last(field: IndexField) -> bool:
    """True when the paragraph the field ends in holds more than the end: text after
    it (a heading) or a section break."""
    last = field.end.getparent()
    return any(shows_something(node) for node in field.end.itersiblings()) or last.find(_SECTION) is not None


def _place(field: IndexField, paragraphs: List[Any]) -> None:
    """Puts `paragraphs` in place of what the field shows, as Word writes an index:
    the first entry's paragraph begins the field, and the last one ends it unless
    the paragraph it ends in holds more (a heading), which then stays as it is.

    LibreOffice reads a field result laid out otherwise with an empty paragraph
    before and after it, and cuts the last letter of a list of tables or figures.
    """
    begin, separate, end = field.begin, field.separate, field.end
    first, last = separate.getparent(), end.getparent()
    keep_last, before = _keeps_last(field), _before(field)
    opening = [begin, *siblings_between(begin, separate), separate]
    tail = list(end.itersiblings())
    if first is last:
        shown = list(siblings_between(separate, end))
    else:
        shown = [*separate.itersiblings(), *siblings_between(first, last)]
        shown += [node for node in end.itersiblings(preceding=True) if node.tag != W + "pPr"]
    for node in shown:
        node.getparent().remove(node)
    if first is last and not before:
        for node in paragraphs:
            first.addprevious(node)
    else:
        for node in reversed(paragraphs):
            first.addnext(node)
    properties = paragraphs[0].find(W + "pPr")
    for node in reversed(opening):
        properties.addnext(node)
    if not keep_last:
        for node in [end, *tail]:
            paragraphs[-1].append(node)
        if shows_nothing(last):
            last.getparent().remove(last)
    if first is not last and shows_nothing(first):
        first.getparent().remove(first)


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
    """Fills the empty indexes of the body, adds the index styles a template lacks,
    and asks Word to update the fields on opening."""
    root = render.rendered[render.document.part]
    body = root.find(W + "body")
    fields = index_fields(body)
    if not fields:
        return
    style_ids = index_styles(render.document)
    # Most indexes are filled already: what the entries are made of is read only for an empty one.
    empty = [field for field in fields if not field.is_filled() and _placeable(field)]
    wanted: List[Tuple[IndexField, Switches, List[Entry]]] = []
    if empty:
        styles = _Styles(render.document)
        # The lines of the indexes are listed in none; a heading that holds an index's end is.
        inside = {
            paragraph
            for field in fields
            for paragraph in field.paragraphs()
            if paragraph is not field.end.getparent() or not _keeps_last(field)
        }
        numbers = list_numbers(render.document, body)
    for field in empty:
        switches = field.switches
        entries = _entries(body, switches, styles, inside, numbers)
        if entries:
            wanted.append((field, switches, entries))
    bookmarks = _Bookmarks(render)
    for field, switches, entries in wanted:
        tab_at = _text_width(field.end.getparent())
        paragraphs = [
            _entry_paragraph(
                entry,
                switches,
                style_ids[FIGURES if entry.level is None else entry.level],
                bookmarks.of(entry.paragraph),
                tab_at,
            )
            for entry in entries
        ]
        _place(field, paragraphs)
    _ask_for_update(render)
