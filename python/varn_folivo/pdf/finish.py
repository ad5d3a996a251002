"""The PDF that LibreOffice wrote, finished: described, the same bytes for the same inputs, its claims checked.

    finish_pdf(Path("job/report.pdf"), Path("job/report.docx"), PdfOptions("a2b"), stream)

LibreOffice stamps each PDF with the moment of its export and an /ID made
from it. The finished PDF instead takes its dates from the render (``--date``), else
the Word document (``word.properties``: ``SOURCE_DATE_EPOCH``, else the
document's own), its /ID from its content, its title (shown in the viewer's
title bar), author, subject, keywords and language from the document; the
document information and the XMP metadata say the same, and a PDF/A's XMP
describes each property outside PDF/A's own schemas (``schemas``). Then it is read back, and a PDF that does not meet the
standard it claims (a font not embedded, or whose licence forbids it, in a
PDF/A; a figure without alternative text in a PDF/UA) is refused:
RenderError, nothing written.
"""

from __future__ import annotations

import io
import struct
from datetime import datetime, timezone
from pathlib import Path
from typing import IO, Iterator, List, Optional

import pikepdf
from pikepdf.models.metadata import encode_pdf_date

from varn_folivo.errors import RenderError
from varn_folivo.pdf.font_licences import licence_forbids
from varn_folivo.pdf.options import PdfOptions, Standard
from varn_folivo.pdf.schemas import described, undescribed
from varn_folivo.word.properties import DocumentFacts

REFUSED = "{pdf} cannot be {claims}: {reason}"
#: XMP properties of ours, each with the document information entry that must agree.
DATES = (("xmp:CreateDate", "/CreationDate"), ("xmp:ModifyDate", "/ModDate"))
FONT_FILES = ("/FontFile", "/FontFile2", "/FontFile3")
# An ICC profile's header: its date at bytes 24-35, its ID (an MD5, or zeros) at 84-99.
ICC_HEADER = 128


def finish_pdf(
    pdf: Path, document: Path, options: PdfOptions, stream: IO[bytes], moment: Optional[datetime] = None
) -> None:
    """Writes to `stream` the PDF at `pdf` finished: `document` is the Word document it was made
    from; its dates are `moment` when given."""
    facts = DocumentFacts.read(document, moment)
    title = facts.title or document.stem
    language = facts.language or options.lang
    finished = io.BytesIO()
    with pikepdf.open(pdf) as opened:
        describe(opened, title, language, facts)
        if options.claims.archive is not None:
            opened.Root.Metadata.write(described(opened.Root.Metadata.read_bytes()))
        unstamp(opened, facts.modified)
        opened.save(finished, deterministic_id=True)
    finished.seek(0)
    with pikepdf.open(finished) as written:
        reason = unmet(written, options.claims)
    if reason is not None:
        raise RenderError(REFUSED.format(pdf=f"{document.stem}.pdf", claims=options.claims.claims, reason=reason))
    stream.write(finished.getvalue())


def describe(pdf: pikepdf.Pdf, title: str, language: Optional[str], facts: DocumentFacts) -> None:
    """Title, language and dates, in the catalog, the document information and the XMP alike."""
    root = pdf.Root
    if language is not None:
        root.Lang = pikepdf.String(language)
    preferences = root.get("/ViewerPreferences")
    if not isinstance(preferences, pikepdf.Dictionary):
        preferences = root.ViewerPreferences = pikepdf.Dictionary()
    preferences.DisplayDocTitle = True
    dates = (facts.created, facts.modified)
    info = pdf.docinfo
    info.Title = pikepdf.String(title)
    described_by = {"/Author": facts.author, "/Subject": facts.subject, "/Keywords": facts.keywords}
    for name, text in described_by.items():
        if text:
            info[name] = pikepdf.String(text)
        elif name in info:
            del info[name]
    for (_, name), moment in zip(DATES, dates):
        if moment is None:
            if name in info:
                del info[name]
        else:
            info[name] = pikepdf.String(encode_pdf_date(moment))
    described = "/Metadata" in root
    # Written by hand on both sides, so that neither follows the clock.
    with pdf.open_metadata(set_pikepdf_as_editor=False, update_docinfo=False) as xmp:
        if not described:
            xmp.load_from_docinfo(info)
        xmp["dc:title"] = title
        # As PDF/A pairs them with the document information: /Author, /Subject and /Keywords.
        for name, value in (
            ("dc:creator", [facts.author] if facts.author else None),
            ("dc:description", facts.subject),
            ("pdf:Keywords", facts.keywords),
        ):
            if value:
                xmp[name] = value
            elif name in xmp:
                del xmp[name]
        for (name, _), moment in zip(DATES, dates):
            _set(xmp, name, moment)
        _set(xmp, "xmp:MetadataDate", facts.modified)


