"""The rendered document put in order as a whole, before it is laid out.

- A table (a recipe's, or one of the template written through a variable)
  that ended up inside a paragraph is an error, never a written document.
- A table's grid gains columns only where a row now has more cells than the
  grid (a ``{%tc for %}`` loop in the template); a nested table's rows belong
  to the nested table, so the template's own tables keep their grid and widths.
- Nothing that holds text ends with a table (a cell, a header, a note, a
  text box, the body), and no table follows another directly, also across
  the edge of a content control: Word and LibreOffice need a paragraph after
  a table (else an outer table loses its borders and columns, two tables
  merge into one, or a note's table is drawn over itself), which is added
  without spacing so that nothing shows.
- Drawing ids (``wp:docPr/@id``) stay as the template has them; a picture
  the render placed and a copy of a drawing a loop repeated get ids of their
  own, after the highest the document has.
"""

from __future__ import annotations

from collections import Counter
from typing import Any, Iterator, List

from lxml import etree

from varn_folivo.errors import TemplateError
from varn_folivo.word.document import RenderedDocument
from varn_folivo.word.tables import TABLE_MARK
from varn_folivo.word.xml import WP, W

# Elements that may hold a table, and those that may not.
_TABLE_HOLDERS = {W + tag for tag in ("body", "tc", "txbxContent", "hdr", "ftr", "footnote", "endnote", "comment")}
_NOT_TABLE_HOLDERS = {W + tag for tag in ("p", "r", "t")}
_HOLDERS_OR_NOT = _TABLE_HOLDERS | _NOT_TABLE_HOLDERS
# An empty paragraph with no height to speak of: it closes a cell after a table.
_CLOSING_PARAGRAPH = (
    f'<w:p xmlns:w="{W[1:-1]}"><w:pPr><w:spacing w:before="0" w:after="0" w:line="14" w:lineRule="exact"/>'
    '<w:rPr><w:sz w:val="2"/><w:szCs w:val="2"/></w:rPr></w:pPr></w:p>'
)


# What may follow the last block of its holder without being a block: bookmarks and the like.
_NOT_BLOCKS = {W + tag for tag in ("bookmarkStart", "bookmarkEnd", "proofErr", "permStart", "permEnd")}


def table_marks(root: Any) -> Iterator[Any]:
    """The markers of recipe tables under `root`."""
    for node in root.iter(etree.ProcessingInstruction):
        if node.target == TABLE_MARK:
            yield node


def is_table(node: Any) -> bool:
    """A table of the document, or the marker of a recipe table to come."""
    return node.tag == W + "tbl" or (node.tag is etree.ProcessingInstruction and node.target == TABLE_MARK)


def put_in_order(render: RenderedDocument) -> None:
    for root in render.rendered.values():
        # One walk finds the tables and, when the render placed any recipe table, their markers.
        tables, marks = [], []
        for node in root.iter(W + "tbl", etree.ProcessingInstruction) if render.tables else root.iter(W + "tbl"):
            if node.tag == W + "tbl":
                tables.append(node)
            elif node.target == TABLE_MARK:
                marks.append(node)
        _check_table_holders(render, [*tables, *marks])
        for table in tables:
            _widen_grid(table)
        for table in [*tables, *marks]:
            _close_after(table)


def _table_holder(node: Any) -> Any:
    holder = node.getparent()
    while holder is not None and holder.tag not in _HOLDERS_OR_NOT:
        holder = holder.getparent()
    return holder


def _check_table_holders(render: RenderedDocument, tables: List[Any]) -> None:
    """Refuses a table (the template's, or a recipe's marker) that ended up inside a paragraph."""
    name = render.name
    for table in tables:
        holder = _table_holder(table)
        if holder is None or holder.tag in _TABLE_HOLDERS:
            continue
        if table.tag == W + "tbl":
            raise TemplateError(f"{name}: a table landed inside a paragraph")
        recipe = render.tables[int(table.text)].table_name.removeprefix("custom_recipe_table_")
        raise TemplateError(
            f"{name}: the table of {{{{ recipes.table_recipe({recipe!r}) }}}} landed inside a paragraph: "
            f"write it as {{{{p recipes.table_recipe({recipe!r}) }}}}, alone in a paragraph of its own"
        )


