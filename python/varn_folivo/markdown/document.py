"""Markdown documents: pipe tables and image links, as pandoc and GitHub read them.

What comes from data (parameter and row values, the text a recipe returns,
table cells, chart titles, captions) is written as text: every character
that could begin markup is escaped, so that the HTML pandoc makes holds no
element, attribute or link that came from data. Markup is what says so: the
tables and images the store makes, and a recipe's ``markupsafe.Markup``.

>>> print(escape_text("<script>alert(1)</script> [click](javascript:alert(1))"))
\\<script>alert(1)\\</script> \\[click\\](javascript:alert(1))
>>> print(markdown_table(TableContent(["Name", "Age"], [["Tom", "20"]], [False, True]), "t"))
<a id="t"></a>
<BLANKLINE>
| Name   |   Age |
|:-------|------:|
| Tom    |    20 |
"""

from __future__ import annotations

import functools
import os
import re
import unicodedata
from typing import Any, Callable, Iterable, List, Optional, TypeVar
from urllib.parse import quote

import jinja2
import markupsafe

from varn_folivo.captions import FIGURE, TABLE, Caption, Captions, default_text
from varn_folivo.markdown.escapes import ANYWHERE, attribute_value, escape_text
from varn_folivo.markdown.places import placeholder
from varn_folivo.table_texts import TableContent

#: Joins a table's cells while they are escaped; a control character, which
#: no cell keeps.
_CELL_SEPARATOR = "\x00"
#: A line break in a table cell, as Word reads one too.
_CELL_BREAK = re.compile("\r\n|[\r\n\x0b]")
#: What other readers may take for the end of a line: a space in a cell.
_OTHER_BREAKS = re.compile("[\x0c\x1c-\x1e\x85\u2028\u2029]")


class Markdown(markupsafe.Markup):
    """Markdown markup: what is joined to it, formatted into it or added to it is escaped.

    While a template renders, an escaped value is a placeholder, written for
    the place it lands in once the document is whole (``places``);
    elsewhere it is escaped as Markdown text.
    """

    __slots__ = ()

    @classmethod
    def escape(cls, s: Any) -> "Markdown":
        if hasattr(s, "__html__"):
            return cls(s.__html__())
        text = str(s)
        held = placeholder(text)
        return cls(escape_text(text) if held is None else held)


def _markdown_join(items: Iterable[Any]) -> Any:
    """Jinja2's ``a ~ b``: text, unless one part is markup; then markup, the text escaped."""
    items = [item if hasattr(item, "__html__") else str(item) for item in items]
    if any(hasattr(item, "__html__") for item in items):
        return Markdown("").join(items)
    return "".join(items)


class _MarkdownTemplateCode(jinja2.Template):
    """A compiled Markdown template, which escapes as Markdown where Jinja2 would escape as HTML."""

    @classmethod
    def from_code(cls, environment: Any, code: Any, globals: Any, uptodate: Any = None) -> Any:
        template = super().from_code(environment, code, globals, uptodate)
        # The names the compiled code takes from jinja2.runtime, in the namespace its functions share.
        template.root_render_func.__globals__.update(
            escape=Markdown.escape, markup_join=_markdown_join, Markup=Markdown
        )
        return template


def escaping(environment: jinja2.Environment) -> jinja2.Environment:
    """`environment` (with autoescape on) escaping what it places as Markdown.

    Jinja2's filters that make HTML markup of their value (``tojson``,
    ``xmlattr``, ``urlize``) give text here, escaped for its place like any
    value; ``join`` escapes its items as Markdown, not as HTML.
    """
    environment.template_class = _MarkdownTemplateCode
    for name in ("e", "escape", "forceescape"):
        environment.filters[name] = Markdown.escape
    for name in ("tojson", "xmlattr", "urlize"):
        environment.filters[name] = _as_text(environment.filters[name])
    environment.filters["join"] = _join
    return environment


