"""The plan of a batch: each selected row's parameters and outputs, and what becomes of them.

    plan, manifest = plan_rows(arguments, declared, fixed, rows, pattern, recipe_reads(recipes))
    # [Planned(row=1, params={'client': 'Acme', ...}, output=PosixPath('out/Acme.docx'),
    #          outputs=[PosixPath('out/Acme.docx'), PosixPath('out/Acme.pdf')]), ...]
    decide(plan, manifest, made)   # with --resume, after rm out/Acme.pdf
    # [Decision(item=..., action='render', why='the document or a file it links is gone',
    #           outputs=[(PosixPath('out/Acme.docx'), 'skip', ...), (PosixPath('out/Acme.pdf'), 'render', ...)]), ...]

Made before any recipe runs. The batch, its dry run, ``--strict`` and ``check
--rows --output`` all take each row's decision (render, skip, refused and
why) from ``decide``, so that what one says the other does. A row has one
output for each format it is asked for (``--output`` and ``--also``), all
from one render; with ``--resume`` each output is decided on its own, and a
row renders only those that are not done. What refuses the whole batch (an
output pattern that names no parameter, a format the template cannot give,
columns that are not parameters, a manifest that is an input) is a
RenderError; what refuses one row (a parameter, a --meta or --date its
values cannot fill in, a name that leaves its folder, a second row naming
one file, an output that is a file the batch or the row's recipes read) is
its ``refused`` line.
"""

from __future__ import annotations

import argparse
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from varn_folivo.base.enums import OutputType
from varn_folivo.batch.manifest import DEFAULT_NAME, MadeFrom, Manifest
from varn_folivo.batch.outputs import OutputPattern, PatternError, SpecMismatch, windows_refuses
from varn_folivo.batch.rows import row_params
from varn_folivo.errors import RenderError, TemplateError
from varn_folivo.formats import check_formats, check_outputs, outputs_of
from varn_folivo.inputs import Input, Inputs, Write, render_writes, template_files, template_inputs
from varn_folivo.metadata import DocumentMeta, MetaPatterns
from varn_folivo.output_files import default_images_folder, foreign_folder, links_images

LIST_EXTRA_COLUMNS = "list the columns that are not parameters with --extra-columns"
ABSENT = "the row has no column {name!r}, which {option} names"
#: What becomes of a row, and of each of its outputs.
RENDER, SKIP, REFUSED = "render", "skip", "refused"
#: Why an output is skipped (--resume).
STILL_AS_WRITTEN = "written before with the same parameters, still as written"
#: The files each row's cacheable recipes declare, given the rows' parameters (in their order).
RecipeReads = Callable[[Sequence[Mapping[str, Any]]], List[List[Input]]]


@dataclass
class Planned:
    """One row of the batch, as planned before anything runs."""

    row: int
    params: Dict[str, Any]
    output: Optional[Path]
    refused: str = ""  # why the row cannot run; empty when it can
    #: The row's columns that are not parameters, for the output pattern, --meta and --date alone.
    extra: Dict[str, Any] = field(default_factory=dict)
    #: Every output of the row: `output`, then beside it one for each format --also asks for.
    outputs: List[Path] = field(default_factory=list)
    #: What the row's documents say about themselves (--meta, --date), their date fixed here.
    meta: Optional[DocumentMeta] = None


def extra_columns(arguments: argparse.Namespace, declared: Mapping[str, Any]) -> List[str]:
    """The columns --extra-columns lists, and those --output, --meta and --date name that are not parameters."""
    listed = [name.strip() for name in (getattr(arguments, "extra_columns", None) or "").split(",") if name.strip()]
    pattern = getattr(arguments, "output", None)
    named = [*(OutputPattern(pattern).fields if pattern else []), *meta_patterns(arguments).names]
    return list(dict.fromkeys([*listed, *(name for name in named if name not in declared)]))


def meta_patterns(arguments: argparse.Namespace) -> MetaPatterns:
    """What --meta and --date ask of each row's documents."""
    return MetaPatterns.parse(getattr(arguments, "meta", None) or [], getattr(arguments, "date", None))


