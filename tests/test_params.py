"""Parameters: declared beside the recipes, given by -P, --params or render(params=), checked by check."""

from __future__ import annotations

import datetime
import json
import os
import pickle
from decimal import Decimal
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pytest

import varn_folivo
from varn_folivo.params import REQUIRED, Declared, ParamsError, bind, convert, declare, param, resolve_registry

from helpers import run_folivo

RECIPES = """
import datetime
from pathlib import Path
from varn_folivo.params import param

def top(names, n):
    Path("ran").write_text("a recipe ran")  # check must never get here
    return ", ".join(names[:n])

params = {"client": str, "month": datetime.date(2024, 1, 1), "n": 2, "rate": 0.5, "final": False}
recipes = {"top": [top, {"names": ["ann", "bob", "cy"], "n": param("n")}]}
"""

TEMPLATE = (
    "{{ params.client }} {{ params.month.strftime('%B %Y') }} {{ params.rate * 2 }} "
    "{{ 'final' if params.final else 'draft' }}: {{ recipes.text_recipe('top') }}\n"
)


@pytest.fixture
def project(workdir: Path) -> Path:
    (workdir / "recipes.py").write_text(RECIPES)
    (workdir / "t.md").write_text(TEMPLATE)
    return workdir


@pytest.mark.parametrize(
    ("default", "given", "expected"),
    [
        (5, "7", 7),
        (5, " -3 ", -3),
        (5, 8.0, 8),  # a Parquet int column with nulls is read as floats
        (5, np.int64(9), 9),
        (0.5, "1e3", 1000.0),
        (0.5, 2, 2.0),
        (False, "yes", True),
        (True, "0", False),
        (datetime.date(2024, 1, 1), "2024-02-29", datetime.date(2024, 2, 29)),
        (datetime.date(2024, 1, 1), pd.Timestamp("2024-03-01"), datetime.date(2024, 3, 1)),
        (datetime.datetime(2024, 1, 1), "2024-05-06T07:08", datetime.datetime(2024, 5, 6, 7, 8)),
        (Path("."), "data/a.csv", Path("data/a.csv")),
        (["north"], "[north, south]", ["north", "south"]),
        ({"a": 1}, "{b: 2}", {"b": 2}),
        ("text", "007", "007"),
        (None, 7, 7),
        # What a Parquet or JSON Lines row holds, as plain data.
        (5, Decimal("12"), 12),
        (0.5, Decimal("2.25"), 2.25),
        (["north"], np.array(["a", "b"], dtype=object), ["a", "b"]),
        (None, np.array([1, 2]), [1, 2]),
        (None, {"k": [np.int64(1), {"deep": Decimal("0.5")}]}, {"k": [1, {"deep": 0.5}]}),
    ],
)
def test_values_convert_to_the_declared_type(default: Any, given: Any, expected: Any) -> None:
    (declared,) = declare({"p": default}).values()
    value = convert(declared, given)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    ("default", "given", "message"),
    [
        (5, "7.5", "'7.5' is not a whole number"),
        (5, True, "bool True is not a whole number"),
        (5, 7.5, "float 7.5 is not a whole number"),
        (0.5, "abc", "'abc' is not a number"),
        (0.5, "nan", "'nan' is not a number"),
        (False, "maybe", "'maybe' is not true or false"),
        (False, 1, "int 1 is not true or false"),
        (datetime.date(2024, 1, 1), "2024-13-01", "'2024-13-01' is not a date (YYYY-MM-DD)"),
        (datetime.date(2024, 1, 1), pd.Timestamp("2024-03-01 10:00"), "is not a date"),
        ("text", 7, "int 7 is not text"),
        (["a"], "{a: 1}", "'{a: 1}' is not a list"),
        (["a"], "[&a [x, x], *a, *a]", "is not a list: the alias .a (line 1, column 13): parameters take no aliases"),
        (["a"], "[" + "x, " * 400_000 + "x]", "a text of 1200003 characters is not a list: at most 1048576 are read"),
        (None, b"raw", "bytes b'raw' is not a value a parameter takes"),
        ("text", bytearray(b"abc"), "bytearray bytearray"),
        ({"a": 1}, {"k": {1, 2}}, "set {1, 2} is not a value a parameter takes"),
        (None, {1: "one"}, "the mapping {1: 'one'} (its keys are not all text) is not a value"),
        (5, Decimal("2.5"), "float 2.5 is not a whole number"),
        (["a"], "[" * 40 + "]" * 40, "is not a list: its lists and mappings nest deeper than 32 levels"),
        (["a"], "[" * 5000 + "]" * 5000, "is not a list: its lists and mappings nest deeper than 32 levels"),
        ({"a": 1}, json.loads('{"k": ' * 40 + "1" + "}" * 40), "its lists and mappings nest deeper than 32 levels"),
        ("text", "a\ud800", "cannot be written as UTF-8: .* is half of a surrogate pair"),  # a JSON row's "\ud800"
        (None, ["\udcff"], "is not UTF-8 text: it holds the byte 0xff"),  # -P with a byte that is not UTF-8
    ],
)
def test_values_that_do_not_convert(default: Any, given: Any, message: str) -> None:
    (declared,) = declare({"p": default}).values()
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        convert(declared, given)


