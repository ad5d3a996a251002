"""A batch never writes over what it reads, a row's value never leads out of the output
folder, and --resume skips a row only when everything it was made from is unchanged."""

from __future__ import annotations

import shutil
from pathlib import Path
from typing import Callable

import pytest

from batches import MARKDOWN, RECIPES, batch, files_under, manifest, sha256, taken
from helpers import run_folivo


def contents(folder: Path) -> dict[str, bytes]:
    """Every file under `folder` but the test recipes' own logs of starts and calls."""
    return {
        str(path.relative_to(folder)): path.read_bytes()
        for path in sorted(folder.rglob("*"))
        if path.is_file() and path.name not in ("loads.log", "calls.log")
    }


@pytest.mark.parametrize("kept", ["template", "cache"])
def test_a_row_whose_images_folder_holds_an_input_is_refused_alone(batch_project: Path, kept: str) -> None:
    # The project lives in proj_files/, and a row's value makes proj.md, whose images folder that is.
    folder = batch_project / "proj_files"
    folder.mkdir()
    for name in ("t.md", "recipes.py"):
        shutil.move(str(batch_project / name), str(folder / name))
    (folder / "cache").mkdir()
    (folder / "rows.csv").write_text("client\nproj\nAcme\n")
    before = contents(folder)
    template, cache = ("proj_files/t.md", "other-cache") if kept == "template" else ("t.md", "proj_files/cache")
    if kept == "cache":
        shutil.copy(folder / "t.md", batch_project / "t.md")
    result = run_folivo(
        "batch",
        template,
        "--recipes",
        "proj_files/recipes.py",
        "--rows",
        "proj_files/rows.csv",
        "--output",
        "{client}.md",
        "--cache",
        cache,
        "-j",
        "1",
        cwd=batch_project,
    )
    assert result.returncode == 1
    said = {"template": "the template proj_files/t.md", "cache": "the cache folder proj_files/cache"}[kept]
    assert result.stderr.splitlines() == [
        f"varn_folivo: error: row 1 (proj.md): the images folder proj_files of proj.md holds {said}, "
        "and a render replaces it as a whole: choose another output path"
    ]
    assert (batch_project / "Acme.md").exists() and taken(folder, "renders.log") == ["Acme"]
    assert contents(folder) == before and not (batch_project / "proj.md").exists()
    assert [(r["row"], r["status"]) for r in manifest(batch_project / "manifest.jsonl")] == [(1, "failed"), (2, "ok")]


def test_a_row_whose_images_folder_no_render_made_is_refused_alone(batch_project: Path) -> None:
    (batch_project / "out" / "Acme_files").mkdir(parents=True)
    (batch_project / "out" / "Acme_files" / "budget.xlsx").write_text("the user's own")
    (batch_project / "rows.csv").write_text("client\nAcme\nBeta\n")
    result = batch(batch_project, "-j", "1")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: row 1 (out/Acme.md): the images folder out/Acme_files of out/Acme.md is a folder "
        "no render made: a render replaces that folder as a whole, so move it away or choose another output path"
    ]
    assert files_under(batch_project / "out" / "Acme_files") == ["budget.xlsx"]
    assert taken(batch_project, "renders.log") == ["Beta"]


@pytest.mark.parametrize("named", ["t.md", "rows.csv", "recipes.py", "out/Acme_files/manifest.jsonl"])
def test_a_manifest_that_clashes_refuses_the_batch(batch_project: Path, named: str) -> None:
    (batch_project / "out" / "Acme_files").mkdir(parents=True)
    before = contents(batch_project)
    result = batch(batch_project, "-j", "1", "--manifest", named)
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert line.startswith("varn_folivo: error: ") and line.endswith("choose another --manifest")
    assert named in line
    assert contents(batch_project) == before and not (batch_project / "renders.log").exists()


def test_a_row_whose_output_is_a_file_its_recipes_read_is_refused(batch_project: Path) -> None:
    recipes = (batch_project / "recipes.py").read_text()
    recipes = recipes.replace(
        "def trend(client):",
        "from varn_folivo.cache import cacheable\n\n@cacheable(inputs=['data/{client}.md'])\ndef trend(client):",
    )
    (batch_project / "recipes.py").write_text(recipes)
    (batch_project / "data").mkdir()
    (batch_project / "data" / "Beta.md").write_text("Beta's own figures\n")
    (batch_project / "rows.csv").write_text("client\nAcme\nBeta\n")
    result = batch(batch_project, "-j", "1", output="data/{client}.md")
    assert result.returncode == 1
    # Each row's own input, there or not: the recipe would read the document back as its data.
    assert result.stderr.splitlines() == [
        f"varn_folivo: error: row {row} (data/{client}.md): output data/{client}.md is the input data/{client}.md "
        "of recipe 'trend': choose another output path"
        for row, client in [(1, "Acme"), (2, "Beta")]
    ]
    assert (batch_project / "data" / "Beta.md").read_text() == "Beta's own figures\n"
    assert (
        files_under(batch_project / "data") == ["Beta.md", "manifest.jsonl"]
        and taken(batch_project, "renders.log") == []
    )


