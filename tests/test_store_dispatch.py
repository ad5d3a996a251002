"""Store state, the output-type test and recipe dispatch."""

from __future__ import annotations

from collections import UserDict
from typing import Any

import pytest

from varn_folivo.base.enums import OutputType

from helpers import RecordingLogger, store_entry, traceback_names


class Calls:
    """A recipe that records its keyword arguments."""

    def __init__(self, result: Any = "result") -> None:
        self.seen: list[dict[str, Any]] = []
        self.result = result

    def __call__(self, **kwargs: Any) -> Any:
        self.seen.append(kwargs)
        return self.result


def test_init_keeps_the_objects_in_assignment_order(make_store, md_config) -> None:  # type: ignore[no-untyped-def]
    registry, logger = {}, RecordingLogger()
    store = make_store(registry, md_config, logger)
    assert (store.recipes, store.config, store.logger) == (registry, md_config, logger)
    assert store.recipes is registry and store.config is md_config and store.logger is logger
    assert list(vars(store)) == ["recipes", "logger", "config"]

    order = []

    class Watched(type(store)):  # type: ignore[misc]
        def __setattr__(self, name: str, value: Any) -> None:
            order.append(name)
            if name == "logger":
                raise RuntimeError("no logger")
            super().__setattr__(name, value)

    with pytest.raises(RuntimeError):
        Watched(registry, md_config, logger)
    assert order == ["recipes", "logger"]


@pytest.mark.parametrize(
    ("entry", "expected"),
    [
        ([Calls(), {"a": 1}], [{"a": 1}]),
        ((Calls(), {"a": 1}), [{"a": 1}]),
        ([Calls(), {"a": 1}, "ignored"], [{"a": 1}]),
        ([Calls(), {}], [{}]),
        ([Calls(), [("a", 1), ("b", 2)]], [{"a": 1, "b": 2}]),
        ([Calls(), UserDict(a=3)], [{"a": 3}]),
    ],
    ids=["list", "tuple", "three-items", "empty-dict", "pairs", "mapping"],
)
def test_dispatch_calls_the_recipe_with_its_keywords(make_store, entry, expected) -> None:  # type: ignore[no-untyped-def]
    store = make_store({"foo": entry})
    assert store._run_recipe_by_name("foo") == "result"
    assert entry[0].seen == expected


def test_text_recipe_returns_the_very_result(make_store) -> None:  # type: ignore[no-untyped-def]
    result = object()
    store = make_store({"foo": [Calls(result), {}], "none": [Calls(None), {}]})
    assert store.text_recipe("foo") is result
    assert store.text_recipe("none") is None
    assert make_store({"foo": [lambda a, b: a + b, {"a": 2, "b": 5}]}).text_recipe("foo") == 7


def test_text_recipe_uses_the_dispatch_found_on_the_store(make_store) -> None:  # type: ignore[no-untyped-def]
    store = make_store({})
    store._run_recipe_by_name = lambda name: f"instance {name}"
    assert store.text_recipe("x") == "instance x"

    class Sub(type(store)):  # type: ignore[misc]
        def _run_recipe_by_name(self, name: Any) -> str:
            return f"subclass {name}"

    assert Sub({}, None, None).text_recipe("y") == "subclass y"


@pytest.mark.parametrize(
    ("entry", "name", "logged", "message"),
    [
        ([None, {}], "foo", ["Couldn't find Folivo recipe 'foo'"], "'NoneType' object is not callable"),
        ([None, {}], 3, ["Couldn't find Folivo recipe '3'"], "'NoneType' object is not callable"),
        (
            [None, None],
            "foo",
            ["Couldn't find Folivo recipe 'foo'"],
            "argument after ** must be a mapping, not NoneType",
        ),
        ([Calls(), None], "foo", [], "argument after ** must be a mapping, not NoneType"),
        ([Calls(), 5], "foo", [], "'int' object is not iterable"),
        ([Calls()], "foo", [], None),
    ],
    ids=["callable-none", "int-name", "both-none", "kwargs-none", "kwargs-int", "one-item"],
)
def test_dispatch_failures(make_store, entry, name, logged, message) -> None:  # type: ignore[no-untyped-def]
    logger = RecordingLogger()
    store = make_store({name: entry}, logger=logger)
    with pytest.raises((TypeError, IndexError)) as caught:
        store.text_recipe(name)
    if message is not None:
        assert str(caught.value) == message
    else:
        assert caught.type is IndexError
    assert logger.errors == logged
    if callable(entry[0]):
        assert entry[0].seen == []
    names = traceback_names(caught.value)
    assert names[1:3] == [store_entry("text_recipe"), store_entry("_run_recipe_by_name")]


