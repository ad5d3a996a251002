"""HTML pages as a reader's browser shows them: axe-core finds nothing, a wide table scrolls in its own
box, a number or a date never wraps, a chart is whole. Headless Chromium opens each page once."""

from __future__ import annotations

import base64
import datetime
import io
import runpy
from pathlib import Path
from typing import Any, Iterator

import lxml.html
import numpy as np
import pandas as pd
import pytest

import varn_folivo
from varn_folivo.params import bind, declare

from browser import axe_version, axe_violations, chromium
from helpers import REPO

EXAMPLES = REPO / "examples"

WIDE = """---
title: Twelve columns
lang: en
---
# Orders by month

{{ recipes.table_recipe('orders') }}

{{ recipes.chart_recipe('outside') | alt('Revenue rises from 0 to 1') }}
"""


def orders() -> pd.DataFrame:
    """Twelve columns of dates, numbers and ids: wider than the page's text column."""
    days = [datetime.date(2024, 3, 1) + datetime.timedelta(days=7 * n) for n in range(4)]
    frame = pd.DataFrame({"Booked": days, "Shipped": [day + datetime.timedelta(days=3) for day in days]})
    for month in ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug"):
        frame[f"{month} revenue"] = [1234567.89 * (n + 1) for n in range(4)]
    frame["Order"] = ["ORD-2024-0001", "ORD-2024-0002", "ORD-2024-0003", "ORD-2024-0004"]
    frame["Change"] = [-12.5, 3.25, -0.75, 100.0]
    return frame


def outside() -> Any:
    """A chart whose labels reach past its figure: as laid out, they would be cut at its edges."""
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(3, 2), dpi=50)
    axes.plot([0, 1], [0, 1])
    axes.set_ylabel("revenue in thousands of francs", fontsize=22)
    axes.set_xlabel("the months of the year, January to December", fontsize=22)
    return figure


RECIPES = {"orders": [orders, {}], "outside": [outside, {}]}


@pytest.fixture(scope="module")
def pages(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """The two example pages, and a page of a twelve-column table and a chart whose labels reach past it."""
    folder = tmp_path_factory.mktemp("pages")
    example = runpy.run_path(str(EXAMPLES / "recipes.py"))["recipes"]
    clients = runpy.run_path(str(EXAMPLES / "clients" / "recipes.py"))
    values = bind(declare(clients["params"]), {"client": "Acme", "month": "2024-03-01"})
    (folder / "wide.md.j2").write_text(WIDE)
    return {
        "example": varn_folivo.render(EXAMPLES / "report.md.j2", folder / "report.html", example, captions=True),
        "clients": varn_folivo.render(
            EXAMPLES / "clients" / "report.md.j2", folder / "acme.html", clients["recipes"], params=values
        ),
        "wide": varn_folivo.render(folder / "wide.md.j2", folder / "wide.html", RECIPES),
    }


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    with chromium(1000, 800) as opened:
        yield opened


@pytest.mark.parametrize("name", ["example", "clients", "wide"])
def test_axe_core_finds_no_violation(pages: dict[str, Path], browser: Any, name: str) -> None:
    browser.get(pages[name].as_uri())
    found = axe_violations(browser)
    assert tuple(int(part) for part in axe_version(browser).split(".")[:2]) >= (4, 10)
    assert [(violation["id"], [node["target"] for node in violation["nodes"]]) for violation in found] == []
    # What the axe run found on every page: the page is one <main>, every part in a landmark.
    assert len(browser.find_elements("css selector", "main")) == 1


def test_a_wide_table_scrolls_in_its_own_box_and_never_wraps_a_number_or_date(
    pages: dict[str, Path], browser: Any, tmp_path: Path
) -> None:
    browser.get(pages["wide"].as_uri())
    browser.save_screenshot(str(tmp_path / "wide.png"))
    measured = browser.execute_script(
        """
        const box = document.querySelector('.table-box');
        const lines = cell => { const range = document.createRange(); range.selectNodeContents(cell);
            return new Set(Array.from(range.getClientRects()).map(rect => Math.round(rect.top))).size; };
        return {
            page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
            box: [box.scrollWidth, box.clientWidth],
            cells: Array.from(document.querySelectorAll('tbody td')).map(cell => [cell.textContent, lines(cell)]),
        };
        """
    )
    page_width, viewport = measured["page"]
    assert page_width <= viewport, "the page itself scrolls sideways"
    scrolled, shown = measured["box"]
    assert scrolled > shown, "the table does not scroll in its box"
    wrapped = [text for text, lines in measured["cells"] if lines != 1]
    assert wrapped == []
    assert ["2024-03-01", 1] in measured["cells"] and ["1234567.890000", 1] not in measured["cells"]


def _png_edges_are_blank(png: bytes) -> bool:
    """Whether nothing is drawn on the outermost pixels: the drawing stands whole inside the picture."""
    import matplotlib.image

    pixels = np.asarray(matplotlib.image.imread(io.BytesIO(png), format="png"))[..., :3]
    edges = np.concatenate([pixels[0], pixels[-1], pixels[:, 0], pixels[:, -1]])
    return bool((edges > 0.95).all())


def test_a_chart_whose_labels_reach_past_its_figure_is_placed_whole(pages: dict[str, Path], tmp_path: Path) -> None:
    import zipfile

    import docx

    image = lxml.html.fromstring(pages["wide"].read_bytes()).find(".//img")
    assert _png_edges_are_blank(base64.b64decode(image.get("src").partition(";base64,")[2]))
    template = tmp_path / "t.docx"
    document = docx.Document()
    document.add_paragraph("{{ recipes.chart_recipe('outside') }}")
    document.save(str(template))
    # Saved at the resolution asked for, whole at each.
    sizes = []
    for dpi in (100, 200):
        written = varn_folivo.render(template, tmp_path / f"c{dpi}.docx", RECIPES, chart_dpi=dpi)
        with zipfile.ZipFile(written) as package:
            (png,) = [package.read(name) for name in package.namelist() if name.endswith(".png")]
        assert _png_edges_are_blank(png)
        import matplotlib.image

        sizes.append(np.asarray(matplotlib.image.imread(io.BytesIO(png), format="png")).shape[1])
    assert sizes[1] == pytest.approx(2 * sizes[0], rel=0.05)  # text is measured at each resolution
