"""The template's ``recipes``: the recipe store, made when the template first asks it for something.

    recipes = RecipesOnDemand(lambda: TemplateStore(...), config, where, progress)

Importing the recipe store loads matplotlib's pyplot (and numpy with it); a
template that places no recipe, a letter of parameters say, renders without them.
Once made, the store answers every name the template asks for.
"""

from __future__ import annotations

from typing import Any, Callable, Optional

from varn_folivo.template_lines import Where, template_line


class RecipesOnDemand:
    """Hands every name on to the store, which it makes on first use."""

    def __init__(self, make: Callable[[], Any], config: Any, where: Where, progress: Optional[Any]) -> None:
        self._make = make
        self._store: Any = None
        self._progress = progress
        # What the store would say of where a value is placed, said without it until it exists.
        config.render_state.where = lambda: where(*template_line())

    def made(self) -> Any:
        """The store, made now unless it was before."""
        if self._store is None:
            self._store = self._make()
        return self._store

    def __getattr__(self, name: str) -> Any:
        return getattr(self.made(), name)

    def report_stage(self, stage: str) -> None:
        """Tells the progress callback (if any) that the render has moved on to `stage`."""
        if self._store is not None or self._progress is not None:
            self.made().report_stage(stage)
