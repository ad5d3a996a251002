"""The font directory constants and how their module loads."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import REPO, copy_package, installed_package_dir, run_python

MODULE = "varn_folivo.base.constants"


def test_values_are_fixed_at_first_import(workdir: Path, tmp_path: Path) -> None:
    other = tmp_path / "elsewhere"
    other.mkdir()
    out = run_python(
        f"""
        import importlib, os, sys
        import {MODULE} as c
        first = (c.FOLIVO_DEFAULT_FONTS_DIR, c.FOLIVO_CUSTOM_FONTS_DIR)
        print(first[0]); print(first[1]); print(list(vars(c)))
        os.environ["HOME"] = "/somewhere/else"
        os.chdir({str(other)!r})
        import {MODULE} as again
        reloaded = importlib.reload(c)
        del sys.modules["{MODULE}"]
        import {MODULE} as fresh
        for m in (again, reloaded, fresh):
            assert m is c
            assert (m.FOLIVO_DEFAULT_FONTS_DIR, m.FOLIVO_CUSTOM_FONTS_DIR) == first
        assert c.__test__ == {{}} and c.__doc__ is None and not hasattr(c, "__path__")
        """,
        workdir,
        env={"HOME": "/home/user"},
    ).stdout.splitlines()
    package = os.path.realpath(installed_package_dir())
    assert out[0] == os.path.join(package, "fonts")
    assert out[1] == "/home/user/.varn_folivo/fonts"
    assert out[2] == (
        "['__name__', '__doc__', '__package__', '__loader__', '__spec__', '__file__', "
        "'__builtins__', 'os', 'FOLIVO_DEFAULT_FONTS_DIR', 'FOLIVO_CUSTOM_FONTS_DIR', "
        "'__test__']"
    )


@pytest.mark.parametrize(
    ("home", "expected"),
    [
        ("/home/user/", "/home/user/.varn_folivo/fonts"),
        ("/", "/.varn_folivo/fonts"),
        ("/home/user/../other", "/home/user/../other/.varn_folivo/fonts"),
    ],
)
def test_custom_dir_keeps_home_as_given(workdir: Path, home: str, expected: str) -> None:
    out = run_python(f"import {MODULE} as c; print(c.FOLIVO_CUSTOM_FONTS_DIR)", workdir, env={"HOME": home})
    assert out.stdout.strip() == expected


def _default_dir_from(site: Path, cwd: Path) -> str:
    out = run_python(
        f"import {MODULE} as c; print(c.FOLIVO_DEFAULT_FONTS_DIR)",
        cwd,
        env={"PYTHONPATH": str(site)},
    )
    return out.stdout.strip()


def test_package_reached_through_a_link(tmp_path: Path, workdir: Path) -> None:
    real = copy_package(tmp_path / "pkgs")
    site = tmp_path / "site"
    site.mkdir()
    (site / "varn_folivo").symlink_to(real)
    expected = os.path.join(os.path.realpath(real), "fonts")
    assert _default_dir_from(site, workdir) == expected


def test_only_base_is_a_link(tmp_path: Path, workdir: Path) -> None:
    site = tmp_path / "site"
    package = copy_package(site)
    shared = tmp_path / "srv" / "shared"
    shared.mkdir(parents=True)
    shutil.move(str(package / "base"), str(shared / "base"))
    (package / "base").symlink_to(shared / "base")
    expected = os.path.join(os.path.realpath(shared), "fonts")
    assert _default_dir_from(site, workdir) == expected


def test_failing_body_reports_and_retries(workdir: Path) -> None:
    out = run_python(
        f"""
        import os, sys, traceback
        original = os.path.expanduser
        seen = []
        def broken(path):
            seen.append(sys.modules["{MODULE}"])
            raise OSError("no home directory")
        os.path.expanduser = broken
        try:
            import {MODULE}
        except OSError as error:
            entries = traceback.extract_tb(error.__traceback__)
            print([(e.name, e.filename) for e in entries][1:])
        assert "{MODULE}" not in sys.modules
        os.path.expanduser = original
        import {MODULE} as c
        assert c is not seen[0]
        print(c.FOLIVO_CUSTOM_FONTS_DIR)
        """,
        workdir,
        env={"HOME": "/home/user"},
    ).stdout.splitlines()
    assert out == [
        "[('init varn_folivo.base.constants', 'varn_folivo/base/constants'), ('broken', '<string>')]",
        "/home/user/.varn_folivo/fonts",
    ]


# A legacy (shared-GIL) sub-interpreter, the kind that may load a module of
# ours at all; an isolated one refuses every module without per-interpreter
# support before our frame is reached. 3.13 returns the failure of
# run_string instead of raising it.
if sys.version_info >= (3, 13):
    SECOND_INTERPRETER = """
        import _interpreters as interpreters
        other = interpreters.create("legacy")
        import {module}
        failure = interpreters.run_string(other, "import {module}")
        print(f"<class '{{failure.type.__name__}}'>: {{failure.msg}}")
        """
else:
    SECOND_INTERPRETER = """
        import sys
        import _xxsubinterpreters as interpreters
        other = interpreters.create(**({{"isolated": False}} if sys.version_info >= (3, 12) else {{}}))
        import {module}
        try:
            interpreters.run_string(other, "import {module}")
        except interpreters.RunFailedError as error:
            print(error)
        """


def test_second_interpreter_is_refused(workdir: Path) -> None:
    out = run_python(SECOND_INTERPRETER.format(module=MODULE), workdir)
    assert out.stdout.strip() == (
        "<class 'ImportError'>: Interpreter change detected - "
        "this module can only be loaded into one interpreter per process."
    )


def _build_constants(build_dir: Path, declared: str) -> Path:
    """Builds the constants module alone, declaring another Python version."""
    tools = Path(sys.executable).parent
    env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ.get('PATH', '')}")
    configure = [
        "cmake",
        "-S",
        str(REPO),
        "-B",
        str(build_dir),
        "-G",
        "Ninja",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DFOLIVO_DECLARED_PYTHON_VERSION={declared}",
    ]
    for command in (configure, ["cmake", "--build", str(build_dir), "--target", "constants"]):
        subprocess.run(command, check=True, env=env, capture_output=True, timeout=600)
    (built,) = build_dir.glob("constants*.so")
    return built


@pytest.fixture(scope="module")
def mismatched_site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A copy of the package whose constants module declares Python 3.6, which no supported interpreter is."""
    root = tmp_path_factory.mktemp("declared")
    site = root / "site"
    package = copy_package(site)
    built = _build_constants(root / "build", "3.6")
    (installed,) = (package / "base").glob("constants*.so")
    shutil.copy2(built, installed)
    return site


