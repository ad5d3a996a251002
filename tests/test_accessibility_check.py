"""``check --accessibility``: what a screen reader would miss, each with its place."""

from __future__ import annotations

import io
import shutil
from pathlib import Path
from typing import Any, Callable

import docx
import matplotlib
import pytest
from docx.oxml.ns import qn
from docx.shared import RGBColor

from varn_folivo.check import check_template

from helpers import REPO, run_folivo

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402

RECIPES = {"sine": [lambda: None, {}], "people": [lambda: None, {}]}


def png() -> io.BytesIO:
    figure, axes = plt.subplots(figsize=(1, 1), dpi=20)
    axes.plot([1, 2])
    stream = io.BytesIO()
    figure.savefig(stream, format="png")
    plt.close(figure)
    stream.seek(0)
    return stream


def word(change: Callable[[Any], None]) -> Callable[[Path], Path]:
    """A sound Word template (title, language, one heading, black text), changed by `change`."""

    def make(folder: Path) -> Path:
        document = docx.Document()
        document.core_properties.title = "Report"
        document.add_heading("Report", 1)
        document.add_paragraph("Intro")
        change(document)
        path = folder / "t.docx"
        document.save(str(path))
        return path

    return make


def markdown(text: str) -> Callable[[Path], Path]:
    def make(folder: Path) -> Path:
        path = folder / "t.md.j2"
        path.write_text(text, encoding="utf-8")
        return path

    return make


def no_title(document: Any) -> None:
    document.core_properties.title = ""
    body = document.element.body
    for paragraph in list(body.iter(qn("w:p"))):
        body.remove(paragraph)
    document.add_paragraph("Just text")


def no_language(document: Any) -> None:
    for lang in list(document.styles.element.iter(qn("w:lang"))):
        lang.getparent().remove(lang)


def light_style(document: Any) -> None:
    style = document.styles.add_style("Faint", 1)  # a paragraph style
    style.font.color.rgb = RGBColor(0xAA, 0xAA, 0xAA)
    document.add_paragraph("Hard to read", style="Faint")


def heading_skips(document: Any) -> None:
    document.add_heading("Detail", 3)
    # Heading 3's own blue is too light on white, which is not this case's fault.
    document.styles["Heading 3"].font.color.rgb = RGBColor(0x24, 0x3F, 0x60)


def table_without_header(document: Any) -> None:
    table = document.add_table(rows=2, cols=2)
    table.cell(0, 0).text = "Region"
    table.cell(1, 0).text = "North"


SOUND_MD = "---\nlang: en-GB\n---\n\n# Report\n\n"

FAULTS = [
    pytest.param(word(no_title), "t.docx", "the document has no title", id="word-no-title"),
    pytest.param(word(no_language), "t.docx", "the document has no language", id="word-no-language"),
    pytest.param(
        word(lambda d: d.add_picture(png())), "t.docx paragraph 3 ('')", "has no alternative text", id="word-picture"
    ),
    pytest.param(
        word(table_without_header),
        "t.docx paragraph 3 ('Region')",
        "first row is not marked as a header row",
        id="word-table",
    ),
    pytest.param(
        word(heading_skips),
        "t.docx paragraph 3 ('Detail')",
        "a level-3 heading follows a level-1 heading",
        id="word-heading-skips",
    ),
    pytest.param(
        word(light_style), "t.docx paragraph 3 ('Hard to read')", "style 'Faint': text #AAAAAA", id="word-contrast"
    ),
    pytest.param(markdown("---\nlang: de\n---\n\nJust text\n"), "t.md.j2", "no title", id="md-no-title"),
    pytest.param(markdown("# Report\n\nText\n"), "t.md.j2", "no language", id="md-no-language"),
    pytest.param(
        markdown(SOUND_MD + "![](logo.png)\n"), "t.md.j2 line 7", "an image has no alternative", id="md-image"
    ),
    pytest.param(
        markdown(SOUND_MD + "```\n### not a heading\n```\n\n### Detail\n"),
        "t.md.j2 line 11",
        "a level-3 heading follows a level-1 heading",
        id="md-heading-skips",
    ),
]


def accessibility_lines(findings: list[Any]) -> list[Any]:
    return [finding for finding in findings if "accessibility: " in finding.text]


