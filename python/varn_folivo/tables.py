"""Tables as a reader sees them, the same in Word and in Markdown.

A table recipe's result (a DataFrame, Series or Styler, a dict of columns,
a list of dicts, or a list of rows with the header first) becomes a
TableContent: the header and cell texts and which columns hold numbers.
Both outputs show the same text for the same value, formatted a column at
a time so that a column reads as one:

- integers as integers (also in a column that pandas keeps as floats because
  a value is missing: whole numbers and gaps only); floats as the shortest
  text that reads back as the same number, with at most six decimals, padded
  to one number of decimals for the whole column, so that ``26256.20``,
  ``1264.01`` and ``31264.00`` line up and ``12345678901234.56`` shows no
  digits the float only seems to have, and never in exponent form between
  1e-4 and 1e15;
- dates without a time when every time of the column is midnight, date-times
  without a fraction of a second unless one has it;
- thousands separators only when asked for (``NumberFormat(thousands=True)``),
  so that years and ids stay as they are;
- with a locale (``NumberFormat(locale="de-CH")``), numbers and dates as it
  writes them: its decimal sign, group separator and date order (``locales``);
- missing values empty; a Styler's own display values (what it formats and hides).

Number columns are aligned right, header included.

>>> content = table_content(pd.DataFrame({"Name": ["Tom", "Ann"], "Cost": [26256.2, 1264.01]}))
>>> content.headers, content.rows, content.numeric
(['Name', 'Cost'], [['Tom', '26256.20'], ['Ann', '1264.01']], [False, True])
"""

from __future__ import annotations

import datetime
import decimal
import math
import numbers
from collections.abc import Mapping, Sequence
from typing import Any, List, Optional

import pandas as pd

# How numbers are shown is a render's option; kept here by name too, where tables have always had it.
from varn_folivo.options import NumberFormat as NumberFormat
from varn_folivo.table_texts import TableContent as TableContent

#: How a single float is shown outside a column (in a header, say).
FLOAT_FORMAT = "g"
#: The most decimals a float shows, as pandas prints a frame.
FLOAT_DECIMALS = 6
#: Floats in this range of magnitudes are written without an exponent.
FIXED_RANGE = (1e-4, 1e15)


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
    """An unnamed index of row numbers: 0, 1, 2, ..., or what is left of them after
    sorting or filtering. It means nothing to a reader."""
    index = frame.index
    if index.nlevels != 1 or index.name is not None:
        return False
    return isinstance(index, pd.RangeIndex) or (pd.api.types.is_integer_dtype(index.dtype) and not index.empty)