@pytest.mark.parametrize(
    ("params", "message"),
    [
        ([1], "`params` must be a dict of parameter names to their defaults"),
        ({"2x": 1}, "parameter name '2x' in `params` is not a name a template can use"),
        ({"p": object()}, "parameter 'p': its default <object object"),
        ({"p": complex}, "parameter 'p': its default <class 'complex'> is not of a kind"),
    ],
)
def test_declarations_that_cannot_be_parameters(params: Any, message: str) -> None:
    with pytest.raises(ParamsError, match=message):
        declare(params)


def test_the_marker_of_no_default_stays_itself_in_another_process() -> None:
    # A batch's workers send the declarations back pickled: a required parameter stays required.
    (declared,) = pickle.loads(pickle.dumps(declare({"client": str}))).values()
    assert declared.required and declared.default is REQUIRED
    with pytest.raises(ParamsError, match="parameter 'client' has no default and is not given"):
        bind({"client": declared}, {})


def test_a_type_declares_a_parameter_without_default() -> None:
    assert declare({"client": str, "n": 3}) == {
        "client": Declared("client", str),
        "n": Declared("n", int, 3),
    }


def test_command_line_values_reach_template_and_recipe(project: Path) -> None:
    (project / "p.yaml").write_text("client: Acme\nmonth: 2024-03-01\nn: 1\nrate: 1.25\n")
    result = run_folivo(
        "t.md", "out.md", "--recipes", "recipes.py", "--params", "p.yaml", "-P", "n=3", "-P", "final=true", cwd=project
    )
    assert result.returncode == 0, result.stderr
    # -P wins over --params; the file's YAML date is a date; what is not given takes its default.
    assert (project / "out.md").read_text() == "Acme March 2024 2.5 final: ann, bob, cy\n"
    (project / "p.json").write_text(json.dumps({"client": "Beta", "month": "2024-04-01"}))
    result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", "--params", "p.json", cwd=project)
    assert result.returncode == 0, result.stderr
    assert (project / "out.md").read_text() == "Beta April 2024 1.0 draft: ann, bob\n"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["-P", "client=A", "-P", "mnth=2024-01-01"], "unknown parameter 'mnth': did you mean month?"),
        ([], "parameter 'client' has no default and is not given"),
        (["-P", "client=A", "-P", "n=two"], "parameter 'n': 'two' is not a whole number"),
        (["-P", "client"], "-P 'client': write a parameter as NAME=VALUE"),
        (
            ["-P", "client=A", "--params", "missing.yaml"],
            "cannot read parameters from missing.yaml: No such file or directory",
        ),
        (
            ["-P", "client=A", "--params", "list.yaml"],
            "cannot read parameters from list.yaml: it must hold a mapping of names to values",
        ),
        (
            ["-P", "client=A", "--params", "anchors.yaml"],
            "cannot read parameters from anchors.yaml: the alias *l0 (line 2, column 10): "
            "parameters take no aliases, write the value out",
        ),
        (
            ["-P", "client=A", "--params", "large.json"],
            "cannot read parameters from large.json: it is larger than 1048576 bytes",
        ),
        (
            ["-P", "client=A", "--params", "deep.json"],
            "cannot read parameters from deep.json: its lists and mappings nest deeper than 32 levels",
        ),
        (
            ["-P", os.fsdecode(b"client=A\xff")],
            "parameter 'client': 'A\\udcff' is not UTF-8 text: it holds the byte 0xff",
        ),
    ],
    ids=[
        "unknown",
        "missing",
        "wrong-type",
        "no-equals",
        "no-file",
        "not-a-mapping",
        "aliases",
        "too-large",
        "deep-json",
        "not-utf-8",
    ],
)
def test_parameter_errors_name_the_parameter(project: Path, args: list[str], message: str) -> None:
    # Bracket upon bracket: 200 KB of them once ended the command with a RecursionError's traceback.
    (project / "deep.json").write_text('{"client": "A", "n": ' + "[" * 100_000 + "]" * 100_000 + "}")
    (project / "list.yaml").write_text("- a\n- b\n")
    # Nested anchors: nine levels of ten aliases each would be a billion items.
    levels = [f"l{level}: &l{level} [{', '.join([f'*l{level - 1}'] * 10)}]" for level in range(1, 10)]
    (project / "anchors.yaml").write_text("l0: &l0 [x]\n" + "\n".join(levels) + "\n")
    (project / "large.json").write_text(json.dumps({"client": "A" * (1 << 20)}))
    result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", *args, cwd=project)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [f"varn_folivo: error: {message}"]
    assert not (project / "out.md").exists() and not (project / "ran").exists()


