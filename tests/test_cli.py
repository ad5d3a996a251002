"""The command line, run as users run it."""

from __future__ import annotations

from pathlib import Path

import pytest

from helpers import run_folivo

RECIPES = """
recipes = {
    "sum": [lambda a, b: a + b, {"a": 2, "b": 5}],
    "boom": [lambda: 1 / 0, {}],
}
"""


@pytest.fixture
def project(workdir: Path) -> Path:
    (workdir / "recipes.py").write_text(RECIPES)
    (workdir / "ok.md").write_text("Sum: {{ recipes.text_recipe('sum') }}\n")
    (workdir / "broken.md").write_text("line one\n{{ recipes.text_recipe('sum') }\n")
    (workdir / "unknown.md").write_text("{{ recipes.text_recipe('nope') }}\n")
    (workdir / "boom.md").write_text("{{ recipes.text_recipe('boom') }}\n")
    (workdir / "bad_recipes.py").write_text("raise RuntimeError('cannot connect')\n")
    (workdir / "no_registry.py").write_text("x = 1\n")
    (workdir / "blocker").write_text("a file where a folder should be")
    return workdir


def test_success_prints_the_document(project: Path) -> None:
    result = run_folivo("ok.md", "out/report.md", "--recipes", "recipes.py", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "out/report.md"
    assert (project / "out" / "report.md").read_text() == "Sum: 7\n"


def test_help(project: Path) -> None:
    result = run_folivo("--help", cwd=project)
    assert result.returncode == 0
    assert "TEMPLATE" in result.stdout.upper() and "--recipes" in result.stdout


@pytest.mark.parametrize(
    ("args", "output", "words"),
    [
        (["missing.md", "out.md", "--recipes", "recipes.py"], "out.md", ["template not found", "missing.md"]),
        (["broken.md", "out.md", "--recipes", "recipes.py"], "out.md", ["syntax error", "broken.md", "line 2"]),
        (
            ["ok.md", "out.md", "--recipes", "bad_recipes.py"],
            "out.md",
            ["cannot load recipes", "RuntimeError: cannot connect"],
        ),
        (["ok.md", "out.md", "--recipes", "no_registry.py"], "out.md", ["cannot load recipes", "`recipes`"]),
        (["ok.md", "out.md", "--recipes", "absent.py"], "out.md", ["cannot load recipes", "absent.py"]),
        (
            ["unknown.md", "out.md", "--recipes", "recipes.py"],
            "out.md",
            ["recipe 'nope' (text_recipe, unknown.md line 1) is not in the registry"],
        ),
        (
            ["boom.md", "out.md", "--recipes", "recipes.py"],
            "out.md",
            ["recipe 'boom' (text_recipe, boom.md line 1) failed: ZeroDivisionError"],
        ),
        (["ok.md", "blocker/out.md", "--recipes", "recipes.py"], "blocker/out.md", ["cannot", "blocker"]),
        (["ok.txt", "out.md", "--recipes", "recipes.py"], "out.md", [".docx, .md or .md.j2"]),
    ],
    ids=[
        "missing-template",
        "syntax-error",
        "recipes-raise",
        "no-registry",
        "no-recipes-file",
        "unknown-recipe",
        "recipe-raises",
        "unwritable-output",
        "unknown-extension",
    ],
)
def test_failures(project: Path, args: list[str], output: str, words: list[str]) -> None:
    result = run_folivo(*args, cwd=project)
    assert result.returncode == 1
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("varn_folivo: error: "), result.stderr
    for word in words:
        assert word in lines[0]
    assert not (project / output).exists()
    assert not list(project.rglob("*.part"))


def test_missing_callable_is_logged(project: Path) -> None:
    (project / "none.py").write_text("recipes = {'sum': [None, {}]}\n")
    result = run_folivo("ok.md", "out.md", "--recipes", "none.py", cwd=project)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: ERROR: Couldn't find Folivo recipe 'sum'",
        "varn_folivo: error: recipe 'sum' (text_recipe, ok.md line 1) has no callable: its registry entry is [None, ...]",
    ]
