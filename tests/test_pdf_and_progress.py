"""The progress line of long renders, and the progress callback."""

from __future__ import annotations

import re
from pathlib import Path

import varn_folivo
from varn_folivo.progress import Progress

from helpers import run_folivo, run_in_terminal


def test_progress_callback_counts_recipes_and_charts(tmp_path: Path) -> None:
    import matplotlib.pyplot as plt

    def chart() -> object:
        figure, axes = plt.subplots(figsize=(1, 1), dpi=30)
        return figure

    (tmp_path / "t.md").write_text(
        "{% for i in range(3) %}{{ recipes.text_recipe('n') }}{{ recipes.chart_recipe('c') }}{% endfor %}\n"
    )
    seen: list[tuple[int, int, str]] = []
    elapsed: list[float] = []

    def callback(progress: Progress) -> None:
        seen.append((progress.recipes_run, progress.charts_saved, progress.method))
        elapsed.append(progress.elapsed)

    varn_folivo.render(
        tmp_path / "t.md", tmp_path / "o.md", {"n": [lambda: 1, {}], "c": [chart, {}]}, progress=callback
    )
    assert seen == [
        (1, 0, "text_recipe"),
        (2, 1, "chart_recipe"),
        (3, 1, "text_recipe"),
        (4, 2, "chart_recipe"),
        (5, 2, "text_recipe"),
        (6, 3, "chart_recipe"),
    ]
    # The time since the render began, which only grows.
    assert elapsed == sorted(elapsed) and 0 < elapsed[0] < 60


SLOW_RECIPES = """
import time
def slow():
    time.sleep(0.05)
    return "x"
recipes = {"slow": [slow, {}]}
"""


def test_progress_line_on_a_terminal(workdir: Path) -> None:
    (workdir / "recipes.py").write_text(SLOW_RECIPES)
    (workdir / "t.md").write_text("{% for i in range(30) %}{{ recipes.text_recipe('slow') }}{% endfor %}\n")
    status, stdout, terminal = run_in_terminal(["t.md", "out.md", "--recipes", "recipes.py"], workdir)
    assert status == 0
    assert stdout.strip() == "out.md"
    counts = [int(n) for n in re.findall(r"rendering t.md: (\d+) recipes run, 0 charts saved \[00:0\d\]", terminal)]
    assert counts == sorted(counts) and counts[-1] >= 10, terminal
    assert terminal.endswith("\r"), "the line is cleared when the render ends"

    quiet_status, quiet_stdout, quiet_terminal = run_in_terminal(
        ["t.md", "out.md", "--recipes", "recipes.py", "-q"], workdir
    )
    assert quiet_status == 0 and quiet_stdout == "" and quiet_terminal == ""


def test_no_progress_line_off_a_terminal(workdir: Path) -> None:
    (workdir / "recipes.py").write_text(SLOW_RECIPES)
    (workdir / "t.md").write_text("{{ recipes.text_recipe('slow') }}\n")
    result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", cwd=workdir)
    assert result.returncode == 0 and result.stderr == ""
