"""Every Python snippet of the README runs, taken from the README itself."""

from __future__ import annotations

import re
import shutil
from pathlib import Path

from helpers import REPO, run_python

SNIPPET = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)


def test_readme_python_snippets_run_in_order(workdir: Path) -> None:
    snippets = SNIPPET.findall((REPO / "README.md").read_text())
    assert len(snippets) >= 3
    shutil.copytree(REPO / "examples", workdir / "examples")
    run_python("\n".join(snippets) + "\nprint('snippets ran')\n", workdir, env={"MPLBACKEND": "Agg"})
    assert (workdir / "out" / "report.md").is_file() and (workdir / "out" / "report.docx").is_file()
    assert any((workdir / "out" / "charts").iterdir())


SHELL_BLOCK = re.compile(r"^```sh\n(.*?)^```", re.DOTALL | re.MULTILINE)
BATCH_SECTIONS = ("## Parameters", "## Many documents: batch", "## Recipe results reused")


def test_readme_batch_commands_run_as_written(workdir: Path) -> None:
    import json
    import os
    import subprocess
    import sys

    readme = (REPO / "README.md").read_text()
    blocks = []
    for title in BATCH_SECTIONS:
        section = readme.split(f"\n{title}\n", 1)[1].split("\n## ", 1)[0]
        blocks += SHELL_BLOCK.findall(section)
    assert len(blocks) == 3
    shutil.copytree(REPO / "examples", workdir / "examples")
    environment = dict(
        os.environ, PATH=f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}", MPLBACKEND="Agg"
    )
    for block in blocks:
        result = subprocess.run(
            ["sh", "-ec", block], cwd=workdir, env=environment, capture_output=True, text=True, timeout=600
        )
        assert result.returncode == 0, f"{block}\n{result.stdout}\n{result.stderr}"
    assert (workdir / "out" / "acme.md").read_text().startswith("# Acme: April 2024\n")
    written = sorted(path.name for path in (workdir / "out" / "clients").glob("*.md"))
    assert written == ["Acme-2024-03.md", "Acme-2024-04.md", "Globex-2024-03.md", "Initech-2024-03.md"]
    records = [json.loads(line) for line in (workdir / "out" / "clients" / "manifest.jsonl").read_text().splitlines()]
    assert [record["status"] for record in records] == ["ok"] * 4  # the --resume run skipped them all
    assert len(list((workdir / "out" / "cached").glob("*.md"))) == 4 and any(
        (workdir / "out" / "recipe-cache").iterdir()
    )


def test_one_sentence_says_how_floats_print_and_it_is_true() -> None:
    import pandas as pd

    from varn_folivo.tables import table_content

    text = " ".join((REPO / "README.md").read_text().split())
    sentences = re.findall(r"A float column shows each value as the shortest text [^.]*(?:\.\d+[^.]*)*\.(?= )", text)
    # Every place that says how floats print says it in the same words, and nothing else says otherwise.
    assert len(sentences) >= 2 and len(set(sentences)) == 1, sentences
    assert "significant digits" not in text and "as pandas prints it" not in text
    shown = re.findall(r"`([\d.]+)`", sentences[0])
    assert shown == ["1007.911064", "12345678901234.56", "26256.20", "1264.01", "31264.00"]
    alone = [table_content(pd.DataFrame({"x": [float(value)]})) for value in shown[:2]]
    lined_up = table_content(pd.DataFrame({"x": [float(value) for value in shown[2:]]}))
    assert [row[0] for content in [*alone, lined_up] for row in content.rows] == shown
