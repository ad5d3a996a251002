"""Recipe tables in a Word document.

A table tag leaves a marker where the table goes (a processing instruction,
which nothing else in a document can produce); the table itself is written
as text straight into the saved part once its place, and so its width, is
known. A table of 50,000 rows never passes through a parsed tree.

Rows never split, and the header row repeats on each page. A table that
fits on one page stays on one: each of its rows is kept with the next
(Word's "Keep with next" on the paragraphs of every row but the last), as
Word's own advice for keeping a table together says; a longer one breaks
between rows.
"""

from __future__ import annotations

import re
import warnings
from typing import Callable, List, Optional

from varn_folivo.captions import Caption
from varn_folivo.errors import RecipeWarning
from varn_folivo.table_texts import TableContent
from varn_folivo.word.columns import Fit, fit
from varn_folivo.word.measure import FontMetrics, TextStyle, metrics
from varn_folivo.word.text import NOT_XML, run_text
from varn_folivo.word.xml import quoteattr

#: The name of the processing instruction that marks where a table goes.
TABLE_MARK = "folivo-table"
#: How a marker appears in serialised XML; its number is the table's index in the render.
MARK_TEXT = re.compile(r"<\?folivo-table (\d+)\?>")

#: The table border drawn when the template has no table style: single lines,
#: half a point wide.
_BORDERS = "".join(
    f'<w:{edge} w:val="single" w:sz="4" w:space="0" w:color="auto"/>'
    for edge in ("top", "left", "bottom", "right", "insideH", "insideV")
)
# No space above or below a cell's paragraph, single line spacing.
_CELL_PARAGRAPH = '<w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/>'
#: The space between a cell's border and its text, left and right (Word's own default).
CELL_MARGIN_TWIPS = 108
_RIGHT = '<w:jc w:val="right"/>'
_RUN = '<w:r>{}<w:t xml:space="preserve">{}</w:t></w:r>'
#: What a table that fits its place only at a smaller size says, and one that does not fit even then.
SHRUNK = (
    "recipe {recipe!r} (table_recipe, {where}): its {columns} columns fit their place at {size:g} pt, "
    "not at the template's {own:g} pt: the table's text is shrunk to {size:g} pt"
)
BREAKS = (
    "recipe {recipe!r} (table_recipe, {where}): its {columns} columns do not fit their place even at "
    "{size:g} pt, the smallest its text is shown at: its widest numbers and words break"
)
#: Where nothing says how wide a table's place is (US Letter less 1 inch margins).
DEFAULT_ROOM = 9360
#: A line of a cell, as high as its text's size times this (single spacing, with the font's own gaps).
LINE_HEIGHT = 1.25
#: A table is kept on one page while its estimated height is at most this share of the page's text.
KEPT_SHARE = 0.85
#: Tables of more rows are never kept together, whatever their estimate: they are read as lists.
KEPT_ROWS = 200
_KEEP = "<w:keepNext/>"


