"""Tables as a reader sees them, the same in Word and in Markdown.

A table recipe's result (a DataFrame, a pandas Styler, a list of dicts, or a
list of rows with the header first) becomes a TableContent: the header and
cell texts and which columns hold numbers. Both outputs show the same text
for the same value: floats with up to 6 significant digits (``1007.91``),
missing values empty, a Styler's own display values (what it formats and
hides). Number columns are aligned right, header included.

>>> content = table_content(pd.DataFrame({"Name": ["Tom"], "Weight": [72.34567]}))
>>> content.headers, content.rows, content.numeric
(['Name', 'Weight'], [['Tom', '72.3457']], [False, True])
"""

from __future__ import annotations

import numbers
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, List, Optional
from xml.sax.saxutils import escape, quoteattr

import pandas as pd

#: How floats are shown when the recipe does not say (a pandas Styler can).
FLOAT_FORMAT = "g"

# XML 1.0 has no place for these control characters: they are dropped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]")
_STYLER_SEPARATOR = "\x1f"


@dataclass
class TableContent:
    headers: List[str]
    rows: List[List[str]]
    numeric: List[bool]


def is_missing(value: Any) -> bool:
    """None, NaN, NaT and pd.NA: shown as an empty cell in both outputs."""
    if value is None:
        return True
    try:
        return bool(pd.isna(value)) if pd.api.types.is_scalar(value) else False
    except (TypeError, ValueError):
        return False


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Number) and not isinstance(value, bool)


def display_text(value: Any) -> str:
    """The text of one cell."""
    kind = type(value)
    if kind is str:
        return value  # type: ignore[no-any-return]
    if kind is float:
        return "" if value != value else format(value, FLOAT_FORMAT)
    if is_missing(value):
        return ""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return str(int(value))
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return format(float(value), FLOAT_FORMAT)
    return str(value)


def _has_default_index(frame: pd.DataFrame) -> bool:
    index = frame.index
    return isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1 and index.name is None


def with_index_columns(frame: pd.DataFrame) -> pd.DataFrame:
    """The frame with a meaningful index turned into its leading column(s).

    The default index (0, 1, 2, ... unnamed) means nothing to a reader and is
    dropped; any other (named, a MultiIndex, group keys, dates) is shown. An
    unnamed index level gets an empty header.
    """
    if _has_default_index(frame):
        return frame
    names = [name if name is not None else "" for name in frame.index.names]
    placeholders = [f"__index_{i}__" for i in range(len(names))]
    shown = frame.copy()
    shown.index = frame.index.set_names(placeholders)
    shown = shown.reset_index()
    return shown.rename(columns=dict(zip(placeholders, names)))


def as_dataframe(table: Any) -> pd.DataFrame:
    """A DataFrame from a DataFrame, a list of dicts, or a list of rows with a header first.

    >>> as_dataframe([["Name", "Age"], ["Tom", 20]]).columns.tolist()
    ['Name', 'Age']
    """
    if isinstance(table, pd.DataFrame):
        return table
    if isinstance(table, Sequence) and not isinstance(table, (str, bytes)):
        rows = list(table)
        if not rows:
            return pd.DataFrame()
        if all(isinstance(row, Mapping) for row in rows):
            return pd.DataFrame(rows)
        if all(isinstance(row, Sequence) and not isinstance(row, (str, bytes)) for row in rows):
            header, *body = (list(row) for row in rows)
            return pd.DataFrame(body, columns=header)
    raise TypeError(
        f"cannot make a table of {type(table).__name__}: a table recipe returns a pandas "
        "DataFrame or Styler, a list of dicts, or a list of rows with a header row first"
    )


def _header_text(column: Any) -> str:
    # A MultiIndex column is a tuple of its levels' names.
    if isinstance(column, tuple):
        return " ".join(text for text in map(display_text, column) if text)
    return display_text(column)


def _column_is_numeric(dtype: Any, values: List[Any]) -> bool:
    if pd.api.types.is_bool_dtype(dtype):
        return False
    if pd.api.types.is_numeric_dtype(dtype):
        return True
    present = [value for value in values if not is_missing(value)]
    return bool(present) and all(_is_number(value) for value in present)


