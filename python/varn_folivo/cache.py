"""Recipe results reused: a recipe marked cacheable runs once per distinct call.

    from varn_folivo.cache import cacheable

    @cacheable(inputs=["data/{region}.csv"])
    def sales(region, month):
        return pd.read_csv(f"data/{region}.csv").query("month == @month")

A cacheable recipe runs once per distinct set of keyword values within a
render, and within a batch (its workers share one cache); with a cache
folder (``--cache DIR``, ``render(..., cache="DIR")``) its results are kept
across renders too.

The key covers what the result can depend on that Python sees
(``varn_folivo.cache_key``): the recipe's code with its nested functions,
closure values, defaults, the module-level names its code reads, a
partial's function, arguments and keywords, a callable object's class and
attributes, its keyword values (parameters reach a recipe as keyword
values, ``param("month")``), the contents of the input files it declares
(paths relative to the working folder, ``{keyword}`` filled in from its
keyword values) and the versions of varn_folivo, pandas, matplotlib,
cloudpickle and Python. Code of installed packages, and of modules the
recipe reaches as ``module.name``, counts by name: after changing such a
module, ``--refresh`` computes each result afresh once. A recipe that holds something that is
not data (a connection, a lock) runs every time, with one warning naming
the part. Entries are data (``varn_folivo.cache_entries``): texts, plain
values, tables as Parquet, charts as PNG, each checked against its
checksum when read; a damaged entry is computed again, with a warning. Each
entry is written to a temporary file and renamed into place, and a key being
computed is locked, so that many processes can share one folder: the first
computes, the others wait and read. A folder the cache makes is its user's
alone. A recipe that is not marked runs every time.
"""

from __future__ import annotations

import contextlib
import fcntl
import functools
import hashlib
import os
import sys
import tempfile
import uuid
import warnings
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, Optional, Set, Tuple, Union

from varn_folivo.cache_entries import FORMAT, DamagedEntry, Entry, StoredChart, decode, encode
from varn_folivo.cache_key import Unkeyable, fingerprint
from varn_folivo.errors import OutputError, RegistryError

#: Where a cacheable recipe carries its mark.
MARK = "__varn_folivo_cacheable__"
#: The folders the cache makes are its user's alone; so are its files.
FOLDER_MODE, FILE_MODE = 0o700, 0o600
NOT_CACHED = "cacheable recipe {recipe} is not cached, it runs every time: {reason}"
DISCARDED = "cache entry {path} of recipe {recipe} is discarded and computed again: {reason}"

__all__ = ["CacheWarning", "Cacheable", "CachedRecipe", "RecipeCache", "StoredChart", "cacheable", "cached_as"]


class CacheWarning(UserWarning):
    """A cacheable recipe runs every time, or a damaged cache entry was computed again."""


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


