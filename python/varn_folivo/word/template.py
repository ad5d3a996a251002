"""A Word template, read and prepared once, rendered as often as asked.

::

    template = WordTemplate(Path("report.docx"), environment)   # TemplateError if it is no Word file
    render = WordRender(template)                                 # one document being rendered
"""

from __future__ import annotations

import io
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional

import jinja2
from docx import Document
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.opc.exceptions import PackageNotFoundError
from lxml import etree

from varn_folivo.base.enums import OutputType
from varn_folivo.errors import TemplateError, describe
from varn_folivo.word.index_lines import refuse_tags_in_indexes, tags_in_indexes
from varn_folivo.word.measure import StyleReader, TextStyle
from varn_folivo.word.parts import PartSource, Refuse, part_sources, read_parts
from varn_folivo.word.reader import LITERAL, PARSER
from varn_folivo.word.styles import legacy_table_layout, table_styles
from varn_folivo.word.xml import W

# The root element of each kind of text part.
_ROOTS = {"header": "hdr", "footer": "ftr", "footnotes": "footnotes", "endnotes": "endnotes", "comments": "comments"}
_RELATIONSHIPS = "{http://schemas.openxmlformats.org/package/2006/relationships}"
#: Why a Word template cannot include, import or extend another template.
STANDS_ALONE = "a Word template cannot include, import or extend other templates"


def _package_entries(archive: zipfile.ZipFile) -> Dict[str, bytes]:
    return {
        name: archive.read(name)
        for name in archive.namelist()
        if name == "[Content_Types].xml" or name.endswith(".rels")
    }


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


def _with_entries(archive: zipfile.ZipFile, replaced: Dict[str, bytes]) -> bytes:
    """The package of `archive` with the entries of `replaced` written anew."""
    written = io.BytesIO()
    with zipfile.ZipFile(written, "w", zipfile.ZIP_STORED) as copy:
        for name in archive.namelist():
            copy.writestr(name, replaced.get(name) or archive.read(name))
    return written.getvalue()


class StandsAlone(jinja2.BaseLoader):
    """The loader of a Word template's parts: they are XML, with no other template to paste in."""

    def get_source(self, environment: jinja2.Environment, template: str) -> Any:
        raise jinja2.TemplateNotFound(template, f"cannot include {template!r}: {STANDS_ALONE}")


class WordTemplate:
    """The template file, its parts as Jinja2 reads them, and what its styles say."""

    output_type = OutputType.DOC

    def __init__(self, path: Path, environment: jinja2.Environment, refuse: Optional[Refuse] = None) -> None:
        """Reads the template; `refuse` is told of a paragraph that cannot stand
        as it is, such as a table tag that shares its paragraph (by default
        that is a TemplateError)."""
        self.path = path
        self.name = path.name
        try:
            self._bytes = path.read_bytes()
        except OSError as error:
            raise TemplateError(f"cannot read template {path}: {error.strerror or error}") from None
        try:
            with zipfile.ZipFile(io.BytesIO(self._bytes)) as archive:
                #: The template's own package entries that a render writes again when
                #: nothing of them changed: the content types and the relationships.
                self.package_entries: Dict[str, bytes] = _package_entries(archive)
                # The text parts are read from the package as it holds them: python-docx
                # opens it without the body, which it would parse only to be thrown away.
                main = _main_document(self.package_entries.get("_rels/.rels"))
                without_body = (
                    _with_entries(archive, {main: _empty_part("body")}) if main in archive.namelist() else self._bytes
                )
                document = self._open(without_body)
                reads = read_parts(document, lambda part: archive.read(part.partname.membername))
        except (zipfile.BadZipFile, KeyError, etree.XMLSyntaxError) as error:
            raise self._not_word(error) from None
        #: Table style names to ids, and whether tables are laid out the pre-2013 way.
        self.table_styles: Dict[str, str] = table_styles(document)
        self.legacy_tables = legacy_table_layout(document)
        self._style_reader = StyleReader(document)
        self._text_styles: Dict[Optional[str], TextStyle] = {}
        self.environment = environment
        body = reads[0].reader.root.find(W + "body")
        in_indexes = list(tags_in_indexes(body, environment)) if body is not None else []
        self.sources: List[PartSource] = part_sources(reads, refuse or self._refused)
        refuse_tags_in_indexes(in_indexes, refuse or self._refused)
        # What each render opens: the package without the text of the parts it writes anew.
        with zipfile.ZipFile(io.BytesIO(self._bytes)) as archive:
            self._for_renders = _with_entries(
                archive, {source.part.partname.membername: _empty_part(source.kind) for source in self.sources}
            )
        #: The parts compiled by Jinja2, once ``compile`` has run.
        self.templates: List[jinja2.Template] = []

    def compile(self) -> "WordTemplate":
        """Compiles every part (once); a syntax error is a TemplateError naming its paragraph."""
        if not self.templates:
            self.templates = [self._compile(self.environment, source) for source in self.sources]
        return self

    def open_document(self, for_render: bool = False) -> Any:
        """A fresh python-docx Document of the template; TemplateError if it is none.

        `for_render`: its text parts hold no text, since a render writes them anew.
        """
        return self._open(self._for_renders if for_render else self._bytes)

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

    def _compile(self, environment: jinja2.Environment, source: PartSource) -> jinja2.Template:
        try:
            return environment.from_string(source.source, globals={LITERAL: source.literal})
        except jinja2.TemplateSyntaxError as error:
            raise TemplateError(f"{self.where(source, error.lineno)}: syntax error: {error.message}") from None
