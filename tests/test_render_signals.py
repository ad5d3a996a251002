"""SIGTERM and SIGHUP end a render as Ctrl-C does: nothing left behind, one line, exit 128 + the signal."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

RECIPES = """
import threading
from pathlib import Path
import matplotlib.pyplot as plt

HERE = Path(__file__).parent

def chart():
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    return figure

def wait():
    (HERE / "waiting").write_text("")
    threading.Event().wait()   # until the render is ended

recipes = {"chart": [chart, {}], "wait": [wait, {}]}
"""


def files_under(folder: Path) -> list[str]:
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda n: n.name)
@pytest.mark.parametrize("output", ["out/deeper/report.md", "report.docx"])
def test_a_signal_ends_the_render_leaving_nothing_behind(workdir: Path, number: int, output: str) -> None:
    (workdir / "recipes.py").write_text(RECIPES)
    if output.endswith(".md"):
        template = "t.md"
        (workdir / template).write_text("{{ recipes.chart_recipe('chart') }}\n{{ recipes.text_recipe('wait') }}\n")
    else:
        import docx

        template = "t.docx"
        document = docx.Document()
        document.add_paragraph("{{ recipes.chart_recipe('chart') }}")
        document.add_paragraph("{{ recipes.text_recipe('wait') }}")
        document.save(str(workdir / template))
    (workdir / "tmp").mkdir()  # where a Word render saves its charts
    before = files_under(workdir)
    process = subprocess.Popen(
        [sys.executable, "-m", "varn_folivo", template, output, "--recipes", "recipes.py"],
        cwd=workdir,
        env=dict(os.environ, TMPDIR=str(workdir / "tmp")),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # Once the chart is saved and the next recipe waits, the signal.
    deadline = time.monotonic() + 120
    while not (workdir / "waiting").exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert process.poll() is None, process.communicate()
    process.send_signal(number)
    _, stderr = process.communicate(timeout=120)
    (workdir / "waiting").unlink()
    said = "interrupted" if number == signal.SIGINT else f"interrupted by {signal.Signals(number).name}"
    assert process.returncode == 128 + number, stderr
    assert stderr.splitlines() == [f"varn_folivo: {said}"]
    assert files_under(workdir) == before  # no document, no .part, no chart folder, no folder made for it


CRASHES = """
import ctypes
from pathlib import Path
import matplotlib.pyplot as plt

def chart():
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    return figure

def crash():
    ctypes.string_at(0)   # native code reading address 0: the process gets SIGSEGV

recipes = {"chart": [chart, {}], "crash": [crash, {}]}
"""


def test_a_render_killed_by_a_signal_leaves_nothing_behind(workdir: Path) -> None:
    # The chart is staged beside the output, in a folder made for it, when the next recipe crashes.
    import resource

    (workdir / "recipes.py").write_text(CRASHES)
    (workdir / "t.md").write_text("{{ recipes.chart_recipe('chart') }}\n{{ recipes.text_recipe('crash') }}\n")
    before = files_under(workdir)
    result = subprocess.run(
        [sys.executable, "-m", "varn_folivo", "t.md", "out/deeper/segv.md", "--recipes", "recipes.py"],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)),  # no core file either
    )
    assert result.returncode == 128 + signal.SIGSEGV, result.stderr
    assert result.stderr.splitlines() == [
        "varn_folivo: error: rendering t.md was killed by SIGSEGV: what it had made is removed"
    ]
    assert files_under(workdir) == before  # no .segv_charts.*, no out/deeper/, no out/
