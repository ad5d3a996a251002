"""Recipe results reused: a recipe marked cacheable runs once per distinct call.

    from varn_folivo.cache import cacheable

    @cacheable(inputs=["data/{region}.csv"])
    def sales(region, month):
        return pd.read_csv(f"data/{region}.csv").query("month == @month")

A cacheable recipe runs once per distinct set of keyword values within a
render, and within a batch (its workers share one cache); with a cache
folder (``--cache DIR``, ``render(..., cache="DIR")``) its results are kept
across renders too.

A result is served only while everything it was made from is unchanged:

- its key (``RecipeCache.key``): the recipe's code by value, with what it
  reaches of the user's own code and modules (``cache.keys``), its keyword
  values, the contents of the inputs it declares (files, folders, globs),
  the process state that shapes results (``cache.state``: matplotlib's
  rcParams, pandas' options, the locale) and the versions of what computes
  it;
- what the recipe read while it ran (``cache.reads``): environment
  variables, files opened, folders listed and globs, each asked again
  before the result is served, as a build system checks a step's traced
  dependencies.

A recipe that holds something that is not data, or reads what the cache
cannot key (the network, another program), runs every time, with one
warning naming it. Entries are data (``cache.entries``), checked when read.
The folder (``cache.folder``) is trusted only when it is the user's alone,
or, in a team's shared cache, through each entry's signature
(``cache.team_key``); a bad entry is discarded with one warning and
computed again. ``--refresh`` computes each result afresh once.
"""

from __future__ import annotations

from typing import Any

from varn_folivo.cache.folder import private_folder
from varn_folivo.cache.marks import MARK, Cacheable, cacheable, cached_as
from varn_folivo.cache.recipe_cache import CachedRecipe, RecipeCache
from varn_folivo.errors import CacheWarning

__all__ = [
    "MARK",
    "CacheWarning",
    "Cacheable",
    "CachedRecipe",
    "RecipeCache",
    "StoredChart",
    "cacheable",
    "cached_as",
    "private_folder",
]


def __getattr__(name: str) -> Any:
    # StoredChart is a matplotlib figure: named here, it is made only when someone asks for it.
    if name == "StoredChart":
        from varn_folivo.cache import entries

        return entries.StoredChart
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
