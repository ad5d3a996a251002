"""A recipe's result as a cache entry: data only, checked when it is read.

    entry = encode(result)              # None: the result is kept in memory only
    data = entry.to_bytes(key)          # entry.to_bytes(key, team_key.sign) in a team's cache
    entry, result = decode(data, key)   # DamagedEntry says what is wrong with it

An entry file is one line of JSON (the layout, the key it was written for,
the kind of result, a chart's title, the run that wrote it, what the recipe
read with the answers it got, the payload's length and sha256), a line with
the header's signature ("unsigned" outside a team's cache) and the payload:
a text as UTF-8 (kinds "text" and "markup", a ``markupsafe.Markup``), plain
values (None, true or false, numbers, text, and lists and dicts of them) as
JSON, a DataFrame or Series as Parquet (with pyarrow, when the table comes
back from it exactly as it went in), a chart as PNG (its alternative text in
the header's meta). Nothing in an entry runs when it is read.
"""

from __future__ import annotations

import functools
import hashlib
import io
import json
import sys
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, TypeGuard

import markupsafe

if TYPE_CHECKING:
    from matplotlib.figure import Figure

#: The layout of entries; a new one makes the old entries misses.
FORMAT = "varn_folivo recipe cache 4"
#: A longer first line is no header of ours (it lists every read the recipe made).
MAX_HEADER = 8 << 20
#: A larger entry is not written, and a larger file not read: a result that large is kept in memory only.
MAX_ENTRY = 256 << 20
UNSIGNED = "unsigned"
_MAX_SIGNATURE = 128
#: The column a Series is kept in, as a one-column table.
SERIES_COLUMN = "series"
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class DamagedEntry(Exception):
    """An entry file that is not a sound entry of its key; the message says why."""


def __getattr__(name: str) -> Any:
    # A stored chart is a matplotlib figure: its class is made, and matplotlib loaded, when first asked for.
    if name == "StoredChart":
        return _stored_chart_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@functools.lru_cache(maxsize=None)
def _stored_chart_class() -> type:
    from matplotlib.figure import Figure

    class StoredChart(Figure):
        """A chart from the cache: saving it writes the stored PNG; its title and alternative text are the chart's."""

        def __init__(self, png: bytes, title: str, alt_text: str = "") -> None:
            super().__init__()
            self._png = png
            if title:
                self.suptitle(title)
            # The chart's own, which its axes' labels made: this figure has no axes.
            self.alt_text = alt_text

        def savefig(self, fname: Any, *args: Any, **kwargs: Any) -> None:
            if hasattr(fname, "write"):
                fname.write(self._png)
                return
            with open(fname, "wb") as stream:
                stream.write(self._png)

    StoredChart.__module__, StoredChart.__qualname__ = __name__, "StoredChart"
    return StoredChart


def _is_figure(result: Any) -> bool:
    """Whether `result` is a matplotlib figure; one can only be if matplotlib is loaded already."""
    figure = sys.modules.get("matplotlib.figure")
    return figure is not None and isinstance(result, figure.Figure)


@dataclass
class Entry:
    kind: str
    payload: bytes
    title: str = ""
    token: str = ""
    meta: Dict[str, Any] = field(default_factory=dict)
    #: What the recipe read, as [kind, name, answer] (``cache.reads.Reads.as_data``).
    reads: List[List[str]] = field(default_factory=list)

    def result(self) -> Any:
        """A new copy of the result, as the recipe returned it."""
        return _DECODERS[self.kind](self)

    def to_bytes(self, key: str, sign: Optional[Callable[[bytes], str]] = None) -> bytes:
        header = {
            "format": FORMAT,
            "key": key,
            "kind": self.kind,
            "title": self.title,
            "token": self.token,
            "meta": self.meta,
            "reads": self.reads,
            "size": len(self.payload),
            "sha256": hashlib.sha256(self.payload).hexdigest(),
        }
        line = json.dumps(header, sort_keys=True).encode("utf-8")
        signature = sign(line) if sign is not None else UNSIGNED
        return line + b"\n" + signature.encode("ascii") + b"\n" + self.payload


def encode(result: Any) -> Optional[Entry]:
    """The entry of a recipe's result, or None when it is not data an entry holds as it is."""
    kind = type(result)
    if _is_figure(result):
        return _chart_entry(result)
    if kind is markupsafe.Markup:
        return Entry("markup", str(result).encode("utf-8"))
    if kind is str:
        return Entry("text", result.encode("utf-8"))
    if _is_plain(result):
        return Entry("json", json.dumps(result).encode("utf-8"))
    if kind.__module__.split(".")[0] == "pandas" and kind.__name__ in ("DataFrame", "Series"):
        return _table_entry(result)
    return None


def entry_size(head: bytes) -> int:
    """The size of the entry file whose first bytes are `head` (at least its header and
    signature lines), as its header says; DamagedEntry if they are no header of ours."""
    line, signature, _ = _lines(head)
    size = _header(line).get("size")
    if type(size) is not int or size < 0:
        raise DamagedEntry("its header gives no size")
    return len(line) + len(signature) + 2 + size


