"""A cached result is served only while what its recipe read, and what shapes it, is unchanged."""

from __future__ import annotations

import importlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path
from typing import Any, Callable

import matplotlib.pyplot as plt
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import varn_folivo
from varn_folivo.cache import CacheWarning, RecipeCache, cacheable, cached_as
from varn_folivo.cache.keys import Unkeyable

from helpers import run_folivo


def render(folder: Path, recipes: dict[str, Any], cache: RecipeCache) -> str:
    """One render of t.md into o.md, as a new run with `cache` would make it."""
    varn_folivo.render(folder / "t.md", folder / "o.md", recipes, cache=cache)
    return (folder / "o.md").read_text()


# --- what the recipe reads while it runs ----------------------------------------------


@cacheable
def region() -> str:
    return f"region {os.environ.get('REGION')}"


@cacheable
def trend() -> plt.Figure:
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=40)
    axes.plot([1, 3, 2])
    return figure


def test_an_environment_variable_the_recipe_reads_is_asked_again(tmp_path: Path, monkeypatch: Any) -> None:
    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('region') }}\n")
    recipes = {"region": [region, {}]}
    for value in ("north", "south", "north"):
        monkeypatch.setenv("REGION", value)
        assert render(tmp_path, recipes, RecipeCache(tmp_path / "cache")) == f"region {value}\n"
    cache = RecipeCache(tmp_path / "cache")
    render(tmp_path, recipes, cache)
    assert cache.runs == 0  # north again: the entry of the last run is served


def test_a_matplotlib_style_is_part_of_the_key(tmp_path: Path) -> None:
    (tmp_path / "t.md").write_text("{{ recipes.chart_recipe('trend') }}\n")
    recipes = {"trend": [trend, {}]}

    def chart() -> bytes:
        render(tmp_path, recipes, RecipeCache(tmp_path / "cache"))
        (picture,) = (tmp_path / "o_files").glob("*.png")
        return picture.read_bytes()

    plain = chart()
    with plt.style.context("dark_background"):  # as a recipes file's plt.style.use() leaves it
        dark = chart()
    assert dark != plain
    assert chart() == plain


@pytest.mark.parametrize(
    ("declared", "change"),
    [
        ("data", lambda folder: (folder / "data" / "b.csv").write_text("b\n")),
        ("data", lambda folder: (folder / "data" / "a.csv").write_text("changed\n")),
        ("data", lambda folder: (folder / "data" / "inner" / "c.csv").write_text("c\n")),
        ("data/*.csv", lambda folder: (folder / "data" / "b.csv").write_text("b\n")),
        ("data/**/*.csv", lambda folder: (folder / "data" / "inner" / "c.csv").write_text("c\n")),
    ],
    ids=["folder-gains-a-file", "folder-file-changes", "subfolder-gains-a-file", "glob-gains-a-file", "deep-glob"],
)
def test_a_declared_folder_or_glob_keys_on_its_files(
    tmp_path: Path, monkeypatch: Any, declared: str, change: Callable[[Path], Any]
) -> None:
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data" / "inner").mkdir(parents=True)
    (tmp_path / "data" / "a.csv").write_text("a\n")
    recipe = cacheable(inputs=[declared])(lambda: "figures")
    rule = cached_as(recipe)
    assert rule is not None
    before = RecipeCache().key(recipe, rule, {})
    assert RecipeCache().key(recipe, rule, {}) == before
    change(tmp_path)
    assert RecipeCache().key(recipe, rule, {}) != before


def test_a_declared_input_that_holds_a_fifo_cannot_be_keyed(tmp_path: Path) -> None:
    # What a FIFO gives cannot be known without reading it, maybe for ever: the call is not cached.
    (tmp_path / "data").mkdir()
    os.mkfifo(tmp_path / "data" / "feed")
    recipe = cacheable(inputs=[str(tmp_path / "data")])(lambda: "figures")
    rule = cached_as(recipe)
    assert rule is not None
    with pytest.raises(Unkeyable, match="data is, or holds, a file that is not a regular file"):
        RecipeCache().key(recipe, rule, {})


HELPER_RECIPES = """
import helper
from helper import price
from varn_folivo.cache import cacheable

@cacheable
def total():
    return f"price {price('tea')}, rate {helper.RATE}"

recipes = {"total": [total, {}]}
"""

LRU_HELPER = """
import functools

RATE = 1

@functools.lru_cache
def price(item):
    return {price}
"""

CONSTANT_HELPER = """
RATE = {rate}

def price(item):
    return 110
"""


