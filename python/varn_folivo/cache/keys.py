"""What a cacheable recipe's result depends on, as bytes that feed its key.

    fingerprint(recipe)          # bytes; Unkeyable names the part that cannot be keyed
    fingerprint(value, "keyword value 'month'")

Values are pickled with cloudpickle, and the user's own code by value
wherever it is (functions and classes outside the standard library and the
installed packages): a function's code with its nested code objects, its
closure cells, defaults and the values of the module-level names its code
reads; a ``functools.partial``'s function, arguments and keywords; a
callable object's class and attributes; what a wrapper (``functools.cache``,
``lru_cache``, ``functools.wraps``) wraps, through ``__wrapped__``. A module
of the user's (a helper beside the recipes file) counts by its source, and
the attributes of it that a function's code names by value, however it is
reached (``import helper; helper.RATE``). Code of installed packages counts
by name and the package's version. These bytes only feed a hash: nothing is
ever unpickled from them.

A value that cannot be pickled (a connection, a lock, an open file) or
whose pickle changes from one call to the next is no part of a key:
Unkeyable says which part it is.
"""

from __future__ import annotations

import functools
import importlib.metadata
import io
import os
import site
import sys
import sysconfig
import types
from typing import Any, Iterator, List, Mapping, Optional, Set, Tuple

import cloudpickle

from varn_folivo.cache.digests import file_digest

#: The members of a class that say nothing about its behaviour, or cannot be pickled.
_CLASS_NOISE = frozenset({"__dict__", "__weakref__", "_abc_impl"})


class _Stands(tuple):  # type: ignore[type-arg]
    """What stands in a key for a value pickle would not give the same each time:
    a tuple of its own type, which no value of the user's can be."""


#: Stands for a closure cell that holds nothing yet.
_EMPTY_CELL = _Stands(("empty closure cell",))


class Unkeyable(Exception):
    """A part of a recipe or of its call that cannot be part of a key; the message names it."""


def fingerprint(value: Any, part: str = "") -> bytes:
    """The bytes of `value` (a recipe, or a keyword value named `part`) for a key.

    Pickled twice: a value whose bytes differ between the two is not data.
    """
    try:
        value = _ordered(value)
        first, second = _dumps(value), _dumps(value)
    except Exception as error:
        raise Unkeyable(_culprit(value, part, error)) from None
    if first != second:
        raise Unkeyable(f"{part or 'the recipe'} ({type(value).__name__}) changes each time it is pickled")
    return first


def _dumps(value: Any) -> bytes:
    """The pickle of `value`, then the versions of the installed packages whose code it names."""
    buffer = io.BytesIO()
    pickler = _KeyPickler(buffer, protocol=5)
    pickler.dump(value)
    packages = sorted(pickler.packages)
    buffer.write(repr([(name, package_version(name)) for name in packages]).encode("utf-8"))
    return buffer.getvalue()


