"""Recipe tables in a Word document.

A table tag leaves a marker where the table goes (a processing instruction,
which nothing else in a document can produce); the table itself is written
as text straight into the saved part once its place, and so its width, is
known. A table of 50,000 rows never passes through a parsed tree.
"""

from __future__ import annotations

import re
from typing import Callable, List, Optional
from xml.sax.saxutils import quoteattr

from varn_folivo.captions import Caption
from varn_folivo.tables import TableContent
from varn_folivo.word.columns import column_needs, lay_out
from varn_folivo.word.measure import TextStyle
from varn_folivo.word.text import NOT_XML, run_text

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
_RUN = '<w:r><w:t xml:space="preserve">{}</w:t></w:r>'
_BOLD_RUN = '<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">{}</w:t></w:r>'
#: Where nothing says how wide a table's place is (US Letter less 1 inch margins).
DEFAULT_ROOM = 9360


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

    @staticmethod
    def _cell_openings(widths: List[int], numeric: List[bool]) -> List[str]:
        """What starts each column's cells, up to its paragraph's runs."""
        return [
            f'<w:tc><w:tcPr><w:tcW w:w="{width}" w:type="dxa"/></w:tcPr>'
            f"<w:p><w:pPr>{_CELL_PARAGRAPH}{_RIGHT if right else ''}</w:pPr>"
            for width, right in zip(widths, numeric)
        ]

    def column_widths(self) -> List[int]:
        """The widths of its columns in its place, from its measured text."""
        needs = column_needs(self.content, self.text_style, 2 * CELL_MARGIN_TWIPS)
        return lay_out(needs, self.container_twips or DEFAULT_ROOM)

    def write(self, write: Callable[[str], object]) -> None:
        """Writes the table's XML in pieces, a row at a time."""
        content = self.content
        widths = self.column_widths()
        total = sum(widths)
        numeric = content.numeric or [False]
        openings = self._cell_openings(widths, numeric)
        style = f"<w:tblStyle w:val={quoteattr(self.style_id)}/>" if self.style_id else ""
        borders = "" if self.style_id else f"<w:tblBorders>{_BORDERS}</w:tblBorders>"
        write(
            "".join(
                [
                    "<w:tbl><w:tblPr>",
                    style,
                    f'<w:tblW w:w="{total}" w:type="dxa"/>',
                    f'<w:tblInd w:w="{self.indent_twips}" w:type="dxa"/>',
                    borders,
                    '<w:tblLayout w:type="fixed"/>',
                    f'<w:tblCellMar><w:left w:w="{CELL_MARGIN_TWIPS}" w:type="dxa"/>'
                    f'<w:right w:w="{CELL_MARGIN_TWIPS}" w:type="dxa"/></w:tblCellMar>',
                    '<w:tblLook w:val="04A0" w:firstRow="1" w:lastRow="0" w:firstColumn="0" '
                    'w:lastColumn="0" w:noHBand="0" w:noVBand="1"/>',
                    f"<w:tblCaption w:val={quoteattr(NOT_XML.sub('', self.table_name))}/>",
                    "</w:tblPr><w:tblGrid>",
                    "".join(f'<w:gridCol w:w="{width}"/>' for width in widths),
                    "</w:tblGrid>",
                    # Rows stay whole on a page; the header row repeats on each.
                    "<w:tr><w:trPr><w:cantSplit/><w:tblHeader/></w:trPr>",
                    "".join(
                        f"{openings[j]}{_BOLD_RUN.format(run_text(header)) if header else ''}</w:p></w:tc>"
                        for j, header in enumerate(content.headers or [""])
                    ),
                    "</w:tr>",
                ]
            )
        )
        escape_text = run_text
        run = _RUN
        for row in content.rows:
            write(
                "<w:tr><w:trPr><w:cantSplit/></w:trPr>"
                + "".join(
                    f"{opening}{run.format(escape_text(text)) if text else ''}</w:p></w:tc>"
                    for opening, text in zip(openings, row)
                )
                + "</w:tr>"
            )
        write("</w:tbl>")

    def xml(self) -> str:
        """The whole table as one string."""
        pieces: List[str] = []
        self.write(pieces.append)
        return "".join(pieces)
