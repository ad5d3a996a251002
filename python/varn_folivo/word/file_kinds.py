"""The kinds of Word file a template may be, and each made a document.

Word saves a template as ``.dotx`` (``.dotm`` with macros) and a document
with macros as ``.docm``: the same package as a ``.docx``, whose main part
has another content type. A render writes a ``.docx``, so the main part
becomes a document's, and the macros (the VBA project and what goes with
it: its data, key bindings and toolbars) are left out, since a ``.docx``
cannot hold them::

    replaced, macros = as_document(entries, main)   # {entry: new bytes, or None to leave it out}

A Strict Open XML document (Word's "Strict Open XML Document" format) names
its parts with other namespaces throughout; it is recognised, to be named
as such, not read.
"""

from __future__ import annotations

import posixpath
from typing import Dict, List, Mapping, Optional, Set, Tuple

#: What a render (and ``check``) says of a template whose macros it leaves out.
MACROS_LEFT_OUT = "its macros are left out of the rendered document, a .docx, which cannot hold them"
#: The endings of the Word files a template may be.
WORD_SUFFIXES = (".docx", ".dotx", ".docm", ".dotm")

_WML = "application/vnd.openxmlformats-officedocument.wordprocessingml."
DOCUMENT = _WML + "document.main+xml"
#: The main part's content type of each other kind, and whether it may hold macros.
_OTHER_MAIN = {
    _WML + "template.main+xml": False,
    "application/vnd.ms-word.document.macroEnabled.main+xml": True,
    "application/vnd.ms-word.template.macroEnabledTemplate.main+xml": True,
}
_MS = "http://schemas.microsoft.com/office/2006/relationships/"
#: What a document with macros relates to that a .docx cannot hold.
_MACRO_RELATIONSHIPS = {_MS + "vbaProject", _MS + "keyMapCustomizations", _MS + "attachedToolbars"}
_MACRO_TYPES = {"application/vnd.ms-office.vbaProject", "application/vnd.ms-word.attachedToolbars"}
#: The main document's relationship in a Strict Open XML package.
STRICT_DOCUMENT = "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument"
_DECLARATION = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
_TYPES = "{http://schemas.openxmlformats.org/package/2006/content-types}"
_RELATIONSHIPS = "{http://schemas.openxmlformats.org/package/2006/relationships}"


def is_word_template(name: str) -> bool:
    """True for the file name of a Word template (``report.dotx``)."""
    return name.lower().endswith(WORD_SUFFIXES)


def is_strict(package_rels: Optional[bytes]) -> bool:
    """True when the package's relationships name a Strict Open XML main document."""
    return package_rels is not None and STRICT_DOCUMENT.encode() in package_rels


def _rels_name(entry: str) -> str:
    folder, name = posixpath.split(entry)
    return posixpath.join(folder, "_rels", f"{name}.rels")


def _target(source: str, target: str) -> str:
    if target.startswith("/"):
        return target.lstrip("/")
    return posixpath.normpath(posixpath.join(posixpath.dirname(source), target))


def _serialised(root: object) -> bytes:
    from lxml import etree

    return _DECLARATION + bytes(etree.tostring(root, encoding="UTF-8"))


def as_document(entries: Mapping[str, bytes], main: str) -> Tuple[Dict[str, Optional[bytes]], bool]:
    """The entries to write anew (None: to leave out) that make the package of
    `entries` (by name), whose main part is the entry `main`, a Word document's;
    and whether macros were left out. Nothing, for a document already."""
    from lxml import etree

    parser = etree.XMLParser(resolve_entities=False)
    types = etree.fromstring(entries["[Content_Types].xml"], parser)
    override = next(
        (entry for entry in types.iter(f"{_TYPES}Override") if entry.get("PartName", "").lstrip("/") == main), None
    )
    if override is None or override.get("ContentType") not in _OTHER_MAIN:
        return {}, False
    may_hold_macros = _OTHER_MAIN[str(override.get("ContentType"))]
    override.set("ContentType", DOCUMENT)
    replaced: Dict[str, Optional[bytes]] = {}
    left_out: Set[str] = set()
    rels_name = _rels_name(main)
    if may_hold_macros and rels_name in entries:
        rels = etree.fromstring(entries[rels_name], parser)
        for relationship in list(rels):
            if relationship.get("Type") in _MACRO_RELATIONSHIPS and relationship.get("TargetMode") != "External":
                left_out |= _with_what_it_relates(entries, _target(main, str(relationship.get("Target", ""))))
                rels.remove(relationship)
        if left_out:
            replaced[rels_name] = _serialised(rels)
    for entry in left_out:
        replaced[entry] = None
    kept = [name for name in entries if name not in left_out]
    for entry in list(types):
        if entry.tag == f"{_TYPES}Override" and entry.get("PartName", "").lstrip("/") in left_out:
            types.remove(entry)
        elif entry.tag == f"{_TYPES}Default" and entry.get("ContentType") in _MACRO_TYPES:
            extension = "." + entry.get("Extension", "").lower()
            if not any(name.lower().endswith(extension) for name in kept):
                types.remove(entry)
    replaced["[Content_Types].xml"] = _serialised(types)
    return replaced, bool(left_out)


def _with_what_it_relates(entries: Mapping[str, bytes], entry: str) -> Set[str]:
    """`entry`, its relationships and the parts they name (the VBA project's data), if the package has them."""
    from lxml import etree

    found: Set[str] = set()
    waiting: List[str] = [entry]
    while waiting:
        current = waiting.pop()
        if current in found or current not in entries:
            continue
        found.add(current)
        rels_name = _rels_name(current)
        if rels_name in entries:
            found.add(rels_name)
            for relationship in etree.fromstring(entries[rels_name]).iter(f"{_RELATIONSHIPS}Relationship"):
                if relationship.get("TargetMode") != "External":
                    waiting.append(_target(current, str(relationship.get("Target", ""))))
    return found
