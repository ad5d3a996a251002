"""Rendering a template into a Word or Markdown document.

>>> from varn_folivo import render
>>> render("report.md.j2", "out/report.md", {"foo": [lambda a, b: a + b, {"a": 2, "b": 5}]})
PosixPath('out/report.md')

A render either writes a sound document (with its images) or raises a
RenderError whose message names the recipe, the template line or the file
at fault, and leaves no new file or folder behind.
"""

from __future__ import annotations

import logging
import os
from pathlib import Path
from typing import Any, Callable, Optional, Union

import jinja2

from varn_folivo.base.enums import OutputType
from varn_folivo.config import FolivoConfig, RecipeRegistry
from varn_folivo.errors import (
    MissingRecipeError,
    OutputError,
    RecipeError,
    RegistryError,
    RenderError,
    TemplateError,
    describe,
)
from varn_folivo.fonts import register_fonts
from varn_folivo.output_files import OutputFiles, Writer
from varn_folivo.pdf import CONVERSION_TIMEOUT, check_timeout, libreoffice, pdf_writer
from varn_folivo.progress import Progress
from varn_folivo.registry import check_registry

__all__ = [
    "MissingRecipeError",
    "OutputError",
    "RecipeError",
    "RegistryError",
    "RenderError",
    "TemplateError",
    "output_type_for",
    "render_document",
]

PathLike = Union[str, "os.PathLike[str]"]

#: The logger the store reports a missing recipe callable to.
LOGGER_NAME = "varn_folivo"
#: Charts are saved at this resolution unless a recipe says otherwise.
CHART_DPI = 200
#: The output extensions that fit each kind of template.
OUTPUT_EXTENSIONS = {OutputType.DOC: (".docx", ".pdf"), OutputType.MD: (".md", ".markdown")}
_KIND = {OutputType.DOC: "Word", OutputType.MD: "Markdown"}


def output_type_for(template: PathLike) -> OutputType:
    """DOC for a .docx template, MD for .md and .md.j2 templates."""
    name = os.fspath(template).lower()
    if name.endswith(".docx"):
        return OutputType.DOC
    if name.endswith((".md", ".md.j2")):
        return OutputType.MD
    raise TemplateError(f"cannot tell the output type of {os.fspath(template)}: "
                        "use a .docx, .md or .md.j2 template")


def check_paths(template: Path, output: Path, output_type: OutputType) -> None:
    """Refuses an output that does not fit the template, or that is the template."""
    extensions = OUTPUT_EXTENSIONS[output_type]
    if not output.name.lower().endswith(extensions):
        raise TemplateError(
            f"output {output} does not fit the {_KIND[output_type]} template {template.name}: "
            f"use an output path ending in {' or '.join(extensions)}"
        )
    if output.resolve() == template.resolve() or (output.exists() and os.path.samefile(output, template)):
        raise OutputError(f"output {output} is the template {template} itself: choose another output path")


