"""Captions and cross-references in a Word document, as Word itself makes them.

A caption is a paragraph in the "Caption" style (added to the document when
its template lacks one): the label and a ``SEQ Table`` (or ``SEQ Figure``)
field inside a bookmark, then the text. A table's caption stands above it, a
chart's below the paragraph that holds it. A reference is a ``REF`` field to
that bookmark. Each field already shows its number, counted in document
order together with the template's own captions of the same label (its
``SEQ`` fields, as Word counts them: ``sequences``), so the document reads
right before any field is updated and agrees with its PDF, whose fields
LibreOffice updates; a template caption whose number moves, and the
template's references to it, show the new number. Word's "Insert
cross-reference" and "Table of figures" find them.
"""

from __future__ import annotations

from typing import Any, Dict, List, Set, Tuple

from lxml import etree

from varn_folivo.captions import Caption, Reference
from varn_folivo.errors import TemplateError
from varn_folivo.word.document import RenderedDocument
from varn_folivo.word.sequences import Fields, heading_levels, refresh_references
from varn_folivo.word.structure import table_marks
from varn_folivo.word.xml import MC, WP, W

#: The instruction a reference carries until its caption is known.
PENDING = "REF _folivoPending"
_CAPTION_STYLE = (
    f'<w:style xmlns:w="{W[1:-1]}" w:type="paragraph" w:styleId="Caption"><w:name w:val="caption"/>'
    '<w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="35"/><w:unhideWhenUsed/><w:qFormat/>'
    '<w:pPr><w:spacing w:after="200" w:line="240" w:lineRule="auto"/></w:pPr>'
    '<w:rPr><w:i/><w:iCs/><w:color w:val="44546A"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr></w:style>'
)


def reference_markup(reference: Reference) -> str:
    """What ``ref`` puts where it stands in a run's text: a REF field, its text filled in later."""
    return (
        f'</w:t></w:r><w:fldSimple w:instr=" {PENDING}{reference.index} \\h ">'
        '<w:r><w:t xml:space="preserve">?</w:t></w:r></w:fldSimple><w:r><w:t xml:space="preserve">'
    )


def caption_style_id(render: RenderedDocument) -> str:
    """The id of the document's caption style, added when the template has none."""
    styles = render.document.styles.element
    for style in styles.iter(W + "style"):
        name = style.find(W + "name")
        if style.get(W + "type") == "paragraph" and name is not None and name.get(W + "val", "").lower() == "caption":
            return str(style.get(W + "styleId"))
    styles.append(etree.fromstring(_CAPTION_STYLE))
    return "Caption"


def _run(text: str) -> Any:
    run = etree.Element(W + "r")
    element = etree.SubElement(run, W + "t")
    element.text = text
    element.set("{http://www.w3.org/XML/1998/namespace}space", "preserve")
    return run


def _paragraph(caption: Caption, style_id: str, first_id: int, keep_with_next: bool) -> tuple[Any, Any]:
    """A caption paragraph, and the text element that shows its number."""
    paragraph = etree.Element(W + "p")
    properties = etree.SubElement(paragraph, W + "pPr")
    etree.SubElement(properties, W + "pStyle").set(W + "val", style_id)
    if keep_with_next:
        etree.SubElement(properties, W + "keepNext")
    start = etree.SubElement(paragraph, W + "bookmarkStart")
    start.set(W + "id", str(first_id + caption.index))
    start.set(W + "name", caption.bookmark)
    paragraph.append(_run(f"{caption.kind} "))
    field = etree.SubElement(paragraph, W + "fldSimple")
    field.set(W + "instr", f" SEQ {caption.kind} \\* ARABIC ")
    number_run = _run("0")
    field.append(number_run)
    etree.SubElement(paragraph, W + "bookmarkEnd").set(W + "id", str(first_id + caption.index))
    paragraph.append(_run(f": {' '.join(caption.text.split())}" if caption.text.strip() else ""))
    return paragraph, number_run[0]


