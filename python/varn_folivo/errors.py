"""The errors a render reports: each names what is at fault in one line.

``str(error)`` is the line, for example
``recipe 'sales' (chart_recipe, report.md.j2 line 12) failed: ValueError: database unreachable``.
Every error survives pickling, so that it can cross from a worker process
to the one that reports it.
"""

from __future__ import annotations

from typing import Any, Optional

#: The name every line the commands print begins with: ``varn_folivo: error: ...``.
PROGRAM = "varn_folivo"


def describe(error: BaseException) -> str:
    """ExceptionType: message, on one line."""
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


class RecipeWarning(UserWarning):
    """A recipe did something the render lets pass but a reader may not want."""


class TemplateWarning(UserWarning):
    """The render leaves out something of the template that its author may miss."""


class CacheWarning(UserWarning):
    """A cacheable recipe runs uncached, or a cache entry or folder was not to be trusted and was set aside."""


class RenderError(Exception):
    """A render failed; nothing was written. ``str(error)`` is the one-line report."""


class TemplateError(RenderError):
    """The template cannot be read or rendered as it stands."""


class RegistryError(RenderError, TypeError):
    """The recipe registry, or one of its entries, has the wrong shape."""


class OutputError(RenderError, OSError):
    """The document, or a folder it needs, cannot be written."""

    def __init__(self, message: str, errno: Optional[int] = None) -> None:
        super().__init__(message)
        self.errno = errno
        self.strerror = message

    def __str__(self) -> str:
        return str(self.strerror)

    def __reduce__(self) -> Any:
        return (type(self), (self.strerror, self.errno))


class RecipeError(RenderError):
    """A recipe failed, or gave what its tag cannot place.

    ``name`` is the recipe's name, ``method`` the store method that ran it
    (``text_recipe``, ``table_recipe`` or ``chart_recipe``) and ``where`` the
    template and its place; the recipe's own exception is ``__cause__``.
    """

    def __init__(self, name: Any, method: str, where: str, problem: str) -> None:
        super().__init__(name, method, where, problem)
        self.name, self.method, self.where, self.problem = name, method, where, problem

    def __str__(self) -> str:
        return f"recipe {self.name!r} ({self.method}, {self.where}) {self.problem}"

    def __reduce__(self) -> Any:
        return (type(self), (self.name, self.method, self.where, self.problem))


class MissingRecipeError(RecipeError, KeyError):
    """A template asked for a recipe name that the registry lacks."""

    def __init__(self, name: Any, method: str = "", where: str = "") -> None:
        super().__init__(name, method, where, "is not in the registry")

    def __str__(self) -> str:
        place = ", ".join(part for part in (self.method, self.where) if part)
        return f"recipe {self.name!r}" + (f" ({place})" if place else "") + " is not in the registry"

    def __reduce__(self) -> Any:
        return (type(self), (self.name, self.method, self.where))
