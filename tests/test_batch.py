"""varn-folivo batch on this machine: rows, output names, manifest, failures, --resume, PDF and Ctrl-C."""

from __future__ import annotations

import json
import os
import re
import signal
import time
from decimal import Decimal
from pathlib import Path

import pandas as pd
import pytest

from varn_folivo.output_files import MARKER

from batches import (
    CLIENTS,
    MARKDOWN,
    STARTS_A_CHILD,
    alive,
    batch,
    files_under,
    gone_within,
    manifest,
    sha256,
    start_batch,
    taken,
    until_a_row_is_recorded,
    word_batch,
)
from helpers import converts, pdf_pages, run_folivo, run_in_terminal, run_python
from processes import assert_nothing_left, offices


def test_markdown_batch_on_two_workers(batch_project: Path) -> None:
    (batch_project / "tmp").mkdir()
    result = batch(batch_project, "-j", "2", env=dict(os.environ, TMPDIR=str(batch_project / "tmp")))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["4 written, 0 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    assert result.stderr == ""
    out = batch_project / "out"
    assert files_under(out) == sorted(
        [
            *(f"{c}.md" for c in CLIENTS),
            *(f"{c}_files" for c in CLIENTS),
            *(f"{c}_files/trend-1.png" for c in CLIENTS),
            *(f"{c}_files/{MARKER}" for c in CLIENTS),
            "manifest.jsonl",
        ]
    )
    workers = set()
    for client, n in zip(CLIENTS, [1, 2, 3, 1]):
        text = (out / f"{client}.md").read_text()
        match = re.match(rf"{client} by (\d+) \({n}\)\n", text)
        assert match, text
        workers.add(match.group(1))
        assert text.count("| item ") == n and f"![Trend for {client}]({client}_files/trend-1.png)" in text
    # Each worker imports the recipes once and renders its rows; the batch itself never imports them.
    loads = taken(batch_project, "loads.log")
    assert len(loads) == 2 and workers <= set(loads)
    records = sorted(manifest(out / "manifest.jsonl"), key=lambda record: record["row"])
    template_sha256 = sha256(batch_project / "t.md")
    assert [(r["row"], r["params"], r["output"], r["status"], r["error"]) for r in records] == [
        (row, {"client": client, "n": n, "pause": 0.0}, f"out/{client}.md", "ok", None)
        for row, client, n in zip(range(1, 5), CLIENTS, [1, 2, 3, 1])
    ]
    for record in records:
        assert record["sha256"] == sha256(batch_project / record["output"]) and record["seconds"] > 0
        assert record["template"] == "t.md" and record["template_sha256"] == template_sha256
    assert not list((batch_project / "tmp").iterdir())  # the batch's and the workers' folders are gone


@pytest.mark.parametrize("kind", ["jsonl", "parquet"])
def test_rows_from_json_lines_and_parquet(batch_project: Path, kind: str) -> None:
    rows = pd.DataFrame({"client": ["Acme", "Beta"], "n": [3, 1], "pause": [None, 0.01]})
    if kind == "jsonl":
        rows.to_json(batch_project / "rows.jsonl", orient="records", lines=True)
    else:
        rows.to_parquet(batch_project / "rows.parquet")
    result = batch(batch_project, "-j", "1", rows=f"rows.{kind}")
    assert result.returncode == 0, result.stderr
    records = sorted(manifest(batch_project / "out" / "manifest.jsonl"), key=lambda record: record["row"])
    # Typed values stay typed; a null takes the parameter's default.
    assert [record["params"] for record in records] == [
        {"client": "Acme", "n": 3, "pause": 0.0},
        {"client": "Beta", "n": 1, "pause": 0.01},
    ]
    assert (batch_project / "out" / "Acme.md").read_text().count("| item ") == 3


def test_parquet_rows_without_pyarrow(batch_project: Path) -> None:
    pd.DataFrame({"client": ["Acme"]}).to_parquet(batch_project / "rows.parquet")
    result = run_python(
        """
        import sys
        sys.modules["pyarrow"] = None   # not installed
        from varn_folivo.cli import main
        sys.exit(main(["batch", "t.md", "--recipes", "recipes.py", "--rows", "rows.parquet", "--output", "out/{client}.md"]))
        """,
        batch_project,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: reading Parquet rows (rows.parquet) needs pyarrow: pip install pyarrow"
    ]
    assert not (batch_project / "out").exists()


def problem_lines(check: str, batch: str) -> tuple[list[tuple[int, str]], list[tuple[int, str]]]:
    """The rows `check --rows` refuses and those the batch refuses, as (row, line)."""
    checked = [(int(m[1]), m[2]) for m in re.finditer(r"^\S+ row (\d+): error: (.*)$", check, re.M)]
    refused = [(int(m[1]), m[2]) for m in re.finditer(r"^varn_folivo: error: row (\d+): (.*)$", batch, re.M)]
    return checked, refused


def parquet_rows(path: Path) -> None:
    """Values a Parquet file holds and JSON does not: Decimal, bytes, lists, structs; a null."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.table(
        {
            "client": ["Acme", None, "Gamma", "Delta", "Eps"],
            "n": pa.array([Decimal(2), Decimal(1), Decimal("2.5"), Decimal(1), Decimal(3)], pa.decimal128(5, 1)),
            "blob": pa.array([None, None, None, b"\x00\x01", None], pa.binary()),
            "tags": [["a", "b"], None, None, None, None],
            "meta": [None, None, None, None, {"k": 1}],
        }
    )
    pq.write_table(table, path)


@pytest.mark.parametrize("kind", ["parquet", "missing-column"])
def test_rows_are_checked_where_the_batch_starts_as_check_does(batch_project: Path, kind: str) -> None:
    recipes = batch_project / "recipes.py"
    recipes.write_text(recipes.read_text() + 'params.update(blob=None, tags=["x"], meta=None)\n')
    if kind == "parquet":
        parquet_rows(batch_project / "rows.parquet")
        rows = "rows.parquet"
        expected = [
            (2, "parameter 'client' has no default and is not given"),
            (3, "parameter 'n': float 2.5 is not a whole number"),
            (
                4,
                "parameter 'blob': bytes b'\\x00\\x01' is not a value a parameter takes "
                "(text, a number, true or false, a date, a list or a mapping)",
            ),
        ]
    else:
        (batch_project / "rows.csv").write_text("n\n1\n2\n")
        rows = "rows.csv"
        expected = [(row, "parameter 'client' has no default and is not given") for row in (1, 2)]
    checked = run_folivo("check", "t.md", "--recipes", "recipes.py", "--rows", rows, cwd=batch_project)
    result = batch(batch_project, "-j", "1", rows=rows)
    assert result.returncode == checked.returncode == 1, result.stderr
    assert problem_lines(checked.stdout, result.stderr) == (expected, expected)
    # The marker of a parameter without default never reaches a worker or the manifest; every value is JSON.
    records = manifest(batch_project / "out" / "manifest.jsonl")
    assert "REQUIRED" not in (batch_project / "out" / "manifest.jsonl").read_text()
    ok = {record["row"]: record["params"] for record in records if record["status"] == "ok"}
    if kind == "parquet":
        assert ok == {
            1: {"client": "Acme", "n": 2, "pause": 0.0, "blob": None, "tags": ["a", "b"], "meta": None},
            5: {"client": "Eps", "n": 3, "pause": 0.0, "blob": None, "tags": ["x"], "meta": {"k": 1}},
        }
        assert sorted(taken(batch_project, "renders.log")) == ["Acme", "Eps"]
    else:
        assert ok == {} and not (batch_project / "calls.log").exists()


def test_a_rows_own_cell_wins_over_p_which_fills_the_rest(batch_project: Path) -> None:
    (batch_project / "rows.csv").write_text("client,n\nAcme,1\nBeta,\nGamma,3\n")
    checked = run_folivo(
        "check", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", "-P", "n=5", cwd=batch_project
    )
    assert checked.returncode == 0, checked.stdout
    assert [line for line in checked.stdout.splitlines() if line.startswith("rows.csv")] == [
        "rows.csv row 1: parameter 'n': the row's '1' wins over -P/--params '5'",
        "rows.csv row 3: parameter 'n': the row's '3' wins over -P/--params '5'",
    ]
    assert batch(batch_project, "-j", "1", "-P", "n=5").returncode == 0
    records = sorted(manifest(batch_project / "out" / "manifest.jsonl"), key=lambda record: record["row"])
    assert [record["params"]["n"] for record in records] == [1, 5, 3]


def test_values_that_would_leave_the_output_folder_are_refused(batch_project: Path) -> None:
    values = ["../escaped", "a/b", "/tmp/absolute", "..", "nul\0byte", "back\\slash", "Fine"]
    (batch_project / "rows.jsonl").write_text("".join(json.dumps({"client": value}) + "\n" for value in values))
    result = batch(batch_project, "-j", "1", rows="rows.jsonl", output="out/{client}/report.md")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: row 1: parameter 'client' ('../escaped') holds a path separator: it would move the output out of its folder",
        "varn_folivo: error: row 2: parameter 'client' ('a/b') holds a path separator: it would move the output out of its folder",
        "varn_folivo: error: row 3: parameter 'client' ('/tmp/absolute') holds a path separator: it would move the output out of its folder",
        "varn_folivo: error: row 4: parameter 'client' ('..') would move the output out of its folder",
        "varn_folivo: error: row 5: parameter 'client' ('nul\\x00byte') holds a NUL character",
        "varn_folivo: error: row 6: parameter 'client' ('back\\\\slash') holds a path separator: it would move the output out of its folder",
    ]
    assert files_under(batch_project / "out") == [
        "Fine",
        "Fine/report.md",
        "Fine/report_files",
        f"Fine/report_files/{MARKER}",
        "Fine/report_files/trend-1.png",
        "manifest.jsonl",
    ]
    assert not (batch_project / "escaped").exists() and not (batch_project / "report.md").exists()
    records = manifest(batch_project / "out" / "manifest.jsonl")
    assert [(r["row"], r["status"], r["output"]) for r in records] == [
        *((row, "failed", None) for row in range(1, 7)),
        (7, "ok", "out/Fine/report.md"),
    ]
    assert taken(batch_project, "renders.log") == ["Fine"]


@pytest.mark.parametrize(
    ("output", "extra", "message"),
    [
        (
            "out/{client}.pdf",
            [],
            "row 1: output out/Acme.pdf does not fit the t.md template: use an output pattern ending in .md or .markdown or .html",
        ),
        (
            "out/{client}.md",
            ["--manifest", "out/Beta.md"],
            "row 2: output out/Beta.md is the manifest out/Beta.md: choose another --manifest",
        ),
        (
            "out/{client}.md",
            ["--manifest", "recipes.py"],
            "the manifest recipes.py is the recipes file recipes.py: choose another --manifest",
        ),
        (
            "out/{clinet}.md",
            [],
            "--output 'out/{clinet}.md' names {clinet}, which is not a declared parameter: did you mean client?",
        ),
        (
            "out/report.md",
            [],
            "output pattern 'out/report.md' names one file for every row: put parameters in it, e.g. out/{client}.docx",
        ),
        ("out/{client}.md", ["-j", "0"], "-j 0: give at least one worker"),
        (
            "out/{n:%Y}.md",
            [],
            "--output 'out/{n:%Y}.md': {n:%Y} cannot format parameter 'n', a whole number: '%Y' is no format for it",
        ),
        (
            "out/{client}.md",
            ["--rows", "rows.txt"],
            "cannot read rows from rows.txt: use a .csv, .jsonl or .parquet file",
        ),
    ],
    ids=[
        "kind",
        "manifest",
        "manifest-is-an-input",
        "unknown-field",
        "no-field",
        "no-workers",
        "format-spec",
        "rows-kind",
    ],
)
def test_batch_refused_before_anything_runs(batch_project: Path, output: str, extra: list[str], message: str) -> None:
    (batch_project / "one.csv").write_text("n\n5\n")
    (batch_project / "rows.txt").write_text("client\nAcme\n")
    result = batch(batch_project, "-j", "1", *extra, output=output)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"varn_folivo: error: {message}"]
    assert not (batch_project / "out").exists() and not (batch_project / "renders.log").exists()


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        ("t.md", "{{ recipes.text_recipe('who') }\n", "t.md line 1: syntax error: unexpected '}'"),
        (
            "recipes.py",
            "import os\nraise RuntimeError('cannot connect')\n",
            "cannot load recipes from recipes.py line 2: RuntimeError: cannot connect",
        ),
        (
            "recipes.py",
            "params = [1]\nrecipes = {}\n",
            "recipes.py: `params` must be a dict of parameter names to their defaults (or to a type, for a "
            "parameter without default), not list",
        ),
    ],
    ids=["template", "recipes", "declarations"],
)
def test_workers_that_cannot_start_stop_the_batch(batch_project: Path, name: str, text: str, message: str) -> None:
    (batch_project / name).write_text(text)
    result = batch(batch_project, "-j", "2")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"varn_folivo: error: {message}"]
    assert not (batch_project / "out").exists()


def test_a_failing_row_does_not_stop_the_others(batch_project: Path) -> None:
    (batch_project / "fail-Beta").write_text("")
    result = batch(batch_project, "-j", "2")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: row 2 (out/Beta.md): recipe 'who' (text_recipe, t.md line 1) failed: ValueError: no data for Beta"
    ]
    assert result.stdout.splitlines() == ["3 written, 0 skipped, 1 failed, 0 not tried; manifest out/manifest.jsonl"]
    assert sorted(p.name for p in (batch_project / "out").glob("*.md")) == ["Acme.md", "Delta.md", "Gamma.md"]
    (failed,) = [
        record for record in manifest(batch_project / "out" / "manifest.jsonl") if record["status"] == "failed"
    ]
    assert failed["row"] == 2 and failed["sha256"] is None and "ValueError: no data for Beta" in failed["error"]


def test_a_worker_that_dies_fails_its_row_and_is_replaced(batch_project: Path) -> None:
    (batch_project / "exit-Beta").write_text("")
    (batch_project / "tmp").mkdir()
    result = batch(batch_project, "-j", "1", env=dict(os.environ, TMPDIR=str(batch_project / "tmp")))
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: row 2 (out/Beta.md): the worker process exited (status 3): the recipe ends its process"
    ]
    assert sorted(taken(batch_project, "renders.log")) == ["Acme", "Delta", "Gamma"]
    assert len(taken(batch_project, "loads.log")) == 2  # the worker, then the one that took its place
    assert not list((batch_project / "tmp").iterdir())  # what the dead worker left, the batch removed


def test_fail_fast_stops_at_the_first_failure(batch_project: Path) -> None:
    (batch_project / "fail-Acme").write_text("")
    result = batch(batch_project, "-j", "1", "--fail-fast")
    assert result.returncode == 1
    assert len(result.stderr.splitlines()) == 1 and "row 1 (out/Acme.md)" in result.stderr
    assert [record["row"] for record in manifest(batch_project / "out" / "manifest.jsonl")] == [1]
    assert not list((batch_project / "out").glob("*.md")) and taken(batch_project, "renders.log") == []


def test_resume_renders_only_what_is_not_done(batch_project: Path) -> None:
    (batch_project / "fail-Gamma").write_text("")
    assert batch(batch_project, "-j", "2").returncode == 1
    assert sorted(taken(batch_project, "renders.log")) == ["Acme", "Beta", "Delta"]
    (batch_project / "fail-Gamma").unlink()

    result = batch(batch_project, "-j", "2", "--resume")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["1 written, 3 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    assert taken(batch_project, "renders.log") == ["Gamma"]
    assert [(r["row"], r["status"]) for r in manifest(batch_project / "out" / "manifest.jsonl")][-1] == (3, "ok")

    # An output changed since, a row's parameters changed, the template changed: rendered again.
    (batch_project / "out" / "Acme.md").write_text("edited by hand")
    (batch_project / "rows.csv").write_text("client,n\nAcme,1\nBeta,5\nGamma,3\nDelta,1\n")
    assert batch(batch_project, "-j", "2", "--resume").returncode == 0
    assert sorted(taken(batch_project, "renders.log")) == ["Acme", "Beta"]
    (batch_project / "t.md").write_text(MARKDOWN + "New line.\n")
    assert batch(batch_project, "-j", "2", "--resume").returncode == 0
    assert sorted(taken(batch_project, "renders.log")) == sorted(CLIENTS)
    # Without --resume the manifest starts afresh.
    assert batch(batch_project, "-j", "2").returncode == 0
    assert len(manifest(batch_project / "out" / "manifest.jsonl")) == 4


def test_progress_line_on_a_terminal(batch_project: Path) -> None:
    status, stdout, terminal = run_in_terminal(
        [
            "batch",
            "t.md",
            "--recipes",
            "recipes.py",
            "--rows",
            "rows.csv",
            "--output",
            "out/{client}.md",
            "-j",
            "2",
            "-P",
            "pause=0.3",
        ],
        batch_project,
    )
    assert status == 0, terminal
    assert stdout.splitlines() == ["4 written, 0 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    counts = [
        int(n) for n in re.findall(r"batch t\.md: (\d)/4 done, 0 failed, [\d.?]+ documents/s, [\d:?]+ left", terminal)
    ]
    assert counts and counts == sorted(counts) and counts[-1] == 4, terminal
    assert terminal.endswith("\r"), "the line is cleared when the batch ends"


# --- PDF -------------------------------------------------------------------------------


@converts
def test_pdf_batch_starts_libreoffice_once_per_worker(word_batch_project: Path) -> None:
    process = word_batch(word_batch_project, "-j", "2")
    stdout, stderr = process.communicate(timeout=600)
    assert process.returncode == 0, stderr
    assert stdout.splitlines() == ["4 written, 0 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    assert (word_batch_project / "starts.log").read_text().split() == ["started", "started"]
    for client, n in zip(CLIENTS, [1, 2, 3, 1]):
        text = "".join(pdf_pages(word_batch_project / "out" / f"{client}.pdf"))
        assert f"Report for {client}: {client} by" in text and text.count("item ") == n
    assert not list((word_batch_project / "tmp").iterdir())  # the workers' and LibreOffice's folders are gone


def descendants(pid: int) -> set[int]:
    """The processes started by `pid`, and by them, as far down as it goes (LibreOffice's own session too)."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as status:
                    fields = status.read().rpartition(b")")[2].split()
            except OSError:
                continue
            if fields[0] != b"Z":
                children.setdefault(int(fields[1]), []).append(int(entry))
    found: set[int] = set()
    waiting = [pid]
    while waiting:
        for child in children.get(waiting.pop(), []):
            if child not in found:
                found.add(child)
                waiting.append(child)
    return found


@converts
def test_ctrl_c_stops_the_batch_cleanly(word_batch_project: Path) -> None:
    rows = pd.DataFrame({"client": [f"client{i}" for i in range(8)], "n": 1, "pause": 1.0})
    rows.to_csv(word_batch_project / "rows.csv", index=False)
    process = word_batch(word_batch_project, "-j", "2")
    started: set[int] = set()
    manifest_path = word_batch_project / "out" / "manifest.jsonl"
    deadline = time.monotonic() + 300
    # Once LibreOffice runs and a first document is written, Ctrl-C.
    while time.monotonic() < deadline and process.poll() is None:
        started |= descendants(process.pid)
        if offices(str(word_batch_project / "tmp")) and manifest_path.exists() and manifest_path.read_text():
            break
        time.sleep(0.05)
    assert process.poll() is None, "the batch ended before it could be interrupted"
    started |= descendants(process.pid)
    seen_offices = offices(str(word_batch_project / "tmp"))
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 130, stderr
    assert stderr.splitlines()[-1] == "varn_folivo: interrupted"
    assert not [pid for pid in started if alive(pid)]
    assert_nothing_left(seen_offices, word_batch_project / "tmp", within=10)
    # The manifest is true to what was written: every output whole, with its line, and no other.
    records = manifest(manifest_path)
    written = sorted(path.name for path in (word_batch_project / "out").iterdir() if path.name != "manifest.jsonl")
    assert written and written == sorted(Path(record["output"]).name for record in records if record["status"] == "ok")
    for record in records:
        assert record["sha256"] == sha256(word_batch_project / record["output"])
    assert len(written) < 8


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_and_sighup_stop_the_batch_as_ctrl_c_does(batch_project: Path, signum: signal.Signals) -> None:
    rows = pd.DataFrame({"client": [f"client{i}" for i in range(10)], "pause": 0.4})
    rows.to_csv(batch_project / "rows.csv", index=False)
    process = start_batch(batch_project, "-j", "2")
    manifest_path = batch_project / "out" / "manifest.jsonl"
    started: set[int] = set()

    def note_descendants() -> None:
        started.update(descendants(process.pid))

    until_a_row_is_recorded(process, manifest_path, note_descendants)
    started |= descendants(process.pid)
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == 128 + signum, stderr
    assert stderr.splitlines()[-1] == f"varn_folivo: interrupted by {signum.name}"  # as a single render says it
    assert started and not [pid for pid in started if alive(pid)]
    written = sorted(path.name for path in (batch_project / "out").glob("*.md"))
    assert 0 < len(written) < 10
    assert written == sorted(Path(r["output"]).name for r in manifest(manifest_path) if r["status"] == "ok")


def test_workers_share_one_cache_for_the_batch(batch_project: Path) -> None:
    recipes = (batch_project / "recipes.py").read_text()
    recipes = recipes.replace(
        "def figures(n):", "from varn_folivo.cache import cacheable\n\n@cacheable\ndef figures(n):"
    )
    recipes = recipes.replace(
        "    return pd.DataFrame({", "    open(HERE / 'figures.log', 'a').write('ran\\n')\n    return pd.DataFrame({"
    )
    (batch_project / "recipes.py").write_text(recipes)
    (batch_project / "rows.csv").write_text("client,n\n" + "".join(f"c{i},{1 + i % 2}\n" for i in range(6)))
    assert batch(batch_project, "-j", "2").returncode == 0
    assert taken(batch_project, "figures.log") == ["ran", "ran"]  # once for n=1, once for n=2, whichever worker asked
    assert [(batch_project / "out" / f"c{i}.md").read_text().count("| item ") for i in range(6)] == [1, 2] * 3


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_document_published_as_a_signal_comes_gets_its_manifest_line(
    batch_project: Path, signum: signal.Signals
) -> None:
    # The signal comes the moment the first document is in place, before its manifest line.
    result = run_python(
        f"""
        import os, sys
        from varn_folivo.batch import run
        from varn_folivo.cli import main

        publish = run._publish

        def published_then_signalled(*args):
            publish(*args)
            os.kill(os.getpid(), {int(signum)})

        run._publish = published_then_signalled
        sys.exit(main(["batch", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", "--output", "out/{{client}}.md",
                       "-j", "1"]))
        """,
        batch_project,
        check=False,
    )
    assert result.returncode == 128 + signum, result.stderr
    assert result.stderr.splitlines()[-1].startswith("varn_folivo: interrupted")
    (record,) = manifest(batch_project / "out" / "manifest.jsonl")
    assert sorted(path.name for path in (batch_project / "out").glob("*.md")) == [Path(record["output"]).name]
    assert record["sha256"] == sha256(batch_project / record["output"])


def test_a_manifest_that_cannot_be_written_ends_the_batch_in_one_line(batch_project: Path) -> None:
    (batch_project / "tmp").mkdir()
    result = batch(
        batch_project, "-j", "2", "--manifest", "/dev/full", env=dict(os.environ, TMPDIR=str(batch_project / "tmp"))
    )
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: cannot write the manifest /dev/full: No space left on device"
    ]
    # No document stays without its line; the workers and their folders are gone.
    assert files_under(batch_project / "out") == []
    assert not list((batch_project / "tmp").iterdir())


def test_timeout_fails_the_row_and_replaces_its_worker(batch_project: Path) -> None:
    recipes = batch_project / "recipes.py"
    recipes.write_text(recipes.read_text().replace("    time.sleep(pause)\n", STARTS_A_CHILD))
    (batch_project / "child-Beta").write_text("")
    (batch_project / "rows.csv").write_text("client,pause\nAcme,0\nBeta,600\nGamma,0\n")
    (batch_project / "tmp").mkdir()
    result = batch(batch_project, "-j", "1", "--timeout", "10", env=dict(os.environ, TMPDIR=str(batch_project / "tmp")))
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: row 2 (out/Beta.md): the render took longer than --timeout 10 s: its worker was stopped"
    ]
    assert sorted(taken(batch_project, "renders.log")) == ["Acme", "Gamma"]
    assert len(taken(batch_project, "loads.log")) == 2  # the worker stopped, and the one that took its place
    assert not list((batch_project / "tmp").iterdir())
    # What the row's recipe started ended with its worker: nothing of it is left running.
    assert gone_within(int((batch_project / "child-Beta").read_text()), 30)


