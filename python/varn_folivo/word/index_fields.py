"""The index fields of a Word body (tables of contents, lists of tables and
figures) and what their switches ask for.

::

    for field in index_fields(body):
        field.switches.levels        # (1, 3) for TOC \\o "1-3"
        field.result_paragraphs()    # [(paragraph, the text the field shows in it), ...]

An index is a complex field ``TOC``: a run with ``w:fldChar begin``, the
instruction, one with ``separate``, what the field shows (its entries, in
paragraphs of their own), and one with ``end``, which may stand in the
paragraph after the last entry, also in a heading that follows it.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Tuple

from varn_folivo.word.xml import W

# A switch and its argument: \o "1-3", \c Table, \h.
_SWITCH = re.compile(r'\\(\w)\s*(?:"([^"]*)"|([^\s\\"]+))?')
_RANGE = re.compile(r"^\s*(\d)\s*-\s*(\d)\s*$")
# The elements of a paragraph that show nothing: a paragraph holding only these is empty.
_SHOWING_NOTHING = {W + tag for tag in ("pPr", "bookmarkStart", "bookmarkEnd", "proofErr", "permStart", "permEnd")}


@dataclass
class Switches:
    """What a TOC instruction asks for."""

    #: Heading levels from built-in heading styles (\\o), or None.
    levels: Optional[Tuple[int, int]] = None
    #: Style names (lower case) to levels (\\t).
    styles: Dict[str, int] = field(default_factory=dict)
    #: Levels from the paragraphs' outline levels (\\u).
    outline: bool = False
    #: The caption label listed (\\c or \\a), and whether entries keep label and number (\\c).
    label: Optional[str] = None
    with_label: bool = True
    #: Entries link to what they list (\\h).
    links: bool = False
    #: Levels without page numbers (\\n); (1, 9) for all.
    no_pages: Optional[Tuple[int, int]] = None
    #: What stands between an entry and its page number (\\p); None: a tab.
    separator: Optional[str] = None
    #: Entries come from TC fields (\\f), which are not filled in here.
    entry_fields: bool = False

    @property
    def lists_captions(self) -> bool:
        return self.label is not None

    def heading_levels(self) -> Optional[Tuple[int, int]]:
        """The heading levels listed: \\o's, all with a bare TOC, none when other switches choose."""
        if self.levels is not None:
            return self.levels
        if self.styles or self.outline or self.entry_fields or self.label is not None:
            return None
        return (1, 9)

    def shows_page(self, level: Optional[int]) -> bool:
        if self.no_pages is None:
            return True
        return level is not None and not self.no_pages[0] <= level <= self.no_pages[1]


def read_switches(instruction: str) -> Switches:
    """The switches of a TOC instruction (``TOC \\o "1-3" \\h \\z \\u``)."""
    switches = Switches()
    for match in _SWITCH.finditer(instruction):
        name, argument = match.group(1), match.group(2) if match.group(2) is not None else match.group(3)
        if name == "o":
            switches.levels = _range(argument) or (1, 9)
        elif name == "t" and argument:
            parts = [part.strip() for part in re.split(r"[,;]", argument)]
            for style, level in zip(parts[::2], parts[1::2]):
                if style and level.isdigit() and 1 <= int(level) <= 9:
                    switches.styles[style.lower()] = int(level)
        elif name == "u":
            switches.outline = True
        elif name in ("c", "a"):
            switches.label = (argument or "").strip()
            switches.with_label = name == "c"
        elif name == "h":
            switches.links = True
        elif name == "n":
            switches.no_pages = _range(argument) or (1, 9)
        elif name == "p":
            switches.separator = argument
        elif name == "f":
            switches.entry_fields = True
    return switches


def _range(argument: Optional[str]) -> Optional[Tuple[int, int]]:
    found = _RANGE.match(argument or "")
    return (int(found.group(1)), int(found.group(2))) if found else None


