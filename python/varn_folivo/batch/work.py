"""What a batch worker does: the template opened once, each row rendered, the result sent back.

A worker (a process of the local pool, or a Dask worker process) holds for
its lifetime the recipes (imported once), the opened template, the recipe
cache and, for PDF output, one LibreOffice (``varn_folivo.pdf.PdfConverter``). Each
row renders in isolation, in a folder of its own in the worker's temporary
folder: its recipes run once, and every output it is asked for (a .docx
and its .pdf, a .md and its .html) is written from the same results. They
come back as bytes: the documents, and for Markdown the images it links.
The batch writes them where the pattern says, so that what is on disk and
what the manifest says never part, even on Ctrl-C.
"""

from __future__ import annotations

import fcntl
import os
import shutil
import tempfile
import time
import warnings
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

from varn_folivo.options import RenderOptions

if TYPE_CHECKING:
    from varn_folivo.metadata import DocumentMeta


@dataclass
class Setup:
    """What every worker of one batch needs, sent once to each."""

    #: The template and the recipes file, as absolute paths.
    template: str
    recipes: str
    #: What every row's render is asked; each row's own --meta and --date come with its job.
    options: RenderOptions = field(default_factory=RenderOptions)
    #: The cache folder the workers share (None: each worker's own memory).
    cache: Optional[str] = None
    #: The key file that signs the entries of a cache folder a team shares (``cache.team_key``).
    team_key: Optional[str] = None
    refresh: bool = False
    #: One batch: the token of its cache entries, the key of its Dask worker state.
    token: str = ""
    #: Where a worker makes its folder: the batch's own, which the batch removes even
    #: after a worker that could not (None: the system's temporary folder).
    scratch: Optional[str] = None
    #: The template and the recipes file with their sha256, as the batch read them: a
    #: Dask worker checks them before its first task of the batch.
    files: List[Tuple[str, str]] = field(default_factory=list)
    #: A Dask worker tells the batch when it begins each row's render, for --timeout.
    announce_starts: bool = False


@dataclass
class Job:
    """One row to render: its parameters and the names of its outputs, all from one render."""

    row: int
    #: The outputs' file names (out/Acme.docx, out/Acme.pdf): the documents render under them.
    names: List[str]
    params: Dict[str, Any]
    #: Where the batch writes the documents: the files cacheable recipes declare must be none of them.
    destinations: List[str] = field(default_factory=list)
    #: What the documents say about themselves (--meta, --date).
    meta: Optional["DocumentMeta"] = None


@dataclass
class Reads:
    """Asked of a worker before the batch begins: the files each row's cacheable recipes
    declare, for these rows' parameters (the batch's own process never loads the recipes)."""

    rows: List[Dict[str, Any]]


@dataclass
class Done:
    """One row rendered, or why not."""

    row: int
    ok: bool
    error: str = ""
    seconds: float = 0.0
    #: Each document rendered, by its file name.
    documents: Dict[str, bytes] = field(default_factory=dict)
    #: Markdown: the images the document links, by file name.
    images: List[Tuple[str, bytes]] = field(default_factory=list)
    #: The warnings the render raised, one line each.
    warnings: List[str] = field(default_factory=list)
    #: How many times cacheable recipes ran in this worker so far.
    recipe_runs: int = 0
    #: LibreOffice died under the document: the row may be tried again (--retries).
    office_died: bool = False
    #: The templates the render loaded, by name from the template's folder, with their sha256.
    templates: Dict[str, str] = field(default_factory=dict)


