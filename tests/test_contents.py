"""A template's own tables of contents and lists of tables and figures: left as
Word saved them when they hold entries, filled as their switches ask when they
hold only Word's placeholder, and refused when a tag was typed into a line."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Optional

import docx
import docx.text.paragraph
import pytest
from docx.oxml import parse_xml
from lxml import etree

import varn_folivo
from varn_folivo.check import check_template
from varn_folivo.errors import TemplateError

from helpers import converts, pdf_pages
from word_corpus import word_text_box

W_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
BEGIN, SEPARATE, END = (f'<w:r><w:fldChar w:fldCharType="{kind}"/></w:r>' for kind in ("begin", "separate", "end"))


def instruction(text: str) -> str:
    return f'<w:r><w:instrText xml:space="preserve"> {text} </w:instrText></w:r>'


def run(text: str) -> str:
    return f'<w:r><w:t xml:space="preserve">{text}</w:t></w:r>'


def saved_entry(style: str, text: str, anchor: str, page: int, opening: str = "") -> str:
    """An index line as Word saves one: a link holding the text, a tab and a PAGEREF field."""
    page_number = instruction(f"PAGEREF {anchor} \\h")
    return (
        f'<w:p {W_NS}><w:pPr><w:pStyle w:val="{style}"/>'
        '<w:tabs><w:tab w:val="right" w:leader="dot" w:pos="8630"/></w:tabs></w:pPr>'
        f'{opening}<w:hyperlink w:anchor="{anchor}" w:history="1">{run(text)}<w:r><w:tab/></w:r>'
        f"{BEGIN}{page_number}{SEPARATE}{run(str(page))}{END}</w:hyperlink></w:p>"
    )


def add_block(document: Any, xml: str) -> Any:
    body = document.element.body
    element = parse_xml(xml)
    body.insert(len(body) - 1, element)
    return element


def add_styles(document: Any, *names: str) -> None:
    for name in names:
        document.styles.add_style(name, 1).base_style = document.styles["Normal"]


def bookmark(paragraph: Any, name: str, number: int) -> None:
    paragraph._p.insert(1, parse_xml(f'<w:bookmarkStart {W_NS} w:id="{number}" w:name="{name}"/>'))
    paragraph._p.append(parse_xml(f'<w:bookmarkEnd {W_NS} w:id="{number}"/>'))


def add_index(
    document: Any, code: str, entries: list[tuple[str, str, int]], end_in_next: bool = False, control: bool = False
) -> list[Any]:
    """An index as Word saves it, or with no entries its placeholder; returns its paragraphs.

    With `end_in_next` the field ends in the paragraph added after it, as Word
    saves an index that a heading follows directly; with `control` it stands in
    the content control Word's "Table of Contents" gallery puts it in."""
    opening = f"{BEGIN}{instruction(code)}{SEPARATE}"
    if entries:
        xml = [
            saved_entry(style, text, f"_Toc{100 + number}", page, opening if number == 0 else "")
            for number, (style, text, page) in enumerate(entries)
        ]
    else:
        xml = [f"<w:p {W_NS}>{opening}{run('No table of contents entries found.')}</w:p>"]
    if control:
        holder = add_block(
            document,
            f"<w:sdt {W_NS}><w:sdtPr><w:docPartObj><w:docPartGallery w:val='Table of Contents'/><w:docPartUnique/>"
            f"</w:docPartObj></w:sdtPr><w:sdtContent>{run('Contents').join(['<w:p>', '</w:p>'])}</w:sdtContent></w:sdt>",
        ).find(W + "sdtContent")
        paragraphs = [parse_xml(paragraph) for paragraph in xml]
        holder.extend(paragraphs)
    else:
        paragraphs = [add_block(document, paragraph) for paragraph in xml]
    if not end_in_next:
        paragraphs[-1].append(parse_xml(f"<w:r {W_NS}><w:fldChar w:fldCharType='end'/></w:r>"))
    return paragraphs


def end_here(paragraph: Any) -> None:
    """Puts an index's end at the start of `paragraph`, before its text."""
    paragraph._p.insert(1, parse_xml(f"<w:r {W_NS}><w:fldChar w:fldCharType='end'/></w:r>"))


