"""SEQ fields, which number captions, counted as Word counts them.

A caption's number is a ``SEQ Table`` field, simple (``w:fldSimple``) or
complex (``w:fldChar`` and ``w:instrText``), whose result shows the number.
Word counts the fields of one identifier (whatever its case) in the order of
the document's text, a text box's where the box stands, never those of the
copies of text boxes kept for older readers (``mc:Fallback``); fields in
headers, footers and notes count apart. ``\\r n`` restarts the count at n,
``\\c`` repeats the last number, ``\\s n`` restarts it at each heading of
level n or above, ``\\h`` hides the result, ``\\* roman`` and the like give
its format::

    found = Fields.read(body, heading_levels(document))   # the SEQ and REF fields, in order
    numbers = Fields.count(found.sequences)                # what Word shows in each
    found.sequences[0].show(3)                             # its result written anew, in its format

A cross-reference (``REF _Ref123``) shows the text of a bookmark around a
caption's label and number; when a number changes, ``refresh_references``
writes the references' results anew.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

from varn_folivo.word.numbering import format_count
from varn_folivo.word.xml import MC, W

_SWITCH = re.compile(r'\\([\w*])\s*(?:"([^"]*)"|([^\s\\"]+))?')
_FORMATS = {"roman": "lowerRoman", "ROMAN": "upperRoman", "alphabetic": "lowerLetter", "ALPHABETIC": "upperLetter"}
_WALKED = tuple(W + tag for tag in ("fldSimple", "fldChar", "instrText", "t", "bookmarkStart", "bookmarkEnd"))


@dataclass
class Field:
    """A field of the document: its instruction and the text elements of its result."""

    instruction: str
    texts: List[Any] = field(default_factory=list)

    @property
    def words(self) -> List[str]:
        return self.instruction.split()

    def shown(self) -> str:
        return "".join(text.text or "" for text in self.texts)

    def write(self, start: int, end: int, new: str) -> None:
        """Replaces characters `start` to `end` of the result with `new`: it goes in the
        text element where `start` stands, keeping that run's look."""
        position, placed = 0, False
        for text in self.texts:
            value = text.text or ""
            low, high = position, position + len(value)
            position = high
            cut_from, cut_to = max(start, low) - low, max(min(end, high) - low, 0)
            if not placed and low <= start and (start < high or text is self.texts[-1]):
                text.text = value[:cut_from] + new + value[max(cut_to, cut_from) :]
                placed = True
            elif cut_from < cut_to:
                text.text = value[:cut_from] + value[cut_to:]


@dataclass
class Sequence(Field):
    """A ``SEQ`` field: the identifier it counts, and its switches."""

    identifier: str = ""
    restart: Optional[int] = None  # \r n
    repeat: bool = False  # \c
    heading: Optional[int] = None  # \s n
    hidden: bool = False  # \h
    format: str = "decimal"  # \* ...
    #: How many headings of each level stand before it (counted when a field restarts at them).
    headings: Tuple[int, ...] = ()
    #: Each bookmark it stands in, with where its result starts in that bookmark's text.
    bookmarks: List[Tuple[str, int]] = field(default_factory=list)

    @classmethod
    def of(cls, instruction: str) -> "Sequence":
        words = instruction.split()
        found = cls(instruction, identifier=words[1] if len(words) > 1 else "")
        for match in _SWITCH.finditer(instruction):
            name, argument = match.group(1), match.group(2) if match.group(2) is not None else match.group(3)
            if name == "r" and argument and argument.isdigit():
                found.restart = int(argument)
            elif name == "c":
                found.repeat = True
            elif name == "s" and argument and argument.isdigit():
                found.heading = int(argument)
            elif name == "h":
                found.hidden = True
            elif name == "*" and argument in _FORMATS:
                found.format = _FORMATS[argument]
        return found

    def number_text(self, number: int) -> str:
        return format_count(number, self.format)

    def show(self, number: int) -> None:
        """Writes `number` as its result, in its format (a hidden field's result stays as it is)."""
        if self.hidden or not self.texts:
            return
        self.write(0, len(self.shown()), self.number_text(number))


@dataclass
class _Complex:
    """A complex field being read: its instruction until ``separate``, then its result."""

    instruction: List[str] = field(default_factory=list)
    field: Optional[Field] = None


