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

from typing import Any

from varn_folivo.pdf.options import CONVERSION_TIMEOUT, DEFAULT_STANDARD, STANDARDS, PdfOptions

__all__ = ["CONVERSION_TIMEOUT", "DEFAULT_STANDARD", "STANDARDS", "OfficeDied", "PdfConverter", "PdfOptions"]


def __getattr__(name: str) -> Any:
    # The converter (and what it imports) loads when a PDF is made, not with the command's options.
    if name in ("OfficeDied", "PdfConverter"):
        from varn_folivo.pdf import converter

        return getattr(converter, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
