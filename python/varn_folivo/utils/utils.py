"""Turning recipe results into something a template can place.

Both helpers read the output type being rendered from
``config.current_template_types[-1]`` and return, for Markdown, text, and for
Word (DOCX), an object whose text is the XML that docxtpl places.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Optional, Union

from docx.shared import Length, Mm

from varn_folivo.base.enums import OutputType
from varn_folivo.tables import CELL_MARGIN_TWIPS, WordTable, as_dataframe, markdown_table, table_content

__all__ = ["as_dataframe", "current_output_type", "format_table", "image_path_to_template_var", "text_width"]

if TYPE_CHECKING:
    from varn_folivo.word import DescribedImage

def current_output_type(config: Any) -> OutputType:
    """The output type of the document being rendered now."""
    output_type: OutputType = config.current_template_types[-1]
    if output_type not in (OutputType.DOC, OutputType.MD):
        raise ValueError(f"unknown output type {output_type!r}")
    return output_type


def format_table(df: Any, config: Any, table_name: str = "table") -> Union[str, WordTable]:
    """Formats a table recipe's result for the document being rendered.

    ``df`` is a pandas DataFrame or Styler, a list of dicts, or a list of rows
    whose first row is the header. A DataFrame's index is shown as its leading
    column(s) when it means something (named, a MultiIndex, group keys); the
    default 0, 1, 2, ... index is not. Both outputs show the same texts:
    floats with up to 6 significant digits, missing values (None, NaN) empty,
    a Styler's own display values; number columns are aligned right.

    - Markdown: a pipe table, preceded by an HTML anchor whose id is
      ``table_name`` (``<a id="custom_recipe_table_foo"></a>``), so that the
      document can link to the table with ``[see the table](#custom_recipe_table_foo)``.
    - Word: a table as wide as the text column, with a bold header row that
      repeats on each page, in the template's table style
      (``config.table_style``, by default "Table Grid" when the template has
      it; else single borders); ``table_name`` becomes the table's title (its
      alternative text, ``w:tblCaption``). Place it with
      ``{{p recipes.table_recipe('foo') }}``, which puts the table in place of
      the paragraph.

    >>> print(format_table([["Name", "Age"], ["Tom", 20]], md_config, table_name="t"))
    <a id="t"></a>
    <BLANKLINE>
    | Name   |   Age |
    |:-------|------:|
    | Tom    |    20 |
    """
    content = table_content(df)
    if current_output_type(config) is OutputType.MD:
        return markdown_table(content, table_name)
    template = config.template
    width = int(text_width(template) // EMU_PER_TWIP)
    style = table_style_id(template, getattr(config, "table_style", None))
    indent = CELL_MARGIN_TWIPS if _legacy_table_layout(template) else 0
    return WordTable(content, table_name, width, style, indent)


def _legacy_table_layout(template: Any) -> bool:
    """True when the document lays tables out as Word before 2013 did.

    There (compatibility mode below 15, or none) a table without indent has
    its first cell's text at the margin and its border a cell margin to the
    left of it.
    """
    from docx.oxml.ns import qn

    known = getattr(template, "_folivo_legacy_tables", None)
    if known is None:
        mode = 0
        settings = template.get_docx().settings.element
        for setting in settings.iter(qn("w:compatSetting")):
            if setting.get(qn("w:name")) == "compatibilityMode":
                mode = int(setting.get(qn("w:val"), "0") or 0)
        known = template._folivo_legacy_tables = mode < 15
    return bool(known)


#: The table style a Word table takes when the template defines it and the
#: configuration names none.
DEFAULT_TABLE_STYLE = "Table Grid"
EMU_PER_TWIP = 635


def table_style_id(template: Any, name: Optional[str]) -> Optional[str]:
    """The id of the template's table style `name` (default "Table Grid"), or None.

    A style the configuration names must exist; the default may be missing,
    and the table then gets plain borders.
    """
    from docx.enum.style import WD_STYLE_TYPE

    wanted = name or DEFAULT_TABLE_STYLE
    known = getattr(template, "_folivo_table_styles", None)
    if known is None:
        known = {
            style.name: style.style_id
            for style in template.get_docx().styles
            if style.type == WD_STYLE_TYPE.TABLE
        }
        template._folivo_table_styles = known
    if wanted in known:
        return str(known[wanted])
    if name:
        available = ", ".join(sorted(known)) or "none"
        raise ValueError(f"table style {name!r} is not in the template (its table styles: {available})")
    return None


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
