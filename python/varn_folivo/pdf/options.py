"""What a PDF is asked to be: the standard it meets and its language.

    options = PdfOptions(standard="a2b", lang="en-GB")
    options.export_settings()   # {'UseTaggedPDF': True, 'SelectPdfVersion': 2, ...}

Every PDF is tagged (headings, paragraphs, lists, tables, figures with their
alternative text, in reading order) and shows its title. A standard adds a
claim that the PDF says in its XMP metadata and that is checked before the
PDF is written (``finish``): ``ua`` PDF/UA-1, ``a2b`` and ``a3b``
PDF/A-2b and PDF/A-3b, each of those two also as PDF/UA (``a2b-ua``, ``a3b-ua``).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Optional, Tuple, Union

from varn_folivo.errors import RenderError
from varn_folivo.metadata import language_tag

#: Seconds LibreOffice may take for one document (its first start is the slow part).
CONVERSION_TIMEOUT = 180.0


@dataclass(frozen=True)
class Standard:
    """One choice of --pdf-standard: LibreOffice's PDF version, and what the PDF claims."""

    #: LibreOffice's SelectPdfVersion: 0 its default PDF version, 2 PDF/A-2b, 3 PDF/A-3b.
    version: int = 0
    #: The PDF/A part and conformance level the XMP must name, as ("2", "B").
    archive: Optional[Tuple[str, str]] = None
    #: Whether the PDF claims PDF/UA-1.
    accessible: bool = False

    @property
    def claims(self) -> str:
        """The standards the PDF claims, as a reader names them: "PDF/A-2b and PDF/UA-1"."""
        named = []
        if self.archive is not None:
            named.append(f"PDF/A-{self.archive[0]}{self.archive[1].lower()}")
        if self.accessible:
            named.append("PDF/UA-1")
        return " and ".join(named) or "tagged PDF"


#: The choices of --pdf-standard. LibreOffice makes PDF/A at level b only (no a2u).
STANDARDS: Dict[str, Standard] = {
    "tagged": Standard(),
    "ua": Standard(accessible=True),
    "a2b": Standard(2, ("2", "B")),
    "a3b": Standard(3, ("3", "B")),
    "a2b-ua": Standard(2, ("2", "B"), True),
    "a3b-ua": Standard(3, ("3", "B"), True),
}
#: Tagged and titled, claiming no standard: a claim is checked, and PDF/UA fails
#: a document with a figure that has no alternative text.
DEFAULT_STANDARD = "tagged"

UNKNOWN_STANDARD = "unknown PDF standard {name!r}: choose one of {choices}"


def standard_named(name: str) -> Standard:
    """The standard --pdf-standard `name` asks for; RenderError for an unknown name."""
    try:
        return STANDARDS[name]
    except (KeyError, TypeError):
        raise RenderError(UNKNOWN_STANDARD.format(name=name, choices=", ".join(STANDARDS))) from None


@dataclass(frozen=True)
class PdfOptions:
    """The standard a PDF meets (a name of STANDARDS) and its language when the template names none."""

    standard: str = DEFAULT_STANDARD
    lang: Optional[str] = None

    def __post_init__(self) -> None:
        standard_named(self.standard)
        if self.lang is not None:
            language_tag(self.lang)

    @property
    def claims(self) -> Standard:
        return STANDARDS[self.standard]

    def export_settings(self) -> Dict[str, Union[bool, int]]:
        """LibreOffice's writer_pdf_Export settings (its FilterData) for this PDF."""
        standard = self.claims
        return {
            "UseTaggedPDF": True,
            "PDFUACompliance": standard.accessible,
            "SelectPdfVersion": standard.version,
            "ExportBookmarks": True,
            "DisplayPDFDocumentTitle": True,
            # Comments are not part of the document a reader sees.
            "ExportNotes": False,
        }

    def export_option(self) -> str:
        """The settings as `soffice --convert-to pdf:writer_pdf_Export:JSON` takes them."""
        import json

        typed = {
            name: {"type": "boolean", "value": str(value).lower()}
            if isinstance(value, bool)
            else {"type": "long", "value": str(value)}
            for name, value in self.export_settings().items()
        }
        return "pdf:writer_pdf_Export:" + json.dumps(typed, separators=(",", ":"))
