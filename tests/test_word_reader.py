"""Our reader of Word templates: tags only where a paragraph's text holds them,
everything else of the document exactly as written, data as the recipe
returned it, and time that grows with the document, not its square."""

from __future__ import annotations

import html as htmllib
import subprocess
import time
import warnings
import zipfile
from pathlib import Path
from typing import Any, Callable

import docx
import pytest
from docx.oxml import parse_xml
from lxml import etree

import varn_folivo
from varn_folivo.check import check_template
from varn_folivo.errors import TemplateError
from varn_folivo.template_store import RecipeWarning

from word_corpus import NAMESPACES, corpus_template, part_texts, text_corpus, word_text_box

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
WP = "{http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing}"
TEXT_TAG = "{{ recipes.text_recipe('value') }}"


def entries(path: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def canonical(data: bytes) -> bytes:
    return etree.tostring(etree.fromstring(data), method="c14n")


def template_with(path: Path, *paragraphs: str) -> Path:
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    document.save(str(path))
    return path


def value_recipes(value: Any) -> dict[str, list[Any]]:
    return {"value": [lambda: value, {}]}


@pytest.mark.parametrize("make", [corpus_template, text_corpus], ids=["structures", "code-json-symbols"])
def test_template_without_tags_comes_out_as_it_went_in(
    tmp_path: Path, make: Callable[[Path], Path], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    template = make(tmp_path / "template.docx")
    output = varn_folivo.render(template, tmp_path / "out.docx", {})
    before, after = entries(template), entries(output)
    assert sorted(after) == sorted(before)
    for name, data in before.items():
        if name.endswith((".xml", ".rels")):
            assert canonical(after[name]) == canonical(data), name
        else:
            assert after[name] == data, name


def test_braces_of_ordinary_text_come_out_as_written(tmp_path: Path) -> None:
    template = text_corpus(tmp_path / "template.docx")
    document = docx.Document(str(template))
    document.add_paragraph(f"Total: {TEXT_TAG}")
    document.add_paragraph("Write {_{ name }_} or {_% if %_} for a tag that stays")
    document.save(str(template))
    assert [finding for finding in check_template(template, value_recipes("42")) if finding.problem] == []

    output = varn_folivo.render(template, tmp_path / "out.docx", value_recipes("42"))
    before, after = part_texts(template), part_texts(output)
    expected = before["word/document.xml"].replace(TEXT_TAG, "42").replace("{_{ name }_}", "{{ name }}")
    assert after.pop("word/document.xml") == expected.replace("{_% if %_}", "{% if %}")
    assert after == {name: text for name, text in before.items() if name != "word/document.xml"}
    rendered = docx.Document(str(output))
    listing = [paragraph.text for paragraph in rendered.paragraphs]
    assert ["  }", "}"] == listing[listing.index('  "c": "%}"') + 1 :][:2]  # JSON's last lines stay two
    assert ["x;", "\t}"] == listing[listing.index("x;") :][:2]
    symbols = next(table for table in rendered.tables if table.cell(0, 0).text == "#")
    assert [[cell.text for cell in row.cells] for row in symbols.rows] == [
        ["#", "}"],
        ["{", "|"],
        ["}", "{{"],
        ["%}", "{#"],
    ]


@pytest.mark.parametrize(
    ("paragraphs", "expected"),
    [
        (["{%p if params.show %}", "Shown", "{%p endif %}", "After"], ["Shown", "After"]),
        (["{%p if not params.show %}", "Hidden", "{%p endif %}", "After"], ["After"]),
        (["{% if params.show %}Shown", "middle", "end{% endif %}"], ["Shown", "middle", "end"]),
        (["A tag split over runs: {{ ‘typed’ ~ “quotes” }}"], ["A tag split over runs: typedquotes"]),
    ],
    ids=["paragraph-form", "paragraph-form-false", "across-paragraphs", "word-quotes"],
)
def test_control_tags_open_in_one_paragraph_and_close_in_another(
    tmp_path: Path, paragraphs: list[str], expected: list[str]
) -> None:
    document = docx.Document()
    for text in paragraphs:
        paragraph = document.add_paragraph()
        for piece in (text[: len(text) // 2], text[len(text) // 2 :]):  # each split over two runs
            paragraph.add_run(piece)
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "o.docx", {}, params={"show": True})
    assert [paragraph.text for paragraph in docx.Document(str(output)).paragraphs] == expected


def test_tags_and_escapes_split_between_their_two_characters_are_read(tmp_path: Path) -> None:
    # Each paragraph's runs, split where only the text of the whole paragraph shows a tag or an escape.
    cases = {
        ("Sum: {", "{ 1 + 1 }}"): "Sum: 2",
        ("{", "% if true %}shown{% endif %}"): "shown",
        ("x {", "# note #} y"): "x  y",
        ("Keep {", "_{ name }_", "} as text"): "Keep {{ name }} as text",
        ("Keep {_% if %_", "} too"): "Keep {% if %} too",
        ("Item {1.2}", " and {3}"): "Item {1.2} and {3}",
    }
    document = docx.Document()
    for pieces in cases:
        paragraph = document.add_paragraph()
        for piece in pieces:
            paragraph.add_run(piece)
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "o.docx", {})
    assert [paragraph.text for paragraph in docx.Document(str(output)).paragraphs] == list(cases.values())


def test_row_and_cell_forms_repeat_the_template_rows_and_cells(tmp_path: Path) -> None:
    document = docx.Document()
    table = document.add_table(rows=3, cols=3)
    for cell, text in zip(table.rows[0].cells, ["{%tr for item in params.regions %}", "", ""]):
        cell.text = text
    for cell, text in zip(table.rows[1].cells, ["{%tc for n in [1, 2] %}", "{{ item }}{{ n }}", "{%tc endfor %}"]):
        cell.text = text
    for cell, text in zip(table.rows[2].cells, ["{%tr endfor %}", "", ""]):
        cell.text = text
    document.save(str(tmp_path / "t.docx"))
    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "o.docx", {}, params={"regions": ["a", "b"]})
    rows = etree.fromstring(entries(output)["word/document.xml"]).iter(W + "tr")
    assert [["".join(cell.itertext()) for cell in row.iter(W + "tc")] for row in rows] == [["a1", "a2"], ["b1", "b2"]]


def test_tag_in_a_content_control_bound_to_xml_data_is_refused_naming_it(tmp_path: Path) -> None:
    document = docx.Document()
    document.add_paragraph("Client:")
    document.element.body.insert(
        1,
        parse_xml(
            f'<w:sdt {NAMESPACES}><w:sdtPr><w:alias w:val="Client name"/><w:dataBinding w:xpath="/root/client" '
            'w:storeItemID="{6D2A4E1C-0000-4000-8000-000000000001}"/></w:sdtPr><w:sdtContent>'
            f"<w:p><w:r><w:t>{TEXT_TAG}</w:t></w:r></w:p></w:sdtContent></w:sdt>"
        ),
    )
    document.save(str(tmp_path / "t.docx"))
    said = (
        f"t.docx paragraph 2 ({TEXT_TAG!r}): the tag {TEXT_TAG} stands in the content control 'Client name', "
        "which shows data bound to the document's custom XML, not what the tag writes: move the tag out of "
        "the control, or remove the control's data binding"
    )
    with pytest.raises(TemplateError) as raised:
        varn_folivo.render(tmp_path / "t.docx", tmp_path / "o.docx", value_recipes("ACME"))
    assert str(raised.value) == said
    assert not (tmp_path / "o.docx").exists()
    problems = [str(finding) for finding in check_template(tmp_path / "t.docx", value_recipes("x")) if finding.problem]
    assert problems == [said.replace(": the tag", ": error: the tag", 1)]


LOOKS_LIKE_AN_ESCAPE = "literal {_{ x }_} and {_% y %_}"


def _chart(title: str) -> Any:
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(2, 1), dpi=30)
    axes.plot([0, 1])
    figure.suptitle(title)
    return figure


