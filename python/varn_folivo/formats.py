"""The formats one run of a template writes: a Word template gives .docx and .pdf, a Markdown one .md and .html.

    outputs_of(Path("out/report.docx"), ["pdf"])   # [Path('out/report.docx'), Path('out/report.pdf')]
    check_outputs("report.docx", OutputType.DOC, [Path("out/a.docx"), Path("out/a.html")])
    # TemplateError: output out/a.html does not fit the Word template report.docx: ...

Every output of a render comes from the same run of the template: the
recipes run once, and each format is written from the same results. A
format the template cannot give is refused before anything runs.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from varn_folivo.base.enums import OutputType
from varn_folivo.errors import TemplateError

#: The formats each kind of template gives, by name, with the file suffixes of each.
FORMATS: Dict[OutputType, Dict[str, Tuple[str, ...]]] = {
    OutputType.DOC: {"docx": (".docx",), "pdf": (".pdf",)},
    OutputType.MD: {"md": (".md", ".markdown"), "html": (".html",)},
}
#: What each kind of template is called in messages.
KIND = {OutputType.DOC: "Word", OutputType.MD: "Markdown"}

NOT_GIVEN = "--also {name}: a {kind} template ({template}) gives {formats}, not {name}"
TWICE = "{first} and {second} are both {name}: a render writes each format once"
SAME_PATH = "output {output} is named twice: a render writes each format to a file of its own"


def extensions(output_type: OutputType) -> Tuple[str, ...]:
    """Every output suffix a kind of template fits: (".docx", ".pdf")."""
    return tuple(suffix for suffixes in FORMATS[output_type].values() for suffix in suffixes)


def format_of(output: Path, output_type: OutputType) -> Optional[str]:
    """The format of `output` ("pdf") for a template of `output_type`, or None when it gives no such file."""
    name = output.name.lower()
    return next((found for found, suffixes in FORMATS[output_type].items() if name.endswith(suffixes)), None)


def format_name(text: str) -> str:
    """A format as a user writes it (``pdf``, ``.PDF``) in the form the formats are named by."""
    return text.strip().lstrip(".").lower()


def outputs_of(output: Path, formats: Sequence[str]) -> List[Path]:
    """`output`, and beside it one file for each of `formats`, named as it is: report.docx, report.pdf."""
    others = [output.with_suffix(f".{format_name(name)}") for name in formats]
    return [output, *(other for other in dict.fromkeys(others) if other != output)]


def check_formats(template: str, output_type: OutputType, formats: Sequence[str]) -> None:
    """Refuses a format name (of ``--also``) the template cannot give, in one line."""
    given = FORMATS[output_type]
    for name in formats:
        if format_name(name) not in given:
            raise TemplateError(
                NOT_GIVEN.format(
                    name=name, kind=KIND[output_type], template=template, formats=" or ".join(f".{n}" for n in given)
                )
            )


def check_outputs(template: str, output_type: OutputType, outputs: Sequence[Path]) -> None:
    """Refuses an output that does not fit the template, two outputs of one format, or one path twice."""
    seen: Dict[str, Path] = {}
    paths = set()
    for output in outputs:
        found = format_of(output, output_type)
        if found is None:
            suffixes = extensions(output_type)
            raise TemplateError(
                f"output {output} does not fit the {KIND[output_type]} template {template}: "
                f"use an output path ending in {' or '.join(suffixes)}"
            )
        where = os.path.abspath(output)
        if where in paths:
            raise TemplateError(SAME_PATH.format(output=output))
        paths.add(where)
        if found in seen:
            raise TemplateError(TWICE.format(first=seen[found], second=output, name=found.upper()))
        seen[found] = output
