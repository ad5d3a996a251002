"""The XMP of a PDF/A: every property outside PDF/A's predefined schemas described in an extension schema.

    xmp = described(xmp)          # the packet, with pdfaExtension:schemas for pdfuaid (a PDF/UA's claim)
    undescribed(xmp)              # [] when every property is predefined or described

PDF/A (ISO 19005-2 and -3, 6.6.2.3) takes the XMP schemas of its time as
predefined; a property of any other schema, such as ``pdfuaid:part`` that
a PDF/UA claims, must be described in the packet itself
(``pdfaExtension:schemas``): its schema's namespace and prefix, and each
property's name, value type, category and description.
"""

from __future__ import annotations

from typing import Dict, List, Set, Tuple

from lxml import etree

RDF = "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
EXTENSION = "http://www.aiim.org/pdfa/ns/extension/"
SCHEMA = "http://www.aiim.org/pdfa/ns/schema#"
PROPERTY = "http://www.aiim.org/pdfa/ns/property#"
PDFUA = "http://www.aiim.org/pdfua/ns/id/"

#: The namespaces of the schemas PDF/A takes as predefined, and of its own identification and extensions.
PREDEFINED = {
    "http://purl.org/dc/elements/1.1/",  # Dublin Core
    "http://ns.adobe.com/xap/1.0/",  # XMP basic
    "http://ns.adobe.com/xap/1.0/rights/",
    "http://ns.adobe.com/xap/1.0/mm/",
    "http://ns.adobe.com/xap/1.0/bj/",
    "http://ns.adobe.com/xap/1.0/t/pg/",
    "http://ns.adobe.com/xmp/1.0/DynamicMedia/",
    "http://ns.adobe.com/pdf/1.3/",
    "http://ns.adobe.com/photoshop/1.0/",
    "http://ns.adobe.com/camera-raw-settings/1.0/",
    "http://ns.adobe.com/exif/1.0/",
    "http://ns.adobe.com/exif/1.0/aux/",
    "http://ns.adobe.com/tiff/1.0/",
    "http://www.aiim.org/pdfa/ns/id/",
    EXTENSION,
}

#: The schemas of ours that PDF/A does not predefine: namespace -> (prefix, schema, its properties
#: as (name, value type, category, description)).
KNOWN: Dict[str, Tuple[str, str, List[Tuple[str, str, str, str]]]] = {
    PDFUA: (
        "pdfuaid",
        "PDF/UA Universal Accessibility Schema",
        [
            ("part", "Integer", "internal", "Indicates, which part of ISO 14289 standard is followed"),
            ("amd", "Text", "internal", "Optional: specifies amendment of ISO 14289 standard"),
            ("corr", "Text", "internal", "Optional: specifies corrigenda of ISO 14289 standard"),
        ],
    ),
}


def _used(root: etree._Element) -> Set[Tuple[str, str]]:
    """The (namespace, name) of each top-level property the packet gives, as an element or an attribute."""
    used: Set[Tuple[str, str]] = set()
    for description in root.iter(f"{{{RDF}}}Description"):
        if description.getparent() is None or description.getparent().tag != f"{{{RDF}}}RDF":
            continue  # a structure's fields, within a property
        for name in description.attrib:
            qualified = etree.QName(name)
            if qualified.namespace and qualified.namespace != RDF:
                used.add((qualified.namespace, qualified.localname))
        for child in description:
            if isinstance(child.tag, str):
                qualified = etree.QName(child)
                if qualified.namespace:
                    used.add((qualified.namespace, qualified.localname))
    return used


def _described(root: etree._Element) -> Set[Tuple[str, str]]:
    """The (namespace, name) of each property the packet's extension schemas describe."""
    found: Set[Tuple[str, str]] = set()
    for schema in root.iter(f"{{{SCHEMA}}}namespaceURI"):
        holder = schema.getparent()
        namespace = (schema.text or "").strip()
        for name in holder.iter(f"{{{PROPERTY}}}name"):
            found.add((namespace, (name.text or "").strip()))
    return found


def undescribed(xmp: bytes) -> List[str]:
    """The properties (as prefix:name) outside PDF/A's predefined schemas that no extension schema describes."""
    root = etree.fromstring(xmp)
    described = _described(root)
    missing = []
    for namespace, name in sorted(_used(root) - described):
        if namespace in PREDEFINED or namespace.startswith(("http://www.aiim.org/pdfa/ns/",)):
            continue
        prefix = KNOWN[namespace][0] if namespace in KNOWN else namespace
        missing.append(f"{prefix}:{name}")
    return missing


def described(xmp: bytes) -> bytes:
    """The packet `xmp` with an extension schema for each schema of ours (``KNOWN``) that it uses
    without describing it."""
    root = etree.fromstring(xmp)
    used = _used(root)
    wanted = [
        namespace
        for namespace in KNOWN
        if any(space == namespace for space, _ in used) and not any(space == namespace for space, _ in _described(root))
    ]
    if not wanted:
        return xmp
    rdf = next(root.iter(f"{{{RDF}}}RDF"))
    nsmap = {"rdf": RDF, "pdfaExtension": EXTENSION, "pdfaSchema": SCHEMA, "pdfaProperty": PROPERTY}
    holder = etree.SubElement(rdf, f"{{{RDF}}}Description", nsmap=nsmap)
    holder.set(f"{{{RDF}}}about", "")
    schemas = etree.SubElement(etree.SubElement(holder, f"{{{EXTENSION}}}schemas"), f"{{{RDF}}}Bag")
    for namespace in wanted:
        prefix, title, properties = KNOWN[namespace]
        item = etree.SubElement(schemas, f"{{{RDF}}}li", {f"{{{RDF}}}parseType": "Resource"})
        etree.SubElement(item, f"{{{SCHEMA}}}schema").text = title
        etree.SubElement(item, f"{{{SCHEMA}}}namespaceURI").text = namespace
        etree.SubElement(item, f"{{{SCHEMA}}}prefix").text = prefix
        sequence = etree.SubElement(etree.SubElement(item, f"{{{SCHEMA}}}property"), f"{{{RDF}}}Seq")
        for name, kind, category, description in properties:
            entry = etree.SubElement(sequence, f"{{{RDF}}}li", {f"{{{RDF}}}parseType": "Resource"})
            etree.SubElement(entry, f"{{{PROPERTY}}}name").text = name
            etree.SubElement(entry, f"{{{PROPERTY}}}valueType").text = kind
            etree.SubElement(entry, f"{{{PROPERTY}}}category").text = category
            etree.SubElement(entry, f"{{{PROPERTY}}}description").text = description
    # The whole packet, with the processing instructions around its root.
    return bytes(etree.tostring(root.getroottree(), encoding="utf-8"))
