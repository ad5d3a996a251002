"""Planning and steering a batch: the dry run, row selection, extra columns, file-safe names, honest counts."""

from __future__ import annotations

import json
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from varn_folivo.batch.outputs import slug, windows_refuses

from batches import CLIENTS, batch, manifest, start_batch, taken, until_a_row_is_recorded
from helpers import REPO, run_folivo, run_in_terminal

CLIENTS_EXAMPLE = [
    "examples/clients/report.md.j2",
    "--recipes",
    "examples/clients/recipes.py",
    "--rows",
    "examples/clients/clients.csv",
    "--output",
    "out/clients/{client}-{month:%Y-%m}.md",
]


def tree(folder: Path) -> list[str]:
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def dry(project: Path, *args: str, rows: str = "rows.csv", output: str = "out/{client}.md") -> list[str]:
    result = batch(project, "--dry-run", *args, rows=rows, output=output)
    assert result.stderr == "", result.stderr
    return [*result.stdout.splitlines(), f"exit {result.returncode}"]


# --- the dry run ----------------------------------------------------------------------


def test_dry_run_of_the_documented_clients_file_renders_nothing(workdir: Path) -> None:
    shutil.copytree(REPO / "examples", workdir / "examples")
    before = tree(workdir)
    result = run_folivo("batch", *CLIENTS_EXAMPLE, "--dry-run", cwd=workdir)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.splitlines() == [
        "row 1: out/clients/Acme-2024-03.md: render",
        "row 2: out/clients/Globex-2024-03.md: render",
        "row 3: out/clients/Initech-2024-03.md: render",
        "row 4: out/clients/Acme-2024-04.md: render",
        "4 to render, 0 to skip, 0 refused",
    ]
    assert tree(workdir) == before
    # As the batch's page shows it.
    assert "```text\n" + result.stdout + "```" in (REPO / "docs" / "parameters-and-batches.md").read_text()


def test_dry_run_tells_every_rows_fate_in_row_order(batch_project: Path) -> None:
    # A bad value, a value that leaves its folder, two rows naming one file, a row naming the template.
    (batch_project / "rows.csv").write_text("client,n\nAcme,1\nBeta,many\n../up,2\nAcme,3\nt,1\n")
    result = batch(batch_project, "--dry-run", "--json", output="{client}.md")
    assert result.returncode == 1, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    expected = [
        (1, "Acme.md", "render", ""),
        (2, None, "refused", "parameter 'n': 'many' is not a whole number"),
        (
            3,
            None,
            "refused",
            "parameter 'client' ('../up') holds a path separator: it would move the output out of its folder",
        ),
        (4, None, "refused", "row 1 names the same file Acme.md: put in --output a parameter that tells them apart"),
        (5, "t.md", "refused", "output t.md is the template t.md: choose another output path"),
    ]
    assert [(line["row"], line["output"], line["action"], line["why"]) for line in lines[:-1]] == expected
    assert lines[1]["params"] == {"client": "Beta", "n": "many"} and lines[2]["params"]["n"] == 2
    assert lines[-1] == {"counts": {"render": 1, "skip": 0, "refused": 4}}
    assert not (batch_project / "calls.log").exists() and not (batch_project / "Acme.md").exists()


def test_strict_refuses_the_whole_batch_before_anything_renders(batch_project: Path) -> None:
    (batch_project / "rows.csv").write_text("client,n\nAcme,1\nBeta,many\nGamma,2\n")
    result = batch(batch_project, "--strict", "-j", "1")
    assert result.returncode == 1 and result.stdout == "0 written, 0 skipped, 0 failed, 3 not tried\n"
    assert result.stderr.splitlines() == [
        "varn_folivo: error: row 2: parameter 'n': 'many' is not a whole number",
        "varn_folivo: error: --strict: 1 row of 3 would be refused: nothing rendered",
    ]
    assert not (batch_project / "out").exists() and not (batch_project / "calls.log").exists()


# --- row selection ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "rows"),
    [
        (["--only", "client=Beta"], [2]),
        (["--only", "n=1"], [1, 4]),
        (["--only", "n=01"], [1, 4]),  # compared as the parameter's type: 01 is 1
        (["--only", "n=1", "--only", "client=Delta"], [4]),
        (["--rows-range", "2:3"], [2, 3]),
        (["--rows-range", "3:"], [3, 4]),
        (["--rows-range", ":1", "--only", "n=1"], [1]),
    ],
)
def test_only_and_rows_range_select_rows_that_keep_their_numbers(
    batch_project: Path, args: list[str], rows: list[int]
) -> None:
    text = dry(batch_project, *args)
    assert text[:-2] == [f"row {row}: out/{CLIENTS[row - 1]}.md: render" for row in rows]
    assert text[-2:] == [f"{len(rows)} to render, 0 to skip, 0 refused", "exit 0"]


