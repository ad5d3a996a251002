"""A Word template comes out whole: every part rendered once, recipe data never
read as template code, the template's structure kept, tags in every part
placed or refused with the part named."""

from __future__ import annotations

import subprocess
import zipfile
from pathlib import Path
from typing import Any

import docx
import jinja2
import pytest
from docx.oxml import parse_xml
from lxml import etree

import varn_folivo
from varn_folivo.errors import TemplateError
from varn_folivo.word.parts import Place
from varn_folivo.word.template import WordTemplate

from helpers import converts, run_folivo
from word_corpus import PLACES, corpus_template, part_texts, word_text_box

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
WP = "{http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing}"
MC = "{http://schemas.openxmlformats.org/markup-compatibility/2006}"
# Recipe data that looks like Jinja2: it must come out as written, wherever it lands.
LOOKS_LIKE_CODE = [
    "price {{ 7*6 }}",
    "{% if true %}yes{% endif %}",
    "{# not a comment",
    "50 {% off",
    "{{ cycler.__init__ }}",
]


def chart() -> Any:
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(3, 2), dpi=40)
    axes.plot([0, 1], [1, 0])
    axes.set_title("Trend")
    return figure


RECIPES: dict[str, list[Any]] = {
    "data": [lambda: " | ".join(LOOKS_LIKE_CODE), {}],
    "rows": [lambda: [["Said"], *([text] for text in LOOKS_LIKE_CODE)], {}],
    "chart": [chart, {}],
}


