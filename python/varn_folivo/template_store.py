"""The recipe store as a render hands it to the template.

It behaves as RecipesStore does, and in addition:

- a failure names the recipe, the store method and where the template asks
  for it (``recipe 'sales' (chart_recipe, report.md.j2 line 12) failed:
  ValueError: database unreachable``), with the recipe's own exception as its
  cause; the failure is classified where the facts are known, in the
  override that looks the recipe up and sees what it returned;
- warnings a recipe raises name the recipe, and so does a text recipe that
  returns something a reader should not see as it is (None, an array, a figure);
- each chart's title (its caption, when it gets one) and alternative text
  (``alt_text``) are passed on to its picture, and each recipe placed is
  counted for the progress callback.
"""

from __future__ import annotations

import time
import warnings
from typing import Any, Callable, Optional

from varn_folivo.alt_text import chart_alt_text, chart_title
from varn_folivo.base.enums import OutputType
from varn_folivo.charts import as_the_recipe_asks
from varn_folivo.errors import MissingRecipeError, RecipeError, RecipeWarning, RenderError, describe
from varn_folivo.progress import Progress
from varn_folivo.template_lines import Where, template_line
from varn_folivo.utils.recipes import RecipesStore
from varn_folivo.utils.utils import current_output_type


def _unplaceable_text(value: Any) -> Optional[str]:
    """What is odd about a text recipe's result, or None when it reads as text."""
    if value is None:
        return "returned None"
    kind = type(value)
    module = kind.__module__.split(".")[0]
    if module == "numpy" and kind.__name__ == "ndarray":
        return "returned a numpy array"
    if module == "matplotlib" and hasattr(value, "savefig"):
        return "returned a matplotlib figure (place charts with chart_recipe)"
    if module == "matplotlib" and hasattr(value, "get_figure"):
        return f"returned a matplotlib {kind.__name__} (place charts with chart_recipe)"
    return None


class TemplateStore(RecipesStore):
    """RecipesStore whose failures name the recipe and where the template asked for it."""

    def __init__(
        self,
        recipes: Any,
        config: Any,
        logger: Any,
        where: Where,
        progress: Optional[Callable[[Progress], object]] = None,
    ) -> None:
        super().__init__(recipes, config, logger)
        self._where_at = where
        self._progress = progress
        self._counts = Progress()
        self._started = time.monotonic()
        self._method = ""
        #: Whether the document is a Word document, which cannot hold every character.
        self._word = current_output_type(config) is OutputType.DOC
        config.render_state.where = self.where

    def where(self) -> str:
        """Where the template asks for the recipe being placed now."""
        return self._where_at(*template_line())

    # --- the store's methods, named -------------------------------------------------

    def text_recipe(self, name: Any) -> Any:
        result = self._place("text_recipe", name)
        odd = _unplaceable_text(result)
        if odd:
            warnings.warn(
                f"recipe {name!r} (text_recipe, {self.where()}) {odd}: the document shows {str(result)[:40]!r}",
                RecipeWarning,
                stacklevel=2,
            )
        elif self._word:
            from varn_folivo.word.text import dropped_warning, unwritable

            found = unwritable(str(result))
            if found:
                warnings.warn(
                    f"recipe {name!r} (text_recipe, {self.where()}): the text {dropped_warning(found)}",
                    RecipeWarning,
                    stacklevel=2,
                )
        return result

    def table_recipe(self, name: Any) -> Any:
        return self._place("table_recipe", name)

    def chart_recipe(self, name: Any) -> Any:
        return self._place("chart_recipe", name)

    def _place(self, method: str, name: Any) -> Any:
        """The store's own `method` for recipe `name`, its failure named, its progress counted."""
        state = self.config.render_state
        self._method, state.recipe = method, name
        # The warnings filters stay as they are; only where a warning goes changes.
        with warnings.catch_warnings(record=True) as caught:
            try:
                result = getattr(super(), method)(name)
            except RenderError:
                raise
            except Exception as error:
                raise RecipeError(name, method, self.where(), f"failed: {describe(error)}") from error
            finally:
                raised = list(caught)
        for warning in raised:
            self._warn_again(warning, method, name)
        self._placed(method, name)
        return result

    def _run_recipe_by_name(self, name: Any) -> Any:
        method, where = self._method, self.where
        try:
            entry = self.recipes[name]
        except (KeyError, IndexError):
            raise MissingRecipeError(name, method, where()) from None
        if entry[0] is None:
            try:
                super()._run_recipe_by_name(name)  # reports it through the logger, then fails
            except TypeError:
                pass
            raise RecipeError(name, method, where(), "has no callable: its registry entry is [None, ...]")
        result = super()._run_recipe_by_name(name)
        if method == "chart_recipe":
            if not hasattr(result, "savefig"):
                raise RecipeError(
                    name,
                    method,
                    where(),
                    f"returned {type(result).__name__}, not a matplotlib figure: "
                    "a chart recipe returns a figure (matplotlib.figure.Figure)",
                )
            state = self.config.render_state
            state.chart_title, state.chart_alt = chart_title(result), chart_alt_text(result)
            return as_the_recipe_asks(result)
        return result

    # --- what goes along ---------------------------------------------------------------

    def _warn_again(self, warning: warnings.WarningMessage, method: str, name: Any) -> None:
        """A warning raised while `name` ran, told again with the recipe named."""
        # A warning of the render's own says what it is; another one is named by its kind.
        kind = "" if warning.category is RecipeWarning else f"{warning.category.__name__}: "
        message = f"recipe {name!r} ({method}, {self.where()}): {kind}{warning.message}"
        warnings.warn_explicit(message, warning.category, warning.filename, warning.lineno)

    def report_stage(self, stage: str) -> None:
        """Tells the progress callback that the render has moved on to `stage`."""
        if self._progress is not None:
            self._counts.stage = stage
            self._counts.elapsed = time.monotonic() - self._started
            self._progress(self._counts)

    def _placed(self, method: str, name: Any) -> None:
        if self._progress is None:
            return
        counts = self._counts
        counts.recipes_run += 1
        counts.charts_saved += method == "chart_recipe"
        counts.elapsed = time.monotonic() - self._started
        counts.method, counts.name = method, name
        self._progress(counts)