def decode(data: bytes, key: str, verify: Optional[Callable[[bytes, str], bool]] = None) -> Tuple[Entry, Any]:
    """The entry an entry file holds, and its result; DamagedEntry if it is not sound, or,
    with `verify` (a team's key), not signed with it."""
    line, signature, payload = _lines(data)
    if verify is not None:
        if signature == UNSIGNED.encode("ascii"):
            raise DamagedEntry("it is not signed with the team key")
        if not verify(line, signature.decode("ascii", "replace")):
            raise DamagedEntry("its signature does not match the team key")
    header = _header(line)
    if header.get("key") != key:
        raise DamagedEntry("it is the entry of another key")
    if header.get("size") != len(payload):
        raise DamagedEntry(f"it holds {len(payload)} bytes, not {header.get('size')}")
    if header.get("sha256") != hashlib.sha256(payload).hexdigest():
        raise DamagedEntry("its checksum does not match")
    kind, title, token, meta, reads = (header.get(name) for name in ("kind", "title", "token", "meta", "reads"))
    if (
        kind not in _DECODERS
        or not isinstance(title, str)
        or not isinstance(token, str)
        or not isinstance(meta, dict)
        or not _are_reads(reads)
    ):
        raise DamagedEntry("its header is not one this version writes")
    entry = Entry(kind, payload, title, token, meta, reads)
    try:
        if kind == "chart":
            import matplotlib.image

            matplotlib.image.imread(io.BytesIO(payload), format="png")  # the whole picture decodes
        return entry, entry.result()
    except Exception as error:
        raise DamagedEntry(f"its {kind} cannot be read: {type(error).__name__}") from None


def _lines(data: bytes) -> Tuple[bytes, bytes, bytes]:
    """The header line, the signature line and the payload."""
    line, newline, rest = data.partition(b"\n")
    if not newline or len(line) > MAX_HEADER:
        raise DamagedEntry("it has no header")
    signature, newline, payload = rest.partition(b"\n")
    if not newline or len(signature) > _MAX_SIGNATURE:
        raise DamagedEntry("it has no signature line")
    return line, signature, payload


def _header(line: bytes) -> Dict[str, Any]:
    try:
        header = json.loads(line)
    except ValueError:
        raise DamagedEntry("its header is not JSON") from None
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise DamagedEntry("it is not a cache entry")
    return header


def _are_reads(reads: Any) -> TypeGuard[List[List[str]]]:
    return isinstance(reads, list) and all(
        isinstance(read, list) and len(read) == 3 and all(isinstance(part, str) for part in read) for read in reads
    )


def _is_plain(value: Any) -> bool:
    """A value JSON gives back as it is: exactly None, bool, int, float, str, list or dict of text keys."""
    kind = type(value)
    if value is None or kind in (bool, int, float, str):
        return True
    if kind is list:
        return all(_is_plain(item) for item in value)
    if kind is dict:
        return all(type(key) is str and _is_plain(item) for key, item in value.items())
    return False


def _chart_entry(figure: Figure) -> Entry:
    import matplotlib.pyplot as plt

    from varn_folivo.alt_text import chart_alt_text, chart_title
    from varn_folivo.charts import as_the_recipe_asks

    buffer = io.BytesIO()
    # Saved as the render saves a chart: whole, at its resolution, unless the recipe opted out.
    as_the_recipe_asks(figure).savefig(buffer, format="png")
    plt.close(figure)
    return Entry("chart", buffer.getvalue(), chart_title(figure), meta={"alt": chart_alt_text(figure)})


def _table_entry(table: Any) -> Optional[Entry]:
    import pandas as pd

    try:
        import pyarrow  # noqa: F401
    except ImportError:
        return None  # without pyarrow, tables are kept in memory only
    series = isinstance(table, pd.Series)
    meta: Dict[str, Any] = {"series": series}
    if series:
        if not (table.name is None or type(table.name) in (str, int, float, bool)):
            return None
        meta["name"] = table.name
    buffer = io.BytesIO()
    try:
        (table.to_frame(name=SERIES_COLUMN) if series else table).to_parquet(buffer, engine="pyarrow")
        entry = Entry("table", buffer.getvalue(), meta=meta)
        back = entry.result()
        # A table is kept only when it comes back exactly: dtypes, index, missing values, dates.
        if series:
            pd.testing.assert_series_equal(back, table, check_exact=True, check_freq=False)
        else:
            pd.testing.assert_frame_equal(back, table, check_exact=True, check_freq=False)
    except Exception:  # a column Parquet cannot hold, or one that comes back otherwise
        return None
    return entry


def _table(entry: Entry) -> Any:
    import pandas as pd

    frame = pd.read_parquet(io.BytesIO(entry.payload), engine="pyarrow")
    if not entry.meta.get("series"):
        return frame
    series = frame[SERIES_COLUMN]
    series.name = entry.meta.get("name")
    return series


def _chart(entry: Entry) -> Any:
    if not entry.payload.startswith(_PNG_SIGNATURE):
        raise ValueError("not a PNG")
    alt = entry.meta.get("alt", "")
    return _stored_chart_class()(entry.payload, entry.title, alt if isinstance(alt, str) else "")


_DECODERS: Dict[str, Callable[[Entry], Any]] = {
    "text": lambda entry: entry.payload.decode("utf-8"),
    "markup": lambda entry: markupsafe.Markup(entry.payload.decode("utf-8")),
    "json": lambda entry: json.loads(entry.payload),
    "table": _table,
    "chart": _chart,
}
