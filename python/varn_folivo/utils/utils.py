"""The two helpers the compiled store calls, handing on to the output format at hand.

``format_table`` places a table recipe's result, ``image_path_to_template_var``
a chart image: as Markdown text (``varn_folivo.markdown.document``), or as a table or
picture in the Word document being rendered (``varn_folivo.word``). The
output type is the last of ``config.current_template_types``.
"""

from __future__ import annotations

import os
from typing import Any, Optional, Union

from varn_folivo.base.enums import OutputType

__all__ = ["current_output_type", "format_table", "image_path_to_template_var"]


def current_output_type(config: Any) -> OutputType:
    """The output type of the document being rendered now."""
    output_type: OutputType = config.current_template_types[-1]
    if output_type not in (OutputType.DOC, OutputType.MD):
        raise ValueError(f"unknown output type {output_type!r}")
    return output_type


def format_table(df: Any, config: Any, table_name: str = "table") -> Any:
    """Formats a table recipe's result for the document being rendered.

    ``df`` is a pandas DataFrame, Series or Styler, a dict of columns, a list
    of dicts, or a list of rows whose first row is the header. Both outputs
    show the same texts (``varn_folivo.tables``).

    - Markdown: a pipe table after an anchor whose id is ``table_name``
      (``<a id="custom_recipe_table_foo"></a>``), so that the document can
      link to it.
    - Word: a table in the template's table style, titled ``table_name``,
      as wide as the place its tag stands in; placed with
      ``{{p recipes.table_recipe('foo') }}``, which puts the table in place
      of the paragraph.
    """
    from varn_folivo.tables import table_content  # pandas, loaded with the first table

    content = table_content(df, getattr(config, "number_format", None))
    if current_output_type(config) is OutputType.MD:
        from varn_folivo.markdown.document import markdown_table

        table = markdown_table(content, table_name)
        table.recipe = config.render_state.recipe
        if table.caption_text:  # a Styler's caption is always meant to be shown
            return table.with_caption(config.render_state, None)
        return table
    from varn_folivo.word.placing import place_table

    return place_table(content, config, table_name)


def image_path_to_template_var(path: Union[str, "os.PathLike[str]"], config: Any, width: Optional[float] = 180) -> Any:
    """Makes an image file placeable in the document being rendered.

    - Markdown: an image link ``![title](path)``, relative to the document;
      ``width`` is not used.
    - Word: a picture ``width`` millimetres wide at most, and never wider
      than the place it stands in (None: the image's own size).

    The title is that of the chart being placed (``config.render_state.chart_title``).
    """
    path = os.fspath(path)
    state = config.render_state
    if state.stable_chart_names and os.path.dirname(os.path.abspath(path)) == os.path.abspath(config.images_dir):
        state.chart_name(os.path.basename(path))
    if current_output_type(config) is OutputType.MD:
        from varn_folivo.markdown.document import markdown_image

        image = markdown_image(path, config)
        if getattr(config, "captions", False) and image.caption_text:
            return image.with_caption(state, None)
        return image
    from varn_folivo.word.placing import place_picture

    return place_picture(path, config, width)
