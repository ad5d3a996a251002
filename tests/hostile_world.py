"""Hostile callers of the recipe store, described as data and built twice.

A Scenario says which method is called and how every object the store is
given behaves: registries, entries, keyword mappings, configuration objects,
loggers, paths, recipes, figures and the host functions, each of which may
raise, or change the store, the registry or the module's globals in the
middle of the call. `run(scenario, module)` builds the scenario against one
implementation (the compiled module, or the Python model of its rules) and
returns how the call ended and every operation the hostile objects saw.
"""

from __future__ import annotations

import contextlib
import os
import random
import shutil
import types
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator

METHODS = ("is_docx", "_run_recipe_by_name", "text_recipe", "table_recipe", "chart_recipe", "_get_existing_plot_dict")
GLOBALS = ("os", "uuid", "plt", "OutputType", "format_table", "image_path_to_template_var")

# What a hook does when the store reaches it.
ACTIONS = (
    "nothing",
    "raise",
    "delete-global",  # removes one of the module's globals
    "rebind-global",  # sets one of the module's globals to None
    "clear-store",  # empties the store's instance dict
    "replace-registry",  # store.recipes = {}
    "drop-entry",  # removes the recipe's entry from the registry
    "change-kwargs",  # adds a keyword to the entry's keyword dict
    "call-store",  # calls store.text_recipe('inner') from inside the call
)


class HostileError(Exception):
    pass


@dataclass(frozen=True)
class Hook:
    action: str = "nothing"
    target: str = "os"  # the global of delete-global and rebind-global


@dataclass(frozen=True)
class Scenario:
    method: str = "text_recipe"
    name: Any = "foo"
    registry: str = "dict"  # dict | mapping | dict-subclass
    registry_hook: Hook = Hook()
    entry: str = "list"  # list | tuple | three | short | none | sequence | sized-sequence | dict
    entry_hook: Hook = Hook()
    recipe: str = "value"  # value | none | raises | hook | bound | object
    recipe_hook: Hook = Hook()
    kwargs: str = "dict"  # dict | empty | none | pairs | mapping | str-subclass-key | int-key | many
    kwargs_hook: Hook = Hook()
    types: str = "doc-last"  # doc-last | md-last | empty | tuple | sequence | weird-eq | raising-eq | dict
    types_hook: Hook = Hook()
    config_hook: Hook = Hook()  # on reading current_template_types or images_dir
    logger_hook: Hook = Hook()
    figure: str = "writes"  # writes | silent | raises | none
    path: str = "absolute"  # absolute | relative | missing | dots | fspath | empty | none | int
    path_hook: Hook = Hook()  # on __fspath__
    host_hook: Hook = Hook()  # in format_table, image_path_to_template_var, plt.close, uuid4


# The choices of each field of a Scenario; hooks choose from ACTIONS and GLOBALS.
CHOICES: dict[str, tuple[Any, ...]] = {
    "method": METHODS,
    "name": ("foo", 3, "a{b}"),
    "registry": ("dict", "mapping", "dict-subclass"),
    "entry": ("list", "tuple", "three", "short", "none", "sequence", "sized-sequence", "dict"),
    "recipe": ("value", "none", "raises", "hook", "bound", "object"),
    "kwargs": ("dict", "empty", "none", "pairs", "mapping", "str-subclass-key", "int-key", "many"),
    "types": ("doc-last", "md-last", "empty", "tuple", "sequence", "weird-eq", "raising-eq", "dict"),
    "figure": ("writes", "silent", "raises", "none"),
    "path": ("absolute", "relative", "missing", "dots", "fspath", "empty", "none", "int"),
}
HOOK_FIELDS = (
    "registry_hook",
    "entry_hook",
    "recipe_hook",
    "kwargs_hook",
    "types_hook",
    "config_hook",
    "logger_hook",
    "path_hook",
    "host_hook",
)


def random_scenarios(count: int, seed: int) -> list[Scenario]:
    """Scenarios drawn from the same choices, without hypothesis (for the leak hunter)."""
    chooser = random.Random(seed)
    scenarios = []
    for _ in range(count):
        fields: dict[str, Any] = {name: chooser.choice(options) for name, options in CHOICES.items()}
        for name in HOOK_FIELDS:
            if chooser.random() < 0.5:
                fields[name] = Hook(chooser.choice(ACTIONS), chooser.choice(GLOBALS))
        scenarios.append(Scenario(**fields))
    return scenarios


