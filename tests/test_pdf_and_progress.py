"""PDF output through LibreOffice, and the progress line of long renders."""

from __future__ import annotations

import os
import pty
import re
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest

import varn_folivo
from conftest import REPO, run_folivo
from varn_folivo.errors import TemplateError
from varn_folivo.progress import Progress

EXAMPLES = REPO / "examples"
# LibreOffice is no code of ours; under the sanitizers' preloaded runtime it is
# only slow and noisy, so the conversions run in the ordinary suite.
converts = pytest.mark.skipif(bool(os.environ.get("FOLIVO_SANITIZED")), reason="LibreOffice under the sanitizers")


@converts
def test_word_example_as_pdf(workdir: Path) -> None:
    result = run_folivo(str(EXAMPLES / "report.docx"), "out/report.pdf", "--recipes", str(EXAMPLES / "recipes.py"), cwd=workdir)
    assert result.returncode == 0, result.stderr
    text = subprocess.run(["pdftotext", "out/report.pdf", "-"], cwd=workdir, capture_output=True, text=True, check=True).stdout
    assert "The sum of 2 and 5 is 7." in text
    assert all(word in text for word in ("Name", "Age", "Tom", "Nick"))
    # The intermediate .docx (and LibreOffice's profile) stayed in a temporary folder.
    assert sorted(p.name for p in (workdir / "out").iterdir()) == ["report.pdf"]


@converts
def test_two_pdf_renders_at_once(workdir: Path) -> None:
    command = [sys.executable, "-m", "varn_folivo", str(EXAMPLES / "report.docx"), "", "--recipes", str(EXAMPLES / "recipes.py")]
    runs = [
        subprocess.Popen([*command[:4], f"{name}.pdf", *command[5:]], cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for name in ("first", "second")
    ]
    for run in runs:
        _, stderr = run.communicate(timeout=600)
        assert run.returncode == 0, stderr
    assert (workdir / "first.pdf").read_bytes()[:5] == (workdir / "second.pdf").read_bytes()[:5] == b"%PDF-"


def test_pdf_without_libreoffice(workdir: Path) -> None:
    # A PATH that has Python but no soffice.
    bin_dir = workdir / "bin"
    bin_dir.mkdir()
    env = dict(os.environ, PATH=str(bin_dir))
    result = run_folivo(str(EXAMPLES / "report.docx"), "out/report.pdf", "--recipes", str(EXAMPLES / "recipes.py"), cwd=workdir, env=env)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: PDF output needs LibreOffice (soffice) on PATH: "
        "install it, e.g. with `apt-get install libreoffice-writer`"
    ]
    assert not (workdir / "out").exists()


def test_markdown_to_pdf_is_refused(tmp_path: Path) -> None:
    (tmp_path / "t.md").write_text("text\n")
    with pytest.raises(TemplateError, match=r"output .*t.pdf does not fit the Markdown template t.md: use an output path ending in .md or .markdown"):
        varn_folivo.render(tmp_path / "t.md", tmp_path / "t.pdf", {})


def test_progress_callback_counts_recipes_and_charts(tmp_path: Path) -> None:
    import matplotlib.pyplot as plt

    def chart() -> object:
        figure, axes = plt.subplots(figsize=(1, 1), dpi=30)
        return figure

    (tmp_path / "t.md").write_text("{% for i in range(3) %}{{ recipes.text_recipe('n') }}{{ recipes.chart_recipe('c') }}{% endfor %}\n")
    seen: list[tuple[int, int, str]] = []
    elapsed: list[float] = []

    def callback(progress: Progress) -> None:
        seen.append((progress.recipes_run, progress.charts_saved, progress.method))
        elapsed.append(progress.elapsed)

    varn_folivo.render(tmp_path / "t.md", tmp_path / "o.md", {"n": [lambda: 1, {}], "c": [chart, {}]}, progress=callback)
    assert seen == [(1, 0, "text_recipe"), (2, 1, "chart_recipe"), (3, 1, "text_recipe"),
                    (4, 2, "chart_recipe"), (5, 2, "text_recipe"), (6, 3, "chart_recipe")]
    # The time since the render began, which only grows.
    assert elapsed == sorted(elapsed) and 0 < elapsed[0] < 60


SLOW_RECIPES = """
import time
def slow():
    time.sleep(0.05)
    return "x"
recipes = {"slow": [slow, {}]}
"""


def run_in_terminal(args: list[str], cwd: Path) -> tuple[int, str, str]:
    """Runs the command line with stderr on a pseudo-terminal; returns (status, stdout, terminal)."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "varn_folivo", *args], cwd=cwd,
        stdout=subprocess.PIPE, stderr=terminal, stdin=subprocess.DEVNULL, text=True,
    )
    os.close(terminal)
    seen = b""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        elif process.poll() is not None:
            break
    os.close(controller)
    stdout = process.stdout.read() if process.stdout else ""
    return process.wait(timeout=60), stdout, seen.decode(errors="replace")


def test_progress_line_on_a_terminal(workdir: Path) -> None:
    (workdir / "recipes.py").write_text(SLOW_RECIPES)
    (workdir / "t.md").write_text("{% for i in range(30) %}{{ recipes.text_recipe('slow') }}{% endfor %}\n")
    status, stdout, terminal = run_in_terminal(["t.md", "out.md", "--recipes", "recipes.py"], workdir)
    assert status == 0
    assert stdout.strip() == "out.md"
    counts = [int(n) for n in re.findall(r"rendering t.md: (\d+) recipes run, 0 charts saved \[00:0\d\]", terminal)]
    assert counts == sorted(counts) and counts[-1] >= 10, terminal
    assert terminal.endswith("\r"), "the line is cleared when the render ends"

    quiet_status, quiet_stdout, quiet_terminal = run_in_terminal(["t.md", "out.md", "--recipes", "recipes.py", "-q"], workdir)
    assert quiet_status == 0 and quiet_stdout == "" and quiet_terminal == ""


def test_no_progress_line_off_a_terminal(workdir: Path) -> None:
    (workdir / "recipes.py").write_text(SLOW_RECIPES)
    (workdir / "t.md").write_text("{{ recipes.text_recipe('slow') }}\n")
    result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", cwd=workdir)
    assert result.returncode == 0 and result.stderr == ""
