"""Cacheable recipes: once per distinct call in a render, and across renders with --cache."""

from __future__ import annotations

import re
from pathlib import Path

import matplotlib.pyplot as plt
import pytest
from matplotlib.figure import Figure

import varn_folivo
from varn_folivo.cache import RecipeCache, StoredChart, cacheable

from helpers import run_folivo

RECIPES = """
from pathlib import Path
import matplotlib.pyplot as plt
import pandas as pd
from varn_folivo.cache import cacheable
from varn_folivo.params import param

def counted(name):
    with open("runs.log", "a") as log:
        log.write(name + "\\n")

@cacheable(inputs=["data/{region}.csv"])
def sales(region, month):
    counted("sales")
    frame = pd.read_csv(f"data/{region}.csv")
    return frame[frame.month == month]

@cacheable
def trend(region):
    counted("trend")
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    axes.set_title(f"Trend in {region}")
    return figure

def plain(region):
    counted("plain")
    return region.upper()

params = {"region": "north", "month": 1}
recipes = {
    "sales": [sales, {"region": param("region"), "month": param("month")}],
    "trend": [trend, {"region": param("region")}],
    "plain": [plain, {"region": param("region")}],
}
"""

TEMPLATE = """{{ recipes.table_recipe('sales') }}
{{ recipes.chart_recipe('trend') }} {{ recipes.chart_recipe('trend') }}
{{ recipes.text_recipe('plain') }} {{ recipes.text_recipe('plain') }}
"""


@pytest.fixture
def project(workdir: Path) -> Path:
    (workdir / "recipes.py").write_text(RECIPES)
    (workdir / "t.md").write_text(TEMPLATE)
    (workdir / "data").mkdir()
    (workdir / "data" / "north.csv").write_text("month,amount\n1,10\n2,20\n")
    (workdir / "data" / "south.csv").write_text("month,amount\n1,30\n")
    return workdir


def runs(project: Path) -> list[str]:
    log = project / "runs.log"
    runs = log.read_text().split() if log.exists() else []
    log.unlink(missing_ok=True)
    return runs


def render(project: Path, *args: str) -> str:
    result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", *args, cwd=project)
    assert result.returncode == 0, result.stderr
    return (project / "out.md").read_text()


def test_within_a_render_each_distinct_call_runs_once(project: Path) -> None:
    text = render(project)
    assert runs(project) == ["sales", "trend", "plain", "plain"]
    # The stored chart keeps its title (the alternative text) and its picture.
    assert re.findall(r"!\[(.*?)\]\((.*?)\)", text) == [
        ("Trend in north", "out_files/trend-1.png"),
        ("Trend in north", "out_files/trend-2.png"),
    ]
    first = (project / "out_files" / "trend-1.png").read_bytes()
    assert (project / "out_files" / "trend-2.png").read_bytes() == first
    assert "|       1 |       10 |" in text and "20 |" not in text
    # The same picture as the chart saved by the store itself, at the render's resolution.
    (project / "recipes.py").write_text(RECIPES.replace("@cacheable\ndef trend", "def trend"))
    render(project)
    assert (project / "out_files" / "trend-1.png").read_bytes() == first


def test_across_renders_with_a_cache_folder(project: Path) -> None:
    first = render(project, "--cache", "cache")
    assert runs(project) == ["sales", "trend", "plain", "plain"]
    assert render(project, "--cache", "cache") == first
    assert runs(project) == ["plain", "plain"]
    # Another parameter is another key; so is another content of a declared input.
    render(project, "--cache", "cache", "-P", "month=2")
    assert runs(project) == ["sales", "plain", "plain"]
    (project / "data" / "north.csv").write_text("month,amount\n1,11\n")
    assert "11" in render(project, "--cache", "cache")
    assert runs(project) == ["sales", "plain", "plain"]
    # The recipe's own source is part of the key.
    (project / "recipes.py").write_text(RECIPES.replace("axes.plot([1, 3, 2])", "axes.plot([1, 2, 3])"))
    render(project, "--cache", "cache")
    assert runs(project) == ["trend", "plain", "plain"]
    render(project, "--cache", "cache", "--refresh")
    assert runs(project) == ["sales", "trend", "plain", "plain"]
    render(project, "--cache", "cache")
    assert runs(project) == ["plain", "plain"]
    assert not list((project / "cache").rglob("*.part"))


