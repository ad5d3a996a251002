"""How the recipes module loads: its imports, a failing body and the retry."""

from __future__ import annotations

import functools
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

import pytest

from helpers import run_python


def test_missing_host_function_fails_the_import_until_it_exists(workdir: Path) -> None:
    out = run_python(
        """
        import sys, traceback, types
        import varn_folivo.utils
        fake = types.ModuleType("varn_folivo.utils.utils")
        fake.image_path_to_template_var = lambda *args: "image"
        sys.modules["varn_folivo.utils.utils"] = fake
        try:
            import varn_folivo.utils.recipes
        except ImportError as error:
            print(error)
            print([(e.name, e.filename) for e in traceback.extract_tb(error.__traceback__)][1:])
        assert "varn_folivo.utils.recipes" not in sys.modules
        fake.format_table = lambda *args, **kwargs: "table"
        import varn_folivo.utils.recipes as recipes
        assert recipes.format_table is fake.format_table
        assert recipes.image_path_to_template_var is fake.image_path_to_template_var
        print(list(vars(recipes))[-8:])
        """,
        workdir,
    ).stdout.splitlines()
    assert out == [
        "cannot import name format_table",
        "[('init varn_folivo.utils.recipes', 'varn_folivo/utils/recipes')]",
        "['os', 'uuid', 'plt', 'OutputType', 'image_path_to_template_var', 'format_table', 'RecipesStore', '__test__']",
    ]


def test_failing_import_inside_the_body(workdir: Path) -> None:
    out = run_python(
        """
        import builtins, sys, traceback
        sys.modules["matplotlib.pyplot"] = None   # an import that raises
        try:
            import varn_folivo.utils.recipes
        except ImportError as error:
            print(type(error).__name__, [e.name for e in traceback.extract_tb(error.__traceback__)][1:])
        del sys.modules["matplotlib.pyplot"]
        import varn_folivo.utils.recipes as recipes
        print(recipes.plt.__name__)
        """,
        workdir,
    ).stdout.splitlines()
    assert out == [
        "ModuleNotFoundError ['init varn_folivo.utils.recipes']",
        "matplotlib.pyplot",
    ]


def test_a_failed_exec_step_takes_back_its_sys_modules_entry(workdir: Path) -> None:
    # Driven through the loader, as importlib's callers may: nothing else
    # removes the entry the module made for itself.
    out = run_python(
        """
        import importlib.util, sys
        spec = importlib.util.find_spec("varn_folivo.utils.recipes")
        sys.modules["matplotlib.pyplot"] = None
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except ImportError:
            pass
        print("varn_folivo.utils.recipes" in sys.modules)
        del sys.modules["matplotlib.pyplot"]
        import varn_folivo.utils.recipes as recipes
        print(recipes.RecipesStore.__name__)
        """,
        workdir,
    ).stdout.splitlines()
    assert out == ["False", "RecipesStore"]


SWEEP = Path(__file__).with_name("allocation_sweep.py")


def sweep(*args: str, extra_env: dict[str, str] | None = None) -> dict[str, Any]:
    env = {**os.environ, "PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1", **(extra_env or {})}
    result = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", str(SWEEP), *args],
        cwd=SWEEP.parent,  # not the repository's root, whose package source would shadow the installed one
        env=env,
        capture_output=True,
        text=True,
        timeout=1800,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@functools.cache
def interpreter_survives_a_failed_class() -> bool:
    """CPython 3.13.0 does not: a dict that cannot grow while type() adds a
    class's descriptors is taken for one that did, and the heap is corrupt
    from there on (nothing of ours is loaded in this probe)."""
    with tempfile.TemporaryDirectory() as reports:
        # Under the sanitizers the probe's crash is expected: its report goes aside.
        options = os.environ.get("ASAN_OPTIONS", "") + f":log_path={reports}/probe"
        return not sweep("heap-type", extra_env={"ASAN_OPTIONS": options})["failed"]


def test_every_allocation_of_the_import_can_fail() -> None:
    if os.environ.get("FOLIVO_SANITIZED") and not interpreter_survives_a_failed_class():
        pytest.skip("this interpreter's own fault makes the sanitizers report")
    result = sweep("modules", "varn_folivo.utils.recipes", "varn_folivo.base.constants")
    assert result["tried"] > 100
    failed = {int(k): status for k, status in result["failed"].items()}
    if interpreter_survives_a_failed_class():
        assert failed == {}
    else:
        # Only the interpreter's own crash is let through, never a second
        # import that fails or a store that misbehaves (a positive status).
        assert all(status < 0 for status in failed.values()), failed
