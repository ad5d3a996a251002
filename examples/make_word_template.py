"""Writes report.docx, the example Word template, beside this script.

    python examples/make_word_template.py

The template holds the same three recipe calls as report.md.j2; the table
call uses docxtpl's paragraph tag {{p ...}}, so the table replaces its paragraph.
"""

from pathlib import Path

from docx import Document
from docx.shared import Mm

PAGE_WIDTH, PAGE_HEIGHT, MARGIN = Mm(210), Mm(297), Mm(25)  # A4 portrait


def make_template(path: Path) -> None:
    document = Document()
    section = document.sections[0]
    section.page_width, section.page_height = PAGE_WIDTH, PAGE_HEIGHT
    for side in ("left_margin", "right_margin", "top_margin", "bottom_margin"):
        setattr(section, side, MARGIN)
    document.add_heading("Example report", level=1)
    document.add_paragraph("The sum of 2 and 5 is {{ recipes.text_recipe('sum') }}.")
    document.add_heading("People", level=2)
    document.add_paragraph("{{p recipes.table_recipe('people') }}")
    document.add_heading("A chart", level=2)
    document.add_paragraph("{{ recipes.chart_recipe('sine') }}")
    document.core_properties.title = "Example report"
    document.save(str(path))


if __name__ == "__main__":
    target = Path(__file__).with_name("report.docx")
    make_template(target)
    print(target)