def test_a_failing_recipe_is_not_cached(tmp_path: Path) -> None:
    # The recipe counts its calls in a file: a counter it holds would be part of its key.
    log = tmp_path / "calls.log"

    @cacheable
    def flaky(n: int) -> str:
        with open(log, "a") as stream:
            stream.write(f"{n}\n")
        if log.read_text().count("\n") == 1:
            raise ConnectionError("database unreachable")
        return f"n={n}"

    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('f') }}\n")
    recipes = {"f": [flaky, {"n": 1}]}
    with pytest.raises(varn_folivo.errors.RecipeError, match="recipe 'f' .* failed: ConnectionError"):
        varn_folivo.render(tmp_path / "t.md", tmp_path / "o.md", recipes, cache=tmp_path / "cache")
    varn_folivo.render(tmp_path / "t.md", tmp_path / "o.md", recipes, cache=tmp_path / "cache")
    varn_folivo.render(tmp_path / "t.md", tmp_path / "o.md", recipes, cache=tmp_path / "cache")
    assert log.read_text().split() == ["1", "1"] and (tmp_path / "o.md").read_text() == "n=1\n"
    assert flaky(2) == "n=2"  # called directly, the recipe is itself


def test_stored_chart_is_a_figure_the_store_can_save_and_close(tmp_path: Path) -> None:
    from varn_folivo.template_store import chart_title

    made = []

    def chart() -> plt.Figure:
        figure, axes = plt.subplots(figsize=(1, 1), dpi=30)
        axes.set_title("Sales")
        made.append(figure)
        return figure

    cache = RecipeCache()
    stored = cache.call(chart, cacheable(chart).__varn_folivo_cacheable__, {})
    assert isinstance(stored, StoredChart) and chart_title(stored) == "Sales"
    stored.savefig(tmp_path / "a.png")
    plt.close(stored)
    assert (tmp_path / "a.png").read_bytes().startswith(b"\x89PNG")
    assert not plt.fignum_exists(made[0].number)  # the recipe's own figure is closed once drawn


def _labelled(laid_out: bool) -> Figure:
    """A chart whose label reaches past its figure; `laid_out`: its recipe asks for the figure as laid out."""
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    axes.set_ylabel("a label much longer than the figure is tall")
    if laid_out:
        figure.tight_bbox = False  # type: ignore[attr-defined]
    return figure


@pytest.mark.parametrize("laid_out", [True, False], ids=["laid-out", "whole"])
def test_a_cached_chart_is_saved_as_the_render_saves_it(tmp_path: Path, laid_out: bool) -> None:
    """The cache saves a chart as the store does: at the render's resolution, whole unless its recipe opted out."""
    import matplotlib.image

    def uncached(laid_out: bool) -> Figure:
        return _labelled(laid_out)

    def cached(laid_out: bool) -> Figure:
        return _labelled(laid_out)

    (tmp_path / "t.md").write_text("{{ recipes.chart_recipe('c') }}\n")
    pictures = []
    for name, chart in [("uncached", uncached), ("cached", cacheable(cached))]:
        recipes = {"c": [chart, {"laid_out": laid_out}]}
        varn_folivo.render(tmp_path / "t.md", tmp_path / f"{name}.md", recipes, chart_dpi=100)
        pictures.append((tmp_path / f"{name}_files" / "c-1.png").read_bytes())
    assert pictures[0] == pictures[1]
    height, width = matplotlib.image.imread(tmp_path / "cached_files" / "c-1.png").shape[:2]
    # As laid out: the figure's own 2 by 1.5 inches at 100 dpi; whole: wider, the label inside.
    assert (height, width) == (150, 200) if laid_out else width > 200
