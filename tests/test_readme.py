"""Every Python snippet of the README runs, taken from the README itself."""

from __future__ import annotations

import re
import shutil
from pathlib import Path

from conftest import REPO, run_python

SNIPPET = re.compile(r"^```python\n(.*?)^```", re.DOTALL | re.MULTILINE)


def test_readme_python_snippets_run_in_order(workdir: Path) -> None:
    snippets = SNIPPET.findall((REPO / "README.md").read_text())
    assert len(snippets) >= 3
    shutil.copytree(REPO / "examples", workdir / "examples")
    run_python("\n".join(snippets) + "\nprint('snippets ran')\n", workdir, env={"MPLBACKEND": "Agg"})
    assert (workdir / "out" / "report.md").is_file() and (workdir / "out" / "report.docx").is_file()
    assert any((workdir / "out" / "charts").iterdir())