class _KeyPickler(cloudpickle.Pickler):  # type: ignore[misc]
    """cloudpickle, with the user's functions, classes and modules always by
    value (modules by source), code objects without their file and line
    numbers (moving a recipe does not change what it computes), and the
    installed packages named noted for their versions."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.packages: Set[str] = set()

    def reducer_override(self, obj: Any) -> Any:
        # Markers are builtins (tuple), so that nothing here needs to be found by name.
        if isinstance(obj, types.CodeType):
            return tuple, (_code_fields(obj),)
        if isinstance(obj, types.ModuleType):
            if _is_users_module(obj):
                return tuple, (("module", obj.__name__, _module_source(obj)),)
            self._named(obj.__name__)
        elif isinstance(obj, (type, types.FunctionType)):
            if not _is_users(obj):
                self._named(getattr(obj, "__module__", None))
            elif isinstance(obj, type):
                # The class is remembered before its members are written: methods may name it.
                return tuple, (("class", obj.__module__, obj.__qualname__, obj.__bases__, type(obj)),), _members(obj)
            else:
                return tuple, (("function", obj.__module__, obj.__qualname__),), _function_state(obj)
        elif isinstance(obj, types.BuiltinFunctionType):
            self._named(getattr(obj, "__module__", None))
        else:
            wrapped = _wrapped(obj)
            if wrapped is not None:
                return tuple, (("wrapper", type(obj).__module__, type(obj).__qualname__, wrapped),)
        return super().reducer_override(obj)

    def _named(self, module: Optional[str]) -> None:
        """Notes the installed package of code pickled by name: its version is part of the key."""
        top = (module or "").partition(".")[0]
        if top and top not in sys.stdlib_module_names and top not in sys.builtin_module_names:
            self.packages.add(top)


@functools.lru_cache(maxsize=None)
def package_version(name: str) -> str:
    """The version of an installed package, by its import name; "unknown" when it says none."""
    version = getattr(sys.modules.get(name), "__version__", None)
    if isinstance(version, str):
        return version
    try:
        return importlib.metadata.version(name)
    except Exception:
        return "unknown"


def _wrapped(obj: Any) -> Any:
    """What a wrapper object of the user's code (``functools.cache``, ``lru_cache``) wraps, or None."""
    if not callable(obj) or isinstance(obj, (types.MethodType, types.BuiltinFunctionType)):
        return None
    try:
        wrapped = vars(obj).get("__wrapped__")
    except TypeError:  # no __dict__
        return None
    return wrapped if wrapped is not None and _is_users(wrapped) else None


def _module_source(module: types.ModuleType) -> str:
    path = getattr(module, "__file__", None)
    return file_digest(path) if isinstance(path, str) else "no source"


def _code_fields(code: types.CodeType) -> Tuple[Any, ...]:
    consts = tuple(
        _Stands(("frozenset", *sorted(map(repr, const)))) if isinstance(const, frozenset) else const
        for const in code.co_consts
    )  # a frozenset's order changes with the hash seed; its items are constants
    return (
        "code",
        code.co_code,
        consts,
        code.co_names,
        code.co_varnames,
        code.co_freevars,
        code.co_cellvars,
        code.co_argcount,
        code.co_posonlyargcount,
        code.co_kwonlyargcount,
        code.co_flags,
        getattr(code, "co_qualname", code.co_name),
        getattr(code, "co_exceptiontable", b""),
    )


def _global_names(code: types.CodeType) -> Iterator[str]:
    yield from code.co_names
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            yield from _global_names(const)


def _function_state(function: types.FunctionType) -> Any:
    namespace = function.__globals__
    named = set(_global_names(function.__code__))
    names = sorted(name for name in named if name in namespace)
    return _ordered(
        (
            function.__code__,
            function.__defaults__,
            function.__kwdefaults__,
            tuple(_cell_contents(cell) for cell in function.__closure__ or ()),
            [(name, namespace[name]) for name in names],
            _reached_modules(namespace, named),
            sorted(function.__dict__.items()),
        )
    )


def _reached_modules(namespace: Mapping[str, Any], named: Set[str]) -> List[Tuple[str, Any]]:
    """The user's modules the code reaches, through its module-level names or an import in
    the code itself, with the attributes of them it names (``helper.RATE``) as they are now:
    a module's source says what it held when it was read, not what it holds."""
    found: List[Tuple[str, Any]] = []
    seen: Set[int] = set()

    def walk(module: types.ModuleType, dotted: str) -> None:
        if id(module) in seen:
            return
        seen.add(id(module))
        members = vars(module)
        for name in sorted(named & members.keys()):
            value = members[name]
            found.append((f"{dotted}.{name}", value))
            if isinstance(value, types.ModuleType) and _is_users_module(value):
                walk(value, f"{dotted}.{name}")

    for name in sorted(named):
        imported = name not in namespace  # ``import helper`` inside the function: a name of sys.modules
        value = sys.modules.get(name) if imported else namespace[name]
        if isinstance(value, types.ModuleType) and _is_users_module(value):
            if imported:
                found.append((f"import {name}", value))
            walk(value, name)
    return found


def _ordered(value: Any) -> Any:
    """`value` with its sets (also inside lists, tuples and dicts) as sorted lists:
    the order of a set of texts changes with the hash seed, from one process to the next."""
    kind = type(value)
    if kind is set or kind is frozenset:
        return _Stands((kind.__name__, *sorted(map(_ordered, value), key=repr)))
    if kind is list or kind is tuple:
        return kind(map(_ordered, value))
    if kind is dict:
        return {key: _ordered(item) for key, item in value.items()}
    return value


