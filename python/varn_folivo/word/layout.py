"""How wide the place is where each recipe table and chart ended up.

Known only once the template is rendered, so it is worked out on the
rendered tree. The place is the innermost of:

- the cell of a table (its width less its left and right margins), at any depth;
- a text box (its width less its insets);
- a header or footer: the text column of the sections that show it;
- a footnote or endnote: the narrowest column of the document;
- in the body, the text column of the paragraph's own section (the next
  ``w:sectPr`` after it, or the body's last one): page width less margins
  and gutter, and of a multi-column section one column.

Widths are in twips (twentieths of a point), as Word's page and table
properties give them.
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional

from varn_folivo.word.document import RenderedDocument
from varn_folivo.word.structure import table_marks
from varn_folivo.word.xml import EMU_PER_TWIP, WP, WPS, A, R, V, W

#: A cell's left and right margin when neither the cell, its table nor its
#: table style sets one (Word's "Normal Table").
DEFAULT_CELL_MARGIN = 108
# Word's defaults for a page without size or margins (US Letter, 1 inch), and column spacing.
_DEFAULT_PAGE_WIDTH, _DEFAULT_MARGIN, _DEFAULT_COLUMN_SPACE = 12240, 1440, 720
_DEFAULT_PAGE_HEIGHT = 15840
# A text box's inner margin, left and right, by default (0.1 inch).
_DEFAULT_TEXT_BOX_INSET = 144
_VML_LENGTH = re.compile(r"(-?[\d.]+)\s*(pt|in|cm|mm|px|pc)?")
_VML_UNIT_TWIPS = {"pt": 20.0, "in": 1440.0, "cm": 1440 / 2.54, "mm": 144 / 2.54, "px": 15.0, "pc": 240.0, None: 20.0}


def _twips(element: Any, attribute: str, default: int = 0) -> int:
    if element is None:
        return default
    value = element.get(W + attribute)
    try:
        return int(float(value)) if value is not None else default
    except ValueError:
        return default


class Section:
    """The geometry of one section: its text column, and the width of one column of it."""

    def __init__(self, properties: Any) -> None:
        size = properties.find(W + "pgSz") if properties is not None else None
        margins = properties.find(W + "pgMar") if properties is not None else None
        page = _twips(size, "w", _DEFAULT_PAGE_WIDTH)
        left = _twips(margins, "left", _twips(margins, "start", _DEFAULT_MARGIN))
        right = _twips(margins, "right", _twips(margins, "end", _DEFAULT_MARGIN))
        self.text_width = max(page - left - right - _twips(margins, "gutter"), 1)
        # A negative top or bottom margin is one the text never moves, of the same size.
        top = abs(_twips(margins, "top", _DEFAULT_MARGIN))
        bottom = abs(_twips(margins, "bottom", _DEFAULT_MARGIN))
        #: The height of the page's text, headers and footers aside.
        self.text_height = max(_twips(size, "h", _DEFAULT_PAGE_HEIGHT) - top - bottom, 1)
        self.column_width = self.text_width
        columns = properties.find(W + "cols") if properties is not None else None
        if columns is None:
            return
        explicit = [_twips(column, "w") for column in columns.findall(W + "col")]
        if explicit and columns.get(W + "equalWidth") not in ("1", "true", "on"):
            self.column_width = max(
                min(width for width in explicit if width > 0) if any(explicit) else self.text_width, 1
            )
            return
        count = max(_twips(columns, "num", 1), 1)
        space = _twips(columns, "space", _DEFAULT_COLUMN_SPACE)
        self.column_width = max((self.text_width - (count - 1) * space) // count, 1)


class Geometry:
    """The sections of a rendered document and which part is shown in which."""

    def __init__(self, render: RenderedDocument) -> None:
        root = render.rendered[render.document.part]
        self.body = root.find(W + "body")
        self._styles = render.document.styles.element
        self.sections: List[Section] = []
        # For each child of the body, in order: the index of its section.
        self._section_of: Dict[Any, int] = {}
        pending: List[Any] = []
        references: Dict[str, Dict[str, str]] = {"header": {}, "footer": {}}
        self._shown_in: Dict[str, List[int]] = {}
        children = [child for child in self.body if child.tag != W + "sectPr"]
        last = self.body.find(W + "sectPr")
        for child in children:
            pending.append(child)
            properties = child.find(f"{W}pPr/{W}sectPr") if child.tag == W + "p" else None
            if properties is not None:
                self._close_section(properties, pending, references)
        self._close_section(last, pending, references)
        document_part = render.document.part
        #: For each header and footer part, the sections that show it.
        self.part_sections: Dict[Any, List[int]] = {}
        for relationship_id, sections in self._shown_in.items():
            try:
                part = document_part.related_parts[relationship_id]
            except KeyError:
                continue
            self.part_sections.setdefault(part, []).extend(sections)

    def _close_section(self, properties: Any, pending: List[Any], references: Dict[str, Dict[str, str]]) -> None:
        index = len(self.sections)
        self.sections.append(Section(properties))
        for child in pending:
            self._section_of[child] = index
        pending.clear()
        # A section without its own header of a kind shows the one before it.
        for kind in ("header", "footer"):
            if properties is not None:
                for reference in properties.findall(f"{W}{kind}Reference"):
                    references[kind][reference.get(W + "type", "default")] = reference.get(R + "id")
            for relationship_id in references[kind].values():
                self._shown_in.setdefault(relationship_id, []).append(index)

    def body_width(self, child: Any) -> int:
        """The column width for a child of the body."""
        index = self._section_of.get(child, len(self.sections) - 1)
        return self.sections[index].column_width

    def body_height(self, child: Any) -> int:
        """The height of the page's text for a child of the body."""
        index = self._section_of.get(child, len(self.sections) - 1)
        return self.sections[index].text_height

    def narrowest_column(self) -> int:
        return min(section.column_width for section in self.sections)

    def cell_margins(self, table: Any) -> tuple[int, int]:
        """The left and right cell margins a table sets, or its style, or Word's default."""
        margins = table.find(f"{W}tblPr/{W}tblCellMar")
        if margins is None:
            margins = self._style_cell_margins(table)
        if margins is None:
            return DEFAULT_CELL_MARGIN, DEFAULT_CELL_MARGIN
        left = margins.find(W + "left") if margins.find(W + "left") is not None else margins.find(W + "start")
        right = margins.find(W + "right") if margins.find(W + "right") is not None else margins.find(W + "end")
        return _twips(left, "w", DEFAULT_CELL_MARGIN), _twips(right, "w", DEFAULT_CELL_MARGIN)

    def _style_cell_margins(self, table: Any) -> Optional[Any]:
        style = table.find(f"{W}tblPr/{W}tblStyle")
        style_id = style.get(W + "val") if style is not None else None
        seen = set()
        while style_id and style_id not in seen:
            seen.add(style_id)
            element = next((s for s in self._styles.iter(W + "style") if s.get(W + "styleId") == style_id), None)
            if element is None:
                return None
            margins = element.find(f"{W}tblPr/{W}tblCellMar")
            if margins is not None:
                return margins
            based_on = element.find(W + "basedOn")
            style_id = based_on.get(W + "val") if based_on is not None else None
        return None


