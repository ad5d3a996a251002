"""Tables as a reader sees them, the same in Word and in Markdown.

A table recipe's result (a DataFrame, a pandas Styler, a list of dicts, or a
list of rows with the header first) becomes a TableContent: the header and
cell texts and which columns hold numbers. Both outputs show the same text
for the same value: floats with up to 6 significant digits (``1007.91``),
missing values empty, a Styler's own display values (what it formats and
hides). Number columns are aligned right, header included.

>>> content = table_content(pd.DataFrame({"Name": ["Tom"], "Weight": [72.34567]}))
>>> content.headers, content.rows, content.numeric
(['Name', 'Weight'], [['Tom', '72.3457']], [False, True])
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, List

import pandas as pd

#: How floats are shown when the recipe does not say (a pandas Styler can).
FLOAT_FORMAT = "g"

_STYLER_SEPARATOR = "\x1f"


@dataclass
class TableContent:
    headers: List[str]
    rows: List[List[str]]
    numeric: List[bool]


def is_missing(value: Any) -> bool:
    """None, NaN, NaT and pd.NA: shown as an empty cell in both outputs."""
    if value is None:
        return True
    try:
        return bool(pd.isna(value)) if pd.api.types.is_scalar(value) else False
    except (TypeError, ValueError):
        return False


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Number) and not isinstance(value, bool)


def display_text(value: Any) -> str:
    """The text of one cell."""
    kind = type(value)
    if kind is str:
        return value  # type: ignore[no-any-return]
    if kind is float:
        return "" if value != value else format(value, FLOAT_FORMAT)
    if is_missing(value):
        return ""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return str(int(value))
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        return format(float(value), FLOAT_FORMAT)
    return str(value)


def _has_default_index(frame: pd.DataFrame) -> bool:
    index = frame.index
    return isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1 and index.name is None


def with_index_columns(frame: pd.DataFrame) -> pd.DataFrame:
    """The frame with a meaningful index turned into its leading column(s).

    The default index (0, 1, 2, ... unnamed) means nothing to a reader and is
    dropped; any other (named, a MultiIndex, group keys, dates) is shown. An
    unnamed index level gets an empty header.
    """
    if _has_default_index(frame):
        return frame
    names = [name if name is not None else "" for name in frame.index.names]
    placeholders = [f"__index_{i}__" for i in range(len(names))]
    shown = frame.copy()
    shown.index = frame.index.set_names(placeholders)
    shown = shown.reset_index()
    return shown.rename(columns=dict(zip(placeholders, names)))


def as_dataframe(table: Any) -> pd.DataFrame:
    """A DataFrame from a DataFrame, a Series, a dict of columns, a list of dicts,
    or a list of rows with a header first.

    >>> as_dataframe([["Name", "Age"], ["Tom", 20]]).columns.tolist()
    ['Name', 'Age']
    >>> as_dataframe({"Name": ["Tom"], "Age": [20]}).columns.tolist()
    ['Name', 'Age']
    """
    if isinstance(table, pd.DataFrame):
        return table
    if isinstance(table, pd.Series):
        # A named index is shown as a column, the values under the series' name.
        return table.to_frame(name=table.name if table.name is not None else "")
    if isinstance(table, Mapping) and table and all(_is_column(values) for values in table.values()):
        return pd.DataFrame(dict(table))
    if isinstance(table, Sequence) and not isinstance(table, (str, bytes)):
        rows = list(table)
        if not rows:
            return pd.DataFrame()
        if all(isinstance(row, Mapping) for row in rows):
            return pd.DataFrame(rows)
        if all(isinstance(row, Sequence) and not isinstance(row, (str, bytes)) for row in rows):
            header, *body = (list(row) for row in rows)
            return pd.DataFrame(body, columns=header)
    raise TypeError(
        f"cannot make a table of {type(table).__name__}: a table recipe returns a pandas "
        "DataFrame, Series or Styler, a dict of columns, a list of dicts, or a list of rows "
        "with a header row first"
    )


def _is_column(values: Any) -> bool:
    return (
        isinstance(values, (Sequence, pd.Series, pd.Index))
        and not isinstance(values, (str, bytes))
        or (type(values).__name__ == "ndarray")
    )


def _header_text(column: Any) -> str:
    # A MultiIndex column is a tuple of its levels' names.
    if isinstance(column, tuple):
        return " ".join(text for text in map(display_text, column) if text)
    return display_text(column)


def _column_is_numeric(dtype: Any, values: List[Any]) -> bool:
    if pd.api.types.is_bool_dtype(dtype):
        return False
    if pd.api.types.is_numeric_dtype(dtype):
        return True
    present = [value for value in values if not is_missing(value)]
    return bool(present) and all(_is_number(value) for value in present)


def _frame_content(frame: pd.DataFrame) -> TableContent:
    frame = with_index_columns(frame)
    headers = [_header_text(column) for column in frame.columns]
    # One conversion for the whole frame: Python objects, row by row.
    values = frame.to_numpy(dtype=object).tolist()
    rows = [[display_text(value) for value in row] for row in values]
    numeric = [_column_is_numeric(dtype, [row[j] for row in values]) for j, dtype in enumerate(frame.dtypes)]
    return TableContent(headers, rows, numeric)


def _styler_content(styler: Any) -> TableContent:
    """A Styler's display values, as pandas shows them, without what it hides."""
    data: pd.DataFrame = styler.data
    text = styler.to_string(delimiter=_STYLER_SEPARATOR)
    lines = [line.split(_STYLER_SEPARATOR) for line in text.rstrip("\n").split("\n")]
    hidden_rows = set(getattr(styler, "hidden_rows", ()))
    hidden_columns = set(getattr(styler, "hidden_columns", ()))
    body_count = len(data.index) - len(hidden_rows)
    columns = [i for i in range(len(data.columns)) if i not in hidden_columns]
    header_lines, body = lines[: len(lines) - body_count], lines[len(lines) - body_count :]
    width = len(body[0]) if body else (len(header_lines[0]) if header_lines else 0)
    index_count = width - len(columns)
    headers = [" ".join(line[j] for line in header_lines if j < len(line) and line[j]) for j in range(width)]
    numeric = [False] * index_count + [
        pd.api.types.is_numeric_dtype(data.iloc[:, i]) and not pd.api.types.is_bool_dtype(data.iloc[:, i])
        for i in columns
    ]
    keep = list(range(width))
    if index_count and _has_default_index(data):
        keep = keep[index_count:]  # the default 0, 1, 2, ... means nothing to a reader
    return TableContent(
        [headers[j] for j in keep],
        [[row[j] if j < len(row) else "" for j in keep] for row in body],
        [numeric[j] for j in keep],
    )


def table_content(table: Any) -> TableContent:
    """The texts of a table recipe's result, as both outputs show them."""
    if type(table).__name__ == "Styler" and hasattr(table, "to_string") and hasattr(table, "data"):
        return _styler_content(table)
    return _frame_content(as_dataframe(table))
