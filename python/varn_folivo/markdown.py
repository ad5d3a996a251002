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
from typing import Any, List

from varn_folivo.tables import TableContent


def _cell(text: str) -> str:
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
    return anchor + "\n".join([line(headers), rule, *map(line, rows)])


def _alt_text(title: str) -> str:
    return " ".join(title.split()).replace("\\", "\\\\").replace("[", "\\[").replace("]", "\\]")


def markdown_image(path: str, config: Any) -> str:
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
    return f"![{_alt_text(title)}]({link})"
