"""The recipe store as a render hands it to the template.

It behaves as RecipesStore does, and in addition a failure names the recipe,
the store method and the template line (``recipe 'sales' (chart_recipe,
report.md.j2 line 12) failed: ValueError: database unreachable``), with the
recipe's own exception chained; and the title of each chart is passed on as
its picture's alternative text.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path
from types import FrameType
from typing import Any, Callable, Optional

from matplotlib.figure import Figure

from varn_folivo.errors import MissingRecipeError, RecipeError, RenderError, describe
from varn_folivo.progress import Progress
from varn_folivo.utils.recipes import RecipesStore

_STORE = "varn_folivo.utils.recipes.RecipesStore."


def chart_title(figure: Any) -> str:
    """A figure's suptitle, else its first axes' title; empty for anything else."""
    if not isinstance(figure, Figure):
        return ""
    suptitle = getattr(figure, "_suptitle", None)
    if suptitle is not None and suptitle.get_text().strip():
        return str(suptitle.get_text()).strip()
    for axes in figure.axes[:1]:
        for location in ("center", "left", "right"):
            title = axes.get_title(loc=location).strip()
            if title:
                return str(title)
    return ""


def template_line() -> Optional[tuple[str, int]]:
    """The template file name and line that Jinja2 is rendering now, if known."""
    frame: Optional[FrameType] = sys._getframe(1)
    while frame is not None:
        # Jinja2 marks the namespace of a compiled template's code with it.
        template = frame.f_globals.get("__jinja_template__")
        if template is not None:
            if not template.filename or template.filename == "<template>":
                return None  # a template from a string (docxtpl's): its lines mean nothing to a reader
            return Path(template.filename).name, template.get_corresponding_lineno(frame.f_lineno)
        frame = frame.f_back
    return None


def _innermost_entry(error: BaseException) -> str:
    last = error.__traceback__
    while last is not None and last.tb_next is not None:
        last = last.tb_next
    return last.tb_frame.f_code.co_name if last is not None else ""


class TemplateStore(RecipesStore):
    """RecipesStore whose failures name the recipe and where the template asked for it."""

    def __init__(
        self,
        recipes: Any,
        config: Any,
        logger: Any,
        template_name: str,
        progress: Optional[Callable[[Progress], object]] = None,
    ) -> None:
        super().__init__(recipes, config, logger)
        self._template_name = template_name
        self._last_result_type = ""
        self._progress = progress
        self._counts = Progress()
        self._started = time.monotonic()

    def _placed(self, method: str, name: Any) -> None:
        if self._progress is None:
            return
        counts = self._counts
        counts.recipes_run += 1
        counts.charts_saved += method == "chart_recipe"
        counts.elapsed = time.monotonic() - self._started
        counts.method, counts.name = method, name
        self._progress(counts)

    def _run_recipe_by_name(self, name: Any) -> Any:
        result = super()._run_recipe_by_name(name)
        self._last_result_type = type(result).__name__
        self.config.chart_title = chart_title(result)
        return result

    def text_recipe(self, name: Any) -> Any:
        return self._place("text_recipe", name)

    def table_recipe(self, name: Any) -> Any:
        return self._place("table_recipe", name)

    def chart_recipe(self, name: Any) -> Any:
        return self._place("chart_recipe", name)

    def _place(self, method: str, name: Any) -> Any:
        """The store's own `method` for recipe `name`, its failure named, its progress counted."""
        try:
            result = getattr(super(), method)(name)
        except Exception as error:
            raise self._named(error, method, name) from error
        self._placed(method, name)
        return result

    def _where(self) -> str:
        found = template_line()
        return f"{found[0]} line {found[1]}" if found else self._template_name

    def _named(self, error: Exception, method: str, name: Any) -> Exception:
        """The error to report for `error`, raised while `method` placed recipe `name`."""
        if isinstance(error, RenderError):
            return error
        where = self._where()
        innermost = _innermost_entry(error)
        entry = self._entry(name)
        if isinstance(error, KeyError) and innermost == _STORE + "_run_recipe_by_name" and entry is None:
            return MissingRecipeError(name, method, where)
        if entry is not None and entry[0] is None and isinstance(error, TypeError):
            return RecipeError(name, method, where, "has no callable: its registry entry is [None, ...]")
        if method == "chart_recipe" and innermost == _STORE + "chart_recipe" and isinstance(error, AttributeError) and "savefig" in str(error):
            return RecipeError(
                name, method, where,
                f"returned {self._last_result_type}, not a matplotlib figure: "
                "a chart recipe returns a figure (matplotlib.figure.Figure)",
            )  # fmt: skip
        return RecipeError(name, method, where, f"failed: {describe(error)}")

    def _entry(self, name: Any) -> Any:
        try:
            return self.recipes[name]
        except Exception:
            return None
