"""The configuration object that the renderer hands to the recipe store."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, List, Mapping, Optional, Sequence, Tuple, Union

from varn_folivo.base.enums import OutputType

#: A recipe entry: the callable (or None) and the keyword arguments to call it with.
RecipeEntry = Union[Sequence[Any], Tuple[Optional[Callable[..., Any]], Mapping[str, Any]]]
#: A recipe registry: recipe names mapped to their entries.
RecipeRegistry = Mapping[str, RecipeEntry]


@dataclass
class FolivoConfig:
    """What the store and the formatting helpers read while a document renders.

    >>> config = FolivoConfig(recipes={}, images_dir="out/images",
    ...                       current_template_types=[OutputType.MD])
    """

    #: The recipe registry, e.g. ``{"foo": [my_recipe, {"a": 2}]}``.
    recipes: RecipeRegistry
    #: An existing, writable folder where chart images are saved.
    images_dir: str
    #: The output types being rendered; the last one is the current document.
    current_template_types: List[OutputType] = field(default_factory=list)
    #: Where the document will be written; Markdown image links are relative to it.
    output_path: Optional[str] = None
    #: The docxtpl DocxTemplate being rendered (Word output only).
    template: Any = None
    #: Where the images of `images_dir` will be once the document is written;
    #: Markdown links point there. None: `images_dir` itself.
    published_images_dir: Optional[str] = None
    #: The title of the chart being placed now: its picture's alternative text.
    chart_title: str = ""
    #: The Word table style for recipe tables; None: "Table Grid" when the
    #: template defines it, else plain borders.
    table_style: Optional[str] = None
