"""PDF documents: Word documents converted by LibreOffice.

    with varn_folivo.pdf.PdfConverter() as converter:
        converter.convert("a.docx", "out/a.pdf")

- ``converter``: one LibreOffice, started on first use, converting one document after another;
- ``uno_bridge``: the script LibreOffice's own Python runs, which fills in each document's indexes;
- ``options``: what a PDF is asked to be: the standard it meets and its language;
- ``finish``: the PDF LibreOffice wrote, described, made the same bytes for the same inputs, its
  claims checked (``schemas``: the XMP a PDF/A needs; ``font_licences``: fonts that may be embedded).
"""

from __future__ import annotations

from varn_folivo.pdf.converter import CONVERSION_TIMEOUT, OfficeDied, PdfConverter
from varn_folivo.pdf.options import DEFAULT_STANDARD, STANDARDS, PdfOptions

__all__ = ["CONVERSION_TIMEOUT", "DEFAULT_STANDARD", "STANDARDS", "OfficeDied", "PdfConverter", "PdfOptions"]