def test_version_mismatch_warns(mismatched_site: Path, workdir: Path) -> None:
    code = f"import {MODULE} as c; print(c.FOLIVO_CUSTOM_FONTS_DIR)"
    env = {"PYTHONPATH": str(mismatched_site), "HOME": "/h"}
    running = f"{sys.version_info.major}.{sys.version_info.minor}"
    message = f"compiletime version 3.6 of module '{MODULE}' does not match runtime version {running}"
    warned = run_python(code, workdir, env=env, python_args=("-W", "always"))
    assert f"RuntimeWarning: {message}" in warned.stderr
    assert warned.stdout.strip() == "/h/.varn_folivo/fonts"

    failed = run_python(code, workdir, env=env, python_args=("-W", "error"), check=False)
    assert failed.returncode == 1
    assert failed.stderr.strip().splitlines()[-1] == f"RuntimeWarning: {message}"


def test_matching_version_does_not_warn(workdir: Path) -> None:
    result = run_python(f"import {MODULE}", workdir, python_args=("-W", "error"))
    assert result.stderr == ""


def test_exec_step_refuses_another_module_object(workdir: Path) -> None:
    out = run_python(
        f"""
        import ctypes, types
        import {MODULE} as c
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(c)
        api.PyModule_ExecDef(c, definition)  # the same module: nothing happens
        try:
            api.PyModule_ExecDef(types.ModuleType("other"), definition)
        except RuntimeError as error:
            print(error)
        """,
        workdir,
    )
    assert out.stdout.strip() == ("Module 'constants' has already been imported. Re-initialisation is not supported.")
