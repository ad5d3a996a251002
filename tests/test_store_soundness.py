"""The store stays sound whatever a finaliser does, and deep loops end in RecursionError.

Each case runs in a fresh interpreter: the faults they guard against ended
the process (a heap overflow, a dead object handed out, a C stack overflow).
"""

from __future__ import annotations

import importlib.util
import sys
import textwrap
from pathlib import Path

import pytest

from helpers import run_python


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


# --- other code's dict watchers (3.12 on) --------------------------------------

# Ways to run Python code after the store's own dict watcher, if it has one,
# and before the change the watchers are told of: a watcher registered later,
# which each change of the module namespace calls. Each defines stop().
GAP_RUNNERS = {
    # A watcher that fails: the interpreter hands its error to sys.unraisablehook.
    "unraisable hook": """
        import _testcapi
        watcher = _testcapi.add_dict_watcher(1)
        _testcapi.watch_dict(watcher, vars(recipes))
        sys.unraisablehook = lambda unraisable: in_gap()
        def stop():
            _testcapi.unwatch_dict(watcher, vars(recipes))
            _testcapi.clear_dict_watcher(watcher)
            sys.unraisablehook = sys.__unraisablehook__
    """,
    # A watcher made with ctypes that calls the store itself.
    "ctypes watcher": """
        import ctypes
        CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
        api = ctypes.pythonapi
        api.PyDict_AddWatcher.argtypes = [CALLBACK]
        api.PyDict_Watch.argtypes = api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
        api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]
        MODIFIED = 1  # PyDict_EVENT_MODIFIED
        def on_event(event, dict_, key, value):
            if event == MODIFIED:
                in_gap()
            return 0
        callback = CALLBACK(on_event)
        watcher = api.PyDict_AddWatcher(callback)
        api.PyDict_Watch(watcher, vars(recipes))
        def stop():
            api.PyDict_Unwatch(watcher, vars(recipes))
            api.PyDict_ClearWatcher(watcher)
    """,
}


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with Python 3.12")
@pytest.mark.parametrize("runner", sorted(GAP_RUNNERS))
def test_global_looked_up_by_another_watcher_before_the_change(workdir: Path, runner: str) -> None:
    if runner == "unraisable hook" and importlib.util.find_spec("_testcapi") is None:
        pytest.skip("this interpreter has no _testcapi")
    # Inside the gap the namespace still holds the old value, and the store
    # must give it; once the change is made, the new one. Every other old
    # value has no owner but the namespace, so a store that kept a pointer to
    # it would read freed memory (the sanitizer build reports that).
    runner_code = textwrap.indent(textwrap.dedent(GAP_RUNNERS[runner]), " " * 8)
    out = run_python(
        f"""
        import sys
        import varn_folivo.utils.recipes as recipes

        class Last:
            def __eq__(self, other):
                return other  # is_docx() returns OutputType.DOC itself
        class Config:
            current_template_types = [Last()]
        store = recipes.RecipesStore({{}}, Config(), None)

        class Kind:
            def __init__(self, name):
                self.DOC = name
        seen_in_gap, after, kept = [], [], []
        def in_gap():
            seen_in_gap.append((store.is_docx(), recipes.OutputType.DOC))
{runner_code}
        for i in range(60):
            value = Kind(f"kind {{i}}")
            if i % 2:
                kept.append(value)  # an old value that stays alive
            recipes.OutputType = value
            del value
            after.append((store.is_docx(), recipes.OutputType.DOC))
        stop()
        print(len(seen_in_gap), sum(a == b for a, b in seen_in_gap), sum(a == b for a, b in after))
        """,
        workdir,
    )
    assert out.stdout.split() == ["60", "60", "60"]


# What other code may do with the interpreter's dict watcher ids, before or
# after the store's module is imported.
WATCHER_IDS = {
    "all taken before the import": """
        add = api.PyDict_AddWatcher
        taken = []
        while True:
            try:
                taken.append(add(noop))
            except RuntimeError:  # no more dict watcher IDs available
                break
        import varn_folivo.utils.recipes as recipes
    """,
    # The id the store's module would take is the next free one.
    "the next free id cleared after the import": """
        probe = api.PyDict_AddWatcher(noop)
        api.PyDict_ClearWatcher(probe)
        import varn_folivo.utils.recipes as recipes
        try:
            api.PyDict_ClearWatcher(probe)
        except ValueError:  # the module took none
            pass
    """,
}


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with Python 3.12")
@pytest.mark.parametrize("ids", sorted(WATCHER_IDS))
def test_store_works_whatever_becomes_of_dict_watcher_ids(workdir: Path, ids: str) -> None:
    ids_code = textwrap.indent(textwrap.dedent(WATCHER_IDS[ids]), " " * 8)
    out = run_python(
        f"""
        import ctypes, os
        CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
        api = ctypes.pythonapi
        api.PyDict_AddWatcher.argtypes = [CALLBACK]
        api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]
        noop = CALLBACK(lambda *args: 0)
{ids_code}
        from varn_folivo.base.enums import OutputType
        class Config:
            current_template_types = [OutputType.DOC]
        store = recipes.RecipesStore({{"sum": [lambda a, b: a + b, {{"a": 2, "b": 5}}]}}, Config(), None)
        print(store.is_docx(), store.text_recipe("sum"), store._get_existing_plot_dict("missing.png", "")[1])
        recipes.OutputType = type("Other", (), {{"DOC": OutputType.MD}})
        print(store.is_docx())
        del recipes.os
        try:
            store._get_existing_plot_dict("missing.png", "")
        except NameError as error:
            print(error)
        """,
        workdir,
    )
    assert out.stdout.splitlines() == ["True 7 False", "False", "name 'os' is not defined"]


# --- loops through the store, against the C stack --------------------------------

STACK_LOOPS = {
    "text_recipe": "functools.partial(s.text_recipe, 'x')",
    "table_recipe": "functools.partial(s.table_recipe, 'x')",
    "sorted key": "functools.partial(sorted, ['x'], key=s.text_recipe)",
    "python recipe": "lambda: s.text_recipe('x')",
}
# Where the loop runs: the main thread (8 MB stack), or a thread of this
# stack size in KiB.
STACKS = {"main thread": 0, "2 MiB thread": 2048, "512 KiB thread": 512}


@pytest.mark.parametrize("limit", [None, 15000, 100000], ids=["default limit", "limit 15000", "limit 100000"])
@pytest.mark.parametrize("stack", sorted(STACKS))
@pytest.mark.parametrize("loop", sorted(STACK_LOOPS))
def test_loop_through_the_store_ends_in_recursion_error(
    workdir: Path, loop: str, stack: str, limit: int | None
) -> None:
    # The store must end any such loop with RecursionError before the C
    # stack runs out, whatever the recursion limit allows.
    out = run_python(
        f"""
        import functools, sys, threading
        import varn_folivo.utils.recipes as recipes
        recipes.format_table = lambda df, config, table_name: df
        reg = {{}}
        s = recipes.RecipesStore(reg, None, None)
        reg["x"] = [{STACK_LOOPS[loop]}, {{}}]
        if {limit!r}:
            sys.setrecursionlimit({limit!r})
        ended = []
        def run():
            try:
                s.text_recipe("x")
            except RecursionError as error:
                ended.append(type(error).__name__)
        if {STACKS[stack]}:
            threading.stack_size({STACKS[stack]} * 1024)
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
        else:
            run()
        reg["x"] = [lambda: "usable", {{}}]
        print(ended, s.text_recipe("x"))
        """,
        workdir,
        check=False,
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["['RecursionError']", "usable"]
