"""An embedding program that finalises Python and initialises it again."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import REPO, installed_package_dir


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The program of tests/embedding, built by CMake for this interpreter."""
    build = tmp_path_factory.mktemp("embedding")
    tools = Path(sys.executable).parent
    env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ.get('PATH', '')}")
    configure = [
        "cmake",
        "-S",
        str(REPO),
        "-B",
        str(build),
        "-G",
        "Ninja",
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DFOLIVO_EMBEDDING_TEST=ON",
    ]
    for command in (configure, ["cmake", "--build", str(build), "--target", "embedding_reinit"]):
        subprocess.run(command, check=True, env=env, capture_output=True, timeout=600)
    return build / "embedding_reinit"


def test_modules_work_after_python_is_initialised_again(embedding_program: Path, tmp_path: Path) -> None:
    site = str(installed_package_dir().parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([site, *sys.path[1:]]))
    result = subprocess.run(
        [str(embedding_program), "3"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["round ok"] * 3
