"""Checking a recipe registry's shape before anything is rendered.

A registry maps recipe names to ``[callable, keyword_arguments]``::

    recipes = {"foo": [my_recipe, {"a": 2}]}

>>> check_registry({"foo": [print, {"sep": ", "}]})
>>> check_registry({"foo": [print]})
Traceback (most recent call last):
varn_folivo.errors.RegistryError: recipe registry entry 'foo' must be [callable, {keyword: value}], not a list of 1 item
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Iterator

from varn_folivo.errors import RegistryError

SHAPE = "[callable, {keyword: value}]"


def _what(value: Any) -> str:
    if isinstance(value, (list, tuple)):
        count = len(value)
        return f"a {type(value).__name__} of {count} item{'' if count == 1 else 's'}"
    return type(value).__name__


def registry_problems(recipes: Any) -> Iterator[str]:
    """What is wrong with the registry's shape, entry by entry; nothing when it is sound.

    The callables are not called. An entry whose callable is None is allowed:
    the store reports it when a template uses it.
    """
    if not isinstance(recipes, Mapping):
        yield f"the recipe registry must be a dict of names to {SHAPE}, not {_what(recipes)}"
        return
    for name, entry in recipes.items():
        if isinstance(entry, (str, bytes)) or not isinstance(entry, Sequence) or len(entry) < 2:
            yield f"recipe registry entry {name!r} must be {SHAPE}, not {_what(entry)}"
            continue
        recipe, keywords = entry[0], entry[1]
        if recipe is not None and not callable(recipe):
            yield (f"recipe registry entry {name!r} must be {SHAPE}: its first item, {_what(recipe)}, cannot be called")
        elif not isinstance(keywords, Mapping):
            yield (
                f"recipe registry entry {name!r} must be {SHAPE}: its keyword arguments "
                f"are {_what(keywords)}, not a dict"
            )
        else:
            for key in keywords:
                if not isinstance(key, str):
                    yield f"recipe registry entry {name!r}: keyword {key!r} is not a str"
                    break


def check_registry(recipes: Any) -> None:
    """Raises RegistryError naming the first entry of the wrong shape."""
    for problem in registry_problems(recipes):
        raise RegistryError(problem)
