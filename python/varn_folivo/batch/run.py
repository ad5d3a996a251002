"""varn-folivo batch: one document per row, on every core or through a Dask cluster.

    varn-folivo batch report.docx --recipes recipes.py --rows clients.csv --output "out/{client}-{month}.pdf"

Before anything runs, every row's parameters are bound to the recipes file's
declarations and its outputs named from the pattern and ``--also`` (``plan``),
and each row's decision taken as the dry run takes it: a row refused then (a
parameter that does not convert, a value that would move an output out of its
folder, even through a link, a second row naming one file, an output or images
folder that is an input) fails alone. Each row is rendered by a worker, its
recipes once for all its formats, and its documents written here, atomically
and all together, as they come back, unless one is a template the render
loaded; the manifest gets its line at once. Exit status 1 when any row
failed, with one line per failure naming the row; warnings come once each,
with the number of rows that had them, before the counts, which end every
run. SIGINT, SIGTERM and SIGHUP end the batch alike, with 128 + the signal,
once the document being written has its manifest line.
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import os
import shutil
import signal
import sys
import threading
import time
import traceback
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from varn_folivo.batch.local import batch_folder
from varn_folivo.batch.manifest import DEFAULT_NAME, MadeFrom, Manifest, file_sha256
from varn_folivo.batch.outputs import OutputPattern
from varn_folivo.batch.plan import (
    REFUSED,
    SKIP,
    Decision,
    Planned,
    decide,
    meta_patterns,
    plan_rows,
    recipe_reads,
    row_writes,
)
from varn_folivo.batch.rows import read_rows
from varn_folivo.batch.selection import add_extra_columns_option, add_selection_options, selection_of
from varn_folivo.batch.work import Done, Job, Setup
from varn_folivo.errors import RenderError
from varn_folivo.inputs import Inputs, template_files, template_inputs
from varn_folivo.options import RenderOptions
from varn_folivo.output_files import MARKER, default_images_folder, links_images


def build_batch_parser(prog: str) -> argparse.ArgumentParser:
    from varn_folivo.command import (
        add_also_option,
        add_cache_options,
        add_params_options,
        add_render_options,
        seconds,
    )

    parser = argparse.ArgumentParser(
        prog=prog,
        description="Render one document per row of ROWS (CSV, JSON Lines or Parquet), in one format or, with "
        "--also, several from one run: each row's columns "
        "are parameters, named in the output PATTERN (e.g. out/{client}-{month}.pdf). Documents render "
        "on every core (-j N), or on a Dask cluster (--scheduler); each is written atomically, and a "
        "manifest records every row as it finishes. Exits 1 when any row failed.",
    )
    parser.add_argument("template", type=Path, help="the template: .docx, .md or .md.j2")
    parser.add_argument(
        "--recipes",
        type=Path,
        required=True,
        metavar="FILE.py",
        help="a Python file that defines `recipes` and declares `params`",
    )
    parser.add_argument(
        "--rows",
        type=Path,
        required=True,
        metavar="ROWS",
        help="a .csv, .jsonl or .parquet file: one document's parameters per row",
    )
    parser.add_argument(
        "--output",
        required=True,
        metavar="PATTERN",
        help="each document's path, with parameters in braces: out/{client}-{month}.pdf",
    )
    add_also_option(parser)
    parser.add_argument(
        "-j", "--jobs", type=int, metavar="N", help="worker processes on this machine (default: one per core)"
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="send the documents to the Dask cluster at ADDRESS (default: Dask's own "
        "scheduler-address setting, e.g. DASK_SCHEDULER_ADDRESS, when set)",
    )
    parser.add_argument(
        "--manifest",
        type=Path,
        metavar="FILE",
        help=f"the manifest (JSON Lines; default: {DEFAULT_NAME} in the outputs' folder)",
    )
    parser.add_argument(
        "--resume",
        action="store_true",
        help="skip rows the manifest shows written with the same parameters, templates, recipes file and "
        "options, whose document and linked files are still as written",
    )
    parser.add_argument("--fail-fast", action="store_true", help="stop at the first row that fails")
    add_selection_options(parser)
    add_extra_columns_option(parser)
    parser.add_argument(
        "--dry-run",
        action="store_true",
        help="print each row's output and whether it would render, be skipped (--resume) or be refused, "
        "and why; run no recipe, write nothing",
    )
    parser.add_argument("--json", action="store_true", help="with --dry-run: print JSON Lines, for scripts")
    parser.add_argument(
        "--strict",
        action="store_true",
        help="refuse the whole batch, before anything renders, when any row would be refused",
    )
    parser.add_argument(
        "--timeout",
        type=seconds,
        metavar="SECONDS",
        help="the time one document may take to render; a row that takes longer fails and its worker is replaced",
    )
    parser.add_argument(
        "--retries",
        type=_count,
        default=0,
        metavar="N",
        help="render again, up to N times, a row whose worker process or LibreOffice died (never one whose "
        "recipe failed)",
    )
    add_cache_options(parser)
    add_params_options(parser, rows=True)
    add_render_options(parser, rows=True)
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    parser.add_argument("--traceback", action="store_true", help="on failure, print the whole traceback")
    return parser


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a number of times: {text!r}")
    return value


def run_batch(arguments: argparse.Namespace) -> int:
    from varn_folivo.command import CommandError
    from varn_folivo.errors import PROGRAM

    signals = _Signals()
    counts = _Counts()
    try:
        with signals:
            return _run(arguments, signals, counts)
    except RenderError as error:
        if counts.total is None:
            raise CommandError(str(error)) from error
        # Refused as a whole once its rows were known: the counts still end the run.
        if arguments.traceback:
            traceback.print_exception(type(error), error, error.__traceback__)
        print(f"{PROGRAM}: error: {error}", file=sys.stderr, flush=True)
        counts.say(arguments.quiet)
        return 1
    except Stopped as stop:
        if stop.signum == signal.SIGINT:
            raise  # as Ctrl-C ends any command
        print(f"{PROGRAM}: interrupted by {signal.Signals(stop.signum).name}", file=sys.stderr)
        return 128 + stop.signum


@dataclass
class _Counts:
    """What became of the rows, for the line that ends every run."""

    #: The rows the batch took; None until they are known.
    total: Optional[int] = None
    written: int = 0
    skipped: int = 0
    failed: int = 0
    #: The manifest, once the batch has opened it.
    manifest: Optional[Path] = None

    said: bool = False

    def say(self, quiet: bool) -> None:
        """Prints the counts, once."""
        if quiet or self.total is None or self.said:
            return
        self.said = True
        untried = self.total - self.written - self.skipped - self.failed
        line = f"{self.written} written, {self.skipped} skipped, {self.failed} failed, {untried} not tried"
        print(line + (f"; manifest {self.manifest}" if self.manifest is not None else ""), flush=True)


class Stopped(KeyboardInterrupt):
    """A signal that ends the batch: Ctrl-C (SIGINT), SIGTERM or SIGHUP."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _Signals:
    """SIGINT, SIGTERM and SIGHUP end the batch as Ctrl-C does: workers ended, nothing
    half written. Inside `held()` one waits until a document and its manifest line are
    both written; after the first, the others wait for the batch to end."""

    STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self) -> None:
        self._previous: Dict[int, Any] = {}
        self._holding = False
        self._pending: Optional[int] = None
        self._stopping = False

    def __enter__(self) -> "_Signals":
        if threading.current_thread() is threading.main_thread():
            for signum in self.STOPPING:
                self._previous[signum] = signal.signal(signum, self._caught)
        return self

    def __exit__(self, *exception: Any) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)

    def _caught(self, signum: int, frame: Any) -> None:
        if self._holding or self._stopping:
            self._pending = self._pending or signum
            return
        self._stopping = True
        raise Stopped(signum)

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        self._holding = True
        try:
            yield
        finally:
            self._holding = False
        if self._pending is not None and not self._stopping:
            self._stopping = True
            raise Stopped(self._pending)


