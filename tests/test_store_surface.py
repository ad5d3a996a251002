"""RecipesStore's class surface: argument binding and introspection."""

from __future__ import annotations

import ctypes
import inspect
import pickle
from pathlib import Path

import pytest

from helpers import run_python, store_entry, traceback_names

METHODS = [
    "__init__",
    "is_docx",
    "_run_recipe_by_name",
    "text_recipe",
    "table_recipe",
    "chart_recipe",
    "_get_existing_plot_dict",
]


@pytest.fixture
def store(make_store):  # type: ignore[no-untyped-def]
    return make_store({"foo": [lambda: "ok", {}]})


@pytest.mark.parametrize(
    ("call", "method", "message"),
    [
        ("S()", "__init__", "__init__() takes exactly 4 positional arguments (1 given)"),
        ("S(1, 2)", "__init__", "__init__() takes exactly 4 positional arguments (3 given)"),
        ("S(1, 2, 3, 4)", "__init__", "__init__() takes exactly 4 positional arguments (5 given)"),
        ("S(1, logger=3, x=1)", "__init__", "__init__() takes exactly 4 positional arguments (2 given)"),
        ("S(1, 2, 3, x=4)", "__init__", "__init__() got an unexpected keyword argument 'x'"),
        ("s.is_docx(1)", "is_docx", "is_docx() takes exactly 1 positional argument (2 given)"),
        ("S.is_docx()", "is_docx", "is_docx() takes exactly 1 positional argument (0 given)"),
        ("s.text_recipe()", "text_recipe", "text_recipe() takes exactly 2 positional arguments (1 given)"),
        ("s.text_recipe('a', 'b')", "text_recipe", "text_recipe() takes exactly 2 positional arguments (3 given)"),
        ("s.text_recipe(nmae='foo')", "text_recipe", "text_recipe() takes exactly 2 positional arguments (1 given)"),
        (
            "s.text_recipe('foo', name='foo')",
            "text_recipe",
            "text_recipe() got multiple values for keyword argument 'name'",
        ),
        ("s.text_recipe(name='foo', x=1)", "text_recipe", "text_recipe() got an unexpected keyword argument 'x'"),
        ("s.table_recipe(x=1, name='foo')", "table_recipe", "table_recipe() got an unexpected keyword argument 'x'"),
        ("S.chart_recipe(name='foo')", "chart_recipe", "chart_recipe() takes exactly 2 positional arguments (0 given)"),
        (
            "s._run_recipe_by_name(**{})",
            "_run_recipe_by_name",
            "_run_recipe_by_name() takes exactly 2 positional arguments (1 given)",
        ),
        (
            "s._get_existing_plot_dict('p')",
            "_get_existing_plot_dict",
            "_get_existing_plot_dict() takes at least 3 positional arguments (2 given)",
        ),
        (
            "s._get_existing_plot_dict(1, 2, 3, 4, 5)",
            "_get_existing_plot_dict",
            "_get_existing_plot_dict() takes at most 4 positional arguments (6 given)",
        ),
        (
            "s._get_existing_plot_dict('p', width=1)",
            "_get_existing_plot_dict",
            "_get_existing_plot_dict() takes at least 3 positional arguments (2 given)",
        ),
        (
            "s._get_existing_plot_dict('p', 'd', 1, path='p')",
            "_get_existing_plot_dict",
            "_get_existing_plot_dict() got multiple values for keyword argument 'path'",
        ),
    ],
)
def test_wrong_calls(store, recipes_module, call: str, method: str, message: str) -> None:  # type: ignore[no-untyped-def]
    namespace = {"s": store, "S": recipes_module.RecipesStore}
    with pytest.raises(TypeError) as caught:
        eval(call, namespace)
    assert str(caught.value) == message
    assert traceback_names(caught.value)[-1] == store_entry(method)


def test_non_str_keyword_from_native_caller(store, recipes_module) -> None:  # type: ignore[no-untyped-def]
    # Python code cannot pass a non-str keyword name; a native caller can.
    # (PyObject_VectorcallMethod is exported by every supported interpreter;
    # PyObject_Vectorcall is inline on 3.10.)
    call_method = ctypes.pythonapi.PyObject_VectorcallMethod
    call_method.restype = ctypes.py_object
    call_method.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    args = (ctypes.py_object * 3)(store, "foo", 1)
    with pytest.raises(TypeError, match=r"^text_recipe\(\) keywords must be strings$"):
        call_method("text_recipe", args, 2, (1,))


class SpelledAlike(str):
    """A key equal to a parameter's name as text, but a distinct dict key."""

    def __hash__(self) -> int:
        return super().__hash__() + 1

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and str.__eq__(self, other)


@pytest.mark.parametrize(
    ("call", "method", "parameter"),
    [
        ("S.is_docx(**{'self': s, K('self'): 5})", "is_docx", "self"),
        ("s.text_recipe(**{'name': 'foo', K('name'): 'bar'})", "text_recipe", "name"),
        ("s._get_existing_plot_dict('p', 'd', **{'width': 1, K('width'): 2})", "_get_existing_plot_dict", "width"),
    ],
)
def test_second_key_spelling_a_parameter(store, recipes_module, call: str, method: str, parameter: str) -> None:  # type: ignore[no-untyped-def]
    namespace = {"s": store, "S": recipes_module.RecipesStore, "K": SpelledAlike}
    with pytest.raises(TypeError) as caught:
        eval(call, namespace)
    assert str(caught.value) == f"{method}() got multiple values for keyword argument '{parameter}'"


