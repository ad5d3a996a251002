"""What a screen reader would miss in a Word template, read from its XML.

Each finding is a place, as a render names it, and what is wrong there::

    for where, problem in template_findings(WordTemplate(path, jinja2.Environment())):
        print(f"{where}: {problem}")

It finds: a document without a title (core properties, else a heading) or
a language (``w:lang`` of the default text), pictures without alternative
text (``descr``) unless marked decorative, tables of two rows or more whose
first row is not marked as a header row (``w:tblHeader``), headings that
skip a level, and paragraph and character styles in use whose text colour
is too light for their shading (or white): a contrast ratio below 4.5:1
(3:1 for text of 18 pt, or 14 pt bold).
"""

from __future__ import annotations

import zipfile
from typing import Any, Dict, Iterator, List, Optional, Tuple

from lxml import etree

from varn_folivo.word.parts import PartSource
from varn_folivo.word.xml import W

WP = "{http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing}"
#: The contrast WCAG asks of normal text, and of large text (18 pt, or 14 pt bold).
MINIMUM_CONTRAST, LARGE_TEXT_CONTRAST = 4.5, 3.0
#: Outline level 9 is body text, not a heading.
_BODY_LEVEL = 9


def contrast_ratio(foreground: str, background: str) -> float:
    """WCAG's contrast ratio of two colours given as six hex digits ("767676", "FFFFFF").

    >>> round(contrast_ratio("767676", "FFFFFF"), 2)
    4.54
    """

    def luminance(colour: str) -> float:
        channels = [int(colour[i : i + 2], 16) / 255 for i in (0, 2, 4)]
        r, g, b = (c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in channels)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b

    lighter, darker = sorted((luminance(foreground), luminance(background)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


def _hex(value: Optional[str]) -> Optional[str]:
    """A colour as six upper-case hex digits; None for 'auto' or anything else."""
    if value is None or len(value) != 6:
        return None
    try:
        int(value, 16)
    except ValueError:
        return None
    return value.upper()


class _Styles:
    """The template's paragraph and character styles, as far as headings, colours and language go."""

    def __init__(self, root: Optional[Any]) -> None:
        self.by_id: Dict[str, Any] = {}
        self.default_paragraph: Optional[str] = None
        self.root = root
        if root is None:
            return
        for style in root.iter(W + "style"):
            style_id = style.get(W + "styleId")
            if style_id is None:
                continue
            self.by_id[style_id] = style
            if style.get(W + "type") == "paragraph" and style.get(W + "default") in ("1", "true", "on"):
                self.default_paragraph = style_id

    def chain(self, style_id: Optional[str]) -> Iterator[Any]:
        """The style and those it is based on, nearest first."""
        seen = set()
        while style_id is not None and style_id in self.by_id and style_id not in seen:
            seen.add(style_id)
            style = self.by_id[style_id]
            yield style
            based = style.find(W + "basedOn")
            style_id = based.get(W + "val") if based is not None else None

    def first(self, style_id: Optional[str], path: str, attribute: str) -> Optional[str]:
        for style in self.chain(style_id):
            found = style.find(path)
            if found is not None and found.get(W + attribute) is not None:
                return str(found.get(W + attribute))
        return None

    def name(self, style_id: str) -> str:
        style = self.by_id.get(style_id)
        name = style.find(W + "name") if style is not None else None
        return str(name.get(W + "val")) if name is not None else style_id

    def language(self) -> Optional[str]:
        if self.root is None:
            return None
        defaults = self.root.find(f"{W}docDefaults/{W}rPrDefault/{W}rPr/{W}lang")
        found = defaults.get(W + "val") if defaults is not None else None
        return found or self.first(self.default_paragraph, f"{W}rPr/{W}lang", "val")

    def colours(self, style_id: str) -> Tuple[Optional[str], str]:
        """The text colour (None: automatic) and the background of text in a style."""
        colour = _hex(self.first(style_id, f"{W}rPr/{W}color", "val"))
        fill = _hex(self.first(style_id, f"{W}pPr/{W}shd", "fill") or self.first(style_id, f"{W}rPr/{W}shd", "fill"))
        return colour, fill or "FFFFFF"

    def minimum_contrast(self, style_id: str) -> float:
        """What WCAG asks of the style's text, by its size (half-points) and weight."""
        size = self.first(style_id, f"{W}rPr/{W}sz", "val") or ""
        bold = next(
            (style.find(f"{W}rPr/{W}b") for style in self.chain(style_id) if style.find(f"{W}rPr/{W}b") is not None),
            None,
        )
        points = int(size) / 2 if size.isdigit() else 0
        is_bold = bold is not None and bold.get(W + "val", "true") not in ("0", "false", "off")
        return LARGE_TEXT_CONTRAST if points >= 18 or (is_bold and points >= 14) else MINIMUM_CONTRAST


def skipped_level(level: int, previous: int) -> str:
    """What a heading that skips a level is told."""
    before = f"follows a level-{previous} heading" if previous else "is the first heading"
    return f"a level-{level} heading {before}: the document's outline skips a level"


def _paragraph_level(paragraph: Any, styles: _Styles) -> Optional[int]:
    """The heading level of a paragraph (1 for Heading 1), or None for body text."""
    own = paragraph.find(f"{W}pPr/{W}outlineLvl")
    style = paragraph.find(f"{W}pPr/{W}pStyle")
    level = own.get(W + "val") if own is not None else None
    if level is None and style is not None:
        level = styles.first(style.get(W + "val"), f"{W}pPr/{W}outlineLvl", "val")
    if level is None or not level.isdigit() or int(level) >= _BODY_LEVEL:
        return None
    return int(level) + 1


def _text(paragraph: Any) -> str:
    return "".join(text.text or "" for text in paragraph.iter(W + "t"))


def _place(template: Any, source: PartSource, number: int) -> str:
    return f"{template.name} {source.places[number - 1]}" if 0 < number <= len(source.places) else template.name


def template_findings(template: Any) -> List[Tuple[str, str]]:
    """(place, what a screen reader misses there) for each finding in a WordTemplate, in part order."""
    with zipfile.ZipFile(template.path) as archive:
        names = set(archive.namelist())
        roots = {
            source.part.partname.membername: etree.fromstring(archive.read(source.part.partname.membername))
            for source in template.sources
        }
        styles_xml = archive.read("word/styles.xml") if "word/styles.xml" in names else None
    document = template.open_document()
    styles = _Styles(etree.fromstring(styles_xml) if styles_xml is not None else None)
    findings: List[Tuple[str, str]] = []
    used_styles: Dict[str, str] = {}
    first_heading = ""
    for source in template.sources:
        root = roots[source.part.partname.membername]
        paragraphs = {element: number for number, element in enumerate(root.iter(W + "p"), start=1)}
        previous = 0
        for element, number in paragraphs.items():
            for style in element.iter(W + "pStyle", W + "rStyle"):
                used_styles.setdefault(str(style.get(W + "val")), _place(template, source, number))
            level = _paragraph_level(element, styles) if source.kind == "body" else None
            if level is None:
                continue
            first_heading = first_heading or _text(element).strip()
            if level > previous + 1:
                findings.append((_place(template, source, number), skipped_level(level, previous)))
            previous = level
        for properties in root.iter(WP + "docPr"):
            decorative = any("decorative" in str(node.tag).lower() for node in properties.iter())
            if not (properties.get("descr") or "").strip() and not decorative:
                owner = next((a for a in properties.iterancestors(W + "p")), None)
                where = _place(template, source, paragraphs[owner]) if owner is not None else template.name
                name = properties.get("name") or "a picture"
                findings.append((where, f"picture {name!r} has no alternative text (Word: Edit Alt Text)"))
        for table in root.iter(W + "tbl"):
            rows = table.findall(W + "tr")
            if len(rows) < 2 or rows[0].find(f"{W}trPr/{W}tblHeader") is not None:
                continue
            cell = next(rows[0].iter(W + "p"), None)
            where = _place(template, source, paragraphs[cell]) if cell is not None else template.name
            findings.append((where, "the table's first row is not marked as a header row (Word: Repeat as header row)"))
    if not (document.core_properties.title or "").strip() and not first_heading:
        findings.append((template.name, "the document has no title: set File > Properties > Title, or a heading"))
    if not styles.language():
        findings.append((template.name, "the document has no language: set the language of the Normal style"))
    for style_id, where in used_styles.items():
        colour, fill = styles.colours(style_id)
        minimum = styles.minimum_contrast(style_id)
        if colour is not None and contrast_ratio(colour, fill) < minimum:
            ratio = contrast_ratio(colour, fill)
            findings.append(
                (
                    where,
                    f"style {styles.name(style_id)!r}: text #{colour} on #{fill} has a contrast of "
                    f"{ratio:.1f}:1, less than {minimum}:1",
                )
            )
    return findings
