"""Numbered captions, cross-references, filled tables of contents, and the same
bytes for the same inputs."""

from __future__ import annotations

import hashlib
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import docx
import pandas as pd
import pytest
from docx.oxml import parse_xml

import varn_folivo
from varn_folivo.errors import TemplateError
from varn_folivo.output_files import RECORD

from helpers import converts

W_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
RECIPES_FILE = """
import matplotlib.pyplot as plt
import pandas as pd

def sales():
    frame = pd.DataFrame({"Region": ["North", "South"], "Revenue": [1.5, 2.25]})
    return frame.style.set_caption("Revenue by region").hide(axis="index")

def costs():
    return pd.DataFrame({"Item": ["Rent", "Staff"], "Cost": [1200, 5400]})

def trend():
    figure, axes = plt.subplots(figsize=(4, 2), dpi=50)
    axes.plot([1, 3, 2])
    axes.set_title("Sales trend")
    return figure

recipes = {"sales": [sales, {}], "costs": [costs, {}], "trend": [trend, {}]}
"""


@pytest.fixture
def recipes(tmp_path: Path) -> dict[str, Any]:
    import runpy

    (tmp_path / "recipes.py").write_text(RECIPES_FILE)
    return runpy.run_path(str(tmp_path / "recipes.py"))["recipes"]  # type: ignore[no-any-return]


def field(instruction: str, shown: str) -> str:
    """A complex field paragraph, as Word writes a table of contents."""
    return (
        f'<w:p {W_NS}><w:r><w:fldChar w:fldCharType="begin"/></w:r>'
        f'<w:r><w:instrText xml:space="preserve"> {instruction} </w:instrText></w:r>'
        f'<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>{shown}</w:t></w:r>'
        '<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>'
    )


def report_template(path: Path) -> Path:
    document = docx.Document()
    body = document.element.body
    document.add_paragraph("Contents")
    body.insert(len(body) - 1, parse_xml(field('TOC \\o "1-3" \\h \\z \\u', "Right-click to update field.")))
    document.add_paragraph("Figures")
    body.insert(len(body) - 1, parse_xml(field('TOC \\h \\z \\c "Figure"', "No table of figures entries found.")))
    document.add_heading("Introduction", 1)
    document.add_paragraph("As {{ ref('trend') }} and {{ ref('sales') }} show, costs ({{ ref('costs') }}) grew.")
    document.add_paragraph("{{p recipes.table_recipe('costs') | caption('What we spend') }}")
    document.add_page_break()
    document.add_heading("Sales", 1)
    document.add_paragraph("{{p recipes.table_recipe('sales') | caption }}")
    document.add_paragraph("{{ recipes.chart_recipe('trend') | caption }}")
    document.save(str(path))
    return path


