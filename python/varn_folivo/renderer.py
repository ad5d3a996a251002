"""Rendering a template into a Word, Markdown, HTML or PDF document, or several of them from one run.

A render either writes sound documents (with their images) or raises a
RenderError whose message names the recipe, the template's place or the
file at fault, and leaves no new file or folder behind::

    render_document("report.md.j2", "out/report.md", {"foo": [lambda a, b: a + b, {"a": 2, "b": 5}]})
    render_document("report.docx", "out/report.docx", recipes, RenderOptions(captions=True), also=["pdf"])

A template is opened and compiled once (``open_template``) before anything
else happens, so that a template that cannot be read or has a syntax error
is known before any recipe runs; a batch reuses it for every document.
"""

from __future__ import annotations

import contextlib
import io
import logging
import os
from dataclasses import replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Mapping, Optional, Sequence, Union

import jinja2

from varn_folivo.base.enums import OutputType
from varn_folivo.charts import chart_settings, check_dpi
from varn_folivo.config import FolivoConfig, RecipeRegistry, RenderState
from varn_folivo.errors import RenderError, TemplateError, describe
from varn_folivo.fonts import register_fonts
from varn_folivo.formats import KIND, check_formats, check_outputs, extensions, format_of, outputs_of
from varn_folivo.inputs import Input, Inputs, recipe_inputs, render_writes, template_files, template_inputs
from varn_folivo.options import RenderOptions
from varn_folivo.output_files import OutputFiles, Writer
from varn_folivo.progress import Progress
from varn_folivo.recipes_on_demand import RecipesOnDemand
from varn_folivo.registry import check_registry
from varn_folivo.template_loads import LoadedTemplates, RecordingEnvironment, RecordingLoader, note, recording
from varn_folivo.word.file_kinds import is_word_template

if TYPE_CHECKING:
    from varn_folivo.cache import RecipeCache

PathLike = Union[str, "os.PathLike[str]"]
ProgressCallback = Callable[[Progress], object]

#: The logger the store reports a missing recipe callable to.
LOGGER_NAME = "varn_folivo"
#: The output extensions that fit each kind of template.
OUTPUT_EXTENSIONS = {kind: extensions(kind) for kind in KIND}


def output_type_for(template: PathLike) -> OutputType:
    """DOC for a Word template (.docx, or Word's .dotx, .docm, .dotm), MD for .md and .md.j2 templates."""
    name = os.fspath(template).lower()
    if is_word_template(name):
        return OutputType.DOC
    if name.endswith((".md", ".md.j2")):
        return OutputType.MD
    raise TemplateError(
        f"cannot tell the output type of {os.fspath(template)}: "
        "use a .docx, .md or .md.j2 template (or one Word saved as .dotx, .docm or .dotm)"
    )


def check_paths(
    template: Path,
    output: Path,
    output_type: OutputType,
    pdf_standard: Optional[str] = None,
    also: Sequence[Path] = (),
) -> None:
    """Refuses an output that does not fit the template, or a PDF standard asked of
    outputs none of which is a PDF (one that is an input is refused once the template is
    open: ``render_opened``); `also` are the render's other formats."""
    check_outputs(template.name, output_type, [output, *also])
    if pdf_standard is not None and not any(path.suffix.lower() == ".pdf" for path in (output, *also)):
        raise RenderError(standard_without_pdf(pdf_standard, f"output {output}"))


def standard_without_pdf(standard: str, output: str) -> str:
    """The line that refuses --pdf-standard for `output` ("output out/a.docx"), which is no PDF."""
    return f"--pdf-standard {standard} is what a PDF meets, and {output} is not a PDF: leave it out, or write a .pdf"