def test_missing_name_raises_the_registry_error(make_store) -> None:  # type: ignore[no-untyped-def]
    logger = RecordingLogger()
    with pytest.raises(KeyError) as caught:
        make_store({}, logger=logger)._run_recipe_by_name("nope")
    assert caught.value.args == ("nope",)
    assert logger.errors == []


def test_registry_is_looked_up_twice_and_never_changed(make_store) -> None:  # type: ignore[no-untyped-def]
    class Counting(dict):  # type: ignore[type-arg]
        lookups = 0

        def __getitem__(self, key: Any) -> Any:
            Counting.lookups += 1
            return super().__getitem__(key)

    def greedy(**kwargs: Any) -> Any:
        return kwargs.pop("a")

    keywords = {"a": 1}
    store = make_store(Counting(foo=[greedy, keywords]))
    assert store._run_recipe_by_name("foo") == 1
    assert store._run_recipe_by_name("foo") == 1
    assert Counting.lookups == 4
    assert keywords == {"a": 1}


def test_recipe_exception_passes_unchanged(make_store) -> None:  # type: ignore[no-untyped-def]
    error = ValueError("broken recipe")

    def broken() -> None:
        raise error

    with pytest.raises(ValueError) as caught:
        make_store({"foo": [broken, {}]}).text_recipe("foo")
    assert caught.value is error


class EqualsAnything:
    def __init__(self, result: Any) -> None:
        self.result = result

    def __eq__(self, other: Any) -> Any:
        return self.result


class ThreeLong:
    def __init__(self) -> None:
        self.asked: list[int] = []

    def __len__(self) -> int:
        return 3

    def __getitem__(self, index: int) -> Any:
        self.asked.append(index)
        return OutputType.DOC


@pytest.mark.parametrize(
    ("types", "expected"),
    [
        ([OutputType.DOC], True),
        ([OutputType.DOC, OutputType.MD], False),
        ([OutputType.MD, OutputType.DOC], True),
        ((OutputType.MD, OutputType.DOC), True),
        ((OutputType.MD,), False),
    ],
)
def test_is_docx_looks_at_the_last_type(make_store, md_config, types, expected) -> None:  # type: ignore[no-untyped-def]
    md_config.current_template_types = types
    assert make_store({}, md_config).is_docx() is expected


def test_is_docx_edges(make_store, md_config, recipes_module, monkeypatch) -> None:  # type: ignore[no-untyped-def]
    store = make_store({}, md_config)
    md_config.current_template_types = []
    with pytest.raises(IndexError):
        store.is_docx()

    sequence = ThreeLong()
    md_config.current_template_types = sequence
    assert store.is_docx() is True and sequence.asked == [2]

    marker = object()
    md_config.current_template_types = [EqualsAnything(marker)]
    assert store.is_docx() is marker

    class OtherTypes:
        DOC = "word"

    md_config.current_template_types = ["word"]
    assert store.is_docx() is False
    monkeypatch.setattr(recipes_module, "OutputType", OtherTypes)
    assert store.is_docx() is True
    monkeypatch.delattr(recipes_module, "OutputType")
    with pytest.raises(NameError, match=r"^name 'OutputType' is not defined$"):
        store.is_docx()
    md_config.current_template_types = []
    with pytest.raises(IndexError):  # reported before the global is looked up
        store.is_docx()
