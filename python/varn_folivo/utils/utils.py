"""Turning recipe results into something a template can place.

Both helpers read the output type being rendered from
``config.current_template_types[-1]`` and return, for Markdown, text, and for
Word (DOCX), a docxtpl object that the template engine inserts as XML.
"""

from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Optional, Union

import pandas as pd
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.shared import Length, Mm
from docxtpl.subdoc import Subdoc

from varn_folivo.base.enums import OutputType

if TYPE_CHECKING:
    from varn_folivo.word import DescribedImage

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


def is_missing(value: Any) -> bool:
    """None, NaN, NaT and pd.NA: shown as an empty cell in both outputs."""
    if value is None:
        return True
    try:
        return bool(pd.isna(value)) if pd.api.types.is_scalar(value) else False
    except (TypeError, ValueError):
        return False


def with_index_columns(frame: pd.DataFrame) -> pd.DataFrame:
    """The frame with a meaningful index turned into its leading column(s).

    The default index (0, 1, 2, ... unnamed) means nothing to a reader and is
    dropped; any other (named, a MultiIndex, group keys, dates) is shown.
    An unnamed index level gets an empty header.
    """
    index = frame.index
    default = (
        isinstance(index, pd.RangeIndex)
        and index.start == 0
        and index.step == 1
        and index.name is None
    )
    if default:
        return frame
    names = [name if name is not None else "" for name in index.names]
    shown = frame.copy()
    shown.index = index.set_names([f"__index_{i}__" for i in range(len(names))])
    shown = shown.reset_index()
    return shown.rename(columns={f"__index_{i}__": name for i, name in enumerate(names)})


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
    row is the header. A DataFrame's index is shown as its leading column(s)
    when it means something (named, a MultiIndex, group keys); the default
    0, 1, 2, ... index is not. Missing values (None, NaN) are empty cells.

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
    frame = with_index_columns(as_dataframe(df))
    if current_output_type(config) is OutputType.MD:
        return _markdown_table(frame, table_name)
    return _word_table(frame, config, table_name)


def _markdown_cell(value: Any) -> Any:
    # A "|" would end the cell, a line break the row.
    if is_missing(value):
        return None
    if isinstance(value, str):
        return " ".join(value.split("\n")).replace("|", "\\|")
    return value


def _markdown_table(frame: pd.DataFrame, table_name: str) -> str:
    from tabulate import tabulate

    if not len(frame.columns):
        return f'<a id="{table_name}"></a>\n\n'
    rows = [[_markdown_cell(value) for value in row] for row in frame.itertuples(index=False, name=None)]
    headers = [_markdown_cell(str(column)) for column in frame.columns]
    table = tabulate(rows, headers=headers, tablefmt="pipe", missingval="")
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
    return "" if is_missing(value) else str(value)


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
) -> Union[str, "DescribedImage"]:
    """Makes an image file placeable in the document being rendered.

    ``width`` is in millimetres and applies to Word output: the image is drawn
    that wide, but never wider than the text column, so the default of 180 fills
    the text width of an A4 portrait page (or any narrower one). ``None`` keeps
    the image's own size.

    The picture's alternative text is ``config.chart_title`` (the title of
    the chart being placed; empty when it has none).

    - Markdown: an image reference ``![title](path)``, the path relative to the
      output document's folder when ``config.output_path`` is set and the image
      lies on the same drive, else absolute; ``width`` is not used. An image
      saved in ``config.images_dir`` is linked where the renderer publishes
      that folder (``config.published_images_dir``) once the document is written.
    - Word: a docxtpl ``InlineImage`` whose description is the title.

    >>> image_path_to_template_var("/out/report_files/chart.png",
    ...                            FolivoConfig(..., output_path="/out/report.md"), 180)
    '![A sine curve](report_files/chart.png)'
    """
    from varn_folivo.word import DescribedImage

    path = os.fspath(path)
    title = str(getattr(config, "chart_title", "") or "")
    if current_output_type(config) is OutputType.MD:
        return _markdown_image(path, config, title)
    shown = None if width is None else Length(min(Mm(width), text_width(config.template)))
    return DescribedImage(config.template, path, width=shown, description=title)


def _markdown_alt_text(title: str) -> str:
    return " ".join(title.split()).replace("\\", "\\\\").replace("[", "\\[").replace("]", "\\]")


def _markdown_image(path: str, config: Any, title: str) -> str:
    target = os.path.abspath(path)
    published = getattr(config, "published_images_dir", None)
    if published and os.path.dirname(target) == os.path.abspath(config.images_dir):
        target = os.path.join(os.path.abspath(published), os.path.basename(target))
    output_path = getattr(config, "output_path", None)
    if output_path:
        try:
            target = os.path.relpath(target, os.path.dirname(os.path.abspath(output_path)))
        except ValueError:  # another drive: keep it absolute
            pass
    link = target.replace(os.sep, "/").replace(" ", "%20").replace("(", "%28").replace(")", "%29")
    return f"![{_markdown_alt_text(title)}]({link})"
