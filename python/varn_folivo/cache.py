"""Recipe results reused: a recipe marked cacheable runs once per distinct call.

    from varn_folivo.cache import cacheable

    @cacheable(inputs=["data/{region}.csv"])
    def sales(region, month):
        return pd.read_csv(f"data/{region}.csv").query("month == @month")

A cacheable recipe runs once per distinct set of keyword values within a
render, and within a batch (its workers share one cache); with a cache
folder (``--cache DIR``, ``render(..., cache="DIR")``) its results are kept
across renders too. Parameters reach a recipe as keyword values
(``param("month")``), so they are part of the key. The key also covers the
recipe's own source code, the contents of the input files it declares
(paths relative to the working folder, ``{keyword}`` filled in from its
keyword values) and the versions of varn_folivo, pandas, matplotlib and
Python. Code the recipe calls is not covered: after changing a helper, run
with ``--refresh``, which computes each result afresh once.

Charts are kept as their PNG (and title), tables and texts pickled. Each
entry is written to a temporary file and renamed into place, and a key being
computed is locked, so that many processes can share one folder: the first
computes, the others wait and read. A recipe that is not marked runs every
time; a call whose keyword values cannot be pickled runs every time too.
"""

from __future__ import annotations

import contextlib
import datetime
import fcntl
import functools
import hashlib
import inspect
import io
import marshal
import os
import pickle
import sys
import tempfile
import uuid
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, Optional, Tuple, Union

from matplotlib.figure import Figure

from varn_folivo.errors import OutputError, RegistryError

#: Where a cacheable recipe carries its mark.
MARK = "__varn_folivo_cacheable__"
#: The layout of entries; a new one makes the old entries misses.
FORMAT = "varn_folivo recipe cache 1"


@dataclass(frozen=True)
class Cacheable:
    """How a recipe is cached: the input files whose contents are part of its key."""

    inputs: Tuple[str, ...] = ()


def cacheable(recipe: Optional[Callable[..., Any]] = None, *, inputs: Sequence[str] = ()) -> Any:
    """Marks `recipe` as cacheable; as ``@cacheable`` or ``@cacheable(inputs=[...])``.

    `inputs` are the files the recipe reads; ``{keyword}`` in a path is
    filled in from the recipe's keyword values. The recipe itself is
    returned, unchanged when called directly.
    """
    rule = Cacheable((inputs,) if isinstance(inputs, str) else tuple(os.fspath(path) for path in inputs))

    def mark(function: Callable[..., Any]) -> Callable[..., Any]:
        if not callable(function):
            raise TypeError(f"cacheable() marks a recipe callable, not {type(function).__name__}")
        try:
            setattr(function, MARK, rule)
        except (AttributeError, TypeError):
            raise TypeError(f"cacheable() cannot mark {function!r}: wrap it in a function") from None
        return function

    return mark(recipe) if recipe is not None else mark


def cached_as(recipe: Any) -> Optional[Cacheable]:
    """The mark of a cacheable recipe, or None."""
    try:
        rule = getattr(recipe, MARK, None)
    except Exception:
        return None
    return rule if isinstance(rule, Cacheable) else None


class StoredChart(Figure):
    """A chart from the cache: saving it writes the stored PNG; its title is the chart's."""

    def __init__(self, png: bytes, title: str) -> None:
        super().__init__()
        self._png = png
        if title:
            self.suptitle(title)

    def savefig(self, fname: Any, *args: Any, **kwargs: Any) -> None:
        if hasattr(fname, "write"):
            fname.write(self._png)
            return
        with open(fname, "wb") as stream:
            stream.write(self._png)


@dataclass
class _Entry:
    kind: str  # "chart": a PNG; "value": a pickle; "object": kept in memory only
    data: Any
    title: str = ""
    token: str = ""

    def result(self) -> Any:
        if self.kind == "chart":
            return StoredChart(self.data, self.title)
        if self.kind == "value":
            return pickle.loads(self.data)
        return self.data