def row_writes(outputs: Sequence[Path], markdown: bool) -> List[Write]:
    """What a row's render may write: each of its documents, and a Markdown document's images folder."""
    return [write for output in outputs for write in render_writes(output, links_images(output, markdown), None)]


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
    """Each row's parameters and outputs, or why it is refused; RenderError when the batch as
    a whole cannot run. `reads_of_recipes` gives the files each row's cacheable recipes
    declare (``recipe_reads``): a row whose output is one of them is refused."""
    from varn_folivo.params import bind, nearest
    from varn_folivo.renderer import OUTPUT_EXTENSIONS, output_type_for

    template = arguments.template
    output_type = output_type_for(template)
    also = getattr(arguments, "also", None) or []
    check_formats(template.name, output_type, also)
    described = meta_patterns(arguments)
    extra = extra_columns(arguments, declared)
    columns = {name for row in rows for name in row.values}
    # A field of --meta or --date names a parameter or a column, as one of --output does.
    described.check(list(dict.fromkeys([*declared, *sorted(columns)])))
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
        # A row of JSON Lines may lack a column the others have: a parameter takes its default, another nothing.
        absent = next((name for name in [*pattern.fields, *described.names] if name not in {**extras, **values}), None)
        if absent is not None:
            dated = described.date is not None and absent in described.date.names
            option = "--output" if absent in pattern.fields else "--date" if dated else "--meta"
            plan.append(Planned(row.number, values, None, ABSENT.format(name=absent, option=option), extras))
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
        outputs = outputs_of(output, also)
        try:
            check_outputs(template.name, output_type, outputs)
        except TemplateError as error:
            raise RenderError(f"row {row.number}: {error}") from None
        try:
            # Its date fixed here, so that every worker (a Dask worker too) writes the same one.
            meta = described.for_params({**extras, **values}).dated()
        except RenderError as error:
            plan.append(Planned(row.number, values, output, str(error), extras, outputs))
            continue
        plan.append(Planned(row.number, values, output, extra=extras, outputs=outputs, meta=meta))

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
        writes = row_writes(item.outputs, markdown)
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
                or _foreign_images_folder(item.outputs, markdown)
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


def _foreign_images_folder(outputs: Sequence[Path], markdown: bool) -> Optional[str]:
    """Why the images folder of a Markdown output among `outputs` may not be replaced; None when it may."""
    for output in outputs:
        if links_images(output, markdown):
            return foreign_folder(default_images_folder(output), output)
    return None


@dataclass
class Decision:
    """What becomes of one planned row: rendered, skipped (--resume) or refused, and why;
    and of each of its outputs, when it has several."""

    item: Planned
    action: str
    why: str = ""
    #: A name that Windows would refuse: the row renders, with this said.
    warning: str = ""
    #: Each output's own (output, action, why), in the row's order.
    outputs: List[Tuple[Path, str, str]] = field(default_factory=list)

    @property
    def rendered(self) -> List[Path]:
        """The outputs the row's render writes: with --resume, only those not done."""
        return [output for output, action, _ in self.outputs if action == RENDER]


def decide(plan: List[Planned], manifest: Optional[Manifest], made: Optional[MadeFrom] = None) -> List[Decision]:
    """Each row's decision; `manifest` is the one --resume reads (None without --resume), `made`
    what its rows are made from. A row renders when any of its outputs is not done, and then
    writes only those."""
    from varn_folivo.params import for_json

    decisions = []
    for item in plan:
        if item.refused or item.output is None:
            each = [(output, REFUSED, item.refused) for output in item.outputs]
            decisions.append(Decision(item, REFUSED, item.refused, outputs=each))
            continue
        warning = next(filter(None, (windows_refuses(output.name) for output in item.outputs)), "")
        params = for_json(item.params)
        row_made = made.of_row(item.meta) if made is not None else {}
        each = []
        for output in item.outputs:
            changed = manifest.changed(output, params, row_made) if manifest is not None else ""
            each.append((output, SKIP, STILL_AS_WRITTEN) if changed is None else (output, RENDER, changed))
        why = next((why for _, action, why in each if action == RENDER), None)
        if why is None:
            decisions.append(Decision(item, SKIP, STILL_AS_WRITTEN, warning, each))
        else:
            decisions.append(Decision(item, RENDER, why, warning, each))
    return decisions


def _refuse_a_spec_no_row_fits(plan: List[Planned], misfits: Dict[str, List[str]], output: str) -> None:
    """A format spec that fits not one row is the pattern's fault: one line, not one per row."""
    named = sum(item.output is not None for item in plan)
    for field_name, lines in misfits.items():
        if len(lines) > 1 and not named and len(lines) == sum(len(each) for each in misfits.values()):
            raise PatternError(f"--output {output!r}: {{{field_name}}}'s format fits no row's value: {lines[0]}")


def _refuse_duplicates(plan: List[Planned], markdown: bool) -> None:
    """A row that names a file an earlier row names (any of its outputs) is refused (and
    left without outputs, so that its line never stands for the earlier row's documents);
    the earlier one renders. Markdown documents also may not share their images folder
    (report.md, report.markdown)."""
    first: Dict[str, Tuple[int, str]] = {}
    for item in plan:
        if item.output is None or item.refused:
            continue
        named = [("file", output) for output in item.outputs]
        named += [
            ("images folder", default_images_folder(output))
            for output in item.outputs
            if links_images(output, markdown)
        ]
        for kind, path in named:
            key = os.path.normcase(os.path.abspath(path))
            if key in first:
                row, _ = first[key]
                item.refused = (
                    f"row {row} names the same {kind} {path}: put in --output a parameter that tells them apart"
                )
                item.output, item.outputs = None, []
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