class World:
    """One run: the implementation's module, the objects and what they saw."""

    def __init__(self, module: types.ModuleType, scenario: Scenario, folder: Path) -> None:
        self.module = module
        self.scenario = scenario
        self.folder = folder
        self.events: list[tuple[Any, ...]] = []
        self.store: Any = None
        self.registry: Any = None
        self.kwargs: Any = None
        self.depth = 0
        self.uuids = 0

    def note(self, *event: Any) -> None:
        self.events.append(event)

    def act(self, where: str, hook: Hook) -> None:
        """Carries out a hook's action at `where`."""
        self.note("hook", where, hook.action, hook.target)
        action = hook.action
        if action == "raise":
            raise HostileError(f"hostile {where}")
        if action == "delete-global":
            vars(self.module).pop(hook.target, None)
        elif action == "rebind-global":
            setattr(self.module, hook.target, None)
        elif action == "clear-store" and self.store is not None:
            vars(self.store).clear()
        elif action == "replace-registry" and self.store is not None:
            self.store.recipes = {}
        elif action == "drop-entry":
            with contextlib.suppress(Exception):
                dict.pop(
                    self.registry.storage if isinstance(self.registry, HostileMapping) else self.registry,
                    self.scenario.name,
                    None,
                )
        elif action == "change-kwargs" and isinstance(self.kwargs, dict):
            self.kwargs["extra"] = "added"
        elif action == "call-store" and self.store is not None and self.depth < 2:
            self.depth += 1
            try:
                self.note("inner", describe(type(self.store).text_recipe(self.store, "inner")))
            except Exception as error:  # the inner call's outcome is part of the record
                self.note("inner-raised", type(error).__name__, str(error))
            finally:
                self.depth -= 1


# --- hostile objects ----------------------------------------------------------


class Labelled:
    label = "?"

    def __repr__(self) -> str:
        return f"<{self.label}>"


class HostileMapping(Labelled):
    """A registry that is not a dict: item access only."""

    label = "registry"

    def __init__(self, world: World, storage: dict[Any, Any], hook: Hook) -> None:
        self.world, self.storage, self.hook = world, storage, hook

    def __getitem__(self, key: Any) -> Any:
        self.world.note("registry[]", describe(key))
        self.world.act("registry[]", self.hook)
        return self.storage[key]


class HookedDict(dict):  # type: ignore[type-arg]
    """A dict subclass whose item access is hooked."""

    world: World
    hook: Hook

    def __getitem__(self, key: Any) -> Any:
        self.world.note("dict[]", describe(key))
        self.world.act("dict[]", self.hook)
        return super().__getitem__(key)


class HostileSequence(Labelled):
    """An entry or a list of template types with item access (and maybe a length)."""

    def __init__(self, world: World, label: str, items: list[Any], hook: Hook) -> None:
        self.world, self.label, self.items, self.hook = world, label, items, hook

    def __getitem__(self, index: int) -> Any:
        self.world.note(f"{self.label}[]", index)
        self.world.act(f"{self.label}[]", self.hook)
        return self.items[index]


class SizedSequence(HostileSequence):
    def __len__(self) -> int:
        self.world.note(f"len({self.label})")
        self.world.act(f"len({self.label})", self.hook)
        return len(self.items)


class KeywordMapping(Labelled):
    """A keyword mapping that is not a dict: dict() asks keys() and items."""

    label = "kwargs"

    def __init__(self, world: World, items: dict[str, Any], hook: Hook) -> None:
        self.world, self.items, self.hook = world, items, hook

    def keys(self) -> list[str]:
        self.world.note("kwargs.keys")
        self.world.act("kwargs.keys", self.hook)
        return list(self.items)

    def __getitem__(self, key: str) -> Any:
        self.world.note("kwargs[]", key)
        return self.items[key]


class Key(str):
    pass


class TemplateType(Labelled):
    """A current template type whose == is hostile."""

    def __init__(self, world: World, label: str, result: Any, hook: Hook) -> None:
        self.world, self.label, self.result, self.hook = world, label, result, hook

    def __eq__(self, other: Any) -> Any:
        self.world.note("type==", describe(other))
        self.world.act("type==", self.hook)
        return self.result

    __hash__ = object.__hash__


