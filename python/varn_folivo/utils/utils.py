"""Turning recipe results into something a template can place.

Both helpers read the output type being rendered from
``config.current_template_types[-1]`` and return, for Markdown, text, and for
Word (DOCX), a docxtpl object that the template engine inserts as XML.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import Any, Optional, Union

import pandas as pd
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.shared import Length, Mm
from docxtpl import InlineImage
from docxtpl.subdoc import Subdoc

from varn_folivo.base.enums import OutputType

#: The table border drawn in Word tables: single lines, half a point wide.
_BORDER_SIZE_EIGHTHS_OF_A_POINT = "4"
# Word rejects table properties out of their schema order, so new ones go
# before whichever of their successors the table already has.
_AFTER_TBL_CAPTION = ("w:tblDescription", "w:tblPrChange")
_AFTER_TBL_BORDERS = ("w:shd", "w:tblLayout", "w:tblCellMar", "w:tblLook", "w:tblCaption", *_AFTER_TBL_CAPTION)


def current_output_type(config: Any) -> OutputType:
    """The output type of the document being rendered now."""
    output_type: OutputType = config.current_template_types[-1]
    if output_type not in (OutputType.DOC, OutputType.MD):
        raise ValueError(f"unknown output type {output_type!r}")
    return output_type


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
        "DataFrame, a list of dicts, or a list of rows with a header row first"
    )


def format_table(df: Any, config: Any, table_name: str = "table") -> Union[str, Subdoc]:
    """Formats a table recipe's result for the document being rendered.

    ``df`` is a pandas DataFrame, a list of dicts, or a list of rows whose first
    row is the header. The index of a DataFrame is not shown.

    - Markdown: a pipe table, preceded by an HTML anchor whose id is
      ``table_name`` (``<a id="custom_recipe_table_foo"></a>``), so that the
      document can link to the table with ``[see the table](#custom_recipe_table_foo)``.
    - Word: a docxtpl subdocument holding one table with a bold header row and
      single borders; ``table_name`` becomes the table's title (its alternative
      text, ``w:tblCaption``). Place it with ``{{p recipes.table_recipe('foo') }}``,
      which puts the table in place of the paragraph.

    >>> print(format_table([["Name", "Age"], ["Tom", 20]], md_config, table_name="t"))
    <a id="t"></a>
    <BLANKLINE>
    | Name   |   Age |
    |:-------|------:|
    | Tom    |    20 |
    """
    frame = as_dataframe(df)
    if current_output_type(config) is OutputType.MD:
        return _markdown_table(frame, table_name)
    return _word_table(frame, config, table_name)


def _markdown_table(frame: pd.DataFrame, table_name: str) -> str:
    table = frame.to_markdown(index=False) if len(frame.columns) else ""
    return f'<a id="{table_name}"></a>\n\n{table}'


def _set_borders(table: Any) -> None:
    borders = OxmlElement("w:tblBorders")
    for edge in ("top", "left", "bottom", "right", "insideH", "insideV"):
        line = OxmlElement(f"w:{edge}")
        line.set(qn("w:val"), "single")
        line.set(qn("w:sz"), _BORDER_SIZE_EIGHTHS_OF_A_POINT)
        line.set(qn("w:space"), "0")
        line.set(qn("w:color"), "auto")
        borders.append(line)
    table._tbl.tblPr.insert_element_before(borders, *_AFTER_TBL_BORDERS)


def _set_title(table: Any, title: str) -> None:
    caption = OxmlElement("w:tblCaption")
    caption.set(qn("w:val"), title)
    table._tbl.tblPr.insert_element_before(caption, *_AFTER_TBL_CAPTION)


def _cell_text(value: Any) -> str:
    return "" if value is None or (isinstance(value, float) and pd.isna(value)) else str(value)


def _word_table(frame: pd.DataFrame, config: Any, table_name: str) -> Subdoc:
    subdoc = config.template.new_subdoc()
    columns = [str(column) for column in frame.columns]
    table = subdoc.add_table(rows=1 + len(frame), cols=max(len(columns), 1))
    _set_borders(table)
    _set_title(table, table_name)
    for cell, text in zip(table.rows[0].cells, columns):
        cell.paragraphs[0].add_run(text).bold = True
    for row, values in zip(table.rows[1:], frame.itertuples(index=False, name=None)):
        for cell, value in zip(row.cells, values):
            paragraph = cell.paragraphs[0]
            paragraph.add_run(_cell_text(value))
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                paragraph.alignment = WD_ALIGN_PARAGRAPH.RIGHT
    return subdoc


def text_width(template: Any) -> Length:
    """The width of the text column of a Word template's first section."""
    section = template.get_docx().sections[0]
    return Length(section.page_width - section.left_margin - section.right_margin)


def image_path_to_template_var(
    path: Union[str, "os.PathLike[str]"], config: Any, width: Optional[float] = 180
) -> Union[str, InlineImage]:
    """Makes an image file placeable in the document being rendered.

    ``width`` is in millimetres and applies to Word output: the image is drawn
    that wide, but never wider than the text column, so the default of 180 fills
    the text width of an A4 portrait page (or any narrower one). ``None`` keeps
    the image's own size.

    - Markdown: an image reference ``![name](path)``, the path relative to the
      output document's folder when ``config.output_path`` is set and the image
      lies on the same drive, else absolute; ``width`` is not used.
    - Word: a docxtpl ``InlineImage``.

    >>> image_path_to_template_var("/out/images/chart.png",
    ...                            FolivoConfig(..., output_path="/out/report.md"), 180)
    '![chart](images/chart.png)'
    """
    path = os.fspath(path)
    if current_output_type(config) is OutputType.MD:
        return _markdown_image(path, config)
    if width is None:
        return InlineImage(config.template, path)
    shown = Length(min(Mm(width), text_width(config.template)))
    return InlineImage(config.template, path, width=shown)


def _markdown_image(path: str, config: Any) -> str:
    target = os.path.abspath(path)
    output_path = getattr(config, "output_path", None)
    if output_path:
        try:
            target = os.path.relpath(target, os.path.dirname(os.path.abspath(output_path)))
        except ValueError:  # another drive: keep it absolute
            pass
    name = os.path.splitext(os.path.basename(path))[0]
    return f"![{name}]({target.replace(os.sep, '/')})"
