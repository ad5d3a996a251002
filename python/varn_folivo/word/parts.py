"""The parts of a Word template that hold text, and the places in them.

A Word file is a package of XML parts. Tags may stand in the body, in every
header and footer, in footnotes, endnotes and comments, and inside the text
boxes, content controls and table cells of any of these. Each such part is
read (and rendered) exactly once, whatever the number of sections.

A place names a paragraph the way its author finds it: ``paragraph 3
('Total: {{ ... }}')`` in the body, ``header of section 2 paragraph 1 (...)``,
``footnote 2 paragraph 1 (...)``.

Each part is read by our own reader (``reader``), which finds the tags in
each paragraph's text and hands Jinja2 everything else as literal text.
"""

from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, overload

from lxml import etree
from markupsafe import Markup

from varn_folivo.word.link_tags import TAG_IN_FIELD, LinkAddress, hyperlink_tags, link_source, tags_in_fields
from varn_folivo.word.reader import PartReader, copied_paragraphs, without_collection
from varn_folivo.word.xml import R, W

_WML = "application/vnd.openxmlformats-officedocument.wordprocessingml."
#: The kinds of parts that hold text, by content type, in the order they render.
KINDS = {
    _WML + "header+xml": "header",
    _WML + "footer+xml": "footer",
    _WML + "footnotes+xml": "footnotes",
    _WML + "endnotes+xml": "endnotes",
    _WML + "comments+xml": "comments",
}
#: What each kind of note is called in a place, and the element that holds one.
_NOTES = {
    "footnotes": ("footnote", W + "footnote"),
    "endnotes": ("endnote", W + "endnote"),
    "comments": ("comment", W + "comment"),
}


@dataclass(frozen=True)
class Place:
    """A paragraph of a template: where a tag stands."""

    label: str  # "", "header of section 2", "footnote 1"
    paragraph: int  # counted from 1 within the body, the header or the note
    text: str

    def __str__(self) -> str:
        shown = " ".join(self.text.split())
        if len(shown) > 80:
            shown = shown[:77] + "..."
        where = f"{self.label} paragraph {self.paragraph}" if self.label else f"paragraph {self.paragraph}"
        return f"{where} ({shown!r})"


class Places(Sequence[Place]):
    """The paragraphs of a part as places: paragraph n is item n - 1.

    Those that may hold tags are known from the reading; the text of the
    others is read only when asked for (``check`` lists them all, a render
    names only paragraphs with tags).
    """

    def __init__(self, read: Dict[int, Place], count: int, every: Callable[[], List[Place]]) -> None:
        self._read = read
        self._count = count
        self._every = every
        self._all: Optional[List[Place]] = None

    def _everything(self) -> List[Place]:
        if self._all is None:
            self._all = self._every()
        return self._all

    def __len__(self) -> int:
        return self._count

    @overload
    def __getitem__(self, index: int) -> Place: ...

    @overload
    def __getitem__(self, index: slice) -> List[Place]: ...

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, int) and 0 <= index and index + 1 in self._read:
            return self._read[index + 1]
        return self._everything()[index]


@dataclass
class PartSource:
    """One part of the template as Jinja2 reads it."""

    part: Any  # the python-docx part
    kind: str  # "body", "header", "footer", "footnotes", "endnotes", "comments"
    label: str  # "" for the body, "header of section 2", "footnotes"
    source: str  # the Jinja2 source, one paragraph per line
    places: Sequence[Place]  # paragraph n is places[n - 1]
    lines: List[int] = field(default_factory=list)  # paragraph of each line, from line 1
    literal: List[Markup] = field(default_factory=list)  # the text it writes as it is (``reader.LITERAL``)
    links: List[LinkAddress] = field(default_factory=list)  # hyperlink addresses with tags (``link_tags``)
    #: The part as the package holds it when it holds no tag (and `source` is ""):
    #: every render writes it as it is, without Jinja2.
    xml: Optional[bytes] = None

    def place_of_line(self, line: Optional[int]) -> Optional[Place]:
        """The paragraph that a line of the source belongs to."""
        if not line or line < 1 or not self.lines:
            return None
        number = self.lines[min(line, len(self.lines)) - 1]
        return self.places[number - 1] if 0 < number <= len(self.places) else None


def _section_labels(document_part: Any, root: Any) -> Dict[Any, str]:
    """'header of section 2' for each header and footer part, by the first section using it."""
    labels: Dict[Any, str] = {}
    sections = [*root.iter(W + "sectPr")]
    for number, section in enumerate(sections, start=1):
        for reference in section:
            kind = etree.QName(reference).localname
            if kind not in ("headerReference", "footerReference"):
                continue
            try:
                part = document_part.related_parts[reference.get(R + "id")]
            except KeyError:
                continue
            which = {"first": "first-page ", "even": "even-page "}.get(reference.get(W + "type", ""), "")
            labels.setdefault(part, f"{which}{kind[: -len('Reference')]} of section {number}")
    return labels


