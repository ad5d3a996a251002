"""The cache a render (or a batch worker) calls its cacheable recipes through.

    cache = RecipeCache("cache")                          # the user's own folder
    cache = RecipeCache("/srv/cache", team_key="team.key")  # a folder a team shares
    recipes = cache.wrap(registry)                        # cacheable recipes now call through it

A call is served when its key (``key``) and every read the recipe made when
it was computed (``cache.reads``) give the same answers now; otherwise the
recipe runs, recorded, and its result is kept in memory and, with a folder,
on disk (``cache.folder``).
"""

from __future__ import annotations

import hashlib
import os
import uuid
import warnings
from collections.abc import Mapping
from pathlib import Path
from typing import Any, Callable, Dict, Optional, Set, Tuple, Union

from varn_folivo.cache.digests import SPECIAL, declared_digest
from varn_folivo.cache.entries import FORMAT, MAX_ENTRY, DamagedEntry, Entry, decode, encode
from varn_folivo.cache.folder import CacheFolder, Slot
from varn_folivo.cache.keys import Unkeyable, fingerprint
from varn_folivo.cache.marks import Cacheable, cached_as
from varn_folivo.cache.reads import ChangedWhileRunning, Reads, recording, recording_now
from varn_folivo.cache.state import process_state, versions
from varn_folivo.cache.team_key import TeamKey
from varn_folivo.errors import CacheWarning, RegistryError, RenderError

PathLike = Union[str, "os.PathLike[str]"]

