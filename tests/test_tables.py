"""Word and Markdown tables as a reader gets them: the same texts, the template's
style, a repeating header, numbers aligned right, rows as tall as their text,
the table as wide as the text column."""

from __future__ import annotations

import datetime
import re
from pathlib import Path
from typing import Any

import docx
import pandas as pd
import pytest
from docx.oxml.ns import qn

import varn_folivo
from varn_folivo.errors import TemplateError
from varn_folivo.tables import NumberFormat


def measurements() -> pd.DataFrame:
    return pd.DataFrame(
        {
            "Sensor": ["alpha", "beta"],
            "Pressure": [1007.9110640218645, 1019.0],
            "Count": [3, 12],
            "Ratio": [0.123456, None],
        }
    )


def styled() -> Any:
    return measurements().style.format(precision=2).format("{:.1%}", subset=["Ratio"], na_rep="").hide(axis="index")


def render_both(tmp_path: Path, recipe: Any, **options: Any) -> tuple[list[list[str]], Any]:
    recipes = {"t": [recipe, {}]}
    (tmp_path / "t.md").write_text("{{ recipes.table_recipe('t') }}\n")
    markdown = varn_folivo.render(tmp_path / "t.md", tmp_path / "t_out.md", recipes, **options).read_text()
    rows = [
        [cell.strip() for cell in line.strip("|").split("|")]
        for line in markdown.splitlines()
        if line.startswith("|") and not line.startswith("|:") and not line.startswith("|-")
    ]
    template = docx.Document()
    template.add_paragraph("{{p recipes.table_recipe('t') }}")
    template.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "t_out.docx", recipes, **options)
    (table,) = docx.Document(str(output)).tables
    return rows, table


def word_rows(table: Any) -> list[list[str]]:
    return [[cell.text for cell in row.cells] for row in table.rows]


@pytest.mark.parametrize(
    ("recipe", "expected"),
    [
        (
            measurements,
            [
                ["Sensor", "Pressure", "Count", "Ratio"],
                ["alpha", "1007.911064", "3", "0.123456"],
                ["beta", "1019.000000", "12", ""],
            ],
        ),
        (
            styled,
            [
                ["Sensor", "Pressure", "Count", "Ratio"],
                ["alpha", "1007.91", "3", "12.3%"],
                ["beta", "1019.00", "12", ""],
            ],
        ),
        (
            lambda: measurements().style.format(thousands=",", precision=1),
            [
                ["Sensor", "Pressure", "Count", "Ratio"],
                ["alpha", "1,007.9", "3", "0.1"],
                ["beta", "1,019.0", "12", "nan"],
            ],
        ),
    ],
    ids=["dataframe", "styler-formats-and-hides-index", "styler-thousands"],
)
def test_same_texts_in_word_and_markdown(tmp_path: Path, recipe: Any, expected: list[list[str]]) -> None:
    markdown_rows, table = render_both(tmp_path, recipe)
    assert markdown_rows == expected
    assert word_rows(table) == expected


@pytest.mark.parametrize(
    ("values", "shown", "options"),
    [
        ([2023, 2478, 31], ["2023", "2478", "31"], {}),
        ([26256.2, 1264.01, 31264.0], ["26256.20", "1264.01", "31264.00"], {}),
        ([1234567.891, 0.5, 2.0], ["1234567.891", "0.500", "2.000"], {}),
        ([0.00012345, 0.5, 12.0], ["0.000123", "0.500000", "12.000000"], {}),
        ([1.5e15, 2.0, 3.0], ["1.5e+15", "2", "3"], {}),
        ([-0.00397959, 0.5, 1.25], ["-0.00398", "0.50000", "1.25000"], {}),
        (pd.to_datetime(["2023-06-01", "2023-06-02", None]), ["2023-06-01", "2023-06-02", ""], {}),
        (
            pd.to_datetime(["2023-06-01 10:00", "2023-06-02 00:00", "2023-06-03 23:59"], format="ISO8601"),
            ["2023-06-01 10:00:00", "2023-06-02 00:00:00", "2023-06-03 23:59:00"],
            {},
        ),
        (
            pd.to_datetime(["2023-06-01 10:00:00.5", "2023-06-02", "2023-06-03"], format="ISO8601"),
            ["2023-06-01 10:00:00.500000", "2023-06-02 00:00:00.000000", "2023-06-03 00:00:00.000000"],
            {},
        ),
        ([1234567, 2023, None], ["1,234,567", "2,023", ""], {"number_format": NumberFormat(thousands=True)}),
        ([1234.5, 26256.25, None], ["1,234.50", "26,256.25", ""], {"number_format": NumberFormat(thousands=True)}),
    ],
    ids=[
        "integers",
        "decimals-line-up",
        "money-no-exponent",
        "small-no-exponent",
        "huge-exponent",
        "negative-ratio",
        "dates-at-midnight",
        "times-without-fraction",
        "times-with-fraction",
        "thousands-integers",
        "thousands-floats",
    ],
)
def test_formats_a_reader_expects(tmp_path: Path, values: Any, shown: list[str], options: dict[str, Any]) -> None:
    markdown_rows, table = render_both(tmp_path, lambda: pd.DataFrame({"Value": values}), **options)
    assert [row[0] for row in markdown_rows] == ["Value", *shown]
    assert [row[0] for row in word_rows(table)] == ["Value", *shown]


