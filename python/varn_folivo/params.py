"""Parameters: declared with their defaults beside the recipes, given per render.

A recipes file declares them in a dict named `params`; a default gives the
parameter's type, and a type alone (``str``, ``int``, ``datetime.date``...)
declares one that has no default and must be given::

    import datetime
    from varn_folivo.params import param

    params = {"client": str, "month": datetime.date(2024, 1, 1), "top": 5}
    recipes = {"sales": [sales_table, {"client": param("client"), "n": param("top")}]}

The template reads them as ``{{ params.client }}``; a recipe gets one as a
keyword value ``param("client")``, which a render replaces with the
parameter's value in a new registry before the store sees it. Values come
from ``-P name=value`` (text, converted to the declared type), a YAML or
JSON file (``--params FILE``), a row of a batch, or ``render(...,
params={...})`` from Python.

>>> bind(declare({"top": 5}), {"top": "7"})
{'top': 7}
"""

from __future__ import annotations

import datetime
import decimal
import difflib
import functools
import json
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Tuple

from varn_folivo.errors import RenderError

#: The kinds a parameter can take, by the type of its default, as messages name them.
KINDS: Dict[type, str] = {
    str: "text",
    bool: "true or false",
    int: "a whole number",
    float: "a number",
    datetime.date: "a date (YYYY-MM-DD)",
    datetime.datetime: "a date and time (YYYY-MM-DDTHH:MM:SS)",
    Path: "a path",
    list: "a list",
    tuple: "a list",
    dict: "a mapping",
}
TRUE, FALSE = ("true", "yes", "on", "1"), ("false", "no", "off", "0")
#: A params file, or a -P value, longer than this is refused unread: parameters are small.
MAX_PARAMS_BYTES = 1 << 20
#: How deep lists and mappings may nest in a value: deeper ones are hostile, not parameters.
MAX_DEPTH = 32
TOO_DEEP = f"its lists and mappings nest deeper than {MAX_DEPTH} levels"
NO_ALIASES = "the alias *{name} (line {line}, column {column}): parameters take no aliases, write the value out"
BAD_DECLARATION = (
    "`params` must be a dict of parameter names to their defaults (or to a type, for a parameter "
    "without default), not {what}"
)
BAD_KIND = (
    "parameter {name!r}: its default {value!r} is not of a kind a parameter takes: "
    "use text, a number, true or false, a date, a date and time, a path, a list, a mapping or None"
)


class ParamsError(RenderError):
    """A parameter is unknown, missing, or of the wrong type."""


class _Required:
    def __repr__(self) -> str:
        return "REQUIRED"

    def __reduce__(self) -> str:
        # The one marker, also after crossing to a worker process: `is REQUIRED` holds there too.
        return "REQUIRED"


#: The default of a parameter that has none.
REQUIRED: Any = _Required()


@dataclass(frozen=True)
class Param:
    """A registry keyword value that stands for the parameter `name`: ``param("month")``."""

    name: str

    def __repr__(self) -> str:
        return f"param({self.name!r})"


def param(name: str) -> Param:
    """The value of parameter `name`, as a recipe's keyword value in the registry."""
    if not isinstance(name, str):
        raise TypeError(f"param() takes a parameter name (str), not {type(name).__name__}")
    return Param(name)


@dataclass(frozen=True)
class Declared:
    """One declared parameter: its type, and its default (REQUIRED when it has none).

    A type of None takes any value as it is given (a default of None).
    """

    name: str
    type: Optional[type]
    default: Any = REQUIRED

    @property
    def required(self) -> bool:
        return self.default is REQUIRED


def declare(params: Any) -> Dict[str, Declared]:
    """The declarations of a recipes file's `params` dict; ParamsError if one cannot be a parameter."""
    if params is None:
        return {}
    if not isinstance(params, Mapping):
        raise ParamsError(BAD_DECLARATION.format(what=type(params).__name__))
    declared = {}
    for name, default in params.items():
        if not isinstance(name, str) or not name.isidentifier():
            raise ParamsError(f"parameter name {name!r} in `params` is not a name a template can use")
        if isinstance(default, type):
            kind = _kind_of_type(default)
            if kind is None:
                raise ParamsError(BAD_KIND.format(name=name, value=default))
            declared[name] = Declared(name, kind)
        elif default is None:
            declared[name] = Declared(name, None, None)
        else:
            kind = _kind_of_type(type(default))
            if kind is None:
                raise ParamsError(BAD_KIND.format(name=name, value=default))
            declared[name] = Declared(name, kind, default)
    return declared


def _kind_of_type(kind: type) -> Optional[type]:
    for known in KINDS:  # bool before int, datetime before date: the more precise first
        if kind is known:
            return known
    for known in (bool, datetime.datetime, datetime.date, str, int, float, Path, list, tuple, dict):
        if issubclass(kind, known):
            return known
    return None


