"""Cache keys: a result is reused only for the same recipe, defined the same way, called the same way."""

from __future__ import annotations

import functools
import sqlite3
import tempfile
import textwrap
import threading
import warnings
from pathlib import Path
from typing import Any, Callable

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import varn_folivo
from varn_folivo.cache import CacheWarning, RecipeCache, cacheable, cached_as

from helpers import run_folivo, run_python

#: Recipes that differ from one another only where {value} stands.
VARIANTS = {
    "closure value": """
        def make():
            value = {value!r}
            def recipe(x):
                return value
            return recipe
        recipe = make()
    """,
    "partial argument": """
        import functools
        def base(a, x):
            return a
        recipe = functools.partial(base, {value!r})
    """,
    "attribute of a callable object": """
        class Recipe:
            def __init__(self, a):
                self.a = a
            def __call__(self, x):
                return self.a
        recipe = Recipe({value!r})
    """,
    "module constant": """
        CONSTANT = {value!r}
        def recipe(x):
            return CONSTANT
    """,
    "default": """
        def recipe(x, a={value!r}):
            return a
    """,
    "nested function's code": """
        def recipe(x):
            def inner():
                return {value!r}
            return inner()
    """,
}

values = st.one_of(st.integers(), st.text(max_size=12), st.floats(allow_nan=False, allow_infinity=False))


def defined(source: str, value: Any) -> Callable[..., Any]:
    """A cacheable recipe defined afresh from `source`, as a recipes file run by path defines it."""
    namespace: dict[str, Any] = {"__name__": "recipes_under_test"}
    exec(compile(textwrap.dedent(source).format(value=value), "recipes.py", "exec"), namespace)
    return cacheable(namespace["recipe"])  # type: ignore[no-any-return]


def key(recipe: Callable[..., Any], keywords: dict[str, Any] | None = None) -> str:
    rule = cached_as(recipe)
    assert rule is not None
    return RecipeCache().key(recipe, rule, {"x": 1} if keywords is None else keywords)


@settings(max_examples=40, deadline=None)
@given(kind=st.sampled_from(sorted(VARIANTS)), first=values, second=values)
def test_recipes_that_differ_in_one_thing_never_share_a_key(kind: str, first: Any, second: Any) -> None:
    assume(first != second)
    source = VARIANTS[kind]
    assert key(defined(source, first)) == key(defined(source, first))
    assert key(defined(source, first)) != key(defined(source, second))


@settings(max_examples=20, deadline=None)
@given(first=values, second=values)
def test_keyword_values_are_part_of_the_key(first: Any, second: Any) -> None:
    assume(first != second)
    recipe = defined(VARIANTS["default"], 0)
    assert key(recipe, {"x": first}) == key(recipe, {"x": first})
    assert key(recipe, {"x": first}) != key(recipe, {"x": second})


