"""The plan of a batch: each selected row's parameters and output, and what becomes of it.

    plan, manifest = plan_rows(arguments, declared, fixed, rows, pattern, recipe_reads(recipes))
    # [Planned(row=1, params={'client': 'Acme', ...}, output=PosixPath('out/Acme.md')), ...]
    decide(plan, manifest, made)
    # [Decision(item=..., action='render', why=''), Decision(..., action='refused', why='row 1 names ...')]

Made before any recipe runs. The batch, its dry run, ``--strict`` and ``check
--rows --output`` all take each row's decision (render, skip, refused and
why) from ``decide``, so that what one says the other does. What refuses the
whole batch (an output pattern that names no parameter, columns that are not
parameters, a manifest that is an input) is a RenderError; what refuses one
row (a parameter, a name that leaves its folder, a second row naming one
file, an output that is a file the batch or the row's recipes read) is its
``refused`` line.
"""

from __future__ import annotations

import argparse
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from varn_folivo.base.enums import OutputType
from varn_folivo.batch.manifest import DEFAULT_NAME, Manifest
from varn_folivo.batch.outputs import OutputPattern, PatternError, SpecMismatch, windows_refuses
from varn_folivo.batch.rows import row_params
from varn_folivo.errors import RenderError
from varn_folivo.inputs import Input, Inputs, Write, render_writes, template_files, template_inputs
from varn_folivo.output_files import default_images_folder, foreign_folder, links_images

LIST_EXTRA_COLUMNS = "list the columns that are not parameters with --extra-columns"
#: What becomes of a row.
RENDER, SKIP, REFUSED = "render", "skip", "refused"
#: The files each row's cacheable recipes declare, given the rows' parameters (in their order).
RecipeReads = Callable[[Sequence[Mapping[str, Any]]], List[List[Input]]]


@dataclass
class Planned:
    """One row of the batch, as planned before anything runs."""

    row: int
    params: Dict[str, Any]
    output: Optional[Path]
    refused: str = ""  # why the row cannot run; empty when it can
    #: The row's columns that are not parameters, for the output pattern alone.
    extra: Dict[str, Any] = field(default_factory=dict)


def add_extra_columns_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--extra-columns",
        metavar="NAMES",
        help="columns of the rows file that are not parameters, comma-separated (email,account_id): "
        "kept out of the parameters; columns the output pattern names need not be listed",
    )


def extra_columns(arguments: argparse.Namespace, declared: Mapping[str, Any]) -> List[str]:
    """The columns --extra-columns lists, and those --output names that are not parameters."""
    listed = [name.strip() for name in (getattr(arguments, "extra_columns", None) or "").split(",") if name.strip()]
    pattern = getattr(arguments, "output", None)
    named = OutputPattern(pattern).fields if pattern else []
    return list(dict.fromkeys([*listed, *(name for name in named if name not in declared)]))


def unknown_columns(rows: Sequence[Any], declared: Mapping[str, Any], extra: Sequence[str]) -> str:
    """What is wrong with the columns that are neither parameters nor extra columns, all in one
    line (the rows file is for the caller to name); '' when there are none."""
    columns = dict.fromkeys(name for row in rows for name in row.values)
    unknown = [name for name in columns if name not in declared and name not in extra]
    if not unknown:
        return ""
    said = ", ".join(f"{name!r}" + (f" ({hint[2:]})" if hint else "") for name, hint in _hints(unknown, declared))
    are = "are not declared parameters" if len(unknown) > 1 else "is not a declared parameter"
    return f"{'columns' if len(unknown) > 1 else 'column'} {said} {are}: {LIST_EXTRA_COLUMNS}"


def _hints(names: Sequence[str], declared: Mapping[str, Any]) -> List[Tuple[str, str]]:
    from varn_folivo.params import nearest

    return [(name, nearest(str(name), list(declared))) for name in names]


def split_row(row: Any, extra: Sequence[str]) -> Tuple[Any, Dict[str, Any]]:
    """The row with only its parameter columns, and its extra columns by name."""
    from varn_folivo.batch.rows import Row

    kept = {name: value for name, value in row.values.items() if name not in extra}
    return Row(row.number, kept), {name: row.values[name] for name in extra if name in row.values}


