"""Word pages that fit: every recipe table and chart sized to the place it ends
up in, numbers that never break, formats a reader expects."""

from __future__ import annotations

import re
import subprocess
import zipfile
from pathlib import Path
from typing import Any

import docx
import pandas as pd
import pytest
from docx.enum.section import WD_ORIENT, WD_SECTION
from docx.shared import Mm
from lxml import etree

import varn_folivo

from helpers import converts, run_folivo

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
WP = "{http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing}"
TWIPS_PER_MM = 1440 / 25.4
EMU_PER_TWIP = 635
CELL_MARGINS = 2 * 108


def wide() -> pd.DataFrame:
    """Eleven columns of dates, money and ratios: they fit a landscape page, not a portrait one."""
    data: dict[str, Any] = {"Date": pd.date_range("2023-06-01", periods=4, freq="D")}
    for i in range(9):
        data[f"Cost {i} (€)"] = [1234.5 * (i + 1), 26256.2, 1264.01, 31264.0]
    data["Ratio"] = [-0.00397959, 0.5, 1.25, 0.1]
    return pd.DataFrame(data)


def key_values() -> list[list[str]]:
    return [["Key", "Value"], ["Region", "North"], ["Total", "2478"]]


def chart() -> Any:
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(8, 4), dpi=40)
    axes.plot([0, 1], [1, 0])
    figure.tight_bbox = False  # the picture is the figure as laid out: 8 by 4 inches
    return figure


RECIPES: dict[str, list[Any]] = {"wide": [wide, {}], "kv": [key_values, {}], "chart": [chart, {}]}
WIDE, CHART = "{{p recipes.table_recipe('wide') }}", "{{ recipes.chart_recipe('chart') }}"


def page(section: Any, width: float, height: float, landscape: bool = False) -> None:
    section.orientation = WD_ORIENT.LANDSCAPE if landscape else WD_ORIENT.PORTRAIT
    section.page_width, section.page_height = Mm(width), Mm(height)
    section.left_margin, section.right_margin = Mm(20), Mm(30)


def layout_template(path: Path) -> dict[str, int]:
    """A template with a wide table and a chart in each kind of place; the width of each place in twips."""
    document = docx.Document()
    page(document.sections[0], 210, 297)
    text = round((210 - 50) * TWIPS_PER_MM)
    places = {"first section": text}
    document.add_paragraph("First section")
    document.add_paragraph(WIDE)
    document.add_paragraph(CHART)
    outer = document.add_table(rows=1, cols=2)
    outer.style = document.styles["Table Grid"]
    outer.columns[0].width = outer.rows[0].cells[0].width = Mm(100)
    outer.columns[1].width = outer.rows[0].cells[1].width = Mm(60)
    outer.cell(0, 0).paragraphs[0].text = WIDE
    places["cell"] = round(Mm(100).twips) - CELL_MARGINS
    inner = outer.cell(0, 1).add_table(rows=1, cols=1)
    inner.columns[0].width = inner.rows[0].cells[0].width = Mm(50)
    inner.cell(0, 0).paragraphs[0].text = WIDE
    places["cell of a cell"] = round(Mm(50).twips) - CELL_MARGINS

    page(document.add_section(WD_SECTION.NEW_PAGE), 297, 210, landscape=True)
    document.add_paragraph(WIDE)
    document.add_paragraph(CHART)
    places["landscape section"] = round((297 - 50) * TWIPS_PER_MM)
    page(document.add_section(WD_SECTION.NEW_PAGE), 210, 297)
    document.add_paragraph(WIDE)
    places["portrait after landscape"] = text
    columns = document.add_section(WD_SECTION.NEW_PAGE)
    page(columns, 210, 297)
    cols = columns._sectPr.find(W + "cols")
    cols.set(W + "num", "2")
    cols.set(W + "space", "720")
    document.add_paragraph(WIDE)
    document.add_paragraph(CHART)
    places["one column"] = (text - 720) // 2
    header = document.sections[0].header
    header.paragraphs[0].text = WIDE
    places["header"] = text
    document.save(str(path))
    return places