def _run(arguments: argparse.Namespace, signals: _Signals, counts: _Counts) -> int:
    from varn_folivo.batch.local import LocalPool, default_workers
    from varn_folivo.command import given_params, render_options
    from varn_folivo.recipes_file import check_recipes_path

    if arguments.jobs is not None and arguments.jobs < 1:
        raise RenderError(f"-j {arguments.jobs}: give at least one worker")
    # Before the imports a render needs: a mistyped path is said at once.
    check_recipes_path(arguments.recipes)
    from varn_folivo.formats import check_formats, format_name
    from varn_folivo.renderer import output_type_for, standard_without_pdf

    template = arguments.template
    # A format the template cannot give, or a --meta that is no property, is said before any worker starts.
    check_formats(template.name, output_type_for(template), arguments.also)
    meta_patterns(arguments)
    if not template.is_file():
        raise RenderError(f"template not found: {template}")
    if arguments.json and not arguments.dry_run:
        raise RenderError("--json goes with --dry-run: a batch prints its own lines")
    # Every row renders as these ask; its own --meta and --date are filled in as it is planned.
    options = render_options(arguments)
    pdf = arguments.output.lower().endswith(".pdf") or "pdf" in map(format_name, arguments.also)
    if options.pdf_standard is not None and not pdf:
        raise RenderError(standard_without_pdf(options.pdf_standard, f"--output {arguments.output!r}"))
    fixed = given_params(arguments)
    selection = selection_of(arguments)
    rows = read_rows(arguments.rows)
    pattern = OutputPattern(arguments.output)
    made = made_from(arguments, options)
    if arguments.dry_run:
        from varn_folivo.batch.dry_run import dry_run

        declared, recipes = _load_here(arguments)
        rows = selection.rows(rows, declared, fixed)
        plan, manifest_path = plan_rows(arguments, declared, fixed, rows, pattern, recipe_reads(recipes))
        manifest = _manifest(arguments, manifest_path, keep=False)
        return dry_run(plan, manifest if arguments.resume else None, made, arguments.json)
    scheduler = arguments.scheduler or _dask_scheduler_setting()
    folder = batch_folder()
    pool: Optional[LocalPool] = None
    try:
        setup = _setup(arguments, scheduler, folder, options)
        if scheduler:
            declared, recipes = _load_here(arguments)
            reads = recipe_reads(recipes)

            def connect() -> Any:
                from varn_folivo.batch.cluster import ClusterPool

                return ClusterPool(setup, scheduler, arguments.retries, arguments.timeout)

        else:
            # The workers import, read the recipes and open the template while
            # this process waits: it never imports what the recipes need.
            workers = min(arguments.jobs or default_workers(), max(1, len(selection.in_range(rows))))
            pool = LocalPool(setup, workers, folder, arguments.timeout, arguments.retries)
            declared = pool.start()
            local = pool
            reads = local.reads

            def connect() -> Any:
                return local

        rows = selection.rows(rows, declared, fixed)
        counts.total = len(rows)
        plan, manifest_path = plan_rows(arguments, declared, fixed, rows, pattern, reads)
        # Rows left out are untouched: their lines stay in the manifest.
        manifest = _manifest(arguments, manifest_path, keep=not selection.everything)
        decisions = decide(plan, manifest if arguments.resume else None, made)
        if arguments.strict:
            _refuse_if_any_refused(decisions, arguments.quiet)
        batch = _Batch(arguments, template, made, manifest, counts, signals)
        return batch.run(decisions, connect, absolute=bool(scheduler))
    finally:
        if pool is not None:
            pool.stop()  # unless the batch has ended it already
        shutil.rmtree(folder, ignore_errors=True)


