"""A Word template comes out whole: every part rendered once, recipe data never
read as template code, the template's structure kept, tags in every part
placed or refused with the part named."""

from __future__ import annotations

import subprocess
import warnings
import zipfile
from pathlib import Path
from typing import Any

import docx
import jinja2
import pytest
from docx.oxml import parse_xml
from lxml import etree

import varn_folivo
from varn_folivo.check import check_template
from varn_folivo.errors import TemplateError, TemplateWarning
from varn_folivo.word.parts import Place
from varn_folivo.word.template import WordTemplate

from helpers import converts, run_folivo
from word_corpus import PLACES, add_chart, add_smartart, corpus_template, part_texts, word_text_box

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


YEAR = "{{ params.year }}"


def _picture_described(document: Any, text: str) -> None:
    import io

    figure = chart()
    image = io.BytesIO()
    figure.savefig(image, format="png")
    picture = document.add_paragraph().add_run().add_picture(image, width=docx.shared.Mm(30))
    picture._inline.docPr.set("descr", text)


@pytest.mark.parametrize(
    ("place", "where", "why"),
    [
        (
            lambda document: add_chart(document, f"Sales {YEAR}"),
            f"chart word/charts/chart1.xml ('Sales {YEAR}')",
            "a chart's text, which a render does not fill in: type the text into the document, "
            "or draw the chart with a chart recipe",
        ),
        (
            lambda document: add_smartart(document, "Plan", f"Review {YEAR}"),
            f"SmartArt graphic word/diagrams/data1.xml ('Review {YEAR}')",
            "a SmartArt graphic's text, which a render does not fill in: type the text into the document instead",
        ),
        (
            lambda document: setattr(document.core_properties, "title", f"Report {YEAR}"),
            f"document properties docProps/core.xml ('Report {YEAR}')",
            "the document's properties (File > Properties), which a render does not fill in: remove the tag there",
        ),
        (
            lambda document: _picture_described(document, f"Sales in {YEAR}"),
            "paragraph 2 ('')",
            "the alternative text of the picture 'Picture 1', which a render does not fill in: "
            "write that text without tags",
        ),
    ],
    ids=["chart", "smartart", "properties", "alt-text"],
)
def test_a_tag_where_a_render_fills_in_none_is_refused(tmp_path: Path, place: Any, where: str, why: str) -> None:
    document = docx.Document()
    document.add_paragraph("Intro {{ params.year }}")
    place(document)
    document.save(str(tmp_path / "t.docx"))
    said = f"t.docx {where}: the tag {YEAR} stands in {why}"
    with pytest.raises(TemplateError) as caught:
        varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", {}, params={"year": 2024})
    assert str(caught.value) == said
    assert not (tmp_path / "out.docx").exists()
    problems = [str(finding) for finding in check_template(tmp_path / "t.docx", {}, {"year": 2024}) if finding.problem]
    assert problems == [said.replace(": the tag", ": error: the tag", 1)]


def test_drawing_ids_change_only_where_pictures_are_placed_or_repeated(tmp_path: Path) -> None:
    document = docx.Document()
    # Word gives text boxes ids that other drawings have too: they stay as they are.
    for texts in (("Box {{ params.year }}",), ("Static",)):
        document.add_paragraph()._p.append(parse_xml(word_text_box(*texts, drawing_id=1)))
    add_chart(document, "Sales", drawing_id=7)
    document.add_paragraph("{%p for n in [1, 2] %}")
    document.add_paragraph()._p.append(parse_xml(word_text_box("Repeated {{ n }}", drawing_id=4)))
    document.add_paragraph("{%p endfor %}")
    document.add_paragraph("{{ recipes.chart_recipe('chart') }}")
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", RECIPES, params={"year": 2024})
    drawings = [(p.get("id"), p.get("name")) for p in xml(output, "word/document.xml").iter(WP + "docPr")]
    # The first copy of the repeated box keeps its id; the second and the chart placed get the next ones.
    assert drawings == [
        ("1", "Text Box 1"),
        ("1", "Text Box 1"),
        ("7", "Chart 1"),
        ("4", "Text Box 1"),
        ("8", "Text Box 1"),
        ("9", "Chart 1"),
    ]
    # A render that places and repeats nothing keeps every id.
    tagless = docx.Document(str(tmp_path / "t.docx"))
    for paragraph in tagless.paragraphs[3:]:
        paragraph._p.getparent().remove(paragraph._p)
    tagless.save(str(tmp_path / "tagless.docx"))
    kept = varn_folivo.render(tmp_path / "tagless.docx", tmp_path / "kept.docx", {}, params={"year": 2024})
    assert [p.get("id") for p in xml(kept, "word/document.xml").iter(WP + "docPr")] == ["1", "1", "7"]


