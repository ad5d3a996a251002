"""Writing a rendered Word document as a .docx package: a zip of XML parts.

The same inputs give the same bytes: the parts go in the package's own
order, every entry carries one fixed time (``SOURCE_DATE_EPOCH`` when it is
set, else 1980-01-01, the earliest a zip can hold), and nothing of the moment
of the render is written. Recipe tables are written into their part as text
where their markers stand, a row at a time. The template's content types
and relationships are written as it has them, with only what the render
added (an image's type and relationship) made anew.
"""

from __future__ import annotations

import os
import re
import time
import zipfile
from typing import IO, Any, Callable, Iterable, List, Optional

from docx.opc.spec import default_content_types
from lxml import etree

from varn_folivo.word.document import RenderedDocument
from varn_folivo.word.tables import MARK_TEXT
from varn_folivo.word.xml import quoteattr

_EARLIEST = (1980, 1, 1, 0, 0, 0)
_DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
_CONTENT_TYPES = "http://schemas.openxmlformats.org/package/2006/content-types"
_RELATIONSHIPS_TYPE = "application/vnd.openxmlformats-package.relationships+xml"
_RELATIONSHIPS = "http://schemas.openxmlformats.org/package/2006/relationships"
# Table rows are gathered into pieces of about this many characters before they are compressed.
_PIECE = 1 << 20
# A table's marker in the part as written (UTF-8).
_MARK_BYTES = re.compile(MARK_TEXT.pattern.encode("utf-8"))


def entry_time() -> tuple[int, int, int, int, int, int]:
    """The time every entry of the package carries."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    if epoch.isdigit():
        moment = time.gmtime(int(epoch))[:6]
        return max(moment, _EARLIEST)
    return _EARLIEST


def content_types(parts: Iterable[Any], original: Optional[bytes] = None) -> bytes:
    """``[Content_Types].xml`` for `parts`.

    The template's own (`original`) is kept as it is when it gives every part
    its type; else what it lacks is added: a default for a common extension
    it has none for, an override for the rest. Without one, a default for each
    common extension, else an override.
    """
    if original is None:
        return _new_content_types(parts)
    root = etree.fromstring(original)
    defaults = {
        entry.get("Extension", "").lower(): entry.get("ContentType")
        for entry in root.iter(f"{{{_CONTENT_TYPES}}}Default")
    }
    overrides = {
        entry.get("PartName", "").lower(): entry.get("ContentType")
        for entry in root.iter(f"{{{_CONTENT_TYPES}}}Override")
    }
    added = False
    for part in parts:
        name, extension = str(part.partname), part.partname.ext.lower()
        if overrides.get(name.lower(), defaults.get(extension)) == part.content_type:
            continue
        added = True
        if extension not in defaults and (extension, part.content_type) in default_content_types:
            defaults[extension] = part.content_type
            etree.SubElement(root, f"{{{_CONTENT_TYPES}}}Default", Extension=extension, ContentType=part.content_type)
        else:
            overrides[name.lower()] = part.content_type
            etree.SubElement(root, f"{{{_CONTENT_TYPES}}}Override", PartName=name, ContentType=part.content_type)
    if not added:
        return original
    return _DECLARATION.encode("utf-8") + bytes(etree.tostring(root, encoding="utf-8"))


def _new_content_types(parts: Iterable[Any]) -> bytes:
    defaults = {"rels": _RELATIONSHIPS_TYPE, "xml": "application/xml"}
    overrides = []
    for part in parts:
        extension = part.partname.ext.lower()
        if (extension, part.content_type) in default_content_types:
            if defaults.setdefault(extension, part.content_type) == part.content_type:
                continue
        overrides.append((str(part.partname), part.content_type))
    lines = [f'{_DECLARATION}<Types xmlns="{_CONTENT_TYPES}">']
    lines += [f"<Default Extension={quoteattr(ext)} ContentType={quoteattr(kind)}/>" for ext, kind in defaults.items()]
    lines += [f"<Override PartName={quoteattr(name)} ContentType={quoteattr(kind)}/>" for name, kind in overrides]
    lines.append("</Types>")
    return "".join(lines).encode("utf-8")


def relationships(rels: Any, original: Optional[bytes]) -> bytes:
    """A relationships entry: the template's own (`original`) while it holds
    every relationship there is, else as python-docx writes it."""
    if original is not None:
        ids = {
            relationship.get("Id")
            for relationship in etree.fromstring(original).iter(f"{{{_RELATIONSHIPS}}}Relationship")
        }
        if ids == set(rels.keys()):
            return original
    return bytes(rels.xml)


def write(render: RenderedDocument, stream: IO[bytes]) -> None:
    """Writes the rendered document to `stream`."""
    package = render.document.part.package
    parts = list(package.iter_parts())
    moment = entry_time()

    def entry(name: str) -> zipfile.ZipInfo:
        info = zipfile.ZipInfo(name, moment)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        return info

    with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as archive:
        original = render.package_entries
        archive.writestr(entry("[Content_Types].xml"), content_types(parts, original.get("[Content_Types].xml")))
        archive.writestr(entry("_rels/.rels"), relationships(package.rels, original.get("_rels/.rels")))
        for part in parts:
            root = render.rendered.get(part)
            name = part.partname.membername
            if root is None:
                archive.writestr(entry(name), part.blob)
            else:
                with archive.open(entry(name), "w", force_zip64=True) as member:
                    _write_part(root, render, member.write)
            if len(part.rels):
                name = part.partname.rels_uri.membername
                archive.writestr(entry(name), relationships(part.rels, original.get(name)))


def _write_part(root: Any, render: RenderedDocument, write: Callable[[bytes], object]) -> None:
    write(_DECLARATION.encode("utf-8"))
    data = etree.tostring(root, encoding="UTF-8")
    position = 0
    # Only a render that placed recipe tables wrote their markers.
    for mark in _MARK_BYTES.finditer(data) if render.tables else ():
        write(data[position : mark.start()])
        _write_table(render.tables[int(mark.group(1))], write)
        position = mark.end()
    write(data[position:] if position else data)


def _write_table(table: Any, write: Callable[[bytes], object]) -> None:
    pieces: List[str] = []
    size = 0

    def gather(text: str) -> None:
        nonlocal size
        pieces.append(text)
        size += len(text)
        if size >= _PIECE:
            flush()

    def flush() -> None:
        nonlocal size
        write("".join(pieces).encode("utf-8"))
        pieces.clear()
        size = 0

    table.write(gather)
    flush()