def _manifest(arguments: argparse.Namespace, path: Path, keep: bool) -> Manifest:
    return Manifest(path, arguments.resume, keep=keep, templates=arguments.template.parent)


def _refuse_if_any_refused(decisions: List[Decision], quiet: bool) -> None:
    """--strict: each refused row's line, then the batch refused before anything renders."""
    refused = [decision.item for decision in decisions if decision.action == REFUSED]
    if not refused:
        return
    for item in refused:
        where = f"row {item.row}" + (f" ({item.output})" if item.output is not None else "")
        print(f"varn_folivo: error: {where}: {item.refused}", file=sys.stderr)
    many = len(refused) > 1
    raise RenderError(
        f"--strict: {len(refused)} {'rows' if many else 'row'} of {len(decisions)} would be refused: nothing rendered"
    )


def _setup(arguments: argparse.Namespace, scheduler: Optional[str], folder: Path, options: RenderOptions) -> Setup:
    team_key = arguments.team_key.resolve() if arguments.team_key is not None else None
    if arguments.cache is not None:
        cache: Optional[Path] = arguments.cache.resolve()
    elif team_key is not None:
        raise RenderError("a team key signs the entries of a cache folder: give the folder too (--cache DIR)")
    else:
        # The local workers share one cache for the batch; a cluster's workers keep their own.
        cache = None if scheduler else folder / "cache"
    # Local workers share our working folder, and their messages name the files as given;
    # a cluster's workers have folders of their own.
    template, recipes = arguments.template, arguments.recipes
    # What a cluster's workers check before their first task: the files as this process reads them.
    files = [(str(path.resolve()), file_sha256(path)) for path in (template, recipes)] if scheduler else []
    return Setup(
        template=str(template.resolve() if scheduler else template),
        recipes=str(recipes.resolve() if scheduler else recipes),
        options=options,
        cache=str(cache) if cache is not None else None,
        team_key=str(team_key) if team_key is not None else None,
        refresh=arguments.refresh,
        token=uuid.uuid4().hex,
        scratch=None if scheduler else str(folder),
        files=files,
        announce_starts=bool(scheduler) and arguments.timeout is not None,
    )


