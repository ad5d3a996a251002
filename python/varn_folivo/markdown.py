"""Markdown documents: pipe tables and image links, as pandoc and GitHub read them.

>>> print(markdown_table(TableContent(["Name", "Age"], [["Tom", "20"]], [False, True]), "t"))
<a id="t"></a>
<BLANKLINE>
| Name   |   Age |
|:-------|------:|
| Tom    |    20 |
"""

from __future__ import annotations

import os
import re
from typing import Any, List, Optional

from varn_folivo.captions import FIGURE, TABLE, Captions, default_text
from varn_folivo.tables import TableContent


class MarkdownTable(str):
    """A pipe table as the store returns it; ``| caption`` numbers it."""

    caption_text = ""
    recipe: Any = None
    anchor = ""

    def with_caption(self, state: Any, text: Optional[str]) -> str:
        """The table with pandoc's caption after it: ``: Table 3: text``."""
        caption = state.captions.add(TABLE, self.recipe, text if text is not None else default_text(self, self.recipe))
        caption.anchor = self.anchor
        state.captions.number()
        return f"{self}\n\n: {caption.label}: {_one_line(caption.text)}"


class MarkdownImage(str):
    """An image link as the store returns it; ``| caption`` makes it a numbered figure."""

    caption_text = ""
    recipe: Any = None
    link = ""

    def with_caption(self, state: Any, text: Optional[str]) -> str:
        """``![Figure 2: text](link){#fig-...}``: pandoc's figure, when it stands alone in its paragraph."""
        caption = state.captions.add(FIGURE, self.recipe, text if text is not None else default_text(self, self.recipe))
        stem = os.path.splitext(os.path.basename(self.link))[0]
        caption.anchor = f"fig-{re.sub(r'[^A-Za-z0-9_-]+', '-', stem)}"
        state.captions.number()
        return f"![{_alt_text(caption.label + ': ' + caption.text)}]({self.link}){{#{caption.anchor}}}"


def _one_line(text: str) -> str:
    return " ".join(text.split())


def with_references(text: str, captions: Captions) -> str:
    """The document's references (``ref``) as links to their captions: ``[Table 3](#anchor)``."""
    if not captions.references:
        return text
    captions.resolve()
    token = re.escape(captions.token)

    def link(match: re.Match[str]) -> str:
        caption = captions.references[int(match.group(1))].caption
        assert caption is not None  # resolve() refused references without one
        return f"[{caption.label}](#{caption.anchor})"

    return re.sub(f"{token}(\\d+){token}", link, text)


def _cell(text: str) -> str:
    # A "|" would end the cell, a line break the row.
    return " ".join(text.splitlines()).replace("|", "\\|")


def markdown_table(content: TableContent, table_name: str) -> MarkdownTable:
    """A pipe table after an HTML anchor that links can point to.

    Laid out as tabulate's "pipe" format does it (each column as wide as its
    longest text, headers with two spaces to spare), written out directly:
    a report of hundreds of tables spends no time parsing numbers it already
    formatted.
    """
    anchor = f'<a id="{table_name}"></a>\n\n'
    if not content.headers:
        return _table(anchor, content, table_name)
    headers = [_cell(header) for header in content.headers]
    rows = [[_cell(cell) for cell in row] for row in content.rows]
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

    rule = (
        "|"
        + "|".join(
            "-" * (width + 1) + ":" if right else ":" + "-" * (width + 1)
            for width, right in zip(widths, content.numeric)
        )
        + "|"
    )
    return _table(anchor + "\n".join([line(headers), rule, *map(line, rows)]), content, table_name)


def _table(text: str, content: TableContent, table_name: str) -> MarkdownTable:
    table = MarkdownTable(text)
    table.caption_text = content.caption
    table.anchor = table_name
    return table


def _alt_text(title: str) -> str:
    return " ".join(title.split()).replace("\\", "\\\\").replace("[", "\\[").replace("]", "\\]")


def markdown_image(path: str, config: Any) -> MarkdownImage:
    """An image link ``![title](path)``, relative to the document's folder where it can be.

    An image saved in ``config.images_dir`` is linked where the renderer
    publishes that folder once the document is written, under its stable
    name when the render gave it one.
    """
    state = config.render_state
    title = str(state.chart_title or "")
    target = os.path.abspath(path)
    published = state.published_images_dir
    if os.path.dirname(target) == os.path.abspath(config.images_dir):
        name = state.chart_names.get(os.path.basename(target), os.path.basename(target))
        target = os.path.join(os.path.abspath(published or config.images_dir), name)
    output_path = config.output_path
    if output_path:
        try:
            target = os.path.relpath(target, os.path.dirname(os.path.abspath(output_path)))
        except ValueError:  # another drive: keep it absolute
            pass
    link = target.replace(os.sep, "/").replace(" ", "%20").replace("(", "%28").replace(")", "%29")
    image = MarkdownImage(f"![{_alt_text(title)}]({link})")
    image.caption_text, image.recipe, image.link = title, state.recipe, link
    return image
