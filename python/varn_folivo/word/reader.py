"""Our reader of a Word part: its XML as Jinja2 source, tags found in each paragraph.

::

    reader = PartReader(xml)                       # the text and tags of each paragraph with a brace
    source, literal, lines = reader.source(refuse)  # Jinja2 source, its literal text, the paragraph of each line

Tags are found in the text of each paragraph, across its runs but never
across paragraphs or cells (``tags``). A tag split over runs is put whole
into the first run's text; the text around it stays in its runs. Everything
else of the part (markup and text alike) reaches Jinja2 as literal data that
it never reads: the source writes each piece between two tags as an item of a
list (``{{ _folivo_literal[3] }}``), so no brace, ``{#``, ``%}`` or ``}}`` of
the document is ever read as a tag, and Jinja2 reads only the tags. The
escapes authors write for braces that are meant to stay (``{_{``, ``}_}``,
``{_%``, ``%_}``, ``{_#``, ``#_}``) are read here, in the template's own text only.

- A tag that stands for its paragraph, row, cell or run (``{%tr ... %}``)
  replaces that element; a table tag alone in its paragraph is read as
  ``{{p ...}}``, and a section break its paragraph ends stays behind in an
  empty paragraph of its own. A table tag that shares its paragraph, and a
  tag in a content control bound to custom XML data, are refused.
- Word writes each text box twice: the box (``mc:Choice``) and a VML copy
  (``mc:Fallback``). The copy of a box with tags is left out, so that its
  tags run once. Paragraphs are numbered as Word shows them: a box's
  paragraphs once, its copy's never, whether the copy stays or not.
- Each paragraph with tags starts a line of the source (behind a Jinja2
  comment holding a line break, which writes nothing), so that a template
  line leads back to the paragraph the author wrote.
"""

from __future__ import annotations

import bisect
import contextlib
import copy
import gc
import re
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple

from lxml import etree

from varn_folivo.word.tags import Tag, find_tags, lone_table_tag_without_p, table_tag_problem
from varn_folivo.word.xml import MC, WP, W

#: Told of a paragraph that cannot stand as it is (its number, from 1, and why):
#: the error to raise, or None to go on.
Refuse = Callable[[int, str], Optional[Exception]]

#: The name under which a part's Jinja2 source finds its literal text.
LITERAL = "_folivo_literal"
#: What starts the line of a paragraph with tags: a comment, which writes nothing.
LINE_START = "{#\n#}"
_ESCAPES = {"{_{": "{{", "}_}": "}}", "{_%": "{%", "%_}": "%}", "{_#": "{#", "#_}": "#}"}
_ESCAPE = re.compile("|".join(re.escape(escape) for escape in _ESCAPES))
_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
# The elements a tag may stand for, outermost first: an outer one takes what it holds with it.
_FORM_ORDER = ("tr", "tc", "p", "r")
PARSER = etree.XMLParser(huge_tree=True, resolve_entities=False)


def _before(element: Any, text: str) -> None:
    """Puts `text` in the XML right before `element`."""
    previous = element.getprevious()
    if previous is not None:
        previous.tail = (previous.tail or "") + text
    else:
        parent = element.getparent()
        parent.text = (parent.text or "") + text


def _replace(element: Any, text: str) -> None:
    """Puts `text` in the place of `element`."""
    _before(element, text + (element.tail or ""))
    element.getparent().remove(element)


def _owner(element: Any, tag: str) -> Any:
    node = element.getparent()
    while node is not None and node.tag != tag:
        node = node.getparent()
    return node


def _attached(element: Any, root: Any) -> bool:
    node = element
    while node is not None and node is not root:
        node = node.getparent()
    return node is root


def _bound_control(text_element: Any) -> Optional[str]:
    """The name of a content control bound to custom XML data that holds `text_element`, or None."""
    node = text_element.getparent()
    while node is not None:
        if node.tag == W + "sdt":
            properties = node.find(W + "sdtPr")
            if properties is not None and properties.find(W + "dataBinding") is not None:
                for name in ("alias", "tag"):
                    element = properties.find(W + name)
                    if element is not None and element.get(W + "val"):
                        return str(element.get(W + "val"))
                return "without a name"
        node = node.getparent()
    return None