@pytest.mark.parametrize(
    ("name", "text", "message"),
    [
        (
            "deep.json",
            '{"n": ' + "[" * 100_000 + "]" * 100_000 + "}",
            "its lists and mappings nest deeper than 32 levels",
        ),
        ("deep.yaml", "n: " + "[" * 5_000 + "]" * 5_000 + "\n", "its lists and mappings nest deeper than 32 levels"),
        (
            "nested.json",
            '{"n": ' + "[" * 40 + "]" * 40 + "}",
            "parameter 'n': its lists and mappings nest deeper than 32 levels",
        ),
        ("text.json", '{"n": "\\udcff"}', "parameter 'n': '\\udcff' is not UTF-8 text: it holds the byte 0xff"),
    ],
)
def test_a_params_file_out_of_bounds_is_one_line(tmp_path: Path, name: str, text: str, message: str) -> None:
    from varn_folivo.params import read_params_file

    (tmp_path / name).write_text(text)
    with pytest.raises(ParamsError) as refused:
        read_params_file(tmp_path / name)
    assert str(refused.value) == f"cannot read parameters from {tmp_path / name}: {message}"


def test_render_from_python_resolves_markers_into_a_new_registry(tmp_path: Path) -> None:
    (tmp_path / "t.md").write_text("{{ params.who }}: {{ recipes.text_recipe('greet') }}\n")
    keywords = {"who": param("who"), "greeting": "hello"}
    recipes = {"greet": [lambda who, greeting: f"{greeting} {who}", keywords]}
    varn_folivo.render(tmp_path / "t.md", tmp_path / "o.md", recipes, params={"who": "Ann"})
    assert (tmp_path / "o.md").read_text() == "Ann: hello Ann\n"
    assert recipes["greet"][1] is keywords and keywords["who"] == param("who")  # the input is never changed

    with pytest.raises(ParamsError, match="recipe 'greet': keyword 'who' takes parameter 'who', which is not given"):
        varn_folivo.render(tmp_path / "t.md", tmp_path / "o2.md", recipes, params={"woh": "x"})
    assert not (tmp_path / "o2.md").exists()


def test_registry_without_markers_is_the_same_object() -> None:
    recipes = {"a": [len, {"obj": "x"}]}
    assert resolve_registry(recipes, {"p": 1}) is recipes


def test_word_template_reads_params(tmp_path: Path) -> None:
    import docx

    document = docx.Document()
    document.add_paragraph("Report for {{ params.client }}")
    document.save(str(tmp_path / "t.docx"))
    varn_folivo.render(tmp_path / "t.docx", tmp_path / "o.docx", {}, params={"client": "Acme & Sons"})
    assert [p.text for p in docx.Document(str(tmp_path / "o.docx")).paragraphs] == ["Report for Acme & Sons"]


CHECKED_TEMPLATE = """{{ params.client }} {{ params.mnth }}
{{ recipes.text_recipe('top') }} {{ params['cleint'] }}
"""


def test_check_reports_parameters_without_running_a_recipe(project: Path) -> None:
    (project / "t.md").write_text(CHECKED_TEMPLATE)
    (project / "recipes.py").write_text(RECIPES.replace('param("n")', 'param("size")'))
    (project / "rows.csv").write_text("client,n,colour\nAcme,3,red\n,x,\n")
    result = run_folivo("check", "t.md", "--recipes", "recipes.py", "-P", "n=2.5", cwd=project)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "t.md line 1: error: params.mnth: no such parameter (declare it in the recipes file's params): "
        "did you mean month?",
        "t.md line 2: error: params.cleint: no such parameter (declare it in the recipes file's params): "
        "did you mean client?",
        "t.md line 2: text_recipe('top')",
        "recipes: error: recipe 'top' keyword 'n': param('size') is not a declared parameter",
        "params: error: parameter 'n': '2.5' is not a whole number",
        "params: error: parameter 'client' has no default and is not given",
        "t.md: 5 problems",
    ]
    result = run_folivo("check", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", cwd=project)
    assert result.stdout.splitlines()[3:] == [
        "recipes: error: recipe 'top' keyword 'n': param('size') is not a declared parameter",
        "rows.csv: error: column 'colour' is not a declared parameter: "
        "list the columns that are not parameters with --extra-columns",
        "rows.csv row 2: error: parameter 'n': 'x' is not a whole number",
        "rows.csv row 2: error: parameter 'client' has no default and is not given",
        "t.md: 6 problems",
    ]
    assert not (project / "ran").exists()


def test_check_of_a_sound_template_with_parameters(project: Path) -> None:
    result = run_folivo("check", "t.md", "--recipes", "recipes.py", "-P", "client=Acme", cwd=project)
    assert result.returncode == 0, result.stdout
    assert result.stdout.splitlines()[-1] == "t.md: ok"
