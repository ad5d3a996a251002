"""What a Word document says about itself: its title, its language and its dates.

    facts = DocumentFacts.read("out/report.docx")
    facts.title, facts.language, facts.created     # 'Monthly report', 'en-US', datetime(...)

The title is the document's Title property, else the text of its first
heading (a paragraph in the Title or a Heading style). The language is
the one its text is written in by default (the styles' document defaults),
else its Language property. The dates are ``SOURCE_DATE_EPOCH`` when that
is set, else the document's Created and Modified properties.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Optional, Union

from varn_folivo.word.xml import W

HEADING_STYLES = ("Title", "Heading ")


@dataclass(frozen=True)
class DocumentFacts:
    title: Optional[str] = None
    language: Optional[str] = None
    created: Optional[datetime] = None
    modified: Optional[datetime] = None

    @classmethod
    def read(cls, path: Union[str, "os.PathLike[str]"]) -> "DocumentFacts":
        import docx

        document = docx.Document(str(Path(path)))
        properties = document.core_properties
        epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
        created: Optional[datetime]
        modified: Optional[datetime]
        if epoch.isdigit():
            created = modified = datetime.fromtimestamp(int(epoch), timezone.utc)
        else:
            created = _utc(properties.created) or _utc(properties.modified)
            modified = _utc(properties.modified) or created
        return cls(
            title=_text(properties.title) or first_heading(document),
            language=default_language(document) or _text(properties.language),
            created=created,
            modified=modified,
        )


def first_heading(document: Any) -> Optional[str]:
    """The text of the body's first paragraph in the Title or a Heading style, or None."""
    for paragraph in document.paragraphs:
        style = paragraph.style
        name = style.name if style is not None else ""
        if name and name.startswith(HEADING_STYLES):
            text = _text(paragraph.text)
            if text:
                return text
    return None


def default_language(document: Any) -> Optional[str]:
    """The language of the document's text unless a run says otherwise: its styles' default."""
    defaults = document.styles.element.find(f"{W}docDefaults/{W}rPrDefault/{W}rPr/{W}lang")
    return _text(defaults.get(f"{W}val")) if defaults is not None else None


def _text(value: Optional[str]) -> Optional[str]:
    text = " ".join((value or "").split())
    return text or None


def _utc(moment: Optional[datetime]) -> Optional[datetime]:
    if moment is None:
        return None
    # python-docx reads the W3CDTF dates as naive UTC.
    return moment.replace(tzinfo=timezone.utc) if moment.tzinfo is None else moment.astimezone(timezone.utc)