def test_word_captions_fields_and_references(tmp_path: Path, recipes: dict[str, Any]) -> None:
    output = varn_folivo.render(report_template(tmp_path / "t.docx"), tmp_path / "out.docx", recipes)
    document = docx.Document(str(output))
    captions = [p for p in document.paragraphs if p.style.name.lower() == "caption"]
    shown = ["".join(t.text or "" for t in p._p.iter(W + "t")) for p in captions]
    assert shown == ["Table 1: What we spend", "Table 2: Revenue by region", "Figure 1: Sales trend"]
    # Each caption: a SEQ field with its number inside a bookmark, which a REF field points to.
    fields = [
        (f.get(W + "instr"), "".join(t.text for t in f.iter(W + "t")))
        for f in document.element.body.iter(W + "fldSimple")
    ]
    assert fields[:3] == [
        (" REF _RefFigure3 \\h ", "Figure 1"),
        (" REF _RefTable2 \\h ", "Table 2"),
        (" REF _RefTable1 \\h ", "Table 1"),
    ]
    assert fields[3:] == [
        (" SEQ Table \\* ARABIC ", "1"),
        (" SEQ Table \\* ARABIC ", "2"),
        (" SEQ Figure \\* ARABIC ", "1"),
    ]
    bookmarks = {mark.get(W + "name") for mark in document.element.body.iter(W + "bookmarkStart")}
    assert {"_RefTable1", "_RefTable2", "_RefFigure3"} <= bookmarks
    # A table's caption stands above it, a chart's below the chart.
    body = [child.tag.split("}")[1] for child in document.element.body]
    assert body.count("tbl") == 2
    assert captions[0]._p.getnext().tag == W + "tbl"
    assert captions[2]._p.getprevious().find(f".//{W}drawing") is not None
    # The tables of contents hold their entries, and Word is asked to update them.
    texts = [p.text for p in document.paragraphs]
    assert "Right-click to update field." not in "".join(texts)
    contents = texts[texts.index("Contents") + 1 : texts.index("Figures")]
    figures = texts[texts.index("Figures") + 1 : texts.index("Introduction", texts.index("Figures"))]
    # As Word writes them: the first entry begins the field and the last ends it,
    # with no empty paragraph around them (LibreOffice cut the last letter then);
    # a tab stands before each page number to come.
    assert contents == ["Introduction\t", "Sales\t"] and figures == ["Figure 1: Sales trend\t"]
    paragraphs = document.paragraphs
    for entries in (contents, figures):
        start = next(i for i, p in enumerate(paragraphs) if p.text == entries[0])
        marks = [
            [mark.get(W + "fldCharType") for mark in paragraph._p.iter(W + "fldChar")]
            for paragraph in paragraphs[start : start + len(entries)]
        ]
        assert marks[0][:2] == ["begin", "separate"] and marks[-1][-1:] == ["end"]
    assert document.settings.element.find(W + "updateFields").get(W + "val") == "true"


def test_markdown_captions_read_by_pandoc(tmp_path: Path, recipes: dict[str, Any]) -> None:
    template = tmp_path / "t.md"
    template.write_text(
        "As {{ ref('trend') }} shows.\n\n"
        "{{ recipes.table_recipe('sales') | caption }}\n\n"
        "{{ recipes.chart_recipe('trend') | caption('The trend') }}\n"
    )
    output = varn_folivo.render(template, tmp_path / "out.md", recipes)
    html = subprocess.run(["pandoc", "-t", "html", str(output)], capture_output=True, text=True, check=True).stdout
    # pandoc reads a table caption and a figure (with its caption and anchor).
    assert "<caption>Table 1: Revenue by region</caption>" in html
    assert re.search(r'<figure>\s*<img src="out_files/trend-1.png" id="fig-trend-1"', html)
    assert re.search(r"<figcaption[^>]*>Figure 1: The trend</figcaption>", html)
    assert '<a href="#fig-trend-1">Figure 1</a>' in html


def shown_captions(output: Path) -> list[str]:
    """The captions a reader sees: pandoc's reading of Markdown, Word's Caption paragraphs."""
    if output.suffix == ".md":
        html = subprocess.run(["pandoc", "-t", "html", str(output)], capture_output=True, text=True, check=True).stdout
        # pandoc makes an image alone in its paragraph a figure: only numbered ones are captions of ours.
        return re.findall(r"<(?:caption|figcaption)[^>]*>((?:Table|Figure) \d+:.*?)</", html)
    document = docx.Document(str(output))
    captions = [p for p in document.paragraphs if p.style.name.lower() == "caption"]
    return ["".join(t.text or "" for t in p._p.iter(W + "t")) for p in captions]


def captions_template(path: Path, lines: list[str]) -> Path:
    if path.suffix == ".md":
        path.write_text("\n\n".join(lines) + "\n")
        return path
    document = docx.Document()
    for line in lines:
        document.add_paragraph(line.replace("{{ recipes.table", "{{p recipes.table"))
    document.save(str(path))
    return path