def _cell_width(cell: Any, geometry: Geometry) -> int:
    """The room for text in a cell: its width less its left and right margins."""
    row = cell.getparent()
    table = row.getparent() if row is not None else None
    properties = cell.find(W + "tcPr")
    width_element = properties.find(W + "tcW") if properties is not None else None
    width = 0
    if width_element is not None and width_element.get(W + "type", "dxa") == "dxa":
        width = _twips(width_element, "w")
    if width <= 0 and table is not None:
        width = _grid_width(cell, row, table)
    left, right = geometry.cell_margins(table) if table is not None else (DEFAULT_CELL_MARGIN,) * 2
    own = properties.find(W + "tcMar") if properties is not None else None
    if own is not None:
        left = _twips(own.find(W + "left") if own.find(W + "left") is not None else own.find(W + "start"), "w", left)
        right = _twips(own.find(W + "right") if own.find(W + "right") is not None else own.find(W + "end"), "w", right)
    return max(width - left - right, 1)


def _grid_width(cell: Any, row: Any, table: Any) -> int:
    columns = [_twips(column, "w") for column in table.findall(f"{W}tblGrid/{W}gridCol")]
    before = row.find(f"{W}trPr/{W}gridBefore")
    start = _twips(before, "val")
    for sibling in row.findall(W + "tc"):
        span_element = sibling.find(f"{W}tcPr/{W}gridSpan")
        span = max(_twips(span_element, "val", 1), 1)
        if sibling is cell:
            return sum(columns[start : start + span])
        start += span
    return sum(columns)