def caption(document: Any, label: str, number: int, text: str, simple: bool) -> Any:
    """A caption as Word writes one: the label, a SEQ field, then the text."""
    paragraph = document.add_paragraph(f"{label} ", style="Caption")
    if simple:
        paragraph._p.append(
            parse_xml(f'<w:fldSimple {W_NS} w:instr=" SEQ {label} \\* ARABIC ">{run(str(number))}</w:fldSimple>')
        )
    else:
        for xml in (BEGIN, instruction(f"SEQ {label} \\* ARABIC"), SEPARATE, run(str(number)), END):
            paragraph._p.append(parse_xml(xml.replace("<w:r>", f"<w:r {W_NS}>")))
    paragraph.add_run(f": {text}")
    return paragraph


def report(path: Path, code: str, saved: list[tuple[str, str, int]]) -> Path:
    """A report with headings, custom chapter and appendix styles, captions (one in a
    text box, as Word writes one: twice) and one index with `code`."""
    document = docx.Document()
    add_styles(document, "Chapter Title", "Section Title", "Appendix")
    document.add_paragraph("Contents")
    add_index(document, code, saved)
    document.add_heading("Introduction", 1)
    document.add_heading("Scope", 2)
    document.add_heading("Details", 3)
    document.add_paragraph("Money", style="Chapter Title")
    document.add_paragraph("Costs", style="Section Title")
    caption(document, "Table", 1, "Rent by year", simple=True)
    caption(document, "Figure", 1, "Sales trend", simple=False)
    caption(document, "Table", 2, "Staff", simple=False)
    boxed = document.add_paragraph("Box follows")
    boxed._p.append(parse_xml(word_text_box("Table 9: Boxed")))
    box = boxed._p.findall(f".//{W}txbxContent/{W}p")
    for holder in box:  # a caption in the box, in the box and its copy
        holder.append(parse_xml(f'<w:fldSimple {W_NS} w:instr=" SEQ Table ">{run("9")}</w:fldSimple>'))
    document.add_paragraph("Tables of the annex", style="Appendix")
    document.add_paragraph("Raw data", style="Appendix")
    document.save(str(path))
    return path


def index_lines(document: Any) -> list[tuple[str, str, Optional[str], Optional[str]]]:
    """(style name, text, the bookmark of its page number, that of its link) of each index line."""
    names = {
        style.get(W + "styleId"): style.find(W + "name").get(W + "val")
        for style in document.styles.element.iter(W + "style")
    }
    found = []
    for paragraph in document.paragraphs:
        style = paragraph._p.find(f"{W}pPr/{W}pStyle")
        name = names.get(style.get(W + "val"), "").lower() if style is not None else ""
        if not name.startswith("toc ") and name != "table of figures":
            continue
        pages = [i.text.split()[1] for i in paragraph._p.iter(W + "instrText") if "PAGEREF" in (i.text or "")]
        link = paragraph._p.find(W + "hyperlink")
        found.append(
            (name, paragraph.text, pages[0] if pages else None, link.get(W + "anchor") if link is not None else None)
        )
    return found


def rendered(path: Path, output: Path) -> Any:
    return docx.Document(str(varn_folivo.render(path, output, {})))


def c14n(elements: list[Any]) -> list[bytes]:
    return [etree.tostring(element, method="c14n") for element in elements]


SAVED = [("TOC1", "1 Money", 2), ("TOC2", "1.1 Costs", 3), ("TOC2", "1.2 Revenue", 4)]


@pytest.mark.parametrize(
    "code, saved",
    [
        # Custom styles mapped to levels: levels, numbers, page numbers and links as saved.
        ('TOC \\o "1-3" \\h \\z \\t "Chapter Title,1,Section Title,2"', SAVED),
        ('TOC \\h \\z \\t "Heading 1,1,Heading 2,2"', SAVED),
        # Lists of tables and figures, and of appendices: exactly as saved.
        (
            'TOC \\h \\z \\c "Table"',
            [("TableofFigures", "Table 1: Rent by year", 5), ("TableofFigures", "Table 2: Staff", 6)],
        ),
        ('TOC \\h \\z \\t "Appendix,1"', [("TOC1", "A Tables of the annex", 9), ("TOC1", "B Raw data", 9)]),
    ],
)
def test_an_index_the_template_fills_is_left_as_saved(tmp_path: Path, code: str, saved: list[Any]) -> None:
    template = report(tmp_path / "t.docx", code, saved)
    before = docx.Document(str(template))
    after = rendered(template, tmp_path / "out.docx")
    lines = [p for p in after.element.body.iter(W + "p") if p.find(f"{W}pPr/{W}tabs") is not None]
    assert c14n(lines) == c14n([p for p in before.element.body.iter(W + "p") if p.find(f"{W}pPr/{W}tabs") is not None])
    assert len(lines) == len(saved)
    assert after.settings.element.find(W + "updateFields").get(W + "val") == "true"


