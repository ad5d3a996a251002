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
from docx.opc.exceptions import PackageNotFoundError

from varn_folivo.base.enums import OutputType
from varn_folivo.errors import TemplateError, describe
from varn_folivo.word.index_lines import refuse_tags_in_indexes
from varn_folivo.word.measure import StyleReader, TextStyle
from varn_folivo.word.parts import PartSource, Refuse, part_sources
from varn_folivo.word.reader import LITERAL
from varn_folivo.word.styles import legacy_table_layout, table_styles
from varn_folivo.word.xml import W

# The root element of each kind of text part.
_ROOTS = {"header": "hdr", "footer": "ftr", "footnotes": "footnotes", "endnotes": "endnotes", "comments": "comments"}
#: Why a Word template cannot include, import or extend another template.
STANDS_ALONE = "a Word template cannot include, import or extend other templates"


def _package_entries(data: bytes) -> Dict[str, bytes]:
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {
            name: archive.read(name)
            for name in archive.namelist()
            if name == "[Content_Types].xml" or name.endswith(".rels")
        }


def _without_text_parts(data: bytes, sources: List[PartSource]) -> bytes:
    """The package `data` with each text part of `sources` left as its bare root element."""
    namespace = W[1:-1]
    empty = {
        source.part.partname.membername: (
            f'<w:document xmlns:w="{namespace}"><w:body/></w:document>'
            if source.kind == "body"
            else f'<w:{_ROOTS[source.kind]} xmlns:w="{namespace}"/>'
        ).encode()
        for source in sources
    }
    written = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as archive, zipfile.ZipFile(written, "w", zipfile.ZIP_STORED) as copy:
        for name in archive.namelist():
            copy.writestr(name, empty.get(name) or archive.read(name))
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
        document = self.open_document()
        #: The template's own package entries that a render writes again when
        #: nothing of them changed: the content types and the relationships.
        self.package_entries: Dict[str, bytes] = _package_entries(self._bytes)
        #: Table style names to ids, and whether tables are laid out the pre-2013 way.
        self.table_styles: Dict[str, str] = table_styles(document)
        self.legacy_tables = legacy_table_layout(document)
        self._style_reader = StyleReader(document)
        self._text_styles: Dict[Optional[str], TextStyle] = {}
        self.environment = environment
        self.sources: List[PartSource] = part_sources(document, refuse or self._refused)
        refuse_tags_in_indexes(document, environment, refuse or self._refused)
        # What each render opens: the package without the text of the parts it writes anew.
        self._for_renders = _without_text_parts(self._bytes, self.sources)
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
        try:
            return Document(io.BytesIO(self._for_renders if for_render else self._bytes))
        except (PackageNotFoundError, zipfile.BadZipFile, KeyError):
            raise TemplateError(
                f"template {self.path} is not a Word document (.docx): it is not a Word file package"
            ) from None
        except Exception as error:
            raise TemplateError(f"template {self.path} is not a Word document (.docx): {describe(error)}") from error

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
