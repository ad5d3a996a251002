"""The command line: python -m varn_folivo TEMPLATE OUTPUT --recipes FILE.py"""

from __future__ import annotations

import argparse
import logging
import runpy
import sys
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Optional, Sequence

import jinja2

PROGRAM = "varn_folivo"


class CommandError(Exception):
    """A failure reported to the user as one line on stderr."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=f"python -m {PROGRAM}",
        description="Render a Jinja2 template (.docx, .md or .md.j2) into a Word or "
        "Markdown document, with the recipes that a Python file defines.",
        epilog="The recipes file defines `recipes`, a dict of recipe names to "
        "[callable, keyword_arguments], e.g. "
        "recipes = {'foo': [lambda a, b: a + b, {'a': 2, 'b': 5}]}. "
        "The template places them with {{ recipes.text_recipe('foo') }}, "
        "{{ recipes.table_recipe('foo') }} and {{ recipes.chart_recipe('foo') }}.",
    )
    parser.add_argument("template", type=Path, help="the template: .docx, .md or .md.j2")
    parser.add_argument("output", type=Path, help="the document to write")
    parser.add_argument(
        "--recipes", type=Path, required=True, metavar="FILE.py",
        help="a Python file that defines the recipe registry `recipes`",
    )  # fmt: skip
    parser.add_argument(
        "--images-dir", type=Path, metavar="DIR",
        help='where chart images go (default: the folder "images" beside OUTPUT)',
    )  # fmt: skip
    return parser


def load_recipes(path: Path) -> Mapping[Any, Any]:
    """Runs a recipes file and returns the registry it defines as `recipes`."""
    try:
        namespace = runpy.run_path(str(path), run_name="__varn_folivo_recipes__")
    except Exception as error:
        raise CommandError(f"cannot load recipes from {path}: {describe(error)}") from error
    registry = namespace.get("recipes")
    if not isinstance(registry, Mapping):
        raise CommandError(
            f"cannot load recipes from {path}: it defines no `recipes` dict "
            "of names to [callable, keyword_arguments]"
        )
    return registry


def describe(error: BaseException) -> str:
    """ExceptionType: message, on one line."""
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def run(arguments: argparse.Namespace) -> Path:
    from varn_folivo.renderer import MissingRecipeError, OutputError, output_type_for, render_document

    template = arguments.template
    try:
        output_type_for(template)
    except ValueError as error:
        raise CommandError(str(error)) from error
    recipes = load_recipes(arguments.recipes)
    try:
        return render_document(template, arguments.output, recipes, arguments.images_dir)
    except jinja2.TemplateSyntaxError as error:
        raise CommandError(f"syntax error in template {template}, line {error.lineno}: {error.message}") from error
    except MissingRecipeError as error:
        raise CommandError(f"{error} of {arguments.recipes} (template {template})") from error
    except OutputError as error:
        raise CommandError(str(error.strerror)) from error
    except FileNotFoundError as error:
        if not Path(template).is_file():
            raise CommandError(f"template not found: {template}") from error
        raise CommandError(f"rendering {template} failed: {describe(error)}") from error
    except Exception as error:
        raise CommandError(f"rendering {template} failed: {describe(error)}") from error


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point; returns the exit status (0, or 1 after an error line)."""
    arguments = build_parser().parse_args(argv)
    logging.basicConfig(format=f"{PROGRAM}: %(levelname)s: %(message)s")
    try:
        written = run(arguments)
    except CommandError as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return 1
    print(written)
    return 0
