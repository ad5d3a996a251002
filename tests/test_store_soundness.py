"""The store stays sound whatever a finaliser does, and deep loops end in RecursionError.

Each case runs in a fresh interpreter: the faults they guard against ended
the process (a heap overflow, a dead object handed out, a C stack overflow).
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from conftest import run_python

# Under the sanitizers every C frame is several times larger, so only the
# loop depths that fit a sanitized stack are tried there.
SANITIZED = bool(os.environ.get("FOLIVO_SANITIZED"))


@pytest.mark.parametrize("change", ["add", "remove"])
def test_keyword_dict_changed_while_its_names_are_made(workdir: Path, change: str) -> None:
    # A collection run by the allocation of the keyword-name tuple calls a
    # finaliser that changes the entry's keyword dict.
    finaliser = {
        "add": "for i in range(40): kw['extra%d' % i] = i",
        "remove": "kw.pop('b', None)",
    }[change]
    out = run_python(
        f"""
        import gc
        from varn_folivo.utils.recipes import RecipesStore
        kw = {{"a": 1, "b": 2}}
        store = RecipesStore({{"x": [lambda **k: sorted(k), kw]}}, None, None)
        class Bomb:
            def __del__(self):
                {finaliser}
        gc.disable(); b = Bomb(); b.me = b; del b
        keep = [(i, -i) for i in range(5000)]
        gc.set_threshold(1); gc.enable()
        result = store.text_recipe("x")
        gc.set_threshold(700); del keep
        # No half-filled tuple may be left where gc.get_objects() can reach it.
        for obj in gc.get_objects():
            if type(obj) is tuple:
                list(obj)  # reads every slot
        assert result in (sorted(["a", "b"]), sorted(kw)), (result, sorted(kw))
        print(store.text_recipe("x") == sorted(kw))
        """,
        workdir,
    )
    assert out.stdout.strip() == "True"


# Ways to replace a module global whose old value's finaliser calls the store.
REPLACEMENTS = {
    # A specialised attribute store into an instance whose __dict__ is the
    # module namespace: on 3.11 it releases the old value before the dict's
    # version number moves on.
    "instance attribute": "holder.OutputType = value",
    "module attribute": "recipes.OutputType = value",
    "dict update": "vars(recipes).update(OutputType=value)",
}


@pytest.mark.parametrize("replacement", sorted(REPLACEMENTS))
def test_global_replaced_while_a_finaliser_calls_the_store(workdir: Path, replacement: str) -> None:
    # The store must see the new value, as Python code does, and never the dying one.
    out = run_python(
        f"""
        import varn_folivo.utils.recipes as recipes
        from varn_folivo.base.enums import OutputType

        class Last:
            def __eq__(self, other):
                return other  # is_docx() returns OutputType.DOC itself
        class Config:
            current_template_types = [Last()]
        store = recipes.RecipesStore({{}}, Config(), None)

        class Holder:
            pass
        holder = Holder()
        holder.__dict__ = recipes.__dict__

        class Kind:
            def __init__(self, name):
                self.DOC = name
        seen = []
        class Dying(Kind):
            def __del__(self):
                seen.append((store.is_docx(), recipes.OutputType.DOC))

        def replace(holder, value):
            {REPLACEMENTS[replacement]}
        for i in range(200):  # specialise the attribute store
            replace(holder, Kind(i))
        for i in range(60):
            replace(holder, Dying(f"dying {{i}}"))
            store.is_docx()  # the store has now looked the global up
            replace(holder, Kind(f"new {{i}}"))
        replace(holder, OutputType)
        assert len(seen) == 60
        print(sum(store_saw == python_saw for store_saw, python_saw in seen))
        """,
        workdir,
    )
    assert out.stdout.strip() == "60"


LOOPS = {
    "partial": "functools.partial(s.text_recipe, 'x')",
    "table": "functools.partial(s.table_recipe, 'x')",
}


@pytest.mark.parametrize("limit", [1000, 15000, 25000])
@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_recipe_that_calls_the_store_again(workdir: Path, loop: str, limit: int) -> None:
    if SANITIZED and limit > 1000:
        pytest.skip("deep C recursion does not fit a sanitized stack")
    # The same loop written in Python survives these limits (or raises
    # RecursionError); the store must do no worse.
    out = run_python(
        f"""
        import functools, sys
        from varn_folivo.utils.recipes import RecipesStore
        import varn_folivo.utils.recipes as recipes
        recipes.format_table = lambda df, config, table_name: df
        reg = {{}}
        s = RecipesStore(reg, None, None)
        reg["x"] = [{LOOPS[loop]}, {{}}]
        sys.setrecursionlimit({limit})
        try:
            s.text_recipe("x")
        except RecursionError as error:
            print(type(error).__name__)
        print(s.text_recipe.__name__)  # the interpreter is still usable
        """,
        workdir,
    )
    assert out.stdout.split() == ["RecursionError", "text_recipe"]


# The deepest limit the Python loop survives on the main thread's 8 MB
# stack: on 3.10 each Python call also takes a C frame, so it reaches less far.
PYTHON_SURVIVES = 10000 if sys.version_info < (3, 11) else 25000


def test_python_loop_survives_the_limits_tried(workdir: Path) -> None:
    # The premise of the test above: plain Python survives this depth, and
    # the store survives it and more.
    out = run_python(
        f"""
        import functools, sys
        class Store:
            def __init__(self, recipes): self.recipes = recipes
            def _run_recipe_by_name(self, name):
                recipe, kwargs = self.recipes[name]
                return recipe(**dict(kwargs))
            def text_recipe(self, name):
                return self._run_recipe_by_name(name)
        reg = {{}}
        s = Store(reg)
        reg["x"] = [functools.partial(s.text_recipe, "x"), {{}}]
        sys.setrecursionlimit({PYTHON_SURVIVES})
        try:
            s.text_recipe("x")
        except RecursionError:
            print("RecursionError")
        """,
        workdir,
    )
    assert out.stdout.strip() == "RecursionError"