def unstamp(pdf: pikepdf.Pdf, moment: Optional[datetime]) -> None:
    """Takes out what LibreOffice derives from the moment of the export.

    Its /ID (of which qpdf would keep the first half) and its checksum of the
    dated content go from the trailer; the colour profile it makes for PDF/A
    carries the moment it was made, and is given `moment` (else 1980-01-01)
    and no profile ID in its place.
    """
    for key in list(pdf.trailer.keys()):
        if key not in ("/Root", "/Info", "/Size"):
            del pdf.trailer[key]
    made = moment or datetime(1980, 1, 1, tzinfo=timezone.utc)
    stamp = struct.pack(">6H", made.year, made.month, made.day, made.hour, made.minute, made.second)
    for intent in pdf.Root.get("/OutputIntents", pikepdf.Array()):
        profile = intent.get("/DestOutputProfile")
        if not isinstance(profile, pikepdf.Stream):
            continue
        data = bytearray(profile.read_bytes())
        if len(data) < ICC_HEADER:
            continue
        data[24:36] = stamp
        data[84:100] = bytes(16)
        profile.write(bytes(data))


def _set(xmp: "pikepdf.models.PdfMetadata", name: str, moment: Optional[datetime]) -> None:
    if moment is not None:
        xmp[name] = moment.isoformat().replace("+00:00", "Z")
    elif name in xmp:
        del xmp[name]


def unmet(pdf: pikepdf.Pdf, standard: Standard) -> Optional[str]:
    """Why `pdf` does not meet `standard`, or None when it does (as far as can be seen)."""
    xmp = pdf.open_metadata()
    if standard.archive is not None:
        part, conformance = standard.archive
        if (xmp.get("pdfaid:part"), xmp.get("pdfaid:conformance")) != (part, conformance):
            return f"its metadata does not say PDF/A-{part}{conformance.lower()}"
        for name in undescribed(pdf.Root.Metadata.read_bytes()):
            return f"its metadata gives {name}, outside PDF/A's schemas, without an extension schema describing it"
        for font in unembedded_fonts(pdf):
            return f"font {font} is not embedded"
        for font in embedded_fonts(pdf):
            if licence_forbids(font):
                return f"font {font} may not be embedded: its licence restricts it"
    if standard.accessible:
        if xmp.get("pdfuaid:part") != "1":
            return "its metadata does not say PDF/UA-1"
        if "/StructTreeRoot" not in pdf.Root or "/Lang" not in pdf.Root:
            return "it is not tagged, or has no language"
        for page in figures_without_text(pdf):
            return f"a figure{f' on page {page}' if page else ''} has no alternative text"
    return None


def unembedded_fonts(pdf: pikepdf.Pdf) -> Iterator[str]:
    """The names of the fonts whose glyphs the PDF does not carry."""
    for font in _objects(pdf, "/Font"):
        if font.get("/Subtype") in ("/Type0", "/Type3"):
            continue  # a Type0's glyphs are in its descendant; a Type3's in its own procedures
        descriptor = font.get("/FontDescriptor")
        if not isinstance(descriptor, pikepdf.Dictionary) or not any(key in descriptor for key in FONT_FILES):
            yield str(font.get("/BaseFont", "(unnamed)")).lstrip("/")


def embedded_fonts(pdf: pikepdf.Pdf) -> Iterator[str]:
    """The PostScript names of the fonts the PDF carries, without their subset's tag ("ABCDEF+")."""
    names = set()
    for descriptor in _objects(pdf, "/FontDescriptor"):
        if any(key in descriptor for key in FONT_FILES):
            name = str(descriptor.get("/FontName", "")).lstrip("/")
            tag, plus, rest = name.partition("+")
            names.add(rest if plus and len(tag) == 6 and tag.isupper() else name)
    yield from sorted(filter(None, names))


def figures_without_text(pdf: pikepdf.Pdf) -> Iterator[int]:
    """The page numbers (from 1; 0 when unknown) of the tagged figures without alternative text."""
    tree = pdf.Root.StructTreeRoot
    roles = tree.get("/RoleMap", pikepdf.Dictionary())
    pages: List[pikepdf.Object] = [page.obj for page in pdf.pages]
    for element in structure(tree):
        kind = str(element.get("/S", ""))
        if str(roles.get(kind, kind)) != "/Figure" or str(element.get("/Alt", "")).strip():
            continue
        page = element.get("/Pg")
        yield next((number for number, found in enumerate(pages, 1) if page is not None and found == page), 0)


def structure(tree: pikepdf.Object) -> Iterator[pikepdf.Dictionary]:
    """The structure elements under `tree`, in reading order."""
    seen = set()
    waiting = [tree.get("/K")]
    while waiting:
        kid = waiting.pop()
        if isinstance(kid, pikepdf.Array):
            waiting.extend(reversed(list(kid)))
        elif isinstance(kid, pikepdf.Dictionary) and "/S" in kid:
            if kid.is_indirect:
                if kid.objgen in seen:
                    continue
                seen.add(kid.objgen)
            yield kid
            waiting.append(kid.get("/K"))


def _objects(pdf: pikepdf.Pdf, kind: str) -> Iterator[pikepdf.Dictionary]:
    for found in pdf.objects:
        if isinstance(found, pikepdf.Dictionary) and found.get("/Type") == kind:
            yield found
        elif isinstance(found, pikepdf.Stream) and found.stream_dict.get("/Type") == kind:
            yield found.stream_dict