def test_keyword_and_class_calls(store, recipes_module, tmp_path: Path) -> None:  # type: ignore[no-untyped-def]
    S = recipes_module.RecipesStore
    assert S.is_docx(self=store) is False
    assert S.text_recipe(store, name="foo") == "ok"
    assert S.text_recipe(name="foo", self=store) == "ok"
    seen = []
    recipes_module_image = recipes_module.image_path_to_template_var
    try:
        recipes_module.image_path_to_template_var = lambda *args: seen.append(args) or "img"
        store._get_existing_plot_dict(str(tmp_path), "d")
        store._get_existing_plot_dict(str(tmp_path), "d", 90)
        store._get_existing_plot_dict(str(tmp_path), desc="d", width=None)
        store._get_existing_plot_dict(width=7, desc="d", path=str(tmp_path))
    finally:
        recipes_module.image_path_to_template_var = recipes_module_image
    widths = [args[2] for args in seen]
    assert widths == [180, 90, None, 7]
    assert widths[0] is S._get_existing_plot_dict.__defaults__[0]


def test_binding_as_methods(store, recipes_module) -> None:  # type: ignore[no-untyped-def]
    S = recipes_module.RecipesStore
    bound = store.text_recipe
    assert inspect.ismethod(bound) and bound.__self__ is store and bound.__func__ is S.text_recipe
    assert S.__dict__["text_recipe"].__get__(None, S) is S.text_recipe
    assert S.__mro__ == (S, object) and type(S) is type and S.__doc__ is None
    assert [name for name in S.__dict__ if not name.startswith("__") or name == "__init__"] == METHODS
    assert store.__dict__ == {"recipes": store.recipes, "logger": store.logger, "config": store.config}


def test_introspection(recipes_module) -> None:  # type: ignore[no-untyped-def]
    S = recipes_module.RecipesStore
    for name in METHODS:
        function = S.__dict__[name]
        assert function.__name__ == name
        assert function.__qualname__ == f"RecipesStore.{name}"
        assert function.__module__ == "varn_folivo.utils.recipes"
        assert function.__globals__ is vars(recipes_module)
        assert repr(function).startswith(f"<function RecipesStore.{name} at 0x")
        assert pickle.loads(pickle.dumps(function)) is function
        params = inspect.signature(function).parameters.values()
        assert {p.kind for p in params} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
        if name != "_get_existing_plot_dict":
            assert function.__defaults__ is None
    assert S.__init__.__doc__ is None and S.is_docx.__doc__ is None
    assert str(inspect.signature(S.__init__)) == "(self, recipes, config, logger)"
    lookup = S._get_existing_plot_dict
    assert lookup.__defaults__ == (180,) and lookup.__defaults__ is lookup.__defaults__
    assert str(inspect.signature(lookup)) == "(self, path, desc, width=180)"


@pytest.mark.parametrize(
    ("method", "first_line", "contains"),
    [
        (
            "_run_recipe_by_name",
            "Get recipe from recipes dict using name and execute with given kwargs.",
            ":return: objects expected to return from the recipe",
        ),
        ("text_recipe", "Run custom text recipe.", "{{ recipes.text_recipe('foo') }}"),
        ("table_recipe", "Run custom table recipe.", "{{p recipes.table_recipe('foo') }}"),
        ("chart_recipe", "Run custom chart recipe.", "dict(start=0.0, stop=2.0, interval=0.01)"),
        (
            "_get_existing_plot_dict",
            "Lookup plot based on absolute path, return tuple: dict",
            ":param desc: str: text description of the plot",
        ),
    ],
)
def test_docstrings_in_raw_form(recipes_module, method: str, first_line: str, contains: str) -> None:  # type: ignore[no-untyped-def]
    doc = getattr(recipes_module.RecipesStore, method).__doc__
    lines = doc.split("\n")
    assert lines[0] == first_line
    assert contains in doc
    assert lines[-1] == " " * 8
    assert all(line.startswith(" " * 8) for line in lines[1:] if line)


def test_same_module_and_class_on_reimport(tmp_path: Path) -> None:
    run_python(
        """
        import importlib, sys
        import varn_folivo.utils.recipes as first
        store_class = first.RecipesStore
        assert importlib.reload(first) is first
        del sys.modules["varn_folivo.utils.recipes"]
        import varn_folivo.utils.recipes as again
        assert again is first and again.RecipesStore is store_class
        import matplotlib.pyplot, os, uuid
        from varn_folivo.base.enums import OutputType
        assert (first.os, first.uuid, first.plt, first.OutputType) == (os, uuid, matplotlib.pyplot, OutputType)
        assert first.__builtins__ is __import__("builtins") and first.__test__ == {}
        """,
        tmp_path,
    )
