"""PDF output through LibreOffice: indexes filled in, one LibreOffice for many
documents, and nothing left behind on a time-out, a failure or Ctrl-C."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator, NamedTuple, Optional

import docx
import pytest
from docx.enum.text import WD_BREAK
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls

import varn_folivo
import varn_folivo.pdf.converter
from varn_folivo.errors import RenderError, TemplateError
from varn_folivo.pdf import PdfConverter

from helpers import REPO, converts, pdf_pages, run_folivo
from processes import Process, assert_nothing_left, offices, running

EXAMPLES = REPO / "examples"


# --- documents ---------------------------------------------------------------


def add_field(paragraph, instruction: str, shown: str) -> None:  # type: ignore[no-untyped-def]
    """A complex field as Word writes it: its instruction, then the text it last showed."""
    runs = [
        '<w:fldChar w:fldCharType="begin"/>',
        f'<w:instrText xml:space="preserve"> {instruction} </w:instrText>',
        '<w:fldChar w:fldCharType="separate"/>',
        f"<w:t>{shown}</w:t>",
        '<w:fldChar w:fldCharType="end"/>',
    ]
    for run in runs:
        paragraph._p.append(parse_xml(f"<w:r {nsdecls('w')}>{run}</w:r>"))


def indexed_document(path: Path, headings: int) -> list[str]:
    """A document whose table of contents and list of figures Word has not filled in yet.

    Each heading starts a page and has a captioned figure; returns the headings.
    """
    document = docx.Document()
    document.add_paragraph("Contents")
    add_field(document.add_paragraph(), r'TOC \o "1-3" \h \z \u', "Right-click to update field.")
    document.add_paragraph("Figures")
    add_field(document.add_paragraph(), r'TOC \h \z \c "Figure"', "Right-click to update field.")
    names = []
    for number in range(1, headings + 1):
        name, level = (f"Chapter {number:02d}", 1) if number % 3 == 1 else (f"Section {number:02d}", 2)
        document.add_paragraph().add_run().add_break(WD_BREAK.PAGE)
        document.add_heading(name, level)
        caption = document.add_paragraph("Figure ", style="Caption")
        add_field(caption, r"SEQ Figure \* ARABIC", "1")
        caption.add_run(f": Picture {number:02d}")
        names.append(name)
    document.save(str(path))
    return names


def text_document(path: Path, text: str) -> Path:
    document = docx.Document()
    document.add_paragraph(text)
    document.save(str(path))
    return path


HEAVY_RECIPES = """
import pandas as pd
recipes = {"rows": [lambda n: pd.DataFrame({f"c{i}": range(n) for i in range(6)}), {"n": 4000}]}
"""


@pytest.fixture
def heavy(workdir: Path) -> Path:
    """A template whose PDF takes LibreOffice many seconds (a long table), with its recipes."""
    (workdir / "recipes.py").write_text(HEAVY_RECIPES)
    document = docx.Document()
    document.add_paragraph("{{p recipes.table_recipe('rows') }}")
    document.save(str(workdir / "heavy.docx"))
    return workdir


class Watched(NamedTuple):
    returncode: int
    stdout: str
    stderr: str
    offices: list[Process]


def run_watched(
    *args: str, cwd: Path, temporary: Path, send: Optional[signal.Signals] = None, after: float = 0.0
) -> Watched:
    """Runs the command line with TMPDIR=`temporary` and notes every LibreOffice it starts.

    With `send`, that signal goes to the command `after` seconds after its
    LibreOffice appeared.
    """
    process = subprocess.Popen(
        [sys.executable, "-m", "varn_folivo", *args],
        cwd=cwd,
        env=dict(os.environ, TMPDIR=str(temporary)),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    seen: dict[int, Process] = {}
    appeared = None
    deadline = time.monotonic() + 600
    while process.poll() is None and time.monotonic() < deadline:
        for office in offices(str(temporary)):
            seen.setdefault(office.pid, office)
        if seen and appeared is None:
            appeared = time.monotonic()
        if send is not None and appeared is not None and time.monotonic() >= appeared + after:
            process.send_signal(send)
            send = None
        time.sleep(0.02)
    stdout, stderr = process.communicate(timeout=60)
    return Watched(process.returncode, stdout, stderr, list(seen.values()))


@pytest.fixture
def temporary(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """The temporary folder of this process's converters (and of the commands run with it)."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    yield folder