def _load_here(arguments: argparse.Namespace) -> Tuple[Dict[str, Any], Any]:
    """The declared parameters and the registry, from the recipes file loaded in this process;
    the template opened."""
    from varn_folivo.recipes_file import declared_params, load_recipes_file
    from varn_folivo.renderer import open_template

    recipes, params = load_recipes_file(arguments.recipes)
    declared = declared_params(arguments.recipes, params)
    open_template(arguments.template)  # a syntax error is known before any task is sent
    return dict(declared), recipes


def made_from(arguments: argparse.Namespace, options: RenderOptions) -> MadeFrom:
    """What every document of the batch is made from, besides its row, which --resume compares:
    the files, this version, and the `options` every row renders with."""
    from varn_folivo.version import __version__

    templates = {}
    for name, path in template_files(arguments.template):
        with contextlib.suppress(OSError):
            templates[name] = file_sha256(path)
    return MadeFrom(file_sha256(arguments.template), templates, file_sha256(arguments.recipes), __version__, options)


class _Batch:
    """One batch under way: what it writes, what it prints, how it ends."""

    def __init__(
        self,
        arguments: argparse.Namespace,
        template: Path,
        made: MadeFrom,
        manifest: Manifest,
        counts: _Counts,
        signals: _Signals,
    ) -> None:
        self.arguments = arguments
        self.signals = signals
        self.template = template
        self.made = made
        self.manifest = manifest
        self.counts = counts
        assert counts.total is not None
        self.progress = _progress_line(template, counts.total, arguments.quiet)
        self.markdown = output_type_markdown(template)
        #: Each warning's text, with the rows (and outputs) that had it, in the order first seen.
        self.warnings: Dict[str, List[Tuple[int, Optional[Path]]]] = {}
        #: The templates the rows rendered so far loaded, by name: no row's output may be one.
        self.loaded: Dict[str, str] = {}

    def run(self, decisions: List[Decision], connect: Callable[[], Any], absolute: bool = False) -> int:
        """Renders the rows decided so; `absolute`: the workers see our paths only as absolute ones."""
        from varn_folivo.params import for_json

        jobs: List[Job] = []
        outputs: Dict[int, Decision] = {}
        refused: List[Planned] = []
        for decision in decisions:
            item = decision.item
            if decision.action == REFUSED:
                refused.append(item)
            elif decision.action == SKIP:
                self.counts.skipped += 1
                self._advance(skipped=True)
            else:
                outputs[item.row] = decision
                rendered = decision.rendered
                destinations = [os.path.abspath(path) if absolute else str(path) for path in rendered]
                jobs.append(Job(item.row, [path.name for path in rendered], item.params, destinations, item.meta))
        try:
            # A cluster that cannot serve the batch is refused before anything is written.
            pool = connect() if jobs else None
            self.manifest.open()
            self.counts.manifest = self.manifest.path
            for item in refused:
                self._failed(item, for_json(item.params), item.refused, 0.0)
            if pool is not None:
                self._render(pool, [] if refused and self.arguments.fail_fast else jobs, outputs, for_json)
        except KeyboardInterrupt:
            # Ctrl-C and the other ending signals: the counts still say what was done.
            self._end()
            self.counts.say(self.arguments.quiet)
            raise
        finally:
            self._end()  # before the line of an error that ends the batch, and the counts after it
        self.counts.say(self.arguments.quiet)
        return 1 if self.counts.failed else 0

    def _end(self) -> None:
        """The manifest closed, the progress line cleared, then each warning once."""
        self.manifest.close()
        if self.progress is not None:
            self.progress.close()
            self.progress = None
        warnings, self.warnings = self.warnings, {}
        self._say_warnings(warnings)

    def _render(self, pool: Any, jobs: List[Job], outputs: Dict[int, Decision], for_json: Any) -> None:
        stopped = True
        try:
            for done in pool.run(jobs):
                with self.signals.held():
                    self._finished(outputs[done.row], done, for_json)
                if not done.ok and self.arguments.fail_fast:
                    break
            else:
                stopped = False
        finally:
            # Ctrl-C, --fail-fast, or a failure here: the workers stop now.
            pool.stop() if stopped else pool.close()

    def _finished(self, decision: Decision, done: Done, for_json: Any) -> None:
        """Writes one row's documents and its manifest line; neither without the other."""
        item, rendered = decision.item, decision.rendered
        for warning in done.warnings:
            self.warnings.setdefault(warning, []).append((item.row, item.output))
        if not done.ok:
            self._failed(item, for_json(item.params), done.error, done.seconds, done, decision)
            return
        try:
            self._refuse_loaded(rendered, done)
            _publish(rendered, self.markdown, done)
            # Each output as the manifest tells it: those written now, and those found done.
            written = {path: self.manifest.written(path) for path in item.outputs}
            for path in rendered:
                linking = links_images(path, self.markdown)
                written[path] = {"sha256": file_sha256(path), "files": _linked(path, done) if linking else {}}
        except (RenderError, OSError) as error:
            self._failed(item, for_json(item.params), str(error), done.seconds, done, decision)
            return
        try:
            self.manifest.add(self._record(item, for_json(item.params), "ok", done, None, written, rendered))
        except RenderError:
            # The batch ends here; documents the manifest does not hold are not left.
            _unpublish(rendered, self.markdown, done)
            raise
        self.counts.written += 1
        self._advance()

    def _refuse_loaded(self, outputs: List[Path], done: Done) -> None:
        """OutputError when a document (or its images folder) is a template this row's render,
        or an earlier row's, loaded: by a name made while rendering, it is known only now."""
        self.loaded.update(done.templates)
        folder = self.template.parent
        loaded = Inputs(template_inputs([(name, folder / name) for name in self.loaded]))
        loaded.refuse(row_writes(outputs, self.markdown))

    def _failed(
        self,
        item: Planned,
        shown: Dict[str, Any],
        error: str,
        seconds: float,
        done: Optional[Done] = None,
        decision: Optional[Decision] = None,
    ) -> None:
        # The row by its output; by those it rendered, when --resume took only some.
        rendered = decision.rendered if decision is not None else []
        named = ", ".join(map(str, rendered)) if 0 < len(rendered) < len(item.outputs) else item.output
        where = f"row {item.row}" + (f" ({named})" if named is not None else "")
        self._say(f"varn_folivo: error: {where}: {error}")
        self.manifest.add(self._record(item, shown, "failed", done, error, None, seconds=seconds))
        self.counts.failed += 1
        self._advance()

    def _record(
        self,
        item: Planned,
        shown: Dict[str, Any],
        status: str,
        done: Optional[Done],
        error: Optional[str],
        written: Optional[Dict[Path, Dict[str, Any]]],
        rendered: Sequence[Path] = (),
        seconds: Optional[float] = None,
    ) -> Dict[str, Any]:
        # A failed row's outputs are all to render again: none has a sha256.
        told = {path: (written or {}).get(path, {"sha256": None, "files": None}) for path in item.outputs}
        main = told.get(item.output, {"sha256": None, "files": None}) if item.output is not None else {}
        return {
            "row": item.row,
            "params": shown,
            "output": str(item.output) if item.output is not None else None,
            "status": status,
            "seconds": round(seconds if seconds is not None else done.seconds if done else 0.0, 3),
            "error": error,
            "sha256": main.get("sha256"),
            "files": main.get("files"),
            "also": {str(path): each for path, each in told.items() if path != item.output},
            "written": [str(path) for path in rendered],
            "template": str(self.template),
            **self.made.of_row(item.meta),
            # What this row's render loaded; a row that never rendered, what the template names.
            "templates": done.templates if done is not None and done.templates else self.made.templates,
            "recipes": str(self.arguments.recipes),
            "warnings": list(done.warnings) if done is not None else [],
        }

    def _say(self, line: str) -> None:
        if self.progress is not None:
            self.progress.write(line)
        else:
            print(line, file=sys.stderr, flush=True)

    def _say_warnings(self, warnings: Dict[str, List[Tuple[int, Optional[Path]]]]) -> None:
        """Each warning once: with its row when one row had it, else with how many did."""
        if self.arguments.quiet:
            return
        for text, rows in warnings.items():
            if len(rows) == 1:
                row, output = rows[0]
                where = f"row {row}" + (f" ({output})" if output is not None else "")
                print(f"varn_folivo: warning: {where}: {text}", file=sys.stderr)
            else:
                print(f"varn_folivo: warning: {text} ({len(rows)} rows)", file=sys.stderr)
        sys.stderr.flush()

    def _advance(self, skipped: bool = False) -> None:
        if self.progress is not None:
            self.progress.update(self.counts.failed, skipped)


