"""Where each value of a Markdown render stands, and the value written for that place.

While a template renders, each value Jinja2 escapes (a parameter, a row's
cell, a recipe's text) is written as a placeholder that no text holds, and
kept aside with the template line that placed it. Once the document is
whole, each placeholder is read in its place as pandoc reads that place, and
replaced by the value written for it (``escapes``), the way Go's
html/template escapes by context::

    with placing() as values:
        text = template.render(...)
    text = values.written(text, where)      # where(line, file): "report.md.j2 line 3"

The places: running text, headings, list items and table rows (Markdown
text, kept in its paragraph, heading or row); link text and alternative
text; a quoted attribute value or a link's title; a link's or an image's
address (``links``); a code span or a fenced or indented code block (as
written, the fence lengthened); front matter (a double-quoted YAML scalar).
A place no value can stand in safely (raw HTML, an id or class, a fence
line, a YAML key) is refused with a TemplateError naming the template line
and the place; nothing is guessed.
"""

from __future__ import annotations

import bisect
import contextlib
import contextvars
import itertools
import re
import secrets
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import yaml

from varn_folivo import links
from varn_folivo.errors import TemplateError
from varn_folivo.markdown import escapes

#: Names the template line (and file) of a value for messages: ``where(3, "t.md.j2")``.
Where = Callable[[Optional[int], Optional[str]], str]

#: What a placeholder is made of: characters of a private-use plane around numbers no text holds
#: (no punctuation, which an escape in the store's own markup would change).
_OPEN, _BETWEEN, _CLOSE = "\U000f0000", "\U000f0002", "\U000f0001"

#: The places, as messages name them.
TEXT, LINK_TEXT, ATTRIBUTE, ADDRESS, CODE_SPAN, CODE_BLOCK, FRONT_MATTER = (
    "text",
    "link text",
    "attribute value",
    "address",
    "code span",
    "code block",
    "front matter",
)

#: Why a place cannot hold a value.
RAW_HTML = "a value cannot stand inside raw HTML or an autolink (<...>): place it in text, or in [text](address)"
RAW_OUTPUT = "a value cannot stand in raw output ({=html}, {=latex}...)"
UNQUOTED = (
    'a value in an attribute list ({...}) stands only inside a quoted value, such as {title="..."}, '
    "never as an id, a class, a key or an unquoted value"
)
GRID_TABLE = (
    "a value cannot stand in a grid table the template writes, whose columns are fixed by position: "
    "write a pipe table (| a | b |), or let a table recipe make the table"
)
FENCE_LINE = "a value cannot stand on the fence line of a code block or div"
YAML_KEY = "front matter: a value cannot stand in a key or before it"
YAML_SCALAR = (
    "front matter key {key!r}: a value stands in a value on its key's line (plain or quoted), "
    "not in a block scalar (| or >), a flow collection ([...], {{...}}), a comment or a line of its own"
)
YAML_BROKEN = "front matter key {key!r}: the value cannot be written there without changing the front matter's keys"
REFUSED_ADDRESS = "the {kind} address {address!r} is refused: {problem}"
CUT = (
    "a value was cut or changed after it was escaped (a filter after '| e', such as '| truncate'): "
    "apply the filter before escaping"
)

_PLACING: "contextvars.ContextVar[Optional[Values]]" = contextvars.ContextVar("varn_folivo_placing", default=None)

# --- block structure -------------------------------------------------------------

_FENCE = re.compile(r"(?P<prefix>(?:[ \t]*>[ \t]?)*[ \t]*)(?P<fence>`{3,}|~{3,})(?P<info>[^\n]*)")
#: The lines that change what the lines after them are: blank ones, fences, and "---" or "..." ones.
_STRUCTURE = re.compile(r"\n(?=[ \t]*(?:\n|$)|[ \t>]*(?:```|~~~)|(?:---|\.\.\.)[ \t]*(?:\n|$))")
_YAML_END = re.compile(r"(?:---|\.\.\.)[ \t]*$")
_BLANK, _TEXT, _YAML, _CODE, _FENCE_LINE = range(5)
#: A line that starts a list item, a definition or a footnote: what follows it, indented, belongs to it.
_LIST_START = re.compile(r" {0,3}(?:[-+*]|\(?[A-Za-z0-9#]{1,9}[.)]|[:~]|\[\^[^\]]+\]:)(?:[ \t]|$)")
_ATX_HEADING = re.compile(r" {0,3}#{1,6}(?:[ \t]|$)")
_SETEXT_UNDERLINE = re.compile(r" {0,3}(?:=+|-+)[ \t]*$")
_DIV_FENCE = re.compile(r" {0,3}:{3,}")
_GRID_RULE = re.compile(r"[ \t]*\+[-=:+]*[-=]\+[ \t]*$")
_REFERENCE = re.compile(r" {0,3}\[(?!\^)(?:[^\]\\]|\\.)+\]:[ \t]*")