def _cell_contents(cell: Any) -> Any:
    try:
        return cell.cell_contents
    except ValueError:
        return _EMPTY_CELL


def _members(cls: type) -> List[Tuple[str, Any]]:
    return [
        (name, value)
        for name, value in sorted(vars(cls).items())
        if name not in _CLASS_NOISE and not isinstance(value, (types.GetSetDescriptorType, types.MemberDescriptorType))
    ]


@functools.lru_cache(maxsize=None)
def installed_folders() -> Tuple[str, ...]:
    """The folders of Python's own and the installed packages' code, each ending in a separator:
    as named and resolved, since a path met in passing may be either."""
    paths = sysconfig.get_paths()
    folders = {paths[name] for name in ("stdlib", "platstdlib", "purelib", "platlib") if name in paths}
    folders.update(site.getsitepackages() if hasattr(site, "getsitepackages") else ())
    folders.add(site.getusersitepackages())
    named = {os.path.abspath(folder) for folder in folders} | {os.path.realpath(folder) for folder in folders}
    return tuple(sorted(os.path.join(folder, "") for folder in named))


def _is_users(obj: Any) -> bool:
    """Code of the user's (recipes files, their helpers, scripts), not of Python or an installed package."""
    module = sys.modules.get(getattr(obj, "__module__", None) or "")
    if module is None:
        return True  # a recipes file run by path, or code made by exec
    path = getattr(module, "__file__", None)
    if path is None:
        return module.__name__ == "__main__"
    return not os.path.realpath(path).startswith(installed_folders())


def _is_users_module(module: types.ModuleType) -> bool:
    path = getattr(module, "__file__", None)
    if not isinstance(path, str):
        return module.__name__ == "__main__"
    return not os.path.realpath(path).startswith(installed_folders())


# --- naming what cannot be keyed -----------------------------------------------------------


def _culprit(value: Any, part: str, error: Exception) -> str:
    """Why `value` cannot be keyed, naming its first part that cannot be pickled."""
    for name, item in _parts(value, part):
        try:
            _dumps(item)
        except Exception:
            return f"{name} ({type(item).__name__}) cannot be part of a key"
    reason = " ".join(str(error).split()) or type(error).__name__
    return f"{part or 'the recipe'} ({type(value).__name__}) cannot be part of a key: {reason}"


def _parts(value: Any, prefix: str) -> Iterator[Tuple[str, Any]]:
    where = f"{prefix} " if prefix else ""
    if isinstance(value, functools.partial):
        yield from _parts(value.func, f"{where}partial's function".strip())
        for index, argument in enumerate(value.args):
            yield f"{where}partial argument {index + 1}", argument
        for keyword, argument in value.keywords.items():
            yield f"{where}partial keyword {keyword!r}", argument
    elif isinstance(value, types.MethodType):
        yield from _parts(value.__self__, f"{where}bound object".strip())
        yield from _parts(value.__func__, prefix)
    elif isinstance(value, types.FunctionType):
        code = value.__code__
        for name, cell in zip(code.co_freevars, value.__closure__ or ()):
            yield f"{where}closure value {name!r}", _cell_contents(cell)
        for name, default in zip(reversed(code.co_varnames[: code.co_argcount]), reversed(value.__defaults__ or ())):
            yield f"{where}default of {name!r}", default
        for name, default in (value.__kwdefaults__ or {}).items():
            yield f"{where}default of {name!r}", default
        names = sorted(set(_global_names(code)) & value.__globals__.keys())
        for name in names:
            yield f"{where}module-level name {name!r}", value.__globals__[name]
        for dotted, attribute in _reached_modules(value.__globals__, set(_global_names(code))):
            yield f"{where}module attribute {dotted!r}", attribute
    elif not isinstance(value, type):
        for name, attribute in sorted(getattr(value, "__dict__", {}).items()):
            yield f"{where}attribute {name!r}", attribute
