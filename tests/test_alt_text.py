"""Alternative text of charts, from the template, the recipe or the chart itself,
read back from the Word document and from pandoc's reading of the Markdown."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import docx
import matplotlib
import pytest
from docx.oxml.ns import qn

import varn_folivo
from varn_folivo.cache.entries import decode, encode
from varn_folivo.errors import RecipeWarning, TemplateError

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402

from helpers import pandoc_json  # noqa: E402


def chart(title: str = "", xlabel: str = "", ylabel: str = "", alt: Any = None) -> Any:
    figure, axes = plt.subplots(figsize=(2, 1), dpi=30)
    axes.plot([1, 3, 2])
    axes.set(title=title, xlabel=xlabel, ylabel=ylabel)
    if alt is not None:
        figure.alt_text = alt
    return figure


def registry(**chart_options: Any) -> dict[str, Any]:
    return {"chart": [chart, chart_options], "sum": [lambda: 7, {}]}


def write_template(folder: Path, kind: str, tag: str) -> Path:
    if kind == "md":
        path = folder / "t.md.j2"
        path.write_text(f"# Report\n\n{tag}\n", encoding="utf-8")
        return path
    document = docx.Document()
    document.add_heading("Report", 1)
    document.add_paragraph(tag)
    path = folder / "t.docx"
    document.save(str(path))
    return path


def pandoc_images(path: Path) -> list[tuple[str, str]]:
    """(alternative text, shown text) of each image, as pandoc reads the Markdown."""
    document = pandoc_json(path, "markdown-smart")
    found = []

    def walk(node: Any) -> None:
        if isinstance(node, dict):
            if node.get("t") == "Image":
                (_, _, attributes), inlines, _ = node["c"]
                shown = "".join(
                    item["c"] if item["t"] == "Str" else " " for item in inlines if item["t"] in ("Str", "Space")
                )
                found.append((dict(attributes).get("alt", shown), shown))
                assert all(item["t"] in ("Str", "Space") for item in inlines), inlines  # no markup from data
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    walk(document["blocks"])
    return found


def rendered_alt(tmp_path: Path, kind: str, tag: str, recipes: dict[str, Any]) -> list[tuple[str, str]]:
    """(alternative text, caption or shown text) of each chart of the rendered document."""
    template = write_template(tmp_path, kind, tag)
    output = varn_folivo.render(template, tmp_path / "out" / f"t.{kind}", recipes)
    if kind == "md":
        return pandoc_images(output)
    document = docx.Document(str(output))
    pictures = [(p.get("descr", ""), "") for p in document.element.body.iter(qn("wp:docPr"))]
    # The number stands in a field, which python-docx's paragraph text leaves out.
    captions = [
        "".join(t.text or "" for t in p._p.iter(qn("w:t"))) for p in document.paragraphs if p.style.name == "Caption"
    ]
    return [(alt, caption) for (alt, _), caption in zip(pictures, captions + [""] * len(pictures))]


SOURCES = [
    # The template's text wins over the recipe's, which wins over the title and labels.
    pytest.param(
        "{{ recipes.chart_recipe('chart') | alt('North leads, South falls') }}",
        {"title": "Sales", "alt": "From the recipe"},
        "North leads, South falls",
        id="template",
    ),
    pytest.param(
        "{{ recipes.chart_recipe('chart') }}",
        {"title": "Sales", "alt": "From the recipe"},
        "From the recipe",
        id="recipe",
    ),
    pytest.param(
        "{{ recipes.chart_recipe('chart') }}",
        {"title": "Sales by month", "xlabel": "month", "ylabel": "revenue (EUR)"},
        "Sales by month. X axis: month. Y axis: revenue (EUR)",
        id="title-and-labels",
    ),
    pytest.param("{{ recipes.chart_recipe('chart') }}", {"ylabel": "revenue"}, "Y axis: revenue", id="label-only"),
    pytest.param("{{ recipes.chart_recipe('chart') }}", {"alt": "  \n"}, "", id="blank-recipe-text-is-none"),
]


@pytest.mark.parametrize("kind", ["docx", "md"])
@pytest.mark.parametrize(("tag", "options", "expected"), SOURCES)
def test_alt_text_comes_from_template_else_recipe_else_title_and_labels(
    tmp_path: Path, kind: str, tag: str, options: dict[str, Any], expected: str
) -> None:
    ((alt, _),) = rendered_alt(tmp_path, kind, tag, registry(**options))
    assert alt == expected


@pytest.mark.parametrize("kind", ["docx", "md"])
@pytest.mark.parametrize(
    "filters", ["| alt('Sales rise every month') | caption", "| caption | alt('Sales rise every month')"]
)
def test_alt_and_caption_combine_in_either_order(tmp_path: Path, kind: str, filters: str) -> None:
    tag = "{{ recipes.chart_recipe('chart') " + filters + " }}"
    ((alt, caption),) = rendered_alt(tmp_path, kind, tag, registry(title="Sales", ylabel="EUR"))
    # The caption is the chart's title; the alternative text is the template's.
    assert alt == "Sales rise every month"
    assert caption == "Figure 1: Sales"


HOSTILE = 'North [leads](javascript:x) <b>"South"</b>\n# not a heading \\ `code` *em*'


@pytest.mark.parametrize("caption", ["", "| caption"])
def test_markdown_alt_text_from_data_stays_text(tmp_path: Path, caption: str) -> None:
    tag = "{{ recipes.chart_recipe('chart') " + caption + " }}"
    ((alt, _),) = rendered_alt(tmp_path, "md", tag, registry(alt=HOSTILE))
    assert alt == " ".join(HOSTILE.split())


@pytest.mark.parametrize(
    "tag",
    ["{{ recipes.chart_recipe('chart') }}", "{{ recipes.chart_recipe('chart') | alt(recipes.text_recipe('odd')) }}"],
)
def test_word_alt_text_from_data_keeps_its_characters(tmp_path: Path, tag: str) -> None:
    recipes = {**registry(alt=HOSTILE + "\x01"), "odd": [lambda: HOSTILE + "\x01", {}]}
    with pytest.warns(RecipeWarning, match=r"cannot hold \(U\+0001\): they are dropped"):
        ((alt, _),) = rendered_alt(tmp_path, "docx", tag, recipes)
    # Characters XML cannot hold are dropped, with a warning; the rest stays as written.
    assert alt == " ".join(HOSTILE.split())


@pytest.mark.parametrize("kind", ["docx", "md"])
@pytest.mark.parametrize(
    ("tag", "message"),
    [
        ("{{ recipes.text_recipe('sum') | alt('Seven') }}", "alt applies to what chart_recipe places, not to int"),
        ("{{ recipes.chart_recipe('chart') | alt('  ') }}", "alt needs the text a reader hears"),
    ],
)
def test_alt_misused_names_its_place(tmp_path: Path, kind: str, tag: str, message: str) -> None:
    template = write_template(tmp_path, kind, tag)
    with pytest.raises(TemplateError, match=message) as raised:
        varn_folivo.render(template, tmp_path / "out" / f"t.{kind}", registry())
    assert "t." in str(raised.value)  # the template's place
    assert not (tmp_path / "out" / f"t.{kind}").exists()


@pytest.mark.parametrize(
    ("options", "expected"),
    [({"alt": "From the recipe"}, "From the recipe"), ({"title": "T", "xlabel": "x"}, "T. X axis: x")],
)
def test_a_cached_chart_keeps_its_alt_text(options: dict[str, Any], expected: str) -> None:
    from varn_folivo.alt_text import chart_alt_text

    entry = encode(chart(**options))
    assert entry is not None
    _, stored = decode(entry.to_bytes("k" * 64), "k" * 64)
    assert chart_alt_text(stored) == expected
