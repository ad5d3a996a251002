"""A render writes a sound document or nothing: tables where Word can show
them, never over its template, never a file of the wrong kind, and no file
or folder left behind."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import docx
import pytest

import varn_folivo
from varn_folivo.errors import OutputError, RenderError, TemplateError
from varn_folivo.output_files import MARKER, RECORD


def people() -> list[list[Any]]:
    return [["Name", "Age"], ["Tom", 20], ["Nick", 21]]


def chart(title: str = "") -> Any:
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([0, 1], [1, 0])
    if title:
        axes.set_title(title)
    return figure


RECIPES: dict[str, list[Any]] = {
    "t": [people, {}],
    "c": [chart, {"title": "Sales by month"}],
    "boom": [lambda: 1 / 0, {}],
}


def word_template(path: Path, *paragraphs: str) -> Path:
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    document.save(str(path))
    return path


def files_under(folder: Path) -> set[str]:
    return {str(path.relative_to(folder)) for path in folder.rglob("*")}


def test_lone_table_tag_without_p_is_placed_as_a_table(tmp_path: Path) -> None:
    template = word_template(tmp_path / "t.docx", "Before", "{{ recipes.table_recipe('t') }}", "After")
    output = varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    document = docx.Document(str(output))
    (table,) = document.tables
    assert [cell.text for cell in table.rows[1].cells] == ["Tom", "20"]
    assert [p.text for p in document.paragraphs] == ["Before", "After"]


@pytest.mark.parametrize(
    ("paragraphs", "words"),
    [
        (["Before {{p recipes.table_recipe('t') }} after"], ["shares its paragraph", "Before", "after", "alone"]),
        (["Table: {{ recipes.table_recipe('t') }}"], ["shares its paragraph", "Table:"]),
        (
            ["{% set table = recipes.table_recipe('t') %}{{ table }}"],
            ["t.docx", "table_recipe('t')", "inside a paragraph", "{{p"],
        ),
    ],
    ids=["p-form-with-text", "plain-form-with-text", "table-through-a-variable"],
)
def test_table_that_would_break_the_paragraph_is_refused(
    tmp_path: Path, paragraphs: list[str], words: list[str]
) -> None:
    template = word_template(tmp_path / "t.docx", *paragraphs)
    with pytest.raises(TemplateError) as caught:
        varn_folivo.render(template, tmp_path / "out" / "out.docx", RECIPES)
    for word in words:
        assert word in str(caught.value)
    assert files_under(tmp_path) == {"t.docx"}


@pytest.mark.parametrize("spelling", ["same", "dot-slash", "symlink"])
@pytest.mark.parametrize("kind", ["t.md", "t.docx"])
def test_output_that_is_the_template_is_refused(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, kind: str, spelling: str
) -> None:
    monkeypatch.chdir(tmp_path)
    template = word_template(tmp_path / kind, "x") if kind.endswith(".docx") else tmp_path / kind
    if kind.endswith(".md"):
        template.write_text("text\n")
    before = template.read_bytes()
    output = {"same": kind, "dot-slash": f"./{kind}", "symlink": f"link{template.suffix}"}[spelling]
    if spelling == "symlink":
        os.symlink(kind, output)
    with pytest.raises(OutputError, match="is the template"):
        varn_folivo.render(kind, output, RECIPES)
    assert template.read_bytes() == before


@pytest.mark.parametrize(
    ("template", "output", "fits"),
    [
        ("t.md.j2", "x.docx", ".md or .markdown or .html"),
        ("t.md", "x.txt", ".md or .markdown or .html"),
        ("t.docx", "x.md", ".docx or .pdf"),
    ],
)
def test_output_extension_must_fit_the_template(tmp_path: Path, template: str, output: str, fits: str) -> None:
    path = word_template(tmp_path / template, "x") if template.endswith(".docx") else tmp_path / template
    if not template.endswith(".docx"):
        path.write_text("text\n")
    with pytest.raises(TemplateError, match=f"use an output path ending in {fits}$"):
        varn_folivo.render(path, tmp_path / output, RECIPES)
    assert not (tmp_path / output).exists()


def test_word_charts_stay_only_in_the_document(tmp_path: Path) -> None:
    template = word_template(tmp_path / "t.docx", "{{ recipes.chart_recipe('c') }}")
    for _ in range(2):
        varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    assert files_under(tmp_path) == {"t.docx", "out.docx"}
    assert len(docx.Document(str(tmp_path / "out.docx")).inline_shapes) == 1


def test_markdown_images_folder_holds_exactly_the_linked_images(tmp_path: Path) -> None:
    template = tmp_path / "t.md"
    template.write_text("{{ recipes.chart_recipe('c') }}\n{{ recipes.chart_recipe('c') }}\n")
    for _ in range(3):
        output = varn_folivo.render(template, tmp_path / "report.md", RECIPES)
        linked = {line.split("(")[1].rstrip(")") for line in output.read_text().splitlines()}
        # Besides the images, the mark that a render made the folder (and may replace it).
        assert {f"report_files/{p.name}" for p in (tmp_path / "report_files").iterdir()} == linked | {
            f"report_files/{MARKER}"
        }
        assert len(linked) == 2
    template.write_text("no charts now\n")
    varn_folivo.render(template, tmp_path / "report.md", RECIPES)
    assert files_under(tmp_path) == {"t.md", "report.md"}


@pytest.mark.parametrize("template_text", ["{{ recipes.chart_recipe('c') }}\n"])
@pytest.mark.parametrize("kind", ["md", "docx"])
def test_named_images_folder_keeps_other_files_and_replaces_its_own(
    tmp_path: Path, kind: str, template_text: str
) -> None:
    images = tmp_path / "charts"
    images.mkdir()
    (images / "mine.png").write_bytes(b"kept")
    if kind == "md":
        template = tmp_path / "t.md"
        template.write_text(template_text)
    else:
        template = word_template(tmp_path / "t.docx", template_text.strip())
    for _ in range(2):
        varn_folivo.render(template, tmp_path / f"out.{kind}", RECIPES, images_dir=images)
    # The second render replaced the chart of the first under its stable name, as the record says it wrote it.
    assert sorted(p.name for p in images.iterdir()) == sorted(["c-1.png", "mine.png", RECORD])
    assert (images / "mine.png").read_bytes() == b"kept"
    if kind == "md":
        text = (tmp_path / "out.md").read_text()
        assert "](charts/c-1.png)" in text


@pytest.mark.parametrize("kind", ["md", "docx"])
@pytest.mark.parametrize("images_dir", [None, "new_charts"])
def test_failed_render_leaves_no_new_file_or_folder(tmp_path: Path, kind: str, images_dir: Any) -> None:
    paragraphs = ["{{ recipes.chart_recipe('c') }}", "{{ recipes.text_recipe('boom') }}"]
    if kind == "md":
        template = tmp_path / "t.md"
        template.write_text("\n".join(paragraphs) + "\n")
    else:
        template = word_template(tmp_path / "t.docx", *paragraphs)
    before = files_under(tmp_path)
    with pytest.raises(RenderError, match="recipe 'boom'"):
        varn_folivo.render(
            template,
            tmp_path / "out" / "deeper" / f"report.{kind}",
            RECIPES,
            images_dir=None if images_dir is None else tmp_path / images_dir,
        )
    assert files_under(tmp_path) == before