@pytest.mark.parametrize(
    "code, expected",
    [
        # Headings of the levels asked for, each linked to its heading, its page number to come.
        ('TOC \\o "1-2" \\h \\z \\u', [("toc 1", "Introduction\t", True), ("toc 2", "Scope\t", True)]),
        # A style map alone lists those styles only, at their levels.
        ('TOC \\h \\t "Chapter Title,1,Section Title,2"', [("toc 1", "Money\t", True), ("toc 2", "Costs\t", True)]),
        ('TOC \\o "1-1" \\t "Section Title;2"', [("toc 1", "Introduction\t", False), ("toc 2", "Costs\t", False)]),
        # A list of appendices receives the appendices, no heading.
        ('TOC \\h \\z \\t "Appendix,1"', [("toc 1", "Tables of the annex\t", True), ("toc 1", "Raw data\t", True)]),
        # Captions of one label, never those of a text box, each once.
        (
            'TOC \\h \\z \\c "Table"',
            [("table of figures", "Table 1: Rent by year\t", True), ("table of figures", "Table 2: Staff\t", True)],
        ),
        ('TOC \\a "Figure" \\n', [("table of figures", "Sales trend", False)]),
        # No page numbers at level 2; a separator of the author's choice.
        ('TOC \\o "1-2" \\n "2-2" \\p " / "', [("toc 1", "Introduction / ", False), ("toc 2", "Scope", False)]),
    ],
)
def test_an_empty_index_is_filled_as_its_switches_ask(tmp_path: Path, code: str, expected: list[Any]) -> None:
    document = rendered(report(tmp_path / "t.docx", code, []), tmp_path / "out.docx")
    lines = index_lines(document)
    assert [(style, text, link is not None) for style, text, _, link in lines] == expected
    assert "No table of contents entries found." not in "".join(p.text for p in document.paragraphs)
    # Page numbers and links point at a bookmark around what each line lists.
    marked = {
        mark.get(W + "name"): "".join(t.text or "" for t in mark.getparent().iter(W + "t"))
        for mark in document.element.body.iter(W + "bookmarkStart")
    }
    for _, text, page, link in lines:
        for anchor in {page, link} - {None}:
            assert marked[anchor].endswith(text.split("\t")[0].split(" / ")[0])
    # The first line begins the field and the last one ends it.
    marks = [[mark.get(W + "fldCharType") for mark in p._p.iter(W + "fldChar")] for p in document.paragraphs]
    first = next(number for number, p in enumerate(document.paragraphs) if p.text == lines[0][1])
    assert marks[first][:2] == ["begin", "separate"] and marks[first + len(lines) - 1][-1] == "end"


@pytest.mark.parametrize("saved", [True, False], ids=["filled", "empty"])
def test_a_heading_holding_the_end_of_an_index_stays_a_heading(tmp_path: Path, saved: bool) -> None:
    document = docx.Document()
    document.add_paragraph("Contents")
    entries = [("TOC1", "Executive Summary", 1), ("TOC1", "Introduction", 2), ("TOC2", "Scope", 2)] if saved else []
    add_index(document, 'TOC \\o "1-3" \\h \\z \\u', entries, end_in_next=True)
    summary = document.add_heading("Executive Summary", 1)
    end_here(summary)
    bookmark(summary, "_Toc100", 1)
    document.add_paragraph("The year in brief.")
    document.add_page_break()
    bookmark(document.add_heading("Introduction", 1), "_Toc101", 2)
    bookmark(document.add_heading("Scope", 2), "_Toc102", 3)
    document.save(str(tmp_path / "t.docx"))

    output = rendered(tmp_path / "t.docx", tmp_path / "out.docx")
    headings = [(p.style.name, p.text) for p in output.paragraphs if p.style.name.startswith("Heading")]
    assert headings == [("Heading 1", "Executive Summary"), ("Heading 1", "Introduction"), ("Heading 2", "Scope")]
    heading = next(p for p in output.paragraphs if p.text == "Executive Summary" and p.style.name == "Heading 1")
    assert [m.get(W + "fldCharType") for m in heading._p.iter(W + "fldChar")] == ["end"]
    pages = ["1", "2", "2"] if saved else ["", "", ""]
    assert [(style, text) for style, text, _, _ in index_lines(output)] == [
        ("toc 1", f"Executive Summary\t{pages[0]}"),
        ("toc 1", f"Introduction\t{pages[1]}"),
        ("toc 2", f"Scope\t{pages[2]}"),
    ]


