"""How far a render has come, and the progress line the command line shows.

>>> varn_folivo.render("report.md.j2", "out/report.md", recipes,
...                    progress=lambda p: print(p.recipes_run, p.charts_saved))

On a terminal the command line shows one line, kept up to date by tqdm:
``rendering report.docx: 212 recipes run, 50 charts saved [00:07]``.
tqdm is small, has no dependencies of its own, and already knows how to
redraw one line at a bounded rate and to keep quiet when its stream is not a
terminal.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import IO, Any, Callable, Optional


@dataclass
class Progress:
    """Passed to a render's progress callback after each recipe placed."""

    recipes_run: int = 0
    charts_saved: int = 0
    elapsed: float = 0.0  # seconds since the render began
    method: str = ""  # the store method that placed the last recipe
    name: Any = None  # that recipe's name


class ProgressLine:
    """A progress callback that draws one line on a terminal; close() clears it."""

    def __init__(self, stream: IO[str], label: str) -> None:
        from tqdm import tqdm

        # A terminal that reports no size (a pseudo-terminal nobody sized)
        # would get no line at all: it is taken as 80 by 24 instead.
        try:
            columns = os.get_terminal_size(stream.fileno()).columns
        except (AttributeError, OSError, ValueError):
            columns = 0
        self._bar = tqdm(
            desc=label,
            file=stream,
            bar_format="{desc}: {n} recipes run{postfix} [{elapsed}]",
            postfix="0 charts saved",
            leave=False,
            mininterval=0.2,
            dynamic_ncols=columns > 0,
            ncols=None if columns > 0 else 80,
            nrows=None if columns > 0 else 24,
        )

    def __call__(self, progress: Progress) -> None:
        self._bar.set_postfix_str(f"{progress.charts_saved} charts saved", refresh=False)
        self._bar.update(progress.recipes_run - self._bar.n)

    def close(self) -> None:
        self._bar.close()


def terminal_progress(stream: IO[str], label: str, quiet: bool) -> Optional[Callable[[Progress], None]]:
    """A ProgressLine when `stream` is a terminal and not `quiet`; else None."""
    isatty = getattr(stream, "isatty", None)
    if quiet or isatty is None or not isatty():
        return None
    return ProgressLine(stream, label)