class _Unkeyable(Exception):
    """A keyword value that cannot be part of a key."""


class RecipeCache:
    """The results of cacheable recipes: in memory, and in `folder` when given.

    One cache serves one process (a render, or a batch worker for all its
    documents). `refresh` recomputes each result once in this cache's run
    (`token`): an entry on disk counts only when this run, under the same
    token, wrote it.
    """

    def __init__(
        self, folder: Optional[Union[str, "os.PathLike[str]"]] = None, refresh: bool = False, token: str = ""
    ) -> None:
        self.folder = Path(folder) if folder is not None else None
        self.refresh = refresh
        self.token = token or uuid.uuid4().hex
        #: How many times a cacheable recipe actually ran.
        self.runs = 0
        self._memory: Dict[str, _Entry] = {}

    def wrap(self, recipes: Any) -> Any:
        """`recipes` with each cacheable recipe calling through this cache; a new registry
        (the given one is never changed), or `recipes` itself when none is cacheable."""
        if not isinstance(recipes, Mapping):
            return recipes
        changed = {}
        for name, entry in recipes.items():
            if isinstance(entry, (list, tuple)) and len(entry) >= 2:
                rule = cached_as(entry[0])
                if rule is not None:
                    changed[name] = [CachedRecipe(self, entry[0], rule), entry[1], *entry[2:]]
        if not changed:
            return recipes
        return {name: changed.get(name, entry) for name, entry in recipes.items()}

    def call(self, recipe: Callable[..., Any], rule: Cacheable, keywords: Dict[str, Any]) -> Any:
        """`recipe(**keywords)`, from the cache when it holds the result."""
        try:
            key = self.key(recipe, rule, keywords)
        except _Unkeyable:
            self.runs += 1
            return recipe(**keywords)
        entry = self._memory.get(key)
        if entry is not None:
            return entry.result()
        if self.folder is None:
            return self._compute(key, recipe, keywords)
        with self._locked(key):
            entry = self._read(key)
            if entry is not None:
                self._memory[key] = entry
                return entry.result()
            return self._compute(key, recipe, keywords)

    # --- the key -----------------------------------------------------------------

    def key(self, recipe: Callable[..., Any], rule: Cacheable, keywords: Mapping[str, Any]) -> str:
        digest = hashlib.sha256()

        def feed(*parts: Union[str, bytes]) -> None:
            for part in parts:
                data = part.encode("utf-8") if isinstance(part, str) else part
                digest.update(len(data).to_bytes(8, "little") + data)

        feed(FORMAT, *_versions(), *_identity(recipe))
        for name in sorted(keywords):
            feed(name, _canonical(keywords[name]))
        for pattern in rule.inputs:
            try:
                path = Path(pattern.format_map(keywords))
            except (KeyError, IndexError, ValueError) as error:
                raise RegistryError(
                    f"cacheable recipe {getattr(recipe, '__qualname__', recipe)!r}: input {pattern!r} "
                    f"names {error}, which is not one of its keywords"
                ) from None
            feed(str(path), _file_digest(path))
        return digest.hexdigest()

    # --- entries --------------------------------------------------------------------

    def _compute(self, key: str, recipe: Callable[..., Any], keywords: Dict[str, Any]) -> Any:
        self.runs += 1
        result = recipe(**keywords)
        if isinstance(result, Figure):
            import matplotlib.pyplot as plt

            from varn_folivo.template_store import chart_title

            buffer = io.BytesIO()
            result.savefig(buffer, format="png")
            entry = _Entry("chart", buffer.getvalue(), chart_title(result), self.token)
            plt.close(result)
            result = entry.result()
        else:
            try:
                entry = _Entry("value", pickle.dumps(result, protocol=pickle.HIGHEST_PROTOCOL), "", self.token)
            except Exception:
                entry = _Entry("object", result, "", self.token)
        self._memory[key] = entry
        if self.folder is not None and entry.kind != "object":
            self._write(key, entry)
        return result

    def _path(self, key: str) -> Path:
        assert self.folder is not None
        return self.folder / key[:2] / f"{key}.entry"

    def _read(self, key: str) -> Optional[_Entry]:
        try:
            with open(self._path(key), "rb") as stream:
                kind, data, title, token = pickle.load(stream)
        except FileNotFoundError:
            return None
        except Exception:
            return None  # a damaged entry is computed again, and replaced
        if self.refresh and token != self.token:
            return None
        return _Entry(kind, data, title, token)

    def _write(self, key: str, entry: _Entry) -> None:
        path = self._path(key)
        try:
            descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{key[:16]}.", suffix=".part")
            try:
                with os.fdopen(descriptor, "wb") as stream:
                    pickle.dump((entry.kind, entry.data, entry.title, entry.token), stream)
                os.replace(temporary, path)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
                raise
        except OSError as error:
            raise OutputError(f"cannot write the recipe cache {self.folder}: {error.strerror or error}") from error

    @contextlib.contextmanager
    def _locked(self, key: str) -> Iterator[None]:
        """Holds the key's lock: one process computes it while the others wait."""
        path = self._path(key)
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            descriptor = os.open(path.with_suffix(".lock"), os.O_RDWR | os.O_CREAT, 0o666)
        except OSError as error:
            raise OutputError(f"cannot write the recipe cache {self.folder}: {error.strerror or error}") from error
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            yield
        finally:
            os.close(descriptor)  # closing releases the lock