@pytest.mark.parametrize("method", ["text", "table", "chart"])
@pytest.mark.parametrize("suffix", [".docx", ".md"])
def test_data_comes_out_as_the_recipe_returned_it(tmp_path: Path, method: str, suffix: str) -> None:
    tag = {
        "text": TEXT_TAG,
        "table": "{{p recipes.table_recipe('value') }}",
        "chart": "{{ recipes.chart_recipe('value') }}",
    }[method]
    value = {
        "text": lambda: LOOKS_LIKE_AN_ESCAPE,
        "table": lambda: [["Said"], [LOOKS_LIKE_AN_ESCAPE]],
        "chart": lambda: _chart(LOOKS_LIKE_AN_ESCAPE),
    }[method]
    if suffix == ".md":
        template = tmp_path / "t.md"
        template.write_text(tag.replace("{{p ", "{{ ") + "\n")
    else:
        template = template_with(tmp_path / "t.docx", tag)
    output = varn_folivo.render(template, tmp_path / f"o{suffix}", {"value": [value, {}]})
    if suffix == ".md":
        # The Markdown escapes what data holds; pandoc reads back the very text.
        html = subprocess.run(
            ["pandoc", "-f", "markdown", "-t", "html", str(output)], capture_output=True, text=True, check=True
        ).stdout
        assert LOOKS_LIKE_AN_ESCAPE in htmllib.unescape(html)
    elif method == "chart":
        (described,) = etree.fromstring(entries(output)["word/document.xml"]).iter(WP + "docPr")
        assert described.get("descr") == LOOKS_LIKE_AN_ESCAPE
    else:
        assert LOOKS_LIKE_AN_ESCAPE in part_texts(output)["word/document.xml"]