class Fields:
    """The SEQ and REF fields of a part, in the order Word reads them."""

    def __init__(self) -> None:
        self.sequences: List[Sequence] = []
        self.references: List[Field] = []
        #: The text of each bookmark of the part, as it shows.
        self.bookmarks: Dict[str, str] = {}

    @classmethod
    def read(
        cls, root: Any, heading_level: Optional[Callable[[Any], Optional[int]]] = None, copies: bool = False
    ) -> "Fields":
        """The fields under `root`, those of the copies of text boxes left out unless
        `copies`; `heading_level` (a paragraph's heading level, or None) counts the
        headings that ``\\s`` restarts at."""
        found = cls()
        left_out: Set[Any] = set()
        if not copies:
            left_out = {element for fallback in root.iter(MC + "Fallback") for element in fallback.iter()}
        headings = [0] * 10
        open_marks: Dict[str, str] = {}  # bookmark id: name
        texts: Dict[str, List[str]] = {}
        simple: Dict[Any, Field] = {}  # a simple field's text elements: the field
        stack: List[_Complex] = []
        walked = _WALKED + ((W + "p",) if heading_level is not None else ())
        for element in root.iter(*walked):
            if left_out and element in left_out:
                continue
            tag = element.tag
            if tag == W + "p":
                level = heading_level(element) if heading_level is not None else None
                if level is not None and 1 <= level <= 9:
                    headings[level] += 1
            elif tag == W + "bookmarkStart":
                name = element.get(W + "name", "")
                open_marks[element.get(W + "id", "")] = name
                texts[name] = []
            elif tag == W + "bookmarkEnd":
                name = open_marks.pop(element.get(W + "id", ""), "")
                if name:
                    found.bookmarks[name] = "".join(texts.pop(name, []))
            elif tag == W + "fldSimple":
                made = found._field(element.get(W + "instr", ""), headings)
                if made is not None:
                    made.texts = list(element.iter(W + "t"))
                    simple.update((text, made) for text in made.texts)
            elif tag == W + "fldChar":
                kind = element.get(W + "fldCharType")
                if kind == "begin":
                    stack.append(_Complex())
                elif kind == "separate" and stack:
                    stack[-1].field = found._field("".join(stack[-1].instruction), headings)
                elif kind == "end" and stack:
                    stack.pop()
            elif tag == W + "instrText":
                if stack:
                    stack[-1].instruction.append(element.text or "")
            else:
                owner = simple.get(element) or (stack[-1].field if stack else None)
                if owner is not None and element not in simple:
                    owner.texts.append(element)
                if isinstance(owner, Sequence) and owner.texts[0] is element:
                    owner.bookmarks = [(name, len("".join(texts[name]))) for name in open_marks.values()]
                for name in open_marks.values():
                    texts[name].append(element.text or "")
        for name, pieces in texts.items():
            found.bookmarks.setdefault(name, "".join(pieces))
        return found

    def _field(self, instruction: str, headings: List[int]) -> Optional[Field]:
        words = instruction.split()
        keyword = words[0].upper() if words else ""
        if keyword == "SEQ" and len(words) > 1:
            sequence = Sequence.of(instruction)
            sequence.headings = tuple(headings)
            self.sequences.append(sequence)
            return sequence
        if keyword == "REF" and len(words) > 1:
            reference = Field(instruction)
            self.references.append(reference)
            return reference
        return None

    @staticmethod
    def count(sequences: List[Sequence]) -> List[int]:
        """The number Word shows in each field of `sequences`, in their order."""
        numbers = []
        counts: Dict[str, int] = {}
        previous: Dict[str, Tuple[int, ...]] = {}  # the headings met before the identifier's last field
        for sequence in sequences:
            key = sequence.identifier.lower()
            current = counts.get(key, 0)
            level = sequence.heading
            if (
                level is not None
                and key in previous
                and previous[key][1 : level + 1] != sequence.headings[1 : level + 1]
            ):
                current = 0
            previous[key] = sequence.headings
            if sequence.restart is not None:
                current = sequence.restart
            elif not sequence.repeat:
                current += 1
            counts[key] = current
            numbers.append(current)
        return numbers


def refresh_references(references: List[Field], changed: Dict[str, Tuple[str, str, int, str]]) -> None:
    """Writes anew the result of each REF field to a bookmark whose caption number
    changed: `changed` maps the bookmark to (its old text, the old number, where
    the number starts in that text, the new number)."""
    for reference in references:
        words = reference.words
        target = changed.get(words[1]) if len(words) > 1 else None
        if target is None:
            continue
        old_text, old_number, at, new_number = target
        shown = reference.shown()
        if shown == old_text:
            reference.write(at, at + len(old_number), new_number)
            continue
        # Another format of the reference (label and number only, say): the old number where it stands alone.
        places = [m.start() for m in re.finditer(rf"(?<![0-9A-Za-z]){re.escape(old_number)}(?![0-9A-Za-z])", shown)]
        if len(places) == 1:
            reference.write(places[0], places[0] + len(old_number), new_number)


def heading_levels(document: Any) -> Callable[[Any], Optional[int]]:
    """A paragraph's heading level in `document` (1 for Heading 1), by its own outline
    level, else its style's name or outline level (through the styles it is based on); None for others."""
    names: Dict[str, str] = {}
    based_on: Dict[str, str] = {}
    outline: Dict[str, int] = {}
    for style in document.styles.element.iter(W + "style"):
        style_id = style.get(W + "styleId") or ""
        name = style.find(W + "name")
        names[style_id] = (name.get(W + "val", "") if name is not None else "").lower()
        based = style.find(W + "basedOn")
        if based is not None:
            based_on[style_id] = based.get(W + "val", "")
        outline_level = style.find(f"{W}pPr/{W}outlineLvl")
        if outline_level is not None and (outline_level.get(W + "val") or "").isdigit():
            outline[style_id] = int(outline_level.get(W + "val")) + 1

    def level(paragraph: Any) -> Optional[int]:
        direct = paragraph.find(f"{W}pPr/{W}outlineLvl")
        if direct is not None and (direct.get(W + "val") or "").isdigit():
            return int(direct.get(W + "val")) + 1
        style = paragraph.find(f"{W}pPr/{W}pStyle")
        style_id = style.get(W + "val", "") if style is not None else ""
        seen: Set[str] = set()
        while style_id and style_id not in seen:
            seen.add(style_id)
            name = names.get(style_id, "")
            if name.startswith("heading ") and name[8:].isdigit():
                return int(name[8:])
            if style_id in outline:
                return outline[style_id]
            style_id = based_on.get(style_id, "")
        return None

    return level
