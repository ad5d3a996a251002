"""The mark of a cacheable recipe, and the input files it declares.

@cacheable(inputs=["data/{region}.csv", "prices/*.csv", "archive/"])
def sales(region, month): ...

cached_as(sales)    # Cacheable(inputs=("data/{region}.csv", "prices/*.csv", "archive/"))
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence, Tuple

#: Where a cacheable recipe carries its mark.
MARK = "__varn_folivo_cacheable__"


@dataclass(frozen=True)
class Cacheable:
    """How a recipe is cached: the input files, folders and globs whose contents are part of its key."""

    inputs: Tuple[str, ...] = ()


def cacheable(recipe: Optional[Callable[..., Any]] = None, *, inputs: Sequence[str] = ()) -> Any:
    """Marks `recipe` as cacheable; as ``@cacheable`` or ``@cacheable(inputs=[...])``.

    `inputs` are the files the recipe reads: a file, a folder (every file
    under it) or a glob (``*``, ``?``, ``[...]``, ``**``); ``{keyword}`` in
    a path is filled in from the recipe's keyword values. The recipe itself
    is returned, unchanged when called directly.
    """
    rule = Cacheable((inputs,) if isinstance(inputs, str) else tuple(os.fspath(path) for path in inputs))

    def mark(function: Callable[..., Any]) -> Callable[..., Any]:
        if not callable(function):
            raise TypeError(f"cacheable() marks a recipe callable, not {type(function).__name__}")
        try:
            setattr(function, MARK, rule)
        except (AttributeError, TypeError):
            raise TypeError(f"cacheable() cannot mark {function!r}: wrap it in a function") from None
        return function

    return mark(recipe) if recipe is not None else mark


def cached_as(recipe: Any) -> Optional[Cacheable]:
    """The mark of a cacheable recipe, or None."""
    try:
        rule = getattr(recipe, MARK, None)
    except Exception:
        return None
    return rule if isinstance(rule, Cacheable) else None
