"""Every Python snippet and shell block of the README and of docs/ runs, taken
from the pages themselves: one test per page, in a copy of examples/."""

from __future__ import annotations

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

from helpers import REPO, run_python

PAGES = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]

# The lines of shell blocks that the tests do not run, each with why. Every
# other line of every ```sh block runs.
NOT_RUN_HERE = {
    "make ": "the project's own targets build, test or benchmark the project: the suite would run itself",
    "apt-get ": "installs system packages, which the machine running the tests already has",
    "pip install ": "installs into the environment the tests themselves run in",
}

# A block right after a line ending in "`NAME.ext`:" is that file: the test
# writes it before the page's commands run; after "writes `NAME.ext`:" it is
# what the commands must write, compared once they have run.
FILE_CAPTION = re.compile(r"(?P<writes>\bwrites )?`(?P<path>[\w./-]+\.\w+)`:$")


@dataclass
class Page:
    snippets: list[str] = field(default_factory=list)
    shell: list[str] = field(default_factory=list)
    inputs: dict[str, str] = field(default_factory=dict)
    outputs: dict[str, str] = field(default_factory=dict)


def fenced_blocks(text: str) -> list[tuple[str, str, str]]:
    """(the line before, language, contents) of each fenced block, dedented."""
    blocks = []
    lines = text.splitlines()
    before = ""
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.lstrip().startswith("```"):
            indent = len(line) - len(line.lstrip())
            language = line.strip()[3:].strip()
            body = []
            index += 1
            while lines[index].strip() != "```":
                body.append(lines[index][indent:])
                index += 1
            blocks.append((before, language, "".join(f"{row}\n" for row in body)))
        elif line.strip():
            before = line.strip()
        index += 1
    return blocks


def commands(block: str) -> list[str]:
    """The commands of a shell block, a line continued with `\\` joined to the next."""
    return [command.strip() for command in re.split(r"(?<!\\)\n", block) if command.strip()]


def read_page(path: Path) -> Page:
    page = Page()
    for before, language, body in fenced_blocks(path.read_text()):
        caption = FILE_CAPTION.search(before)
        if caption:
            (page.outputs if caption["writes"] else page.inputs)[caption["path"]] = body
        elif language == "python":
            page.snippets.append(body)
        elif language == "sh":
            run = [command for command in commands(body) if not command.startswith(tuple(NOT_RUN_HERE))]
            if run:
                page.shell.append("\n".join(run) + "\n")
    return page


# --- what each page's commands must have made, beyond running ---------------------------


def readme_made(work: Path) -> None:
    text = (REPO / "README.md").read_text()
    lines = text.splitlines()
    assert len(lines) < 150, "the README must fit on two screens"
    # The site's build checks the links of docs/; the README stands outside it.
    targets = re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", text)
    assert targets and [target for target in targets if not (REPO / target).is_file()] == []
    (_, language, body), *_ = fenced_blocks("\n".join(lines))
    assert lines[0] == "# varn_folivo" and language == "sh"
    assert [command.split("#")[0].strip() for command in commands(body)] == ["make demo", "make test"]


def python_api_made(work: Path) -> None:
    assert (work / "out" / "report.md").is_file() and (work / "out" / "report.docx").is_file()
    assert any((work / "out" / "charts").iterdir())
    assert (work / "out" / "report-de.html").is_file()
    assert (work / "out" / "report-captioned.docx").is_file() and (work / "out" / "report-captioned.md").is_file()


def batches_made(work: Path) -> None:
    assert (work / "out" / "acme.md").read_text().startswith("# Acme: April 2024\n")
    written = sorted(path.name for path in (work / "out" / "clients").glob("*.md"))
    assert written == ["Acme-2024-03.md", "Acme-2024-04.md", "Globex-2024-03.md", "Initech-2024-03.md"]
    records = [json.loads(line) for line in (work / "out" / "clients" / "manifest.jsonl").read_text().splitlines()]
    assert [record["status"] for record in records] == ["ok"] * 4  # the --resume run skipped them all