@pytest.mark.parametrize("kind", ["md", "docx"])
def test_a_styler_caption_shows_and_the_switch_adds_chart_titles(
    tmp_path: Path, recipes: dict[str, Any], kind: str
) -> None:
    lines = [
        "{{ recipes.table_recipe('sales') }}",
        "{{ recipes.table_recipe('costs') }}",
        "{{ recipes.chart_recipe('trend') }}",
    ]
    template = captions_template(tmp_path / f"t.{kind}", lines)
    plain = varn_folivo.render(template, tmp_path / f"plain.{kind}", recipes)
    # The Styler's caption, which its author set to be shown; a chart's title is not a caption unasked.
    assert shown_captions(plain) == ["Table 1: Revenue by region"]
    captioned = varn_folivo.render(template, tmp_path / f"captioned.{kind}", recipes, captions=True)
    # The plain frame has no caption to give.
    assert shown_captions(captioned) == ["Table 1: Revenue by region", "Figure 1: Sales trend"]


@pytest.mark.parametrize("kind", ["md", "docx"])
def test_the_template_caption_replaces_the_default_one(tmp_path: Path, recipes: dict[str, Any], kind: str) -> None:
    lines = [
        "See {{ ref('sales') }} and {{ ref('trend') }}.",
        "{{ recipes.table_recipe('sales') | caption('Sales by region') }}",
        "{{ recipes.chart_recipe('trend') | caption('The trend') }}",
    ]
    template = captions_template(tmp_path / f"t.{kind}", lines)
    output = varn_folivo.render(template, tmp_path / f"out.{kind}", recipes, captions=True)
    assert shown_captions(output) == ["Table 1: Sales by region", "Figure 1: The trend"]
    if kind == "md":
        text = output.read_text()
        assert "[Table 1](#custom_recipe_table_sales)" in text and "[Figure 1](#fig-trend-1)" in text
    else:
        body = docx.Document(str(output)).element.body
        marks = {mark.get(W + "name") for mark in body.iter(W + "bookmarkStart")}
        references = [f.get(W + "instr").split()[1] for f in body.iter(W + "fldSimple") if "REF" in f.get(W + "instr")]
        # Each reference points to a bookmark the document has.
        assert len(references) == 2 and set(references) <= marks


@pytest.mark.parametrize("kind", ["md", "docx"])
def test_reference_to_a_recipe_without_caption_names_both(tmp_path: Path, recipes: dict[str, Any], kind: str) -> None:
    text = "See {{ ref('costs') }}."
    if kind == "md":
        template = tmp_path / "t.md"
        template.write_text(f"{text}\n\n{{{{ recipes.table_recipe('sales') | caption }}}}\n")
        where = "t.md line 1"
    else:
        document = docx.Document()
        document.add_paragraph(text)
        document.add_paragraph("{{p recipes.table_recipe('sales') | caption }}")
        template = tmp_path / "t.docx"
        document.save(str(template))
        where = "t.docx paragraph 1 (\"See {{ ref('costs') }}.\")"
    with pytest.raises(TemplateError) as caught:
        varn_folivo.render(template, tmp_path / f"out.{kind}", recipes)
    assert str(caught.value) == (
        f"{where}: ref('costs') refers to recipe 'costs', but no table or chart of it has a caption "
        "(captioned recipes: 'sales')"
    )


@converts
def test_toc_is_filled_in_the_pdf(tmp_path: Path, recipes: dict[str, Any]) -> None:
    output = varn_folivo.render(report_template(tmp_path / "t.docx"), tmp_path / "out.pdf", recipes)
    text = subprocess.run(["pdftotext", "-layout", str(output), "-"], capture_output=True, text=True, check=True).stdout
    first_page = text.split("\f")[0]
    assert "Right-click" not in text and "No table of figures" not in text
    lines = [" ".join(line.split()) for line in first_page.splitlines()]
    # Entries with the page each stands on.
    assert any(line.startswith("Introduction") and line.endswith("1") for line in lines[:8]), lines
    assert any(line.startswith("Sales") and line.endswith("2") for line in lines[:8]), lines
    assert "Table 2: Revenue by region" in text and "Figure 1: Sales trend" in text


def digests(folder: Path) -> dict[str, str]:
    return {
        str(path.relative_to(folder)): hashlib.sha256(path.read_bytes()).hexdigest()
        for path in sorted(folder.rglob("*"))
        if path.is_file()
    }


