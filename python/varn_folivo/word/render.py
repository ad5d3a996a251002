"""One Word document being rendered: each part rendered exactly once.

Every part that holds text (body, headers, footers, footnotes, endnotes,
comments) is rendered by Jinja2 once, from the template's own text. What a
recipe returns is data wherever it lands: it is escaped into the XML and
never read as a template again, whatever the number of sections.

After the parts are rendered, the document is put in order as a whole
(``structure``) and laid out (``layout``): tables and charts take the width
of the place they ended up in. Saving writes the package (``package``).
"""

from __future__ import annotations

import warnings
from typing import IO, Any, Dict, Optional

from docx.opc.constants import RELATIONSHIP_TYPE as RT
from lxml import etree
from markupsafe import Markup

from varn_folivo.captions import TABLE, Reference, default_text
from varn_folivo.errors import TemplateError, TemplateWarning
from varn_folivo.metadata import DocumentMeta
from varn_folivo.table_texts import TableContent
from varn_folivo.word import captions, contents, layout, package, structure
from varn_folivo.word.document import RenderedDocument
from varn_folivo.word.file_kinds import MACROS_LEFT_OUT
from varn_folivo.word.images import WordPicture
from varn_folivo.word.link_tags import LINK_CALL
from varn_folivo.word.parts import PartSource
from varn_folivo.word.properties import describe_document
from varn_folivo.word.reader import PARSER, without_collection
from varn_folivo.word.tables import TABLE_MARK, WordTable
from varn_folivo.word.template import WordTemplate

#: What each kind of part cannot hold, and why.
_CANNOT_HOLD = {"comments": {"table": "a comment", "chart": "a comment"}}


class WordRender(RenderedDocument):
    """The document one render of a Word template makes."""

    @without_collection()
    def __init__(self, template: WordTemplate) -> None:
        super().__init__(template.name, template.open_document(for_render=True), template.package_entries)
        self.template = template.compile()
        self.template_drawing_ids = template.drawing_ids
        if template.macros_left_out:
            warnings.warn(TemplateWarning(f"{template.name}: {MACROS_LEFT_OUT}"), stacklevel=2)
        parts = {part.partname: part for part in self.document.part.package.iter_parts()}
        #: This document's own part for each source of the template.
        self._parts = [
            self.document.part if source.kind == "body" else parts[source.part.partname] for source in template.sources
        ]
        #: The part being rendered now, and its source.
        self.current: Optional[PartSource] = None
        self.current_part: Any = None
        #: What the document says about itself where the render gives it (``metadata``).
        self.meta = DocumentMeta()

    # --- rendering --------------------------------------------------------------

    def render(self, context: Dict[str, Any]) -> None:
        """Renders every part once, then puts the document in order and lays it out."""
        context = {**context, LINK_CALL: self._hyperlink}
        for source, template, part in zip(self.template.sources, self.template.templates, self._parts):
            self.current, self.current_part = source, part
            xml = template.render(context).encode("utf-8") if template is not None else source.xml
            with without_collection():
                self.rendered[part] = self._parse(source, xml or b"")
            for address in source.links:
                # Each hyperlink written has a relationship of its own now; the template's goes.
                part.rels.pop(address.relationship, None)
        self.current = self.current_part = None
        with without_collection():
            structure.put_in_order(self)
            layout.lay_out(self)
            captions.place_captions(self)
            contents.fill_contents(self)
            structure.number_drawings(self)
            describe_document(self.document, self.meta.dated())

    def _parse(self, source: PartSource, xml: bytes) -> Any:
        try:
            return etree.fromstring(xml, PARSER)
        except etree.XMLSyntaxError as error:
            where = f"{self.template.name} {source.label}" if source.label else self.template.name
            raise TemplateError(
                f"{where}: the rendered document is not well-formed XML ({error.msg}): "
                "check that the template's tags open and close in the same paragraph, row or cell"
            ) from None

    # --- what the store's helpers place -------------------------------------------

    def where(self, line: Optional[int], filename: Optional[str] = None) -> str:
        """The place being rendered at template line `line`, for messages.

        A Word part includes no other template, so the line is always the part's."""
        if self.current is None:
            return self.template.name
        return self.template.where(self.current, line)

    def _refuse_in_current(self, what: str, where: str) -> None:
        kinds = _CANNOT_HOLD.get(self.current.kind if self.current else "", {})
        if what in kinds:
            raise TemplateError(f"{where}: a {what} cannot stand in {kinds[what]}: place its tag in the body")

    def place_table(
        self, content: TableContent, table_name: str, style_id: Optional[str], indent: int, where: str
    ) -> "TableMark":
        """The marker of a new table, placed where its tag stands (`where`, for messages)."""
        self._refuse_in_current("table", where)
        table = WordTable(content, table_name, style_id, self.template.table_text(style_id), indent)
        table.where = where
        self.tables.append(table)
        return TableMark(table, len(self.tables) - 1)

    def place_picture(
        self, path: str, width_emu: Optional[int], description: str, name: str, where: str, title: str = ""
    ) -> WordPicture:
        """A new picture of the image at `path` (named `name` in the document), related from the part being rendered."""
        self._refuse_in_current("chart", where)
        part = self.current_part if self.current_part is not None else self.document.part
        picture = WordPicture(part, path, width_emu, description, name, len(self.pictures) + 1, title)
        self.pictures.append(picture)
        return picture

    def _hyperlink(self, index: int, *values: Any) -> Markup:
        """The relationship of a hyperlink whose address holds tags, made of `values` (``link_tags``)."""
        assert self.current is not None
        address = self.current.links[index]
        problem = address.problem(values)
        if problem is not None:
            raise TemplateError(f"{self.template.name} {address.place}: {problem}")
        part = self.current_part if self.current_part is not None else self.document.part
        return Markup(part.relate_to(address.address(values), RT.HYPERLINK, is_external=True))

    def place_reference(self, reference: Reference) -> Markup:
        """A REF field where ``ref`` stands; its caption's label is filled in once all are numbered."""
        return Markup(captions.reference_markup(reference))

    # --- saving --------------------------------------------------------------------

    @without_collection()
    def save(self, stream: IO[bytes]) -> None:
        """Writes the document as a .docx package."""
        package.write(self, stream)


class TableMark:
    """What a table tag puts in the XML: the marker the table is written at when saved."""

    def __init__(self, table: WordTable, index: int) -> None:
        self.table = table
        self.index = index
        #: What a caption says when the template gives no text: the Styler's caption.
        self.caption_text = table.content.caption
        self.recipe: Any = None

    def with_caption(self, state: Any, text: Optional[str]) -> "TableMark":
        """The table, captioned (``| caption``)."""
        self.table.caption = state.captions.caption(
            self.table.caption, TABLE, self.recipe, text if text is not None else default_text(self, self.recipe)
        )
        return self

    def __str__(self) -> str:
        return f"<?{TABLE_MARK} {self.index}?>"

    def __html__(self) -> str:
        return str(self)
