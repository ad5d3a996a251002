"""Rows files: one document's parameters per row, from CSV, JSON Lines or Parquet.

    read_rows(Path("clients.csv"))   # client,month / Acme,2024-01 / ...
    # [Row(number=1, values={'client': 'Acme', 'month': '2024-01'}), ...]

CSV cells are text, converted to each parameter's declared type as ``-P``
values are; JSON Lines and Parquet values keep their types. An empty cell or
a null means the parameter is not given for that row: -P or --params gives
it, else its default applies. A row's own value wins over -P and --params.

Rows files come from elsewhere: a row whose values nest too deep, hold too
long a text or a text that cannot be written as UTF-8 (a lone surrogate in
JSON) is refused alone, in one line naming it, and the others go on.
"""

from __future__ import annotations

import csv
import json
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List

from varn_folivo.errors import RenderError

#: The rows files a batch reads, by extension.
FORMATS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet", ".pq": "parquet"}
PARQUET_NEEDS = "reading Parquet rows ({path}) needs pyarrow: pip install pyarrow"


class RowsError(RenderError):
    """A rows file cannot be read."""


@dataclass
class Row:
    """One row: its number in the file (the first data row is 1) and its values by column."""

    number: int
    values: Dict[str, Any]
    #: Why the row cannot be read as parameters (its values then are none); empty when it can.
    refused: str = ""


def _bounded(number: int, values: Dict[str, Any]) -> Row:
    from varn_folivo.params import out_of_bounds

    bad = out_of_bounds(values)
    if bad is None:
        return Row(number, values)
    return Row(number, {}, f"column {bad[0]!r}: {bad[1]}")


def row_params(row: Row, fixed: Dict[str, Any]) -> Dict[str, Any]:
    """A row's parameters: its own cells, and `fixed` (-P, --params) where a cell is
    empty or its column absent. A row's cell wins."""
    from varn_folivo.params import is_missing

    given = dict(fixed)
    for name, value in row.values.items():
        if name not in given or not is_missing(value):
            given[name] = value
    return given


def row_wins(row: Row, fixed: Dict[str, Any]) -> List[str]:
    """The parameters whose -P or --params value this row's own cell replaces."""
    from varn_folivo.params import is_missing

    return [name for name, value in row.values.items() if name in fixed and not is_missing(value)]


def read_rows(path: Path) -> List[Row]:
    """The rows of a .csv, .jsonl (.ndjson) or .parquet file; RowsError naming the file and row."""
    kind = FORMATS.get(path.suffix.lower())
    if kind is None:
        raise RowsError(f"cannot read rows from {path}: use a .csv, .jsonl or .parquet file")
    try:
        if kind == "csv":
            return _csv(path)
        if kind == "jsonl":
            return _jsonl(path)
        return _parquet(path)
    except OSError as error:
        raise RowsError(f"cannot read rows from {path}: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise RowsError(f"cannot read rows from {path}: it is not UTF-8 text ({error.reason})") from None


def _csv(path: Path) -> List[Row]:
    rows = []
    with open(path, newline="", encoding="utf-8-sig") as stream:
        try:
            reader = csv.DictReader(stream)
            for number, record in enumerate(reader, 1):
                if None in record:
                    columns = len(reader.fieldnames or [])
                    raise RowsError(f"{path} row {number}: more values than the {columns} columns")
                rows.append(Row(number, {name: value for name, value in record.items() if value is not None}))
        except csv.Error as error:
            raise RowsError(f"cannot read rows from {path}: {error}") from None
    return rows


def _jsonl(path: Path) -> List[Row]:
    from varn_folivo.params import MAX_PARAMS_BYTES, TOO_DEEP

    longest = 4 * MAX_PARAMS_BYTES
    rows: List[Row] = []
    with open(path, encoding="utf-8") as stream:
        line_number = 0
        while True:
            line = stream.readline(longest + 1)
            if not line:
                break
            line_number += 1
            if len(line) > longest and not line.endswith("\n"):
                while line and not line.endswith("\n"):  # the rest of it, unread
                    line = stream.readline(longest)
                rows.append(Row(len(rows) + 1, {}, f"its line is longer than {longest} characters"))
                continue
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except RecursionError:
                rows.append(Row(len(rows) + 1, {}, TOO_DEEP))
                continue
            except ValueError as error:
                raise RowsError(f"{path} line {line_number}: not JSON: {error}") from None
            if not isinstance(record, dict):
                raise RowsError(f"{path} line {line_number}: a row is a JSON object of names to values")
            rows.append(_bounded(len(rows) + 1, record))
    return rows


def _parquet(path: Path) -> List[Row]:
    try:
        import pyarrow  # noqa: F401  (pandas reads Parquet through it)
    except ImportError:
        raise RowsError(PARQUET_NEEDS.format(path=path)) from None
    import pandas as pd

    try:
        frame = pd.read_parquet(path)
    except OSError:
        raise
    except Exception as error:
        raise RowsError(f"cannot read rows from {path}: {' '.join(str(error).split())}") from None
    return [_bounded(number, dict(record)) for number, record in enumerate(frame.to_dict("records"), 1)]
