"""Small Word templates with the structures real documents have, made for the tests.

``corpus_template(path, tag)`` writes a document with three sections (the
second landscape, the third in two columns), a header and a footer, a
footnote and an endnote, a comment, a text box, a content control and a
layout table with a table nested in one of its cells. Each of those places
holds a paragraph of fixed text and, when ``tag(place)`` gives one, a
paragraph of its own holding that tag, so that one template can carry a tag
in every part. With ``section_end_tag`` the paragraph that ends the first
section (and holds its section break) holds that tag.
"""

from __future__ import annotations

from pathlib import Path
from typing import Callable, Optional

import docx
from docx.enum.section import WD_ORIENT, WD_SECTION
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.opc.packuri import PackURI
from docx.opc.part import Part
from docx.oxml import parse_xml
from docx.shared import Mm
from lxml import etree

W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
NAMESPACES = (
    f'xmlns:w="{W_NS}" '
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
    'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
    'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
    'xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"'
)
_CT = "application/vnd.openxmlformats-officedocument.wordprocessingml."
#: The places of the corpus that can carry a tag.
PLACES = (
    "body",
    "header",
    "footer",
    "footnote",
    "endnote",
    "comment",
    "text box",
    "content control",
    "cell",
    "nested cell",
)

Tag = Callable[[str], str]


def _escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _run(text: str) -> str:
    return f'<w:r><w:t xml:space="preserve">{_escape(text)}</w:t></w:r>'


def _notes(kind: str, text: str) -> bytes:
    """A footnotes or endnotes part: the two separators, then note 1."""
    return (
        f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:{kind}s {NAMESPACES}>'
        f'<w:{kind} w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:{kind}>'
        f'<w:{kind} w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:{kind}>'
        f'<w:{kind} w:id="1"><w:p><w:r><w:{kind}Ref/></w:r>{_run(" Note")}</w:p>{_paragraphs(text)}</w:{kind}>'
        f"</w:{kind}s>"
    ).encode()


def _paragraphs(*texts: str) -> str:
    return "".join(f"<w:p>{_run(text)}</w:p>" for text in texts if text)


def _text_box(*texts: str, drawing_id: int = 1) -> str:
    return (
        f'<w:r {NAMESPACES}><w:drawing><wp:anchor distT="0" distB="0" distL="114300" distR="114300" '
        'simplePos="0" relativeHeight="2" behindDoc="0" locked="0" layoutInCell="1" allowOverlap="1">'
        '<wp:simplePos x="0" y="0"/><wp:positionH relativeFrom="column"><wp:posOffset>0</wp:posOffset></wp:positionH>'
        '<wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset></wp:positionV>'
        '<wp:extent cx="3600000" cy="1800000"/><wp:effectExtent l="0" t="0" r="0" b="0"/>'
        f'<wp:wrapSquare wrapText="bothSides"/><wp:docPr id="{drawing_id}" name="Text Box 1"/><wp:cNvGraphicFramePr/>'
        '<a:graphic><a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape">'
        '<wps:wsp><wps:cNvSpPr txBox="1"/><wps:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="3600000" cy="1800000"/>'
        '</a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></wps:spPr>'
        f"<wps:txbx><w:txbxContent>{_paragraphs(*texts)}</w:txbxContent></wps:txbx>"
        '<wps:bodyPr rot="0" vert="horz" wrap="square" lIns="91440" tIns="45720" rIns="91440" bIns="45720" anchor="t">'
        "<a:noAutofit/></wps:bodyPr></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></w:r>"
    )


def word_text_box(*texts: str, drawing_id: int = 1) -> str:
    """A run holding a text box as Word writes one: the box, and a VML copy of it for
    readers from before Word 2010, each with the paragraphs of `texts`."""
    box = _text_box(*texts, drawing_id=drawing_id)
    drawing = box[box.index("<w:drawing>") : box.rindex("</w:r>")]
    return (
        f'<w:r {NAMESPACES} xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
        'xmlns:v="urn:schemas-microsoft-com:vml"><mc:AlternateContent>'
        f'<mc:Choice Requires="wps">{drawing}</mc:Choice>'
        '<mc:Fallback><w:pict><v:shape id="Text Box 1" style="width:283pt;height:142pt" type="#_x0000_t202">'
        f"<v:textbox><w:txbxContent>{_paragraphs(*texts)}</w:txbxContent></v:textbox></v:shape></w:pict>"
        "</mc:Fallback></mc:AlternateContent></w:r>"
    )