class Config(Labelled):
    label = "config"

    def __init__(self, world: World, types_value: Any, images_dir: str, hook: Hook) -> None:
        self.world, self._types, self._images_dir, self.hook = world, types_value, images_dir, hook

    @property
    def current_template_types(self) -> Any:
        self.world.note("config.current_template_types")
        self.world.act("config.types", self.hook)
        return self._types

    @property
    def images_dir(self) -> str:
        self.world.note("config.images_dir")
        self.world.act("config.images_dir", self.hook)
        return self._images_dir


class Logger(Labelled):
    label = "logger"

    def __init__(self, world: World, hook: Hook) -> None:
        self.world, self.hook = world, hook

    def error(self, message: str) -> None:
        self.world.note("logger.error", message)
        self.world.act("logger.error", self.hook)


class Figure(Labelled):
    label = "figure"

    def __init__(self, world: World, kind: str) -> None:
        self.world, self.kind = world, kind

    def savefig(self, path: str) -> None:
        self.world.note("savefig", os.path.basename(path))
        if self.kind == "raises":
            raise HostileError("savefig failed")
        if self.kind == "writes":
            Path(path).write_bytes(b"\x89PNG\r\n\x1a\n")


class HostilePath(Labelled):
    label = "path"

    def __init__(self, world: World, path: str, hook: Hook) -> None:
        self.world, self.path, self.hook = world, path, hook

    def __fspath__(self) -> str:
        self.world.note("__fspath__")
        self.world.act("__fspath__", self.hook)
        return self.path


class Value(Labelled):
    """Something a recipe returns."""

    def __init__(self, label: str) -> None:
        self.label = label


class RecipeObject(Labelled):
    """A recipe called through its type's __call__ (no vectorcall)."""

    label = "recipe-object"

    def __init__(self, function: Callable[..., Any]) -> None:
        self.function = function

    def __call__(self, **kwargs: Any) -> Any:
        return self.function(**kwargs)


# --- fakes for the module's globals -------------------------------------------


class FakeOutputType:
    DOC = Value("DOC")
    MD = Value("MD")


def install_fakes(world: World) -> None:
    module, hook = world.module, world.scenario.host_hook

    def format_table(df: Any, config: Any, table_name: str = "") -> Any:
        world.note("format_table", describe(df), describe(config), table_name)
        world.act("format_table", hook)
        return Value("table")

    def image_path_to_template_var(path: Any, config: Any, width: Any) -> Any:
        world.note("image", os.path.basename(os.fspath(path)), describe(config), width)
        world.act("image", hook)
        return Value("image")

    def close(figure: Any) -> None:
        world.note("plt.close", describe(figure))
        world.act("plt.close", hook)

    def uuid4() -> str:
        world.uuids += 1
        world.note("uuid4")
        return f"00000000-0000-4000-8000-{world.uuids:012d}"

    module.os = os
    module.uuid = types.SimpleNamespace(uuid4=uuid4)
    module.plt = types.SimpleNamespace(close=close)
    module.OutputType = FakeOutputType
    module.format_table = format_table
    module.image_path_to_template_var = image_path_to_template_var


@contextlib.contextmanager
def saved_globals(module: types.ModuleType) -> Iterator[None]:
    saved = {name: vars(module)[name] for name in GLOBALS if name in vars(module)}
    try:
        yield
    finally:
        for name in GLOBALS:
            vars(module).pop(name, None)
        vars(module).update(saved)


# --- building and running -------------------------------------------------------


def describe(value: Any) -> Any:
    """A comparable account of a value: labels for our objects, shapes for the rest."""
    if isinstance(value, Labelled):
        return value.label
    if isinstance(value, dict):
        return {describe(k): describe(v) for k, v in value.items()}
    if isinstance(value, (tuple, list)):
        return type(value)(describe(v) for v in value)
    if value is None or isinstance(value, (str, int, float, bool)):
        return value
    return type(value).__name__


