"""A render never writes over what it reads: the template and those it includes, the
recipes, the cache, the files recipes declare; and it replaces only folders and images
a render made."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

import pytest

from varn_folivo.output_files import MARKER, RECORD

from helpers import run_folivo

RECIPES = """
from pathlib import Path
import matplotlib.pyplot as plt
from varn_folivo.cache import cacheable

HERE = Path(__file__).parent

def chart():
    with open(HERE / "ran.log", "a") as log:
        log.write("chart\\n")
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    return figure

@cacheable(inputs=["{source}"])
def total(source):
    return sum(int(line) for line in open(source))

recipes = {"chart": [chart, {}], "total": [total, {"source": "numbers.md"}]}
"""


def project(folder: Path) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "recipes.py").write_text(RECIPES)
    (folder / "t.md").write_text("{% include 'part.md' %}\n{{ recipes.chart_recipe('chart') }}\n")
    (folder / "part.md").write_text("Total {{ recipes.text_recipe('total') }}\n")
    (folder / "numbers.md").write_text("1\n2\n")
    return folder


def contents(folder: Path) -> dict[str, bytes]:
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (
            ["notes_files/t.md", "notes.md", "--recipes", "notes_files/recipes.py"],
            "the images folder notes_files of notes.md holds the template notes_files/t.md, "
            "and a render replaces it as a whole: choose another output path",
        ),
        (["t.md", "part.md"], "output part.md is the included template part.md: choose another output path"),
        (["t.md", "linked.md"], "output linked.md is the included template part.md: choose another output path"),
        (
            ["t.md", "numbers.md"],
            "output numbers.md is the input numbers.md of recipe 'total': choose another output path",
        ),
        (
            ["t.md", "out.md", "--cache", "store", "--images-dir", "store"],
            "the images folder store is the cache folder store: choose another images folder",
        ),
        (
            ["t.md", "report.md", "--cache", "report_files/cache"],
            "the images folder report_files of report.md holds the cache folder report_files/cache, "
            "and a render replaces it as a whole: choose another output path",
        ),
        (
            ["t.md", "out.md", "--images-dir", "recipes.py"],
            "the images folder recipes.py is the recipes file recipes.py: choose another images folder",
        ),
    ],
    ids=[
        "images-folder-holds-inputs",
        "included-template",
        "hard-link",
        "declared-input",
        "images-dir-is-cache",
        "images-folder-holds-cache",
        "images-dir-is-recipes",
    ],
)
def test_an_output_that_is_an_input_is_refused_before_any_recipe_runs(
    workdir: Path, args: list[str], message: str
) -> None:
    project(workdir)
    project(workdir / "notes_files")
    os.link(workdir / "part.md", workdir / "linked.md")
    (workdir / "store").mkdir()
    (workdir / "report_files" / "cache").mkdir(parents=True)
    (workdir / "report_files" / MARKER).write_text("")  # a folder a render made, holding the cache
    before = contents(workdir)
    if "--recipes" not in args:
        args = [*args, "--recipes", "recipes.py"]
    result = run_folivo(*args, cwd=workdir)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"varn_folivo: error: {message}"]
    assert contents(workdir) == before  # nothing written, nothing deleted, no recipe run


def test_a_documents_images_folder_is_replaced_only_when_a_render_made_it(workdir: Path) -> None:
    project(workdir)
    (workdir / "report_files").mkdir()
    (workdir / "report_files" / "my notes.txt").write_text("mine")
    result = run_folivo("t.md", "report.md", "--recipes", "recipes.py", cwd=workdir)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: the images folder report_files of report.md is a folder no render made: "
        "a render replaces that folder as a whole, so move it away or choose another output path"
    ]
    assert (workdir / "report_files" / "my notes.txt").read_text() == "mine"
    assert not (workdir / "ran.log").exists() and not (workdir / "report.md").exists()

    # Once it is moved away, renders make the folder and replace it as their own.
    shutil.rmtree(workdir / "report_files")
    for _ in range(2):
        result = run_folivo("t.md", "report.md", "--recipes", "recipes.py", cwd=workdir)
        assert result.returncode == 0, result.stderr
        assert sorted(path.name for path in (workdir / "report_files").iterdir()) == [MARKER, "chart-1.png"]

    # A link in its place is not a folder a render made either: what it leads to stays.
    shutil.rmtree(workdir / "report_files")
    (workdir / "elsewhere").mkdir()
    (workdir / "elsewhere" / MARKER).write_text("")
    (workdir / "report_files").symlink_to("elsewhere")
    result = run_folivo("t.md", "report.md", "--recipes", "recipes.py", cwd=workdir)
    assert result.returncode == 1 and "report_files of report.md is a link" in result.stderr
    assert sorted(path.name for path in (workdir / "elsewhere").iterdir()) == [MARKER]


def test_images_dir_replaces_only_files_a_render_wrote(workdir: Path) -> None:
    project(workdir)
    (workdir / "chart-1.png").write_bytes(b"the user's own picture")
    refused = (
        "varn_folivo: error: the images folder . holds chart-1.png, which no render wrote: "
        "move it away or choose another images folder"
    )
    result = run_folivo("t.md", "out/report.md", "--recipes", "recipes.py", "--images-dir", ".", cwd=workdir)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [refused]
    assert (workdir / "chart-1.png").read_bytes() == b"the user's own picture"
    assert not (workdir / "out").exists() and not (workdir / RECORD).exists()

    # A chart a render wrote is replaced by the next render; once the user changes it, it is theirs.
    (workdir / "chart-1.png").unlink()
    for _ in range(2):
        result = run_folivo("t.md", "out/report.md", "--recipes", "recipes.py", "--images-dir", ".", cwd=workdir)
        assert result.returncode == 0, result.stderr
    assert (workdir / "chart-1.png").read_bytes().startswith(b"\x89PNG")
    (workdir / "chart-1.png").write_bytes(b"edited by hand")
    result = run_folivo("t.md", "out/report.md", "--recipes", "recipes.py", "--images-dir", ".", cwd=workdir)
    assert result.stderr.splitlines() == [refused]
    assert (workdir / "chart-1.png").read_bytes() == b"edited by hand"


@pytest.mark.parametrize(
    "template",
    [
        '{% set name = "part.md" %}{% include name %}',
        '{% include "part" ~ ".md" %}',
        "{% include params.part %}",
        "{% include [params.part] %}",
        "{% from params.part import signed %}{{ signed() }}",
        "{% import params.part as part %}{{ part.signed() }}",
        "{% extends params.part %}{% block body %}Body.{% endblock %}",
    ],
    ids=["set-name", "joined-name", "parameter", "first-of-list", "from-import", "import", "extends"],
)
def test_a_template_loaded_by_a_name_made_while_rendering_is_never_written_over(workdir: Path, template: str) -> None:
    import varn_folivo
    from varn_folivo.errors import RenderError

    (workdir / "t.md").write_text(template + "\n{{ recipes.text_recipe('note') }}\n")
    (workdir / "part.md").write_text("{% macro signed() %}Signed.{% endmacro %}{% block body %}Part.{% endblock %}\n")
    before = contents(workdir)
    recipes = {"note": [lambda: "A note.", {}]}
    with pytest.raises(RenderError) as refused:
        varn_folivo.render(workdir / "t.md", workdir / "part.md", recipes, params={"part": "part.md"})
    said = f"output {workdir}/part.md is the included template {workdir}/part.md: choose another output path"
    assert str(refused.value) == said
    assert contents(workdir) == before
    # Into another file, the same template renders what it loaded.
    varn_folivo.render(workdir / "t.md", workdir / "out.md", recipes, params={"part": "part.md"})
    assert any(word in (workdir / "out.md").read_text() for word in ("Part.", "Signed.", "Body."))
