"""What the batch tests share: a project of recipes, a template and rows, and
running `varn-folivo batch` on it."""

from __future__ import annotations

import contextlib
import hashlib
import io
import json
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterator

from helpers import run_folivo

RECIPES = """
import os
import sys
import time
from pathlib import Path
import matplotlib.pyplot as plt
import pandas as pd
from varn_folivo.params import param

# Beside this file: a Dask worker runs in a working folder of its own.
HERE = Path(__file__).parent

with open(HERE / "loads.log", "a") as log:  # one line per process that imports the recipes
    log.write(f"{os.getpid()}\\n")

def who(client, pause):
    with open(HERE / "calls.log", "a") as log:
        log.write(client + "\\n")
    time.sleep(pause)
    if (HERE / f"fail-{client}").exists():
        raise ValueError(f"no data for {client}")
    if (HERE / f"exit-{client}").exists():
        print("the recipe ends its process", file=sys.stderr, flush=True)
        os._exit(3)
    if (HERE / f"exit-once-{client}").exists():
        (HERE / f"exit-once-{client}").unlink()
        os._exit(3)
    with open(HERE / "renders.log", "a") as log:
        log.write(client + "\\n")
    return f"{client} by {os.getpid()}"

def figures(n):
    return pd.DataFrame({"Item": [f"item {i}" for i in range(n)], "Amount": [i * 1.5 for i in range(n)]})

def trend(client):
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    axes.set_title(f"Trend for {client}")
    return figure

params = {"client": str, "n": 2, "pause": 0.0}
recipes = {
    "who": [who, {"client": param("client"), "pause": param("pause")}],
    "figures": [figures, {"n": param("n")}],
    "trend": [trend, {"client": param("client")}],
}
"""

MARKDOWN = "{{ recipes.text_recipe('who') }} ({{ params.n }})\n{{ recipes.table_recipe('figures') }}\n{{ recipes.chart_recipe('trend') }}\n"
CLIENTS = ["Acme", "Beta", "Gamma", "Delta"]


def batch(
    project: Path,
    *args: str,
    rows: str = "rows.csv",
    output: str = "out/{client}.md",
    env: dict[str, str] | None = None,
) -> subprocess.CompletedProcess[str]:
    return run_folivo(
        "batch", "t.md", "--recipes", "recipes.py", "--rows", rows, "--output", output, *args, cwd=project, env=env
    )


@contextlib.contextmanager
def inside(folder: Path) -> Iterator[None]:
    """The command line's working folder, and the import path as it was after."""
    before, path = os.getcwd(), list(sys.path)
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(before)
        sys.path[:] = path


def in_process(folder: Path, *words: str) -> tuple[int, str, str]:
    """The command line run in this process, in `folder` (a batch's workers are processes of
    their own): its exit status, stdout and stderr. No interpreter to start for a dry run."""
    from varn_folivo.cli import main

    stdout, stderr = io.StringIO(), io.StringIO()
    with inside(folder), contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = main(list(words))
    return status, stdout.getvalue(), stderr.getvalue()


def manifest(path: Path) -> list[dict]:  # type: ignore[type-arg]
    return [json.loads(line) for line in path.read_text().splitlines()]


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def taken(project: Path, name: str) -> list[str]:
    """The lines of a log the recipes write, which is then started afresh."""
    log = project / name
    lines = log.read_text().split() if log.exists() else []
    log.unlink(missing_ok=True)
    return lines


def files_under(folder: Path) -> list[str]:
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def start_batch(
    project: Path,
    *args: str,
    template: str = "t.md",
    output: str = "out/{client}.md",
    env: dict[str, str] | None = None,
) -> subprocess.Popen[str]:
    """A batch running in the background, for tests that act while it runs."""
    return subprocess.Popen(
        [
            sys.executable,
            "-m",
            "varn_folivo",
            "batch",
            template,
            "--recipes",
            "recipes.py",
            "--rows",
            "rows.csv",
            "--output",
            output,
            *args,
        ],
        cwd=project,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def until_a_row_is_recorded(
    process: subprocess.Popen[str], manifest: Path, meanwhile: Callable[[], None] = lambda: None
) -> None:
    """Waits (up to two minutes) until the batch has recorded a row in its manifest, or ended."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        meanwhile()
        if manifest.exists() and manifest.read_text():
            return
        time.sleep(0.05)


def word_batch(project: Path, *args: str) -> subprocess.Popen[str]:
    temporary = project / "tmp"
    temporary.mkdir(exist_ok=True)
    environment = dict(os.environ, TMPDIR=str(temporary), PATH=f"{project / 'bin'}{os.pathsep}{os.environ['PATH']}")
    return start_batch(project, *args, template="t.docx", output="out/{client}.pdf", env=environment)


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", "rb") as status:
            return status.read().rpartition(b")")[2].split()[0] != b"Z"
    except OSError:
        return False


#: The recipe starts a process of its own before it waits, when a file says so: its pid goes there.
STARTS_A_CHILD = """
    if (HERE / f"child-{client}").exists():
        import subprocess
        child = subprocess.Popen(["sleep", "333"])
        (HERE / f"child-{client}").write_text(str(child.pid))
    time.sleep(pause)
"""


def gone_within(pid: int, seconds: float) -> bool:
    """Whether process `pid` ends (or is a zombie) within `seconds`, polling."""
    deadline = time.monotonic() + seconds
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)
