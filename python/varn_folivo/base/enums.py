"""Enumerations shared by the package."""

from __future__ import annotations

from enum import Enum


class OutputType(Enum):
    """The kind of document being rendered.

    The renderer appends the current kind to ``config.current_template_types``;
    the last item is the document being rendered now::

        config.current_template_types[-1] is OutputType.DOC   # a Word document
    """

    DOC = "docx"
    MD = "md"