def cache_made(work: Path) -> None:
    assert len(list((work / "out" / "cached").glob("*.md"))) == 4
    assert any((work / "out" / "recipe-cache").iterdir())


def rendering_made(work: Path) -> None:
    for name in ("report.docx", "monthly.pdf", "report.html", "globex.pdf"):
        assert (work / "out" / name).is_file(), name


def pdf_made(work: Path) -> None:
    for name in ("report.pdf", "monthly.pdf", "a.pdf", "b.pdf"):
        assert (work / "out" / name).read_bytes().startswith(b"%PDF-"), name


MADE: dict[str, Callable[[Path], None]] = {
    "README.md": readme_made,
    "python-api.md": python_api_made,
    "parameters-and-batches.md": batches_made,
    "cache.md": cache_made,
    "rendering.md": rendering_made,
    "pdf-and-accessibility.md": pdf_made,
}


@pytest.mark.parametrize("path", PAGES, ids=[path.name for path in PAGES])
def test_page_commands_run_as_written(path: Path, workdir: Path) -> None:
    page = read_page(path)
    shutil.copytree(REPO / "examples", workdir / "examples")
    for name, text in page.inputs.items():
        (workdir / name).parent.mkdir(parents=True, exist_ok=True)
        (workdir / name).write_text(text)
    if page.snippets:
        # One interpreter for the page: a snippet may use what one before it defined.
        run_python("\n".join(page.snippets) + "\nprint('snippets ran')\n", workdir, env={"MPLBACKEND": "Agg"})
    environment = dict(
        os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}", MPLBACKEND="Agg"
    )
    for block in page.shell:
        result = subprocess.run(
            ["sh", "-ec", block], cwd=workdir, env=environment, capture_output=True, text=True, timeout=600
        )
        assert result.returncode == 0, f"{path.name}:\n{block}\n{result.stdout}\n{result.stderr}"
    for name, expected in page.outputs.items():
        assert (workdir / name).read_text() == expected, f"{path.name}: {name} is not what the page shows"
    if path.name in MADE:
        MADE[path.name](workdir)


def test_every_page_that_checks_what_it_made_exists() -> None:
    assert set(MADE) <= {path.name for path in PAGES}


def test_one_sentence_says_how_floats_print_and_it_is_true() -> None:
    import pandas as pd

    from varn_folivo.tables import table_content

    text = " ".join(" ".join(page.read_text().split()) for page in PAGES)
    sentences = re.findall(r"A float column shows each value as the shortest text [^.]*(?:\.\d+[^.]*)*\.(?= )", text)
    # Every place that says how floats print says it in the same words, and nothing else says otherwise.
    assert len(sentences) >= 1 and len(set(sentences)) == 1, sentences
    assert "significant digits" not in text and "as pandas prints it" not in text
    shown = re.findall(r"`([\d.]+)`", sentences[0])
    assert shown == ["1007.911064", "12345678901234.56", "26256.20", "1264.01", "31264.00"]
    alone = [table_content(pd.DataFrame({"x": [float(value)]})) for value in shown[:2]]
    lined_up = table_content(pd.DataFrame({"x": [float(value) for value in shown[2:]]}))
    assert [row[0] for content in [*alone, lined_up] for row in content.rows] == shown


def test_the_command_line_reference_names_every_option_of_every_command() -> None:
    from varn_folivo.batch.run import build_batch_parser
    from varn_folivo.cli import build_check_parser, build_parser

    spec = importlib.util.spec_from_file_location("command_line", REPO / "docs" / "hooks" / "command_line.py")
    assert spec is not None and spec.loader is not None
    hook = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(hook)
    page = hook.reference()
    sections = page.split("\n## ")[1:]
    assert len(sections) == 3
    for section, parser in zip(sections, (build_parser(), build_check_parser(), build_batch_parser("batch"))):
        for action in parser._actions:
            for option in action.option_strings:
                assert f"`{option}" in section, option
            if action.help and not action.option_strings:
                assert f"`{action.dest}`" in section, action.dest
