"""Writes the example Word templates beside this script.

    python examples/make_word_template.py

- report.docx: the three recipe calls of report.md.j2; the table call uses
  the paragraph tag {{p ...}}, so the table replaces its paragraph.
- monthly.docx: a monthly report with a title page, a table of contents and
  lists of tables and figures, a long daily table, a landscape section with a
  wide table, a two-column section, a table and a chart in the cells of a
  layout table, numbered captions and cross-references (monthly_recipes.py).
"""

from pathlib import Path

from docx import Document
from docx.enum.section import WD_ORIENT, WD_SECTION
from docx.oxml import parse_xml
from docx.shared import Mm, RGBColor

PAGE_WIDTH, PAGE_HEIGHT, MARGIN = Mm(210), Mm(297), Mm(25)  # A4 portrait
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def _a4(section, landscape=False):
    section.orientation = WD_ORIENT.LANDSCAPE if landscape else WD_ORIENT.PORTRAIT
    section.page_width, section.page_height = (PAGE_HEIGHT, PAGE_WIDTH) if landscape else (PAGE_WIDTH, PAGE_HEIGHT)
    for side in ("left_margin", "right_margin", "top_margin", "bottom_margin"):
        setattr(section, side, MARGIN)


def make_template(path: Path) -> None:
    document = Document()
    _a4(document.sections[0])
    document.add_heading("Example report", level=1)
    document.add_paragraph("The sum of 2 and 5 is {{ recipes.text_recipe('sum') }}.")
    document.add_heading("People", level=2)
    document.add_paragraph("{{p recipes.table_recipe('people') }}")
    document.add_heading("A chart", level=2)
    document.add_paragraph(
        "{{ recipes.chart_recipe('sine') | alt('A sine wave over two seconds: two full periods, between -1 and 1 mV') }}"
    )
    # Heading 2's own blue is too light on white for text of its size.
    document.styles["Heading 2"].font.color.rgb = RGBColor(0x36, 0x5F, 0x91)
    document.core_properties.title = "Example report"
    document.save(str(path))


def _field(document, instruction, shown):
    """A field as Word writes it (a table of contents, a page number)."""
    body = document.element.body
    paragraph = parse_xml(
        f'<w:p {W}><w:r><w:fldChar w:fldCharType="begin"/></w:r>'
        f'<w:r><w:instrText xml:space="preserve"> {instruction} </w:instrText></w:r>'
        f'<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>{shown}</w:t></w:r>'
        '<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>'
    )
    body.insert(len(body) - 1, paragraph)


def make_monthly_template(path: Path) -> None:
    document = Document()
    _a4(document.sections[0])
    document.add_heading("Monthly report", level=0)
    document.add_paragraph("{{ recipes.text_recipe('month') }}").runs[0].bold = True
    document.add_paragraph("Contents").runs[0].bold = True
    _field(document, 'TOC \\o "1-2" \\h \\z \\u', "Right-click to update field.")
    document.add_paragraph("Tables").runs[0].bold = True
    _field(document, 'TOC \\h \\z \\c "Table"', "No table of figures entries found.")
    document.add_paragraph("Figures").runs[0].bold = True
    _field(document, 'TOC \\h \\z \\c "Figure"', "No table of figures entries found.")
    document.add_page_break()

    document.add_heading("Summary", level=1)
    document.add_paragraph(
        "The month in numbers is in {{ ref('summary') }}; the orders of each day are in "
        "{{ ref('daily') }}, and the year by region in {{ ref('regions') }} and {{ ref('trend') }}."
    )
    document.add_paragraph("{{p recipes.table_recipe('summary') | caption('The month in numbers') }}")
    document.add_heading("Daily sales", level=1)
    document.add_paragraph("{{p recipes.table_recipe('daily') | caption }}")

    _a4(document.add_section(WD_SECTION.NEW_PAGE), landscape=True)
    document.add_heading("Regions by month", level=1)
    document.add_paragraph("{{p recipes.table_recipe('regions') | caption('Revenue by region and month (€)') }}")
    document.add_paragraph("{{ recipes.chart_recipe('trend') | caption }}")

    columns = document.add_section(WD_SECTION.NEW_PAGE)
    _a4(columns)
    cols = columns._sectPr.find("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}cols")
    cols.set("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}num", "2")
    document.add_heading("Share of revenue", level=1)
    for _ in range(3):
        document.add_paragraph(
            "This section is set in two columns: its chart and its table take the width of one "
            "column, not of the page. The share of each region follows in {{ ref('share') }}."
        )
    document.add_paragraph("{{ recipes.chart_recipe('share') | caption }}")

    _a4(document.add_section(WD_SECTION.NEW_PAGE))
    cols = document.sections[-1]._sectPr.find("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}cols")
    cols.set("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}num", "1")
    document.add_heading("Products", level=1)
    document.add_paragraph("A layout table of the template holds a recipe table and a chart, one in each cell.")
    layout = document.add_table(rows=1, cols=2)
    layout.style = document.styles["Table Grid"]
    for cell, width in zip(layout.rows[0].cells, (Mm(85), Mm(75))):
        cell.width = width
    layout.cell(0, 0).paragraphs[0].text = "{{p recipes.table_recipe('top_products') | caption('Top products') }}"
    layout.cell(0, 1).paragraphs[0].text = "{{ recipes.chart_recipe('trend') }}"
    document.add_paragraph("End of the report.")

    header = document.sections[0].header
    header.paragraphs[0].text = "Monthly report, {{ recipes.text_recipe('month') }}"
    document.core_properties.title = "Monthly report"
    document.save(str(path))


if __name__ == "__main__":
    here = Path(__file__).parent
    for name, make in (("report.docx", make_template), ("monthly.docx", make_monthly_template)):
        make(here / name)
        print(here / name)