def partly_bound(declared: Mapping[str, Any], given: Mapping[str, Any]) -> Dict[str, Any]:
    """A refused row's parameters for the manifest: each value converted where it converts, as given otherwise."""
    from varn_folivo.params import convert, for_json, is_missing

    shown = {}
    for name, value in given.items():
        declaration = declared.get(name)
        if declaration is not None and not is_missing(value):
            try:
                value = convert(declaration, value)
            except ValueError:
                pass
        shown[name] = for_json(value)
    return shown


def plan_rows(
    arguments: argparse.Namespace,
    declared: Dict[str, Any],
    fixed: Dict[str, Any],
    rows: List[Any],
    pattern: OutputPattern,
    reads_of_recipes: Optional[RecipeReads] = None,
) -> Tuple[List[Planned], Path]:
    """Each row's parameters and output, or why it is refused; RenderError when the batch as
    a whole cannot run. `reads_of_recipes` gives the files each row's cacheable recipes
    declare (``recipe_reads``): a row whose output is one of them is refused."""
    from varn_folivo.params import bind, nearest
    from varn_folivo.renderer import OUTPUT_EXTENSIONS, output_type_for

    template = arguments.template
    output_type = output_type_for(template)
    extra = extra_columns(arguments, declared)
    columns = {name for row in rows for name in row.values}
    unknown = [name for name in pattern.fields if name not in declared and name not in columns]
    if unknown:
        raise RenderError(
            f"--output {arguments.output!r} names {{{unknown[0]}}}, which is not a declared parameter"
            f"{nearest(unknown[0], list(dict.fromkeys([*declared, *sorted(columns)])))}"
        )
    pattern.check_specs(declared)
    refused_columns = unknown_columns(rows, declared, extra)
    if refused_columns:
        raise RenderError(f"{arguments.rows}: {refused_columns}")
    extensions = OUTPUT_EXTENSIONS[output_type]
    plan: List[Planned] = []
    misfits: Dict[str, List[str]] = {}  # the rows' values that did not fit each field's spec
    for row in rows:
        if row.refused:
            plan.append(Planned(row.number, {}, None, row.refused))
            continue
        kept, extras = split_row(row, extra)
        given = row_params(kept, fixed)
        try:
            values = bind(declared, given)
        except RenderError as error:
            plan.append(Planned(row.number, partly_bound(declared, given), None, str(error), extras))
            continue
        try:
            output = pattern.output({**extras, **values})
        except SpecMismatch as error:
            misfits.setdefault(error.field, []).append(str(error))
            plan.append(Planned(row.number, values, None, str(error), extras))
            continue
        except RenderError as error:
            plan.append(Planned(row.number, values, None, str(error), extras))
            continue
        if not output.name.lower().endswith(extensions):
            raise RenderError(
                f"row {row.number}: output {output} does not fit the {template.name} template: "
                f"use an output pattern ending in {' or '.join(extensions)}"
            )
        plan.append(Planned(row.number, values, output, extra=extras))

    _refuse_a_spec_no_row_fits(plan, misfits, arguments.output)
    manifest_path = arguments.manifest or pattern.root / DEFAULT_NAME
    markdown = output_type is OutputType.MD
    _refuse_duplicates(plan, markdown)
    reads = batch_inputs(arguments)
    # The manifest is every row's: one that clashes refuses the batch.
    refused = reads.clash([Write(f"the manifest {manifest_path}", manifest_path, "choose another --manifest")])
    if refused:
        raise RenderError(refused)
    manifest = Inputs([Input("the manifest", manifest_path)])
    live = [item for item in plan if item.output is not None and not item.refused]
    declared_reads = reads_of_recipes([item.params for item in live]) if reads_of_recipes and live else []
    root = pattern.root.resolve()
    for number, item in enumerate(live):
        assert item.output is not None
        linking = links_images(item.output, markdown)
        writes = render_writes(item.output, linking, None)
        refused = manifest.clash(writes, "choose another --manifest")
        if refused:
            raise RenderError(f"row {item.row}: {refused}")
        # A row value reaches no further than the pattern's folder, links inside it included.
        outside = next((write.path for write in writes if root not in write.path.resolve().parents), None)
        if outside is not None:
            item.refused = (
                f"{outside} leads out of {pattern.root} through a link: a row's output stays in the folder "
                "its pattern names"
            )
        else:
            item.refused = (
                reads.clash(writes)
                or (Inputs(declared_reads[number]).clash(writes) if declared_reads else None)
                or (foreign_folder(default_images_folder(item.output), item.output) if linking else None)
                or ""
            )
    return plan, manifest_path