def environment(
    loader: Optional[jinja2.BaseLoader] = None,
    autoescape: bool = False,
    finalize: Optional[Callable[[Any], Any]] = None,
) -> jinja2.Environment:
    """The Jinja2 settings every render uses; `finalize` turns what a tag writes into the output's text."""
    from varn_folivo import alt_text, captions

    # Undefined names are mistakes in a template: they fail the render.
    return alt_text.add_to(
        captions.add_to(
            RecordingEnvironment(
                loader=loader,
                undefined=jinja2.StrictUndefined,
                keep_trailing_newline=True,
                autoescape=autoescape,
                finalize=finalize,
            )
        )
    )


class MarkdownTemplate:
    """A Markdown template, read and compiled once."""

    output_type = OutputType.MD

    def __init__(self, path: Path) -> None:
        self.path = path
        self.name = path.name
        from varn_folivo.markdown.document import escaping

        self._folder = str(path.resolve().parent)
        #: The template and those it includes, imports or extends by a name written in them: the
        #: inputs known before it renders (what it loads by a name it makes, the render records).
        self.files = template_files(path)
        # What data places is Markdown text; tables, images and Markup stay markup.
        self._environment = escaping(environment(RecordingLoader(self._folder), autoescape=True))
        try:
            self._template = self._environment.get_template(path.name)
        except jinja2.TemplateSyntaxError as error:
            name = Path(error.filename).name if error.filename else path.name
            raise TemplateError(f"{name} line {error.lineno}: syntax error: {error.message}") from None
        except (OSError, UnicodeDecodeError) as error:
            raise TemplateError(f"cannot read template {path}: {describe(error)}") from None

    def where(self, line: Optional[int], filename: Optional[str] = None) -> str:
        """A line of this template, or of a template it includes (given by its file)."""
        name = self.name
        if filename and os.path.abspath(filename) != os.path.abspath(self._template.filename or ""):
            name = os.path.relpath(filename, self._folder) if os.path.isabs(filename) else filename
        return f"{name} line {line}" if line else name

    def render(self, config: FolivoConfig, store: Any, context: Mapping[str, Any]) -> Writer:
        from varn_folivo.markdown.document import with_references
        from varn_folivo.markdown.places import placing

        note(self._environment, self._template)  # opened once, rendered each time: its text as it was read
        try:
            # Each value is written for the place it lands in once the document is whole.
            with placing() as values:
                text = self._template.render(recipes=store, **context)
            text = values.written(text, self.where)
        except jinja2.TemplateNotFound as error:
            # An include, import or extends of a template that is not there.
            raise TemplateError(
                f"{self.where(*jinja_line(error))}: template {error.name!r} not found in {self._folder}"
            ) from None
        except jinja2.TemplateSyntaxError as error:
            # In a template this one includes: each is compiled as the render reaches it.
            raise TemplateError(f"{self.where(error.lineno, error.filename)}: syntax error: {error.message}") from None
        data = with_references(text, config.render_state.captions).encode("utf-8")
        return lambda stream: stream.write(data)


def open_template(path: Path) -> Any:
    """The template at `path`, opened and compiled: a MarkdownTemplate or a WordTemplate."""
    output_type = output_type_for(path)
    if not path.is_file():
        raise TemplateError(f"template not found: {path}")
    if output_type is OutputType.MD:
        return MarkdownTemplate(path)
    from varn_folivo.word.template import StandsAlone, WordTemplate
    from varn_folivo.word.text import finalize

    # Text comes out as written (escaped, its line breaks and tabs Word's own);
    # tables and images arrive as markup and are placed as they are.
    # Compiled now: a syntax error is known before any recipe runs.
    return WordTemplate(path, environment(StandsAlone(), autoescape=True, finalize=finalize)).compile()