class CachedRecipe:
    """A cacheable recipe as the store calls it: through its cache."""

    def __init__(self, cache: RecipeCache, recipe: Callable[..., Any], rule: Cacheable) -> None:
        functools.update_wrapper(self, recipe)
        self.cache, self.recipe, self.rule = cache, recipe, rule

    def __call__(self, *args: Any, **keywords: Any) -> Any:
        if args:  # the store passes keywords only; anyone else gets the recipe itself
            return self.recipe(*args, **keywords)
        return self.cache.call(self.recipe, self.rule, keywords)


@functools.lru_cache(maxsize=None)
def _versions() -> Tuple[str, ...]:
    import matplotlib
    import pandas

    from varn_folivo import __version__

    return (__version__, pandas.__version__, matplotlib.__version__, sys.version.split()[0])


def _identity(recipe: Callable[..., Any]) -> Tuple[str, bytes]:
    """The recipe's name and its source code (its compiled code when the source cannot be read)."""
    target = inspect.unwrap(recipe)
    name = f"{getattr(target, '__module__', '')}.{getattr(target, '__qualname__', type(target).__qualname__)}"
    if not inspect.isfunction(target) and not inspect.ismethod(target):
        target = type(target)
    try:
        return name, inspect.getsource(target).encode("utf-8")
    except (OSError, TypeError):
        code = getattr(target, "__code__", None)
        if code is None:
            raise _Unkeyable from None
        return name, marshal.dumps(code.co_code) + repr(code.co_consts).encode()


def _canonical(value: Any) -> bytes:
    """The same bytes for equal keyword values, whatever the order of a dict."""
    if value is None or isinstance(value, (bool, int, float, str, bytes)):
        return f"{type(value).__name__}:{value!r}".encode()
    if isinstance(value, (datetime.date, datetime.time, Path)):
        return f"{type(value).__name__}:{value}".encode()
    if isinstance(value, (list, tuple)):
        return f"{type(value).__name__}[".encode() + b",".join(_canonical(item) for item in value) + b"]"
    if isinstance(value, Mapping):
        items = sorted((_canonical(key), _canonical(item)) for key, item in value.items())
        return b"{" + b",".join(key + b":" + item for key, item in items) + b"}"
    try:
        return b"pickle:" + pickle.dumps(value, protocol=4)
    except Exception:
        raise _Unkeyable from None


def _file_digest(path: Path) -> bytes:
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return b"missing"
    return digest.digest()
