"""A Word template, read and prepared once, rendered as often as asked.

::

    template = WordTemplate(Path("report.docx"), environment)   # TemplateError if it is no Word file
    render = WordRender(template)                                 # one document being rendered
"""

from __future__ import annotations

import io
import posixpath
import re
import zipfile
from collections import Counter
from pathlib import Path
from types import CodeType
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import jinja2
from docx import Document
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.opc.exceptions import PackageNotFoundError
from lxml import etree

from varn_folivo.base.enums import OutputType
from varn_folivo.errors import TemplateError, describe
from varn_folivo.word.file_kinds import as_document, is_strict
from varn_folivo.word.index_lines import refuse_tags_in_indexes, tags_in_indexes
from varn_folivo.word.lookalikes import CodeStyles, as_text, lookalikes
from varn_folivo.word.measure import StyleReader, TextStyle
from varn_folivo.word.parts import KINDS, PartSource, Refuse, part_places, part_sources, read_parts
from varn_folivo.word.reader import LITERAL, PARSER, without_collection
from varn_folivo.word.styles import legacy_table_layout, table_styles
from varn_folivo.word.tags import find_tags
from varn_folivo.word.unrendered import unrendered_tags
from varn_folivo.word.xml import W

# The root element of each kind of text part.
_ROOTS = {"header": "hdr", "footer": "ftr", "footnotes": "footnotes", "endnotes": "endnotes", "comments": "comments"}
_RELATIONSHIPS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
_TYPES = "{http://schemas.openxmlformats.org/package/2006/content-types}"
# Jinja2's lexer says where a character it cannot read stands, in the source it was given.
_AT_POSITION = re.compile(r"^(unexpected char .*) at (\d+)$", re.DOTALL)
#: Why a Word template cannot include, import or extend another template.
STANDS_ALONE = "a Word template cannot include, import or extend other templates"


def _read_entries(data: bytes) -> Dict[str, bytes]:
    """Every entry of the package `data`, by name, each read (and checked) once."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def _package_entries(entries: Mapping[str, bytes]) -> Dict[str, bytes]:
    return {name: data for name, data in entries.items() if name == "[Content_Types].xml" or name.endswith(".rels")}


def _main_document(rels: Optional[bytes]) -> Optional[str]:
    """The package entry of the main document, from the package's relationships; None if they name none."""
    if rels is None:
        return None
    for relationship in etree.fromstring(rels, PARSER).iter(f"{_RELATIONSHIPS}Relationship"):
        if relationship.get("Type") == RT.OFFICE_DOCUMENT and relationship.get("TargetMode") != "External":
            return str(relationship.get("Target", "")).lstrip("/") or None
    return None


def _empty_part(kind: str) -> bytes:
    namespace = W[1:-1]
    if kind == "body":
        return f'<w:document xmlns:w="{namespace}"><w:body/></w:document>'.encode()
    return f'<w:{_ROOTS[kind]} xmlns:w="{namespace}"/>'.encode()


def _text_entries(entries: Mapping[str, bytes], main: str) -> Dict[str, str]:
    """The package entries of the parts that hold text (``parts.KINDS``), each with its
    kind, the main document (`main`) first: by their content types, as python-docx finds
    them (an override for the part, else the default for its extension). Only the main
    document when the content types cannot be read: python-docx says what is wrong."""
    found = {main: "body"}
    try:
        types = etree.fromstring(entries["[Content_Types].xml"], PARSER)
    except (KeyError, etree.XMLSyntaxError):
        return found
    defaults = {
        entry.get("Extension", "").lower(): entry.get("ContentType") for entry in types.iter(f"{_TYPES}Default")
    }
    overrides = {
        entry.get("PartName", "").lower(): entry.get("ContentType") for entry in types.iter(f"{_TYPES}Override")
    }
    for name in entries:
        content_type = overrides.get(f"/{name}".lower(), defaults.get(posixpath.splitext(name)[1][1:].lower()))
        kind = KINDS.get(content_type or "")
        if kind is not None:
            found.setdefault(name, kind)
    return found


def _replaced(entries: Mapping[str, bytes], replaced: Mapping[str, Optional[bytes]]) -> Dict[str, bytes]:
    """`entries` with those of `replaced` written anew (None: left out), in their order."""
    return {
        name: data if name not in replaced else replaced[name] or b""
        for name, data in entries.items()
        if name not in replaced or replaced[name] is not None
    }


