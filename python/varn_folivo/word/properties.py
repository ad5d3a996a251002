"""What a Word document says about itself: its title, author, subject, keywords, language and dates.

    facts = DocumentFacts.read("out/report.docx")
    facts.title, facts.language, facts.created     # 'Monthly report', 'en-US', datetime(...)
    describe_document(document, DocumentMeta(title="Globex: March 2024"))   # a render's own

The title is the document's Title property, else the text of its first
heading (a paragraph in the Title or a Heading style). The language is
the one its text is written in by default (the styles' document defaults),
else its Language property. The dates are ``SOURCE_DATE_EPOCH`` when that
is set, else the document's Created and Modified properties. A render
writes what it is given (``metadata.DocumentMeta``) into the core
properties, and a language into the styles' defaults too, so that Word,
LibreOffice and the PDF read the same.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Union

from varn_folivo.word.xml import W

if TYPE_CHECKING:
    from varn_folivo.metadata import DocumentMeta

HEADING_STYLES = ("Title", "Heading ")


@dataclass(frozen=True)
class DocumentFacts:
    title: Optional[str] = None
    language: Optional[str] = None
    created: Optional[datetime] = None
    modified: Optional[datetime] = None
    author: Optional[str] = None
    subject: Optional[str] = None
    keywords: Optional[str] = None

    @classmethod
    def read(cls, path: Union[str, "os.PathLike[str]"], moment: Optional[datetime] = None) -> "DocumentFacts":
        """The facts of the document at `path`; its dates `moment` when given (a render's date)."""
        import docx

        document = docx.Document(str(Path(path)))
        properties = document.core_properties
        epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
        created: Optional[datetime]
        modified: Optional[datetime]
        if moment is not None:
            created = modified = moment
        elif epoch.isdigit():
            created = modified = datetime.fromtimestamp(int(epoch), timezone.utc)
        else:
            created = _utc(properties.created) or _utc(properties.modified)
            modified = _utc(properties.modified) or created
        return cls(
            title=_text(properties.title) or first_heading(document),
            language=default_language(document) or _text(properties.language),
            created=created,
            modified=modified,
            author=_text(properties.author),
            subject=_text(properties.subject),
            keywords=_text(properties.keywords),
        )


def describe_document(document: Any, meta: "DocumentMeta") -> None:
    """Writes what `meta` gives into `document`'s core properties; the rest stays as the template has it.

    A language goes into the styles' defaults as well, which Word and
    LibreOffice take as the text's language. A template without core
    properties gets a part of them only when there is something to say.
    """
    given = {
        "title": meta.title,
        "author": meta.author,
        "subject": meta.subject,
        "keywords": meta.keywords,
        "language": meta.lang,
    }
    if not any(given.values()) and meta.date is None:
        return
    properties = _core_properties(document)
    for name, value in given.items():
        if value:
            setattr(properties, name, value)
    if meta.date is not None:
        # python-docx writes W3CDTF from a naive UTC moment.
        properties.created = properties.modified = meta.date.astimezone(timezone.utc).replace(tzinfo=None)
    if meta.lang:
        _set_default_language(document, meta.lang)


def _core_properties(document: Any) -> Any:
    from docx.opc.constants import RELATIONSHIP_TYPE as RT
    from docx.opc.parts.coreprops import CorePropertiesPart

    package = document.part.package
    try:
        return package.part_related_by(RT.CORE_PROPERTIES).core_properties
    except KeyError:
        pass
    # python-docx's default part says "Word Document", "python-docx" and the moment it was made: none of it ours.
    part = CorePropertiesPart.default(package)
    package.relate_to(part, RT.CORE_PROPERTIES)
    for child in list(part.element):
        part.element.remove(child)
    return part.core_properties


#: What follows w:lang in a run's properties (the schema's order).
_AFTER_LANG = ("eastAsianLayout", "specVanish", "oMath")


def _set_default_language(document: Any, language: str) -> None:
    from lxml import etree

    styles = document.styles.element
    defaults = styles.find(f"{W}docDefaults")
    if defaults is None:
        defaults = etree.Element(f"{W}docDefaults")
        styles.insert(0, defaults)
    run_defaults = defaults.find(f"{W}rPrDefault")
    if run_defaults is None:
        run_defaults = etree.Element(f"{W}rPrDefault")
        defaults.insert(0, run_defaults)
    run = run_defaults.find(f"{W}rPr")
    if run is None:
        run = etree.SubElement(run_defaults, f"{W}rPr")
    lang = run.find(f"{W}lang")
    if lang is None:
        lang = etree.Element(f"{W}lang")
        following = next((child for child in run if etree.QName(child).localname in _AFTER_LANG), None)
        if following is None:
            run.append(lang)
        else:
            following.addprevious(lang)
    lang.set(f"{W}val", language)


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
