"""What a new user runs into in a first afternoon: Ctrl-C, a helper module
beside the recipes, a broken recipes file, warnings, folders that cannot be
written, two renders at once, recipe results of unexpected shapes."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pytest

import varn_folivo
from varn_folivo.errors import OutputError
from varn_folivo.output_files import MARKER
from varn_folivo.template_store import RecipeWarning

from helpers import run_folivo

SLOW = """
import pathlib, time
def slow():
    pathlib.Path("started").touch()
    time.sleep(60)
    return "late"
recipes = {"slow": [slow, {}]}
"""


def test_ctrl_c_prints_one_line_and_leaves_nothing(workdir: Path) -> None:
    (workdir / "recipes.py").write_text(SLOW)
    (workdir / "t.md").write_text("{{ recipes.text_recipe('slow') }}\n")
    process = subprocess.Popen(
        [sys.executable, "-m", "varn_folivo", "t.md", "out/report.md", "--recipes", "recipes.py"],
        cwd=workdir,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 60
    while not (workdir / "started").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=60)
    assert process.returncode == 130
    assert stderr.splitlines() == ["varn_folivo: interrupted"]
    assert sorted(path.name for path in workdir.iterdir()) == ["recipes.py", "started", "t.md"]


def test_recipes_file_imports_a_helper_beside_it(workdir: Path) -> None:
    folder = workdir / "project"
    folder.mkdir()
    (folder / "helpers.py").write_text("def month():\n    return 'June'\n")
    (folder / "recipes.py").write_text("from helpers import month\nrecipes = {'month': [month, {}]}\n")
    (workdir / "t.md").write_text("{{ recipes.text_recipe('month') }}\n")
    result = run_folivo("t.md", "out.md", "--recipes", "project/recipes.py", cwd=workdir)
    assert result.returncode == 0, result.stderr
    assert (workdir / "out.md").read_text() == "June\n"


@pytest.mark.parametrize(
    ("source", "message"),
    [
        (
            "import os\nrecipes = {\n  'a': [len, {}]\n  'b': [len, {}]\n}\n",
            "recipes.py line 3: SyntaxError: invalid syntax. Perhaps you forgot a comma?",
        ),
        (
            "x = 1\ny = undefined_helper()\nrecipes = {}\n",
            "recipes.py line 2: NameError: name 'undefined_helper' is not defined",
        ),
    ],
    ids=["syntax-error", "raises"],
)
def test_broken_recipes_file_is_reported_with_its_line(workdir: Path, source: str, message: str) -> None:
    (workdir / "recipes.py").write_text(source)
    (workdir / "t.md").write_text("x\n")
    result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", cwd=workdir)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"varn_folivo: error: cannot load recipes from {message}"]


def test_warnings_of_a_recipe_name_it(workdir: Path) -> None:
    (workdir / "recipes.py").write_text(
        "import warnings\n"
        "def noisy():\n"
        "    warnings.warn('Glyph 8364 missing from font')\n"
        "    return 'ok'\n"
        "recipes = {'noisy': [noisy, {}], 'nothing': [lambda: None, {}]}\n"
    )
    (workdir / "t.md").write_text("{{ recipes.text_recipe('noisy') }}\n{{ recipes.text_recipe('nothing') }}\n")
    result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", cwd=workdir)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == [
        "varn_folivo: warning: recipe 'noisy' (text_recipe, t.md line 1): UserWarning: Glyph 8364 missing from font",
        "varn_folivo: warning: recipe 'nothing' (text_recipe, t.md line 2) returned None: the document shows 'None'",
    ]
    assert (workdir / "out.md").read_text() == "ok\nNone\n"


@pytest.mark.parametrize(
    ("value", "said"),
    [
        (None, "returned None"),
        (np.arange(3), "returned a numpy array"),
        ("figure", "returned a matplotlib figure (place charts with chart_recipe)"),
        ("axes", "returned a matplotlib Axes (place charts with chart_recipe)"),
    ],
    ids=["none", "array", "figure", "axes"],
)
def test_text_recipe_that_returns_no_text_is_placed_with_a_warning(tmp_path: Path, value: Any, said: str) -> None:
    import matplotlib.pyplot as plt

    def recipe() -> Any:
        if isinstance(value, str):
            figure, axes = plt.subplots()
            return figure if value == "figure" else axes
        return value

    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('odd') }}\n")
    with pytest.warns(RecipeWarning, match=re.escape(f"recipe 'odd' (text_recipe, t.md line 1) {said}")):
        output = varn_folivo.render(tmp_path / "t.md", tmp_path / "out.md", {"odd": [recipe, {}]})
    assert output.read_text().strip()  # placed as it is


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only folders")
def test_folder_that_cannot_be_written_is_refused_before_any_recipe(tmp_path: Path) -> None:
    ran = []
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o555)
    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('x') }}\n")
    try:
        with pytest.raises(OutputError, match="cannot write into .*locked"):
            varn_folivo.render(tmp_path / "t.md", folder / "out.md", {"x": [lambda: ran.append(1), {}]})
    finally:
        folder.chmod(0o755)
    assert ran == []


def test_folder_that_even_root_cannot_write_is_refused_before_any_recipe(tmp_path: Path) -> None:
    # /proc exists and is a folder, but nobody can make a file in it.
    import docx

    ran = []
    document = docx.Document()
    document.add_paragraph("{{ recipes.text_recipe('x') }}")
    document.save(str(tmp_path / "t.docx"))
    with pytest.raises(OutputError, match="cannot write into /proc"):
        varn_folivo.render(
            tmp_path / "t.docx", Path("/proc/varn_folivo_report.docx"), {"x": [lambda: ran.append(1), {}]}
        )
    assert ran == []


TWO_RENDERS = """
import sys, varn_folivo, matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
def chart(n):
    figure, axes = plt.subplots(figsize=(2, 1), dpi=30)
    axes.plot(range(n))
    return figure
