"""The store's shortcuts keep behaviour exactly: each is driven onto its fallback too.

Shortcuts: the store's own dispatch is called directly when found on the class;
a registry's keyword dict is passed to the recipe without a copy. Module
globals and module attributes are looked up afresh at each use.
"""

from __future__ import annotations

import os
from typing import Any

import pytest


def keywords(**kwargs: Any) -> dict[str, Any]:
    return kwargs


class Text(str):
    pass


class CallableObject:
    """A recipe without vectorcall: called through its type's __call__."""

    def __call__(self, **kwargs: Any) -> dict[str, Any]:
        kwargs["added"] = True
        return kwargs


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({"a": 1, "b": 2}, {"a": 1, "b": 2}),
        ({f"k{i}": i for i in range(12)}, {f"k{i}": i for i in range(12)}),
        ({Text("a"): 1}, {"a": 1}),
        ({}, {}),
    ],
    ids=["small-dict", "many-keywords", "str-subclass-key", "empty"],
)
def test_keyword_dicts_of_every_shape(make_store, kwargs, expected) -> None:  # type: ignore[no-untyped-def]
    snapshot = dict(kwargs)
    store = make_store({"foo": [keywords, kwargs]})
    result = store.text_recipe("foo")
    assert result == expected and result is not kwargs
    result["changed"] = 1
    assert kwargs == snapshot


def test_non_str_keyword_is_the_interpreter_error(make_store) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(TypeError, match="keywords must be strings"):
        make_store({"foo": [keywords, {1: 2}]}).text_recipe("foo")


def test_recipe_without_vectorcall_gets_a_copy(make_store) -> None:  # type: ignore[no-untyped-def]
    kwargs = {"a": 1}
    store = make_store({"foo": [CallableObject(), kwargs]})
    assert store.text_recipe("foo") == {"a": 1, "added": True}
    assert kwargs == {"a": 1}


def test_bound_method_recipe(make_store) -> None:  # type: ignore[no-untyped-def]
    class Owner:
        def recipe(self, a: int) -> tuple[Any, int]:
            return self, a

    owner = Owner()
    assert make_store({"foo": [owner.recipe, {"a": 3}]}).text_recipe("foo") == (owner, 3)


def test_changed_keyword_dict_is_seen_next_call(make_store) -> None:  # type: ignore[no-untyped-def]
    kwargs: dict[str, Any] = {"a": 1}
    store = make_store({"foo": [keywords, kwargs]})
    assert store.text_recipe("foo") == {"a": 1}
    kwargs["b"] = 2
    assert store.text_recipe("foo") == {"a": 1, "b": 2}
    del kwargs["a"]
    kwargs["b"] = 3
    assert store.text_recipe("foo") == {"b": 3}
    kwargs.clear()
    assert store.text_recipe("foo") == {}


def test_dispatch_found_elsewhere(make_store, recipes_module) -> None:  # type: ignore[no-untyped-def]
    store_class = recipes_module.RecipesStore
    calls = []

    class Sub(store_class):  # type: ignore[misc,valid-type]
        def _run_recipe_by_name(self, name: Any) -> Any:
            calls.append(name)
            return super()._run_recipe_by_name(name)

    sub = Sub({"foo": [keywords, {"a": 1}]}, None, None)
    assert sub.text_recipe("foo") == {"a": 1} and calls == ["foo"]

    class Shadowing(store_class):  # type: ignore[misc,valid-type]
        _run_recipe_by_name = staticmethod(lambda name: f"static {name}")

    assert Shadowing({}, None, None).text_recipe("x") == "static x"

    store = make_store({"foo": [keywords, {}]})
    store._run_recipe_by_name = store_class.text_recipe.__get__(store)  # recursion through the instance
    with pytest.raises(RecursionError):
        store.text_recipe("foo")
    del store._run_recipe_by_name
    assert store.text_recipe("foo") == {}


def test_module_attributes_are_looked_up_each_call(make_store, monkeypatch, tmp_path) -> None:  # type: ignore[no-untyped-def]
    existing = str(tmp_path)
    store = make_store({})
    assert store._get_existing_plot_dict(existing, "")[1] is True
    monkeypatch.setattr(os.path, "exists", lambda path: False)
    assert store._get_existing_plot_dict(existing, "")[1] is False
    monkeypatch.undo()
    assert store._get_existing_plot_dict(existing, "")[1] is True