def _text_box_width(content: Any) -> Optional[int]:
    """The room for text in a text box (DrawingML or VML) holding `content`."""
    node = content.getparent()
    while node is not None:
        if node.tag in (WP + "inline", WP + "anchor"):
            extent = node.find(WP + "extent")
            body = node.find(f".//{WPS}bodyPr")
            left = _emu_twips(body, "lIns", _DEFAULT_TEXT_BOX_INSET)
            right = _emu_twips(body, "rIns", _DEFAULT_TEXT_BOX_INSET)
            if extent is not None:
                return max(int(extent.get("cx", "0")) // EMU_PER_TWIP - left - right, 1)
            return None
        if node.tag == V + "shape" or (isinstance(node.tag, str) and node.tag.startswith(V)):
            width = _vml_width(node.get("style", ""))
            if width:
                return max(width - 2 * _DEFAULT_TEXT_BOX_INSET, 1)
        node = node.getparent()
    return None


def _emu_twips(element: Any, attribute: str, default: int) -> int:
    value = element.get(attribute) if element is not None else None
    try:
        return int(value) // EMU_PER_TWIP if value is not None else default
    except ValueError:
        return default


def _vml_width(style: str) -> Optional[int]:
    for declaration in style.split(";"):
        name, _, value = declaration.partition(":")
        if name.strip().lower() == "width":
            found = _VML_LENGTH.match(value.strip())
            if found:
                return int(float(found.group(1)) * _VML_UNIT_TWIPS[found.group(2)])
    return None


def container_width(node: Any, part: Any, geometry: Geometry) -> int:
    """The width of the place `node` stands in, in twips."""
    child = node
    parent = node.getparent()
    while parent is not None:
        if parent.tag == W + "tc":
            return _cell_width(parent, geometry)
        if parent.tag == W + "txbxContent":
            width = _text_box_width(parent)
            if width:
                return width
        if parent.tag == W + "body":
            return geometry.body_width(child)
        if parent.tag in (W + "hdr", W + "ftr"):
            shown = geometry.part_sections.get(part) or range(len(geometry.sections))
            return min(geometry.sections[index].text_width for index in shown)
        child, parent = parent, parent.getparent()
    return geometry.narrowest_column()


def lay_out(render: RenderedDocument) -> None:
    """Gives each recipe table and chart the width of its place."""
    if not render.tables and not render.pictures:
        return
    geometry = Geometry(render)
    pictures = {str(picture.id): picture for picture in render.pictures}
    for part, root in render.rendered.items():
        for mark in table_marks(root):
            table = render.tables[int(mark.text)]
            table.settle(container_width(mark, part, geometry))
            # Only a table of the body runs across pages (one in a cell goes with its row).
            if part is render.document.part and mark.getparent() is not None and mark.getparent().tag == W + "body":
                table.page_height = geometry.body_height(mark)
        if not pictures:
            continue
        for properties in root.iter(WP + "docPr"):
            picture = pictures.get(properties.get("id", ""))
            if picture is None:
                continue
            inline = properties.getparent()
            width, height = picture.size(container_width(inline, part, geometry) * EMU_PER_TWIP)
            _resize(inline, width, height)


def _resize(inline: Any, width: int, height: int) -> None:
    for extent in (inline.find(WP + "extent"), *inline.iter(A + "ext")):
        if extent is not None and "cx" in extent.attrib:
            extent.set("cx", str(width))
            extent.set("cy", str(height))
