"""What the dry run says of each row is what the batch then does with it, and --strict
refuses a batch exactly when the dry run lists a refusal: for rows files as they come
(duplicates, blank and bad values, names that collide once made file-safe, outputs that
a recipe reads), and any selection of them."""

from __future__ import annotations

import contextlib
import csv
import io
import json
import shutil
import tempfile
from pathlib import Path
from typing import Any, Optional

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from varn_folivo.batch.outputs import slug
from varn_folivo.cli import main

from batches import inside, manifest

RECIPES = """
import datetime
from varn_folivo.cache import cacheable
from varn_folivo.params import param

@cacheable(inputs=["out/{source}.md"])   # the file of another row's output, when a row says so
def data(source):
    return source

def who(client):
    return client

params = {"client": str, "month": datetime.date(2024, 1, 1), "source": "nothing"}
recipes = {"who": [who, {"client": param("client")}], "data": [data, {"source": param("source")}]}
"""
TEMPLATE = "{{ recipes.text_recipe('who') }} {{ params.month }} {{ recipes.text_recipe('data') }}\n"
PATTERN = "out/{client:slug}.md"

# Names as exports hold them: two spellings of one (composed, decomposed), a separator, a
# direction override, nothing at all.
CLIENTS = ["Acme", "Beta", "Caf\u00e9", "Cafe\u0301", "a/b", "re\u202eport", ""]
MONTHS = ["2024-03-01", "", "2024-13-01", "March"]


def command(folder: Path, *args: str, verb: str = "batch") -> tuple[int, str, str]:
    """The batch command (or `verb`), run in this process (its workers are processes of their own)."""
    stdout, stderr = io.StringIO(), io.StringIO()
    with inside(folder), contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = main([verb, "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", "--output", PATTERN, *args])
    return status, stdout.getvalue(), stderr.getvalue()


rows_files = st.lists(
    st.tuples(st.sampled_from(CLIENTS), st.sampled_from(MONTHS), st.booleans()),
    min_size=1,
    max_size=6,
)


def selections(rows: list[tuple[str, str, bool]]) -> st.SearchStrategy[list[str]]:
    count = len(rows)
    return st.one_of(
        st.just([]),
        st.sampled_from([["--only", f"client={client}"] for client, _, _ in rows] + [["--only", "client=Nobody"]]),
        st.tuples(st.integers(1, count + 1), st.integers(1, count + 1)).map(
            lambda ends: ["--rows-range", f"{min(ends)}:{max(ends)}"]
        ),
    )


@st.composite
def batches(draw: Any) -> tuple[list[tuple[str, str, bool]], list[str], bool]:
    """Rows (client, month, whether its recipe reads its own output), a selection, and --strict."""
    rows = draw(rows_files)
    return rows, draw(selections(rows)), draw(st.booleans())


#: Every kind of refusal at once, and rows that render: the batch, then the same with --strict.
EVERY_KIND = [
    ("Acme", "2024-03-01", False),
    ("Caf\u00e9", "2024-03-01", False),
    ("Cafe\u0301", "2024-03-01", False),  # the same name once composed: the same file
    ("Beta", "March", False),
    ("", "2024-03-01", False),
    ("Gamma", "2024-03-01", True),  # its recipe reads its own output
    ("re\u202eport", "", False),
]


@settings(max_examples=5, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(batches())
@example((EVERY_KIND, [], False))
@example((EVERY_KIND, ["--rows-range", "1:3"], True))
def test_the_dry_run_says_what_the_batch_does(batch: tuple[list[tuple[str, str, bool]], list[str], bool]) -> None:
    rows, selection, strict = batch
    folder = Path(tempfile.mkdtemp(prefix="decisions-"))
    try:
        (folder / "recipes.py").write_text(RECIPES)
        (folder / "t.md").write_text(TEMPLATE)
        with open(folder / "rows.csv", "w", newline="", encoding="utf-8") as stream:
            writer = csv.writer(stream)
            writer.writerow(["client", "month", "source"])
            # A row whose source is its own name reads the file its document would be.
            writer.writerows([client, month, slug(client) if same else "nothing"] for client, month, same in rows)
        check(folder, selection, strict)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check(folder: Path, selection: list[str], strict: bool) -> None:
    status, stdout, stderr = command(folder, "--dry-run", "--json", *selection)
    ran = command(folder, "-j", "1", *selection, *(["--strict"] if strict else []))
    checked = command(folder, *selection, verb="check")
    if not stdout:  # refused as a whole (a selection that takes no row): the batch and check say the same
        assert status == 1 and ran[0] == 1 and ran[2] == stderr and checked[0] == 1 and checked[2] == stderr
        return
    agrees_with_check(folder, selection, checked)
    *lines, counts = [json.loads(line) for line in stdout.splitlines()]
    planned: dict[int, tuple[str, Optional[str], str]] = {
        line["row"]: (line["action"], line["output"], line["why"]) for line in lines
    }
    refused = [(row, output, why) for row, (action, output, why) in planned.items() if action == "refused"]
    assert status == (1 if refused else 0)
    said = [
        f"varn_folivo: error: row {row}" + (f" ({output})" if output else "") + f": {why}"
        for row, output, why in refused
    ]
    total = len(planned)
    if strict and refused:
        many = "rows" if len(refused) > 1 else "row"
        assert ran == (
            1,
            f"0 written, 0 skipped, 0 failed, {total} not tried\n",
            "\n".join(
                [
                    *said,
                    f"varn_folivo: error: --strict: {len(refused)} {many} of {total} would be refused: nothing rendered",
                ]
            )
            + "\n",
        )
        assert not (folder / "out").exists() or not list((folder / "out").glob("*.md"))
        return
    written = total - len(refused)
    assert ran == (
        1 if refused else 0,
        f"{written} written, 0 skipped, {len(refused)} failed, 0 not tried; manifest out/manifest.jsonl\n",
        "".join(f"{line}\n" for line in said),
    )
    done = {record["row"]: record for record in manifest(folder / "out" / "manifest.jsonl")}
    assert set(done) == set(planned)
    for row, (action, output, why) in planned.items():
        record = done[row]
        assert record["output"] == output
        if action == "refused":
            assert (record["status"], record["error"]) == ("failed", why)
        else:
            assert (record["status"], record["error"]) == ("ok", None)
            assert (folder / output).is_file()
    assert counts == {"counts": {"render": written, "skip": 0, "refused": len(refused)}}


def agrees_with_check(folder: Path, selection: list[str], checked: tuple[int, str, str]) -> None:
    """check --rows --output prints the dry run's plan after its own lines, and counts as
    problems what it prints: each error line, and each refused row no error line names."""
    plan = command(folder, "--dry-run", *selection)[1].splitlines()
    status, stdout, _ = checked
    *lines, summary = stdout.splitlines()
    assert lines[-len(plan) :] == plan
    errors = [line for line in lines if ": error: " in line]
    named = {line.partition(": error: ")[0].rpartition(" row ")[2] for line in errors}
    refused = [line.split(":")[0].split()[1] for line in plan if ": refused: " in line or line.endswith(": refused")]
    problems = len(errors) + sum(row not in named for row in refused)
    assert summary == (f"t.md: {problems} problem{'' if problems == 1 else 's'}" if problems else "t.md: ok")
    assert status == (1 if problems else 0) and bool(problems) == bool(refused)