def render_document(
    template: PathLike,
    output: PathLike,
    recipes: RecipeRegistry,
    options: Optional[RenderOptions] = None,
    *,
    images_dir: Optional[PathLike] = None,
    progress: Optional[ProgressCallback] = None,
    params: Optional[Mapping[str, Any]] = None,
    cache: Optional[Union[PathLike, "RecipeCache"]] = None,
    inputs: Sequence[Input] = (),
    also: Sequence[str] = (),
) -> Path:
    """Renders `template` with `recipes` and writes the document to `output`, as `options` ask
    (``options.RenderOptions``: table style, numbers, captions, chart resolution, the PDF's
    standard, language and time limit, what the documents say about themselves).

    `also` names other formats to write from the same run (``["pdf"]``
    beside a .docx, ``["html"]`` beside a .md), each beside `output` under
    its name with the format's suffix: the recipes run once, and every
    format is written from the same results, all of them or none. A format
    the template cannot give is refused before anything runs.

    The output is written atomically, and a failed render leaves no new file
    or folder (and an earlier document at `output` untouched). Charts go to
    `images_dir` when given; by default a Word document and an HTML page
    keep them embedded only, and a Markdown document links them in its own
    folder ``<output stem>_files/`` beside it, replaced as a whole on each
    render. An output ending in .html (from a Markdown template) is one
    self-contained page made by pandoc (``varn_folivo.markdown.html``); one
    ending in .pdf (from a Word template) is converted by LibreOffice
    (``varn_folivo.pdf``). `progress`, when given, is called after each
    recipe placed; a render is silent by default. `params` are the
    template's ``params`` and the values of the registry's ``param(name)``
    keyword values (``varn_folivo.params``). Cacheable recipes
    (``varn_folivo.cache``) run once per distinct call, and with `cache` (a
    folder, or a RecipeCache) their results are kept across renders.
    Before any recipe runs, the output (and its images folder) is compared
    with what the render reads: the template and those it includes, the
    cache folder, the files cacheable recipes declare, and `inputs` (the
    recipes file, say); one that is an input is refused (OutputError).
    """
    options = options if options is not None else RenderOptions()
    template_path, output_path = Path(template), Path(output)
    output_type = output_type_for(template_path)
    check_paths(template_path, output_path, output_type)
    check_formats(template_path.name, output_type, also)
    outputs = outputs_of(output_path, also)
    check_paths(template_path, output_path, output_type, options.pdf_standard, outputs[1:])
    check_registry(recipes)
    opened = open_template(template_path)
    from varn_folivo.cache import RecipeCache

    if cache is not None and not isinstance(cache, RecipeCache):
        cache = RecipeCache(Path(cache))
    return render_opened(
        opened,
        output_path,
        recipes,
        options,
        images_dir=images_dir,
        progress=progress,
        params=params,
        cache=cache,
        inputs=inputs,
        also=outputs[1:],
    )