def test_retries_render_again_a_row_whose_worker_died_never_a_failed_recipe(batch_project: Path) -> None:
    (batch_project / "exit-once-Beta").write_text("")
    (batch_project / "fail-Gamma").write_text("")
    result = batch(batch_project, "-j", "1", "--retries", "2")
    assert result.returncode == 1
    assert [line.split(": recipe")[0] for line in result.stderr.splitlines()] == [
        "varn_folivo: error: row 3 (out/Gamma.md)"
    ]
    assert sorted(taken(batch_project, "calls.log")) == ["Acme", "Beta", "Beta", "Delta", "Gamma"]
    assert sorted(taken(batch_project, "renders.log")) == ["Acme", "Beta", "Delta"]


def test_the_tools_own_warnings_are_not_a_rows(word_batch_project: Path) -> None:
    # Word tables are measured with the fonts' metrics: the font files are read and closed.
    result = run_folivo(
        *(
            "batch",
            "t.docx",
            "--recipes",
            "recipes.py",
            "--rows",
            "rows.csv",
            "--output",
            "out/{client}.docx",
            "-j",
            "1",
        ),
        cwd=word_batch_project,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


@converts
def test_a_worker_that_dies_leaves_no_libreoffice_nor_folder(word_batch_project: Path) -> None:
    # Its LibreOffice started on the first row; the worker dies on the second.
    (word_batch_project / "exit-Beta").write_text("")
    process = word_batch(word_batch_project, "-j", "1")
    seen: list = []

    def note_offices() -> None:
        seen.extend(office for office in offices(str(word_batch_project)) if office not in seen)

    until_a_row_is_recorded(process, word_batch_project / "out" / "manifest.jsonl", note_offices)
    _, stderr = process.communicate(timeout=600)
    assert process.returncode == 1 and seen
    assert_nothing_left(seen, word_batch_project / "tmp", within=10)
    assert [line.split(": the")[0] for line in stderr.splitlines()] == ["varn_folivo: error: row 2 (out/Beta.pdf)"]
