"""How the recipes module loads: its imports, a failing body and the retry."""

from __future__ import annotations

from pathlib import Path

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