def render_opened(
    template: Any,
    output: Path,
    recipes: RecipeRegistry,
    options: Optional[RenderOptions] = None,
    *,
    images_dir: Optional[PathLike] = None,
    progress: Optional[ProgressCallback] = None,
    params: Optional[Mapping[str, Any]] = None,
    cache: Optional["RecipeCache"] = None,
    converter: Any = None,
    inputs: Sequence[Input] = (),
    also: Sequence[Path] = (),
) -> Path:
    """Renders an opened template (``open_template``) into `output`, and into each of `also`
    (the paths of other formats of the template) from the same run.

    `cache` keeps cacheable recipes' results (by default for this render
    only); a PDF is converted by `converter` (a ``pdf.PdfConverter``, kept
    open for the next document, with its own PDF options and time limit)
    when given, else by a LibreOffice of its own, as `options` say.
    An output that is one of the render's inputs (`inputs` among them) is
    refused before any recipe runs; so is one the template cannot give.
    Every output is written atomically, all of them or none.
    """
    from varn_folivo.cache import RecipeCache
    from varn_folivo.params import resolve_registry
    from varn_folivo.pdf.converter import conversion_settings, libreoffice, pdf_writer

    options = options if options is not None else RenderOptions()
    outputs = [output, *also]
    check_outputs(template.name, template.output_type, outputs)
    formats = {path: format_of(path, template.output_type) for path in outputs}
    check_dpi(options.chart_dpi)
    if "pdf" in formats.values() and converter is None:
        # Before any recipe runs: a missing converter, a bad limit or standard is known now.
        libreoffice()
        conversion_settings(options)
    if "html" in formats.values():
        from varn_folivo.markdown.html import pandoc

        pandoc()
    # The documents' date is fixed now: every format of the render carries the same one.
    options = replace(options, meta=options.meta.dated())
    values = dict(params) if params is not None else {}
    # New registries: parameters in place of their markers, cacheable
    # recipes through the cache; the caller's registry is never changed.
    resolved = resolve_registry(recipes, values)
    # A Markdown document links the charts in a folder of its own; every other format embeds them.
    linking = next((path for path, kind in formats.items() if kind == "md"), None)
    main = linking or output
    others = [path for path in outputs if path != main]
    images = Path(images_dir) if images_dir is not None else None
    writes = render_writes(main, linking is not None, images)
    writes += [write for path in others for write in render_writes(path, False, None)]
    render_inputs(template, resolved, cache, inputs).refuse(writes)
    recipes = (cache if cache is not None else RecipeCache()).wrap(resolved)
    with OutputFiles(main, linking is not None, images, others) as files, recording() as loaded:
        state = RenderState(
            published_images_dir=str(files.published) if files.published is not None else None,
            stable_chart_names=True,
        )
        config = FolivoConfig(
            recipes=recipes,
            images_dir=str(files.charts),
            current_template_types=[template.output_type],
            output_path=str(main),
            table_style=options.table_style,
            number_format=options.number_format,
            captions=options.captions,
            render_state=state,
        )
        write, store = _render(template, config, progress, values, options)
        # A template loaded by a name made while rendering is known only now: before anything is written.
        Inputs(loaded_inputs(template.path, loaded)).refuse(writes)
        # Each format from the same results: the document is made once, however many read it.
        made = write if len(outputs) == 1 else _once(write)
        writers: dict[Path, Writer] = {}
        for path, kind in formats.items():
            if kind == "pdf":
                store.report_stage("converting to PDF")
                writers[path] = pdf_writer(made, path.stem, options, converter)
            elif kind == "html":
                store.report_stage("making the HTML page")
                folder = template.path.parent
                charts = Path(config.images_dir)
                linked = (main.parent, files.published) if files.published is not None else None
                writers[path] = _page_writer(made, path, folder, charts, state.chart_names, options, linked)
            else:
                writers[path] = made
        files.commit(writers[main], state.chart_names, {path: writers[path] for path in others})
    return output


def _once(write: Writer) -> Writer:
    """A writer of what `write` writes, which runs it once however many times it is called."""
    made: list[bytes] = []

    def again(stream: Any) -> None:
        if not made:
            buffer = io.BytesIO()
            write(buffer)
            made.append(buffer.getvalue())
        stream.write(made[0])

    return again


def _page_writer(
    write: Writer,
    output: Path,
    template_folder: Path,
    charts: Path,
    chart_names: Mapping[str, str],
    options: RenderOptions,
    linked: Optional[tuple[Path, Path]] = None,
) -> Writer:
    """Writes the HTML page of the Markdown that `write` writes, its charts (in `charts`) embedded,
    in the language and with the metadata `options` give.

    An image the template links is embedded from the template's folder
    (where a batch's worker, which renders elsewhere, still finds it), and
    from nowhere else."""
    from varn_folivo.markdown.html import html_page

    def page(stream: Any) -> None:
        markdown = io.BytesIO()
        write(markdown)
        # The links name each chart by its stable name, which keeps the page the same from render to render.
        for saved, stable in chart_names.items():
            if (charts / saved).exists():
                os.replace(charts / saved, charts / stable)
        text = markdown.getvalue().decode("utf-8")
        stream.write(html_page(text, output, [template_folder], charts, linked, options))

    return page


def loaded_inputs(template: Path, loaded: LoadedTemplates) -> List[Input]:
    """The templates a render of `template` loaded, as inputs: named from the template's folder."""
    return template_inputs([(name, template.parent / name) for name in loaded.templates])