def with_index_columns(frame: pd.DataFrame) -> pd.DataFrame:
    """The frame with a meaningful index turned into its leading column(s).

    An unnamed index of row numbers (0, 1, 2, ..., or what sorting or
    filtering left of them) means nothing to a reader and is dropped; any
    other (named, a MultiIndex, group keys, dates, labels) is shown. An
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


def _decimals(value: float) -> int:
    """The fewest decimals (at most FLOAT_DECIMALS) of a text that reads back as `value`; a value
    that needs more is rounded to FLOAT_DECIMALS, less the zeros that rounding leaves at its end."""
    digits = decimal.Decimal(repr(value)).as_tuple()  # repr: the shortest text that reads back
    exponent = digits.exponent if isinstance(digits.exponent, int) else 0
    if -exponent <= FLOAT_DECIMALS:
        return max(0, -exponent)
    rounded = f"{value:.{FLOAT_DECIMALS}f}"
    return FLOAT_DECIMALS - (len(rounded) - len(rounded.rstrip("0")))


def _float_texts(values: List[Any], number_format: NumberFormat) -> List[str]:
    """One column of floats (None or NaN for missing), with one number of decimals: the most any
    of its values needs to read back as itself, at most FLOAT_DECIMALS, at least one."""
    finite = [value for value in values if value is not None and math.isfinite(value)]
    if any(abs(value) >= FIXED_RANGE[1] or 0 < abs(value) < FIXED_RANGE[0] for value in finite):
        fixed = None  # beyond what fixed decimals show well: each value as it is
    else:
        separator = "," if number_format.thousands else ""
        needs = {value: _decimals(value) for value in finite}
        column = max([1, *needs.values()])
        # Each value as it reads back, padded with zeros to the column's decimals: never digits
        # a float only seems to have (12345678901234.56, not 12345678901234.560547).
        fixed = {
            value: f"{value:{separator}.{needed}f}" + ("." if needed == 0 else "") + "0" * (column - needed)
            for value, needed in needs.items()
        }
    texts = []
    for value in values:
        if value is None or value != value:
            texts.append("")
        elif fixed is not None and value in fixed:
            texts.append(fixed[value])
        else:
            texts.append(format(value, ".6g") if math.isfinite(value) else str(value))
    return texts


def _integer_texts(values: List[Any], number_format: NumberFormat) -> List[str]:
    separator = "," if number_format.thousands else ""
    return ["" if is_missing(value) else f"{int(value):{separator}}" for value in values]


def _datetime_texts(series: pd.Series) -> List[str]:
    """Date-times of one column: no time when all are midnight, no fraction unless one has it."""
    present = series.dropna()
    if present.empty:
        return [""] * len(series)
    if (present == present.dt.normalize()).all():
        pattern = "%Y-%m-%d"
    elif ((present.dt.microsecond != 0) | (present.dt.nanosecond != 0)).any():
        pattern = "%Y-%m-%d %H:%M:%S.%f"
    else:
        pattern = "%Y-%m-%d %H:%M:%S"
    if getattr(series.dt, "tz", None) is not None:
        pattern += "%z"
    return ["" if is_missing(text) else str(text) for text in series.dt.strftime(pattern).tolist()]


def _is_integer(value: Any) -> bool:
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _column(series: pd.Series, number_format: NumberFormat) -> tuple[List[str], bool]:
    """The texts of one column and whether it holds numbers."""
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype):
        return [display_text(value) for value in series.tolist()], False
    if pd.api.types.is_integer_dtype(dtype):
        return _integer_texts(series.tolist(), number_format), True
    if pd.api.types.is_float_dtype(dtype):
        values = [None if is_missing(value) else float(value) for value in series.tolist()]
        present = [value for value in values if value is not None]
        if len(present) < len(values) and present and all(value.is_integer() for value in present):
            # Integers with gaps, which pandas can only keep as floats.
            return _integer_texts(values, number_format), True
        return _float_texts(values, number_format), True
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return _datetime_texts(series), False
    values = series.tolist()
    present = [value for value in values if not is_missing(value)]
    if present and all(_is_integer(value) for value in present):
        return _integer_texts(values, number_format), True
    if present and all(isinstance(value, numbers.Real) and not isinstance(value, bool) for value in present):
        floats = [None if is_missing(value) else float(value) for value in values]
        return _float_texts(floats, number_format), True
    if present and all(isinstance(value, datetime.datetime) for value in present):
        return _datetime_texts(pd.Series(pd.to_datetime(values))), False
    if present and all(isinstance(value, datetime.date) for value in present):
        return ["" if is_missing(value) else value.isoformat() for value in values], False
    return [display_text(value) for value in values], False


def _frame_content(frame: pd.DataFrame, number_format: NumberFormat) -> TableContent:
    frame = with_index_columns(frame)
    headers = [_header_text(column) for column in frame.columns]
    columns = [_column(series, number_format) for _, series in frame.items()]
    if number_format.locale is not None:
        columns = _localized(frame, columns, number_format.locale)
    rows = [list(row) for row in zip(*(texts for texts, _ in columns))]
    return TableContent(headers, rows, [numeric for _, numeric in columns])


def _localized(frame: pd.DataFrame, columns: List[tuple[List[str], bool]], tag: str) -> List[tuple[List[str], bool]]:
    """Each column's numbers, or dates, as the locale `tag` writes them."""
    from varn_folivo.locales import localized_column

    localized = []
    for (texts, numeric), (_, series) in zip(columns, frame.items()):
        present = [value for value in series.tolist() if not is_missing(value)]
        dates = pd.api.types.is_datetime64_any_dtype(series.dtype) or bool(
            present and all(isinstance(value, datetime.date) for value in present)
        )
        localized.append((localized_column(texts, numeric, dates, tag), numeric))
    return localized


def _styler_rows(styler: Any) -> tuple[List[List[str]], List[List[str]]]:
    """The visible cells of a Styler's header rows and body rows, as it shows them.

    Taken from the rows pandas renders (the very ones ``to_string`` prints),
    not from the printed text, where a line break in a cell would start a new
    row. Labels are given on every row (not sparse), so each row keeps its columns.
    """
    rendered = styler._copy(deepcopy=True)._render(False, False)

    def visible(rows: List[Any]) -> List[List[str]]:
        return [[str(cell.get("display_value", "")) for cell in row if cell.get("is_visible", True)] for row in rows]

    return visible(rendered["head"]), visible(rendered["body"])


def _styler_content(styler: Any) -> TableContent:
    """A Styler's display values, as pandas shows them, without what it hides."""
    data: pd.DataFrame = styler.data
    header_lines, body = _styler_rows(styler)
    hidden_columns = set(getattr(styler, "hidden_columns", ()))
    columns = [i for i in range(len(data.columns)) if i not in hidden_columns]
    width = len(body[0]) if body else (len(header_lines[0]) if header_lines else 0)
    index_count = width - len(columns)
    headers = [" ".join(line[j] for line in header_lines if j < len(line) and line[j]) for j in range(width)]
    numeric = [False] * index_count + [
        pd.api.types.is_numeric_dtype(data.iloc[:, i]) and not pd.api.types.is_bool_dtype(data.iloc[:, i])
        for i in columns
    ]
    keep = list(range(width))
    if index_count and _has_default_index(data):
        keep = keep[index_count:]  # row numbers mean nothing to a reader
    return TableContent(
        [headers[j] for j in keep],
        [[row[j] if j < len(row) else "" for j in keep] for row in body],
        [numeric[j] for j in keep],
    )


def table_content(table: Any, number_format: Optional[NumberFormat] = None) -> TableContent:
    """The texts of a table recipe's result, as both outputs show them."""
    if type(table).__name__ == "Styler" and hasattr(table, "to_string") and hasattr(table, "data"):
        content = _styler_content(table)
        content.caption = " ".join(str(getattr(table, "caption", "") or "").split())
        return content
    return _frame_content(as_dataframe(table), number_format or NumberFormat())
