"""The type stubs agree with the compiled modules and serve a type checker."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

USAGE = """
from typing import Any, Dict, Tuple
import logging

from varn_folivo import render
from varn_folivo.base.constants import FOLIVO_CUSTOM_FONTS_DIR, FOLIVO_DEFAULT_FONTS_DIR
from varn_folivo.config import FolivoConfig
from varn_folivo.utils.recipes import RecipesStore

fonts: str = FOLIVO_DEFAULT_FONTS_DIR + FOLIVO_CUSTOM_FONTS_DIR
config = FolivoConfig(recipes={}, images_dir="images")
store = RecipesStore({}, config, logging.getLogger("varn_folivo"))
text: Any = store.text_recipe("foo")
docx: bool = store.is_docx()
info, exists = store._get_existing_plot_dict("a.png", "", width=90.5)
where: str = info["absolute_path"]
unsized = store._get_existing_plot_dict("a.png", "", None)
path = render("report.md.j2", "out/report.md", {"foo": [print, {}]})
"""

WRONG = """
import logging
from varn_folivo.config import FolivoConfig
from varn_folivo.utils.recipes import RecipesStore
RecipesStore({}, None).text_recipe("foo", 1)
store = RecipesStore({}, FolivoConfig(recipes={}, images_dir="i"), logging.getLogger())
store.text_recipe(3)
store._get_existing_plot_dict("a.png", "", width="wide")
flag: str = store.is_docx()
"""


def mypy(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cwd / ".mypy_cache"), *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=600,
    )


def test_stubtest_finds_no_difference(workdir: Path) -> None:
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "varn_folivo.utils.recipes", "varn_folivo.base.constants"],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_type_check_of_a_user(workdir: Path) -> None:
    (workdir / "usage.py").write_text(USAGE)
    result = mypy("--strict", "usage.py", cwd=workdir)
    assert result.returncode == 0, result.stdout


def test_type_checker_sees_wrong_calls(workdir: Path) -> None:
    (workdir / "wrong.py").write_text(WRONG)
    result = mypy("wrong.py", cwd=workdir)
    assert 'Missing positional argument "logger"' in result.stdout
    assert 'Too many arguments for "text_recipe"' in result.stdout
    assert 'Argument 1 to "text_recipe" of "RecipesStore" has incompatible type "int"' in result.stdout
    assert 'Argument "width" to "_get_existing_plot_dict"' in result.stdout
    assert 'Incompatible types in assignment (expression has type "bool"' in result.stdout


def test_package_type_checks() -> None:
    from helpers import REPO

    result = mypy("python/varn_folivo", cwd=REPO)
    assert result.returncode == 0, result.stdout