def tables(root: Any) -> list[tuple[int, Any]]:
    """Each recipe table's grid width, in document order (not counting nested ones twice)."""
    found = []
    for table in root.iter(W + "tbl"):
        caption = table.find(f"{W}tblPr/{W}tblCaption")
        if caption is not None and caption.get(W + "val", "").startswith("custom_recipe_table_"):
            found.append((sum(int(column.get(W + "w")) for column in table.find(W + "tblGrid")), table))
    return found


def test_tables_and_charts_take_the_width_of_their_place(tmp_path: Path) -> None:
    places = layout_template(tmp_path / "t.docx")
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", RECIPES)
    with zipfile.ZipFile(output) as archive:
        body = etree.fromstring(archive.read("word/document.xml"))
        header = etree.fromstring(archive.read("word/header1.xml"))
    widths = [width for width, _ in tables(body)]
    expected = [
        "first section",
        "cell",
        "cell of a cell",
        "landscape section",
        "portrait after landscape",
        "one column",
    ]
    assert len(widths) == len(expected)
    for place, width in zip(expected, widths):
        assert abs(width - places[place]) <= 0.01 * places[place], (place, width, places[place])
    ((header_width, _),) = tables(header)
    assert abs(header_width - places["header"]) <= 0.01 * places["header"]
    charts = [int(extent.get("cx")) // EMU_PER_TWIP for extent in body.iter(WP + "extent")]
    for place, width in zip(["first section", "landscape section", "one column"], charts):
        assert width <= min(places[place], 180 * TWIPS_PER_MM) + 1, (place, width)
    # 180 mm at most, the aspect ratio kept (8 by 4 inches).
    assert charts[1] == pytest.approx(180 * TWIPS_PER_MM, abs=2)
    heights = [int(extent.get("cy")) for extent in body.iter(WP + "extent")]
    assert heights[0] * 2 == pytest.approx(charts[0] * EMU_PER_TWIP, rel=0.001)


def test_a_compact_table_stays_compact(tmp_path: Path) -> None:
    document = docx.Document()
    document.add_paragraph("{{p recipes.table_recipe('kv') }}")
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", RECIPES)
    with zipfile.ZipFile(output) as archive:
        ((width, table),) = tables(etree.fromstring(archive.read("word/document.xml")))
    assert width < 0.4 * 9026  # far narrower than the text column
    rows = table.findall(W + "tr")
    assert all(row.find(f"{W}trPr/{W}cantSplit") is not None for row in rows)
    assert rows[0].find(f"{W}trPr/{W}tblHeader") is not None


@converts
def test_numbers_dates_and_headers_never_break_in_the_pdf(tmp_path: Path) -> None:
    document = docx.Document()
    page(document.sections[0], 297, 210, landscape=True)
    document.add_paragraph(WIDE)
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.pdf", RECIPES)
    text = subprocess.run(["pdftotext", "-layout", str(output), "-"], capture_output=True, text=True, check=True).stdout
    words = set(re.findall(r"\S+", text))
    numbers = {"1234.50", "11110.50", "26256.20", "1264.01", "31264.00", "-0.00398", "0.50000", "1.25000"}
    assert numbers | {"2023-06-01", "2023-06-04"} <= words
    # Header words whole, wrapped between words at most.
    assert {"Cost", "8", "(€)", "Ratio", "Date"} <= words


def many_columns(count: int) -> pd.DataFrame:
    """A date, a product and money in `count` columns in all, as a monthly detail table has them."""
    data: dict[str, Any] = {
        "Date": pd.date_range("2024-03-01", periods=6),
        "Product": ["Widget", "Gadget", "Sprocket"] * 2,
    }
    for i in range(count - 2):
        data[f"Amount {i}"] = [1259037.25 + 1000.5 * i + j for j in range(6)]
    return pd.DataFrame(data)


def columns_template(path: Path, landscape: bool = False) -> Path:
    document = docx.Document()
    page(document.sections[0], 297, 210, landscape=True) if landscape else page(document.sections[0], 210, 297)
    document.add_paragraph("{{p recipes.table_recipe('detail') }}")
    document.save(str(path))
    return path


SHRINKS = r"its {count} columns fit their place at (\d+(?:\.5)?) pt, not at the template's 11 pt"


@pytest.mark.parametrize(
    ("count", "message", "size"),
    [
        (4, None, None),
        (10, SHRINKS, None),
        (30, r"its {count} columns do not fit their place even at (7) pt, .*: its widest numbers and words break", 7),
    ],
    ids=["fits", "shrinks", "breaks-at-the-floor"],
)
def test_a_wide_table_shrinks_before_it_breaks(tmp_path: Path, count: int, message: str | None, size: int) -> None:
    import warnings

    recipes = {"detail": [many_columns, {"count": count}]}
    template = columns_template(tmp_path / "t.docx")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        output = varn_folivo.render(template, tmp_path / "out.docx", recipes)
    said = [str(warning.message) for warning in caught]
    with zipfile.ZipFile(output) as archive:
        ((width, table),) = tables(etree.fromstring(archive.read("word/document.xml")))
    sizes = {int(element.get(W + "val")) for element in table.iter(W + "sz")}
    margins = {int(element.get(W + "w")) for element in table.find(f"{W}tblPr/{W}tblCellMar")}
    assert width <= round((210 - 50) * TWIPS_PER_MM)
    if message is None:
        # At the template's own size the runs say no size, and nothing is said.
        assert said == [] and sizes == set() and margins == {108}
        return
    (text,) = said
    assert text.startswith(
        "recipe 'detail' (table_recipe, t.docx paragraph 1 (\"{{p recipes.table_recipe('detail') }}\")): "
    )
    found = re.search(message.format(count=count), text)
    assert found, text
    chosen = float(found.group(1))
    assert size is None or chosen == size
    assert 7 <= chosen < 11
    # Every run at the size chosen; the cell margins narrowed in proportion.
    assert sizes == {round(chosen * 2)}
    assert margins == {round(108 * chosen / 11)}


@converts
def test_fourteen_columns_shrink_and_every_number_stays_whole_in_the_pdf(tmp_path: Path) -> None:
    from varn_folivo.tables import table_content

    recipes = {"detail": [many_columns, {"count": 14}]}
    with pytest.warns(UserWarning, match=SHRINKS.format(count=14)):
        output = varn_folivo.render(
            columns_template(tmp_path / "t.docx", landscape=True), tmp_path / "out.pdf", recipes
        )
    text = subprocess.run(["pdftotext", "-layout", str(output), "-"], capture_output=True, text=True, check=True).stdout
    words = set(re.findall(r"\S+", text))
    content = table_content(many_columns(14))
    cells = {cell for row in content.rows for cell in row}
    assert "1259037.25" in cells and "2024-03-06" in cells
    assert cells <= words, sorted(cells - words)[:5]
    assert {word for header in content.headers for word in header.split()} <= words


def daily_orders() -> pd.DataFrame:
    """Forty rows: longer than a column of an A4 page."""
    return pd.DataFrame({"Day": pd.date_range("2024-01-01", periods=40), "Orders": range(40)})


def pdf_words(pdf: Path) -> list[tuple[int, float, float, str, float]]:
    """Each word of a PDF: its page, left edge, top, text and the page's width."""
    import html

    boxes = subprocess.run(["pdftotext", "-bbox", str(pdf), "-"], capture_output=True, text=True, check=True).stdout
    words, number, width = [], 0, 0.0
    for line in boxes.splitlines():
        page_found = re.search(r'<page width="([\d.]+)"', line)
        if page_found:
            number, width = number + 1, float(page_found.group(1))
        word = re.search(r'xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="[\d.]+">(.*)</word>', line)
        if word:
            words.append((number, float(word.group(1)), float(word.group(2)), html.unescape(word.group(3)), width))
    return words


@converts
@pytest.mark.parametrize("filler", [4, 14, 28, 29])
def test_a_caption_stays_in_the_column_of_its_table(tmp_path: Path, filler: int) -> None:
    # The caption lands at the top of a column, in its middle, and at its foot
    # with room for little (28) or nothing (29) of the table under it.
    document = docx.Document()
    document.add_heading("Report", 1)
    columns = document.add_section(WD_SECTION.CONTINUOUS)
    cols = columns._sectPr.find(W + "cols")
    cols.set(W + "num", "2")
    cols.set(W + "space", "720")
    for i in range(filler):
        document.add_paragraph(f"Line {i} of text before the table, long enough to take two lines.")
    document.add_heading("Orders", 2)
    document.add_paragraph("{{p recipes.table_recipe('daily') | caption('Daily orders') }}")
    document.add_paragraph("After the table.")
    document.save(str(tmp_path / "t.docx"))
    recipes = {"daily": [daily_orders, {}]}
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", recipes)
    body = docx.Document(str(output)).element.body
    (caption,) = [p for p in body.iter(W + "p") if "Daily orders" in "".join(t.text or "" for t in p.iter(W + "t"))]
    # Word keeps the caption with the table's first row: the paragraph right before it, kept with the next.
    assert caption.getnext().tag == W + "tbl" and caption.find(f"{W}pPr/{W}keepNext") is not None
    words = pdf_words(varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.pdf", recipes))
    label = next(i for i, word in enumerate(words) if word[3] == "Table" and words[i + 1][3] == "1:")
    page, left, top, _, width = words[label]
    # The table's header, and its first row, stand under the caption in the same page and column.
    for text in ("Day", "2024-01-01"):
        below = sorted((p, x >= w / 2, y) for p, x, y, t, w in words if t == text and (p, y) > (page, top))
        assert below, text
        assert below[0][:2] == (page, left >= width / 2), (text, below[0], (page, left, top))
        assert below[0][2] - top < 60, (text, below[0], top)


def test_a_calibri_template_with_a_table_renders_without_a_word_about_fonts(tmp_path: Path) -> None:
    # The table is measured in Carlito, which stands in for Calibri: what fontTools
    # says of that file ("'created' timestamp seems very low") concerns no one here.
    document = docx.Document()
    document.styles["Normal"].font.name = "Calibri"
    document.add_paragraph("{{p recipes.table_recipe('people') }}")
    document.save(str(tmp_path / "t.docx"))
    (tmp_path / "recipes.py").write_text("recipes = {'people': [lambda: [['Name', 'Age'], ['Tom', '20']], {}]}\n")
    result = run_folivo("t.docx", "out.docx", "--recipes", "recipes.py", cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    assert [c.text for c in docx.Document(str(tmp_path / "out.docx")).tables[0].rows[1].cells] == ["Tom", "20"]


def five_regions() -> pd.DataFrame:
    return pd.DataFrame(
        {"Region": ["North", "South", "East", "West", "Centre"], "Revenue": [1.5, 2.25, 3.0, 4.75, 5.5]}
    )


def sixty_days() -> pd.DataFrame:
    """Longer than a page: it breaks, its header repeated."""
    return pd.DataFrame({"Day": pd.date_range("2024-01-01", periods=60), "Orders": range(60)})


@converts
def test_a_short_table_at_the_foot_of_a_page_stays_whole_and_a_long_one_breaks(tmp_path: Path) -> None:
    document = docx.Document()
    # Enough lines that the short table's header and first row would end page 1, the rest start page 2.
    for i in range(25):
        document.add_paragraph(f"Filler line {i + 1}")
    document.add_paragraph("{{p recipes.table_recipe('five') }}")
    document.add_paragraph("{{p recipes.table_recipe('sixty') }}")
    document.save(str(tmp_path / "t.docx"))
    recipes = {"five": [five_regions, {}], "sixty": [sixty_days, {}]}
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", recipes, also=["pdf"])
    short, long = docx.Document(str(output)).tables
    # Every row of the short table but its last is kept with the next; the long one's are not.
    kept = [row._tr.find(f"{W}tc/{W}p/{W}pPr/{W}keepNext") is not None for row in short.rows]
    assert kept == [True] * 5 + [False]
    assert not any(row._tr.find(f"{W}tc/{W}p/{W}pPr/{W}keepNext") is not None for row in long.rows)
    pages = [
        subprocess.run(
            ["pdftotext", "-layout", "-f", str(page), "-l", str(page), str(tmp_path / "out.pdf"), "-"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for page in (1, 2, 3)
    ]
    regions = ["North", "South", "East", "West", "Centre"]
    on = [[page for page, text in enumerate(pages, 1) if re.search(rf"\b{region}\b", text)] for region in regions]
    assert on == [[2]] * 5, on  # all five rows on one page, the one after the fillers
    # The long table runs on to the next page, its header row repeated there.
    last = pages[2]
    assert "2024-02-29" in last and re.search(r"^\s*Day\s+Orders", last, re.MULTILINE)
