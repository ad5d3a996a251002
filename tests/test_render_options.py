"""A render's options as one value: render()'s keywords folded into it, sent to workers, compared whole by --resume."""

from __future__ import annotations

import dataclasses
import datetime
import json
import pickle
from pathlib import Path
from typing import Any

import docx
import matplotlib
import pandas as pd
import pytest
from docx.oxml.ns import qn

import varn_folivo
from varn_folivo import NumberFormat, RenderOptions
from varn_folivo.metadata import DocumentMeta

matplotlib.use("Agg")

MARCH = datetime.datetime(2024, 3, 31, tzinfo=datetime.timezone.utc)


def figures() -> pd.DataFrame:
    return pd.DataFrame({"Region": ["North"], "Sales": [1234567.5]})


def trend() -> Any:
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots()
    axes.plot([1, 2, 3])
    axes.set_title("Trend")
    return figure


RECIPES = {"figures": [figures, {}], "trend": [trend, {}]}


@pytest.fixture(scope="module")
def template(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("options")
    document = docx.Document()
    document.add_paragraph("{{p recipes.table_recipe('figures') }}")
    document.add_paragraph("{{ recipes.chart_recipe('trend') }}")
    document.save(str(folder / "report.docx"))
    return folder / "report.docx"


ASKED = RenderOptions(
    table_style="Light Shading",
    number_format=NumberFormat(thousands=True),
    captions=True,
    chart_dpi=100,
    meta=DocumentMeta(title="Sales in March", date=MARCH),
)


@pytest.mark.parametrize(
    ("args", "keywords"),
    [
        # The keywords users have always written, table_style by its place too.
        (
            (None, "Light Shading"),
            {
                "number_format": NumberFormat(thousands=True),
                "captions": True,
                "chart_dpi": 100,
                "meta": {"title": "Sales in March"},
                "date": "2024-03-31",
            },
        ),
        ((), {"options": ASKED}),
        # Keywords given besides options win over them.
        (
            (),
            {
                "options": RenderOptions(captions=True, chart_dpi=300),
                "table_style": "Light Shading",
                "number_format": NumberFormat(thousands=True),
                "chart_dpi": 100,
                "meta": {"title": "Sales in March"},
                "date": datetime.date(2024, 3, 31),
            },
        ),
    ],
    ids=["keywords", "options", "options-and-keywords"],
)
def test_keywords_and_options_give_the_same_document(
    template: Path, tmp_path: Path, args: tuple[Any, ...], keywords: dict[str, Any]
) -> None:
    written = varn_folivo.render(template, tmp_path / "report.docx", RECIPES, *args, **keywords)
    expected = varn_folivo.render(template, tmp_path / "expected.docx", RECIPES, options=ASKED)
    assert written.read_bytes() == expected.read_bytes()
    # And they were taken: the style, the numbers, the caption, the title and date.
    document = docx.Document(str(written))
    (table,) = document.tables
    assert table.style.name == "Light Shading"
    assert [cell.text for cell in table.rows[1].cells] == ["North", "1,234,567.5"]
    captions = [p for p in document.paragraphs if p.style.name.lower() == "caption"]
    assert ["".join(text.text or "" for text in p._p.iter(qn("w:t"))) for p in captions] == ["Figure 1: Trend"]
    assert document.core_properties.title == "Sales in March"
    assert document.core_properties.created.replace(tzinfo=None) == MARCH.replace(tzinfo=None)


@pytest.mark.parametrize(
    ("keywords", "expected"),
    [
        ({}, RenderOptions()),
        ({"number_format": None}, RenderOptions()),
        (
            {"pdf_timeout": 30, "pdf_standard": "ua", "lang": "de-CH"},
            RenderOptions(pdf_timeout=30, pdf_standard="ua", lang="de-CH"),
        ),
        ({"meta": {"title": "T", "author": None}}, RenderOptions(meta=DocumentMeta(title="T"))),
        # meta and date each replace only their part of what the options say.
        (
            {"options": RenderOptions(meta=DocumentMeta(title="T", date=MARCH)), "meta": {"author": "A"}},
            RenderOptions(meta=DocumentMeta(author="A", date=MARCH)),
        ),
        (
            {"options": RenderOptions(meta=DocumentMeta(title="T")), "date": "2024-03-31"},
            RenderOptions(meta=DocumentMeta(title="T", date=MARCH)),
        ),
        ({"options": RenderOptions(table_style="Old"), "table_style": None}, RenderOptions(table_style="Old")),
    ],
)
def test_render_keywords_fold_into_one_value(keywords: dict[str, Any], expected: RenderOptions) -> None:
    assert RenderOptions.given(**keywords) == expected


def test_an_unknown_keyword_is_refused_as_python_refuses_one(template: Path, tmp_path: Path) -> None:
    with pytest.raises(TypeError, match="render\\(\\) got an unexpected keyword argument 'caption'"):
        varn_folivo.render(template, tmp_path / "report.docx", RECIPES, caption=True)  # type: ignore[call-arg]
    assert list(tmp_path.iterdir()) == []


def test_options_cross_to_workers_and_resume_compares_what_changes_an_output() -> None:
    options = RenderOptions(
        number_format=NumberFormat(thousands=True, locale="de-CH"),
        pdf_standard="a2b-ua",
        meta=DocumentMeta(title="Q1", date=MARCH),
        pdf_timeout=60,
    )
    assert pickle.loads(pickle.dumps(options)) == options
    compared = options.output_changing()
    # What --resume keeps in the manifest is JSON as it is, and every option but those that change no output.
    assert json.loads(json.dumps(compared)) == compared
    assert set(compared) == {field.name for field in dataclasses.fields(RenderOptions)} - RenderOptions.UNCHANGING
    assert compared["meta"]["date"] == "2024-03-31T00:00:00+00:00"
    assert compared["number_format"] == {"thousands": True, "locale": "de-CH"}
    assert RenderOptions(pdf_timeout=5).output_changing() == RenderOptions().output_changing()
