"""Tags typed where a render fills in none, refused before anything renders.

A render fills in the tags of the document's text: the body, headers,
footers, notes and comments, with their tables, text boxes and content
controls. Word lets an author type text in other places too, which a render
leaves as they are: the text of a chart or a SmartArt graphic (parts of
their own), the document's properties, building blocks, a picture's
alternative text. A tag there would come out as typed, so ``check`` and
the render both refuse it, naming the place and the tag::

    for place, problem in unrendered_tags(document, reads, xml_of):
        refuse(place, problem)   # "chart word/charts/chart1.xml ('Sales {{ year }}')", "the tag ..."
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterator, List, Tuple

from lxml import etree

from varn_folivo.word.parts import KINDS, PartRead, part_places
from varn_folivo.word.reader import PARSER
from varn_folivo.word.tags import find_tags
from varn_folivo.word.xml import A, W

_DRAWING = "application/vnd.openxmlformats-officedocument.drawingml."
_PROPERTIES = "the document's properties (File > Properties)"
#: What each kind of part is called in a place, and in the problem.
_PART_KINDS = {
    _DRAWING + "chart+xml": (
        "chart",
        "a chart's text",
        "type the text into the document, or draw the chart with a chart recipe",
    ),
    _DRAWING + "diagramData+xml": (
        "SmartArt graphic",
        "a SmartArt graphic's text",
        "type the text into the document instead",
    ),
    "application/vnd.openxmlformats-package.core-properties+xml": (
        "document properties",
        _PROPERTIES,
        "remove the tag there",
    ),
    "application/vnd.openxmlformats-officedocument.extended-properties+xml": (
        "document properties",
        _PROPERTIES,
        "remove the tag there",
    ),
    "application/vnd.openxmlformats-officedocument.custom-properties+xml": (
        "document properties",
        _PROPERTIES,
        "remove the tag there",
    ),
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.glossary+xml": (
        "building blocks",
        "the building blocks Word inserts from its galleries",
        "type the tag into the document itself",
    ),
}
_OTHER = ("part", "a part of the package that holds no document text", "move it into the document's text")
#: A SmartArt graphic's drawing is a copy of its data part, where its text is named.
_COPIES = {"application/vnd.ms-office.drawingml.diagramDrawing+xml"}


def _texts(root: Any) -> Iterator[str]:
    """The texts of a part: each DrawingML or Word paragraph as a whole, every other element's own."""
    paragraphs: Dict[Any, List[str]] = {}
    for element in root.iter():
        text = element.text
        if not text or not isinstance(element.tag, str):
            continue
        holder = None
        if element.tag in (A + "t", W + "t"):
            holder = next(element.iterancestors(A + "p" if element.tag == A + "t" else W + "p"), None)
        if holder is None:
            yield text
        else:
            paragraphs.setdefault(holder, []).append(text)
    for pieces in paragraphs.values():
        yield "".join(pieces)


def _in_part(part: Any, xml: bytes) -> Iterator[Tuple[str, str]]:
    if b"{" not in xml:
        return
    try:
        root = etree.fromstring(xml, PARSER)
    except etree.XMLSyntaxError:
        return  # not ours to judge: the package is written as it came
    for text in _texts(root):
        tags = find_tags(text) if "{" in text else []
        if tags:
            name, what, advice = _PART_KINDS.get(part.content_type, _OTHER)
            shown = " ".join(text.split())
            shown = shown if len(shown) <= 80 else shown[:77] + "..."
            more = f" (and {len(tags) - 1} more)" if len(tags) > 1 else ""
            yield (
                f"{name} {part.partname.membername} ({shown!r})",
                f"the tag {tags[0].written}{more} stands in {what}, which a render does not fill in: {advice}",
            )
            return


def unrendered_tags(document: Any, reads: List[PartRead], xml_of: Callable[[Any], bytes]) -> Iterator[Tuple[str, str]]:
    """(place, problem) of each place of the template where a tag stands that a render would leave as typed."""
    for read in reads:
        places = None
        for properties in read.reader.described:
            for attribute, what in (("descr", "alternative text"), ("title", "title")):
                tags = find_tags(properties.get(attribute, ""))
                if tags:
                    places = places or part_places(read)
                    number = read.reader.number_of(properties)
                    where = str(places[number - 1]) if 0 < number <= len(places) else (read.label or "the body")
                    yield (
                        where,
                        f"the tag {tags[0].written} stands in the {what} of the picture "
                        f"{properties.get('name', '')!r}, which a render does not fill in: "
                        "write that text without tags",
                    )
    rendered = {read.part for read in reads}
    for part in document.part.package.iter_parts():
        content_type = part.content_type
        if part in rendered or content_type in KINDS or content_type in _COPIES or not content_type.endswith("xml"):
            continue
        yield from _in_part(part, xml_of(part))
