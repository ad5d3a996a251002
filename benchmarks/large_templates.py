"""Large Word templates against docxtpl by hand, each side a whole process.

    make bench-render        (or: python benchmarks/large_templates.py [--quick])

Each side is the process a user starts, interpreter start and imports
included: ``python -m varn_folivo TEMPLATE OUTPUT --recipes FILE.py`` against
a script that renders the same file with docxtpl by hand
(``DocxTemplate(path).render(context)``, ``save``). The two run in turn,
three rounds; what counts is the processor time of each (user and system,
its children included), which a busy machine moves far less than the time
on the clock. The templates, each with a text tag to fill:

- a template table of 6,000 rows whose every cell holds a brace in its text;
- a 150-page report: 15 sections of headings and paragraphs split into runs
  (as Word's revision marks split them), with footnotes and tables;
- a report of about 180 pages in Russian with 15 sections, each with a
  header (holding a tag) and a footer of its own, a filled table of contents,
  numbered headings, footnotes and tables.

Then the table of 1,500 rows against the one of 12,000 (time linear in size),
what of a whole process is start-up (imports) and what the render itself (a
second render in the same process), and the fixed start-up of the command
and of a 1-page template.
"""

from __future__ import annotations

import argparse
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Sequence, Tuple

import docx
from docx.enum.section import WD_SECTION
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.opc.packuri import PackURI
from docx.opc.part import Part
from docx.oxml import parse_xml

#: Each template's whole process against docxtpl's, and the large table's render against the small one's.
TARGET, ROWS, LINEAR_ROWS, LINEAR_TARGET = 0.1, 6_000, (1_500, 12_000), 9.0
W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
_FOOTNOTES = "application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml"
WORDS = "the report shows how each region met its plan for the year and where it fell short of it".split()
SLOVA = (
    "отчёт показывает как каждый регион выполнил свой план на год и где он отстал от него "
    "по расходам доходам численности персонала и объёму работ в сравнении с прошлым годом"
).split()
TAG = "{{ recipes.text_recipe('site') }}"
RECIPES = "def site():\n    return 'North'\n\n\nrecipes = {'site': [site, {}]}\n"
BY_HAND = """import sys
from docxtpl import DocxTemplate

class SiteTexts:
    def text_recipe(self, name):
        return "North"

tpl = DocxTemplate(sys.argv[1])
tpl.render({"recipes": SiteTexts()})
tpl.save(sys.argv[2])
"""
# The render itself: the command's work done twice in one process; the second is timed.
RENDER_ITSELF = """import resource, sys
from varn_folivo.cli import main

def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

main(sys.argv[1:])
before = cpu()
main(sys.argv[1:])
print(cpu() - before)
"""


def _add(body: Any, xml: str) -> None:
    """Appends a paragraph of `xml` (its content) before the body's last section properties."""
    body.insert(len(body) - 1, parse_xml(f'<w:p xmlns:w="{W_NS}">{xml}</w:p>'))


def _footnotes(document: Any, notes: Sequence[int], text: str) -> None:
    """Gives `document` a footnotes part with the notes numbered `notes`, each saying `text`."""
    footnotes = "".join(
        f'<w:footnote w:id="{note}"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t xml:space="preserve"> '
        f"{text.format(note=note)}</w:t></w:r></w:p></w:footnote>"
        for note in notes
    )
    package = document.part.package
    xml = (
        f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:footnotes xmlns:w="{W_NS}">'
        '<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>'
        '<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p>'
        f"</w:footnote>{footnotes}</w:footnotes>"
    )
    part = Part(PackURI("/word/footnotes.xml"), _FOOTNOTES, xml.encode(), package)
    document.part.relate_to(part, RT.FOOTNOTES)


def _runs(words: Sequence[str], pieces: int, lang: str) -> str:
    """The words as Word writes a paragraph its revision marks split: `pieces` runs."""
    size = len(words) // pieces
    return "".join(
        f'<w:r w:rsidR="00A1{piece:04d}"><w:rPr><w:lang w:val="{lang}"/></w:rPr>'
        f'<w:t xml:space="preserve">{" ".join(words[piece * size : piece * size + size])} </w:t></w:r>'
        for piece in range(pieces)
    )