@contextlib.contextmanager
def without_collection() -> Iterator[None]:
    """Pauses the cycle collector: reading, putting in order and writing a part
    make an object or two for each paragraph and text, none in a cycle, and a
    collector that ran every few hundred of them would walk the whole part again
    each time. (Also a decorator: ``@without_collection()``.) Never around a
    recipe's code, whose cycles are its own."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def copied_paragraphs(root: Any) -> Set[Any]:
    """The paragraphs of the copies Word keeps of text boxes for older readers
    (``mc:Fallback``): Word never shows them."""
    return {paragraph for fallback in root.iter(MC + "Fallback") for paragraph in fallback.iter(W + "p")}


def shown_paragraphs(root: Any) -> Iterator[Tuple[int, Any]]:
    """(number from 1, paragraph) of each paragraph under `root` as Word shows and counts
    them; a paragraph of a copy takes the number of the paragraph before it."""
    copies = copied_paragraphs(root)
    number = 0
    for paragraph in root.iter(W + "p"):
        if paragraph not in copies:
            number += 1
        yield max(number, 1), paragraph


# What makes a text element's paragraph one that may hold a tag or an escape: the text holds
# an opening (``{{``, ``{%``, ``{#``) or half an escape (``{_``, ``_}``), or it may make one
# with the text beside it (it ends with ``{`` or starts with ``}``).
_MAY_HOLD_TAGS = re.compile(r"\{[{%#_]|_\}|\{\Z|\A\}")


def _braced_texts(root: Any) -> Iterator[Any]:
    """The text elements whose paragraphs may hold a tag or an escape (``_MAY_HOLD_TAGS``).

    (A walk over the text elements is twice as quick as libxml2's XPath ``//w:t[...]``.)"""
    for element in root.iter(W + "t"):
        text = element.text
        if text and ("{" in text or "}" in text) and _MAY_HOLD_TAGS.search(text):
            yield element


def _text_owner(text: Any) -> Any:
    """The paragraph whose own run holds the text element `text`, or None."""
    run = text.getparent()
    if run is None or run.tag != W + "r":
        return None
    owner = run.getparent()
    if owner is not None and owner.tag != W + "p":
        owner = _owner(owner, W + "p")
    return owner


def _own_texts(paragraph: Any) -> List[Any]:
    """The text elements of the paragraph's own runs (not those of a paragraph nested in it), in order."""
    return [text for text in paragraph.iter(W + "t") if _text_owner(text) is paragraph]


class Paragraph:
    """One paragraph: the text elements of its own runs, its text and its tags."""

    __slots__ = ("element", "texts", "text", "tags")

    def __init__(self, element: Any) -> None:
        self.element = element
        self.texts: List[Any] = []
        self.text = ""
        self.tags: List[Tag] = []

    def read(self) -> None:
        self.text = "".join(element.text or "" for element in self.texts)
        self.tags = find_tags(self.text)

    def text_at(self, position: int, starts: List[int]) -> int:
        """The index of the text element that holds character `position`."""
        index = bisect.bisect_right(starts, position) - 1
        return min(max(index, 0), len(self.texts) - 1)

    def starts(self) -> List[int]:
        """Where the text of each text element starts in the paragraph's text."""
        starts, position = [], 0
        for element in self.texts:
            starts.append(position)
            position += len(element.text or "")
        return starts

    def run_at(self, position: int) -> Any:
        """The run that holds character `position` of the text."""
        return self.texts[self.text_at(position, self.starts())].getparent()


class PartReader:
    """A part's paragraphs that may hold tags, their text and tags; then the part as Jinja2 source.

    Only a paragraph whose text holds the opening of a tag or an escape can
    hold one, so only those are read (a code listing's lone braces are not):
    a part of thousands of paragraphs without tags costs one walk over its
    text elements and one over its paragraphs to count them.
    """

    def __init__(self, xml: bytes) -> None:
        #: The part as written (UTF-8), and as read.
        self.xml = xml
        self.root = root = etree.fromstring(xml, PARSER)
        found: Dict[Any, Paragraph] = {}
        for text in _braced_texts(root):
            owner = _text_owner(text)
            if owner is not None and owner not in found:
                found[owner] = Paragraph(owner)
        for paragraph in found.values():
            paragraph.texts = _own_texts(paragraph.element)
            paragraph.read()
        self._leave_out_tagged_fallbacks(found)
        #: The paragraphs read, each with its number as the author counts them (from 1).
        self.paragraphs: List[Tuple[int, Paragraph]] = []
        copies = copied_paragraphs(root)
        #: How many paragraphs the part shows.
        self.count = 0
        if found:
            for element in root.iter(W + "p"):
                if not copies or element not in copies:
                    self.count += 1
                braced = found.get(element)
                if braced is not None:
                    self.paragraphs.append((max(self.count, 1), braced))
        else:
            self.count = sum(1 for _ in root.iter(W + "p")) - len(copies)
        #: The id of each drawing (``wp:docPr``), in order, and those whose
        #: alternative text or title holds a brace.
        self.drawing_ids: List[str] = []
        self.described: List[Any] = []
        for properties in root.iter(WP + "docPr"):
            self.drawing_ids.append(properties.get("id", ""))
            if "{" in properties.get("descr", "") + properties.get("title", ""):
                self.described.append(properties)

    def every_text(self) -> List[str]:
        """The text of every paragraph Word shows, tags and all (paragraph n is item n - 1), as the template has it."""
        copies = copied_paragraphs(self.root)
        return [
            "".join(text.text or "" for text in _own_texts(element))
            for element in self.root.iter(W + "p")
            if element not in copies
        ]

    def number_of(self, element: Any) -> int:
        """The number of the paragraph that holds `element` (0: none), as Word shows them."""
        holder = element if element.tag == W + "p" else _owner(element, W + "p")
        for number, paragraph in shown_paragraphs(self.root):
            if paragraph is holder:
                return number
        return 0

    def _leave_out_tagged_fallbacks(self, found: Dict[Any, Paragraph]) -> None:
        if not any(paragraph.tags for paragraph in found.values()):
            return

        def has_tag(element: Any) -> bool:
            return element is not None and any(p in found and found[p].tags for p in element.iter(W + "p"))

        for fallback in list(self.root.iter(MC + "Fallback")):
            if has_tag(fallback) and has_tag(fallback.getparent().find(MC + "Choice")):
                fallback.getparent().remove(fallback)

    # --- the source ------------------------------------------------------------------

    def holds_tags(self) -> bool:
        """True when a paragraph of the part holds a tag or an escape: else the part
        renders as the package holds it, and is no Jinja2 source."""
        return any(paragraph.tags or _ESCAPE.search(paragraph.text) for _, paragraph in self.paragraphs)

    def source(
        self, refuse: Refuse, attributes: Sequence[Tuple[Any, str, int, str]] = ()
    ) -> Tuple[str, List[str], List[int]]:
        """The part as Jinja2 source, the literal text it writes (``LITERAL``),
        and the paragraph of each of its lines (0: none).

        `attributes` are (element, attribute, paragraph number, Jinja2 source):
        what each source writes becomes that attribute's value (a hyperlink's
        relationship, say)."""
        pieces: List[Tuple[int, str]] = []  # (paragraph number, source); the number of a line start
        # By element: (form, element, source, section paragraph), in document order.
        forms: Dict[Any, Tuple[str, Any, str, Any]] = {}
        # Placeholders stand for the sources in the XML until it is written out.
        mark = self._free_character()

        def placeholder(number: int, source: str) -> str:
            pieces.append((number, source))
            return f"{mark}{len(pieces) - 1}{mark}"

        for element, attribute, number, written in attributes:
            element.set(attribute, placeholder(number, "") + placeholder(0, written))
        for number, paragraph in self.paragraphs:
            if paragraph.tags or _ESCAPE.search(paragraph.text):
                self._read_paragraph(number, paragraph, refuse, placeholder, forms)
        for kind in _FORM_ORDER:
            for form, element, source, section in forms.values():
                if form == kind and _attached(element, self.root):
                    if section is not None:
                        element.addnext(section)
                    _replace(element, source)
        return self._written(mark, pieces)

    def _read_paragraph(
        self,
        number: int,
        paragraph: Paragraph,
        refuse: Refuse,
        placeholder: Callable[[int, str], str],
        forms: Dict[Any, Tuple[str, Any, str, Any]],
    ) -> None:
        text, tags = paragraph.text, paragraph.tags
        problem = table_tag_problem(text, tags)
        if problem is None and tags:
            control = _bound_control(paragraph.texts[paragraph.text_at(tags[0].start, paragraph.starts())])
            if control is not None:
                problem = (
                    f"the tag {tags[0].written} stands in the content control {control!r}, which shows "
                    "data bound to the document's custom XML, not what the tag writes: move the tag "
                    "out of the control, or remove the control's data binding"
                )
        if problem is not None:
            error = refuse(number, problem)
            if error is not None:
                raise error
        lone_table = lone_table_tag_without_p(text, tags)
        edits: List[Tuple[int, int, str]] = []
        starts = paragraph.starts()
        line_started = False
        for tag in tags:
            form = "p" if lone_table else tag.form
            if not form:
                edits.append((tag.start, tag.end, placeholder(0, tag.source)))
                continue
            source = tag.source
            holder = paragraph.texts[paragraph.text_at(tag.start, starts)]
            element = paragraph.element if form == "p" else _owner(holder, W + form)
            if element is None:
                refused = refuse(number, f"the tag {tag.written} stands for a {form} that does not hold it")
                if refused is not None:
                    raise refused
                continue
            section = None
            if form == "p" and source.startswith("{{"):
                # The element's place goes to what the tag writes (a table); the
                # section break the paragraph ends stays in a paragraph of its own.
                properties = element.find(W + "pPr")
                if properties is not None and properties.find(W + "sectPr") is not None:
                    section = etree.Element(W + "p")
                    section.append(copy.deepcopy(properties))
            same = forms.get(element)
            if same is None:
                forms[element] = (form, element, placeholder(number, "") + placeholder(0, source), section)
            else:
                # Two tags for one element: it gives its place to both, in order.
                forms[element] = (same[0], element, same[2] + placeholder(0, source), same[3])
            line_started = True
        if tags and not line_started:
            _before(paragraph.element, placeholder(number, ""))
        # The escapes of the text between the tags.
        between = zip([0, *(tag.end for tag in tags)], [*(tag.start for tag in tags), len(text)])
        for start, end in between:
            for found in _ESCAPE.finditer(text, start, end):
                edits.append((found.start(), found.end(), _ESCAPES[found.group(0)]))
        self._edit(paragraph, sorted(edits), starts)

    @staticmethod
    def _edit(paragraph: Paragraph, edits: List[Tuple[int, int, str]], starts: List[int]) -> None:
        """Replaces each (start, end) of the paragraph's text with its text; what
        is put in goes to the text element where the replaced text starts."""
        text = paragraph.text
        ends = starts[1:] + [len(text)]
        written: List[List[str]] = [[] for _ in paragraph.texts]
        changed: set[int] = set()

        def keep(start: int, end: int) -> None:
            index = paragraph.text_at(start, starts)
            while start < end and index < len(written) and starts[index] < end:
                low, high = max(start, starts[index]), min(end, ends[index])
                if low < high:
                    written[index].append(text[low:high])
                index += 1

        cursor = 0
        for start, end, inserted in edits:
            keep(cursor, start)
            index = paragraph.text_at(start, starts)
            written[index].append(inserted)
            changed.update(range(index, paragraph.text_at(max(end - 1, start), starts) + 1))
            cursor = end
        keep(cursor, len(text))
        for index in changed:
            element = paragraph.texts[index]
            element.text = "".join(written[index])
            element.set(_SPACE, "preserve")

    def _free_character(self) -> str:
        """A character of Unicode's private use area that the part does not hold."""
        for code in range(0xE000, 0xF900):
            if chr(code).encode("utf-8") not in self.xml:
                return chr(code)
        raise ValueError("the part uses every private-use character")  # pragma: no cover

    def _written(self, mark: str, pieces: List[Tuple[int, str]]) -> Tuple[str, List[str], List[int]]:
        chunks = etree.tostring(self.root, encoding="unicode").split(mark)
        source: List[str] = []
        literal: List[str] = []
        lines = [0]
        current = 0
        for index, chunk in enumerate(chunks):
            if index % 2 == 0:
                if chunk:
                    source.append(f"{{{{ {LITERAL}[{len(literal)}] }}}}")
                    literal.append(chunk)
                continue
            number, piece = pieces[int(chunk)]
            if number:
                current = number
                source.append(LINE_START)
                lines.append(current)
            else:
                source.append(piece)
                lines.extend([current] * piece.count("\n"))
        return "".join(source), literal, lines
