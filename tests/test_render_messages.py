"""Every failed render is one line that names the recipe, the template line or the file at fault."""

from __future__ import annotations

import pickle
import zipfile
from pathlib import Path
from typing import Any, Callable

import docx
import pytest

import varn_folivo
from varn_folivo.errors import MissingRecipeError, OutputError, RecipeError, RegistryError, TemplateError

from helpers import run_folivo


def sales() -> Any:
    raise ValueError("database unreachable")


RECIPES: dict[str, list[Any]] = {
    "sales": [sales, {}],
    "text": [lambda: "not a figure", {}],
    "nothing": [None, {}],
}


@pytest.mark.parametrize(
    ("tag", "error", "message"),
    [
        (
            "recipes.chart_recipe('sales')",
            RecipeError,
            "recipe 'sales' (chart_recipe, report.md.j2 line 3) failed: ValueError: database unreachable",
        ),
        (
            "recipes.chart_recipe('text')",
            RecipeError,
            "recipe 'text' (chart_recipe, report.md.j2 line 3) returned str, not a matplotlib figure: "
            "a chart recipe returns a figure (matplotlib.figure.Figure)",
        ),
        (
            "recipes.text_recipe('nothing')",
            RecipeError,
            "recipe 'nothing' (text_recipe, report.md.j2 line 3) has no callable: its registry entry is [None, ...]",
        ),
        (
            "recipes.table_recipe('missing')",
            MissingRecipeError,
            "recipe 'missing' (table_recipe, report.md.j2 line 3) is not in the registry",
        ),
        ("undefined_name", TemplateError, "report.md.j2 line 3: 'undefined_name' is undefined"),
        ("1 / 0", TemplateError, "report.md.j2 line 3: ZeroDivisionError: division by zero"),
        (
            "recipes.text_recipe()",
            TemplateError,
            "report.md.j2 line 3: TypeError: TemplateStore.text_recipe() missing 1 required positional argument: 'name'",
        ),
    ],
    ids=[
        "recipe-raises",
        "chart-not-a-figure",
        "no-callable",
        "unknown-recipe",
        "undefined-name",
        "template-expression-fails",
        "store-method-called-wrongly",
    ],
)
def test_markdown_failures_name_the_recipe_and_line(tmp_path: Path, tag: str, error: type, message: str) -> None:
    template = tmp_path / "report.md.j2"
    template.write_text("# Report\n\n{% if true %}{{ " + tag + " }}{% endif %}\n")
    with pytest.raises(error) as caught:
        varn_folivo.render(template, tmp_path / "report.md", RECIPES)
    assert str(caught.value) == message
    if error is RecipeError and "failed" in message:
        assert caught.value.name == "sales" and isinstance(caught.value.__cause__, ValueError)


@pytest.mark.parametrize(
    ("included", "error", "message"),
    [
        (
            "\n\n{{ recipes.text_recipe('sales') }}",
            RecipeError,
            "recipe 'sales' (text_recipe, parts/body.md line 3) failed",
        ),
        ("\n{{ undefined_name }}", TemplateError, "parts/body.md line 2: 'undefined_name' is undefined"),
        ("\n{{ x }", TemplateError, "parts/body.md line 2: syntax error: unexpected '}'"),
        ("{% include 'parts/none.md' %}", TemplateError, "parts/body.md line 1: template 'parts/none.md' not found"),
    ],
    ids=["recipe-raises", "undefined-name", "syntax-error", "include-missing"],
)
def test_failures_in_an_included_template_name_its_file(
    tmp_path: Path, included: str, error: type, message: str
) -> None:
    # The line is the included template's, so the place must name that template.
    (tmp_path / "parts").mkdir()
    (tmp_path / "parts" / "body.md").write_text(included + "\n")
    template = tmp_path / "report.md.j2"
    template.write_text("# Report\n\n\n\n{% include 'parts/body.md' %}\n")
    with pytest.raises(error) as caught:
        varn_folivo.render(template, tmp_path / "report.md", RECIPES)
    assert str(caught.value).startswith(message)
    assert not (tmp_path / "report.md").exists()


def test_word_failure_names_the_recipe_and_template(tmp_path: Path) -> None:
    template = tmp_path / "report.docx"
    document = docx.Document()
    document.add_paragraph("{{ recipes.text_recipe('sales') }}")
    document.save(str(template))
    with pytest.raises(RecipeError) as caught:
        varn_folivo.render(template, tmp_path / "out.docx", RECIPES)
    assert str(caught.value) == (
        "recipe 'sales' (text_recipe, report.docx paragraph 1 (\"{{ recipes.text_recipe('sales') }}\")) "
        "failed: ValueError: database unreachable"
    )


def _broken_entry(template: Path, name: str, data: bytes) -> None:
    """Rewrites the Word file `template` with its entry `name` holding `data`."""
    good = template.with_suffix(".good.docx")
    docx.Document().save(str(good))
    with zipfile.ZipFile(good) as source, zipfile.ZipFile(template, "w") as copy:
        for entry in source.namelist():
            copy.writestr(entry, data if entry == name else source.read(entry))