def _linked(output: Path, done: Done) -> Dict[str, str]:
    """The sha256 of each image a Markdown document links, by its path from the document's folder."""
    folder = default_images_folder(output).name
    return {f"{folder}/{name}": hashlib.sha256(data).hexdigest() for name, data in done.images if name != MARKER}


def output_type_markdown(template: Path) -> bool:
    from varn_folivo.base.enums import OutputType
    from varn_folivo.renderer import output_type_for

    return output_type_for(template) is OutputType.MD


def _unpublish(outputs: List[Path], markdown: bool, done: Done) -> None:
    for output in outputs:
        output.unlink(missing_ok=True)
        if links_images(output, markdown) and done.images:
            shutil.rmtree(default_images_folder(output), ignore_errors=True)


def _publish(outputs: List[Path], markdown: bool, done: Done) -> None:
    """Writes a row's documents (and a Markdown document's images folder) atomically and all
    together, as a render does: all of them, or none."""
    from varn_folivo.output_files import OutputFiles, Writer

    def writer(output: Path) -> Writer:
        return lambda stream: stream.write(done.documents[output.name])

    # The Markdown document, which links the images, is the one they are published with.
    main = next((output for output in outputs if links_images(output, markdown)), outputs[0])
    others = [output for output in outputs if output != main]
    with OutputFiles(main, links_images(main, markdown), None, others) as files:
        for name, data in done.images:
            (files.charts / name).write_bytes(data)
        files.commit(writer(main), None, {output: writer(output) for output in others})