@pytest.mark.parametrize(
    ("args", "line"),
    [
        (["--rows-range", "3:1"], "--rows-range '3:1': write START:END, rows counted from 1 (1:10, 11:, :5)"),
        (["--rows-range", "0:2"], "--rows-range '0:2': write START:END, rows counted from 1 (1:10, 11:, :5)"),
        (["--rows-range", "ten"], "--rows-range 'ten': write START:END, rows counted from 1 (1:10, 11:, :5)"),
        (["--only", "client"], "--only 'client': write a condition as NAME=VALUE"),
        (
            ["--only", "clinet=Acme"],
            "--only clinet=...: 'clinet' is neither a column nor a parameter: did you mean client?",
        ),
    ],
)
def test_a_selection_that_cannot_select_is_one_line(batch_project: Path, args: list[str], line: str) -> None:
    for extra in (["--dry-run"], ["-j", "1"]):
        result = batch(batch_project, *extra, *args)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", f"varn_folivo: error: {line}\n")
    assert not (batch_project / "out").exists() and not (batch_project / "calls.log").exists()


def test_a_selection_leaves_the_other_rows_lines_and_resume_skips_only_its_own(batch_project: Path) -> None:
    first = batch(batch_project, "-j", "1", "--only", "client=Beta")
    assert first.stdout.splitlines() == ["1 written, 0 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    assert taken(batch_project, "renders.log") == ["Beta"]
    assert dry(batch_project, "--resume") == [
        "row 1: out/Acme.md: render: not in the manifest",
        "row 2: out/Beta.md: skip: written before with the same parameters, still as written",
        "row 3: out/Gamma.md: render: not in the manifest",
        "row 4: out/Delta.md: render: not in the manifest",
        "3 to render, 1 to skip, 0 refused",
        "exit 0",
    ]
    # Without --resume, rows 1 and 2 render again; Beta's earlier line stays, as rows 3 and 4 are not touched.
    second = batch(batch_project, "-j", "1", "--rows-range", "1:2")
    assert second.stdout.splitlines() == ["2 written, 0 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    assert [(record["row"], record["status"]) for record in manifest(batch_project / "out" / "manifest.jsonl")] == [
        (2, "ok"),
        (1, "ok"),
        (2, "ok"),
    ]
    third = batch(batch_project, "-j", "1", "--resume", "--rows-range", "2:3")
    assert third.stdout.splitlines() == ["1 written, 1 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"]
    assert sorted(taken(batch_project, "renders.log")) == ["Acme", "Beta", "Gamma"]


# --- columns that are not parameters ------------------------------------------------------


def test_unknown_columns_are_one_line_in_batch_and_check_and_extra_ones_pass(batch_project: Path) -> None:
    (batch_project / "rows.csv").write_text("client,nn,email,account_id\nAcme,1,a@x.org,7\nBeta,2,b@x.org,8\n")
    line = (
        "columns 'nn' (did you mean n?), 'email', 'account_id' are not declared parameters: "
        "list the columns that are not parameters with --extra-columns"
    )
    refused = batch(batch_project, "-j", "1")
    assert (refused.returncode, refused.stderr) == (1, f"varn_folivo: error: rows.csv: {line}\n")
    checked = run_folivo("check", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", cwd=batch_project)
    assert checked.stdout.splitlines()[-2:] == [f"rows.csv: error: {line}", "t.md: 1 problem"]
    # Columns the pattern names need not be listed; a listed one is kept out of the parameters.
    assert dry(batch_project, "--extra-columns", "nn,account_id", output="out/{client}-{email}.md") == [
        "row 1: out/Acme-a@x.org.md: render",
        "row 2: out/Beta-b@x.org.md: render",
        "2 to render, 0 to skip, 0 refused",
        "exit 0",
    ]
    checked = run_folivo(
        "check", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", "--extra-columns", "nn,email,account_id",
        cwd=batch_project,
    )  # fmt: skip
    assert checked.returncode == 0 and checked.stdout.splitlines()[-1] == "t.md: ok", checked.stdout


# --- file-safe names ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "name"),
    [
        ("AC/DC Supplies", "AC-DC Supplies"),
        ('Say "hi": now?', "Say -hi- now"),
        ("back\\slash", "back-slash"),
        ("Acme Ltd. ", "Acme Ltd"),
        ("CON", "CON_"),
        ("lpt1.backup", "lpt1_.backup"),
        ("..", "_"),
        ("///", "_"),
        ("tab\there", "tab-here"),
        ("é" * 200, "é" * 60),  # bounded in bytes, never cutting a character
    ],
)
def test_slug_makes_a_name_every_filesystem_takes(value: str, name: str) -> None:
    assert slug(value) == name
    assert windows_refuses(name) == ""


def test_slug_in_the_pattern_renders_and_check_warns_of_names_windows_refuses(batch_project: Path) -> None:
    (batch_project / "rows.csv").write_text('client,n\nAC/DC Supplies,1\n"Acme: east",2\nCON,1\n')
    assert dry(batch_project, output="out/{client:slug}.md") == [
        "row 1: out/AC-DC Supplies.md: render",
        "row 2: out/Acme- east.md: render",
        "row 3: out/CON_.md: render",
        "3 to render, 0 to skip, 0 refused",
        "exit 0",
    ]
    checked = run_folivo(
        "check", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", "--output", "out/{client}.md",
        "--rows-range", "2:3", cwd=batch_project,
    )  # fmt: skip
    assert checked.stdout.splitlines()[-4:] == [
        "row 2: out/Acme: east.md: render (warning: Windows refuses ':' in a file name: "
        "{name:slug} in --output replaces them)",
        "row 3: out/CON.md: render (warning: Windows keeps the name 'CON' for a device: "
        "{name:slug} in --output avoids it)",
        "2 to render, 0 to skip, 0 refused",
        "t.md: ok",
    ]
    result = batch(batch_project, "-j", "1", "--only", "client=AC/DC Supplies", output="out/{client:slug}.md")
    assert result.returncode == 0, result.stderr
    assert (batch_project / "out" / "AC-DC Supplies.md").read_text().startswith("AC/DC Supplies by ")


# --- honest counts and the manifest ------------------------------------------------------------


def test_fail_fast_counts_the_rows_never_tried_and_the_manifest_keeps_typed_params(batch_project: Path) -> None:
    # A refused row stops a --fail-fast batch before any renders; its parameters are converted all the same.
    (batch_project / "rows.csv").write_text(
        "client,n,pause\nAcme,1,0\nBad/Name,2,0.5\nBeta,2,0\nGamma,3,0\nDelta,1,0\n"
    )
    result = batch(batch_project, "-j", "1", "--fail-fast")
    assert result.returncode == 1
    assert result.stdout.splitlines() == ["0 written, 0 skipped, 1 failed, 4 not tried; manifest out/manifest.jsonl"]
    (record,) = manifest(batch_project / "out" / "manifest.jsonl")
    assert (record["row"], record["params"]) == (2, {"client": "Bad/Name", "n": 2, "pause": 0.5})
    # A row whose recipe fails stops it after the rows before it.
    (batch_project / "rows.csv").write_text("client,n\nAcme,1\nBeta,2\nGamma,3\nDelta,1\n")
    (batch_project / "fail-Beta").touch()
    result = batch(batch_project, "-j", "1", "--fail-fast")
    assert result.stdout.splitlines() == ["1 written, 0 skipped, 1 failed, 2 not tried; manifest out/manifest.jsonl"]
    records = manifest(batch_project / "out" / "manifest.jsonl")
    assert [(record["row"], record["status"], record["params"]["n"]) for record in records] == [
        (1, "ok", 1),
        (2, "failed", 2),
    ]


def test_ctrl_c_prints_the_counts_with_the_rows_not_tried(batch_project: Path) -> None:
    (batch_project / "rows.csv").write_text(
        "client,pause\n" + "".join(f"c{number},{0 if number == 1 else 0.5}\n" for number in range(1, 13))
    )
    process = start_batch(batch_project, "-j", "1")
    manifest_path = batch_project / "out" / "manifest.jsonl"
    until_a_row_is_recorded(process, manifest_path)
    assert process.poll() is None, "the batch ended before it could be interrupted"
    process.send_signal(signal.SIGINT)
    stdout, stderr = process.communicate(timeout=120)
    assert process.returncode == 130 and stderr.splitlines()[-1] == "varn_folivo: interrupted", stderr
    written = sum(record["status"] == "ok" for record in manifest(manifest_path))
    assert 0 < written < 12
    assert stdout.splitlines() == [
        f"{written} written, 0 skipped, 0 failed, {12 - written} not tried; manifest out/manifest.jsonl"
    ]


def test_rows_resume_skips_count_no_rate_on_the_progress_line(batch_project: Path) -> None:
    assert batch(batch_project, "-j", "1").returncode == 0
    args = ["batch", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", "--output", "out/{client}.md"]
    status, stdout, terminal = run_in_terminal([*args, "-j", "1", "--resume"], cwd=batch_project)
    assert status == 0 and stdout.splitlines() == [
        "0 written, 4 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl"
    ]
    rates = re.findall(r"batch t\.md: \d/4 done, 0 failed, ([\d.?]+) documents/s", terminal)
    assert rates and set(rates) == {"?"}, terminal


# --- rough edges: one line, once ----------------------------------------------------------------


def test_a_format_no_row_fits_is_one_line_for_the_batch(batch_project: Path) -> None:
    (batch_project / "rows.csv").write_text("client,email\nAcme,a@x.org\nBeta,b@x.org\nGamma,c@x.org\n")
    result = batch(batch_project, "--dry-run", output="out/{client}-{email:%Y}.md")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == [
        "varn_folivo: error: --output 'out/{client}-{email:%Y}.md': {email}'s format fits no row's value: "
        "parameter 'email' ('a@x.org') does not fit {email:%Y}: '%Y' is no format for it"
    ]


@pytest.mark.parametrize(
    "command",
    [["t.md", "out.md"], ["check", "t.md"], ["batch", "t.md", "--rows", "rows.csv", "--output", "out/{client}.md"]],
)
def test_a_missing_recipes_file_is_said_before_anything_heavy_is_imported(
    batch_project: Path, command: list[str]
) -> None:
    result = subprocess.run(
        [sys.executable, "-X", "importtime", "-m", "varn_folivo", *command, "--recipes", "nowhere.py"],
        cwd=batch_project,
        capture_output=True,
        text=True,
        timeout=120,
    )
    lines = result.stderr.splitlines()
    assert (
        result.returncode == 1 and lines[-1] == "varn_folivo: error: cannot load recipes from nowhere.py: no such file"
    )
    imported = {line.split("|")[-1].strip() for line in lines if line.startswith("import time:")}
    assert not imported & {"pandas", "jinja2", "matplotlib", "docx", "numpy"}, sorted(imported)


def test_an_output_folder_under_a_file_is_said_as_a_render_says_it(batch_project: Path) -> None:
    (batch_project / "blocker").write_text("a file")
    result = batch(batch_project, "-j", "1", output="blocker/{client}.md")
    assert result.returncode == 1 and result.stdout == "0 written, 0 skipped, 0 failed, 4 not tried\n"
    assert result.stderr.splitlines() == [
        "varn_folivo: error: cannot write the manifest blocker/manifest.jsonl: blocker is a file, not a folder"
    ]
    assert (batch_project / "blocker").read_text() == "a file"


# --- rough edges a new user met, each the way a user expects ---------------------------------------

#: A recipe that returns None: its render warns, the same words for every row.
SAYS_NONE = (
    "recipes['nothing'] = [lambda: None, {}]\nrecipes['big'] = [lambda: {'Amount': [12345678901234.56, 1.5]}, {}]\n"
)
NONE_WARNING = (
    "varn_folivo: warning: RecipeWarning: recipe 'nothing' (text_recipe, t.md line 1) returned None: "
    "the document shows 'None'"
)


def on_a_terminal(args: list[str], cwd: Path) -> tuple[int, list[str]]:
    """Runs the command line with stdout and stderr on one pseudo-terminal, as a user's shell
    does; returns its status and the lines as they show on the screen (a line a carriage
    return rewrote shows its last text)."""
    import os
    import pty
    import select
    import time

    controller, terminal = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "varn_folivo", *args],
        cwd=cwd,
        stdout=terminal,
        stderr=terminal,
        stdin=subprocess.DEVNULL,
    )
    os.close(terminal)
    seen = b""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        if select.select([controller], [], [], 0.5)[0]:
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
    lines = seen.decode(errors="replace").split("\r\n")
    return process.wait(timeout=60), [line.rpartition("\r")[2] for line in lines if line]