@pytest.mark.parametrize("method", ["text", "table"])
def test_line_breaks_and_tabs_in_data_are_words_own(tmp_path: Path, method: str) -> None:
    value = "one\ntwo\tthree\x0bfour\r\nfive"
    if method == "text":
        template, recipes = template_with(tmp_path / "t.docx", TEXT_TAG), value_recipes(value)
    else:
        tag = "{{p recipes.table_recipe('value') }}"
        template, recipes = template_with(tmp_path / "t.docx", tag), value_recipes([["Said"], [value]])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        output = varn_folivo.render(template, tmp_path / "o.docx", recipes)
    body = etree.fromstring(entries(output)["word/document.xml"])
    (paragraph,) = [p for p in body.iter(W + "p") if "one" in "".join(p.itertext())]
    assert "".join(t.text or "" for t in paragraph.iter(W + "t")) == "onetwothreefourfive"
    assert [element.tag for element in paragraph.iter(W + "br", W + "tab")] == [W + "br", W + "tab", W + "br", W + "br"]


@pytest.mark.parametrize("method", ["text", "table"])
def test_characters_xml_cannot_hold_are_dropped_with_one_warning_naming_the_recipe(tmp_path: Path, method: str) -> None:
    value = "a\x00b\x0cc\x00"
    if method == "text":
        template, recipes = template_with(tmp_path / "t.docx", TEXT_TAG), value_recipes(value)
    else:
        tag = "{{p recipes.table_recipe('value') }}"
        template, recipes = template_with(tmp_path / "t.docx", tag), value_recipes([["Said"], [value], [value]])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        output = varn_folivo.render(template, tmp_path / "o.docx", recipes)
    said = [str(warning.message) for warning in caught if warning.category is RecipeWarning]
    assert len(said) == 1, said
    assert said[0].startswith(f"recipe 'value' ({method}_recipe, t.docx paragraph 1")
    assert said[0].endswith("holds characters a Word document cannot hold (U+0000, U+000C): they are dropped")
    assert "abc" in part_texts(output)["word/document.xml"]


def table_template(path: Path, rows: int) -> Path:
    """A template whose own table has `rows` rows of three cells, and a text tag above it."""
    document = docx.Document()
    document.add_paragraph(f"Inventory of {TEXT_TAG}")
    cells = "".join(f"<w:tc><w:p><w:r><w:t>Item {{number}}.{column}</w:t></w:r></w:p></w:tc>" for column in range(3))
    body = "".join(f"<w:tr>{cells.format(number=number)}</w:tr>" for number in range(rows))
    grid = '<w:gridCol w:w="3000"/>' * 3
    table = parse_xml(f"<w:tbl {NAMESPACES}><w:tblPr/><w:tblGrid>{grid}</w:tblGrid>{body}</w:tbl>")
    document.element.body.insert(1, table)
    document.add_paragraph("End.")
    document.save(str(path))
    return path


def test_render_time_grows_with_the_document_not_its_square(tmp_path: Path) -> None:
    def seconds(rows: int) -> float:
        """The processor time of the quicker of two renders (other processes' load aside)."""
        template = table_template(tmp_path / f"t{rows}.docx", rows)
        runs = []
        for _ in range(2):
            start = time.process_time()
            varn_folivo.render(template, tmp_path / "o.docx", value_recipes("North"))
            runs.append(time.process_time() - start)
        return min(runs)

    seconds(10)  # imports and caches
    small, large = seconds(1500), seconds(12000)
    # Eight times the rows: here about six times the work; where the body was
    # moved into another tree, twenty-four.
    assert large < 14 * small, (small, large)


@pytest.mark.parametrize(
    ("typed", "said"),
    [
        (
            "Items: {{#each items}}",
            "unexpected char '#' at character 10 of the paragraph, in the tag {{#each items}}: "
            "if it is meant as text, write it {_{#each items}_}",
        ),
        (
            "{%p if a ? b %}",
            "unexpected char '?' at character 10 of the paragraph, in the tag {%p if a ? b %}: "
            "if it is meant as text, write it {_%p if a ? b %_}",
        ),
    ],
    ids=["mustache", "paragraph-form"],
)
def test_syntax_errors_say_where_in_the_paragraph_word_shows(tmp_path: Path, typed: str, said: str) -> None:
    # Word shows a text box's paragraphs once, whether or not its copy for older readers stays:
    # the paragraph with the error is the seventh.
    document = docx.Document()
    document.add_paragraph("Intro")
    document.add_paragraph("Boxed: ")._p.append(parse_xml(word_text_box("Static", "Box")))
    document.add_paragraph("Tagged box: ")._p.append(parse_xml(word_text_box("{{ params.x }}")))
    document.add_paragraph(typed)
    document.save(str(tmp_path / "t.docx"))
    line = f"t.docx paragraph 7 ({typed!r}): syntax error: {said}"
    with pytest.raises(TemplateError) as caught:
        varn_folivo.render(tmp_path / "t.docx", tmp_path / "o.docx", {}, params={"x": 1})
    assert str(caught.value) == line
    problems = [str(finding) for finding in check_template(tmp_path / "t.docx", {}) if finding.problem]
    assert problems == [line.replace(": syntax error", ": error: syntax error", 1)]