@pytest.mark.parametrize(("make", "where", "text"), FAULTS)
def test_each_fault_is_one_problem_with_its_place(
    tmp_path: Path, make: Callable[[Path], Path], where: str, text: str
) -> None:
    template = make(tmp_path)
    found = accessibility_lines(check_template(template, RECIPES, accessibility=True))
    # One finding, a problem, where the fault is; nothing else in a template with this one fault.
    assert [(finding.where, finding.problem) for finding in found] == [(where, True)], found
    assert text in found[0].text
    # Without the switch, check says nothing of it.
    assert not accessibility_lines(check_template(template, RECIPES))


def described_picture(document: Any) -> None:
    document.add_picture(png())
    (properties,) = document.element.body.iter(qn("wp:docPr"))
    properties.set("descr", "Company logo")


def header_row_and_layout_table(document: Any) -> None:
    table = document.add_table(rows=2, cols=2)
    row_properties = table.rows[0]._tr.get_or_add_trPr()
    row_properties.append(row_properties.makeelement(qn("w:tblHeader"), {}))
    document.add_table(rows=1, cols=2)  # a single row lays out, it holds no data under a header


def large_bold_text(document: Any) -> None:
    # #949494 on white is 3.0:1: enough for 14 pt bold text, not for body text.
    style = document.styles.add_style("Banner", 1)
    style.font.color.rgb, style.font.bold, style.font.size = RGBColor(0x94, 0x94, 0x94), True, 14 * 12700
    document.add_paragraph("Big", style="Banner")


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(word(described_picture), id="word-described-picture"),
        pytest.param(word(header_row_and_layout_table), id="word-tables"),
        pytest.param(word(large_bold_text), id="word-large-text"),
        pytest.param(word(lambda d: d.add_heading("Section", 1)), id="word-same-level"),
        pytest.param(markdown("---\ntitle: Report\nlang: en\n---\n\n![A logo](logo.png)\n\n## Part\n"), id="md"),
    ],
)
def test_sound_templates_have_no_findings(tmp_path: Path, make: Callable[[Path], Path]) -> None:
    assert accessibility_lines(check_template(make(tmp_path), RECIPES, accessibility=True)) == []


@pytest.mark.parametrize(
    ("make", "where"),
    [
        (
            markdown(
                SOUND_MD + "{{ recipes.chart_recipe('sine') | caption }}\n\n"
                "{{ recipes.chart_recipe('sine') | caption | alt('A wave') }}\n"
            ),
            "t.md.j2 line 7",
        ),
        (
            word(
                lambda d: d.add_paragraph(
                    "{{ recipes.chart_recipe('sine') }} {{ recipes.chart_recipe('sine') | alt('A wave') }}"
                )
            ),
            "t.docx paragraph 3",
        ),
    ],
)
def test_a_chart_without_alt_is_noted_not_counted(tmp_path: Path, make: Callable[[Path], Path], where: str) -> None:
    (note,) = accessibility_lines(check_template(make(tmp_path), RECIPES, accessibility=True))
    assert note.where.startswith(where) and not note.problem
    assert "chart_recipe('sine'): accessibility: no `| alt`" in note.text


@pytest.mark.parametrize(
    ("template", "recipes"),
    [("report.docx", "recipes.py"), ("report.md.j2", "recipes.py"), ("monthly.docx", "monthly_recipes.py")],
)
def test_the_examples_pass(tmp_path: Path, template: str, recipes: str) -> None:
    result = run_folivo(
        "check",
        str(REPO / "examples" / template),
        "--recipes",
        str(REPO / "examples" / recipes),
        "--accessibility",
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip().endswith(": ok")


def test_a_finding_fails_the_check(tmp_path: Path) -> None:
    shutil.copy(REPO / "examples" / "recipes.py", tmp_path / "recipes.py")
    word(table_without_header)(tmp_path)
    result = run_folivo("check", "t.docx", "--recipes", "recipes.py", "--accessibility", cwd=tmp_path)
    assert result.returncode == 1
    assert (
        "t.docx paragraph 3 ('Region'): error: accessibility: the table's first row is not marked as a header row"
        in result.stdout
    )
    assert result.stdout.strip().endswith("t.docx: 1 problem")
    assert run_folivo("check", "t.docx", "--recipes", "recipes.py", cwd=tmp_path).returncode == 0
