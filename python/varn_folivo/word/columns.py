"""Column widths from measured text, laid out as CSS 2.1's automatic table layout does.

Each column needs at least its widest piece that must not break (a number,
a date, a single word; a header may wrap between its words) and would like
its widest whole text. Both include the cell's margins.

- When every column gets what it would like and the table still fills at
  least two thirds of its place, the room left is shared out in proportion to
  those widths, so the table spans its place; a table that needs less stays
  as wide as its text (a two-column key/value table stays compact).
- Otherwise each column gets its minimum, and the room left goes to the
  columns in proportion to how much more their whole text wants.
- When the minimums alone are wider than the place, the text shrinks first
  (``fit``): half a point at a time, its cell margins narrowed in
  proportion, down to ``FLOOR_SIZE``. Only when even that is too wide are
  the minimums scaled down together; then long pieces break, but the table
  still fits.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable, List, Sequence

from varn_folivo.table_texts import TableContent
from varn_folivo.word.measure import FontMetrics, TextStyle, metrics

#: A table whose texts fill at least this share of its place is stretched to fill it.
STRETCH_FROM = 2 / 3
#: What the reader's software may draw wider than the glyphs' advances add up to
#: (hinting, rounding to device units), and a few twips on top.
SAFETY_FACTOR, SAFETY_TWIPS = 1.04, 30


#: The smallest size a table's text shrinks to so that its numbers, dates and words stay whole.
FLOOR_SIZE = 7.0
#: Each step of shrinking, in points (Word's sizes go by half points).
SIZE_STEP = 0.5


@dataclass(frozen=True)
class Need:
    """What one column needs, in twips, margins included."""

    least: float  # its widest piece that must not break
    most: float  # its widest whole text


def widest(texts: Iterable[str], font: FontMetrics, size: float) -> float:
    """The width of the widest of `texts`; measures only those that could be widest."""
    best = 0.0
    for text in sorted(set(texts), key=len, reverse=True):
        if font.widest_width(len(text), size) <= best:
            break  # no shorter text can be wider
        best = max(best, font.width(text, size))
    return best


def _lines(texts: Iterable[str]) -> Iterable[str]:
    for text in texts:
        yield from text.split("\n") if "\n" in text else (text,)


def _pieces(texts: Iterable[str]) -> set[str]:
    pieces: set[str] = set()
    for text in set(texts):
        pieces.update(text.split())
    return pieces


def column_needs(content: TableContent, style: TextStyle, margins: float) -> List[Need]:
    """What each column of a table needs: its cells' text, its header's in bold."""
    regular, bold = metrics(style.family, False), metrics(style.family, True)
    count = len(content.headers)
    needs = []
    for j in range(count):
        cells = [row[j] for row in content.rows if j < len(row)]
        header = content.headers[j]
        most = max(widest(_lines(cells), regular, style.size), widest(header.split("\n"), bold, style.size))
        least = max(widest(_pieces(cells), regular, style.size), widest(header.split(), bold, style.size))
        padding = margins + SAFETY_TWIPS
        needs.append(Need(least * SAFETY_FACTOR + padding, most * SAFETY_FACTOR + padding))
    return needs


def _whole(widths: Sequence[float], total: int) -> List[int]:
    """Whole twips that add up to `total`, each close to its share."""
    rounded = [int(width) for width in widths]
    rounded[-1] += total - sum(rounded)
    return rounded


def lay_out(needs: Sequence[Need], room: int) -> List[int]:
    """Widths (twips) for the columns of a table in a place `room` twips wide."""
    if not needs:
        return [room]
    least = [need.least for need in needs]
    most = [max(need.most, need.least) for need in needs]
    if sum(most) <= room:
        if sum(most) < STRETCH_FROM * room:
            return _whole(most, round(sum(most)))
        return _whole([width * room / sum(most) for width in most], room)
    if sum(least) <= room:
        spare = room - sum(least)
        wants = [high - low for high, low in zip(most, least)]
        return _whole([low + spare * want / sum(wants) for low, want in zip(least, wants)], room)
    return _whole([width * room / sum(least) for width in least], room)


@dataclass(frozen=True)
class Fit:
    """How a table fits its place: the size of its text, its cell margin, its columns' widths."""

    size: float  # points
    margin: int  # twips, left and right each
    widths: List[int]
    #: Whether its widest numbers, dates or words still break, even at `FLOOR_SIZE`.
    breaks: bool


def fit(content: TableContent, style: TextStyle, margin: int, room: int) -> Fit:
    """The largest size (from the table's own down to ``FLOOR_SIZE``) at which no number,
    date or word of the table breaks in `room` twips, with its columns laid out at it.

    Widths of text grow in proportion to its size, so the text is measured once.
    """
    needs = column_needs(content, style, 2 * margin)
    size = style.size
    padding = 2 * margin + SAFETY_TWIPS
    text = [Need(need.least - padding, need.most - padding) for need in needs]
    scaled_needs, scaled_margin = needs, margin
    while True:
        if sum(need.least for need in scaled_needs) <= room:
            return Fit(size, scaled_margin, lay_out(scaled_needs, room), breaks=False)
        smaller = size - SIZE_STEP
        if smaller < FLOOR_SIZE - 1e-9:
            return Fit(size, scaled_margin, lay_out(scaled_needs, room), breaks=True)
        size = smaller
        ratio = size / style.size
        scaled_margin = round(margin * ratio)
        pad = 2 * scaled_margin + SAFETY_TWIPS
        scaled_needs = [Need(need.least * ratio + pad, need.most * ratio + pad) for need in text]