class Worker:
    """One worker's recipes, template, recipe cache and LibreOffice, kept across its rows."""

    def __init__(self, setup: Setup) -> None:
        import matplotlib

        # A worker never shows a window, and may run outside the main thread (Dask).
        matplotlib.use("Agg")
        from varn_folivo.cache import RecipeCache
        from varn_folivo.recipes_file import declared_params, load_recipes_file
        from varn_folivo.renderer import open_template

        self.setup = setup
        self.recipes, params = load_recipes_file(Path(setup.recipes))
        #: The parameters the recipes file declares, for the batch to bind its rows to.
        self.declared = declared_params(Path(setup.recipes), params)
        self.template = open_template(Path(setup.template))
        self.cache = RecipeCache(setup.cache, setup.refresh, setup.token, setup.team_key)
        # A cache folder or team key not to be trusted refuses the batch as the workers start.
        self.cache.check()
        self.converter: Any = None
        if setup.scratch is None:
            # A Dask worker's folder is no batch's to remove: those of workers that died are removed here.
            _remove_orphaned_folders()
        #: The folder, and the lock on it this worker holds while it lives: a folder whose lock
        #: is free belonged to a worker that died.
        self._folder, self._lock = _locked_folder(setup.scratch)

    def render(self, job: Job) -> Done:
        """Renders one row into the worker's folder, every output from one run, and returns the files made."""
        from varn_folivo.base.enums import OutputType
        from varn_folivo.output_files import default_images_folder, links_images
        from varn_folivo.renderer import describe_failure, render_opened
        from varn_folivo.template_loads import recording

        started = time.monotonic()
        folder = Path(tempfile.mkdtemp(dir=self._folder))
        outputs = [folder / name for name in job.names]
        setup = self.setup
        try:
            with warnings.catch_warnings(record=True) as caught, recording() as loaded:
                warnings.simplefilter("default")
                # Unclosed files are reported when they are collected, wherever that is: never the row's.
                warnings.simplefilter("ignore", ResourceWarning)
                try:
                    if job.destinations:
                        self._refuse_clashes(job)
                    pdf = any(output.suffix.lower() == ".pdf" for output in outputs)
                    options = setup.options if job.meta is None else replace(setup.options, meta=job.meta)
                    render_opened(
                        self.template,
                        outputs[0],
                        self.recipes,
                        options,
                        params=job.params,
                        cache=self.cache,
                        converter=self._converter() if pdf else None,
                        also=outputs[1:],
                    )
                except Exception as error:
                    return Done(
                        job.row,
                        False,
                        describe_failure(self.setup.template, error),
                        time.monotonic() - started,
                        warnings=_lines(caught),
                        recipe_runs=self.cache.runs,
                        office_died=_office_died(error),
                        templates=dict(loaded.templates),
                    )
            images = []
            markdown = self.template.output_type is OutputType.MD
            for output in outputs:
                published = default_images_folder(output)
                if links_images(output, markdown) and published.is_dir():
                    images = [(image.name, image.read_bytes()) for image in sorted(published.iterdir())]
            return Done(
                job.row,
                True,
                "",
                time.monotonic() - started,
                {output.name: output.read_bytes() for output in outputs},
                images,
                _lines(caught),
                self.cache.runs,
                templates=dict(loaded.templates),
            )
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def reads(self, request: Reads) -> List[List[Any]]:
        """The files each row's cacheable recipes declare (``plan.recipe_reads``)."""
        from varn_folivo.batch.plan import recipe_reads

        return recipe_reads(self.recipes)(request.rows)

    def _refuse_clashes(self, job: Job) -> None:
        """OutputError when one of the row's documents (or its images folder) is a file its recipes read."""
        from varn_folivo.base.enums import OutputType
        from varn_folivo.batch.plan import row_writes
        from varn_folivo.inputs import Inputs, recipe_inputs
        from varn_folivo.params import resolve_registry

        markdown = self.template.output_type is OutputType.MD
        reads = Inputs(recipe_inputs(resolve_registry(self.recipes, job.params)))
        reads.refuse(row_writes([Path(destination) for destination in job.destinations], markdown))

    def _converter(self) -> Any:
        if self.converter is None:
            from varn_folivo.pdf import PdfConverter

            self.converter = PdfConverter.asked(self.setup.options)
        return self.converter

    def close(self) -> None:
        """Ends the worker's LibreOffice and removes its folder."""
        try:
            if self.converter is not None:
                self.converter.close()
        finally:
            self.converter = None
            shutil.rmtree(self._folder, ignore_errors=True)
            os.close(self._lock)


#: The start of the name of a worker's folder, in the system's temporary folder or the batch's.
WORKER_FOLDER = "varn_folivo-worker-"


def _locked_folder(parent: Optional[str]) -> Tuple[Path, int]:
    """A new folder for a worker, with an exclusive lock on it, held until the descriptor is
    closed or the process dies. Locked under another name first, so that no one sees it unlocked."""
    starting = Path(tempfile.mkdtemp(prefix=".varn_folivo-starting-", dir=parent))
    descriptor = os.open(starting, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    fcntl.flock(descriptor, fcntl.LOCK_EX)
    folder = starting.with_name(WORKER_FOLDER + starting.name.rpartition("-")[2])
    os.rename(starting, folder)
    return folder, descriptor


def _remove_orphaned_folders() -> None:
    """Removes the folders of workers that died (a render that segfaulted, a worker killed): those
    whose lock no process holds."""
    for folder in Path(tempfile.gettempdir()).glob(f"{WORKER_FOLDER}*"):
        try:
            descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue  # not a folder of ours to open
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(folder, ignore_errors=True)  # its worker is gone
        except OSError:
            pass  # its worker is alive
        finally:
            os.close(descriptor)


def _office_died(error: BaseException) -> bool:
    from varn_folivo.pdf.converter import OfficeDied

    seen: Optional[BaseException] = error
    while seen is not None:
        if isinstance(seen, OfficeDied):
            return True
        seen = seen.__cause__ or seen.__context__
    return False


def _lines(caught: List[warnings.WarningMessage]) -> List[str]:
    return [" ".join(f"{warning.category.__name__}: {warning.message}".split()) for warning in caught]


def environment_for_workers() -> Dict[str, str]:
    """The environment of a worker process: ours, with this varn_folivo importable first."""
    package_parent = str(Path(__file__).resolve().parents[2])
    environment = dict(os.environ)
    path = environment.get("PYTHONPATH", "")
    if package_parent not in path.split(os.pathsep):
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, path]))
    environment.setdefault("MPLBACKEND", "Agg")
    return environment
