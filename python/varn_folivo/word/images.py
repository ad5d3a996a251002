"""Charts in a Word document: a picture made for the part it lands in.

A picture belongs to the part that shows it (the body, a header, a
footnote...): its image is related from that part, whatever kind it is.
It is drawn at the width the store asks for and made smaller, keeping its
aspect ratio, once the rendered document shows how wide its place is.
"""

from __future__ import annotations

from typing import Any, Optional

from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml.shape import CT_Inline
from docx.shared import Emu

from varn_folivo.captions import FIGURE, Caption, default_text
from varn_folivo.word.text import NOT_XML

#: Drawing ids of pictures placed by a render start here until the ids of
#: the whole document are numbered afresh.
PICTURE_ID_BASE = 1 << 30


class WordPicture:
    """A chart image placed in the part being rendered; ``str()`` gives its run XML."""

    def __init__(
        self, part: Any, path: str, width_emu: Optional[int], description: str, name: str, number: int, title: str = ""
    ) -> None:
        image_part = part.package.get_or_add_image_part(path)
        image = image_part.image
        self.native_emu = (int(image.width), int(image.height))
        self.width_emu = width_emu
        self.number = number
        self.id = PICTURE_ID_BASE + number
        relationship = part.relate_to(image_part, RT.IMAGE)
        width, height = self.size()
        inline = CT_Inline.new_pic_inline(self.id, relationship, name, Emu(width), Emu(height))
        self._properties = inline.docPr
        self._properties.set("name", f"Chart {number}")
        self._inline = inline
        #: Its alternative text, which a screen reader says in its place.
        self.description = ""
        self.with_alt(description)
        #: What a caption says when the template gives no text: the chart's title.
        self.caption_text = title
        self.recipe: Any = None
        #: Its numbered caption, when it has one.
        self.caption: Optional[Caption] = None

    def with_caption(self, state: Any, text: Optional[str]) -> "WordPicture":
        """The picture, captioned (``| caption``)."""
        self.caption = state.captions.caption(
            self.caption, FIGURE, self.recipe, text if text is not None else default_text(self, self.recipe)
        )
        return self

    def with_alt(self, text: str) -> "WordPicture":
        """The picture, with `text` as its alternative text (``| alt``), less what XML cannot hold."""
        text = NOT_XML.sub("", text)
        self.description = text
        if text:
            self._properties.set("descr", text)
        elif "descr" in self._properties.attrib:
            del self._properties.attrib["descr"]
        return self

    def size(self, container_emu: Optional[int] = None) -> tuple[int, int]:
        """(cx, cy) in EMU: the asked width, within `container_emu`, keeping the aspect ratio."""
        native_width, native_height = self.native_emu
        width = native_width if self.width_emu is None else self.width_emu
        if container_emu is not None:
            width = min(width, container_emu)
        height = round(native_height * width / native_width) if native_width else native_height
        return int(width), int(height)

    def _run(self) -> str:
        # The tag stood inside a run's text: that text ends, the picture gets a
        # run of its own, and the text goes on after it.
        return f'</w:t></w:r><w:r><w:drawing>{self._inline.xml}</w:drawing></w:r><w:r><w:t xml:space="preserve">'

    def __str__(self) -> str:
        return self._run()

    def __html__(self) -> str:
        return self._run()