@converts
def test_a_heading_holding_the_end_of_an_index_stays_a_heading_in_the_pdf(tmp_path: Path) -> None:
    document = docx.Document()
    document.add_paragraph("Contents")
    add_index(
        document, 'TOC \\o "1-3" \\h \\z \\u', [("TOC1", "Executive Summary", 1), ("TOC1", "Introduction", 2)], True
    )
    summary = document.add_heading("Executive Summary", 1)
    end_here(summary)
    document.add_paragraph("The year in brief.")
    document.add_page_break()
    document.add_heading("Introduction", 1)
    document.add_paragraph("How it began.")
    document.save(str(tmp_path / "t.docx"))

    output = varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.pdf", {})
    pages = [
        [" ".join(re.sub(r"\.{3,}", " ", line).split()) for line in page.splitlines() if line.strip()]
        for page in pdf_pages(output)
    ]
    pages = [page for page in pages if page]
    assert len(pages) == 2
    # The contents list both headings with their pages; the heading stands on a line of its own.
    assert pages[0][:4] == ["Contents", "Executive Summary 1", "Introduction 2", "Executive Summary"]
    assert pages[0][4] == "The year in brief."
    assert pages[1] == ["Introduction", "How it began."]


@pytest.mark.parametrize("saved", [True, False], ids=["filled", "empty"])
def test_an_index_in_its_content_control_stays_there(tmp_path: Path, saved: bool) -> None:
    document = docx.Document()
    entries = [("TOC1", "Introduction", 1), ("TOC2", "Scope", 1)] if saved else []
    add_index(document, 'TOC \\o "1-2" \\h \\z \\u', entries, control=True)
    document.add_heading("Introduction", 1)
    document.add_heading("Scope", 2)
    document.save(str(tmp_path / "t.docx"))
    output = rendered(tmp_path / "t.docx", tmp_path / "out.docx")
    control = output.element.body.find(f"{W}sdt/{W}sdtContent")
    lines = [docx.text.paragraph.Paragraph(p, output) for p in control.findall(W + "p")]
    pages = ["1", "1"] if saved else ["", ""]
    assert [(p.style.style_id, p.text) for p in lines] == [
        ("Normal", "Contents"),
        ("TOC1", f"Introduction\t{pages[0]}"),
        ("TOC2", f"Scope\t{pages[1]}"),
    ]
    marks = [[mark.get(W + "fldCharType") for mark in p._p.iter(W + "fldChar")] for p in lines]
    assert marks[1][:2] == ["begin", "separate"] and marks[2][-1] == "end"


def test_index_styles_are_added_as_word_defines_them(tmp_path: Path) -> None:
    # A two-level index in a template without the styles TOC1 and TOC2 (python-docx's own has none).
    document = docx.Document()
    add_index(document, 'TOC \\o "1-2" \\h \\z \\u', [("TOC1", "Introduction", 1), ("TOC2", "Scope", 1)])
    document.add_heading("Introduction", 1)
    document.add_heading("Scope", 2)
    document.save(str(tmp_path / "t.docx"))
    assert not any(s.style_id in ("TOC1", "TOC2") for s in docx.Document(str(tmp_path / "t.docx")).styles)

    output = rendered(tmp_path / "t.docx", tmp_path / "out.docx")
    styles = {style.style_id: style for style in output.styles}
    indents = [styles[f"TOC{level}"].paragraph_format.left_indent or 0 for level in range(1, 10)]
    assert [styles[f"TOC{level}"].name.lower() for level in range(1, 10)] == [f"toc {n}" for n in range(1, 10)]
    assert indents == sorted(indents) and indents[0] == 0 and indents[1] == 220 * 635
    assert styles["TOC2"].base_style.name == "Normal"
    assert [style for style, *_ in index_lines(output)] == ["toc 1", "toc 2"]


