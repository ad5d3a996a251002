"""Numbered captions for tables and charts, and references to them.

A template asks for a caption with the ``caption`` filter, and refers to a
captioned table or chart by its recipe's name with ``ref``::

    {{p recipes.table_recipe('sales') | caption('Revenue by region') }}
    {{ recipes.chart_recipe('trend') | caption }}       (the chart's own title)
    As {{ ref('sales') }} shows, ...                    ("As Table 1 shows")

``caption`` without a text takes the table's Styler caption or the chart's
title, else the recipe's name. A table whose recipe returns a Styler with a
caption is captioned without asking: its author set that caption to be
shown. With the ``captions`` setting (``--captions`` on the command line)
every chart with a title gets one too. That is off by default, since a
chart's title is often not meant as a caption. ``caption`` on a table or
chart that already has one gives it the template's text.

Captions are numbered per kind in the order they stand in the document
("Table 3: Revenue by region", "Figure 2: Trend"); a reference may come
before its caption. Word gets a caption paragraph in the "Caption" style
with a ``SEQ`` field inside a bookmark, and ``REF`` fields to it, each
showing its number already, which Word's own cross-references and tables of
figures find; Markdown gets pandoc's table and figure captions and links.
"""

from __future__ import annotations

import secrets
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

import jinja2

from varn_folivo.errors import TemplateError

TABLE, FIGURE = "Table", "Figure"


@dataclass
class Caption:
    """One caption of a render."""

    kind: str  # TABLE or FIGURE
    recipe: Any  # the recipe's name, by which a reference finds it
    text: str
    index: int  # its place among the render's captions, from 0
    number: int = 0  # its number among those of its kind, in document order
    anchor: str = ""  # the id a Markdown link points to

    @property
    def label(self) -> str:
        """'Table 3'"""
        return f"{self.kind} {self.number}"

    @property
    def bookmark(self) -> str:
        """The Word bookmark around its label, which references point to."""
        return f"_Ref{self.kind}{self.index + 1}"


@dataclass
class Reference:
    """A reference to the caption of a recipe's table or chart."""

    recipe: Any
    where: str  # the template's place, for messages
    index: int
    caption: Optional[Caption] = None


@dataclass
class Captions:
    """The captions and references of one render."""

    captions: List[Caption] = field(default_factory=list)
    references: List[Reference] = field(default_factory=list)
    #: Marks a reference in Markdown text until the numbers are known; random,
    #: so that no recipe's text can make one.
    token: str = field(default_factory=lambda: f"\x1e{secrets.token_hex(8)}")

    def add(self, kind: str, recipe: Any, text: str) -> Caption:
        caption = Caption(kind, recipe, text, len(self.captions))
        self.captions.append(caption)
        return caption

    def caption(self, existing: Optional[Caption], kind: str, recipe: Any, text: str) -> Caption:
        """`existing` (the caption a table or chart got by default) with `text`, else a new caption."""
        if existing is not None:
            existing.text = text
            return existing
        return self.add(kind, recipe, text)

    def refer(self, recipe: Any, where: str) -> Reference:
        reference = Reference(recipe, where, len(self.references))
        self.references.append(reference)
        return reference

    def number(self, order: Optional[List[Caption]] = None) -> None:
        """Numbers the captions per kind in `order` (the document's; by default the order they were made)."""
        counts: Dict[str, int] = {}
        for caption in order if order is not None else self.captions:
            counts[caption.kind] = counts.get(caption.kind, 0) + 1
            caption.number = counts[caption.kind]

    def resolve(self) -> None:
        """Finds each reference's caption; a reference to a recipe without one is a TemplateError."""
        by_recipe: Dict[Any, Caption] = {}
        for caption in self.captions:
            by_recipe.setdefault(caption.recipe, caption)
        for reference in self.references:
            reference.caption = by_recipe.get(reference.recipe)
            if reference.caption is None:
                known = ", ".join(sorted({repr(c.recipe) for c in self.captions})) or "none"
                raise TemplateError(
                    f"{reference.where}: ref({reference.recipe!r}) refers to recipe {reference.recipe!r}, "
                    f"but no table or chart of it has a caption (captioned recipes: {known})"
                )


def _state(context: Any) -> Any:
    store = context.get("recipes")
    return store.config.render_state


def default_text(value: Any, recipe: Any) -> str:
    """The text a caption takes when the template gives none."""
    return str(getattr(value, "caption_text", "") or recipe or "")


@jinja2.pass_context
def caption_filter(context: Any, value: Any, text: Optional[str] = None) -> Any:
    """``{{ ... | caption('Text') }}``: the store's table or chart, captioned."""
    state = _state(context)
    place = getattr(value, "with_caption", None)
    if place is None:
        raise TemplateError(
            f"{state.where()}: caption applies to what table_recipe or chart_recipe places, "
            f"not to {type(value).__name__}"
        )
    # Markup (a str) stays markup.
    return place(state, None if text is None else text if isinstance(text, str) else str(text))


@jinja2.pass_context
def ref(context: Any, recipe: Any) -> Any:
    """``{{ ref('sales') }}``: 'Table 3', as a field (Word) or a link (Markdown)."""
    state = _state(context)
    reference = state.captions.refer(recipe, state.where())
    if state.word is not None:
        return state.word.place_reference(reference)
    return f"{state.captions.token}{reference.index}{state.captions.token}"


def add_to(environment: jinja2.Environment) -> jinja2.Environment:
    """The environment with the ``caption`` filter and the ``ref`` function."""
    environment.filters["caption"] = caption_filter
    environment.globals["ref"] = ref
    return environment