def build_recipe(world: World) -> Any:
    s = world.scenario

    def recipe(**kwargs: Any) -> Any:
        world.note("recipe", describe(kwargs))
        if s.recipe == "raises":
            raise HostileError("recipe failed")
        if s.recipe == "hook":
            world.act("recipe", s.recipe_hook)
        kwargs.pop("a", None)  # a recipe may change what it received
        if s.method == "chart_recipe":
            return None if s.figure == "none" else Figure(world, s.figure)
        return Value("result")

    def inner() -> Any:
        world.note("inner-recipe")
        return Value("inner-result")

    if s.recipe == "none":
        callable_: Any = None
    elif s.recipe == "object":
        callable_ = RecipeObject(recipe)
    elif s.recipe == "bound":
        callable_ = types.MethodType(lambda owner, **kwargs: recipe(**kwargs), Value("owner"))
    else:
        callable_ = recipe

    kwargs: Any
    if s.kwargs == "dict":
        kwargs = {"a": 1, "b": "two"}
    elif s.kwargs == "empty":
        kwargs = {}
    elif s.kwargs == "none":
        kwargs = None
    elif s.kwargs == "pairs":
        kwargs = [("a", 1), ("b", 2)]
    elif s.kwargs == "mapping":
        kwargs = KeywordMapping(world, {"a": 1}, s.kwargs_hook)
    elif s.kwargs == "str-subclass-key":
        kwargs = {Key("a"): 1}
    elif s.kwargs == "int-key":
        kwargs = {1: 2}
    else:
        kwargs = {f"k{i}": i for i in range(10)}
    world.kwargs = kwargs

    entry: Any
    if s.entry == "list":
        entry = [callable_, kwargs]
    elif s.entry == "tuple":
        entry = (callable_, kwargs)
    elif s.entry == "three":
        entry = [callable_, kwargs, "third"]
    elif s.entry == "short":
        entry = [callable_]
    elif s.entry == "none":
        entry = None
    elif s.entry == "sequence":
        entry = HostileSequence(world, "entry", [callable_, kwargs], s.entry_hook)
    elif s.entry == "sized-sequence":
        entry = SizedSequence(world, "entry", [callable_, kwargs], s.entry_hook)
    else:
        entry = {0: callable_, 1: kwargs}

    storage = {s.name: entry, "inner": [inner, {}]}
    if s.registry == "mapping":
        return HostileMapping(world, storage, s.registry_hook)
    if s.registry == "dict-subclass":
        registry = HookedDict(storage)
        registry.world, registry.hook = world, s.registry_hook
        return registry
    return storage


def build_types(world: World) -> Any:
    s = world.scenario
    doc, md = FakeOutputType.DOC, FakeOutputType.MD
    if s.types == "doc-last":
        return [md, doc]
    if s.types == "md-last":
        return [doc, md]
    if s.types == "empty":
        return []
    if s.types == "tuple":
        return (doc,)
    if s.types == "sequence":
        return SizedSequence(world, "types", [md, md, doc], s.types_hook)
    if s.types == "weird-eq":
        return [TemplateType(world, "weird", Value("not-a-bool"), s.types_hook)]
    if s.types == "raising-eq":
        return [TemplateType(world, "raising", False, Hook("raise"))]
    return {-1: doc}


def build_path(world: World) -> Any:
    s = world.scenario
    existing = world.folder / "plot.png"
    existing.write_bytes(b"\x89PNG\r\n\x1a\n")
    return {
        "absolute": str(existing),
        "relative": os.path.relpath(existing),
        "missing": str(world.folder / "missing.png"),
        "dots": str(world.folder / "x" / ".." / "plot.png"),
        "fspath": HostilePath(world, str(existing), s.path_hook),
        "empty": "",
        "none": None,
        "int": 3,
    }[s.path]


def arguments(world: World) -> tuple[Any, ...]:
    s = world.scenario
    if s.method == "is_docx":
        return ()
    if s.method == "_get_existing_plot_dict":
        return (build_path(world), Value("desc"))
    return (s.name,)


def run(scenario: Scenario, module: types.ModuleType, folder: Path) -> tuple[Any, list[Any]]:
    """Runs the scenario against `module`; returns (outcome, events)."""
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "x").mkdir(parents=True)
    world = World(module, scenario, folder)
    with saved_globals(module):
        install_fakes(world)
        world.registry = build_recipe(world)
        config = Config(world, build_types(world), str(folder), scenario.config_hook)
        world.store = module.RecipesStore(world.registry, config, Logger(world, scenario.logger_hook))
        args = arguments(world)
        method = getattr(type(world.store), scenario.method)
        try:
            outcome: tuple[Any, ...] = ("returned", describe(method(world.store, *args)))
        except RecursionError:
            raise
        except Exception as error:
            outcome = ("raised", type(error).__name__, str(error).replace(str(folder), "<folder>"))
    events = [
        tuple(str(e).replace(str(folder), "<folder>") if isinstance(e, str) else e for e in event)
        for event in world.events
    ]
    return outcome, events