def _as_text(markup_filter: Callable[..., Any]) -> Callable[..., Any]:
    """`markup_filter` giving its result as text, which is escaped where it lands."""

    @functools.wraps(markup_filter)
    def as_text(*args: Any, **kwargs: Any) -> str:
        return str(markup_filter(*args, **kwargs))

    return as_text


@jinja2.pass_eval_context
def _join(eval_context: Any, value: Any, d: Any = "", attribute: Any = None) -> Any:
    """Jinja2's ``join``, each item escaped as Markdown."""
    separator = Markdown.escape(d) if d else Markdown("")
    return jinja2.filters.do_join(eval_context, value, separator, attribute)


class MarkdownTable(Markdown):
    """A pipe table as the store returns it; ``| caption`` numbers it."""

    caption_text = ""
    recipe: Any = None
    anchor = ""
    #: Its numbered caption, when it has one, and its text without it.
    caption: Optional[Caption] = None
    plain = ""

    def with_caption(self, state: Any, text: Optional[str]) -> "MarkdownTable":
        """The table with pandoc's caption after it: ``: Table 3: text``."""
        caption = state.captions.caption(
            self.caption, TABLE, self.recipe, text if text is not None else default_text(self, self.recipe)
        )
        caption.anchor = self.anchor
        state.captions.number()
        plain = self.plain or str(self)
        return _captioned(self, MarkdownTable(f"{plain}\n\n: {caption.label}: {_inline(caption.text)}"), caption)


class MarkdownImage(Markdown):
    """An image link as the store returns it; ``| caption`` makes it a numbered figure, ``| alt`` sets its alt text."""

    caption_text = ""
    recipe: Any = None
    link = ""
    alt = ""
    caption: Optional[Caption] = None
    plain = ""

    def with_caption(self, state: Any, text: Optional[str]) -> "MarkdownImage":
        """``![Figure 2: text](link){#fig-... alt="..."}``: pandoc's figure, when it stands alone in its paragraph."""
        caption = state.captions.caption(
            self.caption, FIGURE, self.recipe, text if text is not None else default_text(self, self.recipe)
        )
        stem = os.path.splitext(os.path.basename(self.link))[0]
        caption.anchor = f"fig-{re.sub(r'[^A-Za-z0-9_-]+', '-', stem)}"
        state.captions.number()
        return _captioned(self, _image_markup(self.link, self.alt, caption), caption)

    def with_alt(self, text: str) -> "MarkdownImage":
        """The image with `text` (plain text) as its alternative text."""
        image = _image_markup(self.link, text, self.caption)
        image.__dict__.update(self.__dict__)
        image.alt = text
        return image


def _image_markup(link: str, alt: str, caption: Optional[Caption]) -> MarkdownImage:
    """``![alt](link)``; captioned, the caption stands in the brackets and the alt text in an attribute."""
    if caption is None:
        return MarkdownImage(f"![{_alt_text(alt)}]({link})")
    quoted = attribute_value(" ".join(alt.split()))
    attribute = f' alt="{quoted}"' if quoted else ""
    return MarkdownImage(f"![{caption.label}: {_inline(caption.text)}]({link}){{#{caption.anchor}{attribute}}}")


_Placed = TypeVar("_Placed", MarkdownTable, MarkdownImage)


def _captioned(placed: _Placed, captioned: _Placed, caption: Caption) -> _Placed:
    """`captioned` standing for `placed`: a later ``| caption`` changes its caption, not adds one."""
    captioned.__dict__.update(placed.__dict__)
    captioned.plain = placed.plain or str(placed)
    captioned.caption = caption
    return captioned


def _inline(text: str) -> str:
    """A caption's text on one line: as it is when it is markup, else escaped."""
    return " ".join(text.split()) if hasattr(text, "__html__") else _alt_text(text)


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