# --- inline structure ------------------------------------------------------------

_INLINE = re.compile(r"\\.|`+|<|!?\[|\]", re.DOTALL)


@dataclass
class _Value:
    text: str
    line: Optional[int]
    filename: Optional[str]


@dataclass
class _Place:
    kind: str
    #: Text: whether line breaks are spaces (a heading, a table row, a link's text) and whether it stands alone.
    one_line: bool = False
    alone: bool = False
    #: A code block's indentation, for the lines after the first.
    prefix: str = ""
    #: An address: "link" or "image", and where the address starts and ends in the document.
    link: str = ""
    span: Tuple[int, int] = (0, 0)
    #: Front matter: the key whose value it is, for messages.
    key: str = ""


@dataclass
class _Delimiter:
    """The backticks or fence around a code span or block, which its values may have to outnumber."""

    char: str
    opening: Tuple[int, int]
    closing: Optional[Tuple[int, int]]
    #: Whether the content may need a space inside the delimiters (a code span starting or ending with a backtick).
    span: bool
    values: List[int] = field(default_factory=list)


@contextlib.contextmanager
def placing() -> Iterator["Values"]:
    """Values that Jinja2 escapes while this lasts become placeholders in a new ``Values``."""
    values = Values()
    token = _PLACING.set(values)
    try:
        yield values
    finally:
        _PLACING.reset(token)


def placeholder(text: str) -> Optional[str]:
    """The placeholder of a value in the render under way (``placing``); None outside one."""
    values = _PLACING.get()
    return None if values is None else values.placeholder(text)


class Values:
    """The values of one render, each to be written for the place it lands in."""

    def __init__(self) -> None:
        self.nonce = f"{secrets.randbelow(10**12):012d}"
        self.values: List[_Value] = []
        self._pattern = re.compile(f"{_OPEN}{self.nonce}{_BETWEEN}([0-9]+){_CLOSE}")

    def placeholder(self, text: str) -> str:
        line, filename = _template_line()
        self.values.append(_Value(text, line, filename))
        return f"{_OPEN}{self.nonce}{_BETWEEN}{len(self.values) - 1}{_CLOSE}"

    def written(self, document: str, where: Where) -> str:
        """`document` with each placeholder replaced by its value written for its place."""
        found = [(match.start(), match.end(), int(match.group(1))) for match in self._pattern.finditer(document)]
        if not found:
            if self.values and _broken(document, 0):
                raise TemplateError(f"{where(None, None)}: {CUT}")
            return document
        return _Writer(document, found, self.values, where).write()


def _broken(document: str, whole: int) -> bool:
    """Whether `document` holds more of a placeholder's characters than its `whole` placeholders have:
    what is left of one that a filter cut."""
    return any(document.count(character) != whole for character in (_OPEN, _BETWEEN, _CLOSE))


def _template_line() -> Tuple[Optional[int], Optional[str]]:
    """The template line whose code is placing a value now (and its file), from the frames that run it."""
    frame: Optional[Any] = sys._getframe(2)
    while frame is not None:
        template = frame.f_globals.get("__jinja_template__")
        if template is not None:
            return template.get_corresponding_lineno(frame.f_lineno), template.filename
        frame = frame.f_back
    return None, None