def _body_xml(document: docx.document.Document, xml: str) -> None:
    """Appends a block (paragraph, content control) before the body's last section properties."""
    body = document.element.body
    body.insert(len(body) - 1, parse_xml(xml))


def corpus_template(
    path: Path, tag: Optional[Tag] = None, *, core_properties: bool = True, section_end_tag: str = ""
) -> Path:
    """Writes the corpus document to `path`; `tag(place)` is the tag of each place, or ""."""
    tag = tag or (lambda place: "")
    document = docx.Document()
    first = document.sections[0]
    first.page_width, first.page_height = Mm(210), Mm(297)
    for side in ("left_margin", "right_margin"):
        setattr(first, side, Mm(25))

    document.add_heading("Procedure", level=1)
    paragraph = document.add_paragraph("Body text")
    paragraph.add_run().element.append(parse_xml(f'<w:footnoteReference xmlns:w="{W_NS}" w:id="1"/>'))
    paragraph.add_run().element.append(parse_xml(f'<w:endnoteReference xmlns:w="{W_NS}" w:id="1"/>'))
    if tag("body"):
        document.add_paragraph(tag("body"))
    commented = document.add_paragraph("Commented text")
    comment = document.add_comment(commented.runs, text="Comment", author="Tester", initials="T")
    if tag("comment"):
        comment.add_paragraph(tag("comment"))
    _body_xml(document, f"<w:p {NAMESPACES}>{_text_box('Box', tag('text box'))}</w:p>")
    _body_xml(
        document,
        f'<w:sdt {NAMESPACES}><w:sdtPr><w:alias w:val="Control"/></w:sdtPr><w:sdtContent>'
        f"{_paragraphs('Control', tag('content control'))}</w:sdtContent></w:sdt>",
    )
    layout = document.add_table(rows=2, cols=2)
    layout.style = document.styles["Table Grid"]
    layout.cell(0, 0).text = "Step"
    layout.cell(0, 1).text = "Cell"
    if tag("cell"):
        layout.cell(0, 1).add_paragraph(tag("cell"))
    layout.cell(1, 0).text = "Detail"
    nested = layout.cell(1, 1).add_table(rows=3, cols=2)
    for row in nested.rows:
        row.cells[0].text, row.cells[1].text = "Key", "Value"
    if tag("nested cell"):
        nested.cell(2, 1).add_paragraph(tag("nested cell"))
    ending = document.add_paragraph(section_end_tag or "End of section one")

    landscape = document.add_section(WD_SECTION.NEW_PAGE)
    if section_end_tag:
        # The section break goes into the tag's own paragraph, as Word keeps it.
        holder = ending._p.getnext()
        ending._p.get_or_add_pPr().append(holder.pPr.sectPr)
        holder.getparent().remove(holder)
    landscape.orientation = WD_ORIENT.LANDSCAPE
    landscape.page_width, landscape.page_height = Mm(297), Mm(210)
    document.add_paragraph("Landscape section")
    document.add_paragraph("End of section two")

    columns = document.add_section(WD_SECTION.NEW_PAGE)
    columns.orientation = WD_ORIENT.PORTRAIT
    columns.page_width, columns.page_height = Mm(210), Mm(297)
    cols = columns._sectPr.find(f"{{{W_NS}}}cols")
    cols.set(f"{{{W_NS}}}num", "2")
    cols.set(f"{{{W_NS}}}space", "720")
    document.add_paragraph("Two columns")

    first.header.paragraphs[0].text = "Header"
    if tag("header"):
        first.header.add_paragraph(tag("header"))
    first.footer.paragraphs[0].text = "Footer"
    if tag("footer"):
        first.footer.add_paragraph(tag("footer"))

    package = document.part.package
    for kind, relationship in (("footnote", RT.FOOTNOTES), ("endnote", RT.ENDNOTES)):
        part = Part(PackURI(f"/word/{kind}s.xml"), f"{_CT}{kind}s+xml", _notes(kind, tag(kind)), package)
        document.part.relate_to(part, relationship)
    if core_properties:
        document.core_properties.title = "Corpus"
    document.save(str(path))
    if not core_properties:
        _drop_core_properties(path)
    return path


