"""Hostile callers: whatever the objects given to the store do, it ends as its rules say.

Each scenario runs twice, against the compiled store and against the Python
model of its rules (store_model.py); both must end the same way (the same
result, or the same exception) and touch the hostile objects in the same
order. A crash would end the test run; the reference-leak hunter and the
sanitizer build run these scenarios as well.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import hostile_world as hw
import store_model

hooks = st.builds(hw.Hook, st.sampled_from(hw.ACTIONS), st.sampled_from(hw.GLOBALS))
quiet_or_hostile = st.one_of(st.just(hw.Hook()), hooks)

scenarios = st.builds(
    hw.Scenario,
    **{name: st.sampled_from(options) for name, options in hw.CHOICES.items()},
    **{name: quiet_or_hostile for name in hw.HOOK_FIELDS},
)


def compare(scenario: hw.Scenario, folder: Path, recipes_module: Any) -> None:
    # The same folder for both, so that paths in results and messages match.
    native = hw.run(scenario, recipes_module, folder / "world")
    model = hw.run(scenario, store_model, folder / "world")
    assert native[0] == model[0], scenario
    assert native[1] == model[1], scenario


@settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(scenario=scenarios)
def test_store_follows_its_rules_under_hostile_callers(
    scenario: hw.Scenario, tmp_path: Path, recipes_module: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    compare(scenario, tmp_path, recipes_module)


@pytest.mark.parametrize(
    "scenario",
    [
        hw.Scenario(registry_hook=hw.Hook("clear-store")),
        hw.Scenario(registry="mapping", registry_hook=hw.Hook("replace-registry")),
        hw.Scenario(registry="dict-subclass", registry_hook=hw.Hook("drop-entry")),
        hw.Scenario(entry="sized-sequence", entry_hook=hw.Hook("raise")),
        hw.Scenario(recipe="hook", recipe_hook=hw.Hook("change-kwargs")),
        hw.Scenario(recipe="hook", recipe_hook=hw.Hook("call-store")),
        hw.Scenario(method="table_recipe", recipe="hook", recipe_hook=hw.Hook("delete-global", "format_table")),
        hw.Scenario(method="is_docx", types="sequence", types_hook=hw.Hook("delete-global", "OutputType")),
        hw.Scenario(method="is_docx", types="weird-eq"),
        hw.Scenario(method="chart_recipe", config_hook=hw.Hook("rebind-global", "uuid")),
        hw.Scenario(method="chart_recipe", host_hook=hw.Hook("delete-global", "os")),
        hw.Scenario(method="chart_recipe", figure="raises"),
        hw.Scenario(method="_get_existing_plot_dict", path="fspath", path_hook=hw.Hook("rebind-global", "os")),
        hw.Scenario(method="_get_existing_plot_dict", path="relative", host_hook=hw.Hook("clear-store")),
        hw.Scenario(recipe="none", logger_hook=hw.Hook("raise")),
        hw.Scenario(kwargs="mapping", kwargs_hook=hw.Hook("raise")),
    ],
    ids=lambda scenario: None,
)
def test_named_hostile_cases(
    scenario: hw.Scenario, tmp_path: Path, recipes_module: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    compare(scenario, tmp_path, recipes_module)


@pytest.mark.parametrize("limit", [200, 1000, 4000])
@pytest.mark.parametrize("method", ["text_recipe", "table_recipe", "chart_recipe"])
def test_recipe_calling_the_store_down_to_the_recursion_limit(make_store, method: str, limit: int) -> None:  # type: ignore[no-untyped-def]
    store: Any = None

    def again() -> Any:
        return getattr(store, method)("foo")

    store = make_store({"foo": [again, {}]})
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        with pytest.raises(RecursionError):
            getattr(store, method)("foo")
    finally:
        sys.setrecursionlimit(old)
    assert store.text_recipe.__self__ is store  # the store still works afterwards
    store.recipes = {"foo": [lambda: "ok", {}]}
    assert store.text_recipe("foo") == "ok"


def test_method_found_on_an_instance_that_leads_back(make_store) -> None:  # type: ignore[no-untyped-def]
    import functools

    store = make_store({})
    store._run_recipe_by_name = functools.partial(type(store).text_recipe, store)
    with pytest.raises(RecursionError):
        store.text_recipe("foo")
    store.recipes = {"foo": [functools.partial(type(store).is_docx, store), {}]}
    del store._run_recipe_by_name
    assert store.text_recipe("foo") is False
