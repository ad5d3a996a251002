"""Shared helpers: fresh interpreters and copies of the installed package."""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]


def installed_package_dir() -> Path:
    """The folder of the varn_folivo package that the tests import."""
    spec = importlib.util.find_spec("varn_folivo")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


def run_python(
    code: str,
    cwd: Path,
    *,
    env: dict[str, str] | None = None,
    python_args: tuple[str, ...] = (),
    check: bool = True,
) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter; loading behaviour needs one each time.

    `cwd` must not be the repository root, whose source folder of the package
    (without its compiled modules) would shadow the installed one.
    """
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, *python_args, "-c", textwrap.dedent(code)],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"exit {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        )
    return result


def run_folivo(
    *args: str, cwd: Path, env: dict[str, str] | None = None, script: bool = False
) -> subprocess.CompletedProcess[str]:
    """The command line as users run it: `python -m varn_folivo`, or with
    `script` the installed `varn-folivo` script."""
    command = [str(Path(sys.executable).parent / "varn-folivo")] if script else [sys.executable, "-m", "varn_folivo"]
    return subprocess.run(
        [*command, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600
    )


def copy_package(destination: Path) -> Path:
    """Copies the installed package into `destination`; returns its folder."""
    target = destination / "varn_folivo"
    shutil.copytree(
        installed_package_dir(), target, ignore=shutil.ignore_patterns("__pycache__")
    )
    return target


@pytest.fixture
def workdir(tmp_path: Path) -> Path:
    """An empty working directory for a fresh interpreter."""
    path = tmp_path / "work"
    path.mkdir()
    return path


# --- the recipe store -------------------------------------------------------

os.environ.setdefault("MPLBACKEND", "Agg")


class RecordingLogger:
    """A logger that keeps what the store sends to `error`."""

    def __init__(self) -> None:
        self.errors: list[str] = []

    def error(self, message: str) -> None:
        self.errors.append(message)


@pytest.fixture
def recipes_module():  # type: ignore[no-untyped-def]
    import varn_folivo.utils.recipes as module

    return module


@pytest.fixture
def md_config(tmp_path: Path):  # type: ignore[no-untyped-def]
    from varn_folivo.base.enums import OutputType
    from varn_folivo.config import FolivoConfig

    images = tmp_path / "images"
    images.mkdir()
    return FolivoConfig(
        recipes={},
        images_dir=str(images),
        current_template_types=[OutputType.MD],
        output_path=str(tmp_path / "report.md"),
    )


@pytest.fixture
def make_store(recipes_module, md_config):  # type: ignore[no-untyped-def]
    """make_store(registry, config=md_config, logger=RecordingLogger())"""

    def make(registry, config=None, logger=None):  # type: ignore[no-untyped-def]
        return recipes_module.RecipesStore(
            registry, md_config if config is None else config, logger or RecordingLogger()
        )

    return make


def traceback_names(error: BaseException) -> list[str]:
    """The function names of an exception's traceback, outermost first."""
    import traceback

    return [entry.name for entry in traceback.extract_tb(error.__traceback__)]


def store_entry(method: str) -> str:
    return f"varn_folivo.utils.recipes.RecipesStore.{method}"