# --- converting a value -------------------------------------------------------------


def convert(declared: Declared, value: Any) -> Any:
    """`value` as the declared parameter's type; ValueError saying why it does not fit.

    Text (from ``-P`` or a CSV cell) is read as the type; a typed value (from
    a YAML or JSON file, a JSON Lines or Parquet row) must already be of the
    type, or one that converts without loss (a whole float for an int, an int
    for a float, a text date for a date). Whatever the type, a value is data
    JSON can hold (text, numbers, true or false, dates, paths, lists and
    mappings of them): bytes, sets or objects are refused.
    """
    value = _data(value)
    kind = declared.type
    if kind is None:
        return value
    if isinstance(value, str):
        return _from_text(kind, value)
    if kind is str:
        raise ValueError(f"{_shown(value)} is not text")
    if kind is bool:
        if isinstance(value, bool):
            return value
    elif kind is int:
        if isinstance(value, int) and not isinstance(value, bool):
            return value
        if isinstance(value, float) and value.is_integer():
            return int(value)
    elif kind is float:
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return float(value)
    elif kind is datetime.datetime:
        if isinstance(value, datetime.datetime):
            return value
        if isinstance(value, datetime.date):
            return datetime.datetime.combine(value, datetime.time())
    elif kind is datetime.date:
        if isinstance(value, datetime.datetime):
            if value.time() == datetime.time() and value.tzinfo is None:
                return value.date()
        elif isinstance(value, datetime.date):
            return value
    elif kind is Path:
        if isinstance(value, os.PathLike):
            return Path(value)
    elif kind in (list, tuple):
        if isinstance(value, (list, tuple)):
            return kind(value)
    elif kind is dict:
        if isinstance(value, Mapping):
            return dict(value)
    raise ValueError(f"{_shown(value)} is not {KINDS[kind]}")


def _from_text(kind: type, text: str) -> Any:
    if kind is str:
        return text
    if kind is Path:
        return Path(text)
    stripped = text.strip()
    if len(stripped) > MAX_PARAMS_BYTES:
        raise ValueError(
            f"a text of {len(stripped)} characters is not {KINDS[kind]}: at most {MAX_PARAMS_BYTES} are read"
        )
    try:
        if kind is bool:
            if stripped.lower() in TRUE:
                return True
            if stripped.lower() in FALSE:
                return False
        elif kind is int:
            return int(stripped)
        elif kind is float:
            number = float(stripped)
            if not math.isnan(number):
                return number
        elif kind is datetime.datetime:
            return datetime.datetime.fromisoformat(stripped)
        elif kind is datetime.date:
            return datetime.date.fromisoformat(stripped)
        else:  # a list, a tuple or a mapping, written as YAML: [a, b], {k: v}
            loaded = _data(load_yaml(stripped))
            if isinstance(loaded, (list, tuple)) and kind in (list, tuple):
                return kind(loaded)
            if isinstance(loaded, Mapping) and kind is dict:
                return dict(loaded)
    except ValueError as error:
        if str(error) == TOO_DEEP:
            raise ValueError(f"{_quoted(text)} is not {KINDS[kind]}: {TOO_DEEP}") from None
    except ArithmeticError:
        pass
    except Exception as error:  # yaml's own errors
        raise ValueError(f"{_quoted(text)} is not {KINDS[kind]}: {' '.join(str(error).split())}") from None
    raise ValueError(f"{_quoted(text)} is not {KINDS[kind]}")


def _quoted(text: str, most: int = 200) -> str:
    """`text` quoted for a message, cut short when long: a message stays one line a reader can take in."""
    return repr(text) if len(text) <= most else f"{text[:most]!r}... ({len(text)} characters)"


def _plain(value: Any) -> Any:
    """numpy and pandas values (from Parquet rows) as the Python values they hold; a
    Decimal as a whole number or a float."""
    module = type(value).__module__.split(".")[0]
    if module == "numpy" and hasattr(value, "tolist"):
        return value.tolist()  # a scalar's value, an array's list
    if module == "pandas" and hasattr(value, "to_pydatetime"):
        return value.to_pydatetime()
    if isinstance(value, decimal.Decimal) and value.is_finite():
        return int(value) if value == value.to_integral_value() else float(value)
    return value


#: What a parameter's value may be made of: what JSON and the manifest hold.
_SCALARS = (str, bool, int, float, datetime.date, Path)
NOT_DATA = "{value} is not a value a parameter takes (text, a number, true or false, a date, a list or a mapping)"


