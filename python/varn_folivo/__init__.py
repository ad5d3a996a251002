"""varn_folivo: Word and Markdown documents from Jinja2 templates and Python recipes::

import varn_folivo

recipes = {"foo": [lambda a, b: a + b, {"a": 2, "b": 5}]}
varn_folivo.render("report.md.j2", "out/report.md", recipes)   # Path('out/report.md')
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Mapping, Optional, Sequence, Union

from varn_folivo.version import __version__

if TYPE_CHECKING:
    from typing_extensions import Unpack

    from varn_folivo.cache import RecipeCache
    from varn_folivo.config import RecipeRegistry
    from varn_folivo.options import NumberFormat, RenderKeywords, RenderOptions
    from varn_folivo.progress import Progress

__all__ = ["NumberFormat", "RenderOptions", "__version__", "render"]


def __getattr__(name: str) -> Any:
    # The options' classes load with the first render or the first to ask: the command's answer waits on neither.
    if name in ("NumberFormat", "RenderOptions"):
        from varn_folivo import options

        return getattr(options, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def render(
    template: Union[str, "os.PathLike[str]"],
    output: Union[str, "os.PathLike[str]"],
    recipes: "RecipeRegistry",
    images_dir: Optional[Union[str, "os.PathLike[str]"]] = None,
    table_style: Optional[str] = None,
    progress: Optional[Callable[["Progress"], object]] = None,
    *,
    options: Optional["RenderOptions"] = None,
    params: Optional[Mapping[str, Any]] = None,
    cache: Optional[Union[str, "os.PathLike[str]", "RecipeCache"]] = None,
    also: Sequence[str] = (),
    **keywords: "Unpack[RenderKeywords]",
) -> Path:
    """Renders a .docx, .md or .md.j2 template into `output`; returns its path.

    `also` names other formats written from the same run, each beside
    `output` under its name: ``also=["pdf"]`` beside a .docx (``"html"``
    beside a .md). The recipes run once; every format is written from the
    same results, all of them or none; a format the template cannot give is
    refused before anything runs.

    `recipes` maps names to ``[callable, keyword_arguments]``; the template
    places them with ``{{ recipes.text_recipe('name') }}``,
    ``{{ recipes.table_recipe('name') }}`` (``{{p ...}}`` in Word templates)
    and ``{{ recipes.chart_recipe('name') }}``. A Word document embeds its
    charts; a Markdown document links them in ``<output stem>_files/`` beside
    it; an `output` ending in .html (from a Markdown template) is one page,
    made by pandoc, that embeds them. With `images_dir`, the chart files are also kept there. Word tables
    take the template's table style `table_style` (by default "Table Grid"
    when the template defines it, else plain borders). An `output` ending in
    .pdf (from a Word template) is converted by LibreOffice, which must be on
    PATH, within `pdf_timeout` seconds: a tagged PDF, titled, that meets
    `pdf_standard` ("tagged", the default, "ua", "a2b", "a3b", "a2b-ua", "a3b-ua"; refused for
    an output that is not a PDF) and is
    in the template's language, else `lang` (a tag such as "en-GB"); the same
    inputs give the same bytes. `progress` is called after each
    recipe placed with a ``varn_folivo.progress.Progress`` (recipes run,
    charts saved, time elapsed); without it a render prints nothing. Tables
    show numbers as `number_format` says
    (``varn_folivo.tables.NumberFormat(thousands=True)`` for thousands
    separators; none by default). With `captions`, every table with a Styler
    caption and every chart with a title is captioned and numbered ("Table 1:
    ..."); templates ask for captions with the ``caption`` filter and refer
    to them with ``ref('name')``. A chart's alternative text is the
    template's ``alt`` filter, else the recipe's ``figure.alt_text``, else
    its title and axis labels (``varn_folivo.alt_text``).

    `params` reach the template as ``{{ params.month }}`` and recipes whose
    registry keyword value is ``varn_folivo.params.param("month")``. A
    recipe marked ``@varn_folivo.cache.cacheable`` runs once per distinct
    set of keyword values in a render; with `cache`, a folder (or a
    ``varn_folivo.cache.RecipeCache``: ``RecipeCache("DIR", team_key="FILE")``
    for a folder a team shares), its results are kept there across renders.

    `meta` gives what the documents say about themselves, over the
    template's own: ``{"title": ..., "author": ..., "subject": ...,
    "keywords": "a, b", "lang": "de-CH"}``, in Word's properties, a PDF's
    metadata and an HTML page's head. `date` (a date, a date-time or its ISO
    text) is their created and modified date, over ``SOURCE_DATE_EPOCH`` and
    the template's. Charts are saved at `chart_dpi`, their whole drawing in
    the picture unless the recipe sets ``fig.tight_bbox = False``.
    ``NumberFormat(locale="de-CH")`` writes tables' numbers and dates as
    that locale does.

    These options (`table_style`, `number_format`, `captions`, `chart_dpi`,
    `pdf_timeout`, `pdf_standard`, `lang`, `meta`, `date`) can also be made
    once as one value, ``options=RenderOptions(captions=True, ...)``
    (``varn_folivo.options``), and given to every render; keywords given
    besides win over it.

    A failure raises ``varn_folivo.errors.RenderError`` (a recipe's failure
    ``RecipeError``, with the recipe's exception as its cause) and leaves no
    new file or folder behind.
    """
    # Imported here so that `import varn_folivo` stays light: the font
    # constants must load without matplotlib, python-docx or Jinja2.
    from varn_folivo.options import RenderOptions
    from varn_folivo.renderer import render_document

    chosen = RenderOptions.given(options, table_style, **keywords)
    return render_document(
        template,
        output,
        recipes,
        chosen,
        images_dir=images_dir,
        progress=progress,
        params=params,
        cache=cache,
        also=also,
    )