def _note_labels(kind: str, root: Any) -> List[tuple[str, int]]:
    """For each paragraph of a notes part, in document order: its note, and its number in it."""
    name, tag = _NOTES[kind]
    labels: List[tuple[str, int]] = []
    note, count, within = name, 0, 0
    copies = copied_paragraphs(root)
    for element in root.iter(W + "p", tag):
        if element in copies:
            continue
        if element.tag == tag:
            # Separators (with a w:type) are no notes a reader sees.
            if element.get(W + "type") in (None, "normal"):
                count += 1
                note = f"{name} {count}"
            else:
                note = f"{name} separator"
            within = 0
        else:
            within += 1
            labels.append((note, within))
    return labels


#: Told of a paragraph that cannot stand as it is (its place and the problem):
#: the error to raise, or None to go on.
Refuse = Callable[[str, str], Optional[Exception]]


@dataclass
class PartRead:
    """One text part of a template, read, before it is made Jinja2 source."""

    part: Any  # the python-docx part
    kind: str
    label: str
    reader: PartReader


def read_parts(document: Any, xml_of: Callable[[Any], bytes]) -> List[PartRead]:
    """The text parts of an opened template, the body first, each read from
    its XML as the package holds it (`xml_of(part)`)."""
    document_part = document.part
    with without_collection():
        body = PartRead(document_part, "body", "", PartReader(xml_of(document_part)))
        section_labels = _section_labels(document_part, body.reader.root)
        reads = [body]
        for part in document_part.package.iter_parts():
            kind = KINDS.get(part.content_type)
            if kind is None:
                continue
            label = section_labels.get(part, kind if kind in _NOTES else f"{kind} {part.partname}")
            reads.append(PartRead(part, kind, label, PartReader(xml_of(part))))
    return reads


def part_sources(reads: List[PartRead], refuse: Refuse) -> List[PartSource]:
    """The parts read (``read_parts``) as Jinja2 reads them; `refuse` is told of
    each paragraph that cannot stand as it is."""
    with without_collection():
        return [_source(read, refuse) for read in reads]


def part_places(read: PartRead) -> Places:
    """The paragraphs of a part read (``read_parts``) as places, before it is made Jinja2 source."""
    kind, label, reader = read.kind, read.label, read.reader
    xml = reader.xml
    notes = _note_labels(kind, reader.root) if kind in _NOTES else None
    return Places(
        {number: _place(label, notes, number, paragraph.text) for number, paragraph in reader.paragraphs},
        reader.count,
        lambda: _every_place(kind, label, xml),
    )


def _source(read: PartRead, refuse: Refuse) -> PartSource:
    part, kind, label, reader = read.part, read.kind, read.label, read.reader
    places = part_places(read)

    def refuse_paragraph(number: int, problem: str) -> Optional[Exception]:
        where = str(places[number - 1]) if 0 < number <= len(places) else (label or "the body")
        return refuse(where, problem)

    links, attributes = _hyperlinks(part, reader, places, refuse_paragraph)
    if not attributes and not reader.holds_tags():
        return PartSource(part, kind, label, "", places, xml=reader.xml)
    source, literal, lines = reader.source(refuse_paragraph, attributes)
    return PartSource(part, kind, label, source, places, lines, [Markup(text) for text in literal], links)


def _hyperlinks(
    part: Any, reader: PartReader, places: Sequence[Place], refuse: Callable[[int, str], Optional[Exception]]
) -> Tuple[List[LinkAddress], List[Tuple[Any, str, int, str]]]:
    """The addresses with tags of the part's hyperlinks, and the attribute each is written into; refuses
    a tag in a field's instruction."""
    numbers: Dict[Any, int] = {}

    def number_of(element: Any) -> int:
        if not numbers:
            numbers.update((paragraph, n) for n, paragraph in enumerate(reader.root.iter(W + "p"), start=1))
        while element is not None and element.tag != W + "p":
            element = element.getparent()
        return numbers.get(element, 0)

    def refused(element: Any, problem: str) -> None:
        error = refuse(number_of(element), problem)
        if error is not None:
            raise error

    for paragraph, tag, instruction in tags_in_fields(reader.root):
        refused(paragraph, TAG_IN_FIELD.format(tag=tag, instruction=instruction))
    links: List[LinkAddress] = []
    attributes = []
    for element, address in hyperlink_tags(part, reader.root, refused):
        number = number_of(element)
        place = str(places[number - 1]) if 0 < number <= len(places) else ""
        links.append(replace(address, place=place))
        attributes.append((element, R + "id", number, link_source(len(links) - 1, address)))
    return links, attributes


def _place(label: str, notes: Optional[List[tuple[str, int]]], number: int, text: str) -> Place:
    if notes is None:
        return Place(label, number, text)
    note, within = notes[number - 1]
    return Place(note, within, text)


def _every_place(kind: str, label: str, xml: bytes) -> List[Place]:
    reader = PartReader(xml)
    notes = _note_labels(kind, reader.root) if kind in _NOTES else None
    return [_place(label, notes, number, text) for number, text in enumerate(reader.every_text(), start=1)]