def _cells(rows: List[List[str]]) -> Optional[List[List[str]]]:
    """The cells of a table as Markdown text, on one line each; None when a
    cell holds a line break, which only a grid table keeps in its cell.

    A cell holds inline text only (no block starts there), so all of a
    table's cells (a table may have millions) are escaped at once, joined by
    a character no cell holds.
    """
    flat = _CELL_SEPARATOR.join(
        cell if cell.isprintable() else _OTHER_BREAKS.sub(" ", cell.replace(_CELL_SEPARATOR, ""))
        for row in rows
        for cell in row
    )
    if _CELL_BREAK.search(flat):
        return None
    escaped = iter(ANYWHERE.sub(r"\\\g<0>", flat).split(_CELL_SEPARATOR))
    return [[next(escaped) for _ in row] for row in rows]


def markdown_table(content: TableContent, table_name: str) -> MarkdownTable:
    """A pipe table after an HTML anchor that links can point to; a grid
    table when a cell holds a line break.

    Laid out as tabulate's "pipe" format does it (each column as wide as its
    longest text, headers with two spaces to spare), written out directly:
    a report of hundreds of tables spends no time parsing numbers it already
    formatted.
    """
    anchor = f'<a id="{markupsafe.escape(table_name)}"></a>\n\n'
    if not content.headers:
        return _table(anchor, content, table_name)
    cells = _cells([content.headers, *content.rows])
    if cells is None:
        return _table(anchor + _grid_table(content), content, table_name)
    headers, *rows = cells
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


def _grid_table(content: TableContent) -> str:
    """A grid table, whose cells keep their line breaks (pandoc's hard breaks).

    Its columns are found by position, so each is padded to the width its
    text shows (wide characters count twice) and a tab is a space; numbers
    are aligned by the rule under the header, never by leading spaces, which
    would make a code block of the cell.
    """
    rows = [[_grid_cell(cell) for cell in row] for row in [content.headers, *content.rows]]
    widths = [max(3, *(_shown_width(line) for row in rows for line in row[j])) for j in range(len(content.headers))]

    def lines(cells: List[List[str]]) -> List[str]:
        height = max(len(cell) for cell in cells)
        return [
            "| "
            + " | ".join(
                text + " " * (width - _shown_width(text))
                for text, width in ((cell[i] if i < len(cell) else "", width) for cell, width in zip(cells, widths))
            )
            + " |"
            for i in range(height)
        ]

    rule = "+" + "+".join("-" * (width + 2) for width in widths) + "+"
    under_header = (
        "+"
        + "+".join(
            "=" * (width + 1) + ":" if right else ":" + "=" * (width + 1)
            for width, right in zip(widths, content.numeric)
        )
        + "+"
    )
    written = [rule, *lines(rows[0]), under_header]
    for row in rows[1:]:
        written += [*lines(row), rule]
    return "\n".join(written)


def _grid_cell(text: str) -> List[str]:
    """The lines of one grid table cell: each escaped, all but the last ending in a hard break."""
    lines = [escape_text(line.replace("\t", " ")) for line in _CELL_BREAK.split(text)]
    return [line + "\\" for line in lines[:-1]] + lines[-1:]


def _shown_width(text: str) -> int:
    """How many columns `text` takes in a fixed-width font: wide characters two, combining ones none."""
    if text.isascii():
        return len(text)
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def _table(text: str, content: TableContent, table_name: str) -> MarkdownTable:
    table = MarkdownTable(text)
    table.caption_text = content.caption
    table.anchor = table_name
    return table


def _alt_text(title: str) -> str:
    return escape_text(" ".join(title.split()))


def markdown_image(path: str, config: Any) -> MarkdownImage:
    """An image link ``![alt text](path)``, relative to the document's folder where it can be.

    An image saved in ``config.images_dir`` is linked where the renderer
    publishes that folder once the document is written, under its stable
    name when the render gave it one.
    """
    state = config.render_state
    title, alt = str(state.chart_title or ""), str(state.chart_alt or "")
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
    link = quote(target.replace(os.sep, "/"), safe="/")
    image = _image_markup(link, alt, None)
    image.caption_text, image.recipe, image.link, image.alt = title, state.recipe, link, alt
    return image
