"""Table recipes, chart recipes and the plot lookup, with real matplotlib."""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Any

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from helpers import store_entry, traceback_names

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHART_NAME = re.compile(r"^chart_recipe_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.png$")


class Recorder:
    """Stands in for a host function and remembers its calls."""

    def __init__(self, result: Any = "formatted") -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.result = result

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        return self.result


# --- tables -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "table_name"),
    [("foo", "custom_recipe_table_foo"), (3, "custom_recipe_table_3"), ("a{b}", "custom_recipe_table_a{b}")],
)
def test_table_recipe_hands_over_to_format_table(
    make_store, md_config, recipes_module, monkeypatch, name, table_name
) -> None:  # type: ignore[no-untyped-def]
    frame = pd.DataFrame({"Name": ["Tom"], "Age": [20]})
    result = object()
    format_table = Recorder(result)
    monkeypatch.setattr(recipes_module, "format_table", format_table)
    store = make_store({name: [lambda: frame, {}]}, md_config)
    assert store.table_recipe(name) is result
    ((args, kwargs),) = format_table.calls
    assert args[0] is frame and args[1] is md_config and len(args) == 2
    assert kwargs == {"table_name": table_name}


def test_table_recipe_sees_a_rebound_format_table(make_store, recipes_module, monkeypatch) -> None:  # type: ignore[no-untyped-def]
    store = make_store({"foo": [lambda: None, {}]})
    monkeypatch.setattr(recipes_module, "format_table", Recorder("first"))
    assert store.table_recipe("foo") == "first"
    monkeypatch.setattr(recipes_module, "format_table", Recorder("second"))
    assert store.table_recipe("foo") == "second"
    monkeypatch.delattr(recipes_module, "format_table")
    with pytest.raises(NameError, match=r"^name 'format_table' is not defined$") as caught:
        store.table_recipe("foo")
    assert traceback_names(caught.value)[-1] == store_entry("table_recipe")


def test_missing_table_recipe_calls_nothing(make_store, recipes_module, monkeypatch) -> None:  # type: ignore[no-untyped-def]
    format_table = Recorder()
    monkeypatch.setattr(recipes_module, "format_table", format_table)
    with pytest.raises(KeyError):
        make_store({}).table_recipe("foo")
    assert format_table.calls == []


def test_table_recipe_with_the_real_formatter(make_store) -> None:  # type: ignore[no-untyped-def]
    def top(n_top: int) -> pd.DataFrame:
        return pd.DataFrame({"Name": ["Tom", "Nick", "Juli"], "Age": [20, 21, 19]}).head(n_top)

    text = make_store({"foo": [top, {"n_top": 2}]}).table_recipe("foo")
    assert text.splitlines() == [
        '<a id="custom_recipe_table_foo"></a>',
        "",
        "| Name   |   Age |",
        "|:-------|------:|",
        "| Tom    |    20 |",
        "| Nick   |    21 |",
    ]


# --- charts -----------------------------------------------------------------


def sine_chart(start: float, stop: float, interval: float) -> Any:
    t = np.arange(start, stop, interval)
    fig, ax = plt.subplots()
    ax.plot(t, 1 + np.sin(2 * np.pi * t))
    ax.set(xlabel="time (s)", ylabel="voltage (mV)", title="Sine")
    ax.grid()
    return fig


SINE = [sine_chart, {"start": 0.0, "stop": 2.0, "interval": 0.01}]


def test_chart_recipe_saves_closes_and_renders(make_store, md_config) -> None:  # type: ignore[no-untyped-def]
    figures: list[Any] = []

    def chart(**kwargs: Any) -> Any:
        figures.append(sine_chart(**kwargs))
        return figures[-1]

    store = make_store({"foo": [chart, SINE[1]]}, md_config)
    first, second = store.chart_recipe("foo"), store.chart_recipe("foo")
    files = sorted(os.listdir(md_config.images_dir))
    assert len(files) == 2 and all(CHART_NAME.match(f) and len(f) == 53 for f in files)
    for name in files:
        assert (Path(md_config.images_dir) / name).read_bytes()[:8] == PNG_SIGNATURE
    assert first != second
    assert {first, second} == {f"![](images/{f})" for f in files}  # a figure with no title
    assert not any(plt.fignum_exists(fig.number) for fig in figures)


class Spy:
    """A module global stand-in that counts calls to one attribute."""

    def __init__(self, real: Any, attribute: str) -> None:
        self.real, self.attribute, self.calls = real, attribute, 0

    def __getattr__(self, name: str) -> Any:
        if name != self.attribute:
            return getattr(self.real, name)

        def counted(*args: Any) -> Any:
            self.calls += 1
            return getattr(self.real, name)(*args)

        return counted


def test_chart_recipe_without_a_figure(make_store, md_config, recipes_module, monkeypatch) -> None:  # type: ignore[no-untyped-def]
    close = Spy(plt, "close")
    monkeypatch.setattr(recipes_module, "plt", close)
    with pytest.raises(AttributeError, match="savefig") as caught:
        make_store({"foo": [lambda: None, {}]}, md_config).chart_recipe("foo")
    assert os.listdir(md_config.images_dir) == [] and close.calls == 0
    assert traceback_names(caught.value)[-1] == store_entry("chart_recipe")


