"""The process state that shapes a recipe's result, and the versions of what computes it.

    versions()         # ("0.9.0", "2.2.3", "3.9.2", "3.1.0", "3.11.7")
    process_state()    # bytes: matplotlib's rcParams, pandas' options, the locale

A style set in the recipes file (``plt.style.use("ggplot")``), a DPI, a
font, ``pd.set_option("display.precision", 2)`` or another locale change
what a recipe makes without changing its code: they are read afresh for
every key.
"""

from __future__ import annotations

import functools
import locale
import sys
from typing import Any, Dict, Iterator, List, Tuple

from varn_folivo.cache.keys import fingerprint

#: matplotlib settings of its windows and their keys, which no saved picture shows.
_WINDOW_SETTINGS = ("backend", "interactive", "toolbar", "figure.raise_window", "savefig.directory")
_WINDOW_PREFIXES = ("keymap.", "macosx.", "tk.", "webagg.")


@functools.lru_cache(maxsize=None)
def versions() -> Tuple[str, ...]:
    import cloudpickle
    import matplotlib
    import pandas

    from varn_folivo.version import __version__

    return (__version__, pandas.__version__, matplotlib.__version__, cloudpickle.__version__, sys.version.split()[0])


def process_state() -> bytes:
    """matplotlib's rcParams, pandas' options and the locale, as they are now."""
    return fingerprint(
        [("matplotlib", _chart_settings()), ("pandas", _pandas_options()), ("locale", locale.setlocale(locale.LC_ALL))],
        "the process state",
    )


def _chart_settings() -> List[Tuple[str, Any]]:
    import matplotlib

    # Read as stored: reading some through rcParams would resolve the backend, or warn.
    return [
        (name, value)
        for name, value in sorted(dict.items(matplotlib.rcParams))
        if name not in _WINDOW_SETTINGS and not name.startswith(_WINDOW_PREFIXES)
    ]


def _pandas_options() -> List[Tuple[str, Any]]:
    try:
        from pandas._config.config import _global_config
    except ImportError:  # pandas keeps its options elsewhere: read them one by one
        return sorted(_public_options())
    return sorted(_flattened(_global_config))


def _flattened(options: Dict[str, Any], prefix: str = "") -> Iterator[Tuple[str, Any]]:
    for name, value in options.items():
        if isinstance(value, dict):
            yield from _flattened(value, f"{prefix}{name}.")
        else:
            yield f"{prefix}{name}", value


def _public_options() -> Iterator[Tuple[str, Any]]:
    import warnings

    import pandas as pd

    def walk(options: Any, prefix: str) -> Iterator[Tuple[str, Any]]:
        for name in dir(options):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                value = getattr(options, name)
            if type(value).__name__ == "DictWrapper":
                yield from walk(value, f"{prefix}{name}.")
            else:
                yield f"{prefix}{name}", value

    return walk(pd.options, "")