def test_a_row_value_never_leads_out_of_the_output_folder_through_a_link(batch_project: Path) -> None:
    (batch_project / "elsewhere").mkdir()
    (batch_project / "out").mkdir()
    (batch_project / "out" / "Acme").symlink_to("../elsewhere")
    (batch_project / "out" / "Beta.md").symlink_to("../elsewhere/Beta.md")
    (batch_project / "rows.csv").write_text("client\nAcme\nBeta\nGamma\n")
    for pattern, refused in [
        ("out/{client}/report.md", "row 1 (out/Acme/report.md): out/Acme/report.md leads out of out"),
        ("out/{client}.md", "row 2 (out/Beta.md): out/Beta.md leads out of out"),
    ]:
        result = batch(batch_project, "-j", "1", output=pattern)
        assert result.returncode == 1
        assert result.stderr.splitlines() == [
            f"varn_folivo: error: {refused} through a link: a row's output stays in the folder its pattern names"
        ]
        assert files_under(batch_project / "elsewhere") == []
    assert (batch_project / "out" / "Gamma" / "report.md").exists() and (batch_project / "out" / "Gamma.md").exists()


@pytest.fixture(scope="module")
def rendered_once(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A project with an included template, batched once: each case resumes a copy of it."""
    project = tmp_path_factory.mktemp("rendered-once")
    (project / "recipes.py").write_text(RECIPES)
    (project / "t.md").write_text("{% include 'part.md' %}\n" + MARKDOWN)
    (project / "part.md").write_text("Included.\n")
    (project / "rows.csv").write_text("client\nAcme\nBeta\n")
    result = batch(project, "-j", "1", "--manifest", "out/manifest.jsonl")
    assert result.returncode == 0, result.stderr
    assert sorted(taken(project, "renders.log")) == ["Acme", "Beta"]
    return project


def _chart_deleted(project: Path) -> None:
    (project / "out" / "Acme_files" / "trend-1.png").unlink()


def _chart_damaged(project: Path) -> None:
    chart = project / "out" / "Acme_files" / "trend-1.png"
    chart.write_bytes(chart.read_bytes()[:-10])


def _included_changed(project: Path) -> None:
    (project / "part.md").write_text("A new line in the included template.\n")


def _recipes_changed(project: Path) -> None:
    with open(project / "recipes.py", "a") as recipes:
        recipes.write("\n# changed\n")


@pytest.mark.parametrize(
    ("change", "args", "rendered"),
    [
        (lambda project: None, [], []),
        (_chart_deleted, [], ["Acme"]),
        (_chart_damaged, [], ["Acme"]),
        (_included_changed, [], ["Acme", "Beta"]),
        (_recipes_changed, [], ["Acme", "Beta"]),
        (lambda project: None, ["--captions"], ["Acme", "Beta"]),
        (lambda project: None, ["--thousands"], ["Acme", "Beta"]),
        (lambda project: None, ["--table-style", "Light Grid"], ["Acme", "Beta"]),
        (lambda project: None, ["--meta", "title=Report for {client}"], ["Acme", "Beta"]),
        (lambda project: None, ["--chart-dpi", "100"], ["Acme", "Beta"]),
        # The PDF's time limit changes no document.
        (lambda project: None, ["--pdf-timeout", "30"], []),
        (lambda project: None, ["--absolute"], []),
    ],
    ids=[
        "unchanged",
        "chart-deleted",
        "chart-damaged",
        "included-template-changed",
        "recipes-changed",
        "captions",
        "thousands",
        "table-style",
        "meta",
        "chart-dpi",
        "pdf-timeout",
        "same-output-spelled-absolute",
    ],
)
def test_resume_skips_only_what_is_still_true(
    rendered_once: Path, workdir: Path, change: Callable[[Path], None], args: list[str], rendered: list[str]
) -> None:
    project = workdir / "project"
    shutil.copytree(rendered_once, project, symlinks=True)
    change(project)
    output = "out/{client}.md"
    if args == ["--absolute"]:
        args, output = [], f"{project}/out/{{client}}.md"
    result = batch(project, "-j", "1", "--resume", "--manifest", "out/manifest.jsonl", *args, output=output)
    assert result.returncode == 0, result.stderr
    assert sorted(taken(project, "renders.log")) == rendered
    if rendered:
        # What was rendered again is whole again, and the next --resume skips it.
        assert (project / "out" / "Acme_files" / "trend-1.png").read_bytes().startswith(b"\x89PNG")
        again = batch(project, "-j", "1", "--resume", "--manifest", "out/manifest.jsonl", *args, output=output)
        assert again.returncode == 0 and taken(project, "renders.log") == []


def test_a_row_never_writes_over_a_template_it_loaded_by_a_name_made_while_rendering(batch_project: Path) -> None:
    recipes = batch_project / "recipes.py"
    recipes.write_text(
        recipes.read_text().replace('params = {"client": str,', 'params = {"part": "part.md", "client": str,')
    )
    (batch_project / "t.md").write_text("{% include params.part %}\n" + MARKDOWN)
    (batch_project / "part.md").write_text("Part.\n")
    (batch_project / "other.md").write_text("Other.\n")
    (batch_project / "rows.csv").write_text("client,part\nAcme,part.md\npart,part.md\nBeta,other.md\n")
    refused = (
        "varn_folivo: error: row 2 (part.md): output part.md is the included template part.md: "
        "choose another output path"
    )
    result = batch(batch_project, "-j", "1", output="{client}.md")
    assert result.returncode == 1 and result.stderr.splitlines() == [refused]
    assert (batch_project / "part.md").read_text() == "Part.\n" and not (batch_project / "part_files").exists()
    assert sorted(taken(batch_project, "renders.log")) == ["Acme", "Beta", "part"]
    records = {record["row"]: record for record in manifest(batch_project / "manifest.jsonl")}
    assert records[3]["templates"] == {
        "t.md": sha256(batch_project / "t.md"),
        "other.md": sha256(batch_project / "other.md"),
    }
    # --resume sees a change of what a row loaded, and only of that.
    (batch_project / "other.md").write_text("Other, changed.\n")
    result = batch(batch_project, "-j", "1", "--resume", output="{client}.md")
    assert result.stderr.splitlines() == [refused]
    assert result.stdout.splitlines() == ["1 written, 1 skipped, 1 failed, 0 not tried; manifest manifest.jsonl"]
    assert sorted(taken(batch_project, "renders.log")) == ["Beta", "part"]
    assert (batch_project / "Beta.md").read_text().startswith("Other, changed.\n")


@pytest.mark.parametrize("args", [[], ["--resume"]], ids=["afresh", "resumed"])
def test_a_manifest_planted_as_a_link_is_never_written_through(batch_project: Path, args: list[str]) -> None:
    (batch_project / "elsewhere.txt").write_text("someone else's file\n")
    (batch_project / "out").mkdir()
    (batch_project / "out" / "manifest.jsonl").symlink_to("../elsewhere.txt")
    result = batch(batch_project, "-j", "1", *args)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: the manifest out/manifest.jsonl is a link: the batch writes its manifest only as a "
        "file of its own, never through a link; remove it or choose another --manifest"
    ]
    assert (batch_project / "elsewhere.txt").read_text() == "someone else's file\n"
    assert files_under(batch_project / "out") == ["manifest.jsonl"] and taken(batch_project, "renders.log") == []


def test_rows_out_of_bounds_are_refused_alone_and_the_manifest_stays_whole(batch_project: Path) -> None:
    rows = [
        '{"client": "Acme"}',
        '{"client": "Deep", "n": ' + "[" * 100_000 + "]" * 100_000 + "}",  # 200 KB of brackets
        '{"client": "\\ud800"}',  # a lone surrogate: no character, cannot be written as UTF-8
        '{"client": "Wide", "n": ' + "[" * 40 + "1" + "]" * 40 + "}",
        '{"client": "Beta"}',
    ]
    (batch_project / "rows.jsonl").write_text("\n".join(rows) + "\n")
    deep = "its lists and mappings nest deeper than 32 levels"
    expected = [
        f"row 2: {deep}",
        "row 3: column 'client': '\\ud800' cannot be written as UTF-8: '\\ud800' is half of a surrogate pair",
        f"row 4: column 'n': {deep}",
    ]
    result = batch(batch_project, "-j", "1", rows="rows.jsonl")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"varn_folivo: error: {line}" for line in expected]
    assert sorted(path.name for path in (batch_project / "out").glob("*.md")) == ["Acme.md", "Beta.md"]
    records = manifest(batch_project / "out" / "manifest.jsonl")  # every line whole JSON
    assert sorted((record["row"], record["status"]) for record in records) == [
        (1, "ok"),
        (2, "failed"),
        (3, "failed"),
        (4, "failed"),
        (5, "ok"),
    ]
    checked = run_folivo("check", "t.md", "--recipes", "recipes.py", "--rows", "rows.jsonl", cwd=batch_project)
    assert checked.returncode == 1
    assert [line for line in checked.stdout.splitlines() if line.startswith("rows.jsonl")] == [
        f"rows.jsonl row {line.replace(': ', ': error: ', 1)[4:]}" for line in expected
    ]