def braced_table(path: Path, rows: int) -> Path:
    """A template whose own table has `rows` rows of four cells, each with a brace in its
    text (``Item {12.3}``), and one text tag above it."""
    document = docx.Document()
    document.add_paragraph(f"Inventory of {TAG}")
    table = document.add_table(rows=rows, cols=4)
    table.style = document.styles["Table Grid"]
    for number, row in enumerate(table.rows):
        for column, cell in enumerate(row.cells):
            cell.text = f"Item {{{number}.{column}}}"
    document.add_paragraph("End of the inventory.")
    document.save(str(path))
    return path


def report(path: Path) -> Path:
    """About 150 pages: 15 sections of 100 paragraphs split into runs, a footnote every
    tenth paragraph, four tables and a text tag in each section."""
    document = docx.Document()
    body = document.element.body
    notes: List[int] = []
    for section in range(15):
        if section:
            document.add_section(WD_SECTION.NEW_PAGE)
        document.add_heading(f"Part {section + 1}", level=1)
        document.add_paragraph(f"Site: {TAG}, part {section + 1}.")
        for number in range(100):
            runs = _runs([WORDS[(number * 7 + i) % len(WORDS)] for i in range(44)], 4, "en-GB")
            if number % 10 == 0:
                notes.append(len(notes) + 1)
                runs += f'<w:r><w:footnoteReference w:id="{notes[-1]}"/></w:r>'
            _add(body, runs)
            if number % 25 == 7:
                table = document.add_table(rows=12, cols=5)
                table.style = document.styles["Table Grid"]
                for row, cells in enumerate(table.rows):
                    for column, cell in enumerate(cells.cells):
                        cell.text = f"{row * column}" if row else f"Column {column + 1}"
    _footnotes(document, notes, "Source {note}: the regional office's own count.")
    document.save(str(path))
    return path


def _field(instruction: str, shown: str) -> str:
    return (
        '<w:r><w:fldChar w:fldCharType="begin"/></w:r>'
        f'<w:r><w:instrText xml:space="preserve"> {instruction} </w:instrText></w:r>'
        f'<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>{shown}</w:t></w:r>'
        '<w:r><w:fldChar w:fldCharType="end"/></w:r>'
    )


def sectioned_report(path: Path) -> Path:
    """About 180 pages in Russian: a filled table of contents, then 15 sections, each
    with a header holding a tag and a footer with the page number of its own, six
    subsections of 16 paragraphs split into runs (a footnote every tenth) and a table."""
    document = docx.Document()
    body = document.element.body
    document.add_paragraph(f"Годовой отчёт: {TAG}", style="Title")
    entries: List[Tuple[int, str]] = []
    for section in range(15):
        entries.append((1, f"{section + 1}. Раздел {section + 1}"))
        entries += [(2, f"{section + 1}.{part + 1}. Подраздел {part + 1}") for part in range(6)]
    for number, (level, text) in enumerate(entries):
        start = (
            '<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> '
            'TOC \\o "1-2" \\h \\z \\u </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>'
            if number == 0
            else ""
        )
        end = '<w:r><w:fldChar w:fldCharType="end"/></w:r>' if number == len(entries) - 1 else ""
        _add(
            body,
            f'<w:pPr><w:pStyle w:val="TOC{level}"/><w:tabs><w:tab w:val="right" w:leader="dot" w:pos="9350"/>'
            f"</w:tabs></w:pPr>{start}<w:r><w:t>{text}</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t>{3 + number}</w:t></w:r>"
            f"{end}",
        )
    notes: List[int] = []
    for section in range(15):
        new = document.add_section(WD_SECTION.NEW_PAGE)
        new.header.is_linked_to_previous = False
        new.footer.is_linked_to_previous = False
        new.header.paragraphs[0].text = f"Раздел {section + 1} · {TAG}"
        footer = new.footer.paragraphs[0]._p
        for run in parse_xml(
            f'<w:p xmlns:w="{W_NS}"><w:r><w:t xml:space="preserve">Страница </w:t></w:r>{_field("PAGE", "1")}</w:p>'
        ):
            footer.append(run)
        document.add_heading(f"{section + 1}. Раздел {section + 1}", level=1)
        document.add_paragraph(f"Регион: {TAG}, раздел {section + 1}.")
        for part in range(6):
            document.add_heading(f"{section + 1}.{part + 1}. Подраздел {part + 1}", level=2)
            for number in range(16):
                runs = _runs([SLOVA[(number * 5 + part * 3 + i) % len(SLOVA)] for i in range(36)], 3, "ru-RU")
                if number % 10 == 4:
                    notes.append(len(notes) + 1)
                    runs += f'<w:r><w:footnoteReference w:id="{notes[-1]}"/></w:r>'
                _add(body, f'<w:pPr><w:jc w:val="both"/></w:pPr>{runs}')
            table = document.add_table(rows=8, cols=5)
            table.style = document.styles["Table Grid"]
            for row, cells in enumerate(table.rows):
                for column, cell in enumerate(cells.cells):
                    cell.text = f"{row * column * 17.5:.1f}" if row else f"Показатель {column + 1}"
            document.add_paragraph(f"Таблица {section + 1}.{part + 1}. Итоги подраздела.")
    _footnotes(document, notes, "Источник {note}: данные регионального отделения.")
    document.save(str(path))
    return path


