"""Making the package's and the user's fonts available to matplotlib charts."""

from __future__ import annotations

import os
from typing import Iterable, List, Optional

FONT_SUFFIXES = (".ttf", ".otf")

_registered: set[str] = set()


def font_directories() -> List[str]:
    """The package's fonts folder, then the user's ``~/.varn_folivo/fonts``."""
    from varn_folivo.base.constants import FOLIVO_CUSTOM_FONTS_DIR, FOLIVO_DEFAULT_FONTS_DIR

    return [FOLIVO_DEFAULT_FONTS_DIR, FOLIVO_CUSTOM_FONTS_DIR]


def register_fonts(directories: Optional[Iterable[str]] = None) -> List[str]:
    """Registers the .ttf and .otf files of `directories` with matplotlib.

    By default the two font directories are searched; a folder that does not
    exist is skipped. Each file is registered once per process. Returns the
    files registered by this call::

        register_fonts(["/usr/share/fonts/truetype/dejavu"])
        # ['/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', ...]
    """
    from matplotlib import font_manager

    added = []
    for directory in font_directories() if directories is None else directories:
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if not name.lower().endswith(FONT_SUFFIXES) or path in _registered:
                continue
            font_manager.fontManager.addfont(path)
            _registered.add(path)
            added.append(path)
    return added
