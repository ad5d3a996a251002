"""Which rows of a rows file a batch (or ``check --rows``) takes: ``--only`` and ``--rows-range``.

    selection = Selection.parse(["client=Acme"], "1:10")
    selection.rows(rows, declared, fixed)   # rows 1 to 10 whose client is Acme

Rows keep their numbers in the file, so that row 12 is row 12 in every line
and in the manifest. A range counts rows as the messages do (the first data
row is 1) and includes both ends: ``1:10`` is the first ten, ``11:`` the rest.
``--only client=Acme`` compares the row's value (or the -P/--params value that
fills an empty cell) with ``Acme`` as text, or, for a declared parameter, both
converted to its type (``month=2024-03-01`` matches a CSV ``2024-03-01`` and a
JSON date alike).
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field
from typing import Any, List, Mapping, Optional, Sequence, Tuple

from varn_folivo.errors import RenderError


class SelectionError(RenderError):
    """An --only or --rows-range that cannot select rows."""


def add_selection_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--only",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="take only the rows whose NAME is VALUE (repeatable: rows that match them all)",
    )
    parser.add_argument(
        "--rows-range",
        metavar="START:END",
        help="take only rows START to END of the rows file, both included (1:10 the first ten, 11: the rest)",
    )


@dataclass
class Selection:
    """The --only conditions and the --rows-range bounds; an empty one takes every row."""

    only: List[Tuple[str, str]] = field(default_factory=list)
    start: int = 1
    end: Optional[int] = None

    @classmethod
    def parse(cls, only: Sequence[str], rows_range: Optional[str]) -> "Selection":
        conditions = []
        for word in only:
            name, equals, value = word.partition("=")
            if not equals or not name.strip():
                raise SelectionError(f"--only {word!r}: write a condition as NAME=VALUE")
            conditions.append((name.strip(), value))
        start, end = 1, None
        if rows_range is not None:
            first, colon, last = rows_range.partition(":")
            try:
                start = int(first) if first.strip() else 1
                end = int(last) if last.strip() else None
            except ValueError:
                colon = ""
            if not colon or start < 1 or (end is not None and end < start):
                raise SelectionError(
                    f"--rows-range {rows_range!r}: write START:END, rows counted from 1 (1:10, 11:, :5)"
                )
        return cls(conditions, start, end)

    @property
    def everything(self) -> bool:
        return not self.only and self.start == 1 and self.end is None

    def in_range(self, rows: List[Any]) -> List[Any]:
        return [row for row in rows if self.start <= row.number and (self.end is None or row.number <= self.end)]

    def rows(self, rows: List[Any], declared: Mapping[str, Any], fixed: Mapping[str, Any]) -> List[Any]:
        """The rows selected, in their order; SelectionError for an --only name no row or
        parameter has, and for a selection that takes no row at all."""
        from varn_folivo.batch.rows import row_params
        from varn_folivo.params import nearest

        known = {name for row in rows for name in row.values} | set(declared) | set(fixed)
        for name, _ in self.only:
            if name not in known:
                raise SelectionError(
                    f"--only {name}=...: {name!r} is neither a column nor a parameter{nearest(name, sorted(known))}"
                )
        in_range = self.in_range(rows)
        if rows and not in_range:
            many = "row" if len(rows) == 1 else "rows"
            raise SelectionError(f"--rows-range {self.start}:{self.end or ''}: the rows file has {len(rows)} {many}")
        given = [(row, row_params(row, dict(fixed))) for row in in_range]
        chosen = [row for row, values in given if self._takes(declared, values)]
        if in_range and self.only and not chosen:
            raise SelectionError(self._matches_none(declared, [values for _, values in given]))
        return chosen

    def _takes(self, declared: Mapping[str, Any], values: Mapping[str, Any]) -> bool:
        return all(_matches(declared.get(name), values.get(name), value) for name, value in self.only)

    def _matches_none(self, declared: Mapping[str, Any], given: List[Mapping[str, Any]]) -> str:
        """Why --only takes no row: the condition no row meets, with the values nearest to it."""
        import difflib

        from varn_folivo.params import for_json, is_missing

        for name, wanted in self.only:
            if any(_matches(declared.get(name), values.get(name), wanted) for values in given):
                continue
            seen = list(
                dict.fromkeys(str(for_json(values.get(name))) for values in given if not is_missing(values.get(name)))
            )
            close = difflib.get_close_matches(wanted, seen, n=3, cutoff=0.6)
            if close:
                hint = f": did you mean {', '.join(map(repr, close))}?"
            elif seen:
                hint = f": its values include {', '.join(map(repr, seen[:3]))}" + (", ..." if len(seen) > 3 else "")
            else:
                hint = ": no row gives it a value"
            return f"--only {name}={wanted}: no row's {name} is {wanted!r}{hint}"
        taken = " ".join(f"--only {name}={wanted}" for name, wanted in self.only)
        return f"{taken}: each takes some rows, but no row meets them all"


def _matches(declaration: Any, value: Any, wanted: str) -> bool:
    from varn_folivo.params import convert, for_json, is_missing

    if is_missing(value):
        return wanted == ""
    if str(for_json(value)) == wanted:
        return True
    if declaration is None or declaration.type is None:
        return False
    try:
        return bool(convert(declaration, value) == convert(declaration, wanted))
    except ValueError:
        return False


def selection_of(arguments: argparse.Namespace) -> Selection:
    return Selection.parse(getattr(arguments, "only", []) or [], getattr(arguments, "rows_range", None))


def add_extra_columns_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--extra-columns",
        metavar="NAMES",
        help="columns of the rows file that are not parameters, comma-separated (email,account_id): "
        "kept out of the parameters; columns the output pattern names need not be listed",
    )
