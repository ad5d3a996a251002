"""A batch writes every format a row asks for from one render: .docx and .pdf, .md and .html;
each recipe runs once per row, the row's documents land together, the manifest lists each
with its sha256, and --resume renders only the outputs that are not done."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import docx
import lxml.html
import matplotlib.image
import pikepdf
import pytest

from batches import in_process, manifest, sha256, taken
from helpers import REPO, converts, pdf_pages

RECIPES = """
import datetime
from pathlib import Path
import pandas as pd
from varn_folivo.params import param

HERE = Path(__file__).parent
with open(HERE / "loads.log", "a") as log:  # one line per process that imports the recipes
    log.write("loaded\\n")

def counted(name, client):
    with open(HERE / "runs.log", "a") as log:
        log.write(f"{name}:{client}\\n")

def who(client):
    counted("who", client)
    return client

def figures(client, month):
    counted("figures", client)
    return pd.DataFrame({"Day": [pd.Timestamp(month)], "Amount": [1234567.5]})

def trend(client):
    import matplotlib.pyplot as plt
    counted("trend", client)
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    axes.set_title(f"Trend for {client}")
    return figure

params = {"client": str, "month": datetime.date(2024, 1, 1)}
recipes = {
    "who": [who, {"client": param("client")}],
    "figures": [figures, {"client": param("client"), "month": param("month")}],
    "trend": [trend, {"client": param("client")}],
}
"""
MARKDOWN = "# {{ recipes.text_recipe('who') }}\n\n{{ recipes.table_recipe('figures') }}\n\n{{ recipes.chart_recipe('trend') }}\n"
ROWS = "client,month,issued\nAcme,2024-03-01,2024-03-31\nBeta,2024-04-01,2024-04-30\n"
#: Each recipe once per row.
ONCE_EACH = sorted(f"{name}:{client}" for name in ("who", "figures", "trend") for client in ("Acme", "Beta"))
WORD = (
    *("--output", "out/{client}.docx", "--also", "pdf", "--extra-columns", "issued"),
    *("--meta", "title={client}: {month:%B %Y}", "--date", "{month}", "--pdf-standard", "ua"),
)
KEPT = "written before with the same parameters, still as written"


def project_in(folder: Path) -> Path:
    (folder / "recipes.py").write_text(RECIPES)
    (folder / "t.md").write_text(MARKDOWN)
    (folder / "rows.csv").write_text(ROWS)
    document = docx.Document()
    document.add_paragraph("Report for {{ recipes.text_recipe('who') }}")
    document.add_paragraph("{{p recipes.table_recipe('figures') }}")
    document.add_paragraph("{{ recipes.chart_recipe('trend') }}")
    document.save(str(folder / "t.docx"))
    return folder


def command(project: Path, *words: str) -> subprocess.CompletedProcess[str]:
    """The command line, run in this process: a dry run or a check starts no interpreter."""
    status, stdout, stderr = in_process(project, *words)
    return subprocess.CompletedProcess(list(words), status, stdout, stderr)


def batch(project: Path, template: str, *args: str) -> subprocess.CompletedProcess[str]:
    return command(project, "batch", template, "--recipes", "recipes.py", "--rows", "rows.csv", *args)


@pytest.fixture(scope="module")
def word_and_pdf(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, subprocess.CompletedProcess[str]]:
    """Two rows batched once to Word and PDF: each test looks at it, or resumes a copy of it."""
    project = project_in(tmp_path_factory.mktemp("word-and-pdf"))
    return project, batch(project, "t.docx", *WORD, "-j", "2")


@converts
def test_a_batch_writes_word_and_pdf_from_one_run(word_and_pdf: tuple[Path, subprocess.CompletedProcess[str]]) -> None:
    project, result = word_and_pdf
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["2 written, 0 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    assert sorted((project / "runs.log").read_text().split()) == ONCE_EACH
    for client, month in [("Acme", "March"), ("Beta", "April")]:
        word, pdf = project / "out" / f"{client}.docx", project / "out" / f"{client}.pdf"
        # Both from the same results, each saying what it is, for whom and when.
        assert f"Report for {client}" in "".join(pdf_pages(pdf))
        properties = docx.Document(str(word)).core_properties
        assert properties.title == f"{client}: {month} 2024" and properties.created.month == 3 + (client == "Beta")
        with pikepdf.open(pdf) as opened:
            assert str(opened.docinfo["/Title"]) == f"{client}: {month} 2024"
            assert opened.open_metadata().get("pdfuaid:part") == "1"  # --pdf-standard ua, for the PDF among them
            assert str(opened.docinfo["/CreationDate"]).startswith(f"D:2024{3 + (client == 'Beta'):02d}01")
    records = sorted(manifest(project / "out" / "manifest.jsonl"), key=lambda record: record["row"])
    # Each output with its sha256: the one --output names, and the other format beside it.
    for record, client in zip(records, ["Acme", "Beta"]):
        document, other = f"out/{client}.docx", f"out/{client}.pdf"
        assert (record["output"], record["status"], record["written"]) == (document, "ok", [document, other])
        assert record["sha256"] == sha256(project / document)
        assert record["also"] == {other: {"sha256": sha256(project / other), "files": {}}}


@converts
def test_resume_after_removing_one_pdf_renders_only_that_pdf(
    word_and_pdf: tuple[Path, subprocess.CompletedProcess[str]], tmp_path: Path
) -> None:
    project = tmp_path / "project"
    shutil.copytree(word_and_pdf[0], project)
    (project / "runs.log").unlink()
    out = project / "out"
    (out / "Beta.pdf").unlink()
    kept = {path.name: (path.stat().st_ino, path.read_bytes()) for path in out.glob("*.??*") if path.suffix != ".jsonl"}
    planned = batch(project, "t.docx", *WORD, "--resume", "--dry-run")
    assert planned.stdout.splitlines() == [
        f"row 1: out/Acme.docx, out/Acme.pdf: skip: {KEPT}",
        f"row 2: out/Beta.docx: skip: {KEPT}; out/Beta.pdf: render: the document or a file it links is gone",
        "1 to render, 1 to skip, 0 refused",
    ]
    assert (
        "```text\n" + planned.stdout + "```" in (REPO / "docs" / "parameters-and-batches.md").read_text()
    )  # as the docs show it
    result = batch(project, "t.docx", *WORD, "--resume", "-j", "2")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["1 written, 1 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    # Beta's recipes ran once, for its PDF alone; every other file is the one that was there.
    assert sorted((project / "runs.log").read_text().split()) == [line for line in ONCE_EACH if "Beta" in line]
    assert {name: ((out / name).stat().st_ino, (out / name).read_bytes()) for name in kept} == kept
    assert "Report for Beta" in "".join(pdf_pages(out / "Beta.pdf"))
    last = manifest(out / "manifest.jsonl")[-1]
    assert (last["row"], last["written"], last["sha256"]) == (2, ["out/Beta.pdf"], sha256(out / "Beta.docx"))
    assert last["also"] == {"out/Beta.pdf": {"sha256": sha256(out / "Beta.pdf"), "files": {}}}
    (project / "runs.log").unlink()
    again = batch(project, "t.docx", *WORD, "--resume", "-j", "1")
    assert again.stdout.startswith("0 written, 2 skipped") and not (project / "runs.log").exists()


def test_the_docs_plan_the_examples_pages_as_the_batch_does(workdir: Path) -> None:
    shutil.copytree(REPO / "examples", workdir / "examples")
    clients = ["examples/clients/report.md.j2", "--recipes", "examples/clients/recipes.py"]
    clients += ["--rows", "examples/clients/clients.csv", "--output", "out/pages/{client}-{month:%Y-%m}.md"]
    meta = ["--meta", "title={client}: {month:%B %Y}", "--date", "{month}"]
    result = command(workdir, "batch", *clients, "--also", "html", *meta, "--dry-run")
    assert result.returncode == 0, result.stderr
    assert "```text\n" + result.stdout + "```" in (REPO / "docs" / "parameters-and-batches.md").read_text()
    assert not (workdir / "out").exists()


def test_a_markdown_batch_writes_md_and_html_from_one_run(workdir: Path) -> None:
    project = project_in(workdir)
    args = ["--output", "out/{client}.md", "--also", "html", "--locale", "de-CH", "--chart-dpi", "100"]
    # The date from a column that is no parameter, the title from one that is.
    result = batch(project, "t.md", *args, "--meta", "title=Report for {client}", "--date", "{issued}", "-j", "2")
    assert result.returncode == 0, result.stderr
    assert sorted(taken(project, "runs.log")) == ONCE_EACH
    out = project / "out"
    for client, issued, day in [("Acme", "2024-03-31", "01.03.2024"), ("Beta", "2024-04-30", "01.04.2024")]:
        markdown = (out / f"{client}.md").read_text()
        page = lxml.html.fromstring((out / f"{client}.html").read_bytes())
        # The table as the locale writes it, in both.
        assert day in markdown and day in page.text_content()
        assert page.findtext(".//title") == f"Report for {client}"
        assert page.find(".//meta[@name='dcterms.date']").get("content") == issued
        chart = out / f"{client}_files" / "trend-1.png"
        # Saved at --chart-dpi 100: a 2-inch figure is about 200 pixels wide, not 400.
        assert 150 < matplotlib.image.imread(chart).shape[1] < 260
        (record,) = [record for record in manifest(out / "manifest.jsonl") if record["output"] == f"out/{client}.md"]
        assert record["files"] == {f"{client}_files/trend-1.png": sha256(chart)}
        assert record["also"] == {f"out/{client}.html": {"sha256": sha256(out / f"{client}.html"), "files": {}}}


def test_a_rows_documents_land_all_or_none(workdir: Path) -> None:
    """A row whose page cannot be made (an image it links is not there) writes no Markdown either."""
    project = project_in(workdir)
    (project / "t.md").write_text(MARKDOWN + "{% if params.client == 'Beta' %}![Logo](logo.png){% endif %}\n")
    args = ["--output", "out/{client}.md", "--also", "html", "--extra-columns", "issued", "-j", "1"]
    result = batch(project, "t.md", *args)
    assert result.returncode == 1 and "row 2 (out/Beta.md): " in result.stderr and "logo.png" in result.stderr
    out = project / "out"
    assert sorted(path.name for path in out.iterdir()) == ["Acme.html", "Acme.md", "Acme_files", "manifest.jsonl"]
    failed = manifest(out / "manifest.jsonl")[-1]
    assert (failed["row"], failed["status"], failed["written"]) == (2, "failed", [])
    assert failed["also"] == {"out/Beta.html": {"sha256": None, "files": None}}
    # Once the page can be made, --resume renders both of that row's documents, and only those.
    taken(project, "runs.log")
    (project / "logo.png").write_bytes((out / "Acme_files" / "trend-1.png").read_bytes())
    result = batch(project, "t.md", *args, "--resume")
    assert result.returncode == 0, result.stderr
    assert sorted(taken(project, "runs.log")) == [line for line in ONCE_EACH if "Beta" in line]
    assert manifest(out / "manifest.jsonl")[-1]["written"] == ["out/Beta.md", "out/Beta.html"]


@pytest.mark.parametrize(
    "args, said",
    [
        (
            ["--output", "out/{client}.md", "--also", "pdf"],
            "--also pdf: a Markdown template (t.md) gives .md or .html, not pdf",
        ),
        (
            ["--output", "out/{client}.md", "--also", "html", "--meta", "colour=red"],
            "--meta colour=...: 'colour' is no document property: use one of title, author, subject, keywords, lang",
        ),
        (
            ["--output", "out/{client}.md", "--pdf-standard", "ua"],
            "--pdf-standard ua is what a PDF meets, and --output 'out/{client}.md' is not a PDF: leave it out, "
            "or write a .pdf",
        ),
    ],
    ids=["format", "meta", "pdf-standard"],
)
def test_what_no_row_can_give_is_refused_before_any_worker_starts(workdir: Path, args: list[str], said: str) -> None:
    project = project_in(workdir)
    result = batch(project, "t.md", *args)
    assert (result.returncode, result.stderr.splitlines()) == (1, [f"varn_folivo: error: {said}"])
    assert not (project / "loads.log").exists() and not (project / "out").exists()


def test_each_output_of_a_row_is_planned_and_the_batch_does_what_the_plan_says(workdir: Path) -> None:
    """Each output of a row is named, checked against inputs, other rows and links out of the
    folder; the dry run, check --output and the batch say the same of each row."""
    project = project_in(workdir)
    elsewhere = workdir.parent / "elsewhere"
    elsewhere.mkdir()
    os.symlink(elsewhere / "planted.md", project / "Link.md")
    rows = [
        ("Acme.html", "2024-03-31"),
        ("Beta.html", "soon"),  # no date
        ("t.html", "2024-03-31"),  # its .md is the template
        ("Acme.md", "2024-03-31"),  # row 1's .md
        ("Link.html", "2024-03-31"),  # its .md leads out of the folder
        ("Gamma.html", "2024-03-31"),
    ]
    (project / "rows.csv").write_text("client,issued\n" + "".join(f"{client},{day}\n" for client, day in rows))
    args = ["--output", "{client}", "--also", "md", "--date", "{issued}"]
    no_date = (
        "--date '{issued}': 'soon' is no date: give a date such as 2024-03-31 (or a date-time, "
        "2024-03-31T18:00:00+01:00), or a parameter that holds one, such as '{month}'"
    )
    plan = [
        "row 1: Acme.html, Acme.md: render",
        f"row 2: Beta.html, Beta.md: refused: {no_date}",
        "row 3: t.html, t.md: refused: output t.md is the template t.md: choose another output path",
        "row 4: refused: row 1 names the same file Acme.md: put in --output a parameter that tells them apart",
        "row 5: Link.html, Link.md: refused: Link.md leads out of . through a link: a row's output stays in the "
        "folder its pattern names",
        "row 6: Gamma.html, Gamma.md: render",
        "2 to render, 0 to skip, 4 refused",
    ]
    planned = batch(project, "t.md", *args, "--dry-run")
    assert (planned.returncode, planned.stdout.splitlines()) == (1, plan)
    checked = command(project, "check", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", *args)
    assert checked.returncode == 1 and checked.stdout.splitlines()[-len(plan) - 1 : -1] == plan
    json_lines = [json.loads(line) for line in batch(project, "t.md", *args, "--dry-run", "--json").stdout.splitlines()]
    assert json_lines[0]["outputs"] == [
        {"output": "Acme.html", "action": "render", "why": ""},
        {"output": "Acme.md", "action": "render", "why": ""},
    ]
    result = batch(project, "t.md", *args, "-j", "1")
    assert result.returncode == 1
    # Each refused row named by its output, with the plan's words.
    assert result.stderr.splitlines() == [
        f"varn_folivo: error: row 2 (Beta.html): {no_date}",
        "varn_folivo: error: row 3 (t.html): output t.md is the template t.md: choose another output path",
        "varn_folivo: error: row 4: row 1 names the same file Acme.md: put in --output a parameter that tells them apart",
        "varn_folivo: error: row 5 (Link.html): Link.md leads out of . through a link: a row's output stays in the "
        "folder its pattern names",
    ]
    written = sorted(path.name for path in project.glob("*.*") if path.suffix in (".md", ".html"))
    assert written == ["Acme.html", "Acme.md", "Gamma.html", "Gamma.md", "Link.md", "t.md"]
    assert not list(elsewhere.iterdir()) and (project / "t.md").read_text() == MARKDOWN
    assert sorted(record["row"] for record in manifest(project / "manifest.jsonl") if record["status"] == "ok") == [
        1,
        6,
    ]


def test_a_row_without_a_column_its_names_need_is_refused_alone(workdir: Path) -> None:
    """JSON Lines rows need not share their columns: one that lacks a column --output or --date names is
    refused with one line, and the others render."""
    project = project_in(workdir)
    rows = [{"client": "Acme", "tag": "x", "issued": "2024-03-31"}, {"client": "Beta", "issued": "2024-03-31"}]
    rows.append({"client": "Gamma", "tag": "y"})
    (project / "rows.jsonl").write_text("".join(json.dumps(row) + "\n" for row in rows))
    args = ["--rows", "rows.jsonl", "--output", "out/{client}-{tag}.md", "--date", "{issued}", "--dry-run"]
    status, stdout, _ = in_process(project, "batch", "t.md", "--recipes", "recipes.py", *args)
    assert (status, stdout.splitlines()) == (
        1,
        [
            "row 1: out/Acme-x.md: render",
            "row 2: refused: the row has no column 'tag', which --output names",
            "row 3: refused: the row has no column 'issued', which --date names",
            "1 to render, 0 to skip, 2 refused",
        ],
    )