def test_index_styles_the_template_has_are_kept(tmp_path: Path) -> None:
    document = docx.Document()
    toc2 = document.styles.add_style("toc 2", 1)
    toc2.paragraph_format.left_indent = 720 * 635
    add_index(document, 'TOC \\o "1-2"', [])
    document.add_heading("Introduction", 1)
    document.add_heading("Scope", 2)
    document.save(str(tmp_path / "t.docx"))
    output = rendered(tmp_path / "t.docx", tmp_path / "out.docx")
    named = [style for style in output.styles if style.name.lower() == "toc 2"]
    assert len(named) == 1 and named[0].paragraph_format.left_indent == 720 * 635
    assert [line[:2] for line in index_lines(output)] == [("toc 1", "Introduction\t"), ("toc 2", "Scope\t")]


@pytest.mark.parametrize("saved", [True, False], ids=["filled", "empty"])
def test_a_tag_in_an_index_line_is_refused_in_render_and_check(tmp_path: Path, saved: bool) -> None:
    document = docx.Document()
    code = 'TOC \\o "1-3" \\h \\z \\u'
    if saved:
        add_index(document, code, [("TOC1", "Introduction", 1), ("TOC1", "Sales {{ params.year }}", 2)])
        place = "paragraph 2 ('Sales {{ params.year }}2')"
    else:
        paragraph = add_index(document, code, [])[0]
        paragraph.insert(3, parse_xml(f"<w:r {W_NS}><w:t>{{{{ recipes.text_recipe('x') }}}} </w:t></w:r>"))
        place = "paragraph 1 (\"{{ recipes.text_recipe('x') }} No table of contents entries found.\")"
    # A tag in the heading that holds the field's end stands outside the index.
    end_here(document.add_heading("Total {{ 1 + 1 }}", 1))
    document.save(str(tmp_path / "t.docx"))
    why = (
        f"a tag in a line of the index field {{ {code} }} is lost when Word updates the field: "
        "move it out of the table of contents or list"
    )
    with pytest.raises(TemplateError) as caught:
        varn_folivo.render(tmp_path / "t.docx", tmp_path / "out.docx", {})
    assert str(caught.value) == f"t.docx {place}: {why}"
    assert not (tmp_path / "out.docx").exists()
    found = [str(finding) for finding in check_template(tmp_path / "t.docx", {"x": [len, {}]}) if finding.problem]
    assert found == [f"t.docx {place}: error: {why}"]


def numbered_headings(document: Any) -> None:
    """Heading 1 and 2 linked to a list numbered 1, 1.1, ..., as Word's multilevel lists do."""
    numbering = document.part.numbering_part.element
    numbering.insert(
        0,
        parse_xml(
            f'<w:abstractNum {W_NS} w:abstractNumId="90">'
            '<w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1"/></w:lvl>'
            '<w:lvl w:ilvl="1"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1.%2"/>'
            '<w:suff w:val="space"/></w:lvl></w:abstractNum>'
        ),
    )
    numbering.append(parse_xml(f'<w:num {W_NS} w:numId="90"><w:abstractNumId w:val="90"/></w:num>'))
    for level in (1, 2):
        style = document.styles[f"Heading {level}"].element.get_or_add_pPr()
        style.insert(0, parse_xml(f'<w:numPr {W_NS}><w:ilvl w:val="{level - 1}"/><w:numId w:val="90"/></w:numPr>'))


def test_a_numbered_heading_is_listed_with_its_number(tmp_path: Path) -> None:
    document = docx.Document()
    numbered_headings(document)
    add_index(document, 'TOC \\o "1-2" \\h', [])
    for text, level in (("Introduction", 1), ("Scope", 2), ("Terms", 2), ("Methods", 1), ("Costs", 2)):
        document.add_heading(text, level)
        document.add_paragraph("A point", style="List Bullet")
    document.save(str(tmp_path / "t.docx"))
    output = rendered(tmp_path / "t.docx", tmp_path / "out.docx")
    assert [text for _, text, _, _ in index_lines(output)] == [
        "1\tIntroduction\t",
        "1.1 Scope\t",
        "1.2 Terms\t",
        "2\tMethods\t",
        "2.1 Costs\t",
    ]