class _Writer:
    """One document's placeholders, read in their places and replaced."""

    def __init__(self, document: str, found: List[Tuple[int, int, int]], values: List[_Value], where: Where) -> None:
        self.document = document
        self.found = found
        self.values = values
        self.where = where
        #: Each line, where it starts, and its kind.
        self.lines = document.split("\n")
        self.starts = [0, *itertools.accumulate(len(line) + 1 for line in self.lines[:-1])]
        self.kinds: List[int] = []
        #: Each fenced code block: its first and last line of code, its fence and its indentation.
        self.code_blocks: List[Tuple[int, int, _Delimiter, str]] = []
        #: The place of each placeholder (by its index in `found`), and delimiters to lengthen.
        self.places: Dict[int, _Place] = {}
        self.delimiters: List[_Delimiter] = []
        #: Front matter: (start, end, text) of each scalar rewritten, and the blocks to check.
        self.scalars: List[Tuple[int, int, List[Any]]] = []
        self.yaml_blocks: List[Tuple[int, int, str]] = []
        self._paragraphs: Dict[int, Tuple[int, int]] = {}

    # --- reading -----------------------------------------------------------------

    def refuse(self, number: int, problem: str) -> TemplateError:
        value = self.values[self.found[number][2]]
        return TemplateError(f"{self.where(value.line, value.filename)}: {problem}")

    def line_of(self, position: int) -> int:
        return bisect.bisect_right(self.starts, position) - 1

    def line_text(self, line: int) -> str:
        return self.lines[line]

    def write(self) -> str:
        self._read_blocks()
        by_line: Dict[int, List[int]] = {}
        for number, (start, _, _) in enumerate(self.found):
            by_line.setdefault(self.line_of(start), []).append(number)
        paragraphs: Dict[Tuple[int, int], List[int]] = {}
        for line, numbers in by_line.items():
            kind = self.kinds[line]
            if kind == _YAML:
                self._front_matter_line(line, numbers)
            elif kind == _FENCE_LINE:
                raise self.refuse(numbers[0], FENCE_LINE)
            elif kind == _CODE:
                _, _, delimiter, prefix = self.code_blocks[
                    bisect.bisect_right(self.code_blocks, (line, len(self.lines))) - 1
                ]
                delimiter.values += numbers
                for number in numbers:
                    self.places[number] = _Place(CODE_BLOCK, prefix=prefix)
            else:
                paragraphs.setdefault(self._paragraph(line), []).extend(numbers)
        for (first, last), numbers in paragraphs.items():
            self._read_paragraph(first, last, numbers)
        for number in range(len(self.found)):
            # Whatever no reading placed is text, written as one line: safe in any place.
            self.places.setdefault(number, _Place(TEXT, one_line=True))
        return self._replaced()

    def _read_blocks(self) -> None:
        """The kind of every line: blank, text, front matter, fenced code or a fence.

        Only blank lines, fences and ``---`` or ``...`` lines change what the
        lines after them are; the others (a long table's rows) are text, and
        are never looked at one by one.
        """
        lines, starts = self.lines, self.starts
        count = len(lines)
        kinds = [_TEXT] * count
        # Each match is the line break before such a line (the first line is looked at anyway).
        found = (bisect.bisect_right(starts, match.end()) - 1 for match in _STRUCTURE.finditer(self.document))
        marks = sorted({0, *found})
        position = 0
        while position < len(marks):
            line = marks[position]
            text = lines[line]
            if not text.strip():
                kinds[line] = _BLANK
                position += 1
                continue
            fence = _FENCE.fullmatch(text)
            if fence and not (fence.group("fence")[0] == "`" and "`" in fence.group("info")):
                after = self._fenced_block(line, fence, kinds, marks[position + 1 :])
                position = bisect.bisect_left(marks, after)
                continue
            if (
                text.rstrip() == "---"
                and (line == 0 or not lines[line - 1].strip())
                and line + 1 < count
                and lines[line + 1].strip()
            ):
                end = next((n for n in marks[position + 1 :] if _YAML_END.match(lines[n])), None)
                if end is not None:
                    kinds[line] = kinds[end] = _FENCE_LINE
                    kinds[line + 1 : end] = [_YAML] * (end - line - 1)
                    self.yaml_blocks.append(
                        (starts[line + 1], starts[end] - 1, self.document[starts[line + 1] : starts[end] - 1])
                    )
                    position = bisect.bisect_left(marks, end + 1)
                    continue
            position += 1
        self.kinds = kinds

    def _fenced_block(self, line: int, fence: "re.Match[str]", kinds: List[int], marks: List[int]) -> int:
        """Marks the fenced code block opening at `line` (`marks`: the lines after it that may close it);
        returns the line after it."""
        run = fence.group("fence")
        start = self.starts[line] + fence.start("fence")
        delimiter = _Delimiter(run[0], (start, start + len(run)), None, span=False)
        if "{=" in fence.group("info"):
            delimiter.char = ""  # raw output: no value may stand in it
        self.delimiters.append(delimiter)
        kinds[line] = _FENCE_LINE
        closing = re.compile(f"[ \\t>]*({re.escape(run[0])}{{{len(run)},}})[ \\t]*")
        end = len(self.lines)
        for candidate in marks:
            closed = closing.fullmatch(self.lines[candidate])
            if closed:
                begin = self.starts[candidate] + closed.start(1)
                delimiter.closing = (begin, begin + len(closed.group(1)))
                kinds[candidate] = _FENCE_LINE
                end = candidate
                break
        kinds[line + 1 : end] = [_CODE] * (end - line - 1)
        self.code_blocks.append((line + 1, end - 1, delimiter, fence.group("prefix")))
        return end + 1

    def _paragraph(self, line: int) -> Tuple[int, int]:
        """The first and last line of the text block that holds `line`.

        A heading, a div's fence and a link reference stand alone; an indented
        code block ends where a line is no longer indented.
        """
        if line in self._paragraphs:
            return self._paragraphs[line]
        if self._alone_line(line):
            return line, line
        first = line
        while first > 0 and self.kinds[first - 1] == _TEXT and not self._alone_line(first - 1):
            first -= 1
        last = line
        while last + 1 < len(self.kinds) and self.kinds[last + 1] == _TEXT and not self._alone_line(last + 1):
            last += 1
        for each in range(first, last + 1):
            self._paragraphs[each] = (first, last)
        return first, last

    def _alone_line(self, line: int) -> bool:
        text = self.line_text(line)
        return bool(_ATX_HEADING.match(text) or _DIV_FENCE.match(text) or _REFERENCE.match(text))

    # --- text blocks ---------------------------------------------------------------

    def _read_paragraph(self, first: int, last: int, numbers: List[int]) -> None:
        code_end = self._indented_code(first, last)
        if code_end is not None:
            code = [n for n in numbers if self.line_of(self.found[n][0]) <= code_end]
            for number in code:
                text = self.line_text(self.line_of(self.found[number][0]))
                indent = text[: len(text) - len(text.lstrip(" \t"))]
                self.places[number] = _Place(CODE_BLOCK, prefix=indent)
            if code_end == last:
                return
            first = code_end + 1
        start = self.starts[first]
        end = self.starts[last + 1] - 1 if last + 1 < len(self.starts) else len(self.document)
        text = self.line_text(first)
        if any(_GRID_RULE.match(self.line_text(line)) for line in range(first, last + 1)):
            raise self.refuse(numbers[0], GRID_TABLE)
        if _DIV_FENCE.match(text):
            self._div_fence(start, end)
            return
        reference = _REFERENCE.match(text)
        if reference:
            self._text_places(start, start + reference.end(), True)
            self._reference(start + reference.end(), end)
            start = start + reference.end()
        elif first == last and (_ATX_HEADING.match(text) or self._setext(last)):
            end = self._heading_attributes(start, end)
        self._inline(start, end)

    def _setext(self, line: int) -> bool:
        following = line + 1
        return (
            following < len(self.kinds)
            and self.kinds[following] == _TEXT
            and bool(_SETEXT_UNDERLINE.match(self.line_text(following)))
        )

    def _indented_code(self, first: int, last: int) -> Optional[int]:
        """The last line of the indented code block that `first` to `last` starts with, if it does.

        A code block only where pandoc surely reads one: indented by four,
        after a blank line, and not within a list, a definition or a footnote
        (whose indented paragraphs are text). Where unsure, it is text.
        """
        if not self.line_text(first).startswith(("    ", "\t")) or (first > 0 and self.kinds[first - 1] != _BLANK):
            return None
        line = first - 1
        while line >= 0:
            kind, text = self.kinds[line], self.line_text(line)
            if kind not in (_BLANK, _TEXT):
                return None
            if kind == _TEXT:
                if _LIST_START.match(text):
                    return None
                # A block that starts at the margin after a blank line: no list holds what follows.
                if not text[:1].isspace() and (line == 0 or self.kinds[line - 1] == _BLANK):
                    break
            line -= 1
        end = first
        while end + 1 <= last and self.line_text(end + 1).startswith(("    ", "\t")):
            end += 1
        return end

    def _div_fence(self, start: int, end: int) -> None:
        brace = self.document.find("{", start, end)
        inside = self._numbers_in(start, end)
        if brace < 0 or not self.document[start:brace].strip(" \t:") == "":
            if inside:
                raise self.refuse(inside[0], UNQUOTED)
            return
        parsed = self._attributes(brace, end)
        if parsed is None and inside:
            raise self.refuse(inside[0], UNQUOTED)

    def _reference(self, start: int, end: int) -> None:
        """A link reference's address and title (``[name]: address "title"``), after its label."""
        position = start
        while position < end and self.document[position] in " \t\n":
            position += 1
        if position < end and self.document[position] == "<":
            close = self.document.find(">", position, end)
            stop = close if close >= 0 else end
            self._address(position + 1, stop, "link")
            position = stop + 1
        else:
            stop = position
            while stop < end and not self.document[stop].isspace():
                stop += 1
            self._address(position, stop, "link")
            position = stop
        for number in self._numbers_in(position, end):
            self.places.setdefault(number, _Place(ATTRIBUTE))

    def _heading_attributes(self, start: int, end: int) -> int:
        """Reads a heading's attributes (``# Title {#id key="..."}``); returns where its text ends."""
        line = self.document[start:end].rstrip()
        if not line.endswith("}"):
            return end
        brace = line.rfind("{")
        while brace >= 0:
            parsed = self._attributes(start + brace, start + len(line))
            if parsed == start + len(line):
                return start + brace
            brace = line.rfind("{", 0, brace)
        return end

    def _inline(self, start: int, end: int) -> None:
        """Reads the places of a paragraph's text: code spans, raw HTML, links and their parts."""
        document = self.document
        brackets: List[Tuple[int, bool]] = []
        text_start = start
        position = start
        while position < end:
            found = _INLINE.search(document, position, end)
            if found is None:
                break
            token, at = found.group(0), found.start()
            self._text_places(text_start, at, bool(brackets))
            position = found.end()
            if token[0] == "\\":
                pass
            elif token[0] == "`":
                position = self._code_span(at, len(token), end)
            elif token == "<":
                position = self._angle(at, end)
            elif token.endswith("["):
                brackets.append((at, token == "!["))
            elif brackets:  # "]"
                _, image = brackets.pop()
                position = self._after_bracket(position, end, image)
            text_start = position
        self._text_places(text_start, end, bool(brackets))

    def _text_places(self, start: int, end: int, in_brackets: bool) -> None:
        for number in self._numbers_in(start, end):
            if number in self.places:
                continue
            if in_brackets:
                self.places[number] = _Place(LINK_TEXT, one_line=True)
                continue
            line = self.line_of(self.found[number][0])
            text = self.line_text(line)
            whole = self.document[self.found[number][0] : self.found[number][1]]
            alone = text == whole and not (line + 1 < len(self.kinds) and self._setext(line))
            one_line = bool(_ATX_HEADING.match(text)) or "|" in text or self._setext(line)
            self.places[number] = _Place(TEXT, one_line=one_line, alone=alone)

    def _code_span(self, at: int, length: int, end: int) -> int:
        """A code span opening at `at` with `length` backticks: its values; returns where to read on."""
        closing = re.compile(f"(?<!`)`{{{length}}}(?!`)")
        found = closing.search(self.document, at + length, end)
        if found is None:
            return at + length
        inside = self._numbers_in(at + length, found.start())
        after = found.end()
        raw = self.document.startswith("{=", after)
        if inside and raw:
            raise self.refuse(inside[0], RAW_OUTPUT)
        if inside:
            delimiter = _Delimiter("`", (at, at + length), (found.start(), found.end()), span=True, values=inside)
            self.delimiters.append(delimiter)
            for number in inside:
                self.places[number] = _Place(CODE_SPAN)
        if after < end and self.document[after] == "{":
            parsed = self._attributes(after, end)
            if parsed is not None:
                return parsed
        return after

    def _angle(self, at: int, end: int) -> int:
        """A ``<`` that may open raw HTML or an autolink: no value may stand in one."""
        following = self.document[at + 1 : at + 2]
        if not following or not (following.isalpha() or following in "/!?"):
            return at + 1
        close = self.document.find(">", at, end)
        if close < 0:
            return at + 1
        inside = self._numbers_in(at, close + 1)
        if inside:
            raise self.refuse(inside[0], RAW_HTML)
        return close + 1

    def _after_bracket(self, position: int, end: int, image: bool) -> int:
        """What follows a ``]``: a link's address and title, or attributes; returns where to read on."""
        document = self.document
        if position < end and document[position] == "(":
            parsed = self._destination(position + 1, end, "image" if image else "link")
            if parsed is None:
                return position
            position = parsed
        if position < end and document[position] == "{":
            parsed = self._attributes(position, end)
            if parsed is not None:
                return parsed
        return position

    def _destination(self, start: int, end: int, link: str) -> Optional[int]:
        """A link's address and title after ``](``; returns where its ``)`` ends, or None when there is none."""
        document = self.document
        position = _skip_space(document, start, end)
        if position < end and document[position] == "<":
            close = position + 1
            while close < end and document[close] not in ">\n":
                close += 2 if document[close] == "\\" else 1
            if close >= end or document[close] != ">":
                return None
            address = (position + 1, close)
            position = close + 1
        else:
            depth, close = 0, position
            while close < end:
                character = document[close]
                if character == "\\":
                    close += 2
                    continue
                if character in " \t\n" or (character == ")" and depth == 0):
                    break
                depth += {"(": 1, ")": -1}.get(character, 0)
                close += 1
            address = (position, min(close, end))
            position = close
        position = _skip_space(document, position, end)
        title = None
        if position < end and document[position] in "\"'(":
            closer = ")" if document[position] == "(" else document[position]
            close = position + 1
            while close < end and document[close] != closer:
                close += 2 if document[close] == "\\" else 1
            if close >= end:
                return None
            title = (position + 1, close)
            position = _skip_space(document, close + 1, end)
        if position >= end or document[position] != ")":
            return None
        self._address(*address, link)
        if title is not None:
            for number in self._numbers_in(*title):
                self.places[number] = _Place(ATTRIBUTE)
        return position + 1

    def _address(self, start: int, end: int, link: str) -> None:
        for number in self._numbers_in(start, end):
            self.places[number] = _Place(ADDRESS, link=link, span=(start, end))

    def _attributes(self, start: int, end: int) -> Optional[int]:
        """An attribute list ``{#id .class key="value"}`` at `start`: its values; where it ends, or None when it is none.

        A value may stand only inside a quoted value; anywhere else in the
        list it would name an id, a class or an attribute, and is refused.
        """
        document = self.document
        position = start + 1
        quoted: List[Tuple[int, int]] = []
        while True:
            position = _skip_space(document, position, end)
            if position >= end:
                return None
            character = document[position]
            if character == "}":
                break
            if character == "=":  # raw output, {=html}
                close = document.find("}", position, end)
                if close < 0:
                    return None
                position = close
                continue
            word = position
            while position < end and not document[position].isspace() and document[position] not in "}=\"'":
                position += 1
            if position < end and document[position] == "=":
                position += 1
                if position < end and document[position] in "\"'":
                    quote = document[position]
                    close = position + 1
                    while close < end and document[close] != quote:
                        close += 2 if document[close] == "\\" else 1
                    if close >= end:
                        return None
                    quoted.append((position + 1, close))
                    position = close + 1
                else:
                    while position < end and not document[position].isspace() and document[position] != "}":
                        position += 1
            elif position == word:
                return None
        inside = self._numbers_in(start, position)
        in_quotes = {n for span in quoted for n in self._numbers_in(*span)}
        for number in inside:
            if number not in in_quotes:
                raise self.refuse(number, UNQUOTED)
            self.places[number] = _Place(ATTRIBUTE)
        return position + 1

    def _numbers_in(self, start: int, end: int) -> List[int]:
        """The placeholders that stand between `start` and `end`, in order."""
        first = bisect.bisect_left(self.found, (start, -1, -1))
        numbers = []
        for number in range(first, len(self.found)):
            if self.found[number][1] > end:
                break
            numbers.append(number)
        return numbers

    # --- front matter ----------------------------------------------------------------

    def _front_matter_line(self, line: int, numbers: List[int]) -> None:
        """A line of a YAML block holding values: its scalar, written anew as one double-quoted scalar."""
        text = self.line_text(line)
        start = self.starts[line]
        parsed = _YAML_LINE.match(text)
        assert parsed is not None  # every line matches
        key = parsed.group("key")
        rest = parsed.start("rest")
        name = _unquoted_key(key) if key else self._parent_key(line)
        first = numbers[0]
        if self.found[first][0] - start < rest:
            raise self.refuse(first, YAML_KEY)
        if not key and "-" not in parsed.group("lead"):
            raise self.refuse(first, YAML_SCALAR.format(key=name))  # a line of its own: a scalar's continuation
        scalar = _scalar(text, rest)
        if scalar is None or self._in_block_scalar(line):
            raise self.refuse(first, YAML_SCALAR.format(key=name))
        begin, finish, style = scalar
        if any(not (begin <= self.found[n][0] - start and self.found[n][1] - start <= finish) for n in numbers):
            raise self.refuse(first, YAML_SCALAR.format(key=name))
        pieces: List[Any] = []
        cursor = begin + (1 if style != "plain" else 0)
        stop = finish - (1 if style != "plain" else 0)
        for number in numbers:
            value_start, value_end = self.found[number][0] - start, self.found[number][1] - start
            pieces.append(_yaml_literal(text[cursor:value_start], style))
            pieces.append(number)
            self.places[number] = _Place(FRONT_MATTER)
            cursor = value_end
        pieces.append(_yaml_literal(text[cursor:stop], style))
        self.scalars.append((start + begin, start + finish, pieces))
        self.places[first].key = name

    def _parent_key(self, line: int) -> str:
        indent = len(self.line_text(line)) - len(self.line_text(line).lstrip(" "))
        for above in range(line - 1, -1, -1):
            if self.kinds[above] != _YAML:
                break
            text = self.line_text(above)
            parsed = _YAML_LINE.match(text)
            if parsed and parsed.group("key") and len(text) - len(text.lstrip(" ")) < indent:
                return _unquoted_key(parsed.group("key"))
        return "-"

    def _in_block_scalar(self, line: int) -> bool:
        """Whether `line` lies in a block scalar (``key: |``) begun on a line above it, less indented."""
        text = self.line_text(line)
        indent = len(text) - len(text.lstrip(" "))
        for above in range(line - 1, -1, -1):
            if self.kinds[above] != _YAML:
                return False
            before = self.line_text(above)
            if not before.strip():
                continue
            if len(before) - len(before.lstrip(" ")) < indent:
                return bool(_BLOCK_SCALAR.search(before))
        return False

    # --- writing ---------------------------------------------------------------------

    def _written_value(self, number: int) -> str:
        place = self.places[number]
        value = self.values[self.found[number][2]].text
        if place.kind == TEXT:
            return escapes.escape_text(value) if place.alone else escapes.inline_text(value, place.one_line)
        if place.kind == LINK_TEXT:
            return escapes.inline_text(value, True)
        if place.kind == ATTRIBUTE:
            return escapes.attribute_value(value)
        if place.kind == CODE_SPAN:
            return escapes.code_span(value)
        if place.kind == CODE_BLOCK:
            return escapes.code_block(value, place.prefix)
        if place.kind == ADDRESS:
            before = self._address_before(number)
            return escapes.address(value, before)
        raise AssertionError(place.kind)  # front matter is written by scalar

    def _address_before(self, number: int) -> str:
        """What the address holds before the value, values before it as they are written there."""
        place = self.places[number]
        start = place.span[0]
        pieces = []
        for other in self._numbers_in(start, self.found[number][0]):
            pieces.append(self.document[start : self.found[other][0]])
            pieces.append(links.address_value(self.values[self.found[other][2]].text, "".join(pieces)))
            start = self.found[other][1]
        pieces.append(self.document[start : self.found[number][0]])
        return "".join(pieces)

    def _check_addresses(self, written: Dict[int, str]) -> None:
        """Each address made with data leads where a link or image from data may."""
        checked = set()
        for number, place in self.places.items():
            if place.kind != ADDRESS or place.span in checked:
                continue
            checked.add(place.span)
            start, end = place.span
            pieces, cursor = [], start
            for other in self._numbers_in(start, end):
                pieces.append(self.document[cursor : self.found[other][0]])
                pieces.append(written[other].replace("\\", ""))
                cursor = self.found[other][1]
            pieces.append(self.document[cursor:end])
            address = "".join(pieces)
            problem = links.image_problem(address) if place.link == "image" else links.link_problem(address)
            if problem is not None:
                raise self.refuse(number, REFUSED_ADDRESS.format(kind=place.link, address=address, problem=problem))

    def _replaced(self) -> str:
        written = {
            number: self._written_value(number) for number, place in self.places.items() if place.kind != FRONT_MATTER
        }
        self._check_addresses(written)
        edits: List[Tuple[int, int, str]] = []
        for begin, finish, pieces in self.scalars:
            text = "".join(
                piece if isinstance(piece, str) else escapes.yaml_quoted(escapes.escape_text(self._value(piece)))
                for piece in pieces
            )
            edits.append((begin, finish, f'"{text}"'))
        for number, text in written.items():
            edits.append((self.found[number][0], self.found[number][1], text))
        for delimiter in self.delimiters:
            edits += self._lengthened(delimiter, written)
        edits.sort(key=lambda edit: (edit[0], edit[1]))
        out, cursor = [], 0
        for begin, finish, text in edits:
            out.append(self.document[cursor:begin])
            out.append(text)
            cursor = finish
        out.append(self.document[cursor:])
        result = "".join(out)
        self._check_front_matter(edits)
        if _broken(self.document, len(self.found)):
            raise TemplateError(f"{self.where(None, None)}: {CUT}")
        return result

    def _value(self, number: int) -> str:
        return self.values[self.found[number][2]].text

    def _lengthened(self, delimiter: _Delimiter, written: Dict[int, str]) -> List[Tuple[int, int, str]]:
        """The edits that make `delimiter` outnumber every run of its character in its values."""
        if not delimiter.values:
            return []
        if not delimiter.char:
            raise self.refuse(delimiter.values[0], RAW_OUTPUT)
        char = delimiter.char
        length = delimiter.opening[1] - delimiter.opening[0]
        runs = [len(run) for number in delimiter.values for run in re.findall(f"{re.escape(char)}+", written[number])]
        if delimiter.span:
            # The span's own text too: a run of exactly its length would close it.
            closing = delimiter.closing or delimiter.opening
            content = self._content(delimiter.opening[1], closing[0], written)
            runs = [len(run) for run in re.findall("`+", content)]
            needed = length if length not in runs else max(runs) + 1
            # A span cannot be empty, nor start or end with a backtick: a space inside, which pandoc drops.
            pad = " " if not content or content.startswith("`") or content.endswith("`") else ""
            if needed == length and not pad:
                return []
            edits = [(delimiter.opening[0], delimiter.opening[1], char * needed + pad)]
            edits.append((closing[0], closing[1], pad + char * needed))
            return edits
        needed = max([length, *(run + 1 for run in runs)])
        if needed == length:
            return []
        edits = [(delimiter.opening[0], delimiter.opening[1], char * needed)]
        if delimiter.closing is not None:
            edits.append((delimiter.closing[0], delimiter.closing[1], char * needed))
        return edits

    def _content(self, start: int, end: int, written: Dict[int, str]) -> str:
        pieces, cursor = [], start
        for number in self._numbers_in(start, end):
            pieces.append(self.document[cursor : self.found[number][0]])
            pieces.append(written[number])
            cursor = self.found[number][1]
        pieces.append(self.document[cursor:end])
        return "".join(pieces)

    def _check_front_matter(self, edits: List[Tuple[int, int, str]]) -> None:
        """Each YAML block with values has the same keys, nested the same way, as the template gave it."""
        if not self.scalars:
            return
        for number, place in self.places.items():
            if place.kind == FRONT_MATTER and place.key:
                key, first = place.key, number
                break
        else:  # pragma: no cover - a scalar always names its key
            return
        for start, end, original in self.yaml_blocks:
            new, cursor = [], start
            for begin, finish, text in edits[bisect.bisect_left(edits, (start, -1, "")) :]:
                if finish > end:
                    break
                new.append(self.document[cursor:begin] + text)
                cursor = finish
            new.append(self.document[cursor:end])
            try:
                shape = _shape(yaml.safe_load("".join(new)))
            except yaml.YAMLError:
                raise self.refuse(first, YAML_BROKEN.format(key=key)) from None
            try:
                before = _shape(yaml.safe_load(original))
            except yaml.YAMLError:
                continue  # the template's own block reads only once its values are quoted
            if shape != before:
                raise self.refuse(first, YAML_BROKEN.format(key=key))


