"""What many tests share: running the command line and fresh interpreters as
users do, copies of the installed package, a logger that keeps what it gets,
and reading documents back."""

from __future__ import annotations

import importlib.util
import os
import pty
import select
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
# LibreOffice is no code of ours; under the sanitizers' preloaded runtime it is
# only slow and noisy, so the conversions run in the ordinary suite.
converts = pytest.mark.skipif(bool(os.environ.get("FOLIVO_SANITIZED")), reason="LibreOffice under the sanitizers")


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
        raise AssertionError(f"exit {result.returncode}\n--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}")
    return result


def run_folivo(
    *args: str, cwd: Path, env: dict[str, str] | None = None, script: bool = False
) -> subprocess.CompletedProcess[str]:
    """The command line as users run it: `python -m varn_folivo`, or with
    `script` the installed `varn-folivo` script."""
    command = [str(Path(sys.executable).parent / "varn-folivo")] if script else [sys.executable, "-m", "varn_folivo"]
    return subprocess.run([*command, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def copy_package(destination: Path) -> Path:
    """Copies the installed package into `destination`; returns its folder."""
    target = destination / "varn_folivo"
    shutil.copytree(installed_package_dir(), target, ignore=shutil.ignore_patterns("__pycache__"))
    return target


class RecordingLogger:
    """A logger that keeps what the store sends to `error`."""

    def __init__(self) -> None:
        self.errors: list[str] = []

    def error(self, message: str) -> None:
        self.errors.append(message)


def traceback_names(error: BaseException) -> list[str]:
    """The function names of an exception's traceback, outermost first."""
    import traceback

    return [entry.name for entry in traceback.extract_tb(error.__traceback__)]


def store_entry(method: str) -> str:
    return f"varn_folivo.utils.recipes.RecipesStore.{method}"


def run_in_terminal(args: list[str], cwd: Path) -> tuple[int, str, str]:
    """Runs the command line with stderr on a pseudo-terminal; returns (status, stdout, terminal)."""
    controller, terminal = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, "-m", "varn_folivo", *args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=terminal,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    os.close(terminal)
    seen = b""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        ready, _, _ = select.select([controller], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(controller, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        elif process.poll() is not None:
            break
    os.close(controller)
    stdout = process.stdout.read() if process.stdout else ""
    return process.wait(timeout=60), stdout, seen.decode(errors="replace")


def pdf_pages(path: Path) -> list[str]:
    text = subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True, check=True).stdout
    return text.split("\f")


def pandoc_json(path: Path, reader: str = "markdown") -> dict:
    """The document at `path` as pandoc's reader `reader` makes it: its JSON tree."""
    import json

    done = subprocess.run(
        ["pandoc", "-f", reader, "-t", "json", str(path)], check=True, capture_output=True, text=True, timeout=120
    )
    return json.loads(done.stdout)