def _span(cell: Any) -> int:
    span = cell.find(f"{W}tcPr/{W}gridSpan")
    try:
        return max(int(span.get(W + "val")), 1) if span is not None else 1
    except (TypeError, ValueError):
        return 1


def _grid_offset(row: Any, name: str) -> int:
    element = row.find(f"{W}trPr/{W}{name}")
    try:
        return int(element.get(W + "val")) if element is not None else 0
    except (TypeError, ValueError):
        return 0


# The grid columns a row takes: its cells and their spans, and the columns left out before and after it.
_COLUMNS_OF_ROW = (
    "count(w:tc) + sum(w:tc/w:tcPr/w:gridSpan/@w:val) - count(w:tc/w:tcPr/w:gridSpan)"
    " + sum(w:trPr/w:gridBefore/@w:val) + sum(w:trPr/w:gridAfter/@w:val)"
)
_ROW_COLUMNS = etree.XPath(_COLUMNS_OF_ROW, namespaces={"w": W[1:-1]})
# A table's own rows that take more grid columns than $columns, or whose count is no number:
# one search in libxml2 rather than one per row.
_WIDER_ROWS = etree.XPath(f"w:tr[not({_COLUMNS_OF_ROW} <= $columns)]", namespaces={"w": W[1:-1]})
_MORE_CELLS = etree.XPath("w:tr[count(w:tc) > $columns]", namespaces={"w": W[1:-1]})


def _row_columns(row: Any) -> int:
    columns = _ROW_COLUMNS(row)
    if columns == columns:  # not NaN: every value was a number
        return int(columns)
    return _grid_offset(row, "gridBefore") + sum(map(_span, row.findall(W + "tc"))) + _grid_offset(row, "gridAfter")


def _widen_grid(table: Any) -> None:
    """Adds grid columns for rows that have more cells than the grid, keeping the table's width."""
    grid = table.find(W + "tblGrid")
    if grid is None:
        return
    columns = grid.findall(W + "gridCol")
    # Its own rows, not those of a nested table. Without spans, a row takes a column per cell:
    # libxml2 counts them quicker than it sums the spans of every row.
    spans = next(table.iter(W + "gridSpan", W + "gridBefore", W + "gridAfter"), None)
    wider = _WIDER_ROWS if spans is not None else _MORE_CELLS
    needed = max((_row_columns(row) for row in wider(table, columns=len(columns))), default=0)
    if needed <= len(columns):
        return
    widths = [int(float(column.get(W + "w", "0") or 0)) for column in columns]
    total = sum(widths)
    each = total // needed if total else 0
    for column in columns:
        column.set(W + "w", str(each))
    for _ in range(needed - len(columns)):
        etree.SubElement(grid, W + "gridCol").set(W + "w", str(each))


def _next_block(node: Any) -> Any:
    """The block that a reader meets after `node`: its next sibling, looking out
    of content controls (whose content runs on into what follows them); None
    at the end of what holds it."""
    following = node.getnext()
    while following is not None and following.tag in _NOT_BLOCKS:
        following = following.getnext()
    if following is not None:
        return following
    parent = node.getparent()
    if parent is not None and parent.tag == W + "sdtContent" and parent.getparent() is not None:
        return _next_block(parent.getparent())
    return None


def _close_after(table: Any) -> None:
    """A paragraph after a table that ends what holds it, or that another table follows."""
    following = _next_block(table)
    if following is None or is_table(following) or following.tag == W + "sectPr":
        table.addnext(etree.fromstring(_CLOSING_PARAGRAPH))


def number_drawings(render: RenderedDocument) -> None:
    """Gives an id of its own to each picture the render placed and to each copy
    of a template drawing that a loop repeated, after the ids the document has;
    every other drawing keeps its id, even one the template shares (as Word
    writes text boxes)."""
    drawings = [properties for root in render.rendered.values() for properties in root.iter(WP + "docPr")]
    ours = {str(picture.id) for picture in render.pictures}
    allowed = render.template_drawing_ids
    seen: Counter[str] = Counter()
    renumbered = []
    for properties in drawings:
        number = properties.get("id", "")
        seen[number] += 1
        if number in ours or seen[number] > allowed[number]:
            renumbered.append(properties)
    if not renumbered:
        return
    kept = {properties.get("id", "") for properties in drawings} - ours
    following = 1 + max((int(number) for number in kept if number.isdigit()), default=0)
    for properties in renumbered:
        properties.set("id", str(following))
        following += 1