def _data(value: Any, depth: int = 0) -> Any:
    """`value` as plain data: lists for arrays and tuples, text-keyed dicts; ValueError otherwise."""
    value = _plain(value)
    if isinstance(value, (str, Path)):
        problem = text_problem(str(value), longest=None)
        if problem:
            raise ValueError(problem)
    if value is None or isinstance(value, _SCALARS):
        return value
    if depth >= MAX_DEPTH:
        raise ValueError(TOO_DEEP)
    if isinstance(value, (list, tuple)):
        return [_data(item, depth + 1) for item in value]
    if isinstance(value, Mapping):
        if not all(isinstance(key, str) for key in value):
            raise ValueError(NOT_DATA.format(value=f"the mapping {value!r} (its keys are not all text)"))
        return {key: _data(item, depth + 1) for key, item in value.items()}
    raise ValueError(NOT_DATA.format(value=_shown(value)))


def text_problem(text: str, longest: Optional[int] = MAX_PARAMS_BYTES) -> str:
    """Why `text` cannot be a parameter's text (longer than `longest` characters, or not
    writable as UTF-8); '' when it can."""
    if longest is not None and len(text) > longest:
        return f"a text of {len(text)} characters: at most {longest} are taken"
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        # A lone surrogate (JSON's "\ud800"), or bytes that were not UTF-8 on the command line.
        found = text[error.start]
        if "\udc80" <= found <= "\udcff":  # how Python keeps a byte that was not UTF-8
            return f"{_quoted(text, 40)} is not UTF-8 text: it holds the byte 0x{ord(found) - 0xDC00:02x}"
        return f"{_quoted(text, 40)} cannot be written as UTF-8: {found!r} is half of a surrogate pair"
    return ""


def out_of_bounds(values: Mapping[str, Any]) -> Optional[Tuple[str, str]]:
    """(name, why) for the first of `values` (read from a rows or params file) that is out of
    bounds: lists and mappings nested too deep, a text too long or not UTF-8; None when all are
    within them. Walked without recursion, so that no depth can exhaust the stack."""
    for name, value in values.items():
        if isinstance(name, str) and text_problem(name):
            return name, f"its name: {text_problem(name)}"
        waiting = [(value, 0)]
        while waiting:
            item, depth = waiting.pop()
            if isinstance(item, str):
                if text_problem(item):
                    return name, text_problem(item)
            elif isinstance(item, (list, tuple, Mapping)):
                if depth >= MAX_DEPTH:
                    return name, TOO_DEEP
                inner = list(item.items()) if isinstance(item, Mapping) else [(None, each) for each in item]
                for key, each in inner:
                    if isinstance(key, str) and text_problem(key):
                        return name, text_problem(key)
                    waiting.append((each, depth + 1))
    return None


def _shown(value: Any) -> str:
    return f"{type(value).__name__} {value!r}"


def is_missing(value: Any) -> bool:
    """An empty CSV cell, or a null in JSON Lines or Parquet: the parameter is not given."""
    if value is None or (isinstance(value, str) and value == ""):
        return True
    value = _plain(value)
    if isinstance(value, float) and math.isnan(value):
        return True
    return type(value).__name__ in ("NAType", "NaTType")


# --- binding the given values to the declarations ---------------------------------------


def nearest(word: str, choices: Sequence[str]) -> str:
    """': did you mean x?' for the closest of `choices`, or ''."""
    close = difflib.get_close_matches(word, list(choices), n=2, cutoff=0.6)
    return f": did you mean {' or '.join(close)}?" if close else ""


def problems(declared: Mapping[str, Declared], given: Mapping[str, Any]) -> Iterator[Tuple[str, str]]:
    """(parameter, what is wrong) for each given value and declared parameter, in order."""
    for name, value in given.items():
        if name not in declared:
            yield name, f"unknown parameter {name!r}{nearest(str(name), list(declared))}"
        elif not is_missing(value):
            try:
                convert(declared[name], value)
            except ValueError as error:
                yield name, f"parameter {name!r}: {error}"
    for name, declaration in declared.items():
        if declaration.required and is_missing(given.get(name)):
            yield name, f"parameter {name!r} has no default and is not given"


def bind(declared: Mapping[str, Declared], given: Mapping[str, Any]) -> Dict[str, Any]:
    """Every declared parameter's value: the given one converted, else its default.

    ParamsError names the first parameter that is unknown, missing or does not convert.
    """
    for _, problem in problems(declared, given):
        raise ParamsError(problem)
    values = {}
    for name, declaration in declared.items():
        value = given.get(name)
        values[name] = declaration.default if is_missing(value) else convert(declaration, value)
    return values


# --- where values come from -------------------------------------------------------------


def parse_assignments(words: Sequence[str]) -> Dict[str, str]:
    """``["month=2024-01", "top=5"]`` (from ``-P``) as a dict of texts; the last of a name wins."""
    given = {}
    for word in words:
        name, equals, value = word.partition("=")
        if not equals or not name.strip():
            raise ParamsError(f"-P {word!r}: write a parameter as NAME=VALUE")
        given[name.strip()] = value
    return given