@pytest.mark.parametrize(
    ("helper", "before", "after", "shown"),
    [
        (LRU_HELPER, {"price": 110}, {"price": 250}, ["price 110, rate 1", "price 250, rate 1"]),
        (CONSTANT_HELPER, {"rate": 1.1}, {"rate": 1.2}, ["price 110, rate 1.1", "price 110, rate 1.2"]),
    ],
    ids=["lru_cache-helper", "module-attribute"],
)
def test_a_helper_module_changed_on_disk_is_computed_again(
    workdir: Path, helper: str, before: dict[str, Any], after: dict[str, Any], shown: list[str]
) -> None:
    (workdir / "recipes.py").write_text(HELPER_RECIPES)
    (workdir / "t.md").write_text("{{ recipes.text_recipe('total') }}\n")
    for values, expected in ((before, shown[0]), (after, shown[1])):
        (workdir / "helper.py").write_text(helper.format(**values))
        # Without compiled files, which a rewrite within the same second could leave looking fresh.
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        result = run_folivo(
            "t.md", "out.md", "--recipes", "recipes.py", "--cache", "cache", cwd=workdir, env=environment
        )
        assert result.returncode == 0, result.stderr
        assert (workdir / "out.md").read_text() == f"{expected}\n"


@cacheable
def lazy_rate(log: str) -> str:
    with open(log, "a") as stream:  # beside the module: its folder changes, and is listed again to import
        stream.write("ran\n")
    import lazily_imported_rates  # first imported here: Python lists sys.path's folders to find it

    return f"rate {lazily_imported_rates.RATE}"


def test_a_module_imported_inside_the_recipe_counts_by_its_source_not_its_folder(
    tmp_path: Path, monkeypatch: Any
) -> None:
    monkeypatch.syspath_prepend(str(tmp_path / "lib"))
    (tmp_path / "lib").mkdir()
    source = tmp_path / "lib" / "lazily_imported_rates.py"
    source.write_text("RATE = 1\n")
    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('rate') }}\n")
    keywords = {"log": str(tmp_path / "lib" / "runs.log")}
    recipes = {"rate": [lazy_rate, keywords]}

    def runs_in_a_new_process() -> int:
        monkeypatch.delitem(sys.modules, "lazily_imported_rates", raising=False)
        importlib.invalidate_caches()
        cache = RecipeCache(tmp_path / "cache")
        render(tmp_path, recipes, cache)
        return cache.runs

    assert runs_in_a_new_process() == 1
    (tmp_path / "lib" / "unrelated.py").write_text("")  # the folder's listing is the import system's, not data
    assert runs_in_a_new_process() == 0
    source.write_text("RATE = 2\n")
    assert runs_in_a_new_process() == 1
    # Imported already (by an earlier recipe, say), the module is in the key by its source.
    rule = cached_as(lazy_rate)
    assert rule is not None
    before = RecipeCache().key(lazy_rate, rule, keywords)
    source.write_text("RATE = 3\n")
    assert RecipeCache().key(lazy_rate, rule, keywords) != before


# --- reads the cache cannot key ---------------------------------------------------------


def connects() -> str:
    with socket.socket() as connection:
        return str(connection.family)


def runs_a_program() -> str:
    return subprocess.run(["true"], check=True).args[0]


@pytest.mark.parametrize(
    ("recipe", "reason"),
    [
        (connects, "it uses the network (socket.__new__)"),
        (runs_a_program, "it runs the program true"),
    ],
    ids=["network", "program"],
)
def test_a_read_the_cache_cannot_key_runs_every_time_with_one_warning(
    tmp_path: Path, recipe: Callable[[], str], reason: str
) -> None:
    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('r') }} {{ recipes.text_recipe('r') }}\n")
    cache = RecipeCache(tmp_path / "cache")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        render(tmp_path, {"r": [cacheable(recipe), {}]}, cache)
    said = [str(warning.message) for warning in caught if issubclass(warning.category, CacheWarning)]
    assert cache.runs == 2 and len(said) == 1, said
    assert said[0].endswith(f"cacheable recipe '{recipe.__name__}' is not cached, it runs every time: {reason}")
    assert not list((tmp_path / "cache").rglob("*.entry"))


@cacheable
def own_files(folder: str) -> str:
    """Writes files of its own and reads them back: they are no inputs."""
    made = tempfile.mkdtemp(dir=folder)
    Path(made, "part.txt").write_text("north")
    found = sorted(os.listdir(made))
    text = Path(made, found[0]).read_text()
    Path(made, found[0]).unlink()
    os.rmdir(made)
    return text


