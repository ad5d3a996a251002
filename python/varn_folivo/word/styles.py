"""What a Word template's styles and settings say about the tables placed in
it, and the index styles a document with a table of contents needs."""

from __future__ import annotations

from typing import Any, Dict, Optional

from lxml import etree

from varn_folivo.word.xml import W

#: The table style a table takes when the template defines it and the
#: configuration names none.
DEFAULT_TABLE_STYLE = "Table Grid"


def table_styles(document: Any) -> Dict[str, str]:
    """The template's table styles: name to style id."""
    styles = document.styles.element
    found: Dict[str, str] = {}
    for style in styles.iter(W + "style"):
        if style.get(W + "type") != "table":
            continue
        name = style.find(W + "name")
        if name is not None and style.get(W + "styleId"):
            found[name.get(W + "val")] = style.get(W + "styleId")
    return found


def table_style_id(known: Dict[str, str], name: Optional[str]) -> Optional[str]:
    """The id of table style `name` (default "Table Grid"), or None.

    A style the configuration names must exist (ValueError otherwise); the
    default may be missing, and the table then gets plain borders.
    """
    wanted = name or DEFAULT_TABLE_STYLE
    if wanted in known:
        return known[wanted]
    if name:
        available = ", ".join(sorted(known)) or "none"
        raise ValueError(f"table style {name!r} is not in the template (its table styles: {available})")
    return None


# Word's own definitions of the styles of index entries: "toc 1" to "toc 9",
# each level indented 11 points more, and "table of figures".
_TOC_STYLE = (
    f'<w:style xmlns:w="{W[1:-1]}" w:type="paragraph" w:styleId="{{id}}"><w:name w:val="toc {{level}}"/>'
    '<w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:autoRedefine/><w:uiPriority w:val="39"/>'
    '<w:unhideWhenUsed/><w:pPr><w:spacing w:after="100"/>{indent}</w:pPr></w:style>'
)
_FIGURES_STYLE = (
    f'<w:style xmlns:w="{W[1:-1]}" w:type="paragraph" w:styleId="{{id}}"><w:name w:val="table of figures"/>'
    '<w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="99"/><w:unhideWhenUsed/>'
    '<w:pPr><w:spacing w:after="0"/></w:pPr></w:style>'
)
#: The key of the style of a list of tables or figures among the index styles.
FIGURES = 0


def index_styles(document: Any) -> Dict[int, str]:
    """The ids of the index entry styles, levels 1 to 9 and FIGURES, each added
    with Word's own definition when the document lacks it."""
    styles = document.styles.element
    by_name: Dict[str, str] = {}
    taken = set()
    for style in styles.iter(W + "style"):
        taken.add(style.get(W + "styleId"))
        name = style.find(W + "name")
        if style.get(W + "type") == "paragraph" and name is not None:
            by_name.setdefault(name.get(W + "val", "").lower(), style.get(W + "styleId"))
    found: Dict[int, str] = {}
    for key, name, wanted in [(level, f"toc {level}", f"TOC{level}") for level in range(1, 10)] + [
        (FIGURES, "table of figures", "TableofFigures")
    ]:
        if name in by_name:
            found[key] = by_name[name]
            continue
        style_id = wanted
        while style_id in taken:
            style_id += "0"
        taken.add(style_id)
        if key == FIGURES:
            xml = _FIGURES_STYLE.format(id=style_id)
        else:
            indent = f'<w:ind w:left="{220 * (key - 1)}"/>' if key > 1 else ""
            xml = _TOC_STYLE.format(id=style_id, level=key, indent=indent)
        styles.append(etree.fromstring(xml))
        found[key] = style_id
    return found


def legacy_table_layout(document: Any) -> bool:
    """True when the document lays tables out as Word before 2013 did.

    There (compatibility mode below 15, or none) a table without indent has
    its first cell's text at the margin and its border a cell margin to the
    left of it.
    """
    mode = 0
    for setting in document.settings.element.iter(W + "compatSetting"):
        if setting.get(W + "name") == "compatibilityMode":
            try:
                mode = int(setting.get(W + "val", "0") or 0)
            except ValueError:
                mode = 0
    return mode < 15