def load_yaml(text: str) -> Any:
    """`text` read as YAML by the safe loader, refusing aliases: a few anchors
    referring to each other would expand to gigabytes."""
    import yaml

    try:
        return yaml.load(text, Loader=_loader())
    except RecursionError:
        # The loader recurses once per level: a few thousand brackets exhaust the stack.
        raise ValueError(TOO_DEEP) from None


@functools.lru_cache(maxsize=None)
def _loader() -> Any:
    import yaml

    class PlainLoader(yaml.SafeLoader):
        def compose_node(self, parent: Any, index: Any) -> Any:
            if self.check_event(yaml.AliasEvent):
                event = self.peek_event()  # type: ignore[no-untyped-call]
                place = event.start_mark
                said = NO_ALIASES.format(name=event.anchor, line=place.line + 1, column=place.column + 1)
                raise yaml.composer.ComposerError(problem=said)
            return super().compose_node(parent, index)

    return PlainLoader


def read_params_file(path: Path) -> Dict[str, Any]:
    """The values a YAML or JSON file gives, as a dict of names to typed values.

    A file larger than MAX_PARAMS_BYTES, or YAML with an alias, is refused.
    """
    import yaml

    try:
        with open(path, "rb") as stream:
            data = stream.read(MAX_PARAMS_BYTES + 1)
        if len(data) > MAX_PARAMS_BYTES:
            raise ParamsError(f"cannot read parameters from {path}: it is larger than {MAX_PARAMS_BYTES} bytes")
        text = data.decode("utf-8")
    except (OSError, UnicodeDecodeError) as error:
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        raise ParamsError(f"cannot read parameters from {path}: {reason}") from None
    try:
        # JSON is YAML too, but YAML reads "1e3" as text; JSON files are read as JSON.
        loaded = json.loads(text) if path.suffix.lower() == ".json" else load_yaml(text)
    except RecursionError:
        raise ParamsError(f"cannot read parameters from {path}: {TOO_DEEP}") from None
    except (ValueError, yaml.YAMLError) as error:
        raise ParamsError(f"cannot read parameters from {path}: {' '.join(str(error).split())}") from None
    if loaded is None:
        return {}
    if not isinstance(loaded, Mapping) or not all(isinstance(key, str) for key in loaded):
        raise ParamsError(f"cannot read parameters from {path}: it must hold a mapping of names to values")
    bad = out_of_bounds(loaded)
    if bad is not None:
        raise ParamsError(f"cannot read parameters from {path}: parameter {bad[0]!r}: {bad[1]}")
    return dict(loaded)


# --- recipes that take parameters ---------------------------------------------------------


def registry_params(recipes: Any) -> Iterator[Tuple[Any, str, Param]]:
    """(recipe name, keyword, marker) for each ``param(...)`` keyword value in the registry."""
    if not isinstance(recipes, Mapping):
        return
    for name, entry in recipes.items():
        keywords = entry[1] if isinstance(entry, (list, tuple)) and len(entry) >= 2 else None
        if isinstance(keywords, Mapping):
            for keyword, value in keywords.items():
                if isinstance(value, Param):
                    yield name, keyword, value


def resolve_registry(recipes: Any, values: Mapping[str, Any]) -> Any:
    """`recipes` with each ``param(name)`` keyword value replaced by the parameter's value.

    A new registry: the one given is never changed, and an entry without
    markers is the same entry. ParamsError names a recipe whose marker names
    a parameter that has no value.
    """
    changed: Dict[Any, List[Any]] = {}
    for name, keyword, marker in registry_params(recipes):
        if marker.name not in values:
            raise ParamsError(
                f"recipe {name!r}: keyword {keyword!r} takes parameter {marker.name!r}, "
                f"which is not given{nearest(marker.name, list(values))}"
            )
        if name not in changed:
            entry = recipes[name]
            changed[name] = [entry[0], dict(entry[1]), *entry[2:]]
        changed[name][1][keyword] = values[marker.name]
    if not changed:
        return recipes
    return {name: changed.get(name, entry) for name, entry in recipes.items()}


def for_json(value: Any) -> Any:
    """A parameter's value as JSON holds it: dates and paths as text, anything else
    (a value refused as it came from a row) as its repr."""
    value = _plain(value)
    if isinstance(value, (str, Path)) and text_problem(str(value)):
        # Shown, never written as it is: what is no character becomes its escape.
        return str(value)[:MAX_PARAMS_BYTES].encode("utf-8", "backslashreplace").decode("utf-8")
    if isinstance(value, (datetime.date, Path)):
        return value.isoformat() if isinstance(value, datetime.date) else str(value)
    if isinstance(value, Mapping):
        return {str(key): for_json(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [for_json(item) for item in value]
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if value is None or isinstance(value, (str, int, float)):
        return value
    return repr(value)