class _Kept:
    """A result that is no data an entry holds (a Styler, say): reused in this process only."""

    def __init__(self, result: Any) -> None:
        self._result = result

    def result(self) -> Any:
        return self._result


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
        self._memory: Dict[str, Union[Entry, _Kept]] = {}
        self._warned: Set[str] = set()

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
        except Unkeyable as reason:
            self._warn_once(NOT_CACHED.format(recipe=_name(recipe), reason=reason))
            self.runs += 1
            return recipe(**keywords)
        kept = self._memory.get(key)
        if kept is not None:
            return kept.result()
        if self.folder is None:
            return self._compute(key, recipe, keywords)
        with self._locked(key):
            entry = self._read(key, recipe)
            if entry is not None:
                self._memory[key] = entry[0]
                return entry[1]
            return self._compute(key, recipe, keywords)

    # --- the key -----------------------------------------------------------------

    def key(self, recipe: Callable[..., Any], rule: Cacheable, keywords: Mapping[str, Any]) -> str:
        """The key of ``recipe(**keywords)``; Unkeyable names a part that cannot be in it."""
        digest = hashlib.sha256()

        def feed(*parts: Union[str, bytes]) -> None:
            for part in parts:
                data = part.encode("utf-8") if isinstance(part, str) else part
                digest.update(len(data).to_bytes(8, "little") + data)

        feed(FORMAT, *_versions(), fingerprint(recipe))
        for name in sorted(keywords):
            feed(name, fingerprint(keywords[name], f"keyword value {name!r}"))
        for pattern in rule.inputs:
            try:
                path = Path(pattern.format_map(keywords))
            except (KeyError, IndexError, ValueError) as error:
                raise RegistryError(
                    f"cacheable recipe {_name(recipe)}: input {pattern!r} "
                    f"names {error}, which is not one of its keywords"
                ) from None
            feed(str(path), _file_digest(path))
        return digest.hexdigest()

    # --- entries --------------------------------------------------------------------

    def _compute(self, key: str, recipe: Callable[..., Any], keywords: Dict[str, Any]) -> Any:
        self.runs += 1
        result = recipe(**keywords)
        entry = encode(result)
        if entry is None:
            self._memory[key] = _Kept(result)
            return result
        entry.token = self.token
        self._memory[key] = entry
        if self.folder is not None:
            self._write(key, entry)
        return entry.result() if entry.kind == "chart" else result  # the recipe's figure is closed

    def _path(self, key: str) -> Path:
        assert self.folder is not None
        return self.folder / key[:2] / f"{key}.entry"

    def _read(self, key: str, recipe: Callable[..., Any]) -> Optional[Tuple[Entry, Any]]:
        """The entry of `key` and its result; None when there is none, or none to trust."""
        path = self._path(key)
        try:
            data = path.read_bytes()
        except FileNotFoundError:
            return None
        try:
            try:
                entry, result = decode(data, key)
            except DamagedEntry as damage:
                self._warn_once(DISCARDED.format(path=path, recipe=_name(recipe), reason=damage))
                path.unlink()
                return None
        except OSError as error:
            raise OutputError(f"cannot read the recipe cache entry {path}: {error.strerror or error}") from error
        if self.refresh and entry.token != self.token:
            return None
        return entry, result

    def _write(self, key: str, entry: Entry) -> None:
        path = self._path(key)
        try:
            descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{key[:16]}.", suffix=".part")
            try:
                with os.fdopen(descriptor, "wb") as stream:
                    stream.write(entry.to_bytes(key))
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
        assert self.folder is not None
        path = self._path(key)
        try:
            private_folder(self.folder)
            private_folder(path.parent)
            flags = os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0)
            descriptor = os.open(path.with_suffix(".lock"), flags, FILE_MODE)
        except OSError as error:
            raise OutputError(f"cannot write the recipe cache {self.folder}: {error.strerror or error}") from error
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            yield
        finally:
            os.close(descriptor)  # closing releases the lock

    def _warn_once(self, message: str) -> None:
        if message not in self._warned:
            self._warned.add(message)
            warnings.warn(message, CacheWarning, stacklevel=4)


def private_folder(folder: Path) -> None:
    """Makes `folder` (and the folders above it) when it is missing; one it makes is its user's alone.

    A folder that is already there keeps its permissions: its owner chose them.
    """
    if folder.is_dir():
        return
    folder.parent.mkdir(parents=True, exist_ok=True)
    try:
        folder.mkdir(mode=FOLDER_MODE)
    except FileExistsError:
        return
    os.chmod(folder, FOLDER_MODE)  # whatever the umask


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
    import cloudpickle
    import matplotlib
    import pandas

    from varn_folivo import __version__

    return (__version__, pandas.__version__, matplotlib.__version__, cloudpickle.__version__, sys.version.split()[0])


def _name(recipe: Any) -> str:
    name = getattr(recipe, "__qualname__", None)
    return repr(name if isinstance(name, str) else type(recipe).__qualname__)


def _file_digest(path: Path) -> bytes:
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return b"missing"
    return digest.digest()
