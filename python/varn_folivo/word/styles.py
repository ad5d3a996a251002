"""What a Word template's styles and settings say about the tables placed in it."""

from __future__ import annotations

from typing import Any, Dict, Optional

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
