"""What the store's helpers place in a Word document: recipe tables and charts.

Both go into the part being rendered, where the tag stands; their widths
are settled once the whole document is rendered (``layout``).
"""

from __future__ import annotations

import os
import warnings
from typing import Any, Optional

from docx.shared import Mm

from varn_folivo.errors import RecipeWarning, TemplateError
from varn_folivo.table_texts import TableContent
from varn_folivo.word.images import WordPicture
from varn_folivo.word.render import TableMark, WordRender
from varn_folivo.word.styles import table_style_id
from varn_folivo.word.tables import CELL_MARGIN_TWIPS
from varn_folivo.word.text import NOT_XML, dropped_warning, unwritable, unwritable_in


def _render(config: Any) -> WordRender:
    render = config.render_state.word
    if render is None:
        raise ValueError("no Word document is being rendered: config.render_state.word is None")
    return render  # type: ignore[no-any-return]


def place_table(content: TableContent, config: Any, table_name: str) -> TableMark:
    """The marker of a recipe table, in the template's table style (``config.table_style``)."""
    render = _render(config)
    template = render.template
    try:
        style = table_style_id(template.table_styles, getattr(config, "table_style", None))
    except ValueError as error:
        raise TemplateError(f"{template.name}: {error}") from None
    indent = CELL_MARGIN_TWIPS if template.legacy_tables else 0
    found = unwritable_in([content.headers, *content.rows])
    if found:
        # The store names the recipe when it passes the warning on.
        warnings.warn(f"the table {dropped_warning(found)}", RecipeWarning, stacklevel=2)
    state = config.render_state
    mark = render.place_table(content, table_name, style, indent, state.where())
    mark.recipe = mark.table.recipe = state.recipe
    if mark.caption_text:  # a Styler's caption is always meant to be shown
        mark.with_caption(state, None)
    return mark


def place_picture(path: str, config: Any, width_mm: Optional[float]) -> WordPicture:
    """A picture of the image at `path`, `width_mm` wide at most (None: its own size)."""
    state = config.render_state
    width = None if width_mm is None else int(Mm(width_mm))
    name = state.chart_names.get(os.path.basename(path), os.path.basename(path))
    title, alt = (str(text or "").replace("\x0b", "\n") for text in (state.chart_title, state.chart_alt))
    found = unwritable(title, alt)
    if found:
        warnings.warn(f"the chart's title or alternative text {dropped_warning(found)}", RecipeWarning, stacklevel=2)
    render = _render(config)
    picture = render.place_picture(path, width, NOT_XML.sub("", alt), name, state.where(), NOT_XML.sub("", title))
    picture.recipe = state.recipe
    if getattr(config, "captions", False) and picture.caption_text:
        picture.with_caption(state, None)
    return picture
