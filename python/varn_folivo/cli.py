"""The command line.

    varn-folivo [render] TEMPLATE OUTPUT --recipes FILE.py   renders a document
    varn-folivo check TEMPLATE --recipes FILE.py             checks without running recipes
    varn-folivo batch TEMPLATE --recipes FILE.py --rows ROWS --output PATTERN
                                                             renders one document per row

Also run as ``python -m varn_folivo``. A failure prints one line on stderr
(the whole traceback with ``--traceback``) and exits with 1.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import signal
import sys
import threading
import traceback
import warnings
from pathlib import Path
from typing import Any, Callable, Iterator, Optional, Sequence

from varn_folivo.command import (
    CommandError,
    add_also_option,
    add_cache_options,
    add_meta_options,
    add_params_options,
    add_render_options,
    command_inputs,
    given_params,
    render_options,
)
from varn_folivo.errors import PROGRAM, RenderError
from varn_folivo.progress import ProgressLine, terminal_progress
from varn_folivo.recipes_file import check_recipes_path, declared_params, load_recipes_file

#: The exit status after Ctrl-C, as shells report a command ended by SIGINT.
INTERRUPTED = 130
#: The signals that end a render as Ctrl-C does.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class Interrupted(KeyboardInterrupt):
    """A signal that ends the command as Ctrl-C does: whatever is under way cleans up on the way out."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


