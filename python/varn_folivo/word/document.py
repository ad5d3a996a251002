"""A rendered Word document: what the passes after the render work on.

The render (``render.WordRender``) fills one in; putting it in order
(``structure``), laying it out (``layout``), captions (``captions``), tables
of contents (``contents``) and saving (``package``) each take it as it is.
"""

from __future__ import annotations

from collections import Counter
from typing import Any, Dict, List, Optional

from varn_folivo.captions import Captions
from varn_folivo.word.images import WordPicture
from varn_folivo.word.tables import WordTable


class RenderedDocument:
    """The parts of a document as rendered, and what recipes placed in them."""

    def __init__(self, name: str, document: Any, package_entries: Optional[Dict[str, bytes]] = None) -> None:
        #: The template's file name, for messages.
        self.name = name
        #: The template's own content types and relationships, by entry name.
        self.package_entries = package_entries or {}
        #: The python-docx document: its package, styles and settings. Its text
        #: parts (the body, headers, notes...) are empty: their XML is in `rendered`.
        self.document = document
        #: The rendered XML of each part that holds text, by part.
        self.rendered: Dict[Any, Any] = {}
        #: The recipe tables, by the number of their marker, and the charts.
        self.tables: List[WordTable] = []
        self.pictures: List[WordPicture] = []
        #: The render's captions and references (shared with its state).
        self.captions = Captions()
        #: How often each drawing id stands in the template: ids it shares stay shared.
        self.template_drawing_ids: Counter[str] = Counter()