def _drop_core_properties(path: Path) -> None:
    """Removes docProps/core.xml and its relationship, as some producers leave it out."""
    import zipfile

    entries = {}
    with zipfile.ZipFile(path) as archive:
        for name in archive.namelist():
            entries[name] = archive.read(name)
    del entries["docProps/core.xml"]
    rels = etree.fromstring(entries["_rels/.rels"])
    for relationship in list(rels):
        if relationship.get("Target", "").endswith("core.xml"):
            rels.remove(relationship)
    entries["_rels/.rels"] = etree.tostring(rels, xml_declaration=True, encoding="UTF-8", standalone=True)
    types = etree.fromstring(entries["[Content_Types].xml"])
    for entry in list(types):
        if entry.get("PartName") == "/docProps/core.xml":
            types.remove(entry)
    entries["[Content_Types].xml"] = etree.tostring(types, xml_declaration=True, encoding="UTF-8", standalone=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)


def part_texts(path: Path) -> dict[str, str]:
    """The text of each text part of a .docx, by its name in the package."""
    import zipfile

    texts = {}
    with zipfile.ZipFile(path) as archive:
        for name in archive.namelist():
            if name.startswith("word/") and name.endswith(".xml") and "/" not in name[5:]:
                root = etree.fromstring(archive.read(name))
                texts[name] = "".join(text.text or "" for text in root.iter(f"{{{W_NS}}}t"))
    return texts


#: Text of real documents that holds braces and other pieces of tags: code, JSON, LaTeX.
CODE_LISTING = (
    "public class Main {",
    "  static Map<String, Integer> m = new HashMap<>() {{",
    '    put("a", 1); // {# not a comment',
    "  }};",
    "  void run() { if (x) { y(); }}",
    "x;",
    "\t}",
    "}",
)
JSON_SAMPLE = ("{", '  "a": {"b": [1, 2]},', '  "c": "%}"', "  }", "}")
LATEX = r"\frac{a}{b} + \sqrt{\{x\}} = 50{%"


def _table_xml(*rows: tuple[str, ...]) -> str:
    columns = len(rows[0])
    grid = "".join('<w:gridCol w:w="1000"/>' for _ in range(columns))
    body = "".join(
        "<w:tr>"
        + "".join(
            f'<w:tc><w:tcPr><w:tcW w:w="1000" w:type="dxa"/></w:tcPr><w:p>{_run(cell)}</w:p></w:tc>' for cell in row
        )
        + "</w:tr>"
        for row in rows
    )
    return f'<w:tbl {NAMESPACES}><w:tblPr><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid>{grid}</w:tblGrid>{body}</w:tbl>'