def one_page(path: Path) -> Path:
    """A 1-page template with one text tag."""
    document = docx.Document()
    document.add_heading("Monthly note", level=1)
    document.add_paragraph(f"Site: {TAG}.")
    document.save(str(path))
    return path


class Runner:
    """Starts the processes of one folder and measures each."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        (folder / "recipes.py").write_text(RECIPES)
        (folder / "by_hand.py").write_text(BY_HAND)
        (folder / "render_itself.py").write_text(RENDER_ITSELF)

    def run(self, *command: str) -> Tuple[float, float]:
        """(processor seconds, clock seconds) of a whole process and its children."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run([sys.executable, *command], cwd=self.folder, check=True, capture_output=True)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, wall

    def ours(self, template: Path) -> Tuple[float, float]:
        return self.run("-m", "varn_folivo", str(template), "out.docx", "--recipes", "recipes.py", "-q")

    def by_hand(self, template: Path) -> Tuple[float, float]:
        return self.run("by_hand.py", str(template), "hand.docx")

    def render_itself(self, template: Path) -> float:
        """Processor seconds of a render in a process that has rendered the template once already."""
        command = [sys.executable, "render_itself.py", str(template), "out.docx", "--recipes", "recipes.py", "-q"]
        done = subprocess.run(command, cwd=self.folder, check=True, capture_output=True, text=True)
        return float(done.stdout.split()[-1])


def _median(samples: Sequence[Tuple[float, float]]) -> Tuple[float, float]:
    return statistics.median(cpu for cpu, _ in samples), statistics.median(wall for _, wall in samples)