def test_files_the_recipe_made_itself_are_no_inputs(tmp_path: Path) -> None:
    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('own') }}\n")
    (tmp_path / "scratch").mkdir()
    recipes = {"own": [own_files, {"folder": str(tmp_path / "scratch")}]}
    render(tmp_path, recipes, RecipeCache(tmp_path / "cache"))
    cache = RecipeCache(tmp_path / "cache")
    assert render(tmp_path, recipes, cache) == "north\n" and cache.runs == 0


# --- the property -----------------------------------------------------------------------

PREFIX = "VARN_FOLIVO_TEST_READ_"
ENV_READS = {
    "getenv": lambda name: os.getenv(name),
    "environ.get": lambda name: os.environ.get(name),
    "in": lambda name: os.environ[name] if name in os.environ else None,
}
FILE_READS = {
    "open": lambda path: open(path).read(),
    "read_text": lambda path: Path(path).read_text(),
    "listed": lambda path: os.path.basename(path) in os.listdir(os.path.dirname(path)) and open(path).read(),
}


@cacheable
def reader(variables: list[list[str]], files: list[list[str]]) -> list[Any]:
    """Reads environment variables and files, each in the way its pair names."""
    seen: list[Any] = [ENV_READS[how](PREFIX + name) for how, name in variables]
    for how, path in files:
        try:
            seen.append(FILE_READS[how](path))
        except FileNotFoundError:
            seen.append(None)
    return seen


names = st.sampled_from(["A", "B", "C"])
values = st.one_of(st.none(), st.sampled_from(["", "north", "south"]))
reads = st.tuples(
    st.lists(st.tuples(st.sampled_from(sorted(ENV_READS)), names), max_size=3),
    st.lists(st.tuples(st.sampled_from(sorted(FILE_READS)), names), max_size=3),
)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    read=reads,
    before=st.fixed_dictionaries({kind: st.dictionaries(names, values) for kind in ("env", "file")}),
    changed=st.tuples(st.sampled_from(["env", "file"]), names, values),
)
def test_a_changed_read_always_recomputes_and_an_unchanged_one_is_always_served(
    read: tuple[list[tuple[str, str]], list[tuple[str, str]]],
    before: dict[str, dict[str, str | None]],
    changed: tuple[str, str, str | None],
) -> None:
    variables, files = read
    kind, name, value = changed
    saved = {key: held for key, held in os.environ.items() if key.startswith(PREFIX)}
    with tempfile.TemporaryDirectory() as folder:
        data = Path(folder, "data")
        data.mkdir()

        def world(state: dict[str, dict[str, str | None]]) -> None:
            for variable in "ABC":
                os.environ.pop(PREFIX + variable, None)
                Path(data, variable).unlink(missing_ok=True)
            for variable, held in state["env"].items():
                if held is not None:
                    os.environ[PREFIX + variable] = held
            for file, held in state["file"].items():
                if held is not None:
                    Path(data, file).write_text(held)

        keywords = {
            "variables": [list(pair) for pair in variables],
            "files": [[how, str(Path(data, file))] for how, file in files],
        }
        rule = cached_as(reader)
        assert rule is not None

        def runs_in_a_new_run() -> int:
            cache = RecipeCache(Path(folder, "cache"))
            assert cache.call(reader, rule, keywords) == reader(**keywords)
            return cache.runs

        was = before[kind].get(name)
        if kind == "env":
            differs = name in {variable for _, variable in variables} and was != value
        else:
            read = name in {file for _, file in files} and was != value
            # A listing sees a file come or go, whichever file it is.
            listed = any(how == "listed" for how, _ in files) and (was is None) != (value is None)
            differs = read or listed
        try:
            world(before)
            assert runs_in_a_new_run() == 1
            assert runs_in_a_new_run() == 0
            after = {part: dict(state) for part, state in before.items()}
            after[kind][name] = value
            world(after)
            assert runs_in_a_new_run() == (1 if differs else 0)
        finally:
            for variable in "ABC":
                os.environ.pop(PREFIX + variable, None)
            os.environ.update(saved)


def test_reads_are_kept_in_the_entry(tmp_path: Path, monkeypatch: Any) -> None:
    monkeypatch.setenv("REGION", "north")
    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('region') }}\n")
    render(tmp_path, {"region": [region, {}]}, RecipeCache(tmp_path / "cache"))
    (entry,) = (tmp_path / "cache").rglob("*.entry")
    line = entry.read_bytes().partition(b"\n")[0]
    assert [read[:2] for read in json.loads(line)["reads"]] == [["env", "REGION"]]
    assert b"north" not in line  # a digest of the value, not the value
