"""The list numbers Word shows in front of paragraphs ("1.2" before a
heading), counted in document order as Word counts them.

::

    numbers = list_numbers(document, body)   # {paragraph: "1.2\\t"}

A paragraph is numbered by its own ``w:numPr`` or by its style's (headings
linked to a multilevel list). The number is its level's ``lvlText`` with
each ``%n`` the count of level n in that level's format, followed by the
level's ``w:suff`` (a tab unless it says otherwise). Bullets are no numbers.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

from varn_folivo.word.xml import W

_ROMAN = (
    (1000, "m"),
    (900, "cm"),
    (500, "d"),
    (400, "cd"),
    (100, "c"),
    (90, "xc"),
    (50, "l"),
    (40, "xl"),
    (10, "x"),
    (9, "ix"),
    (5, "v"),
    (4, "iv"),
    (1, "i"),
)
_SUFFIXES = {"tab": "\t", "space": " ", "nothing": ""}


def _value(parent: Any, tag: str, default: str) -> str:
    element = parent.find(W + tag) if parent is not None else None
    value = element.get(W + "val") if element is not None else None
    return value if value is not None else default


def _number(parent: Any, tag: str, default: int) -> int:
    value = _value(parent, tag, "")
    return int(value) if value.isdigit() else default


def format_count(count: int, kind: str) -> str:
    """`count` as a list or field shows it in format `kind` (``decimal``, ``lowerRoman``, ``upperLetter``...)."""
    if kind in ("lowerLetter", "upperLetter") and count > 0:
        letters = chr(ord("a") + (count - 1) % 26) * ((count - 1) // 26 + 1)
        return letters.upper() if kind == "upperLetter" else letters
    if kind in ("lowerRoman", "upperRoman") and count > 0:
        roman = ""
        for value, digits in _ROMAN:
            while count >= value:
                roman, count = roman + digits, count - value
        return roman.upper() if kind == "upperRoman" else roman
    if kind == "decimalZero":
        return f"{count:02d}"
    return str(count)


class _Level:
    def __init__(self, element: Any) -> None:
        self.start = _number(element, "start", 0)
        self.format = _value(element, "numFmt", "decimal")
        self.text = _value(element, "lvlText", "")
        self.suffix = _SUFFIXES.get(_value(element, "suff", "tab"), "\t")


class _List:
    """One list (a ``w:num``): its levels, and the counts its paragraphs have reached."""

    def __init__(self, levels: Dict[int, _Level], starts: Dict[int, int]) -> None:
        self.levels = levels
        self.starts = starts
        self.counts: List[Optional[int]] = [None] * 9

    def next(self, level: int) -> Optional[str]:
        """Counts a paragraph at `level`; returns the number it shows, or None."""
        if level not in self.levels or not 0 <= level < 9:
            return None
        count = self.counts[level]
        self.counts[level] = self._start(level) if count is None else count + 1
        for deeper in range(level + 1, 9):
            self.counts[deeper] = None
        shown = self.levels[level]
        if shown.format in ("bullet", "none") or not shown.text:
            return None
        text = shown.text
        for upper in range(level, -1, -1):  # %10 never occurs: levels go to 9
            count = self.counts[upper]
            above = self.levels.get(upper)
            value = count if count is not None else self._start(upper)
            text = text.replace(f"%{upper + 1}", format_count(value, above.format if above else "decimal"))
        return text + shown.suffix

    def _start(self, level: int) -> int:
        return self.starts.get(level, self.levels[level].start if level in self.levels else 0)


def _lists(document: Any) -> Dict[str, _List]:
    """Each list of the document by its id; lists sharing an abstract list share their counts."""
    try:
        numbering = document.part.numbering_part.element
    except (KeyError, NotImplementedError):
        return {}
    abstract = {
        element.get(W + "abstractNumId"): {
            int(level.get(W + "ilvl", "0")): _Level(level) for level in element.findall(W + "lvl")
        }
        for element in numbering.findall(W + "abstractNum")
    }
    shared: Dict[str, _List] = {}
    found: Dict[str, _List] = {}
    for number in numbering.findall(W + "num"):
        abstract_id = _value(number, "abstractNumId", "")
        if abstract_id not in abstract:
            continue
        starts = {
            int(override.get(W + "ilvl", "0")): _number(override, "startOverride", 0)
            for override in number.findall(W + "lvlOverride")
            if override.find(W + "startOverride") is not None
        }
        if starts:
            found[number.get(W + "numId")] = _List(abstract[abstract_id], starts)
        else:
            found[number.get(W + "numId")] = shared.setdefault(abstract_id, _List(abstract[abstract_id], {}))
    return found


def _style_numbering(document: Any) -> Dict[str, Tuple[str, int]]:
    """The list and level each paragraph style numbers its paragraphs with, through its base styles."""
    own: Dict[str, Tuple[Optional[str], Optional[int]]] = {}
    based_on: Dict[str, str] = {}
    for style in document.styles.element.iter(W + "style"):
        style_id = style.get(W + "styleId") or ""
        properties = style.find(f"{W}pPr/{W}numPr")
        if properties is not None:
            ilvl = _value(properties, "ilvl", "")
            own[style_id] = (_value(properties, "numId", "") or None, int(ilvl) if ilvl.isdigit() else None)
        based_on[style_id] = _value(style, "basedOn", "")
    found: Dict[str, Tuple[str, int]] = {}
    for style_id in based_on:
        number: Optional[str] = None
        level: Optional[int] = None
        seen = set()
        current = style_id
        while current and current not in seen:
            seen.add(current)
            list_id, its_level = own.get(current, (None, None))
            number = number if number is not None else list_id
            level = level if level is not None else its_level
            current = based_on.get(current, "")
        if number:
            found[style_id] = (number, level or 0)
    return found


def list_numbers(document: Any, body: Any) -> Dict[Any, str]:
    """The number (with what follows it) each numbered paragraph of `body` shows, text boxes aside."""
    lists = _lists(document)
    if not lists:
        return {}
    by_style = _style_numbering(document)
    numbers: Dict[Any, str] = {}
    for paragraph in body.iter(W + "p"):
        if any(ancestor.tag == W + "txbxContent" for ancestor in paragraph.iterancestors()):
            continue
        style = _value(paragraph.find(W + "pPr"), "pStyle", "")
        list_id, level = by_style.get(style, ("", 0))
        direct = paragraph.find(f"{W}pPr/{W}numPr")
        if direct is not None:
            list_id = _value(direct, "numId", list_id)
            level = _number(direct, "ilvl", level)
        if list_id in lists:
            shown = lists[list_id].next(level)
            if shown:
                numbers[paragraph] = shown
    return numbers
