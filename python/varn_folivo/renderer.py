"""Rendering a template into a Word or Markdown document.

>>> from varn_folivo import render
>>> render("report.md.j2", "out/report.md", {"foo": [lambda a, b: a + b, {"a": 2, "b": 5}]})
PosixPath('out/report.md')
"""

from __future__ import annotations

import contextlib
import errno
import logging
import os
import tempfile
from pathlib import Path
from typing import IO, Any, Callable, Iterator, Optional, Union

import jinja2

from varn_folivo.base.enums import OutputType
from varn_folivo.config import FolivoConfig, RecipeRegistry
from varn_folivo.fonts import register_fonts

PathLike = Union[str, "os.PathLike[str]"]
#: Writes a rendered document to a binary stream.
Writer = Callable[[IO[bytes]], object]

#: The logger the store reports a missing recipe callable to.
LOGGER_NAME = "varn_folivo"
#: Charts are saved at this resolution unless a recipe says otherwise.
CHART_DPI = 200

_STORE_DISPATCH = "varn_folivo.utils.recipes.RecipesStore._run_recipe_by_name"


class MissingRecipeError(KeyError):
    """A template asked for a recipe name that the registry lacks."""

    def __init__(self, name: Any) -> None:
        super().__init__(name)
        self.name = name

    def __str__(self) -> str:
        return f"recipe {self.name!r} is not in the registry"


class OutputError(OSError):
    """The document or its images folder cannot be written."""


def output_type_for(template: PathLike) -> OutputType:
    """DOC for a .docx template, MD for .md and .md.j2 templates."""
    name = os.fspath(template).lower()
    if name.endswith(".docx"):
        return OutputType.DOC
    if name.endswith((".md", ".md.j2")):
        return OutputType.MD
    raise ValueError(f"cannot tell the output type of {os.fspath(template)}: "
                     "use a .docx, .md or .md.j2 template")


def render_document(
    template: PathLike,
    output: PathLike,
    recipes: RecipeRegistry,
    images_dir: Optional[PathLike] = None,
) -> Path:
    """Renders `template` with `recipes` and writes the document to `output`.

    The output is written atomically: a failed render leaves nothing at `output`
    (and an earlier document there untouched). Charts go to `images_dir`,
    by default the folder "images" beside the output, created if missing.
    """
    from varn_folivo.utils.recipes import RecipesStore

    template_path, output_path = Path(template), Path(output)
    output_type = output_type_for(template_path)
    if not template_path.is_file():
        raise FileNotFoundError(f"template not found: {template_path}")
    images = Path(images_dir) if images_dir is not None else output_path.parent / "images"
    for folder in (output_path.parent, images):
        _make_folder(folder)

    config = FolivoConfig(
        recipes=recipes,
        images_dir=str(images),
        current_template_types=[output_type],
        output_path=str(output_path),
    )
    register_fonts()
    store = RecipesStore(recipes, config, logging.getLogger(LOGGER_NAME))
    import matplotlib

    with matplotlib.rc_context({"savefig.dpi": CHART_DPI}), _missing_recipes_named(recipes):
        if output_type is OutputType.DOC:
            write = _render_word(template_path, config, store)
        else:
            write = _render_markdown(template_path, store)
    _write_atomically(output_path, write)
    return output_path


def _environment(loader: Optional[jinja2.BaseLoader] = None, autoescape: bool = False) -> jinja2.Environment:
    # Undefined names are mistakes in a template that only gets `recipes`.
    return jinja2.Environment(
        loader=loader,
        undefined=jinja2.StrictUndefined,
        keep_trailing_newline=True,
        autoescape=autoescape,
    )


def _render_markdown(template: Path, store: Any) -> Writer:
    environment = _environment(jinja2.FileSystemLoader(str(template.parent)))
    text = environment.get_template(template.name).render(recipes=store)
    return lambda stream: stream.write(text.encode("utf-8"))


def _render_word(template: Path, config: FolivoConfig, store: Any) -> Writer:
    from docxtpl import DocxTemplate

    document = DocxTemplate(str(template))
    config.template = document
    # Escaping keeps recipe text from breaking the document's XML; tables and
    # images arrive as markup and are placed as they are.
    document.render({"recipes": store}, jinja_env=_environment(autoescape=True), autoescape=True)
    writer: Writer = document.save
    return writer


@contextlib.contextmanager
def _missing_recipes_named(recipes: RecipeRegistry) -> Iterator[None]:
    """Turns the registry's KeyError for an unknown name into MissingRecipeError."""
    try:
        yield
    except KeyError as error:
        if not _is_registry_miss(error, recipes):
            raise
        raise MissingRecipeError(error.args[0]).with_traceback(error.__traceback__) from error


def _is_registry_miss(error: KeyError, recipes: RecipeRegistry) -> bool:
    # Only the registry lookup itself counts: the error's innermost traceback
    # entry is the store's dispatch (not a recipe's code), and the name is not
    # registered.
    last = error.__traceback__
    while last is not None and last.tb_next is not None:
        last = last.tb_next
    if last is None or last.tb_frame.f_code.co_name != _STORE_DISPATCH or not error.args:
        return False
    try:
        return error.args[0] not in recipes
    except Exception:
        return False


def _make_folder(folder: Path) -> None:
    if folder.exists() and not folder.is_dir():
        raise OutputError(errno.ENOTDIR, f"cannot write into {folder}: it is a file, not a folder")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise OutputError(error.errno, f"cannot create folder {folder}: {error.strerror or error}") from error


def _current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _write_atomically(output: Path, write: Writer) -> None:
    """Writes through a temporary file in the same folder, then renames it."""
    try:
        descriptor, temporary = tempfile.mkstemp(dir=output.parent, prefix=f".{output.name}.", suffix=".part")
    except OSError as error:
        raise OutputError(error.errno, f"cannot write {output}: {error.strerror or error}") from error
    try:
        with os.fdopen(descriptor, "wb") as stream:
            write(stream)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, 0o666 & ~_current_umask())
        os.replace(temporary, output)
    except BaseException as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(error, OSError) and not isinstance(error, OutputError):
            raise OutputError(error.errno, f"cannot write {output}: {error.strerror or error}") from error
        raise