@pytest.mark.parametrize(
    "corrupt",
    [
        lambda path: path.write_bytes(bytes(range(256)) * 4),
        lambda path: _broken_entry(path, "word/document.xml", b"<w:document><w:body>"),
        lambda path: _broken_entry(path, "_rels/.rels", b"<Relationships"),
    ],
    ids=["no-zip", "body-not-xml", "relationships-not-xml"],
)
def test_corrupt_word_template(tmp_path: Path, corrupt: Callable[[Path], None]) -> None:
    template = tmp_path / "corrupt.docx"
    corrupt(template)
    with pytest.raises(TemplateError, match=r"corrupt.docx is not a Word document \(.docx\)"):
        varn_folivo.render(template, tmp_path / "out.docx", {})


@pytest.mark.parametrize(
    ("registry", "message"),
    [
        (
            [["x", lambda: 1, {}]],
            "the recipe registry must be a dict of names to [callable, {keyword: value}], not a list of 1 item",
        ),
        ({"x": [lambda: 1]}, "recipe registry entry 'x' must be [callable, {keyword: value}], not a list of 1 item"),
        (
            {"x": [lambda: 1, 5]},
            "recipe registry entry 'x' must be [callable, {keyword: value}]: its keyword arguments are int, not a dict",
        ),
        (
            {"x": ["f", {}]},
            "recipe registry entry 'x' must be [callable, {keyword: value}]: its first item, str, cannot be called",
        ),
        ({"x": lambda: 1}, "recipe registry entry 'x' must be [callable, {keyword: value}], not function"),
    ],
    ids=["list-registry", "one-item-entry", "keywords-not-a-mapping", "not-callable", "bare-callable"],
)
def test_registry_shape_is_checked_before_rendering(tmp_path: Path, registry: Any, message: str) -> None:
    template = tmp_path / "t.md"
    template.write_text("no recipe used\n")
    with pytest.raises(RegistryError) as caught:
        varn_folivo.render(template, tmp_path / "out.md", registry)
    assert str(caught.value) == message
    assert not (tmp_path / "out.md").exists()


@pytest.fixture
def cli_project(workdir: Path) -> Path:
    (workdir / "recipes.py").write_text(
        "def sales():\n    raise ValueError('database unreachable')\n"
        "recipes = {'sales': [sales, {}], 'sum': [lambda a, b: a + b, {'a': 2, 'b': 5}]}\n"
    )
    (workdir / "one_item.py").write_text("recipes = {'sum': [len]}\n")
    (workdir / "report.md.j2").write_text("# Report\n\n{{ recipes.text_recipe('sales') }}\n")
    (workdir / "ok.md").write_text("{{ recipes.text_recipe('sum') }}\n")
    return workdir


def test_cli_recipe_failure_and_traceback(cli_project: Path) -> None:
    result = run_folivo("report.md.j2", "report.md", "--recipes", "recipes.py", cwd=cli_project)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: recipe 'sales' (text_recipe, report.md.j2 line 3) failed: ValueError: database unreachable"
    ]
    full = run_folivo("report.md.j2", "report.md", "--recipes", "recipes.py", "--traceback", cwd=cli_project)
    assert full.returncode == 1
    assert "Traceback (most recent call last)" in full.stderr and "in sales" in full.stderr
    assert full.stderr.splitlines()[-1] == result.stderr.splitlines()[0]


def test_cli_registry_shape(cli_project: Path) -> None:
    result = run_folivo("ok.md", "out.md", "--recipes", "one_item.py", cwd=cli_project)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: one_item.py: recipe registry entry 'sum' must be "
        "[callable, {keyword: value}], not a list of 1 item"
    ]


def test_cli_names_itself_as_invoked(cli_project: Path) -> None:
    script = run_folivo("--help", cwd=cli_project, script=True)
    assert script.stdout.startswith("usage: varn-folivo ")
    module = run_folivo("--help", cwd=cli_project)
    assert module.stdout.startswith("usage: python -m varn_folivo ")


def test_cli_version_and_quiet(cli_project: Path) -> None:
    version = run_folivo("--version", cwd=cli_project, script=True)
    assert version.stdout.strip() == f"varn-folivo {varn_folivo.__version__}"
    quiet = run_folivo("ok.md", "out.md", "--recipes", "recipes.py", "-q", cwd=cli_project)
    assert quiet.returncode == 0 and quiet.stdout == "" and quiet.stderr == ""
    assert (cli_project / "out.md").read_text() == "7\n"


@pytest.mark.parametrize(
    "error",
    [
        RecipeError("sales", "chart_recipe", "report.md.j2 line 3", "failed: ValueError: database unreachable"),
        MissingRecipeError("missing", "table_recipe", "report.docx paragraph 2 ('x')"),
        TemplateError("report.md.j2 line 4: syntax error: unexpected '}'"),
        RegistryError("recipe registry entry 'foo' must be [callable, {keyword: value}], not int"),
        OutputError("cannot write into out: Permission denied", 13),
    ],
    ids=lambda error: type(error).__name__,
)
def test_render_errors_cross_process_boundaries(error: Exception) -> None:
    # A batch's worker process sends its errors back pickled.
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error) and str(again) == str(error)
    assert again.__dict__ == error.__dict__
