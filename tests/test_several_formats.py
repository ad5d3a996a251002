"""Several formats from one run: the recipes run once, each format is written from the same results,
all of them or none; a format the template cannot give is refused before anything runs."""

from __future__ import annotations

import base64
from pathlib import Path

import docx
import lxml.html
import pytest

import varn_folivo
from varn_folivo.errors import RenderError

from helpers import run_folivo

TEMPLATE = """# Report

Total: {{ recipes.text_recipe('total') }}

{{ recipes.table_recipe('people') }}

{{ recipes.chart_recipe('trend') | alt('A line that falls') }}
"""

# Each recipe notes its run in a counter file beside the recipes.
RECIPES = """
from pathlib import Path
import pandas as pd

COUNTER = Path(__file__).with_name("runs.txt")

def counted(name):
    with open(COUNTER, "a") as runs:
        runs.write(name + "\\n")

def total():
    counted("total")
    return 42

def people():
    counted("people")
    return pd.DataFrame({"Name": ["Tom", "Ann"], "Age": [20, 21]})

def trend():
    import matplotlib.pyplot as plt
    counted("trend")
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 0])
    return figure

recipes = {"total": [total, {}], "people": [people, {}], "trend": [trend, {}]}
"""


@pytest.fixture
def project(tmp_path: Path) -> Path:
    (tmp_path / "report.md.j2").write_text(TEMPLATE)
    (tmp_path / "recipes.py").write_text(RECIPES)
    document = docx.Document()
    document.add_paragraph("Total: {{ recipes.text_recipe('total') }}")
    document.save(str(tmp_path / "report.docx"))
    return tmp_path


def runs(project: Path) -> list[str]:
    counter = project / "runs.txt"
    return sorted(counter.read_text().split()) if counter.exists() else []


def files_in(folder: Path) -> list[str]:
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def test_markdown_and_its_page_from_one_run(project: Path) -> None:
    done = run_folivo("report.md.j2", "out/report.md", "--also", "html", "--recipes", "recipes.py", cwd=project)
    assert done.returncode == 0, done.stderr
    out = project / "out"
    assert done.stdout.split() == ["out/report.md", "out/report.html"]
    # Each recipe ran once for both formats.
    assert runs(project) == ["people", "total", "trend"]
    assert files_in(out) == [
        "report.html",
        "report.md",
        "report_files",
        "report_files/.varn_folivo",
        "report_files/trend-1.png",
    ]
    markdown = (out / "report.md").read_text()
    assert "Total: 42" in markdown and "(report_files/trend-1.png)" in markdown
    page = lxml.html.fromstring((out / "report.html").read_bytes())
    assert "Total: 42" in page.text_content()
    # The page embeds the very chart the Markdown links.
    (image,) = page.iter("img")
    assert (
        base64.b64decode(image.get("src").partition(";base64,")[2])
        == (out / "report_files" / "trend-1.png").read_bytes()
    )


@pytest.mark.parametrize(
    "template, also, said",
    [
        ("report.docx", "html", "--also html: a Word template (report.docx) gives .docx or .pdf, not html"),
        ("report.md.j2", "pdf", "--also pdf: a Markdown template (report.md.j2) gives .md or .html, not pdf"),
        ("report.md.j2", "xlsx", "--also xlsx: a Markdown template (report.md.j2) gives .md or .html, not xlsx"),
    ],
)
def test_a_format_the_template_cannot_give_is_refused_before_anything_runs(
    project: Path, template: str, also: str, said: str
) -> None:
    output = "out/report.docx" if template.endswith(".docx") else "out/report.md"
    done = run_folivo(template, output, "--also", also, "--recipes", "recipes.py", cwd=project)
    assert (done.returncode, done.stderr.strip()) == (1, f"varn_folivo: error: {said}")
    assert runs(project) == [] and not (project / "out").exists()


def test_two_outputs_of_one_format_are_refused(project: Path) -> None:
    from varn_folivo.renderer import open_template, render_opened

    opened = open_template(project / "report.md.j2")
    with pytest.raises(RenderError, match="are both MD: a render writes each format once"):
        render_opened(opened, project / "a.md", {}, also=[project / "b.markdown"])
    assert not (project / "a.md").exists()


def test_all_or_none(project: Path) -> None:
    """A page that cannot be made (an image the template's folder lacks) leaves the Markdown as it was too."""
    recipes = {"total": [lambda: 7, {}]}
    (project / "broken.md.j2").write_text(
        "# Report\n\nTotal: {{ recipes.text_recipe('total') }}\n\n![Logo](logo.png)\n"
    )
    out = project / "out"
    out.mkdir()
    (out / "broken.md").write_text("earlier document\n")
    (out / "broken.html").write_text("earlier page\n")
    with pytest.raises(RenderError, match="logo.png' cannot be embedded"):
        varn_folivo.render(project / "broken.md.j2", out / "broken.md", recipes, also=["html"])
    assert (out / "broken.md").read_text() == "earlier document\n"
    assert (out / "broken.html").read_text() == "earlier page\n"
    assert files_in(out) == ["broken.html", "broken.md"]
    # Once it can be, both are written.
    (project / "broken.md.j2").write_text("# Report\n\nTotal: {{ recipes.text_recipe('total') }}\n")
    varn_folivo.render(project / "broken.md.j2", out / "broken.md", recipes, also=["html"])
    assert "Total: 7" in (out / "broken.md").read_text() and "Total: 7" in (out / "broken.html").read_text()