@pytest.mark.parametrize(
    ("args", "setup", "expected"),
    [
        (  # --only that matches no row is a mistake, not 0 written
            ["batch", "t.md", "--rows", "rows.csv", "--output", "out/{client}.md", "--only", "client=Acm", "--dry-run"],
            "",
            (1, [], ["varn_folivo: error: --only client=Acm: no row's client is 'Acm': did you mean 'Acme'?"]),
        ),
        (  # -q: errors only, not the warnings, not the counts
            ["batch", "t.md", "--rows", "rows.csv", "--output", "out/{client}.md", "-j", "1", "-q"],
            "warns",
            (
                1,
                [],
                [
                    "varn_folivo: error: row 2 (out/Beta.md): recipe 'who' (text_recipe, t.md line 1) failed: "
                    "ValueError: no data for Beta"
                ],
            ),
        ),
        (  # on a terminal: each warning once with its rows' count, and the progress line cleared before the counts
            ["batch", "t.md", "--rows", "rows.csv", "--output", "out/{client}.md", "-j", "1"],
            "terminal",
            (
                0,
                [
                    f"{NONE_WARNING} (4 rows)",
                    "4 written, 0 skipped, 0 failed, 0 not tried; manifest out/manifest.jsonl",
                ],
                [],
            ),
        ),
        (  # a PDF standard for what is no PDF
            ["batch", "t.md", "--rows", "rows.csv", "--output", "out/{client}.md", "--pdf-standard", "a2b"],
            "",
            (
                1,
                [],
                [
                    "varn_folivo: error: --pdf-standard a2b is what a PDF meets, and --output 'out/{client}.md' "
                    "is not a PDF: leave it out, or write a .pdf"
                ],
            ),
        ),
        (
            ["t.md", "out/a.html", "--pdf-standard", "ua", "-P", "client=A"],
            "",
            (
                1,
                [],
                [
                    "varn_folivo: error: --pdf-standard ua is what a PDF meets, and output out/a.html is not a PDF: "
                    "leave it out, or write a .pdf"
                ],
            ),
        ),
        (  # a float shows as the shortest text that reads back as it
            ["t.md", "out/big.md", "-P", "client=A", "-q"],
            "warns",
            (0, [], []),
        ),
        (  # slug: one name however its accents are typed, and no direction overrides
            ["batch", "t.md", "--rows", "names.csv", "--output", "out/{client:slug}.md", "--dry-run"],
            "",
            (
                1,
                [
                    "row 1: out/Café.md: render",
                    "row 2: refused: row 1 names the same file out/Café.md: put in --output a parameter that tells "
                    "them apart",
                    "row 3: out/invoicegpj.exe.md: render",
                    "2 to render, 0 to skip, 1 refused",
                ],
                [],
            ),
        ),
    ],
    ids=["only-matches-nothing", "quiet", "terminal", "pdf-standard-batch", "pdf-standard-render", "float", "slug"],
)
def test_rough_edges(
    batch_project: Path, args: list[str], setup: str, expected: tuple[int, list[str], list[str]]
) -> None:
    recipes = batch_project / "recipes.py"
    if setup in ("warns", "terminal"):
        recipes.write_text(recipes.read_text() + SAYS_NONE)
        (batch_project / "t.md").write_text(
            "{{ recipes.text_recipe('who') }} {{ recipes.text_recipe('nothing') }}\n{{ recipes.table_recipe('big') }}\n"
        )
    if setup == "warns":
        (batch_project / "fail-Beta").touch()
    (batch_project / "names.csv").write_text("client\nCaf\u00e9\nCafe\u0301\ninvoice\u202egpj.exe\n", encoding="utf-8")
    command = [*args, "--recipes", "recipes.py"]
    if setup == "terminal":
        status, lines = on_a_terminal(command, batch_project)
        assert status == expected[0], lines
        # The warning once, then the counts alone on their line: the progress line was cleared first.
        assert lines[-2:] == expected[1], lines
        records = manifest(batch_project / "out" / "manifest.jsonl")
        assert [record["warnings"] for record in records] == [[NONE_WARNING[len("varn_folivo: warning: ") :]]] * 4
        return
    result = run_folivo(*command, cwd=batch_project)
    assert (result.returncode, result.stdout.splitlines(), result.stderr.splitlines()) == expected
    if "out/big.md" in args:
        assert "| 12345678901234.56 |" in (batch_project / "out" / "big.md").read_text()