def _skip_space(document: str, position: int, end: int) -> int:
    while position < end and document[position] in " \t\n":
        position += 1
    return position


# --- YAML ------------------------------------------------------------------------------

#: A front matter line: its indentation and list markers, its key, and the rest.
_YAML_LINE = re.compile(
    r"(?P<lead>[ \t]*(?:-(?:[ \t]+|$))*)"
    r"(?:(?P<key>\"(?:[^\"\\]|\\.)*\"|'(?:[^']|'')*'|[^\s#'\"\[\]{},&*!|>%@`:-][^:#\n]*?|-[^\s#:][^:#\n]*?)"
    r"[ \t]*:(?:[ \t]+|$))?"
    r"(?P<rest>.*)"
)
_BLOCK_SCALAR = re.compile(r"(?:^|[ \t:-])[|>][+-]?[0-9]?[ \t]*(?:#.*)?$")


def _unquoted_key(key: str) -> str:
    return key[1:-1] if key[:1] in "\"'" else key


def _scalar(text: str, start: int) -> Optional[Tuple[int, int, str]]:
    """The scalar that starts at `start` of a front matter line: (start, end, "double"|"single"|"plain");
    None for a block scalar, a flow collection, an anchor, an alias or a tag, or a quote not closed on the line."""
    first = text[start : start + 1]
    if first == '"':
        position = start + 1
        while position < len(text) and text[position] != '"':
            position += 2 if text[position] == "\\" else 1
        return (start, position + 1, "double") if position < len(text) else None
    if first == "'":
        position = start + 1
        while position < len(text):
            if text[position] == "'":
                if text[position + 1 : position + 2] == "'":
                    position += 2
                    continue
                return start, position + 1, "single"
            position += 1
        return None
    if first and first in "|>[{&*!%@`":
        return None
    comment = re.search(r"[ \t]#", text[start:])
    end = start + comment.start() if comment else len(text)
    while end > start and text[end - 1] in " \t":
        end -= 1
    return start, end, "plain"


def _yaml_literal(text: str, style: str) -> str:
    """The template's own text of a scalar, as the inside of a double-quoted one."""
    if style == "double":
        return text
    if style == "single":
        text = text.replace("''", "'")
    return escapes.yaml_quoted(text)


def _shape(data: Any) -> Any:
    """The keys of parsed YAML, nested as they are, every scalar alike."""
    if isinstance(data, dict):
        return {str(key): _shape(value) for key, value in data.items()}
    if isinstance(data, list):
        return [_shape(item) for item in data]
    return None