def test_word_table_look(tmp_path: Path) -> None:
    _, table = render_both(tmp_path, measurements)
    properties = table._tbl.tblPr
    assert properties.find(qn("w:tblStyle")).get(qn("w:val")) == "TableGrid"
    header = table.rows[0]._tr
    assert header.find(f"{qn('w:trPr')}/{qn('w:tblHeader')}") is not None
    # Number columns right-aligned, their headers too; text columns left.
    alignments = [[cell.paragraphs[0].alignment is not None for cell in row.cells] for row in table.rows]
    assert alignments == [[False, True, True, True]] * 3
    assert all(run.bold for run in table.rows[0].cells[0].paragraphs[0].runs)
    # No paragraph spacing inside the cells.
    spacing = table.rows[1].cells[0].paragraphs[0]._p.pPr.find(qn("w:spacing"))
    assert (spacing.get(qn("w:before")), spacing.get(qn("w:after"))) == ("0", "0")
    # As wide as its text (it needs less than half the text column), the columns adding up to it.
    section = docx.Document(str(tmp_path / "t_out.docx")).sections[0]
    text_twips = (section.page_width - section.left_margin - section.right_margin) // 635
    grid = [int(column.get(qn("w:w"))) for column in table._tbl.tblGrid.iter(qn("w:gridCol"))]
    assert int(properties.find(qn("w:tblW")).get(qn("w:w"))) == sum(grid) < text_twips / 2 and len(grid) == 4


def test_named_table_style_and_plain_borders(tmp_path: Path) -> None:
    _, table = render_both(tmp_path, measurements, table_style="Light Shading")
    assert table._tbl.tblPr.find(qn("w:tblStyle")).get(qn("w:val")) == "LightShading"
    with pytest.raises(TemplateError, match="table style 'No Such Style' is not in the template"):
        render_both(tmp_path, measurements, table_style="No Such Style")

    # A template without "Table Grid" gets borders drawn on the table itself.
    template = docx.Document()
    styles = template.styles.element
    for style in list(styles):
        if style.get(qn("w:styleId")) == "TableGrid":
            styles.remove(style)
    template.add_paragraph("{{p recipes.table_recipe('t') }}")
    template.save(str(tmp_path / "plain.docx"))
    output = varn_folivo.render(tmp_path / "plain.docx", tmp_path / "plain_out.docx", {"t": [measurements, {}]})
    (table,) = docx.Document(str(output)).tables
    assert table._tbl.tblPr.find(qn("w:tblStyle")) is None
    assert table._tbl.tblPr.find(qn("w:tblBorders")) is not None


def test_cell_text_is_escaped_and_cleaned(tmp_path: Path) -> None:
    rows = [["Name", "Note"], ["<b>&amp;</b>", 'bell\x07 and tab\tand "quotes"']]
    _, table = render_both(tmp_path, lambda: rows)
    assert word_rows(table)[1] == ["<b>&amp;</b>", 'bell and tab\tand "quotes"']


def test_markdown_alignment_follows_the_numbers(tmp_path: Path) -> None:
    (tmp_path / "t.md").write_text("{{ recipes.table_recipe('t') }}\n")
    text = varn_folivo.render(tmp_path / "t.md", tmp_path / "o.md", {"t": [measurements, {}]}).read_text()
    (separator,) = [line for line in text.splitlines() if re.match(r"^\|[:-]", line)]
    assert [cell.startswith(":") for cell in separator.strip("|").split("|")] == [True, False, False, False]


