"""Loading a recipes file: the registry `recipes` it defines and the `params` it declares.

    registry, params = load_recipes_file(Path("recipes.py"))
    declared = declared_params(Path("recipes.py"), params)

Failures are CommandError lines naming the file, and the line of it at fault
when the traceback shows one.
"""

from __future__ import annotations

import os
import runpy
import sys
import traceback
from pathlib import Path
from typing import Any

from varn_folivo.command import CommandError
from varn_folivo.errors import RenderError, describe


def load_recipes(path: Path, check_shape: bool = True) -> Any:
    """Runs a recipes file and returns the registry it defines as `recipes`.

    The file's own folder is importable while it runs and afterwards, as
    ``python FILE.py`` makes it, so that it can import helpers beside it.
    """
    return load_recipes_file(path, check_shape)[0]


def load_recipes_file(path: Path, check_shape: bool = True) -> tuple[Any, Any]:
    """The registry `recipes` a recipes file defines, and its `params` (None when it declares none)."""
    from varn_folivo.registry import check_registry

    check_recipes_path(path)
    folder = str(path.resolve().parent)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    try:
        namespace = runpy.run_path(str(path), run_name="__varn_folivo_recipes__")
    except Exception as error:
        said = f"SyntaxError: {error.msg}" if isinstance(error, SyntaxError) else describe(error)
        raise CommandError(f"cannot load recipes from {_where_in(path, error)}: {said}") from error
    if "recipes" not in namespace:
        raise CommandError(
            f"cannot load recipes from {path}: it defines no `recipes` dict of names to [callable, keyword_arguments]"
        )
    registry = namespace["recipes"]
    if check_shape:
        try:
            check_registry(registry)
        except RenderError as error:
            raise CommandError(f"{path}: {error}") from error
    return registry, namespace.get("params")


def check_recipes_path(path: Path) -> None:
    """CommandError when `path` is no file: said before anything heavy is imported."""
    if not path.is_file():
        raise CommandError(f"cannot load recipes from {path}: no such file")


def declared_params(path: Path, params: Any) -> Any:
    """The declarations of a recipes file's `params`; CommandError naming the file if they are wrong."""
    from varn_folivo.params import ParamsError, declare

    try:
        return declare(params)
    except ParamsError as error:
        raise CommandError(f"{path}: {error}") from error


def _where_in(path: Path, error: BaseException) -> str:
    """`path` and the line of it where `error` was raised, when the traceback shows one."""
    if isinstance(error, SyntaxError) and error.lineno:
        return f"{path} line {error.lineno}"
    line = None
    real = os.path.realpath(path)
    for entry in traceback.extract_tb(error.__traceback__):
        if os.path.realpath(entry.filename) == real:
            line = entry.lineno
    return f"{path} line {line}" if line else str(path)