@pytest.mark.parametrize("epoch", [None, "1700000000"])
def test_same_inputs_give_the_same_bytes(tmp_path: Path, epoch: str | None) -> None:
    (tmp_path / "recipes.py").write_text(RECIPES_FILE)
    report_template(tmp_path / "t.docx")
    (tmp_path / "t.md").write_text(
        "{{ recipes.table_recipe('sales') | caption }}\n\n{{ recipes.chart_recipe('trend') | caption }}\n"
    )
    env = (
        dict(os.environ, SOURCE_DATE_EPOCH=epoch)
        if epoch
        else {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    )
    runs = []
    for run in ("first", "second"):
        folder = tmp_path / run
        for template, output in (("t.docx", "out.docx"), ("t.md", "out.md")):
            result = subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "varn_folivo",
                    template,
                    f"{run}/{output}",
                    "--recipes",
                    "recipes.py",
                    "--images-dir",
                    f"{run}/charts",
                ],
                cwd=tmp_path,
                env=env,
                capture_output=True,
                text=True,
            )
            assert result.returncode == 0, result.stderr
        runs.append(digests(folder))
    assert runs[0] == runs[1]
    assert sorted(runs[0]) == sorted([f"charts/{RECORD}", "charts/trend-1.png", "out.docx", "out.md"])


def test_images_folder_is_replaced_not_added_to(tmp_path: Path, recipes: dict[str, Any]) -> None:
    template = tmp_path / "t.md"
    template.write_text("{{ recipes.chart_recipe('trend') }}\n")
    for _ in range(3):
        varn_folivo.render(template, tmp_path / "out.md", recipes, images_dir=tmp_path / "charts")
    assert sorted(path.name for path in (tmp_path / "charts").iterdir()) == sorted([RECORD, "trend-1.png"])


def test_core_dates_from_source_date_epoch(
    tmp_path: Path, recipes: dict[str, Any], monkeypatch: pytest.MonkeyPatch
) -> None:
    document = docx.Document()
    document.add_paragraph("x")
    document.save(str(tmp_path / "t.docx"))
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", recipes)
    properties = docx.Document(str(output)).core_properties
    assert properties.modified == properties.created == pd.Timestamp(1700000000, unit="s", tz="UTC").to_pydatetime()


@converts
def test_pdf_text_is_the_same_each_time(tmp_path: Path, recipes: dict[str, Any]) -> None:
    template = report_template(tmp_path / "t.docx")
    texts = []
    for run in ("first", "second"):
        output = varn_folivo.render(template, tmp_path / f"{run}.pdf", recipes)
        texts.append(subprocess.run(["pdftotext", str(output), "-"], capture_output=True, text=True, check=True).stdout)
    assert texts[0] == texts[1] and "Table 2: Revenue by region" in texts[0]


def template_caption(number: str, text: str, bookmark: str = "", instruction: str = "SEQ Table \\* ARABIC") -> str:
    """A caption of the template's own, as Word's Insert Caption writes it: a complex
    SEQ field showing `number` (its instruction in two pieces, as Word's editing
    leaves it), inside a bookmark when one is named."""
    keyword, rest = instruction.split(" ", 1)
    field = (
        f'<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> {keyword} '
        f'</w:instrText></w:r><w:r><w:instrText xml:space="preserve">{rest} </w:instrText></w:r>'
        '<w:r><w:fldChar w:fldCharType="separate"/></w:r>'
        f'<w:r><w:t>{number}</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>'
    )
    start, end = (
        (f'<w:bookmarkStart w:id="9{len(bookmark)}" w:name="{bookmark}"/>', f'<w:bookmarkEnd w:id="9{len(bookmark)}"/>')
        if bookmark
        else ("", "")
    )
    return (
        f'<w:p {W_NS}><w:pPr><w:pStyle w:val="Caption"/></w:pPr>{start}<w:r><w:t xml:space="preserve">Table </w:t>'
        f'</w:r>{field}{end}<w:r><w:t xml:space="preserve">: {text}</w:t></w:r></w:p>'
    )