def test_chart_recipe_without_images_dir(make_store, recipes_module, monkeypatch) -> None:  # type: ignore[no-untyped-def]
    import uuid

    draws = Spy(uuid, "uuid4")
    monkeypatch.setattr(recipes_module, "uuid", draws)
    figure = plt.figure()
    with pytest.raises(AttributeError, match="images_dir"):
        make_store({"foo": [lambda: figure, {}]}, config=object()).chart_recipe("foo")
    assert draws.calls == 0 and plt.fignum_exists(figure.number)
    plt.close(figure)


def test_chart_that_writes_nothing_gives_the_placeholder(make_store, md_config) -> None:  # type: ignore[no-untyped-def]
    from matplotlib.figure import Figure

    class Silent(Figure):
        def savefig(self, *args: Any, **kwargs: Any) -> None:
            pass

    store = make_store({"foo": [Silent, {}]}, md_config)
    assert store.chart_recipe("foo") == "<<Image Not Available>>"


def test_chart_into_missing_folder_leaves_figure_open(make_store, md_config, tmp_path) -> None:  # type: ignore[no-untyped-def]
    md_config.images_dir = str(tmp_path / "absent")
    figure = plt.figure()
    with pytest.raises(FileNotFoundError):
        make_store({"foo": [lambda: figure, {}]}, md_config).chart_recipe("foo")
    assert plt.fignum_exists(figure.number) and not (tmp_path / "absent").exists()
    plt.close(figure)


@pytest.mark.parametrize("images_dir", ["", "charts"])
def test_chart_into_a_relative_folder(make_store, md_config, tmp_path, monkeypatch, images_dir) -> None:  # type: ignore[no-untyped-def]
    monkeypatch.chdir(tmp_path)
    (tmp_path / "charts").mkdir()
    md_config.images_dir = images_dir
    md_config.output_path = str(tmp_path / "report.md")
    image = make_store({"foo": SINE}, md_config).chart_recipe("foo")
    (written,) = (tmp_path / images_dir).glob("chart_recipe_*.png")
    assert image == f"![]({os.path.relpath(written, tmp_path)})"


# --- plot lookup ------------------------------------------------------------


class ReadCounting:
    """A configuration object that counts how often the store reads it."""

    def __init__(self) -> None:
        self.reads = 0


@pytest.fixture
def lookup(make_store, recipes_module, monkeypatch, tmp_path):  # type: ignore[no-untyped-def]
    """(store, render recorder) with the working directory at tmp_path."""
    render = Recorder("rendered")
    monkeypatch.setattr(recipes_module, "image_path_to_template_var", render)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plots").mkdir()
    (tmp_path / "x").mkdir()
    (tmp_path / "plots" / "a.png").write_bytes(PNG_SIGNATURE)
    (tmp_path / "a.png").write_bytes(PNG_SIGNATURE)
    return make_store({}), render


@pytest.mark.parametrize(
    ("given", "absolute"),
    [
        ("plots/a.png", "{tmp}/plots/a.png"),
        ("x/../a.png", "{tmp}/a.png"),
        ("{tmp}/x/../a.png", "{tmp}/x/../a.png"),
        ("{tmp}//plots/a.png", "{tmp}//plots/a.png"),
        ("", "{tmp}"),
        ("plots", "{tmp}/plots"),
    ],
)
def test_lookup_of_an_existing_path(lookup, tmp_path, given, absolute) -> None:  # type: ignore[no-untyped-def]
    store, render = lookup
    tmp = os.getcwd()
    info, found = store._get_existing_plot_dict(given.format(tmp=tmp), "desc")
    path = absolute.format(tmp=tmp)
    assert found is True
    assert list(info.items()) == [("desc", "desc"), ("absolute_path", path), ("rendered_image", "rendered")]
    assert render.calls == [((path, store.config, 180), {})]


def test_lookup_of_a_missing_file(lookup) -> None:  # type: ignore[no-untyped-def]
    store, render = lookup
    counting = ReadCounting()

    class Watching(type(store)):  # type: ignore[misc]
        def __getattribute__(self, name: str) -> Any:
            if name == "config":
                counting.reads += 1
            return super().__getattribute__(name)

    desc = object()
    watched = Watching({}, counting, None)
    info, found = watched._get_existing_plot_dict("missing.png", desc)
    assert found is False
    assert list(info) == ["desc", "absolute_path", "rendered_image"]
    assert info["desc"] is desc and info["rendered_image"] == "<<Image Not Available>>"
    assert info["absolute_path"] == os.path.join(os.getcwd(), "missing.png")
    assert counting.reads == 0 and render.calls == []


@pytest.mark.parametrize("path", [None, 3])
def test_lookup_of_a_non_path(lookup, path) -> None:  # type: ignore[no-untyped-def]
    store, render = lookup
    with pytest.raises(TypeError) as caught:
        store._get_existing_plot_dict(path, "d")
    assert traceback_names(caught.value)[1] == store_entry("_get_existing_plot_dict")
