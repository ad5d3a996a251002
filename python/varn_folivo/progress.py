"""How far a render has come, and the progress line the command line shows.

A render calls its progress callback after each recipe placed::

    varn_folivo.render("report.md.j2", "out/report.md", recipes,
                       progress=lambda p: print(p.recipes_run, p.charts_saved))

On a terminal the command line shows one line, kept up to date by tqdm:
``rendering report.docx: 212 recipes run, 50 charts saved [00:07]``, then
``converting to PDF`` while LibreOffice works. tqdm is small, has no
dependencies of its own, and already knows how to redraw one line at a
bounded rate and to keep quiet when its stream is not a terminal.
"""

from __future__ import annotations

import os
import threading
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
    stage: str = ""  # "" while recipes run; "converting to PDF" after


def counted(count: int, noun: str) -> str:
    """'1 chart', '3 charts'."""
    return f"{count} {noun}{'' if count == 1 else 's'}"


def describe(progress: Progress) -> str:
    """The progress line's text after its label."""
    text = f"{counted(progress.recipes_run, 'recipe')} run, {counted(progress.charts_saved, 'chart')} saved"
    return f"{text}, {progress.stage}" if progress.stage else text


class ProgressLine:
    """A progress callback that draws one line on a terminal; close() clears it."""

    #: How often the line is redrawn while a stage shows no other sign of life.
    TICK = 0.5

    def __init__(self, stream: IO[str], label: str) -> None:
        from tqdm import tqdm

        # A terminal that reports no size (a pseudo-terminal nobody sized)
        # would get no line at all: it is taken as 80 by 24 instead.
        try:
            columns = os.get_terminal_size(stream.fileno()).columns
        except (AttributeError, OSError, ValueError):
            columns = 0
        self._label = label
        self._bar = tqdm(
            desc=f"{label}: {describe(Progress())}",
            file=stream,
            bar_format="{desc} [{elapsed}]",
            leave=False,
            mininterval=0.2,
            dynamic_ncols=columns > 0,
            ncols=None if columns > 0 else 80,
            nrows=None if columns > 0 else 24,
        )
        self._lock = threading.Lock()
        self._ticking: Optional[threading.Event] = None

    def __call__(self, progress: Progress) -> None:
        with self._lock:
            self._bar.set_description_str(f"{self._label}: {describe(progress)}", refresh=False)
            self._bar.update(progress.recipes_run - self._bar.n)
            if progress.stage:
                # A stage without recipes (the PDF conversion) shows its final
                # counts at once, and its time keeps running.
                self._bar.refresh()
                self._tick()

    def _tick(self) -> None:
        if self._ticking is not None:
            return
        stop = self._ticking = threading.Event()

        def redraw() -> None:
            while not stop.wait(self.TICK):
                with self._lock:
                    self._bar.refresh()

        threading.Thread(target=redraw, name="progress line", daemon=True).start()

    def write(self, text: str) -> None:
        """Prints a line of its own above the progress line."""
        with self._lock:
            self._bar.write(text, file=self._bar.fp)

    def close(self) -> None:
        if self._ticking is not None:
            self._ticking.set()
        with self._lock:
            self._bar.close()


def terminal_progress(stream: IO[str], label: str, quiet: bool) -> Optional[Callable[[Progress], None]]:
    """A ProgressLine when `stream` is a terminal and not `quiet`; else None."""
    isatty = getattr(stream, "isatty", None)
    if quiet or isatty is None or not isatty():
        return None
    return ProgressLine(stream, label)