def _package(entries: Mapping[str, bytes]) -> bytes:
    """The package of `entries`, uncompressed: it is read again at once."""
    written = io.BytesIO()
    with zipfile.ZipFile(written, "w", zipfile.ZIP_STORED) as package:
        for name, data in entries.items():
            package.writestr(name, data)
    return written.getvalue()


class StandsAlone(jinja2.BaseLoader):
    """The loader of a Word template's parts: they are XML, with no other template to paste in."""

    def get_source(self, environment: jinja2.Environment, template: str) -> Any:
        raise jinja2.TemplateNotFound(template, f"cannot include {template!r}: {STANDS_ALONE}")


class WordTemplate:
    """The template file, its parts as Jinja2 reads them, and what its styles say."""

    output_type = OutputType.DOC

    @without_collection()
    def __init__(
        self,
        path: Path,
        environment: jinja2.Environment,
        refuse: Optional[Refuse] = None,
        warn: Optional[Callable[[str, str], None]] = None,
    ) -> None:
        """Reads the template; `refuse` is told of a paragraph that cannot stand
        as it is, such as a table tag that shares its paragraph (by default
        that is a TemplateError), `warn` of each tag that looks typed as text
        by accident (``lookalikes``; only ``check`` asks)."""
        self.path = path
        self.name = path.name
        try:
            self._bytes = path.read_bytes()
        except OSError as error:
            raise TemplateError(f"cannot read template {path}: {error.strerror or error}") from None
        refuse = refuse or self._refused
        try:
            entries = _read_entries(self._bytes)
            #: Whether the template's macros are left out of what it renders (a .docm or .dotm's).
            self.macros_left_out, entries = self._made_a_document(entries)
            #: The template's own package entries that a render writes again when
            #: nothing of them changed: the content types and the relationships.
            self.package_entries: Dict[str, bytes] = _package_entries(entries)
            main = _main_document(self.package_entries.get("_rels/.rels"))
            # What each render opens, and the template too: the package without the text of
            # the parts a render writes anew, which python-docx would parse only to be thrown
            # away. The text parts are read from the package as it holds them.
            if main in entries:
                emptied = {name: _empty_part(kind) for name, kind in _text_entries(entries, main).items()}
                self._for_renders = _package(_replaced(entries, emptied))
            else:
                self._for_renders = self._bytes
            document = self._open(self._for_renders)
            # The template reads its document and keeps nothing of it: the first render takes it,
            # unless reading its styles or settings would add them (python-docx adds the default
            # ones it lacks), which a render that reads neither would not write.
            related = {relationship.reltype for relationship in document.part.rels.values()}
            self._unused: List[Any] = [document] if {RT.STYLES, RT.SETTINGS} <= related else []

            def xml_of(part: Any) -> bytes:
                return entries[part.partname.membername]

            reads = read_parts(document, xml_of)
            unrendered = list(unrendered_tags(document, reads, xml_of))
        except (zipfile.BadZipFile, KeyError, etree.XMLSyntaxError) as error:
            raise self._not_word(error) from None
        #: Table style names to ids, and whether tables are laid out the pre-2013 way.
        self.table_styles: Dict[str, str] = table_styles(document)
        self.legacy_tables = legacy_table_layout(document)
        self._style_reader = StyleReader(document)
        self._text_styles: Dict[Optional[str], TextStyle] = {}
        self.environment = environment
        #: How often each drawing id stands in the template's text parts.
        self.drawing_ids: Counter[str] = Counter(number for read in reads for number in read.reader.drawing_ids)
        if warn is not None:
            code = CodeStyles(document)
            for read in reads:
                places = part_places(read)
                for number, paragraph in read.reader.paragraphs:
                    for said in lookalikes(paragraph, code):
                        warn(str(places[number - 1]), said)
        body = reads[0].reader.root.find(W + "body")
        in_indexes = list(tags_in_indexes(body, environment)) if body is not None else []
        self.sources: List[PartSource] = part_sources(reads, refuse)
        refuse_tags_in_indexes(in_indexes, refuse)
        for place, problem in unrendered:
            refused = refuse(place, problem)
            if refused is not None:
                raise refused
        #: The parts compiled by Jinja2, once ``compile`` has run (None: a part without tags).
        self.templates: List[Optional[jinja2.Template]] = []

    def _made_a_document(self, entries: Dict[str, bytes]) -> Tuple[bool, Dict[str, bytes]]:
        """Makes the package of `entries` a Word document's (a .dotx, .docm or .dotm's
        main part a document's, its macros left out); returns whether macros were left
        out, and its entries. A Strict Open XML document is refused, named as such."""
        rels = entries.get("_rels/.rels")
        main = _main_document(rels)
        if main is None and is_strict(rels):
            raise TemplateError(
                f"template {self.path} is a Strict Open XML document, which varn_folivo cannot read: "
                "open it in Word and save it as a Word Document (.docx), not as Strict Open XML"
            )
        if main not in entries:
            return False, entries
        replaced, macros = as_document(entries, main)
        if replaced:
            entries = _replaced(entries, replaced)
            self._bytes = _package(entries)
        return macros, entries

    @without_collection()
    def compile(self) -> "WordTemplate":
        """Compiles every part (once); a syntax error is a TemplateError naming its paragraph.

        Parts whose sources are the same (the headers of several sections, say)
        differ only in their literal text: Jinja2 compiles that source once."""
        if not self.templates:
            compiled: Dict[str, CodeType] = {}
            self.templates = [
                self._compile(self.environment, source, compiled) if source.xml is None else None
                for source in self.sources
            ]
        return self

    def open_document(self, for_render: bool = False) -> Any:
        """A fresh python-docx Document of the template; TemplateError if it is none.

        `for_render`: its text parts hold no text, since a render writes them anew
        (the first render takes the document the template was read from).
        """
        if for_render:
            try:
                return self._unused.pop()
            except IndexError:
                return self._open(self._for_renders)
        return self._open(self._bytes)

    def _open(self, data: bytes) -> Any:
        try:
            return Document(io.BytesIO(data))
        except (PackageNotFoundError, zipfile.BadZipFile, KeyError) as error:
            raise self._not_word(error) from None
        except Exception as error:
            raise TemplateError(f"template {self.path} is not a Word document (.docx): {describe(error)}") from error

    def _not_word(self, error: Exception) -> TemplateError:
        if isinstance(error, etree.XMLSyntaxError):
            return TemplateError(f"template {self.path} is not a Word document (.docx): {describe(error)}")
        return TemplateError(f"template {self.path} is not a Word document (.docx): it is not a Word file package")

    def table_text(self, style_id: Optional[str]) -> TextStyle:
        """The font the text of a table in table style `style_id` is drawn in."""
        if style_id not in self._text_styles:
            self._text_styles[style_id] = self._style_reader.table_text(style_id)
        return self._text_styles[style_id]

    def where(self, source: PartSource, line: Optional[int]) -> str:
        """The template and paragraph of a line of one of its parts, for messages."""
        place = source.place_of_line(line)
        if place is not None:
            return f"{self.name} {place}"
        return f"{self.name} {source.label}" if source.label else self.name

    def _refused(self, place: str, problem: str) -> Exception:
        return TemplateError(f"{self.name} {place}: {problem}")

    def _compile(
        self, environment: jinja2.Environment, source: PartSource, compiled: Dict[str, CodeType]
    ) -> jinja2.Template:
        """The part's template: its source compiled (or as `compiled` has it), with its own literal text."""
        try:
            code = compiled.get(source.source) or compiled.setdefault(source.source, environment.compile(source.source))
        except jinja2.TemplateSyntaxError as error:
            raise TemplateError(f"{self.where(source, error.lineno)}: {self.syntax_problem(source, error)}") from None
        # As Environment.from_string makes it, from the code compiled once.
        globals_ = environment.make_globals({LITERAL: source.literal})
        return environment.template_class.from_code(environment, code, globals_, None)

    def syntax_problem(self, source: PartSource, error: jinja2.TemplateSyntaxError) -> str:
        """What a syntax error of a part says, in the author's terms: a position
        is counted in the text of the paragraph (not of the part's Jinja2 source),
        with the tag at fault and the way to write it as text."""
        message = error.message or ""
        found = _AT_POSITION.match(message)
        if found is None:
            return f"syntax error: {message}"
        place = source.place_of_line(error.lineno)
        for tag in find_tags(place.text) if place is not None else []:
            try:
                list(self.environment.lex(tag.source))
            except jinja2.TemplateSyntaxError as own:
                at = _AT_POSITION.match(own.message or "")
                if at is None:
                    continue
                offset = int(at.group(2))
                # The tag's source lacks the letters of its form (``{%p``): the author typed them.
                position = tag.start + offset + (len(tag.form) if tag.form and offset >= 2 else 0)
                return (
                    f"syntax error: {at.group(1)} at character {position + 1} of the paragraph, in the tag "
                    f"{tag.written}: if it is meant as text, write it {as_text(tag.written)}"
                )
        return f"syntax error: {found.group(1)}"
