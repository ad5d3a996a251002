"""Measuring text as it will be drawn: in the font and size a table shows it.

The font is the one the template's styles give a table (its table style's
run properties, else the Normal style's, else the document defaults; theme
fonts resolved through the document's theme). Where that font is not
installed, the one the reader's software draws instead is measured: fontconfig
(``fc-match``) names it, as it does for LibreOffice, which puts Liberation
Serif and Sans in place of Times New Roman and Arial, Carlito in place of
Calibri, Caladea in place of Cambria. Without fontconfig, matplotlib's font
list, and at last its own DejaVu Sans, are used.

Widths come from each glyph's advance in the font file (read with
fontTools), in twips.
"""

from __future__ import annotations

import functools
import shutil
import subprocess
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple

from varn_folivo.fonts import fonttools_quiet
from varn_folivo.word.xml import A, W

# The font and size run properties give (None where they say none), or None without run properties.
_Text = Optional[Tuple[Optional[str], Optional[float]]]
#: What LibreOffice draws in place of the common Office fonts, where fontconfig cannot say.
SUBSTITUTES = {
    "times new roman": "Liberation Serif",
    "arial": "Liberation Sans",
    "helvetica": "Liberation Sans",
    "courier new": "Liberation Mono",
    "calibri": "Carlito",
    "cambria": "Caladea",
}
#: Word's own defaults when a document says nothing: 10 pt Times New Roman.
DEFAULT_FONT, DEFAULT_SIZE = "Times New Roman", 10.0


@dataclass(frozen=True)
class TextStyle:
    """The font a table's text is drawn in."""

    family: str
    size: float  # points


class FontMetrics:
    """The advance widths of one font file's glyphs."""

    def __init__(self, path: str) -> None:
        from fontTools.ttLib import TTFont

        # Read lazily: the tables are read now, and the file closed.
        with fonttools_quiet(), TTFont(path, lazy=True, fontNumber=0) as font:
            self._units = int(font["head"].unitsPerEm)
            metrics = font["hmtx"].metrics
            cmap = font.getBestCmap() or {}
            self._advances: Dict[str, int] = {
                chr(code): metrics[glyph][0] for code, glyph in cmap.items() if glyph in metrics
            }
        # A character the font lacks is drawn by another; an average glyph stands in for it.
        self._missing = self._advances.get("n", self._units // 2)
        self.widest = int(max(self._advances.values(), default=self._units))

    def width(self, text: str, size: float) -> float:
        """The width of `text` at `size` points, in twips."""
        advances = self._advances
        missing = self._missing
        units: int = sum([advances.get(character, missing) for character in text])
        return units * size * 20 / self._units

    def widest_width(self, length: int, size: float) -> float:
        """An upper bound of the width of any text of `length` characters, in twips."""
        return length * self.widest * size * 20 / self._units


@functools.lru_cache(maxsize=None)
def font_file(family: str, bold: bool) -> str:
    """The file of the font drawn for `family`, as the reader's software picks it."""
    pattern = f"{family}:weight={'bold' if bold else 'regular'}"
    matcher = shutil.which("fc-match")
    if matcher:
        try:
            found = subprocess.run(
                [matcher, "--format=%{file}", pattern], capture_output=True, text=True, timeout=30, check=False
            ).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            found = ""
        if found.lower().endswith((".ttf", ".otf", ".ttc")):
            return found
    from matplotlib import font_manager

    weight = "bold" if bold else "normal"
    for name in (family, SUBSTITUTES.get(family.lower(), ""), "DejaVu Sans"):
        if not name:
            continue
        try:
            path = font_manager.findfont(
                font_manager.FontProperties(family=name, weight=weight), fallback_to_default=False
            )
            return str(path)
        except ValueError:
            continue
    return str(font_manager.findfont(font_manager.FontProperties(weight=weight)))


@functools.lru_cache(maxsize=None)
def metrics(family: str, bold: bool) -> FontMetrics:
    """The metrics of the font drawn for `family`."""
    return FontMetrics(font_file(family, bold))


class StyleReader:
    """What a document's styles and theme say about the font of a table.

    What it needs is read when it is made, as plain values: it keeps nothing
    of the document, which a render may then take and change."""

    def __init__(self, document: Any) -> None:
        self._theme = _theme_fonts(document)
        styles = {
            style.get(W + "styleId"): style
            for style in document.styles.element.iter(W + "style")
            if style.get(W + "styleId")
        }
        #: Of each style: the style it is based on, and the font and size its text takes (None: not said).
        self._styles: Dict[str, Tuple[Optional[str], _Text]] = {}
        for style_id, style in styles.items():
            based_on = style.find(W + "basedOn")
            self._styles[style_id] = (
                based_on.get(W + "val") if based_on is not None else None,
                self._text(style.find(W + "rPr")),
            )
        self._defaults = self._text(document.styles.element.find(f"{W}docDefaults/{W}rPrDefault/{W}rPr"))
        self._normal = next(
            (
                style_id
                for style_id, style in styles.items()
                if style.get(W + "type") == "paragraph" and style.get(W + "default") in ("1", "true")
            ),
            None,
        )

    def _text(self, properties: Any) -> _Text:
        """The font and size run properties give (each None where they say none); None without them."""
        if properties is None:
            return None
        size = None
        half_points = properties.find(W + "sz")
        if half_points is not None:
            try:
                size = int(half_points.get(W + "val")) / 2
            except (TypeError, ValueError):
                pass
        return self._family(properties.find(W + "rFonts")), size

    def _chain(self, style_id: Optional[str]) -> list[_Text]:
        """What a style and those it is based on say of text, the style itself last."""
        chain: list[_Text] = []
        seen = set()
        while style_id and style_id in self._styles and style_id not in seen:
            seen.add(style_id)
            style_id, text = self._styles[style_id]
            chain.insert(0, text)
        return chain

    def table_text(self, table_style_id: Optional[str]) -> TextStyle:
        """The font of a table's text: document defaults, then Normal, then the table style."""
        family, size = DEFAULT_FONT, DEFAULT_SIZE
        layers = [self._defaults, *self._chain(self._normal), *self._chain(table_style_id)]
        for layer in layers:
            if layer is not None:
                family, size = layer[0] or family, layer[1] if layer[1] is not None else size
        return TextStyle(family, size)

    def _family(self, fonts: Any) -> Optional[str]:
        if fonts is None:
            return None
        named = fonts.get(W + "ascii") or fonts.get(W + "hAnsi")
        if named:
            return str(named)
        theme = fonts.get(W + "asciiTheme") or fonts.get(W + "hAnsiTheme")
        if theme:
            return self._theme.get("major" if theme.startswith("major") else "minor")
        return None


def _theme_fonts(document: Any) -> Dict[str, str]:
    """The theme's major and minor Latin fonts."""
    from docx.opc.constants import RELATIONSHIP_TYPE as RT
    from lxml import etree

    try:
        theme = document.part.part_related_by(RT.THEME)
    except KeyError:
        return {}
    root = etree.fromstring(theme.blob)
    found = {}
    for kind in ("major", "minor"):
        latin = root.find(f".//{A}{kind}Font/{A}latin")
        if latin is not None and latin.get("typeface"):
            found[kind] = latin.get("typeface")
    return found
