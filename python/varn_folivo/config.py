"""The configuration the renderer hands to the recipe store, and the state of one render.

The settings are fixed when a render starts; what the render learns as it
goes (the Word document being made, the chart being placed, the tables and
charts placed so far) lives in its own object, ``config.render_state``::

    config = FolivoConfig(recipes=recipes, images_dir="out/images",
                          current_template_types=[OutputType.MD])
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from varn_folivo.base.enums import OutputType

if TYPE_CHECKING:
    from varn_folivo.captions import Captions
    from varn_folivo.options import NumberFormat
    from varn_folivo.word.render import WordRender

#: A recipe entry: the callable (or None) and the keyword arguments to call it with.
RecipeEntry = Union[Sequence[Any], Tuple[Optional[Callable[..., Any]], Mapping[str, Any]]]
#: A recipe registry: recipe names mapped to their entries.
RecipeRegistry = Mapping[str, RecipeEntry]


def _captions() -> "Captions":
    from varn_folivo.captions import Captions

    return Captions()


@dataclass
class RenderState:
    """What one render learns as it goes; made afresh for each render."""

    #: The Word document being rendered (Word output only).
    word: Optional["WordRender"] = None
    #: Where the charts saved in `images_dir` will be once the document is
    #: written; Markdown links point there. None: `images_dir` itself.
    published_images_dir: Optional[str] = None
    #: The recipe being placed now, its chart's title (what a caption says by
    #: default) and its chart's alternative text (``alt_text``).
    recipe: Any = None
    chart_title: str = ""
    chart_alt: str = ""
    #: Where the template asks for the recipe being placed now (for messages).
    where: Callable[[], str] = field(default=lambda: "")
    #: Whether chart files get stable names when they are published (a render's do).
    stable_chart_names: bool = False
    #: The captions and references placed so far.
    captions: "Captions" = field(default_factory=lambda: _captions())
    #: Stable names of the chart files, by the name the store saved them under.
    chart_names: Dict[str, str] = field(default_factory=dict)
    _chart_counts: Dict[str, int] = field(default_factory=dict, repr=False)

    def chart_name(self, saved: str) -> str:
        """The stable name of a chart file saved under the random name `saved`.

        Made from the recipe and how many of its charts came before
        (``sales-1.png``, ``sales-2.png``), so that the same render gives the
        same names, and a folder of charts is replaced rather than added to.
        """
        if saved not in self.chart_names:
            stem = re.sub(r"[^A-Za-z0-9_.-]+", "-", str(self.recipe if self.recipe is not None else "chart"))
            stem = stem.strip(".-") or "chart"
            count = self._chart_counts[stem] = self._chart_counts.get(stem, 0) + 1
            self.chart_names[saved] = f"{stem}-{count}{os.path.splitext(saved)[1]}"
        return self.chart_names[saved]


@dataclass
class FolivoConfig:
    """What the store and the formatting helpers read while a document renders."""

    #: The recipe registry, e.g. ``{"foo": [my_recipe, {"a": 2}]}``.
    recipes: RecipeRegistry
    #: An existing, writable folder where chart images are saved.
    images_dir: str
    #: The output types being rendered; the last one is the current document.
    current_template_types: List[OutputType] = field(default_factory=list)
    #: Where the document will be written; Markdown image links are relative to it.
    output_path: Optional[str] = None
    #: The Word table style for recipe tables; None: "Table Grid" when the
    #: template defines it, else plain borders.
    table_style: Optional[str] = None
    #: How numbers are shown in tables (thousands separators or not).
    number_format: Optional["NumberFormat"] = None
    #: Every chart with a title gets a numbered caption (else only those the
    #: template asks for with ``caption``); a table with a Styler caption always does.
    captions: bool = False
    #: The state of the render this configuration serves.
    render_state: RenderState = field(default_factory=RenderState)