def test_module_global_rebound_to_another_module(make_store, recipes_module, monkeypatch, tmp_path) -> None:  # type: ignore[no-untyped-def]
    import types

    fake_os = types.ModuleType("fake_os")
    fake_os.path = types.SimpleNamespace(  # type: ignore[attr-defined]
        isabs=lambda path: True, exists=lambda path: path == "yes"
    )
    store = make_store({})
    monkeypatch.setattr(recipes_module, "os", fake_os)
    assert store._get_existing_plot_dict("no", "")[1] is False
    monkeypatch.setattr(recipes_module, "image_path_to_template_var", lambda *args: "image")
    assert store._get_existing_plot_dict("yes", "") == (
        {"desc": "", "absolute_path": "yes", "rendered_image": "image"},
        True,
    )
    fake_os.path = types.SimpleNamespace(isabs=lambda path: True, exists=lambda path: True)  # type: ignore[attr-defined]
    assert store._get_existing_plot_dict("no", "")[1] is True
    monkeypatch.delattr(recipes_module, "os")
    with pytest.raises(NameError, match="^name 'os' is not defined$"):
        store._get_existing_plot_dict("no", "")


def module_with(name: str, **attributes: Any) -> Any:
    import types

    module = types.ModuleType(name)
    vars(module).update(attributes)
    return module


def yes(path: str) -> bool:
    return True


def no(path: str) -> bool:
    return False


def refill_reversed(module: Any) -> None:
    namespace = vars(module)
    items = list(namespace.items())
    namespace.clear()
    namespace.update(reversed(items))


# Each change to the namespace of os.path after the store has read
# os.path.exists from it, and what the next call must then find.
NAMESPACE_CHANGES = {
    "rebound": (lambda path: setattr(path, "exists", no), False),
    "moved to the end": (lambda path: (delattr(path, "exists"), setattr(path, "exists", no)), False),
    "refilled in another order": (refill_reversed, True),
    "deleted, module __getattr__": (
        lambda path: (delattr(path, "exists"), setattr(path, "__getattr__", lambda name: no)),
        False,
    ),
    "another module, same layout": (None, False),
}


@pytest.mark.parametrize("change", sorted(NAMESPACE_CHANGES))
def test_module_attribute_read_where_it_now_is(make_store, recipes_module, monkeypatch, change) -> None:  # type: ignore[no-untyped-def]
    # The store remembers where in a module's namespace it found an attribute;
    # whatever becomes of that namespace, the next call finds what Python finds.
    path = module_with("fake_path", isabs=yes, exists=yes, other=1)
    monkeypatch.setattr(recipes_module, "os", module_with("fake_os", path=path))
    store = make_store({})
    monkeypatch.setattr(recipes_module, "image_path_to_template_var", lambda *args: "image")
    for _ in range(3):
        assert store._get_existing_plot_dict("/x", "")[1] is True
    apply, expected = NAMESPACE_CHANGES[change]
    if apply is None:
        twin = module_with("fake_path", isabs=yes, exists=no, other=1)
        monkeypatch.setattr(recipes_module, "os", module_with("fake_os", path=twin))
    else:
        apply(path)
    assert store._get_existing_plot_dict("/x", "")[1] is expected
    if "__getattr__" not in change:
        del vars(twin if apply is None else path)["isabs"]
        with pytest.raises(AttributeError, match="isabs"):
            store._get_existing_plot_dict("/x", "")


def test_keyword_dict_changed_by_a_finaliser_during_the_call(make_store) -> None:  # type: ignore[no-untyped-def]
    import gc

    kwargs: dict[str, Any] = {"a": 1, "b": 2}
    store = make_store({"foo": [keywords, kwargs]})

    class Changer:
        def __init__(self) -> None:
            self.cycle = self

        def __del__(self) -> None:
            kwargs.pop("a", None)
            kwargs["c"] = 3

    seen = []
    threshold = gc.get_threshold()
    gc.set_threshold(1)  # a collection at nearly every allocation
    try:
        for _ in range(200):
            kwargs.clear()
            kwargs.update(a=1, b=2)
            Changer()
            seen.append(store.text_recipe("foo"))
    finally:
        gc.set_threshold(*threshold)
    # Each call sees one state of the dict, whenever the finaliser ran: keys
    # always with their own values, never the keys of one state with the
    # values of another.
    assert all("b" in received and received.items() <= {("a", 1), ("b", 2), ("c", 3)} for received in seen)
    assert {frozenset(received) for received in seen} >= {frozenset("ab")}