def _dask_scheduler_setting() -> Optional[str]:
    """Dask's own scheduler-address setting (DASK_SCHEDULER_ADDRESS, or its config files), if Dask is there."""
    import importlib.util

    if importlib.util.find_spec("dask") is None:
        return None
    import dask.config

    address = dask.config.get("scheduler-address", None)
    return str(address) if address else None


class _ProgressLine:
    """One line over the documents: done, failed, rate and time left (tqdm, on a terminal)."""

    def __init__(self, label: str, total: int) -> None:
        from tqdm import tqdm

        # A terminal that reports no size is taken as 80 by 24, as the render's line does.
        try:
            columns = os.get_terminal_size(sys.stderr.fileno()).columns
        except (AttributeError, OSError, ValueError):
            columns = 0
        self._label, self._total, self._done, self._skipped = label, total, 0, 0
        self._started = time.monotonic()
        self._bar = tqdm(
            desc=self._text(0),
            file=sys.stderr,
            bar_format="{desc}",
            leave=False,
            mininterval=0.2,
            dynamic_ncols=columns > 0,
            ncols=None if columns > 0 else 80,
            nrows=None if columns > 0 else 24,
        )

    def _text(self, failed: int) -> str:
        from tqdm import tqdm

        rate, left = "?", "?"
        # Skipped rows take no time: the rate is that of the rows rendered.
        rendered = self._done - self._skipped
        elapsed = time.monotonic() - self._started if rendered else 0.0
        if rendered and elapsed > 0:
            per_second = rendered / elapsed
            rate = f"{per_second:.2g}" if per_second < 10 else f"{per_second:.0f}"
            left = tqdm.format_interval((self._total - self._done) / per_second)
        return f"{self._label}: {self._done}/{self._total} done, {failed} failed, {rate} documents/s, {left} left"

    def update(self, failed: int, skipped: bool = False) -> None:
        self._done += 1
        self._skipped += skipped
        self._bar.set_description_str(self._text(failed))

    def write(self, line: str) -> None:
        self._bar.write(line, file=sys.stderr)

    def close(self) -> None:
        self._bar.close()


def _progress_line(template: Path, total: int, quiet: bool) -> Optional[_ProgressLine]:
    isatty = getattr(sys.stderr, "isatty", None)
    if quiet or isatty is None or not isatty():
        return None
    return _ProgressLine(f"batch {template.name}", total)