def captions_among_the_templates(path: Path) -> Path:
    """A template caption before a recipe table and one after it, with a cross-reference
    of the template's own to the one after, and a ref() to the recipe table."""
    document = docx.Document()
    body = document.element.body
    reference = (
        f'<w:p {W_NS}><w:r><w:t xml:space="preserve">As </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r>'
        '<w:r><w:instrText xml:space="preserve"> REF _Ref900 \\h </w:instrText></w:r>'
        '<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>Table 2</w:t></w:r>'
        '<w:r><w:fldChar w:fldCharType="end"/></w:r><w:r><w:t xml:space="preserve"> shows, and {{ ref(\'costs\') }}.</w:t>'
        "</w:r></w:p>"
    )
    for xml in (reference, template_caption("1", "Staff", "_Ref800")):
        body.insert(len(body) - 1, parse_xml(xml))
    document.add_paragraph("{{p recipes.table_recipe('costs') | caption('What we spend') }}")
    body.insert(len(body) - 1, parse_xml(template_caption("2", "Rooms", "_Ref900")))
    document.add_paragraph("The end.")
    document.save(str(path))
    return path


@converts
def test_captions_join_the_templates_own_numbers_in_the_document_and_its_pdf(
    tmp_path: Path, recipes: dict[str, Any]
) -> None:
    template = captions_among_the_templates(tmp_path / "t.docx")
    expected = ["As Table 3 shows, and Table 2.", "Table 1: Staff", "Table 2: What we spend", "Table 3: Rooms"]
    document = docx.Document(str(varn_folivo.render(template, tmp_path / "out.docx", recipes)))
    shown = ["".join(t.text or "" for t in p.iter(W + "t")) for p in document.element.body.iter(W + "p")]
    assert [line for line in shown if "Table" in line] == expected
    # LibreOffice updates every field on the way to PDF: it counts the same.
    pdf = varn_folivo.render(template, tmp_path / "out.pdf", recipes)
    text = subprocess.run(["pdftotext", str(pdf), "-"], capture_output=True, text=True, check=True).stdout
    assert [line for line in text.splitlines() if "Table" in line] == expected


def test_template_captions_count_as_word_counts_them(tmp_path: Path, recipes: dict[str, Any]) -> None:
    from word_corpus import word_text_box

    document = docx.Document()
    body = document.element.body
    for xml in (
        template_caption("5", "Restarted at 5", instruction="SEQ Table \\r 5"),
        "{{p recipes.table_recipe('costs') | caption('Ours') }}",
        template_caption("ii", "Any case, roman", "_Ref1", instruction="SEQ table \\* roman"),
        template_caption("2", "Repeats the last", instruction="SEQ Table \\c"),
        template_caption("2", "Hidden, counted", instruction="SEQ Table \\h"),
        "In a box:",
        "{{p recipes.table_recipe('sales') | caption('Ours again') }}",
        "See {{ ref('sales') }}.",
    ):
        if xml.startswith("<"):
            body.insert(len(body) - 1, parse_xml(xml))
        else:
            document.add_paragraph(xml)
    # A caption in a text box counts where the box stands, once: Word's copy of the box is no caption.
    boxed = parse_xml(word_text_box("Boxed caption"))
    for copy_or_box in boxed.iter(W + "txbxContent"):
        copy_or_box.replace(copy_or_box[0], parse_xml(template_caption("3", "Boxed")))
    document.paragraphs[5]._p.append(boxed)
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", recipes)
    root = docx.Document(str(output)).element.body
    shown = [
        "".join(t.text or "" for t in p.iter(W + "t") if next(t.iterancestors(W + "p")) is p)
        for p in root.iter(W + "p")
    ]
    assert [line for line in shown if "Table" in line] == [
        "Table 5: Restarted at 5",
        "Table 6: Ours",
        "Table vii: Any case, roman",
        "Table 7: Repeats the last",
        "Table 2: Hidden, counted",  # Word shows no number: the field's result is left as it is
        "Table 9: Boxed",
        "Table 9: Boxed",  # the copy Word keeps of the box, for older readers
        "Table 10: Ours again",
        "See Table 10.",
    ]