def place_captions(render: RenderedDocument) -> None:
    """Puts each caption in place, numbers them in document order and fills the references."""
    captions = render.captions
    if not captions.captions and not captions.references:
        return
    captions.resolve()
    style_id = caption_style_id(render) if captions.captions else ""
    # Bookmark ids after those the template has.
    first_id = 1 + max(
        (
            int(mark.get(W + "id"))
            for root in render.rendered.values()
            for mark in root.iter(W + "bookmarkStart")
            if (mark.get(W + "id") or "").isdigit()
        ),
        default=0,
    )
    numbers: Dict[int, Any] = {}
    paragraphs: Dict[int, Any] = {}
    for root in render.rendered.values():
        for mark in list(table_marks(root)):
            caption = render.tables[int(mark.text)].caption
            if caption is not None:
                paragraph, numbers[caption.index] = _paragraph(caption, style_id, first_id, keep_with_next=True)
                mark.addprevious(paragraph)
                paragraphs[caption.index] = paragraph
        pictures = {str(picture.id): picture.caption for picture in render.pictures if picture.caption is not None}
        for properties in list(root.iter(WP + "docPr")):
            caption = pictures.get(properties.get("id", ""))
            if caption is None:
                continue
            holder = properties.getparent()
            while holder is not None and holder.tag != W + "p":
                holder = holder.getparent()
            if holder is None:
                continue
            paragraph, numbers[caption.index] = _paragraph(caption, style_id, first_id, keep_with_next=False)
            holder.addnext(paragraph)
            paragraphs[caption.index] = paragraph
    by_paragraph = {id(paragraph): index for index, paragraph in paragraphs.items()}
    body = render.rendered.get(render.document.part)
    in_body: List[Caption] = []
    elsewhere: List[Caption] = []
    for root in render.rendered.values():
        for paragraph in root.iter(W + "p"):
            index = by_paragraph.get(id(paragraph))
            if index is not None:
                (in_body if root is body else elsewhere).append(captions.captions[index])
    if body is not None and in_body:
        _number_with_the_templates(render, body, in_body, numbers)
    # Captions in headers, footers and notes go on from the body's numbers.
    counts: Dict[str, int] = {}
    for caption in in_body:
        counts[caption.kind] = max(counts.get(caption.kind, 0), caption.number)
    for caption in elsewhere:
        counts[caption.kind] = counts.get(caption.kind, 0) + 1
        caption.number = counts[caption.kind]
    for caption in in_body + elsewhere:
        numbers[caption.index].text = str(caption.number)
    _fill_references(render, captions)


def _number_with_the_templates(
    render: RenderedDocument, body: Any, ours: List[Caption], numbers: Dict[int, Any]
) -> None:
    """Numbers the body's captions (`ours`, in document order; `numbers` holds the text
    of each one's number) together with the template's own captions of the same
    labels, as Word counts them; the template's captions and references to them
    whose numbers change are written anew."""
    labels = {caption.kind.lower() for caption in ours}
    our_fields = {numbers[caption.index].getparent().getparent() for caption in ours}
    # Word may split an instruction over several pieces: any SEQ of the template's is read whole.
    if not any(
        element not in our_fields and "SEQ" in (element.get(W + "instr") or element.text or "").upper()
        for element in body.iter(W + "fldSimple", W + "instrText")
    ):
        render.captions.number(ours)
        return
    fields = Fields.read(body)
    counted = [sequence for sequence in fields.sequences if sequence.identifier.lower() in labels]
    if any(sequence.heading is not None for sequence in counted):
        fields = Fields.read(body, heading_levels(render.document))
        counted = [sequence for sequence in fields.sequences if sequence.identifier.lower() in labels]
    by_number = {id(numbers[caption.index]): caption for caption in ours}
    changed: Dict[str, Tuple[str, str, int, str]] = {}
    for sequence, number in zip(counted, Fields.count(counted)):
        caption = by_number.get(id(sequence.texts[0])) if sequence.texts else None
        if caption is not None:
            caption.number = number
            continue
        old, new = sequence.shown(), sequence.number_text(number)
        if sequence.hidden or not sequence.texts or old == new:
            continue
        sequence.show(number)
        for bookmark, at in sequence.bookmarks:
            changed[bookmark] = (fields.bookmarks.get(bookmark, ""), old, at, new)
    if changed:
        _copy_into_fallbacks(body, labels)
        for root in render.rendered.values():
            refresh_references(fields.references if root is body else Fields.read(root).references, changed)


def _copy_into_fallbacks(body: Any, labels: Set[str]) -> None:
    """The numbers of the template's captions in a text box, written into the copy Word keeps of the box."""
    for fallback in list(body.iter(MC + "Fallback")):
        choice = fallback.getparent().find(MC + "Choice")
        if choice is None:
            continue
        shown = [s for s in Fields.read(choice).sequences if s.identifier.lower() in labels]
        copied = [s for s in Fields.read(fallback, copies=True).sequences if s.identifier.lower() in labels]
        if len(shown) == len(copied):
            for original, copy in zip(shown, copied):
                if copy.texts and copy.shown() != original.shown():
                    copy.write(0, len(copy.shown()), original.shown())


def _fill_references(render: RenderedDocument, captions: Any) -> None:
    for root in render.rendered.values():
        for field in root.iter(W + "fldSimple"):
            instruction = field.get(W + "instr", "").strip()
            if not instruction.startswith(PENDING):
                continue
            index = int(instruction[len(PENDING) :].split()[0])
            reference = captions.references[index]
            if reference.caption is None:
                raise TemplateError(f"{reference.where}: ref({reference.recipe!r}) has no caption to refer to")
            field.set(W + "instr", f" REF {reference.caption.bookmark} \\h ")
            texts = list(field.iter(W + "t"))
            texts[0].text = reference.caption.label