@pytest.mark.parametrize(
    ("frame", "rows"),
    [
        (lambda: pd.DataFrame({"Units": [3, 1, 2]}).sort_values("Units"), [["Units"], ["1"], ["2"], ["3"]]),
        (lambda: pd.DataFrame({"Units": [3, 1, 2]}).iloc[1:], [["Units"], ["1"], ["2"]]),
        (lambda: pd.DataFrame({"Units": [3, 1]}, index=["a", "b"]), [["", "Units"], ["a", "3"], ["b", "1"]]),
        (
            lambda: pd.DataFrame({"Units": [3, 1]}, index=pd.Index([7, 9], name="Id")),
            [["Id", "Units"], ["7", "3"], ["9", "1"]],
        ),
    ],
    ids=["sorted-row-numbers", "filtered-row-numbers", "labels", "named-ids"],
)
def test_an_index_shows_when_it_means_something(tmp_path: Path, frame: Any, rows: list[list[str]]) -> None:
    markdown_rows, table = render_both(tmp_path, frame)
    assert markdown_rows == word_rows(table) == rows


NNBSP = "\u202f"  # the narrow no-break space French groups digits with


@pytest.mark.parametrize(
    ("values", "locale", "thousands", "shown"),
    [
        ([1234567.89, -2.5], "de-CH", True, ["1’234’567.89", "-2.50"]),
        ([1234567.89, -2.5], "de-CH", False, ["1234567.89", "-2.50"]),
        ([1234567.89, -2.5], "fr-FR", True, [f"1{NNBSP}234{NNBSP}567,89", "-2,50"]),
        ([1234567.89, -2.5], "de-DE", True, ["1.234.567,89", "-2,50"]),
        ([12345678, 2024], "en-IN", True, ["1,23,45,678", "2,024"]),
        ([2024, 31], "fr-FR", False, ["2024", "31"]),  # years stay whole unless asked
        ([1.5e15, 2.25], "fr-FR", False, ["1,5e+15", "2,25"]),
        (pd.to_datetime(["2024-03-01", "2024-12-31"]), "de-CH", False, ["01.03.2024", "31.12.2024"]),
        (pd.to_datetime(["2024-03-01", "2024-12-31"]), "fr-FR", False, ["01/03/2024", "31/12/2024"]),
        (pd.to_datetime(["2024-03-01 14:30"]), "de-CH", False, ["01.03.2024 14:30:00"]),
        ([datetime.date(2024, 3, 1)], "en-US", False, ["3/1/2024"]),
        (["text", "1.5"], "de-DE", True, ["text", "1.5"]),  # text is text
    ],
)
def test_a_locale_writes_numbers_and_dates_its_way(values: Any, locale: str, thousands: bool, shown: list[str]) -> None:
    from varn_folivo.tables import table_content

    content = table_content(pd.DataFrame({"Value": values}), NumberFormat(thousands=thousands, locale=locale))
    # Switzerland's apostrophe is typographic (’) or plain (') as the CLDR release has it.
    assert [apostrophe(row[0]) for row in content.rows] == [apostrophe(text) for text in shown]


def apostrophe(text: str) -> str:
    return text.replace("’", "'")


def test_an_unknown_locale_is_refused() -> None:
    from varn_folivo.errors import RenderError

    with pytest.raises(RenderError, match="unknown locale 'xx-QQ': give a language tag such as de-CH or fr-FR"):
        NumberFormat(locale="xx-QQ")


@pytest.mark.parametrize(
    ("locale", "number", "day"),
    [
        ("de-CH", "1'234'567.50", "01.03.2024"),
        ("fr-FR", f"1{NNBSP}234{NNBSP}567,50", "01/03/2024"),
    ],
)
def test_a_locale_in_word_and_in_the_page(tmp_path: Path, locale: str, number: str, day: str) -> None:
    import lxml.html

    def sales() -> pd.DataFrame:
        return pd.DataFrame({"Day": [datetime.date(2024, 3, 1), None], "Revenue": [1234567.5, 0.25]})

    options = {"number_format": NumberFormat(thousands=True, locale=locale)}
    _, table = render_both(tmp_path, sales, **options)
    assert [apostrophe(text) for text in word_rows(table)[1]] == [day, number]
    page = varn_folivo.render(tmp_path / "t.md", tmp_path / "t.html", {"t": [sales, {}]}, **options)
    cells = [cell.text_content() for cell in lxml.html.fromstring(page.read_bytes()).iter("td")]
    assert [apostrophe(text) for text in cells[:2]] == [day, number]