@settings(max_examples=20, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(first=st.text(), second=st.text())
def test_a_declared_inputs_contents_are_part_of_the_key(first: str, second: str) -> None:
    assume(first != second)
    with tempfile.TemporaryDirectory() as folder:
        data = Path(folder) / "data.txt"
        recipe = cacheable(inputs=[str(data)])(lambda x: data.read_text())

        def key_with(contents: str) -> str:
            data.write_text(contents, encoding="utf-8")
            return key(recipe)

        assert key_with(first) == key_with(first)
        assert key_with(first) != key_with(second)


def test_moving_a_recipe_in_its_file_keeps_its_key() -> None:
    source = VARIANTS["module constant"]
    assert key(defined(source, 1)) == key(defined("\n\n# a comment\n" + textwrap.dedent(source), 1))


SETS = """
from varn_folivo.cache import cacheable

REGIONS = {"north", "south", "east", "west"}

@cacheable
def total(region):
    return region in REGIONS and region not in {"nowhere", "elsewhere", "anywhere"}
"""


def test_a_recipe_has_the_same_key_in_every_process(workdir: Path) -> None:
    # The order of a set of texts changes with the hash seed; the key must not.
    (workdir / "recipes.py").write_text(SETS)
    code = """
        import runpy
        from varn_folivo.cache import RecipeCache, cached_as
        total = runpy.run_path("recipes.py", run_name="recipes")["total"]
        print(RecipeCache().key(total, cached_as(total), {"region": "north"}))
    """
    keys = {run_python(code, workdir, env={"PYTHONHASHSEED": str(seed)}).stdout for seed in range(4)}
    assert len(keys) == 1


class Connected:
    def __init__(self) -> None:
        self.connection = sqlite3.connect(":memory:")

    def __call__(self, n: int) -> str:
        return "x"


LOCK = threading.Lock()


def module_lock_recipe(n: int) -> str:
    return "x" if LOCK else "y"


def closure_lock_recipe() -> Callable[[int], str]:
    lock = threading.Lock()

    def recipe(n: int) -> str:
        return "x" if lock else "y"

    return recipe


@pytest.mark.parametrize(
    ("recipe", "keywords", "part"),
    [
        (closure_lock_recipe(), {"n": 1}, "closure value 'lock' (lock)"),
        (module_lock_recipe, {"n": 1}, "module-level name 'LOCK' (lock)"),
        (
            functools.partial(lambda db, n: "x", sqlite3.connect(":memory:")),
            {"n": 1},
            "partial argument 1 (Connection)",
        ),
        (Connected(), {"n": 1}, "attribute 'connection' (Connection)"),
        (lambda n: "x", {"n": threading.Lock()}, "keyword value 'n' (lock)"),
    ],
)
def test_a_recipe_that_holds_no_data_runs_every_time_with_one_warning(
    tmp_path: Path, recipe: Callable[..., Any], keywords: dict[str, Any], part: str
) -> None:
    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('r') }} {{ recipes.text_recipe('r') }}\n")
    cache = RecipeCache(tmp_path / "cache")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        varn_folivo.render(tmp_path / "t.md", tmp_path / "o.md", {"r": [cacheable(recipe), keywords]}, cache=cache)
    said = [str(warning.message) for warning in caught if issubclass(warning.category, CacheWarning)]
    assert cache.runs == 2 and len(said) == 1, said
    assert said[0].startswith("recipe 'r' (text_recipe, t.md line 1): CacheWarning: cacheable recipe ")
    assert f"is not cached, it runs every time: {part} cannot be part of a key" in said[0]
    assert not list((tmp_path / "cache").rglob("*.entry"))


FACTORY_RECIPES = """
import functools
from varn_folivo.cache import cacheable

def made_by_factory(region, value):
    @cacheable
    def total():
        return f"{region}: {value}"
    return total

def amount(region, value):
    return f"{region}: {value}"

class Amount:
    def __init__(self, region, value):
        self.region, self.value = region, value
    def __call__(self):
        return f"{self.region}: {self.value}"

recipes = {
    "north": [made_by_factory("north", 100), {}],
    "south": [made_by_factory("south", 200), {}],
    "north_partial": [cacheable(functools.partial(amount, "north", 100)), {}],
    "south_partial": [cacheable(functools.partial(amount, "south", 200)), {}],
    "north_object": [cacheable(Amount("north", 100)), {}],
    "south_object": [cacheable(Amount("south", 200)), {}],
}
"""

CONSTANT_RECIPES = """
from varn_folivo.cache import cacheable

REGION, VALUE = {region!r}, {value}

@cacheable
def total():
    return f"{{REGION}}: {{VALUE}}"

recipes = {{"total": [total, {{}}]}}
"""


def test_recipes_made_alike_each_print_their_own_value(workdir: Path) -> None:
    names = ["north", "south", "north_partial", "south_partial", "north_object", "south_object"]
    (workdir / "recipes.py").write_text(FACTORY_RECIPES)
    (workdir / "t.md").write_text("".join(f"{{{{ recipes.text_recipe('{name}') }}}}\n" for name in names))
    for _ in range(2):  # the second render reads what the first kept in the folder
        result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", "--cache", "cache", cwd=workdir)
        assert result.returncode == 0, result.stderr
        assert (workdir / "out.md").read_text().split("\n")[:-1] == ["north: 100", "south: 200"] * 3


def test_projects_sharing_a_cache_folder_keep_their_own_results(workdir: Path) -> None:
    # Two recipes files that differ only in a module constant, rendered in turn with one cache.
    for region, value in (("north", 100), ("south", 200), ("north", 100)):
        project = workdir / region
        project.mkdir(exist_ok=True)
        (project / "recipes.py").write_text(CONSTANT_RECIPES.format(region=region, value=value))
        (project / "t.md").write_text("{{ recipes.text_recipe('total') }}\n")
        result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", "--cache", "../cache", cwd=project)
        assert result.returncode == 0, result.stderr
        assert (project / "out.md").read_text() == f"{region}: {value}\n"
    assert len(list((workdir / "cache").rglob("*.entry"))) == 2