class WordTable:
    """One recipe table of a Word render: its content, its name and how it looks."""

    def __init__(
        self,
        content: TableContent,
        table_name: str,
        style_id: Optional[str],
        text_style: TextStyle,
        indent_twips: int = 0,
    ) -> None:
        self.content = content
        self.table_name = table_name
        self.style_id = style_id
        #: The font its text is drawn in, which its columns are measured in.
        self.text_style = text_style
        #: How far right of the margin the table starts: the cell margin where
        #: the document's layout puts the first cell's text (not its border)
        #: at the margin, so that the borders line up with the text column.
        self.indent_twips = indent_twips
        #: The width of the place it stands in, in twips; set once the
        #: rendered document is laid out.
        self.container_twips: Optional[int] = None
        #: Its numbered caption, when it has one.
        self.caption: Optional[Caption] = None
        #: The recipe that made it and the template's place, for messages.
        self.recipe: object = None
        self.where = ""
        #: The height of the page's text where it stands, in twips, when it stands in the body.
        self.page_height: Optional[int] = None
        self._fit: Optional[Fit] = None

    @staticmethod
    def _cell_openings(widths: List[int], numeric: List[bool], keep: bool = False) -> List[str]:
        """What starts each column's cells, up to its paragraph's runs; kept with the next row when `keep`."""
        return [
            f'<w:tc><w:tcPr><w:tcW w:w="{width}" w:type="dxa"/></w:tcPr>'
            f"<w:p><w:pPr>{_KEEP if keep else ''}{_CELL_PARAGRAPH}{_RIGHT if right else ''}</w:pPr>"
            for width, right in zip(widths, numeric)
        ]

    def height(self) -> float:
        """An estimate of its height in twips: each row as many lines as its fullest cell needs."""
        found = self.fit()
        size = found.size
        font, bold = metrics(self.text_style.family, False), metrics(self.text_style.family, True)
        rooms = [max(width - 2 * found.margin, 1) for width in found.widths]

        def lines(texts: List[str], face: FontMetrics) -> int:
            most = 1
            for text, room in zip(texts, rooms):
                count = 0
                for line in text.splitlines() or [""]:
                    width = face.width(line, size)
                    count += max(1, -(-int(width) // room))
                most = max(most, count)
            return most

        total = lines(self.content.headers, bold) + sum(lines(row, font) for row in self.content.rows)
        return total * size * 20 * LINE_HEIGHT

    def kept_together(self) -> bool:
        """Whether it is to stay on one page: it stands in the body and fits on a page."""
        if self.page_height is None or len(self.content.rows) > KEPT_ROWS:
            return False
        return self.height() <= KEPT_SHARE * self.page_height

    def fit(self) -> Fit:
        """The size its text is shown at and the widths of its columns in its place, from its measured text."""
        if self._fit is None:
            self._fit = fit(self.content, self.text_style, CELL_MARGIN_TWIPS, self.container_twips or DEFAULT_ROOM)
        return self._fit

    def settle(self, container_twips: int) -> None:
        """Fits the table to a place `container_twips` wide; says so when its text has to shrink."""
        self.container_twips, self._fit = container_twips, None
        found = self.fit()
        if found.size == self.text_style.size and not found.breaks:
            return
        message = BREAKS if found.breaks else SHRUNK
        text = message.format(
            recipe=self.recipe or self.table_name,
            where=self.where,
            columns=len(self.content.headers),
            size=found.size,
            own=self.text_style.size,
        )
        warnings.warn(text, RecipeWarning, stacklevel=2)

    def column_widths(self) -> List[int]:
        """The widths of its columns in its place."""
        return self.fit().widths

    def write(self, write: Callable[[str], object]) -> None:
        """Writes the table's XML in pieces, a row at a time."""
        content = self.content
        found = self.fit()
        widths, margin = found.widths, found.margin
        # Shown at its own size, a run takes the size its style gives.
        size = "" if found.size == self.text_style.size else f'<w:sz w:val="{round(found.size * 2)}"/>'
        run_properties = f"<w:rPr>{size}</w:rPr>" if size else ""
        bold_properties = f"<w:rPr><w:b/>{size}</w:rPr>"
        # A legacy indent puts the first cell's text at the margin: it follows the margin.
        indent = round(self.indent_twips * margin / CELL_MARGIN_TWIPS)
        total = sum(widths)
        numeric = content.numeric or [False]
        kept = self.kept_together()
        openings = self._cell_openings(widths, numeric)
        # Every row but the last goes with the next one when the table stays on one page.
        kept_openings = self._cell_openings(widths, numeric, keep=True) if kept else openings
        last = len(content.rows) - 1
        style = f"<w:tblStyle w:val={quoteattr(self.style_id)}/>" if self.style_id else ""
        borders = "" if self.style_id else f"<w:tblBorders>{_BORDERS}</w:tblBorders>"
        write(
            "".join(
                [
                    "<w:tbl><w:tblPr>",
                    style,
                    f'<w:tblW w:w="{total}" w:type="dxa"/>',
                    f'<w:tblInd w:w="{indent}" w:type="dxa"/>',
                    borders,
                    '<w:tblLayout w:type="fixed"/>',
                    f'<w:tblCellMar><w:left w:w="{margin}" w:type="dxa"/>'
                    f'<w:right w:w="{margin}" w:type="dxa"/></w:tblCellMar>',
                    '<w:tblLook w:val="04A0" w:firstRow="1" w:lastRow="0" w:firstColumn="0" '
                    'w:lastColumn="0" w:noHBand="0" w:noVBand="1"/>',
                    f"<w:tblCaption w:val={quoteattr(NOT_XML.sub('', self.table_name))}/>",
                    "</w:tblPr><w:tblGrid>",
                    "".join(f'<w:gridCol w:w="{width}"/>' for width in widths),
                    "</w:tblGrid>",
                    # Rows stay whole on a page; the header row repeats on each.
                    "<w:tr><w:trPr><w:cantSplit/><w:tblHeader/></w:trPr>",
                    "".join(
                        f"{(kept_openings if last >= 0 else openings)[j]}"
                        f"{_RUN.format(bold_properties, run_text(header)) if header else ''}</w:p></w:tc>"
                        for j, header in enumerate(content.headers or [""])
                    ),
                    "</w:tr>",
                ]
            )
        )
        escape_text = run_text
        run = _RUN.replace("{}", run_properties, 1)
        for index, row in enumerate(content.rows):
            write(
                "<w:tr><w:trPr><w:cantSplit/></w:trPr>"
                + "".join(
                    f"{opening}{run.format(escape_text(text)) if text else ''}</w:p></w:tc>"
                    for opening, text in zip(kept_openings if index < last else openings, row)
                )
                + "</w:tr>"
            )
        write("</w:tbl>")

    def xml(self) -> str:
        """The whole table as one string."""
        pieces: List[str] = []
        self.write(pieces.append)
        return "".join(pieces)