MAIN_TYPES = {
    ".dotx": "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml",
    ".docm": "application/vnd.ms-word.document.macroEnabled.main+xml",
    ".dotm": "application/vnd.ms-word.template.macroEnabledTemplate.main+xml",
}
DOCUMENT_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
MS = "http://schemas.microsoft.com/office/2006/relationships/"


def saved_by_word(docx_path: Path, suffix: str) -> Path:
    """The .docx saved as Word saves a template (.dotx) or a file with macros (.docm, .dotm):
    the main part's content type says so, and a file with macros has its VBA project."""
    entries = package(docx_path)
    types = entries["[Content_Types].xml"].decode().replace(DOCUMENT_TYPE, MAIN_TYPES[suffix])
    if suffix != ".dotx":
        types = types.replace(
            "</Types>",
            '<Default Extension="bin" ContentType="application/vnd.ms-office.vbaProject"/>'
            '<Override PartName="/word/vbaData.xml" ContentType="application/vnd.ms-word.vbaData+xml"/></Types>',
        )
        entries["word/vbaProject.bin"] = b"\xd0\xcf\x11\xe0 the VBA project"
        entries["word/_rels/vbaProject.bin.rels"] = (
            b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships '
            b'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
            + f'Type="{MS}wordVbaData" Target="vbaData.xml"/></Relationships>'.encode()
        )
        entries["word/vbaData.xml"] = (
            b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            b'<wne:vbaSuppData xmlns:wne="http://schemas.microsoft.com/office/word/2006/wordml"/>'
        )
        rels = entries["word/_rels/document.xml.rels"].decode()
        relationship = f'<Relationship Id="rIdVba" Type="{MS}vbaProject" Target="vbaProject.bin"/>'
        entries["word/_rels/document.xml.rels"] = rels.replace(
            "</Relationships>", relationship + "</Relationships>"
        ).encode()
    entries["[Content_Types].xml"] = types.encode()
    saved = docx_path.with_suffix(suffix)
    with zipfile.ZipFile(saved, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return saved


@pytest.mark.parametrize("suffix", [".dotx", ".docm", ".dotm"])
def test_words_own_template_files_render_to_a_document(tmp_path: Path, suffix: str) -> None:
    document = docx.Document()
    document.add_paragraph("Report for {{ params.client }}")
    document.save(str(tmp_path / "t.docx"))
    template = saved_by_word(tmp_path / "t.docx", suffix)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        output = varn_folivo.render(template, tmp_path / "out.docx", {}, params={"client": "Acme"})
    said = [str(warning.message) for warning in warned if warning.category is TemplateWarning]
    macros = f"t{suffix}: its macros are left out of the rendered document, a .docx, which cannot hold them"
    assert said == ([] if suffix == ".dotx" else [macros])
    checked = [str(finding) for finding in check_template(template, {}, {"client": "Acme"})]
    assert checked == ([] if suffix == ".dotx" else [macros.replace(": its", ": warning: its")])
    assert [p.text for p in docx.Document(str(output)).paragraphs] == ["Report for Acme"]
    entries = package(output)
    assert DOCUMENT_TYPE in entries["[Content_Types].xml"].decode()
    assert not any("vba" in name.lower() for name in entries)
    assert "vba" not in (entries["[Content_Types].xml"] + entries["word/_rels/document.xml.rels"]).decode().lower()


@converts
def test_a_dotx_renders_to_a_docx_that_libreoffice_opens(tmp_path: Path) -> None:
    document = docx.Document()
    document.add_paragraph("Report for {{ params.client }}")
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(
        saved_by_word(tmp_path / "t.docx", ".dotx"), tmp_path / "out.docx", {}, params={"client": "Acme"}
    )
    subprocess.run(
        [
            "soffice",
            f"-env:UserInstallation=file://{tmp_path / 'profile'}",
            "--headless",
            "--convert-to",
            "pdf",
            "--outdir",
            str(tmp_path),
            str(output),
        ],
        capture_output=True,
        timeout=300,
        check=True,
    )
    text = subprocess.run(["pdftotext", str(tmp_path / "out.pdf"), "-"], capture_output=True, text=True, check=True)
    assert "Report for Acme" in text.stdout


def test_a_strict_open_xml_document_is_named_as_such(tmp_path: Path) -> None:
    document = docx.Document()
    document.add_paragraph("Text")
    document.save(str(tmp_path / "t.docx"))
    entries = package(tmp_path / "t.docx")
    entries["_rels/.rels"] = entries["_rels/.rels"].replace(
        b"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument",
        b"http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument",
    )
    with zipfile.ZipFile(tmp_path / "strict.docx", "w") as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    with pytest.raises(TemplateError) as caught:
        varn_folivo.render(tmp_path / "strict.docx", tmp_path / "out.docx", {})
    assert str(caught.value) == (
        f"template {tmp_path / 'strict.docx'} is a Strict Open XML document, which varn_folivo cannot read: "
        "open it in Word and save it as a Word Document (.docx), not as Strict Open XML"
    )