def render_inputs(template: Any, recipes: Any, cache: Optional["RecipeCache"], others: Sequence[Input] = ()) -> Inputs:
    """What a render of the opened `template` reads, with `recipes` (parameters in place)."""
    found = template_inputs(getattr(template, "files", None) or template_files(template.path))
    if cache is not None and cache.folder is not None:
        found.append(Input("the cache folder", cache.folder))
    return Inputs([*found, *recipe_inputs(recipes), *others])


def _render(
    template: Any,
    config: FolivoConfig,
    progress: Optional[ProgressCallback],
    params: Mapping[str, Any],
    options: RenderOptions,
) -> tuple[Writer, Any]:
    logger = logging.getLogger(LOGGER_NAME)
    with contextlib.ExitStack() as charts_saved:
        # Charts are saved with the render's settings; matplotlib is loaded only with the store.
        settings: Any = chart_settings(options.chart_dpi)
        if template.output_type is OutputType.DOC:
            from varn_folivo.word.render import WordRender

            render = WordRender(template)
            render.captions = config.render_state.captions
            render.meta = options.meta
            config.render_state.word = render
            store = _recipes(config, logger, render.where, progress, charts_saved, settings)
            with _placed(render.where):
                render.render({"recipes": store, "params": params})
            return render.save, store
        store = _recipes(config, logger, template.where, progress, charts_saved, settings)
        with _placed(template.where):
            return template.render(config, store, {"params": params}), store


def _recipes(
    config: FolivoConfig,
    logger: logging.Logger,
    where: Any,
    progress: Optional[ProgressCallback],
    charts_saved: contextlib.ExitStack,
    settings: Any,
) -> Any:
    """The template's `recipes`: the store, made when the template first asks it for a recipe,
    from when on matplotlib saves charts with `settings` until the render ends."""

    def make() -> Any:
        import matplotlib

        from varn_folivo.template_store import TemplateStore

        charts_saved.enter_context(matplotlib.rc_context(settings))
        register_fonts()  # the package's and the user's fonts, for the charts the recipes draw
        return TemplateStore(config.recipes, config, logger, where, progress)

    return RecipesOnDemand(make, config, where, progress)


@contextlib.contextmanager
def _placed(where: Callable[[Optional[int], Optional[str]], str]) -> Iterator[None]:
    """A failure of the template's own code (an undefined name, a wrong call,
    ``{{ 1 / 0 }}``) raised as a TemplateError naming its line; others as they are."""
    try:
        yield
    except RenderError:
        raise
    except Exception as error:
        line, filename = jinja_line(error)
        if line is None:
            raise
        if isinstance(error, (jinja2.UndefinedError, jinja2.TemplateNotFound)):
            said = str(error.message)
        else:
            said = describe(error)
        raise TemplateError(f"{where(line, filename)}: {said}") from error


def jinja_line(error: BaseException) -> tuple[Optional[int], Optional[str]]:
    """The template line where Jinja2 raised `error`, and the file of that template.

    Jinja2 rewrites the traceback of an error raised while rendering: each
    template frame becomes one raised at the template's own line.
    """
    line: Optional[int] = None
    filename: Optional[str] = None
    entry = error.__traceback__
    while entry is not None:
        namespace = entry.tb_frame.f_globals
        if "__jinja_exception__" in namespace:
            line, filename = entry.tb_lineno, entry.tb_frame.f_code.co_filename
        elif "__jinja_template__" in namespace:
            template = namespace["__jinja_template__"]
            line, filename = template.get_corresponding_lineno(entry.tb_lineno), template.filename
        entry = entry.tb_next
    return line, filename


def describe_failure(template: PathLike, error: BaseException) -> str:
    """The one line that reports a failed render of `template`."""
    if isinstance(error, RenderError):
        return str(error)
    return f"rendering {os.fspath(template)} failed: {describe(error)}"