recipes = {f"c{i}": [chart, {"n": i + 2}] for i in range(3)}
for _ in range(int(sys.argv[1])):
    varn_folivo.render("t.md", "out/report.md", recipes)
"""


def test_two_renders_into_the_same_output_keep_it_whole(workdir: Path) -> None:
    (workdir / "t.md").write_text("".join(f"{{{{ recipes.chart_recipe('c{i}') }}}}\n" for i in range(3)))
    (workdir / "render.py").write_text(TWO_RENDERS)
    runs = [
        subprocess.Popen([sys.executable, "render.py", "15"], cwd=workdir, stderr=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    for run in runs:
        _, stderr = run.communicate(timeout=600)
        assert run.returncode == 0, stderr
    text = (workdir / "out" / "report.md").read_text()
    links = [line[line.index("(") + 1 : -1] for line in text.splitlines()]
    assert links == ["report_files/c0-1.png", "report_files/c1-1.png", "report_files/c2-1.png"]
    assert sorted(path.name for path in (workdir / "out" / "report_files").iterdir()) == [
        MARKER,
        "c0-1.png",
        "c1-1.png",
        "c2-1.png",
    ]
    assert sorted(path.name for path in (workdir / "out").iterdir()) == ["report.md", "report_files"]


@pytest.mark.parametrize(
    "table",
    [
        lambda: pd.Series([20, 21], index=pd.Index(["Tom", "Nick"], name="Name"), name="Age"),
        lambda: {"Name": ["Tom", "Nick"], "Age": [20, 21]},
        lambda: {"Name": np.array(["Tom", "Nick"]), "Age": np.array([20, 21])},
    ],
    ids=["series", "dict-of-lists", "dict-of-arrays"],
)
def test_series_and_dict_of_columns_are_tables(tmp_path: Path, table: Any) -> None:
    (tmp_path / "t.md").write_text("{{ recipes.table_recipe('t') }}\n")
    text = varn_folivo.render(tmp_path / "t.md", tmp_path / "out.md", {"t": [table, {}]}).read_text()
    rows = [
        [cell.strip() for cell in line.strip("|").split("|")] for line in text.splitlines() if line.startswith("| ")
    ]
    assert rows == [["Name", "Age"], ["Tom", "20"], ["Nick", "21"]]