def render_document(
    template: PathLike,
    output: PathLike,
    recipes: RecipeRegistry,
    images_dir: Optional[PathLike] = None,
    table_style: Optional[str] = None,
    progress: Optional[Callable[[Progress], object]] = None,
    pdf_timeout: float = CONVERSION_TIMEOUT,
) -> Path:
    """Renders `template` with `recipes` and writes the document to `output`.

    The output is written atomically, and a failed render leaves no new file
    or folder (and an earlier document at `output` untouched). Charts go to
    `images_dir` when given (a folder that is only ever added to); by default
    a Word document keeps them embedded only, and a Markdown document links
    them in its own folder ``<output stem>_files/`` beside it, replaced as a
    whole on each render. Word tables take the template's table style
    `table_style` (by default "Table Grid" when the template has it). An
    output ending in .pdf (from a Word template) is converted by LibreOffice,
    within `pdf_timeout` seconds. `progress`, when given, is called after
    each recipe placed, with the counts so far; a render is silent by default.
    """
    template_path, output_path = Path(template), Path(output)
    output_type = output_type_for(template_path)
    if not template_path.is_file():
        raise TemplateError(f"template not found: {template_path}")
    check_paths(template_path, output_path, output_type)
    check_registry(recipes)
    pdf = output_path.suffix.lower() == ".pdf"
    if pdf:
        # Before any recipe runs: a missing converter or a bad limit is known now.
        libreoffice()
        check_timeout(pdf_timeout)

    markdown = output_type is OutputType.MD
    with OutputFiles(output_path, markdown, Path(images_dir) if images_dir is not None else None) as files:
        config = FolivoConfig(
            recipes=recipes,
            images_dir=str(files.charts),
            current_template_types=[output_type],
            output_path=str(output_path),
            published_images_dir=str(files.published) if files.published is not None else None,
            table_style=table_style,
        )
        register_fonts()
        write = _render(template_path, config, progress)
        if pdf:
            write = pdf_writer(write, output_path.stem, pdf_timeout)
        files.commit(write)
    return output_path


def _render(template: Path, config: FolivoConfig, progress: Optional[Callable[[Progress], object]]) -> Writer:
    import matplotlib

    from varn_folivo.template_store import TemplateStore

    store = TemplateStore(config.recipes, config, logging.getLogger(LOGGER_NAME), template.name, progress)
    with matplotlib.rc_context({"savefig.dpi": CHART_DPI}):
        try:
            if config.current_template_types[-1] is OutputType.DOC:
                return _render_word(template, config, store)
            return _render_markdown(template, store)
        except jinja2.TemplateSyntaxError as error:
            raise TemplateError(f"syntax error in template {template}, line {error.lineno}: {error.message}") from error
        except jinja2.UndefinedError as error:
            line = _template_line(error, template)
            place = f"{template.name} line {line}" if line else template.name
            raise TemplateError(f"{place}: {error.message}") from error


def _template_line(error: BaseException, template: Path) -> Optional[int]:
    """The line of `template` where Jinja2 raised `error`, from its traceback."""
    line = None
    filename = os.path.normpath(str(template.resolve()))
    entry = error.__traceback__
    while entry is not None:
        code = entry.tb_frame.f_code.co_filename
        if code != "<template>" and os.path.normpath(os.path.abspath(code)) == filename:
            line = entry.tb_lineno
        entry = entry.tb_next
    return line


def _environment(loader: Optional[jinja2.BaseLoader] = None, autoescape: bool = False) -> jinja2.Environment:
    # Undefined names are mistakes in a template that only gets `recipes`.
    return jinja2.Environment(
        loader=loader,
        undefined=jinja2.StrictUndefined,
        keep_trailing_newline=True,
        autoescape=autoescape,
    )


def _render_markdown(template: Path, store: Any) -> Writer:
    environment = _environment(jinja2.FileSystemLoader(str(template.resolve().parent)))
    text = environment.get_template(template.name).render(recipes=store)
    return lambda stream: stream.write(text.encode("utf-8"))


def _render_word(template: Path, config: FolivoConfig, store: Any) -> Writer:
    from varn_folivo.utils.utils import table_style_id
    from varn_folivo.word import check_body, open_word_template

    document = open_word_template(template)
    config.template = document
    if config.table_style:
        try:
            table_style_id(document, config.table_style)
        except ValueError as error:
            raise TemplateError(f"{template.name}: {error}") from None
    # Escaping keeps recipe text from breaking the document's XML; tables and
    # images arrive as markup and are placed as they are.
    document.render({"recipes": store}, jinja_env=_environment(autoescape=True), autoescape=True)
    check_body(document)
    writer: Writer = document.save
    return writer


def describe_failure(template: PathLike, error: BaseException) -> str:
    """The one line that reports a failed render of `template`."""
    if isinstance(error, RenderError):
        return str(error)
    return f"rendering {os.fspath(template)} failed: {describe(error)}"
