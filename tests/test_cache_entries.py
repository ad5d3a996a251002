"""Cache entries are data: read back as they were written, checked, never run."""

from __future__ import annotations

import datetime
import os
import pickle
import re
import stat
from pathlib import Path
from typing import Any, Callable

import markupsafe
import numpy as np
import pandas as pd
import pytest

import varn_folivo
from varn_folivo.cache import cacheable
from varn_folivo.cache.entries import DamagedEntry, decode, encode

from helpers import run_folivo

KEY = "ab" * 32

FRAME = pd.DataFrame(
    {
        "count": pd.array([1, None, 3], dtype="Int64"),
        "amount": [1.5, np.nan, 1e-7],
        "name": ["Acme", None, "Zeta"],
        "day": pd.to_datetime(["2024-03-01", None, "2024-03-03T12:30"], format="ISO8601"),
        "date": [datetime.date(2024, 1, 1), datetime.date(2024, 2, 1), None],
        "kind": pd.Categorical(["a", "b", "a"]),
    },
    index=pd.Index(["x", "y", "z"], name="client"),
)


@pytest.mark.parametrize(
    "result",
    [
        "north: 100 <b>",
        markupsafe.Markup("**north**"),
        None,
        7,
        2.5,
        [1, "two", {"three": [3.0, None, True]}],
        FRAME,
        FRAME.set_index(["name", "day"]),
        pd.Series([1.0, np.nan], index=pd.date_range("2024-01-01", periods=2), name="total"),
    ],
    ids=["text", "markup", "none", "int", "float", "nested", "frame", "multiindex", "series"],
)
def test_a_result_comes_back_as_it_was_written(result: Any) -> None:
    entry = encode(result)
    assert entry is not None
    _, back = decode(entry.to_bytes(KEY), KEY)
    assert type(back) is type(result)
    if isinstance(result, pd.DataFrame):
        pd.testing.assert_frame_equal(back, result, check_exact=True)
    elif isinstance(result, pd.Series):
        pd.testing.assert_series_equal(back, result, check_exact=True, check_freq=False)
    else:
        assert back == result


@pytest.mark.parametrize(
    "result",
    [
        (1, 2),
        np.float64(1.5),
        {1: "a"},
        pd.DataFrame({"mixed": [1, "a"]}),
        pd.DataFrame({"a": [1.0]}).style.format("{:.1%}"),
    ],
    ids=["tuple", "numpy-float", "int-keys", "mixed-column", "styler"],
)
def test_what_would_not_come_back_the_same_is_kept_in_memory_only(result: Any) -> None:
    assert encode(result) is None


def flipped(data: bytes) -> bytes:
    return data[:-1] + bytes([data[-1] ^ 0x01])