def package(path: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def xml(path: Path, name: str) -> Any:
    return etree.fromstring(package(path)[name])


def sections(path: Path) -> list[tuple[str, str, str, str]]:
    """Each section's page width, height, orientation and number of columns."""
    found = []
    for properties in xml(path, "word/document.xml").iter(W + "sectPr"):
        size, columns = properties.find(W + "pgSz"), properties.find(W + "cols")
        found.append((size.get(W + "w"), size.get(W + "h"), size.get(W + "orient", ""), columns.get(W + "num", "1")))
    return found


def grids(path: Path) -> list[tuple[str, list[str]]]:
    """The title (for recipe tables) and grid of every table of the body, in document order."""
    found = []
    for table in xml(path, "word/document.xml").iter(W + "tbl"):
        caption = table.find(f"{W}tblPr/{W}tblCaption")
        found.append(
            (
                caption.get(W + "val") if caption is not None else "",
                [column.get(W + "w") for column in table.find(W + "tblGrid")],
            )
        )
    return found


@pytest.mark.parametrize("method", ["text", "table"])
def test_recipe_data_is_never_read_as_template_code(tmp_path: Path, method: str) -> None:
    # Three sections, so that a part shared by them would be rendered three times.
    tag = "{{ recipes.text_recipe('data') }}" if method == "text" else "{{p recipes.table_recipe('rows') }}"
    places = [place for place in PLACES if not (method == "table" and place == "comment")]
    template = corpus_template(tmp_path / "t.docx", lambda place: tag if place in places else "")
    output = varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    texts = part_texts(output)
    in_parts = {
        "body": "word/document.xml",
        "text box": "word/document.xml",
        "content control": "word/document.xml",
        "cell": "word/document.xml",
        "nested cell": "word/document.xml",
        "header": "word/header1.xml",
        "footer": "word/footer1.xml",
        "footnote": "word/footnotes.xml",
        "endnote": "word/endnotes.xml",
        "comment": "word/comments.xml",
    }
    for place in places:
        text = texts[in_parts[place]]
        for said in LOOKS_LIKE_CODE:
            assert said in text, (place, said)
        assert "42" not in text and "{{ recipes" not in text, place
    if method == "text":
        assert texts["word/document.xml"].count(" | ".join(LOOKS_LIKE_CODE)) == 5  # body, box, control, two cells
    else:
        # Word and LibreOffice need a paragraph after a table that ends a cell,
        # a note, a header, a text box, and between a content control's table
        # and the table after it.
        holders = ("tc", "footnote", "endnote", "hdr", "ftr", "txbxContent", "sdtContent")
        for name in ("word/document.xml", "word/header1.xml", "word/footnotes.xml", "word/endnotes.xml"):
            for holder in xml(output, name).iter(*(W + tag for tag in holders)):
                blocks = [child for child in holder if child.tag in (W + "p", W + "tbl", W + "sdt")]
                if blocks and holder.tag != W + "sdtContent":
                    assert blocks[-1].tag != W + "tbl", (name, holder.tag)
                if holder.tag == W + "sdtContent" and blocks[-1].tag == W + "tbl":
                    assert holder.getparent().getnext().tag != W + "tbl"


def test_template_structure_is_kept(tmp_path: Path) -> None:
    plain = corpus_template(tmp_path / "plain.docx")
    untouched = varn_folivo.render(plain, tmp_path / "plain_out.docx", RECIPES)
    # The layout table and the table nested in its cell keep their grids.
    assert grids(untouched) == grids(plain) == [("", ["4536", "4536"]), ("", ["2268", "2268"])]
    assert sections(untouched) == sections(plain)
    assert part_texts(untouched) == part_texts(plain)

    tagged = corpus_template(
        tmp_path / "tagged.docx",
        lambda place: "{{p recipes.table_recipe('rows') }}" if place in ("cell", "nested cell") else "",
    )
    output = varn_folivo.render(tagged, tmp_path / "tagged_out.docx", RECIPES)
    found = grids(output)
    assert [grid for title, grid in found if not title] == [["4536", "4536"], ["2268", "2268"]]
    assert [title for title, _ in found if title] == ["custom_recipe_table_rows"] * 2
    # A cell never ends with a table: Word and LibreOffice need a paragraph after it.
    for cell in xml(output, "word/document.xml").iter(W + "tc"):
        assert cell[-1].tag == W + "p"


def test_section_break_of_a_table_paragraph_is_kept(tmp_path: Path) -> None:
    template = corpus_template(tmp_path / "t.docx", section_end_tag="{{p recipes.table_recipe('rows') }}")
    before = sections(template)
    assert len(before) == 3 and before[1][2] == "landscape"
    output = varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    assert sections(output) == before
    # The table stands where the paragraph was, just before the section ends.
    body = xml(output, "word/document.xml").find(W + "body")
    ending = next(paragraph for paragraph in body if paragraph.find(f"{W}pPr/{W}sectPr") is not None)
    assert ending.getprevious().tag == W + "tbl"


def test_charts_in_every_part_but_comments(tmp_path: Path) -> None:
    tag = "{{ recipes.chart_recipe('chart') }}"
    template = corpus_template(tmp_path / "t.docx", lambda place: "" if place == "comment" else tag)
    output = varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    files = package(output)
    ids = []
    for name in (
        "word/document.xml",
        "word/header1.xml",
        "word/footer1.xml",
        "word/footnotes.xml",
        "word/endnotes.xml",
    ):
        root = etree.fromstring(files[name])
        found = [properties.get("id") for properties in root.iter(WP + "docPr")]
        assert found, name
        ids += found
        # Each picture's image is related from the part that shows it.
        rels = etree.fromstring(files[name.replace("word/", "word/_rels/") + ".rels"])
        assert any(rel.get("Type", "").endswith("/image") for rel in rels), name
    # Drawing ids are unique over the whole package (the text box has one too).
    assert len(ids) == len(set(ids)) == 10


def test_text_box_as_word_writes_it_renders_once(tmp_path: Path) -> None:
    # Word keeps a VML copy of every text box for old readers: the tags in it
    # must neither run twice nor number their captions twice.
    import docx
    from docx.oxml import parse_xml

    runs: list[int] = []

    def counted() -> str:
        runs.append(1)
        return f"run {len(runs)}"

    document = docx.Document()
    boxed = ("Box", "{{ recipes.text_recipe('counted') }}", "{{p recipes.table_recipe('rows') | caption('Boxed') }}")
    for texts in (boxed, ("Static",)):
        document.add_paragraph()._p.append(parse_xml(word_text_box(*texts)))
    document.add_paragraph("{{p recipes.table_recipe('rows') | caption('After') }} ")
    document.add_paragraph("See {{ ref('rows') }}.")
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", {**RECIPES, "counted": [counted, {}]})

    assert runs == [1]
    text = part_texts(output)["word/document.xml"]
    assert text.count("run 1") == 1 and "Table 1: Boxed" in text and "Table 2: After" in text
    root = xml(output, "word/document.xml")
    bookmarks = [start.get(W + "name") for start in root.iter(W + "bookmarkStart")]
    assert len(bookmarks) == len(set(bookmarks)) == 2
    # The copy of a box without tags stays for the readers that need it.
    assert ["".join(fallback.itertext()) for fallback in root.iter(MC + "Fallback")] == ["Static"]


def test_chart_in_a_comment_is_refused_naming_the_comment(tmp_path: Path) -> None:
    template = corpus_template(
        tmp_path / "t.docx", lambda place: "{{ recipes.chart_recipe('chart') }}" if place == "comment" else ""
    )
    with pytest.raises(TemplateError) as caught:
        varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    assert str(caught.value) == (
        "t.docx comment 1 paragraph 2 (\"{{ recipes.chart_recipe('chart') }}\"): "
        "a chart cannot stand in a comment: place its tag in the body"
    )
    assert not (tmp_path / "out.docx").exists()
    (tmp_path / "recipes.py").write_text("recipes = {'chart': [print, {}]}\n")
    checked = run_folivo("check", "t.docx", "--recipes", "recipes.py", cwd=tmp_path)
    assert checked.returncode == 1
    assert (
        "t.docx comment 1 paragraph 2 (\"{{ recipes.chart_recipe('chart') }}\"): error: "
        "chart_recipe('chart'): a chart cannot stand in a comment"
    ) in checked.stdout.splitlines()


@pytest.mark.parametrize("core", [True, False], ids=["with-core-properties", "without"])
def test_document_properties_are_the_templates(tmp_path: Path, core: bool) -> None:
    template = corpus_template(tmp_path / "t.docx", core_properties=core)
    output = varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    before, after = package(template), package(output)
    assert ("docProps/core.xml" in after) is core
    if core:
        assert after["docProps/core.xml"] == before["docProps/core.xml"]
    assert after["docProps/app.xml"] == before["docProps/app.xml"]


def test_places_name_the_part_and_paragraph(tmp_path: Path) -> None:
    template = corpus_template(
        tmp_path / "t.docx",
        lambda place: "{{ recipes.text_recipe('missing') }}" if place in ("footnote", "header") else "",
    )
    with pytest.raises(varn_folivo.errors.MissingRecipeError) as caught:
        varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    # The body renders first; of the other parts, the header comes before the footnotes.
    assert str(caught.value) == (
        "recipe 'missing' (text_recipe, t.docx header of section 1 paragraph 2 "
        "(\"{{ recipes.text_recipe('missing') }}\")) is not in the registry"
    )
    (tmp_path / "recipes.py").write_text("recipes = {'data': [print, {}]}\n")
    checked = run_folivo("check", "t.docx", "--recipes", "recipes.py", cwd=tmp_path)
    lines = checked.stdout.splitlines()
    assert (
        "t.docx footnote 1 paragraph 2 (\"{{ recipes.text_recipe('missing') }}\"): error: text_recipe('missing'): recipe 'missing' is not in the registry"
        in lines
    )
    assert any(line.startswith("t.docx header of section 1 paragraph 2 ") for line in lines)


@converts
def test_corpus_converts_and_reads_whole(tmp_path: Path) -> None:
    tag = {
        "text box": "{{ recipes.text_recipe('data') }}",
        "footnote": "{{p recipes.table_recipe('rows') }}",
        "header": "{{ recipes.chart_recipe('chart') }}",
        "nested cell": "{{p recipes.table_recipe('rows') }}",
    }
    template = corpus_template(
        tmp_path / "t.docx", lambda place: tag.get(place, ""), section_end_tag="{{p recipes.table_recipe('rows') }}"
    )
    output = varn_folivo.render(template, tmp_path / "out.pdf", RECIPES)
    text = subprocess.run(["pdftotext", "-layout", str(output), "-"], capture_output=True, text=True, check=True).stdout
    for said in (
        "Procedure",
        "Body text",
        "Landscape section",
        "Two columns",
        "Header",
        "Footer",
        "Key",
        "price {{ 7*6 }}",
    ):
        assert said in text, said
    pages = subprocess.run(["pdfinfo", str(output)], capture_output=True, text=True, check=True).stdout
    assert "Pages:" in pages


def test_paragraphs_without_braces_keep_their_places_and_text(tmp_path: Path) -> None:
    """Only paragraphs with a brace are read for tags; the others still count, in
    order, and a text box's VML copy of a tag counts once, as the author sees it."""
    document = docx.Document()
    document.add_paragraph("Intro")
    paragraph = document.add_paragraph("Box: ")
    paragraph._p.append(parse_xml(word_text_box("{{ recipes.text_recipe('n') }}")))
    document.add_paragraph("")
    document.add_paragraph("{{ recipes.table_recipe('t') }}")
    document.add_paragraph("Code: }")
    document.save(str(tmp_path / "t.docx"))
    template = WordTemplate(tmp_path / "t.docx", jinja2.Environment())
    places = template.sources[0].places
    texts = ["Intro", "Box: ", "{{ recipes.text_recipe('n') }}", "", "{{ recipes.table_recipe('t') }}", "Code: }"]
    assert len(places) == len(texts)
    assert places[4] == Place("", 5, "{{ recipes.table_recipe('t') }}")
    assert [place.text for place in places] == texts
    (tmp_path / "recipes.py").write_text("recipes = {}\n")
    checked = run_folivo("check", "t.docx", "--recipes", "recipes.py", cwd=tmp_path)
    assert any(
        line.startswith("t.docx paragraph 5 (\"{{ recipes.table_recipe('t') }}\"): ") and "has no p" in line
        for line in checked.stdout.splitlines()
    ), checked.stdout