NOT_CACHED = "cacheable recipe {recipe} is not cached, it runs every time: {reason}"
NOT_KEPT = "cacheable recipe {recipe}'s result is not kept this time: {reason}"
DISCARDED = "cache entry {path} of recipe {recipe} is discarded and computed again: {reason}"
NOT_WRITTEN = "cache entry {path} of recipe {recipe} is not written, its result is kept in memory only: {reason}"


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
    token, wrote it. With `team_key` (a key file) the folder is a team's:
    each entry is signed with the key, and one that is not is never served.
    """

    def __init__(
        self,
        folder: Optional[PathLike] = None,
        refresh: bool = False,
        token: str = "",
        team_key: Optional[PathLike] = None,
    ) -> None:
        if team_key is not None and folder is None:
            raise RenderError("a team key signs the entries of a cache folder: give the folder too (--cache DIR)")
        self.folder = Path(folder) if folder is not None else None
        self.team_key = Path(team_key) if team_key is not None else None
        self.refresh = refresh
        self.token = token or uuid.uuid4().hex
        #: How many times a cacheable recipe actually ran.
        self.runs = 0
        self._memory: Dict[str, Tuple[Union[Entry, _Kept], Reads]] = {}
        self._warned: Set[str] = set()
        self._disk: Optional[CacheFolder] = None
        self._signer: Optional[TeamKey] = None

    def check(self) -> None:
        """Refuses (OutputError, one line with its fix) a folder or team key the cache cannot trust."""
        if self.folder is None:
            return
        signer = TeamKey.load(self.team_key) if self.team_key is not None else None
        disk = CacheFolder(self.folder, signer, self._warn_once)
        disk.check()
        self._signer, self._disk = signer, disk

    def wrap(self, recipes: Any) -> Any:
        """`recipes` with each cacheable recipe calling through this cache; a new registry
        (the given one is never changed), or `recipes` itself when none is cacheable.
        The folder is checked first (``check``)."""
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
        if self.folder is not None and self._disk is None:
            self.check()
        return {name: changed.get(name, entry) for name, entry in recipes.items()}

    def call(self, recipe: Callable[..., Any], rule: Cacheable, keywords: Dict[str, Any]) -> Any:
        """`recipe(**keywords)`, from the cache when it holds the result and nothing it read has changed."""
        if recording_now():  # called by a recipe being computed: the caller's reads include this one's
            return recipe(**keywords)
        try:
            key = self.key(recipe, rule, keywords)
        except Unkeyable as reason:
            self._warn_once(NOT_CACHED.format(recipe=_name(recipe), reason=reason))
            self.runs += 1
            return recipe(**keywords)
        kept = self._memory.get(key)
        if kept is not None:
            if kept[1].changed() is None:
                return kept[0].result()
            del self._memory[key]
        if self.folder is None:
            return self._compute(key, recipe, keywords, None)
        if self._disk is None:
            self.check()
        assert self._disk is not None
        with self._disk.locked(key) as slot:
            found = self._read(slot, key, recipe) if slot is not None else None
            if found is not None:
                entry, reads, result = found
                self._memory[key] = (entry, reads)
                return result
            return self._compute(key, recipe, keywords, slot)

    # --- the key -----------------------------------------------------------------

    def key(self, recipe: Callable[..., Any], rule: Cacheable, keywords: Mapping[str, Any]) -> str:
        """The key of ``recipe(**keywords)``; Unkeyable names a part that cannot be in it."""
        digest = hashlib.sha256()

        def feed(*parts: Union[str, bytes]) -> None:
            for part in parts:
                data = part.encode("utf-8", "surrogateescape") if isinstance(part, str) else part
                digest.update(len(data).to_bytes(8, "little") + data)

        feed(FORMAT, *versions(), fingerprint(recipe), process_state())
        for name in sorted(keywords):
            feed(name, fingerprint(keywords[name], f"keyword value {name!r}"))
        for pattern in rule.inputs:
            try:
                path = pattern.format_map(keywords)
            except (KeyError, IndexError, ValueError) as error:
                raise RegistryError(
                    f"cacheable recipe {_name(recipe)}: input {pattern!r} "
                    f"names {error}, which is not one of its keywords"
                ) from None
            held = declared_digest(path)
            if held == SPECIAL:
                raise Unkeyable(f"its input {path} is, or holds, a file that is not a regular file")
            feed(str(Path(path)), held)
        return digest.hexdigest()

    # --- entries --------------------------------------------------------------------

    def _compute(self, key: str, recipe: Callable[..., Any], keywords: Dict[str, Any], slot: Optional[Slot]) -> Any:
        self.runs += 1
        with recording() as recorder:
            result = recipe(**keywords)
        try:
            reads = recorder.finish()
        except ChangedWhileRunning as reason:
            self._warn_once(NOT_KEPT.format(recipe=_name(recipe), reason=reason))
            return result
        except Unkeyable as reason:
            self._warn_once(NOT_CACHED.format(recipe=_name(recipe), reason=reason))
            return result
        entry = encode(result)
        if entry is None:
            self._memory[key] = (_Kept(result), reads)
            return result
        entry.token, entry.reads = self.token, reads.as_data()
        self._memory[key] = (entry, reads)
        if slot is not None:
            self._write(slot, entry, recipe)
        return entry.result() if entry.kind == "chart" else result  # the recipe's figure is closed

    def _read(self, slot: Slot, key: str, recipe: Callable[..., Any]) -> Optional[Tuple[Entry, Reads, Any]]:
        """The entry of `key`, its reads and its result; None when there is none, or none to serve."""
        verify = self._signer.verify if self._signer is not None else None
        try:
            data = slot.read()
            if data is None:
                return None
            entry, result = decode(data, key, verify)
        except DamagedEntry as damage:
            self._warn_once(DISCARDED.format(path=slot.path, recipe=_name(recipe), reason=damage))
            try:
                slot.discard()
            except OSError:
                pass  # writing the new entry says what is wrong
            return None
        if self.refresh and entry.token != self.token:
            return None
        reads = Reads.from_data(entry.reads)
        if reads.changed() is not None:
            return None
        return entry, reads, result

    def _write(self, slot: Slot, entry: Entry, recipe: Callable[..., Any]) -> None:
        data = entry.to_bytes(slot.key, self._signer.sign if self._signer is not None else None)
        if len(data) > MAX_ENTRY:
            reason = f"it would be larger than {MAX_ENTRY >> 20} MiB"
        else:
            try:
                slot.write(data)
                return
            except OSError as error:
                reason = error.strerror or str(error)
        self._warn_once(NOT_WRITTEN.format(path=slot.path, recipe=_name(recipe), reason=reason))

    def _warn_once(self, message: str) -> None:
        if message not in self._warned:
            self._warned.add(message)
            warnings.warn(message, CacheWarning, stacklevel=4)


class CachedRecipe:
    """A cacheable recipe as the store calls it: through its cache."""

    def __init__(self, cache: RecipeCache, recipe: Callable[..., Any], rule: Cacheable) -> None:
        import functools

        functools.update_wrapper(self, recipe)
        self.cache, self.recipe, self.rule = cache, recipe, rule

    def __call__(self, *args: Any, **keywords: Any) -> Any:
        if args:  # the store passes keywords only; anyone else gets the recipe itself
            return self.recipe(*args, **keywords)
        return self.cache.call(self.recipe, self.rule, keywords)


def _name(recipe: Any) -> str:
    name = getattr(recipe, "__qualname__", None)
    return repr(name if isinstance(name, str) else type(recipe).__qualname__)