def recipe_reads(recipes: Any) -> RecipeReads:
    """The files the cacheable recipes of the registry `recipes` declare, for each row's
    parameters (``cacheable(inputs=["data/{client}.csv"])``, filled in with its values)."""

    def reads(rows: Sequence[Mapping[str, Any]]) -> List[List[Input]]:
        from varn_folivo.inputs import recipe_inputs
        from varn_folivo.params import resolve_registry

        found = []
        for params in rows:
            try:
                found.append(recipe_inputs(resolve_registry(recipes, params)))
            except RenderError:
                found.append([])  # a param() naming no parameter: the render says so, in its row
        return found

    return reads


@dataclass
class Decision:
    """What becomes of one planned row: rendered, skipped (--resume) or refused, and why."""

    item: Planned
    action: str
    why: str = ""
    #: A name that Windows would refuse: the row renders, with this said.
    warning: str = ""


def decide(plan: List[Planned], manifest: Optional[Manifest], made: Mapping[str, Any]) -> List[Decision]:
    """Each row's decision; `manifest` is the one --resume reads (None without --resume)."""
    from varn_folivo.params import for_json

    decisions = []
    for item in plan:
        if item.refused or item.output is None:
            decisions.append(Decision(item, REFUSED, item.refused))
            continue
        warning = windows_refuses(item.output.name)
        changed = manifest.changed(item.output, for_json(item.params), made) if manifest is not None else ""
        if changed is None:
            why = "written before with the same parameters, still as written"
            decisions.append(Decision(item, SKIP, why, warning))
        else:
            decisions.append(Decision(item, RENDER, changed, warning))
    return decisions


def _refuse_a_spec_no_row_fits(plan: List[Planned], misfits: Dict[str, List[str]], output: str) -> None:
    """A format spec that fits not one row is the pattern's fault: one line, not one per row."""
    named = sum(item.output is not None for item in plan)
    for field_name, lines in misfits.items():
        if len(lines) > 1 and not named and len(lines) == sum(len(each) for each in misfits.values()):
            raise PatternError(f"--output {output!r}: {{{field_name}}}'s format fits no row's value: {lines[0]}")


def _refuse_duplicates(plan: List[Planned], markdown: bool) -> None:
    """A row that names a file an earlier row names is refused (and left without an output,
    so that its line never stands for the earlier row's document); the earlier one renders.
    Markdown documents also may not share their images folder (report.md, report.markdown)."""
    first: Dict[str, Tuple[int, str]] = {}
    for item in plan:
        if item.output is None or item.refused:
            continue
        named = [("file", item.output)]
        if links_images(item.output, markdown):
            named.append(("images folder", default_images_folder(item.output)))
        for kind, path in named:
            key = os.path.normcase(os.path.abspath(path))
            if key in first:
                row, _ = first[key]
                item.refused = (
                    f"row {row} names the same {kind} {path}: put in --output a parameter that tells them apart"
                )
                item.output = None
                break
        else:
            for kind, path in named:
                first[os.path.normcase(os.path.abspath(path))] = (item.row, kind)


def batch_inputs(arguments: argparse.Namespace) -> Inputs:
    """What the batch reads: the template and those it includes, the recipes, rows and
    params files, the --cache folder. (Files cacheable recipes declare, each worker checks
    against its row's output.)"""
    from varn_folivo.command import command_inputs

    found = template_inputs(template_files(arguments.template))
    if getattr(arguments, "cache", None) is not None:
        found.append(Input("the cache folder", arguments.cache))
    return Inputs([*found, *command_inputs(arguments)])