def text_corpus(path: Path) -> Path:
    """Writes a document without tags whose text holds everything a reader of tags may trip on.

    Code listings, JSON and a table of symbols whose braces meet across
    paragraphs and cells, braces split over runs, LaTeX, right-to-left text,
    fields (complex and simple), a text box as Word writes it (with its VML
    copy), a content control bound to custom XML data, a hyperlink,
    bookmarks, tabs and line breaks, a tracked deletion, a header, a footer
    and a footnote, a native chart and a SmartArt graphic with braces in
    their text, on top of the structures of ``corpus_template``. The chart
    shares its drawing id with the text box, as Word writes them.
    """
    corpus_template(path)
    document = docx.Document(str(path))
    for line in (*CODE_LISTING, *JSON_SAMPLE, LATEX):
        document.add_paragraph(line)
    split = document.add_paragraph("split ")
    for piece in ("{", " {", " not a tag }", "}", " and {", " %", " neither %", "}"):
        split.add_run(piece)
    _body_xml(document, _table_xml(("#", "}"), ("{", "|"), ("}", "{{"), ("%}", "{#")))
    _body_xml(
        document,
        f"<w:p {NAMESPACES}><w:pPr><w:bidi/></w:pPr><w:r><w:rPr><w:rtl/></w:rPr><w:t>مرحبا {{x}}</w:t></w:r></w:p>",
    )
    _body_xml(
        document,
        f'<w:p {NAMESPACES}><w:r><w:t xml:space="preserve">Page </w:t></w:r>'
        '<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> PAGE </w:instrText></w:r>'
        '<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>1</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>'
        '<w:fldSimple w:instr=" DATE \\@ &quot;d MMMM yyyy&quot; "><w:r><w:t>1 May 2024</w:t></w:r></w:fldSimple>'
        '<w:bookmarkStart w:id="7" w:name="here"/><w:r><w:t xml:space="preserve"> a</w:t><w:tab/><w:t>b</w:t><w:br/>'
        '<w:t>c }</w:t></w:r><w:bookmarkEnd w:id="7"/>'
        '<w:del w:id="8" w:author="A" w:date="2024-05-01T00:00:00Z"><w:r><w:delText>{{ old }}</w:delText></w:r></w:del></w:p>',
    )
    _body_xml(document, f"<w:p {NAMESPACES}>{word_text_box('Box {', '}', drawing_id=2)}</w:p>")
    _body_xml(
        document,
        f'<w:sdt {NAMESPACES}><w:sdtPr><w:alias w:val="Client"/><w:dataBinding w:xpath="/root/client" '
        'w:storeItemID="{6D2A4E1C-0000-4000-8000-000000000001}"/></w:sdtPr>'
        f"<w:sdtContent>{_paragraphs('ACME {Ltd}')}</w:sdtContent></w:sdt>",
    )
    link = document.add_paragraph("See ")
    relationship = document.part.relate_to("https://example.com/{x}", RT.HYPERLINK, is_external=True)
    link._p.append(
        parse_xml(f'<w:hyperlink {NAMESPACES} r:id="{relationship}"><w:r><w:t>{{example}}</w:t></w:r></w:hyperlink>')
    )
    document.sections[0].header.add_paragraph("{ header }")
    document.sections[0].footer.add_paragraph("}} footer {{")
    add_chart(document, "Sales {by region}", "{North}", drawing_id=2)
    add_smartart(document, "Plan {a}", "Do }} then {{")
    document.save(str(path))
    _absolute_targets(path)
    return path


def _absolute_targets(path: Path) -> None:
    """The body's relationships with absolute targets (``/word/styles.xml``), as some producers write them."""
    import zipfile

    with zipfile.ZipFile(path) as archive:
        entries = {name: archive.read(name) for name in archive.namelist()}
    rels = etree.fromstring(entries["word/_rels/document.xml.rels"])
    for relationship in rels:
        if relationship.get("TargetMode") != "External":
            relationship.set("Target", "/word/" + relationship.get("Target"))
    entries["word/_rels/document.xml.rels"] = etree.tostring(rels, xml_declaration=True, encoding="UTF-8")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)


_DRAWINGML = "application/vnd.openxmlformats-officedocument.drawingml."
_C = "http://schemas.openxmlformats.org/drawingml/2006/chart"
_DGM = "http://schemas.openxmlformats.org/drawingml/2006/diagram"


