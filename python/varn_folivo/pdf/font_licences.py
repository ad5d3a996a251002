"""Whether a font a PDF embeds may be embedded, as its licence says.

    licence_forbids("LockedSans")    # True when the system's font file says so

PDF/A takes only fonts that are legally embeddable. LibreOffice embeds a
font whatever its licence says, and the subset it embeds drops the font's
OS/2 table, where the licence is written (``fsType``); so the font is
looked up among the system's fonts (fontconfig, as LibreOffice finds it) by
its PostScript name, and its file read. A font fontconfig does not know
(one the document itself carried, say) cannot be looked at, and passes.
"""

from __future__ import annotations

import functools
import shutil
import subprocess
from typing import Optional

# OS/2 fsType: the low bits say how a font may be embedded; 0x0002 is
# "restricted licence": not at all. 0x0200: only its bitmaps, never its outlines.
USAGE = 0x000F
RESTRICTED = 0x0002
BITMAP_ONLY = 0x0200


def licence_forbids(postscript_name: str) -> bool:
    """Whether the system's font of that PostScript name may not be embedded in a PDF."""
    path = font_path(postscript_name)
    if path is None:
        return False
    embedding = embedding_bits(path)
    return embedding is not None and (embedding & USAGE == RESTRICTED or bool(embedding & BITMAP_ONLY))


@functools.lru_cache(maxsize=None)
def font_path(postscript_name: str) -> Optional[str]:
    """The file of the system's font of that PostScript name, or None."""
    lister = shutil.which("fc-list")
    if lister is None:
        return None
    try:
        found = subprocess.run(
            [lister, "--format=%{file}\\n", f":postscriptname={postscript_name}"],
            capture_output=True,
            text=True,
            timeout=30,
            check=False,
        ).stdout.split("\n")
    except (OSError, subprocess.SubprocessError):
        return None
    return next((line for line in found if line), None)


def embedding_bits(path: str) -> Optional[int]:
    """The font file's OS/2 fsType, or None when it has none (or cannot be read)."""
    from fontTools.ttLib import TTFont, TTLibError

    from varn_folivo.fonts import fonttools_quiet

    try:
        with fonttools_quiet(), TTFont(path, lazy=True, fontNumber=0) as font:
            return int(font["OS/2"].fsType) if "OS/2" in font else None
    except (OSError, TTLibError, KeyError):
        return None