class IndexField:
    """A TOC field of the body: its instruction and the runs that begin, separate and end it."""

    def __init__(self, begin: Any) -> None:
        self.begin = begin
        self.instruction = ""
        self.separate: Any = None  # None until the field is read to its separate mark
        self.end: Any = None
        # The place in document order of each element of the field's paragraphs, once asked for.
        self._places: Optional[Dict[Any, int]] = None

    @property
    def switches(self) -> Switches:
        return read_switches(self.instruction)

    @property
    def shown(self) -> str:
        """The instruction as a message names the field."""
        return " ".join(self.instruction.split())

    def paragraphs(self) -> List[Any]:
        """The paragraphs from the one the field begins in to the one it ends in (text boxes aside)."""
        first, last = self.begin.getparent(), self.end.getparent()
        if first.tag != W + "p" or last.tag != W + "p":
            return []
        if first is last:
            return [first]
        found: List[Any] = []
        for paragraph in first.getroottree().getroot().iter(W + "p"):
            if paragraph is first or found:
                if not _in_text_box(paragraph):
                    found.append(paragraph)
            if paragraph is last:
                return found
        return []  # the field ends before it begins

    def _order(self) -> Dict[Any, int]:
        """The place of each element of the field's paragraphs (text boxes aside), in
        document order: all the field's own elements compare by it."""
        if self._places is None:
            elements = (element for paragraph in self.paragraphs() for element in paragraph.iter())
            self._places = {element: number for number, element in enumerate(elements)}
        return self._places

    def result_paragraphs(self) -> List[Tuple[Any, str]]:
        """Each paragraph the field's result spans, with the text the field shows in it."""
        order = self._order()
        after, before = order.get(self.separate, -1), order.get(self.end, -1)
        return [
            (
                paragraph,
                "".join(text.text or "" for text in paragraph.iter(W + "t") if after < order.get(text, -1) < before),
            )
            for paragraph in self.paragraphs()
        ]

    def is_filled(self) -> bool:
        """True when the field already shows entries: links, page numbers or several lines.

        Word's placeholder ("No table of contents entries found.",
        "Right-click to update field.") is one line with none of these.
        """
        order = self._order()
        after, before = order.get(self.separate, -1), order.get(self.end, -1)
        lines = 0
        for paragraph, text in self.result_paragraphs():
            for element in paragraph.iter(W + "hyperlink", W + "instrText", W + "fldSimple"):
                if not after < order.get(element, -1) < before:
                    continue
                instruction = element.text if element.tag == W + "instrText" else element.get(W + "instr")
                if element.tag == W + "hyperlink" or "PAGEREF" in (instruction or ""):
                    return True
            lines += bool(text.strip())
        return lines > 1


def _in_text_box(element: Any) -> bool:
    return any(ancestor.tag == W + "txbxContent" for ancestor in element.iterancestors())


def index_fields(body: Any) -> List[IndexField]:
    """The TOC fields of `body` that begin, separate and end, in document order."""
    found: List[IndexField] = []
    open_fields: List[IndexField] = []
    for element in body.iter(W + "fldChar", W + "instrText"):
        run = element.getparent()
        if element.tag == W + "instrText":
            if open_fields and open_fields[-1].separate is None:
                open_fields[-1].instruction += element.text or ""
            continue
        kind = element.get(W + "fldCharType")
        if kind == "begin":
            index = IndexField(run)
            found.append(index)
            open_fields.append(index)
        elif kind == "separate" and open_fields:
            open_fields[-1].separate = run
        elif kind == "end" and open_fields:
            open_fields.pop().end = run
    found = [
        index
        for index in found
        if index.instruction.split()[:1] == ["TOC"]
        and index.separate is not None
        and index.end is not None
        and index.begin.getparent() is index.separate.getparent()
        and not _in_text_box(index.begin)
    ]
    return found


def shows_nothing(paragraph: Any) -> bool:
    """True for a paragraph with nothing in it to show (a section break it carries counts)."""
    return all(child.tag in _SHOWING_NOTHING for child in paragraph) and paragraph.find(f"{W}pPr/{W}sectPr") is None


def shows_something(node: Any) -> bool:
    """True for an element of a paragraph that shows something (a run, a link, a field)."""
    return node.tag not in _SHOWING_NOTHING


def siblings_between(start: Any, stop: Any) -> Iterator[Any]:
    """The siblings after `start`, up to `stop` (not included)."""
    for node in start.itersiblings():
        if node is stop:
            return
        yield node
