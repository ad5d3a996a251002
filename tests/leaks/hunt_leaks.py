"""Reference-leak hunting for the compiled modules, in the manner of regrtest -R.

    make check-refs

Runs under a debug build of CPython (sys.gettotalrefcount), with the modules
built against its headers. Each case runs a few times to warm up, then is
repeated; a case leaks when the total reference count, or the number of
allocated memory blocks, grew in every repeat. Matplotlib and the host's
formatting helpers are replaced by small stand-ins, so the counts are those
of the store's own work.
"""

from __future__ import annotations

import argparse
import array
import gc
import importlib
import os
import sys
import tempfile
import types
from pathlib import Path
from typing import Any, Callable

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # hostile_world

Case = Callable[[], None]


def expect(error: type[BaseException], function: Callable[..., Any], *args: Any, **kwargs: Any) -> None:
    try:
        function(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{function!r} did not raise {error.__name__}")


# --- stand-ins for what the debug interpreter does not have ------------------


class FakeFigure:
    def __init__(self, fail: bool = False) -> None:
        self.fail = fail

    def savefig(self, path: str) -> None:
        if self.fail:
            raise OSError("cannot save")
        with open(path, "wb") as stream:
            stream.write(b"\x89PNG\r\n\x1a\n")


def install_host_stand_ins() -> types.ModuleType:
    matplotlib = types.ModuleType("matplotlib")
    matplotlib.__path__ = []  # a package
    pyplot = types.ModuleType("matplotlib.pyplot")
    pyplot.close = lambda figure: None  # type: ignore[attr-defined]
    matplotlib.pyplot = pyplot  # type: ignore[attr-defined]
    sys.modules.update({"matplotlib": matplotlib, "matplotlib.pyplot": pyplot})
    import varn_folivo.utils  # noqa: F401  the real package, without its helpers module

    utils = types.ModuleType("varn_folivo.utils.utils")
    utils.image_path_to_template_var = lambda path, config, width: ("image", path, width)  # type: ignore[attr-defined]
    sys.modules["varn_folivo.utils.utils"] = utils
    return utils


def format_table(df: Any, config: Any, table_name: str = "") -> Any:
    return ("table", df, table_name)


# --- the hunt ---------------------------------------------------------------------


def settle() -> None:
    """Brings the interpreter's and the store's caches to the same state before each reading."""
    if SETTLE_STORE is not None:
        fill_keyword_cache(SETTLE_STORE)
    sys._clear_type_cache()
    gc.collect()


SETTLE_STORE: Any = None


def measure(case: Case, warmups: int, repeats: int, inner: int) -> tuple[list[int], list[int]]:
    """The growth of references and of memory blocks over each repeat."""
    for _ in range(warmups):
        case()
    # Readings go into a C array, so that keeping them creates no objects.
    readings = array.array("q", bytes(8 * 4 * repeats))
    for repeat in range(repeats):
        settle()
        readings[4 * repeat] = sys.gettotalrefcount()
        readings[4 * repeat + 1] = sys.getallocatedblocks()
        for _ in range(inner):
            case()
        settle()
        readings[4 * repeat + 2] = sys.gettotalrefcount()
        readings[4 * repeat + 3] = sys.getallocatedblocks()
    refs = [readings[4 * r + 2] - readings[4 * r] for r in range(repeats)]
    blocks = [readings[4 * r + 3] - readings[4 * r + 1] for r in range(repeats)]
    return refs, blocks


class Hunt:
    def __init__(self, warmups: int, repeats: int, inner: int) -> None:
        self.warmups, self.repeats, self.inner = warmups, repeats, inner
        self.rows: list[tuple[str, str, list[int], list[int], bool, int]] = []

    def run(self, group: str, name: str, case: Case, inner: int | None = None) -> None:
        inner = inner or self.inner
        refs, blocks = measure(case, self.warmups, self.repeats, inner)
        leaked = all(d >= 1 for d in refs) or all(d >= 1 for d in blocks)
        self.rows.append((group, name, refs, blocks, leaked, inner))
        verdict = "LEAK" if leaked else "ok"
        print(f"{verdict:4} {group:24} {name:44} refs {sum(refs):+5d} blocks {sum(blocks):+5d}", flush=True)

    def report(self) -> int:
        groups: dict[str, list[Any]] = {}
        for row in self.rows:
            groups.setdefault(row[0], []).append(row)
        print()
        print("| case group | cases | measured runs | reference delta | block delta | leaks |")
        print("|---|---|---|---|---|---|")
        for group, rows in groups.items():
            refs = sum(sum(row[2]) for row in rows)
            blocks = sum(sum(row[3]) for row in rows)
            leaks = sum(row[4] for row in rows)
            runs = sum(self.repeats * row[5] for row in rows)
            print(f"| {group} | {len(rows)} | {runs} | {refs:+d} | {blocks:+d} | {leaks} |")
        return 1 if any(row[4] for row in self.rows) else 0


# --- module loading ---------------------------------------------------------------


def hunt_loading(hunt: Hunt, utils: types.ModuleType) -> types.ModuleType:
    def constants_fail() -> None:
        original = os.path.expanduser

        def broken(path: str) -> str:
            raise OSError("no home")

        os.path.expanduser = broken
        try:
            expect(OSError, importlib.import_module, "varn_folivo.base.constants")
        finally:
            os.path.expanduser = original

    def recipes_fail_missing_name() -> None:
        expect(ImportError, importlib.import_module, "varn_folivo.utils.recipes")

    def recipes_fail_import() -> None:
        saved = sys.modules["matplotlib.pyplot"]
        sys.modules["matplotlib.pyplot"] = None  # type: ignore[assignment]
        try:
            expect(ImportError, importlib.import_module, "varn_folivo.utils.recipes")
        finally:
            sys.modules["matplotlib.pyplot"] = saved

    hunt.run("module loading", "constants: failing body", constants_fail)
    hunt.run("module loading", "recipes: missing host function", recipes_fail_missing_name)
    hunt.run("module loading", "recipes: failing import", recipes_fail_import)

    importlib.import_module("varn_folivo.base.constants")  # the retry succeeds
    utils.format_table = format_table  # type: ignore[attr-defined]
    recipes = importlib.import_module("varn_folivo.utils.recipes")

    def reimport() -> None:
        assert importlib.import_module("varn_folivo.utils.recipes") is recipes
        importlib.reload(recipes)

    hunt.run("module loading", "re-import and reload", reimport)
    global SETTLE_STORE
    SETTLE_STORE = recipes.RecipesStore({i: [lambda a: a, {}] for i in range(400)}, None, None)
    return recipes


def fill_keyword_cache(store: Any) -> None:
    """Gives every slot of the store's cache of keyword names the same content.

    The cache keeps the keyword-name tuples of recently called keyword dicts
    in a fixed number of slots, chosen by the dict's address. A case with
    other keywords than the last one changes what the slots hold, and with it
    the reference count, by a few references either way; that is no leak.
    Many fresh dicts of one shape reset every slot before each reading.
    """
    for entry in store.recipes.values():
        entry[1] = {"a": 0}  # a new dict, at an address of its own
    for name in store.recipes:
        store.text_recipe(name)


# --- the store's methods ----------------------------------------------------------


def hunt_methods(hunt: Hunt, recipes: types.ModuleType, folder: Path) -> None:
    from varn_folivo.base.enums import OutputType

    S = recipes.RecipesStore
    existing = folder / "existing.png"
    existing.write_bytes(b"\x89PNG\r\n\x1a\n")

    class Config:
        current_template_types = [OutputType.MD, OutputType.DOC]
        images_dir = str(folder)

    class Logger:
        def error(self, message: str) -> None:
            pass

    def raises() -> None:
        raise ValueError("recipe failed")

    registry: dict[Any, Any] = {
        "text": [lambda a, b: a + b, {"a": 2, "b": 5}],
        "many": [lambda **kw: len(kw), {f"k{i}": i for i in range(12)}],
        "pairs": [lambda a: a, [("a", 1)]],
        "chart": [FakeFigure, {}],
        "bad-chart": [FakeFigure, {"fail": True}],
        "none-callable": [None, {}],
        "none-kwargs": [lambda: 1, None],
        "raises": [raises, {}],
        "short": [lambda: 1],
    }
    store = S(registry, Config(), Logger())
    main = [
        ("__init__", lambda: S(registry, Config(), Logger())),
        ("is_docx", store.is_docx),
        ("_run_recipe_by_name", lambda: store._run_recipe_by_name("text")),
        ("text_recipe", lambda: store.text_recipe("text")),
        ("text_recipe, many keywords", lambda: store.text_recipe("many")),
        ("text_recipe, keyword pairs", lambda: store.text_recipe("pairs")),
        ("table_recipe", lambda: store.table_recipe("text")),
        ("chart_recipe", lambda: store.chart_recipe("chart")),
        ("plot lookup, existing file", lambda: store._get_existing_plot_dict(str(existing), "d")),
        ("plot lookup, missing file", lambda: store._get_existing_plot_dict("missing.png", "d", 90)),
        ("calls by keyword", lambda: S.text_recipe(name="text", self=store)),
    ]
    for name, case in main:
        hunt.run("main paths", name, case)

    binding = [
        ("count, no argument", lambda: S()),
        ("count, too many", lambda: store.text_recipe(1, 2)),
        ("count, missing by keyword", lambda: store.text_recipe(nmae=1)),
        ("multiple values", lambda: store.text_recipe("a", name="a")),
        ("unexpected keyword", lambda: store.text_recipe(name="a", x=1)),
        ("at least", lambda: store._get_existing_plot_dict("p")),
        ("at most", lambda: store._get_existing_plot_dict(1, 2, 3, 4, 5)),
    ]
    for name, case in binding:
        hunt.run("binding errors", name, lambda case=case: expect(TypeError, case))

    def unbound_global() -> None:
        saved = recipes.OutputType
        del recipes.OutputType
        try:
            expect(NameError, store.is_docx)
        finally:
            recipes.OutputType = saved

    def raising_host() -> None:
        def broken(*args: Any, **kwargs: Any) -> None:
            raise RuntimeError("host failed")

        saved = recipes.format_table, recipes.image_path_to_template_var
        recipes.format_table = recipes.image_path_to_template_var = broken
        try:
            expect(RuntimeError, store.table_recipe, "text")
            expect(RuntimeError, store._get_existing_plot_dict, str(existing), "d")
        finally:
            recipes.format_table, recipes.image_path_to_template_var = saved

    errors = [
        ("NameError, unbound global", unbound_global),
        ("KeyError, unknown name", lambda: expect(KeyError, store.text_recipe, "unknown")),
        ("None callable, after the log", lambda: expect(TypeError, store.text_recipe, "none-callable")),
        ("kwargs None", lambda: expect(TypeError, store.text_recipe, "none-kwargs")),
        ("entry too short", lambda: expect(IndexError, store.text_recipe, "short")),
        ("recipe raises", lambda: expect(ValueError, store.text_recipe, "raises")),
        ("savefig raises", lambda: expect(OSError, store.chart_recipe, "bad-chart")),
        ("host function raises", raising_host),
        ("path of no type", lambda: expect(TypeError, store._get_existing_plot_dict, None, "d")),
    ]
    for name, case in errors:
        hunt.run("error paths", name, case)

    def recursion() -> None:
        deep = S({}, Config(), Logger())
        deep.recipes = {"loop": [lambda: deep.text_recipe("loop"), {}]}
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(150)
        try:
            expect(RecursionError, deep.text_recipe, "loop")
        finally:
            sys.setrecursionlimit(limit)
            deep.recipes = {}  # the cycle through the lambda is for gc to break

    hunt.run("error paths", "recipe calling the store to the limit", recursion, inner=2)


def hunt_hostile(hunt: Hunt, recipes: types.ModuleType, folder: Path, count: int) -> None:
    import hostile_world as hw

    named = [
        hw.Scenario(registry_hook=hw.Hook("clear-store")),
        hw.Scenario(registry="mapping", registry_hook=hw.Hook("replace-registry")),
        hw.Scenario(registry="dict-subclass", registry_hook=hw.Hook("drop-entry")),
        hw.Scenario(recipe="hook", recipe_hook=hw.Hook("call-store")),
        hw.Scenario(method="chart_recipe", host_hook=hw.Hook("delete-global", "os")),
        hw.Scenario(method="is_docx", types="sequence", types_hook=hw.Hook("raise")),
    ]
    scenarios = named + hw.random_scenarios(count, seed=2026)
    for index, scenario in enumerate(scenarios):

        def case(scenario: hw.Scenario = scenario) -> None:
            hw.run(scenario, recipes, folder / "hostile")

        hunt.run("hostile callers", f"scenario {index} ({scenario.method})", case, inner=3)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--warmups", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=8)
    parser.add_argument("--inner", type=int, default=10)
    parser.add_argument("--hostile", type=int, default=300, help="random hostile scenarios")
    arguments = parser.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        print("hunt_leaks.py needs a debug build of Python (python3.11-dbg)", file=sys.stderr)
        return 2
    hunt = Hunt(arguments.warmups, arguments.repeats, arguments.inner)
    utils = install_host_stand_ins()
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        os.chdir(folder)
        recipes = hunt_loading(hunt, utils)
        hunt_methods(hunt, recipes, folder)
        hunt_hostile(hunt, recipes, folder, arguments.hostile)
        os.chdir(HERE)
    return hunt.report()


if __name__ == "__main__":
    sys.exit(main())