def _frame_content(frame: pd.DataFrame) -> TableContent:
    frame = with_index_columns(frame)
    headers = [_header_text(column) for column in frame.columns]
    # One conversion for the whole frame: Python objects, row by row.
    values = frame.to_numpy(dtype=object).tolist()
    rows = [[display_text(value) for value in row] for row in values]
    numeric = [
        _column_is_numeric(dtype, [row[j] for row in values]) for j, dtype in enumerate(frame.dtypes)
    ]
    return TableContent(headers, rows, numeric)


def _styler_content(styler: Any) -> TableContent:
    """A Styler's display values, as pandas shows them, without what it hides."""
    data: pd.DataFrame = styler.data
    text = styler.to_string(delimiter=_STYLER_SEPARATOR)
    lines = [line.split(_STYLER_SEPARATOR) for line in text.rstrip("\n").split("\n")]
    hidden_rows = set(getattr(styler, "hidden_rows", ()))
    hidden_columns = set(getattr(styler, "hidden_columns", ()))
    body_count = len(data.index) - len(hidden_rows)
    columns = [i for i in range(len(data.columns)) if i not in hidden_columns]
    header_lines, body = lines[: len(lines) - body_count], lines[len(lines) - body_count :]
    width = len(body[0]) if body else (len(header_lines[0]) if header_lines else 0)
    index_count = width - len(columns)
    headers = [" ".join(line[j] for line in header_lines if j < len(line) and line[j]) for j in range(width)]
    numeric = [False] * index_count + [
        pd.api.types.is_numeric_dtype(data.iloc[:, i]) and not pd.api.types.is_bool_dtype(data.iloc[:, i])
        for i in columns
    ]
    keep = list(range(width))
    if index_count and _has_default_index(data):
        keep = keep[index_count:]  # the default 0, 1, 2, ... means nothing to a reader
    return TableContent(
        [headers[j] for j in keep],
        [[row[j] if j < len(row) else "" for j in keep] for row in body],
        [numeric[j] for j in keep],
    )


def table_content(table: Any) -> TableContent:
    """The texts of a table recipe's result, as both outputs show them."""
    if type(table).__name__ == "Styler" and hasattr(table, "to_string") and hasattr(table, "data"):
        return _styler_content(table)
    return _frame_content(as_dataframe(table))


# --- Markdown ---------------------------------------------------------------------


def _markdown_cell(text: str) -> str:
    # A "|" would end the cell, a line break the row.
    return " ".join(text.splitlines()).replace("|", "\\|")


def markdown_table(content: TableContent, table_name: str) -> str:
    """A pipe table after an HTML anchor that links can point to.

    Laid out as tabulate's "pipe" format does it (each column as wide as its
    longest text, headers with two spaces to spare), written out directly:
    a report of hundreds of tables spends no time parsing numbers it already
    formatted.
    """
    anchor = f'<a id="{table_name}"></a>\n\n'
    if not content.headers:
        return anchor
    headers = [_markdown_cell(header) for header in content.headers]
    rows = [[_markdown_cell(cell) for cell in row] for row in content.rows]
    widths = [len(header) + 2 for header in headers]
    for row in rows:
        for j, cell in enumerate(row):
            widths[j] = max(widths[j], len(cell))

    def line(cells: List[str]) -> str:
        padded = (
            cell.rjust(width) if right else cell.ljust(width)
            for cell, width, right in zip(cells, widths, content.numeric)
        )
        return "| " + " | ".join(padded) + " |"

    rule = "|" + "|".join(
        "-" * (width + 1) + ":" if right else ":" + "-" * (width + 1)
        for width, right in zip(widths, content.numeric)
    ) + "|"
    return anchor + "\n".join([line(headers), rule, *map(line, rows)])


# --- Word ---------------------------------------------------------------------------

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
# Column widths follow the longest text of each column, within these bounds
# (in characters), so that a long header does not wrap in a narrow column.
_NARROWEST, _WIDEST = 4, 40


