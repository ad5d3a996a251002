"""Fonts: the package's and the user's made available to matplotlib charts,
and the system's font files read without fontTools' remarks on them."""

from __future__ import annotations

import contextlib
import logging
import os
import threading
from typing import Iterable, Iterator, List, Optional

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


_quiet_lock = threading.Lock()
_quiet_readers = 0
_quiet_saved = logging.NOTSET


@contextlib.contextmanager
def fonttools_quiet() -> Iterator[None]:
    """fontTools' warnings held back while it reads a font file of the system (the
    font a table is measured in, one a PDF embeds): what it says of such a file
    ("'created' timestamp seems very low") concerns neither the template nor its
    data. Its errors still show."""
    global _quiet_readers, _quiet_saved
    logger = logging.getLogger("fontTools")
    with _quiet_lock:
        if _quiet_readers == 0:
            _quiet_saved = logger.level
            logger.setLevel(logging.ERROR)
        _quiet_readers += 1
    try:
        yield
    finally:
        with _quiet_lock:
            _quiet_readers -= 1
            if _quiet_readers == 0:
                logger.setLevel(_quiet_saved)