@pytest.mark.parametrize(
    ("change", "reason"),
    [
        (lambda data: b"\x80\x04garbage", "it has no header"),
        (lambda data: data[: len(data) // 2], "it holds"),
        (flipped, "its checksum does not match"),
        (lambda data: data.replace(KEY.encode(), b"cd" * 32), "it is the entry of another key"),
    ],
    ids=["not-an-entry", "truncated", "flipped", "other-key"],
)
def test_a_damaged_entry_is_refused(change: Callable[[bytes], bytes], reason: str) -> None:
    data = encode(FRAME).to_bytes(KEY)  # type: ignore[union-attr]
    with pytest.raises(DamagedEntry, match=reason):
        decode(change(data), KEY)


RECIPES = """
import datetime
import matplotlib.pyplot as plt
import pandas as pd
from varn_folivo.cache import cacheable

def counted(name):
    with open("runs.log", "a") as log:
        log.write(name + "\\n")

@cacheable
def sales():
    counted("sales")
    return pd.DataFrame({"day": pd.to_datetime(["2024-03-01", None]), "amount": [10.5, None]})

@cacheable
def trend():
    counted("trend")
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    axes.set_title("Trend")
    return figure

@cacheable
def total():
    counted("total")
    return 31

@cacheable
def note():
    counted("note")
    return "north: 100"

recipes = {"sales": [sales, {}], "trend": [trend, {}], "total": [total, {}], "note": [note, {}]}
"""

TEMPLATE = """{{ recipes.table_recipe('sales') }}
{{ recipes.chart_recipe('trend') }}
{{ recipes.text_recipe('total') + 1 }} {{ recipes.text_recipe('note') }}
"""


class RunsACommand:
    """Unpickled, it would run a command: what an attacker writes into a shared cache."""

    def __init__(self, marker: Path) -> None:
        self.marker = marker

    def __reduce__(self) -> tuple[Any, ...]:
        return os.system, (f"touch {self.marker}",)


def render(project: Path) -> tuple[str, bytes, list[str], str]:
    """The document, its chart, the recipes that ran, and the warnings."""
    result = run_folivo("t.md", "out.md", "--recipes", "recipes.py", "--cache", "cache", cwd=project)
    assert result.returncode == 0, result.stderr
    log = project / "runs.log"
    runs = sorted(log.read_text().split()) if log.exists() else []
    log.unlink(missing_ok=True)
    (chart,) = (project / "out_files").glob("*.png")
    return (project / "out.md").read_text(), chart.read_bytes(), runs, result.stderr


@pytest.mark.parametrize("attack", ["pickle", "flipped", "truncated", "another-key"])
def test_a_cache_folder_an_attacker_rewrote_runs_nothing_and_renders_right(workdir: Path, attack: str) -> None:
    (workdir / "recipes.py").write_text(RECIPES)
    (workdir / "t.md").write_text(TEMPLATE)
    text, chart, runs, _ = render(workdir)
    assert runs == ["note", "sales", "total", "trend"] and "32 north: 100" in text
    entries = sorted((workdir / "cache").rglob("*.entry"))
    contents = [entry.read_bytes() for entry in entries]
    marker = workdir / "pwned"
    for index, entry in enumerate(entries):
        if attack == "pickle":
            entry.write_bytes(pickle.dumps(RunsACommand(marker)))
        elif attack == "flipped":
            entry.write_bytes(flipped(contents[index]))
        elif attack == "truncated":
            entry.write_bytes(contents[index][:-100])
        else:
            entry.write_bytes(contents[(index + 1) % len(entries)])
    again, chart_again, runs, stderr = render(workdir)
    assert not marker.exists()
    assert (again, chart_again, runs) == (text, chart, ["note", "sales", "total", "trend"])
    warned = re.findall(r"cache entry (\S+) of recipe '(\w+)' is discarded and computed again", stderr)
    assert sorted(warned) == sorted(
        (str(entry.relative_to(workdir)), name) for entry, name in zip(entries, _names(contents))
    )
    # The entries computed again are sound: the next render reads them all, silently.
    assert render(workdir)[1:] == (chart, [], "")


def _names(contents: list[bytes]) -> list[str]:
    """The recipe each entry was written for, from what it holds."""
    names = []
    for data in contents:
        header = data.partition(b"\n")[0].decode()
        kind = re.search(r'"kind": "(\w+)"', header).group(1)  # type: ignore[union-attr]
        names.append({"table": "sales", "chart": "trend", "json": "total", "text": "note"}[kind])
    return names


def test_a_cache_folder_it_makes_is_its_users_alone(tmp_path: Path) -> None:
    (tmp_path / "t.md").write_text("{{ recipes.text_recipe('n') }}\n")
    recipes = {"n": [cacheable(lambda: "north"), {}]}
    (tmp_path / "shared").mkdir(mode=0o755)
    os.chmod(tmp_path / "shared", 0o755)
    for folder in (tmp_path / "made" / "cache", tmp_path / "shared"):
        varn_folivo.render(tmp_path / "t.md", tmp_path / "o.md", recipes, cache=folder)
        (entry,) = folder.rglob("*.entry")
        assert stat.S_IMODE(entry.stat().st_mode) == 0o600
        assert stat.S_IMODE(entry.parent.stat().st_mode) == 0o700
        assert all(stat.S_IMODE(lock.stat().st_mode) == 0o600 for lock in folder.rglob("*.lock"))
    assert stat.S_IMODE((tmp_path / "made" / "cache").stat().st_mode) == 0o700
    assert stat.S_IMODE((tmp_path / "shared").stat().st_mode) == 0o755  # the user's own folder, as it was