def column_widths(content: TableContent, total: int) -> List[int]:
    """Widths (twips) that add up to `total`, each in proportion to its column's longest text."""
    count = max(len(content.headers), 1)
    lengths = [_NARROWEST] * count
    for row in [content.headers, *content.rows]:
        for j, text in enumerate(row[:count]):
            longest = max((len(line) for line in text.splitlines()), default=0)
            lengths[j] = max(lengths[j], min(longest, _WIDEST))
    widths = [total * length // sum(lengths) for length in lengths]
    widths[-1] += total - sum(widths)
    return widths


def _xml_text(text: str) -> str:
    return escape(_NOT_XML.sub("", text))


class WordTable:
    """A table as WordprocessingML, placed by docxtpl where its tag stood.

    Made as text in one pass, every cell escaped: no document is parsed per
    table. ``str()`` (and ``__html__``, for autoescaping templates) give the XML.
    """

    def __init__(
        self, content: TableContent, table_name: str, width_twips: int, style_id: Optional[str], indent_twips: int = 0
    ) -> None:
        self.content = content
        self.table_name = table_name
        self.width_twips = width_twips
        self.style_id = style_id
        #: How far right of the margin the table starts: the cell margin where
        #: the document's layout puts the first cell's text (not its border)
        #: at the margin, so that the borders line up with the text column.
        self.indent_twips = indent_twips

    def _cell(self, text: str, width: int, right: bool, bold: bool) -> str:
        alignment = '<w:jc w:val="right"/>' if right else ""
        run_properties = "<w:rPr><w:b/></w:rPr>" if bold else ""
        run = f'<w:r>{run_properties}<w:t xml:space="preserve">{_xml_text(text)}</w:t></w:r>' if text else ""
        return (
            f'<w:tc><w:tcPr><w:tcW w:w="{width}" w:type="dxa"/></w:tcPr>'
            f"<w:p><w:pPr>{_CELL_PARAGRAPH}{alignment}</w:pPr>{run}</w:p></w:tc>"
        )

    def xml(self) -> str:
        content = self.content
        widths = column_widths(content, self.width_twips)
        numeric = content.numeric or [False]
        style = f'<w:tblStyle w:val={quoteattr(self.style_id)}/>' if self.style_id else ""
        borders = "" if self.style_id else f"<w:tblBorders>{_BORDERS}</w:tblBorders>"
        parts = [
            "<w:tbl><w:tblPr>",
            style,
            f'<w:tblW w:w="{self.width_twips}" w:type="dxa"/>',
            f'<w:tblInd w:w="{self.indent_twips}" w:type="dxa"/>',
            borders,
            '<w:tblLayout w:type="fixed"/>',
            f'<w:tblCellMar><w:left w:w="{CELL_MARGIN_TWIPS}" w:type="dxa"/>'
            f'<w:right w:w="{CELL_MARGIN_TWIPS}" w:type="dxa"/></w:tblCellMar>',
            '<w:tblLook w:val="04A0" w:firstRow="1" w:lastRow="0" w:firstColumn="0" w:lastColumn="0" w:noHBand="0" w:noVBand="1"/>',
            f"<w:tblCaption w:val={quoteattr(_NOT_XML.sub('', self.table_name))}/>",
            "</w:tblPr><w:tblGrid>",
            "".join(f'<w:gridCol w:w="{width}"/>' for width in widths),
            "</w:tblGrid>",
            '<w:tr><w:trPr><w:tblHeader/></w:trPr>',
            "".join(self._cell(header, widths[j], numeric[j], True) for j, header in enumerate(content.headers or [""])),
            "</w:tr>",
        ]
        for row in content.rows:
            parts.append("<w:tr>")
            parts.extend(self._cell(text, widths[j], numeric[j], False) for j, text in enumerate(row))
            parts.append("</w:tr>")
        parts.append("</w:tbl>")
        return "".join(parts)

    def __str__(self) -> str:
        return self.xml()

    def __html__(self) -> str:
        return self.xml()