def measure(folder: Path, rounds: int = 3) -> Tuple[List[str], List[str]]:
    """The report's lines on large templates, and the targets missed."""
    runner = Runner(folder)
    templates = {
        f"template table, {ROWS:,} rows, a brace in every cell": braced_table(folder / "braces.docx", ROWS),
        "150-page report": report(folder / "report.docx"),
        "180-page report, 15 sections": sectioned_report(folder / "sections.docx"),
    }
    linear = {rows: braced_table(folder / f"rows{rows}.docx", rows) for rows in LINEAR_ROWS}
    page = one_page(folder / "page.docx")
    fixed = {
        "`python -c pass`": ("-c", "pass"),
        "`python -c 'import jinja2, lxml.etree, docx'`": ("-c", "import jinja2, lxml.etree, docx"),
        "`python -m varn_folivo --help`": ("-m", "varn_folivo", "--help"),
        "1-page Word template, `python -m varn_folivo`": (
            "-m",
            "varn_folivo",
            str(page),
            "out.docx",
            "--recipes",
            "recipes.py",
            "-q",
        ),
        "1-page Word template, docxtpl by hand": ("by_hand.py", str(page), "hand.docx"),
    }
    whole: Dict[str, Dict[str, List[Tuple[float, float]]]] = {case: {"ours": [], "hand": []} for case in templates}
    sizes: Dict[int, List[Tuple[float, float]]] = {rows: [] for rows in LINEAR_ROWS}
    itself: Dict[str, List[float]] = {case: [] for case in [*templates, *(str(rows) for rows in LINEAR_ROWS)]}
    starts: Dict[str, List[Tuple[float, float]]] = {name: [] for name in fixed}
    for number in range(rounds):
        for case, template in templates.items():
            whole[case]["ours"].append(runner.ours(template))
            whole[case]["hand"].append(runner.by_hand(template))
            itself[case].append(runner.render_itself(template))
        for rows, template in linear.items():
            sizes[rows].append(runner.ours(template))
            itself[str(rows)].append(runner.render_itself(template))
        for name, command in fixed.items():
            starts[name].append(runner.run(*command))
        print(f"  large templates: round {number + 1} of {rounds} done", file=sys.stderr)

    floor = _median(starts["`python -c 'import jinja2, lxml.etree, docx'`"])[0]
    missed: List[str] = []
    lines = [
        f"Large templates against docxtpl by hand on the same file, each side a whole process "
        f"(`python -m varn_folivo` against a script with docxtpl; interpreter start and imports included): "
        f"processor time (user + system) and clock time, medians of {rounds} interleaved rounds.",
        "",
        "| template | varn_folivo | docxtpl by hand | ratio (processor) | target |",
        "|---|---|---|---|---|",
    ]
    for case, sides in whole.items():
        (ours, ours_wall), (hand, hand_wall) = _median(sides["ours"]), _median(sides["hand"])
        ratio = ours / hand
        lines.append(
            f"| {case} | {ours:.2f} s ({ours_wall:.2f} s clock) | {hand:.2f} s ({hand_wall:.2f} s clock) "
            f"| {ratio:.3f} | ≤ {TARGET} {'✓' if ratio <= TARGET else '✗'} |"
        )
        if ratio > TARGET:
            missed.append(f"{case}: {ratio:.3f} of docxtpl > {TARGET}")
    lines += [
        "",
        "What of our whole process is start-up and what the render itself (a second render of the same "
        "template in one process), and the ratio the same render would reach with no start-up but "
        f"`import jinja2, lxml.etree, docx` ({floor:.2f} s):",
        "",
        "| template | whole process | render itself | start-up | ratio with that start-up |",
        "|---|---|---|---|---|",
    ]
    for case, sides in whole.items():
        ours, hand = _median(sides["ours"])[0], _median(sides["hand"])[0]
        render = statistics.median(itself[case])
        lines.append(
            f"| {case} | {ours:.2f} s | {render:.2f} s | {ours - render:.2f} s ({(ours - render) / ours:.0%}) "
            f"| {(floor + render) / hand:.3f} |"
        )
    small, large = (_median(sizes[rows])[0] for rows in LINEAR_ROWS)
    small_render, large_render = (statistics.median(itself[str(rows)]) for rows in LINEAR_ROWS)
    growth = large_render / small_render
    lines += [
        "",
        f"Time linear in size: template tables of {LINEAR_ROWS[0]:,} and {LINEAR_ROWS[1]:,} rows, a brace in every "
        f"cell: whole processes {small:.2f} s and {large:.2f} s ({large / small:.1f} times); the render itself "
        f"{small_render:.2f} s and {large_render:.2f} s: {growth:.1f} times (target ≤ {LINEAR_TARGET:g} "
        f"{'✓' if growth <= LINEAR_TARGET else '✗'}).",
        "",
        "Fixed start-up (a whole process; medians):",
        "",
        "| process | processor | clock |",
        "|---|---|---|",
    ]
    if growth > LINEAR_TARGET:
        missed.append(f"the {LINEAR_ROWS[1]:,}-row table: {growth:.1f} times the {LINEAR_ROWS[0]:,}-row one")
    for name, samples in starts.items():
        cpu, wall = _median(samples)
        lines.append(f"| {name} | {cpu * 1e3:.0f} ms | {wall * 1e3:.0f} ms |")
    return lines, missed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one round")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        lines, missed = measure(Path(folder), 1 if arguments.quick else 3)
    print("\n".join(lines))
    if missed:
        print("Targets missed:\n  " + "\n  ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