@pytest.fixture(params=["uno", "convert-to"])
def mode(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Through UNO, one LibreOffice per converter; or without a Python that has `uno`, one per document."""
    if request.param == "convert-to":
        monkeypatch.setattr(varn_folivo.pdf.converter, "uno_python", lambda program: None)
    else:
        assert varn_folivo.pdf.converter.uno_python(varn_folivo.pdf.converter.libreoffice()), (
            "no Python here imports uno"
        )
    return str(request.param)


# --- documents converted ------------------------------------------------------------


@converts
def test_word_example_as_pdf(workdir: Path) -> None:
    result = run_folivo(
        str(EXAMPLES / "report.docx"), "out/report.pdf", "--recipes", str(EXAMPLES / "recipes.py"), cwd=workdir
    )
    assert result.returncode == 0, result.stderr
    text = subprocess.run(
        ["pdftotext", "out/report.pdf", "-"], cwd=workdir, capture_output=True, text=True, check=True
    ).stdout
    assert "The sum of 2 and 5 is 7." in text
    assert all(word in text for word in ("Name", "Age", "Tom", "Nick"))
    # The intermediate .docx (and LibreOffice's profile) stayed in a temporary folder.
    assert sorted(p.name for p in (workdir / "out").iterdir()) == ["report.pdf"]


@converts
def test_two_pdf_renders_at_once(workdir: Path) -> None:
    command = [
        sys.executable,
        "-m",
        "varn_folivo",
        str(EXAMPLES / "report.docx"),
        "",
        "--recipes",
        str(EXAMPLES / "recipes.py"),
    ]
    runs = [
        subprocess.Popen(
            [*command[:4], f"{name}.pdf", *command[5:]],
            cwd=workdir,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for name in ("first", "second")
    ]
    for run in runs:
        _, stderr = run.communicate(timeout=600)
        assert run.returncode == 0, stderr
    assert (workdir / "first.pdf").read_bytes()[:5] == (workdir / "second.pdf").read_bytes()[:5] == b"%PDF-"


@converts
def test_table_of_contents_and_list_of_figures_are_filled_in(workdir: Path) -> None:
    # Enough headings for both lists to span pages: the list of figures,
    # filled in after the contents, moves every heading the contents lists.
    headings = indexed_document(workdir / "book.docx", 60)
    (workdir / "recipes.py").write_text("recipes = {}\n")
    result = run_folivo("book.docx", "book.pdf", "--recipes", "recipes.py", cwd=workdir)
    assert result.returncode == 0, result.stderr

    pages = pdf_pages(workdir / "book.pdf")
    text = "\f".join(pages)
    assert "Right-click" not in text
    entry = re.compile(r"^\s*((?:Chapter|Section) \d\d|Figure \d+: Picture \d\d)[ .]+?(\d+)\s*$", re.MULTILINE)
    listed = {name: int(page) for name, page in entry.findall(text)}
    found = {
        line.strip(): number
        for number, page in enumerate(pages, 1)
        for line in page.splitlines()
        if re.fullmatch(r"(Chapter|Section) \d\d|Figure \d+: Picture \d\d", line.strip())
    }
    figures = [f"Figure {number}: Picture {number:02d}" for number in range(1, len(headings) + 1)]
    assert sorted(listed) == sorted(found) == sorted(headings + figures)
    assert listed == found, "each entry shows the page its heading or caption is on"
    assert found["Chapter 01"] > 2, "the lists themselves take pages"


@converts
def test_one_libreoffice_converts_many_documents(tmp_path: Path, temporary: Path) -> None:
    sources = tmp_path / "sources"
    sources.mkdir()
    documents = [text_document(sources / f"letter {number}.docx", f"Letter number {number}") for number in range(4)]
    indexed_document(sources / "book.docx", 3)
    documents.append(sources / "book.docx")
    before = {path.name: path.read_bytes() for path in sources.iterdir()}
    seen: dict[int, Process] = {}
    with PdfConverter() as converter:
        for document in documents:
            converter.convert(document, tmp_path / "out" / f"{document.stem}.pdf")
            seen.update((office.pid, office) for office in offices(str(temporary)))
        assert [converter.updates_indexes, converter.starts, len(seen)] == [True, 1, 1]
    assert_nothing_left(list(seen.values()), temporary)

    for number in range(4):
        assert pdf_pages(tmp_path / "out" / f"letter {number}.pdf")[0].strip() == f"Letter number {number}"
    book = "".join(pdf_pages(tmp_path / "out" / "book.pdf"))
    assert "Right-click" not in book and re.search(r"Chapter 01[ .]+2\s", book)
    # LibreOffice worked on copies: not even a lock file beside the documents.
    assert {path.name: path.read_bytes() for path in sources.iterdir()} == before


@converts
def test_without_uno_each_document_has_its_own_libreoffice(
    tmp_path: Path, temporary: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(varn_folivo.pdf.converter, "uno_python", lambda program: None)
    indexed_document(tmp_path / "book.docx", 3)
    with PdfConverter() as converter:
        for name in ("first", "second"):
            converter.convert(tmp_path / "book.docx", tmp_path / f"{name}.pdf")
            assert offices(str(temporary)) == [], "no LibreOffice outlives its document"
        assert [converter.updates_indexes, converter.starts] == [False, 2]
    assert list(temporary.iterdir()) == []
    text = "".join(pdf_pages(tmp_path / "second.pdf"))
    # Converted, with the indexes as the document has them.
    assert "Chapter 01" in text and "Right-click to update field." in text


# --- failures, time limits, interruptions ----------------------------------------


@converts
def test_a_document_libreoffice_cannot_open(tmp_path: Path, temporary: Path, mode: str) -> None:
    (tmp_path / "broken.docx").write_bytes(b"PK\x03\x04 not a whole zip archive")
    text_document(tmp_path / "good.docx", "Still converting")
    with PdfConverter() as converter:
        with pytest.raises(RenderError) as raised:
            converter.convert(tmp_path / "broken.docx", tmp_path / "out" / "broken.pdf")
        before = offices(str(temporary))
        converter.convert(tmp_path / "good.docx", tmp_path / "out" / "good.pdf")
        if mode == "uno":
            assert offices(str(temporary)) == before and len(before) == 1, "the same LibreOffice goes on"
    reason = "not a Word document it can open" if mode == "uno" else "Error: source file could not be loaded"
    assert str(raised.value) == f"LibreOffice could not convert broken.docx to PDF: {reason}"
    assert sorted(path.name for path in (tmp_path / "out").iterdir()) == ["good.pdf"]
    assert list(temporary.iterdir()) == []


@converts
def test_after_a_time_out_the_next_document_converts(tmp_path: Path, temporary: Path, mode: str) -> None:
    indexed_document(tmp_path / "book.docx", 3)
    with PdfConverter(timeout=0.2) as converter:
        with pytest.raises(RenderError, match=r"^LibreOffice did not convert book.docx to PDF within 0.2 s$"):
            converter.convert(tmp_path / "book.docx", tmp_path / "first.pdf")
        assert running(str(temporary)) == [], "LibreOffice was ended"
        converter.timeout = 120
        converter.convert(tmp_path / "book.docx", tmp_path / "second.pdf")
        assert converter.starts == 2
    assert list(temporary.iterdir()) == []
    assert not (tmp_path / "first.pdf").exists()
    assert "Chapter 01" in "".join(pdf_pages(tmp_path / "second.pdf"))


@converts
@pytest.mark.parametrize(
    ("limit", "template"),
    [("0.3", "report.docx"), ("5", "heavy.docx")],
    ids=["while LibreOffice starts", "while it converts"],
)
def test_time_limit_on_the_command_line(heavy: Path, limit: str, template: str) -> None:
    temporary = heavy / "tmp"
    temporary.mkdir()
    recipes = str(EXAMPLES / "recipes.py") if template == "report.docx" else "recipes.py"
    source = str(EXAMPLES / template) if template == "report.docx" else template
    result = run_watched(
        source, "out/doc.pdf", "--recipes", recipes, "--pdf-timeout", limit, cwd=heavy, temporary=temporary
    )
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"varn_folivo: error: LibreOffice did not convert doc.docx to PDF within {limit} s"
    ]
    assert not (heavy / "out").exists()
    assert_nothing_left(result.offices, temporary)


@converts
@pytest.mark.parametrize("after", [0.0, 3.0], ids=["while LibreOffice starts", "while it converts"])
def test_ctrl_c_ends_libreoffice(heavy: Path, after: float) -> None:
    temporary = heavy / "tmp"
    temporary.mkdir()
    result = run_watched(
        "heavy.docx",
        "out/heavy.pdf",
        "--recipes",
        "recipes.py",
        cwd=heavy,
        temporary=temporary,
        send=signal.SIGINT,
        after=after,
    )
    assert result.offices, "LibreOffice was running when Ctrl-C came"
    assert result.returncode in (-signal.SIGINT, 130) and result.stdout == "", result.stderr
    assert not (heavy / "out").exists()
    assert_nothing_left(result.offices, temporary)


@converts
def test_a_killed_render_takes_libreoffice_with_it(heavy: Path) -> None:
    # SIGKILL leaves no chance to clean up; LibreOffice's side notices that
    # the render is gone and ends itself, even in the middle of a document.
    temporary = heavy / "tmp"
    temporary.mkdir()
    result = run_watched(
        "heavy.docx",
        "out/heavy.pdf",
        "--recipes",
        "recipes.py",
        cwd=heavy,
        temporary=temporary,
        send=signal.SIGKILL,
        after=3.0,
    )
    assert result.offices and result.returncode == -signal.SIGKILL
    for path in temporary.iterdir():
        # What the render itself would have removed (its staging folder) may stay.
        if not path.name.startswith("varn_folivo-pdf-"):
            path.rmdir()
    assert_nothing_left(result.offices, temporary, within=30)


@converts
def test_a_killed_program_between_documents_takes_libreoffice_with_it(tmp_path: Path, temporary: Path) -> None:
    text_document(tmp_path / "letter.docx", "A letter")
    script = f"""
import os, signal, sys
from varn_folivo.pdf import PdfConverter
converter = PdfConverter()
converter.convert({str(tmp_path / "letter.docx")!r}, {str(tmp_path / "letter.pdf")!r})
print(os.getpid(), flush=True)
sys.stdin.readline()
os.kill(os.getpid(), signal.SIGKILL)
"""
    process = subprocess.Popen(
        [sys.executable, "-c", script],
        env=dict(os.environ, TMPDIR=str(temporary)),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert process.stdin is not None and process.stdout is not None
    process.stdout.readline()
    # The program waits for our word before it dies: its LibreOffice is surely there to be seen.
    seen = offices(str(temporary))
    process.stdin.write("die\n")
    process.stdin.close()
    process.wait(timeout=60)
    assert len(seen) == 1 and process.returncode == -signal.SIGKILL, process.stderr.read() if process.stderr else ""
    assert (tmp_path / "letter.pdf").is_file()
    assert_nothing_left(seen, temporary, within=30)


# --- without LibreOffice, and limits that make no sense ---------------------------


def test_pdf_without_libreoffice(workdir: Path) -> None:
    # A PATH that has Python but no soffice.
    bin_dir = workdir / "bin"
    bin_dir.mkdir()
    env = dict(os.environ, PATH=str(bin_dir))
    result = run_folivo(
        str(EXAMPLES / "report.docx"), "out/report.pdf", "--recipes", str(EXAMPLES / "recipes.py"), cwd=workdir, env=env
    )
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: PDF output needs LibreOffice (soffice) on PATH: "
        "install it, e.g. with `apt-get install libreoffice-writer`"
    ]
    assert not (workdir / "out").exists()


def test_markdown_to_pdf_is_refused(tmp_path: Path) -> None:
    (tmp_path / "t.md").write_text("text\n")
    with pytest.raises(
        TemplateError,
        match=r"output .*t.pdf does not fit the Markdown template t.md: use an output path ending in .md or .markdown",
    ):
        varn_folivo.render(tmp_path / "t.md", tmp_path / "t.pdf", {})


@pytest.mark.parametrize("limit", ["0", "-5", "nan", "inf", "soon"])
def test_command_line_refuses_a_time_limit(workdir: Path, limit: str) -> None:
    (workdir / "recipes.py").write_text("recipes = {}\n")
    result = run_folivo(
        str(EXAMPLES / "report.docx"), "out.pdf", "--recipes", "recipes.py", f"--pdf-timeout={limit}", cwd=workdir
    )
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1].endswith(
        f"argument --pdf-timeout: not a positive number of seconds: '{limit}'"
    )
    assert list(workdir.iterdir()) == [workdir / "recipes.py"]


@pytest.mark.parametrize("limit", [0, -1.0, float("nan"), True, "60"])
def test_render_refuses_a_time_limit_before_any_recipe_runs(tmp_path: Path, limit: object) -> None:
    calls: list[str] = []
    recipes = {"sum": [lambda: calls.append("sum") or 7, {}]}
    with pytest.raises(RenderError, match=r"^the PDF time limit must be a positive number of seconds, not "):
        varn_folivo.render(EXAMPLES / "report.docx", tmp_path / "out.pdf", recipes, pdf_timeout=limit)  # type: ignore[arg-type]
    assert calls == [] and list(tmp_path.iterdir()) == []