@contextlib.contextmanager
def signals_interrupt() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Interrupted, SIGINT KeyboardInterrupt, once: another one
    during the clean-up is ignored (a terminal's Ctrl-C reaches a render both from the
    terminal and from the process that started it).

    Only the main thread can receive signals; elsewhere (an embedding
    program's thread) nothing changes.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    raised: list[int] = []

    def interrupt(signum: int, frame: Any) -> None:
        if not raised:
            raised.append(signum)
            raise KeyboardInterrupt() if signum == signal.SIGINT else Interrupted(signum)

    previous = {number: signal.signal(number, interrupt) for number in (signal.SIGINT, *ENDING_SIGNALS)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def program_name() -> str:
    """The name the command was run by: varn-folivo, or python -m varn_folivo."""
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return f"python -m {PROGRAM}" if name in ("", "__main__.py", "-c") else name


def build_parser() -> argparse.ArgumentParser:
    from varn_folivo.version import __version__

    parser = argparse.ArgumentParser(
        prog=program_name(),
        usage="%(prog)s [render] TEMPLATE OUTPUT --recipes FILE.py [options]\n"
        "       %(prog)s check TEMPLATE --recipes FILE.py [-P NAME=VALUE] [--params FILE] [--rows ROWS] [--captions] [--accessibility]\n"
        "       %(prog)s batch TEMPLATE --recipes FILE.py --rows ROWS --output PATTERN [options]",
        description="Render a Jinja2 template (.docx, .md or .md.j2) into a Word or "
        "Markdown document (or, from a Word template, a PDF; from a Markdown one, an HTML page), with the recipes that a "
        "Python file defines. `check TEMPLATE --recipes FILE.py` lists the template's "
        "recipe calls and what is wrong with them, without running any recipe; `batch` "
        "renders one document per row of a rows file (`batch --help`).",
        epilog="The recipes file defines `recipes`, a dict of recipe names to "
        "[callable, keyword_arguments], e.g. "
        "recipes = {'foo': [lambda a, b: a + b, {'a': 2, 'b': 5}]}. "
        "The template places them with {{ recipes.text_recipe('foo') }}, "
        "{{ recipes.table_recipe('foo') }} and {{ recipes.chart_recipe('foo') }}.",
    )
    parser.add_argument("template", type=Path, help="the template: .docx, .md or .md.j2")
    parser.add_argument(
        "output",
        type=Path,
        help="the document to write: .docx or .pdf for a Word template, .md or .html for a Markdown one",
    )
    parser.add_argument(
        "--recipes",
        type=Path,
        required=True,
        metavar="FILE.py",
        help="a Python file that defines the recipe registry `recipes`",
    )
    parser.add_argument(
        "--images-dir",
        type=Path,
        metavar="DIR",
        help="also keep the chart images in DIR (default: Word documents embed them; "
        "Markdown documents link them in OUTPUT_STEM_files/ beside the output)",
    )
    add_also_option(parser)
    add_params_options(parser)
    add_cache_options(parser)
    add_render_options(parser)
    parser.add_argument(
        "-q",
        "--quiet",
        action="store_true",
        help="print nothing but errors (no progress line, no output path)",
    )
    parser.add_argument("--traceback", action="store_true", help="on failure, print the whole traceback")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def build_check_parser() -> argparse.ArgumentParser:
    from varn_folivo.batch.selection import add_extra_columns_option, add_selection_options

    parser = argparse.ArgumentParser(
        prog=f"{program_name()} check",
        description="Check a template against a recipes file without running any recipe: "
        "list every recipe call with its method and place (in a Word template, every part: "
        "body, headers, footers, notes, comments, text boxes; in a Markdown template, the "
        "templates it includes too), and report what a render would reject: recipe names "
        "the registry lacks and store methods that do not exist (with the nearest names), "
        "store calls not given the recipe's name alone, ref() to unknown or uncaptioned recipes, names the "
        "template is never given, parameters that are unknown, missing or of the wrong type, "
        "registry entries of the wrong shape, Word table tags that share their paragraph, "
        "tags typed into a line of a table of contents or into content controls bound to XML data, tables and "
        "charts in comments, unknown filters and syntax errors. Exits 0 when "
        "nothing is wrong, 1 otherwise.",
    )
    parser.add_argument("template", type=Path, help="the template: .docx, .md or .md.j2")
    parser.add_argument(
        "--recipes",
        type=Path,
        required=True,
        metavar="FILE.py",
        help="a Python file that defines the recipe registry `recipes` (its recipes are not called)",
    )
    add_params_options(parser, rows=True)
    parser.add_argument(
        "--rows", type=Path, metavar="ROWS", help="also check each row of a batch's rows file as parameters"
    )
    parser.add_argument(
        "--captions",
        action="store_true",
        help="check for a render with --captions, which captions every chart with a title",
    )
    parser.add_argument(
        "--accessibility",
        action="store_true",
        help="also report what a screen reader would miss: no title or language, pictures and images "
        "without alternative text, tables without a header row, headings that skip a level, text too "
        "light for its background; charts placed without | alt are noted",
    )
    parser.add_argument(
        "--output",
        metavar="PATTERN",
        help="with --rows: also print each row's output, as the batch's --dry-run does",
    )
    parser.add_argument(
        "--also",
        action="append",
        default=[],
        metavar="FORMAT",
        help="with --output: the batch's other formats of each row (pdf, html), planned with it",
    )
    add_meta_options(parser, rows=True, given="with --output: ")
    add_selection_options(parser)
    add_extra_columns_option(parser)
    parser.add_argument("--manifest", type=Path, metavar="FILE", help="with --output: the batch's manifest")
    parser.add_argument("--traceback", action="store_true", help="on failure, print the whole traceback")
    return parser


def run(arguments: argparse.Namespace) -> Path:
    from varn_folivo.cache import RecipeCache
    from varn_folivo.formats import check_formats
    from varn_folivo.metadata import MetaPatterns
    from varn_folivo.params import bind
    from varn_folivo.renderer import describe_failure, output_type_for, render_document

    template = arguments.template
    try:
        check_formats(template.name, output_type_for(template), arguments.also)
        described = MetaPatterns.parse(arguments.meta, arguments.date)
    except RenderError as error:
        raise CommandError(str(error)) from error
    recipes, params = load_recipes_file(arguments.recipes)
    declared = declared_params(arguments.recipes, params)
    try:
        described.check(list(declared))
        values = bind(declared, given_params(arguments))
        options = render_options(arguments, described.for_params(values))
    except RenderError as error:
        raise CommandError(str(error)) from error
    try:
        cache = RecipeCache(arguments.cache, arguments.refresh, team_key=arguments.team_key)
    except RenderError as error:
        raise CommandError(str(error)) from error
    progress = terminal_progress(sys.stderr, f"rendering {template.name}", arguments.quiet)
    try:
        with warnings_shown(progress, arguments.quiet):
            return render_document(
                template,
                arguments.output,
                recipes,
                options,
                images_dir=arguments.images_dir,
                progress=progress,
                params=values,
                cache=cache,
                inputs=command_inputs(arguments),
                also=arguments.also,
            )
    except Exception as error:
        raise CommandError(describe_failure(template, error)) from error
    finally:
        if isinstance(progress, ProgressLine):
            progress.close()


@contextlib.contextmanager
def warnings_shown(progress: Any, quiet: bool = False) -> Iterator[None]:
    """Warnings printed one line each, as the error lines are, above the progress line;
    none when `quiet` (-q prints errors only)."""
    shown = warnings.showwarning

    def show(message: Any, category: Any, filename: str, lineno: int, file: Any = None, line: Any = None) -> None:
        if quiet:
            return
        text = f"{PROGRAM}: warning: {' '.join(str(message).split())}"
        if isinstance(progress, ProgressLine):
            progress.write(text)
        else:
            print(text, file=sys.stderr)

    warnings.showwarning = show
    try:
        yield
    finally:
        warnings.showwarning = shown


def run_check(arguments: argparse.Namespace) -> int:
    check_recipes_path(arguments.recipes)
    from varn_folivo.batch.plan import extra_columns, split_row, unknown_columns
    from varn_folivo.batch.rows import read_rows, row_params, row_wins
    from varn_folivo.batch.selection import selection_of
    from varn_folivo.check import Finding, check_params, check_template
    from varn_folivo.params import for_json

    template = arguments.template
    if not template.is_file():
        raise CommandError(f"template not found: {template}")
    if arguments.rows is None and (arguments.output or arguments.only or arguments.rows_range):
        raise CommandError("--output, --only and --rows-range go with --rows: they plan a batch's rows")
    if not arguments.output and (arguments.also or arguments.meta or arguments.date is not None):
        raise CommandError("--also, --meta and --date go with --output: they plan each row's documents")
    recipes, params = load_recipes_file(arguments.recipes, check_shape=False)
    declared = declared_params(arguments.recipes, params)
    try:
        given = [("params", given_params(arguments))]
        wins: list[Finding] = []
        rows: list[Any] = []
        unread: list[Finding] = []  # rows that cannot be read as parameters
        columns = ""
        if arguments.rows is not None:
            fixed = given[0][1]
            rows = selection_of(arguments).rows(read_rows(arguments.rows), declared, fixed)
            extra = extra_columns(arguments, declared)
            # Each column that is not a parameter is said once, not once per row.
            columns = unknown_columns(rows, declared, extra)
            unread = [
                Finding(f"{arguments.rows} row {row.number}", row.refused, problem=True) for row in rows if row.refused
            ]
            kept = [
                split_row(row, [*extra, *(name for name in row.values if name not in declared)])[0]
                for row in rows
                if not row.refused
            ]
            given = [(f"{arguments.rows} row {row.number}", row_params(row, fixed)) for row in kept]
            # A row's own cell wins over -P and --params, in the batch as here: each is shown.
            wins += [
                Finding(
                    f"{arguments.rows} row {row.number}",
                    f"parameter {name!r}: the row's {for_json(row.values[name])!r} wins over -P/--params "
                    f"{for_json(fixed[name])!r}",
                )
                for row in kept
                for name in row_wins(row, fixed)
            ]
        findings = (
            check_template(
                template, recipes, declared, captions=arguments.captions, accessibility=arguments.accessibility
            )
            + wins
        )
        checked = check_params(declared, recipes, given)
        # The columns' line comes before the rows' own lines.
        findings += [finding for finding in checked if finding.where == "recipes"]
        if columns:
            findings.append(Finding(str(arguments.rows), columns, problem=True))
        findings += sorted([*unread, *(finding for finding in checked if finding.where != "recipes")], key=_row_number)
        for finding in findings:
            print(finding)
        problems = sum(finding.problem for finding in findings)
        if arguments.output and not columns:
            # A row the plan refuses is a problem once: those it refuses for its parameters are said above.
            said = {_row_number(finding) for finding in findings if finding.problem}
            refused = _dry_run(arguments, declared, given_params(arguments), rows, recipes)
            problems += sum(row not in said for row in refused)
    except RenderError as error:
        raise CommandError(str(error)) from error
    print(f"{template}: {problems} problem{'' if problems == 1 else 's'}" if problems else f"{template}: ok")
    return 1 if problems else 0


def _row_number(finding: Any) -> int:
    """The row a finding names ("rows.csv row 3"), 0 for the others, which come first."""
    where = str(finding.where)
    number = where.rpartition(" row ")[2]
    return int(number) if " row " in where and number.isdigit() else 0


def _dry_run(
    arguments: argparse.Namespace, declared: Any, fixed: dict[str, Any], rows: list[Any], recipes: Any
) -> list[int]:
    """The batch's dry run of the checked rows, as `batch --dry-run` prints it; the rows it refuses."""
    from varn_folivo.batch.dry_run import dry_run
    from varn_folivo.batch.outputs import OutputPattern
    from varn_folivo.batch.plan import REFUSED, decide, plan_rows, recipe_reads

    pattern = OutputPattern(arguments.output)
    plan, _ = plan_rows(arguments, dict(declared), fixed, rows, pattern, recipe_reads(recipes))
    dry_run(plan, None, None, as_json=False)
    return [decision.item.row for decision in decide(plan, None) if decision.action == REFUSED]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point; returns the exit status (0, or 1 after an error line)."""
    words = list(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(format=f"{PROGRAM}: %(levelname)s: %(message)s")
    if words[:1] == ["check"]:
        arguments = build_check_parser().parse_args(words[1:])
        command = run_check
    elif words[:1] == ["batch"]:
        from varn_folivo.batch.run import build_batch_parser, run_batch

        arguments = build_batch_parser(f"{program_name()} batch").parse_args(words[1:])
        command = run_batch
    else:
        # `render` may be written or left out: TEMPLATE OUTPUT alone renders too.
        arguments = build_parser().parse_args(words[1:] if words[:1] == ["render"] else words)
        if argv is None:
            # The command itself: a render killed by a signal runs no code of its own, so it
            # runs in a child, and this process removes what it made.
            from varn_folivo import leftovers

            return leftovers.supervised(lambda: _command(run_render, arguments), f"rendering {arguments.template}")
        command = run_render
    return _command(command, arguments)


def _command(command: Callable[[argparse.Namespace], int], arguments: argparse.Namespace) -> int:
    try:
        return command(arguments)
    except CommandError as error:
        if arguments.traceback:
            traceback.print_exception(type(error), error, error.__traceback__)
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as error:
        # Whatever was under way has cleaned up after itself on the way out.
        if not isinstance(error, Interrupted):
            print(f"{PROGRAM}: interrupted", file=sys.stderr)
            return INTERRUPTED
        print(f"{PROGRAM}: interrupted by {signal.Signals(error.signum).name}", file=sys.stderr)
        return 128 + error.signum


def run_render(arguments: argparse.Namespace) -> int:
    check_recipes_path(arguments.recipes)
    with signals_interrupt():
        written = run(arguments)
    if not arguments.quiet:
        from varn_folivo.formats import outputs_of

        for output in outputs_of(written, arguments.also):
            print(output)
    return 0