def _chart_xml(title: str, category: str) -> bytes:
    """A bar chart as Word saves one: its title and its cached category and value."""
    axes = "".join(
        f'<c:{kind}><c:axId val="{number}"/><c:scaling><c:orientation val="minMax"/></c:scaling>'
        f'<c:delete val="0"/><c:axPos val="{side}"/><c:crossAx val="{3 - number}"/></c:{kind}>'
        for kind, number, side in (("catAx", 1, "b"), ("valAx", 2, "l"))
    )
    return (
        f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<c:chartSpace xmlns:c="{_C}" {NAMESPACES}>'
        f"<c:chart><c:title><c:tx><c:rich><a:bodyPr/><a:p><a:r><a:t>{_escape(title)}</a:t></a:r></a:p></c:rich></c:tx>"
        '<c:overlay val="0"/></c:title><c:plotArea><c:layout/><c:barChart><c:barDir val="col"/>'
        '<c:grouping val="clustered"/><c:ser><c:idx val="0"/><c:order val="0"/><c:cat><c:strRef><c:f>Sheet1!$A$2</c:f>'
        f'<c:strCache><c:ptCount val="1"/><c:pt idx="0"><c:v>{_escape(category)}</c:v></c:pt></c:strCache></c:strRef>'
        "</c:cat><c:val><c:numRef><c:f>Sheet1!$B$2</c:f><c:numCache><c:formatCode>General</c:formatCode>"
        '<c:ptCount val="1"/><c:pt idx="0"><c:v>3</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser>'
        f'<c:axId val="1"/><c:axId val="2"/></c:barChart>{axes}</c:plotArea></c:chart></c:chartSpace>'
    ).encode()


def _smartart_xml(*texts: str) -> bytes:
    """A SmartArt graphic's data: a document node and a point holding each text."""
    points = "".join(
        f'<dgm:pt modelId="{{{number:08d}-0000-4000-8000-000000000000}}"><dgm:prSet/><dgm:spPr/><dgm:t><a:bodyPr/>'
        f"<a:p><a:r><a:t>{_escape(text)}</a:t></a:r></a:p></dgm:t></dgm:pt>"
        for number, text in enumerate(texts, start=1)
    )
    return (
        f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<dgm:dataModel xmlns:dgm="{_DGM}" {NAMESPACES}>'
        '<dgm:ptLst><dgm:pt modelId="{00000000-0000-4000-8000-000000000000}" type="doc"><dgm:prSet/><dgm:spPr/>'
        f"</dgm:pt>{points}</dgm:ptLst><dgm:cxnLst/><dgm:bg/><dgm:whole/></dgm:dataModel>"
    ).encode()


def _graphic(data: str, drawing_id: int, name: str) -> str:
    return (
        f'<w:p {NAMESPACES}><w:r><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0">'
        f'<wp:extent cx="3600000" cy="1800000"/><wp:docPr id="{drawing_id}" name="{name}"/><wp:cNvGraphicFramePr/>'
        f"<a:graphic>{data}</a:graphic></wp:inline></w:drawing></w:r></w:p>"
    )


def add_chart(document: docx.document.Document, title: str, category: str = "North", drawing_id: int = 20) -> None:
    """Appends a native chart (its own part, word/charts/chartN.xml) to the body."""
    package = document.part.package
    number = 1 + sum(1 for part in package.iter_parts() if "/charts/" in str(part.partname))
    part = Part(
        PackURI(f"/word/charts/chart{number}.xml"), _DRAWINGML + "chart+xml", _chart_xml(title, category), package
    )
    relationship = document.part.relate_to(part, RT.CHART)
    data = f'<a:graphicData uri="{_C}"><c:chart xmlns:c="{_C}" r:id="{relationship}"/></a:graphicData>'
    _body_xml(document, _graphic(data, drawing_id, f"Chart {number}"))


def add_smartart(document: docx.document.Document, *texts: str, drawing_id: int = 21) -> None:
    """Appends a SmartArt graphic (its data part, word/diagrams/dataN.xml) to the body."""
    package = document.part.package
    number = 1 + sum(1 for part in package.iter_parts() if "/diagrams/" in str(part.partname))
    part = Part(
        PackURI(f"/word/diagrams/data{number}.xml"), _DRAWINGML + "diagramData+xml", _smartart_xml(*texts), package
    )
    relationship = document.part.relate_to(part, RT.DIAGRAM_DATA)
    data = (
        f'<a:graphicData uri="{_DGM}"><dgm:relIds xmlns:dgm="{_DGM}" r:dm="{relationship}" r:lo="" r:qs="" r:cs=""/>'
        "</a:graphicData>"
    )
    _body_xml(document, _graphic(data, drawing_id, f"Diagram {number}"))
