"""How a render saves a chart recipe's figure: its whole drawing in the picture, at the render's resolution.

    with matplotlib.rc_context(chart_settings(200)):
        ...                                   # every chart of the render is saved so

A figure is laid out by its recipe, and whatever reaches past its edge (a
long axis label, a legend placed outside the axes, a rotated tick label)
would be cut at the edge of the picture. The picture is the drawing's
tight bounding box instead, with a small margin, unless the recipe opts out
on the figure it returns::

    fig.tight_bbox = False     # the picture is the figure as laid out, its size exactly
"""

from __future__ import annotations

import functools
import math
from typing import Any, Dict

from varn_folivo.errors import RenderError

#: Charts are saved at this resolution unless the render says otherwise (``--chart-dpi``).
CHART_DPI = 200
#: The resolutions a render takes: enough for a thumbnail, not so much that a page weighs gigabytes.
DPI_RANGE = (50, 1200)
#: The figure attribute a recipe sets to False to keep the picture to the figure's own bounds.
OPT_OUT = "tight_bbox"
BAD_DPI = "the chart resolution must be a number of dots per inch from {low} to {high}, not {dpi!r}"


def check_dpi(dpi: Any) -> float:
    """`dpi` as a float; RenderError unless it is a resolution a render takes."""
    low, high = DPI_RANGE
    if isinstance(dpi, bool) or not isinstance(dpi, (int, float)) or not math.isfinite(dpi) or not low <= dpi <= high:
        raise RenderError(BAD_DPI.format(low=low, high=high, dpi=dpi))
    return float(dpi)


def chart_settings(dpi: float = CHART_DPI) -> Dict[str, Any]:
    """matplotlib's settings while a render saves its charts: the whole drawing, at `dpi`."""
    return {"savefig.dpi": dpi, "savefig.bbox": "tight"}


def as_the_recipe_asks(figure: Any) -> Any:
    """`figure`, saved as laid out (its own bounds) when its recipe opted out of the tight picture."""
    if getattr(figure, OPT_OUT, True) is not False or not hasattr(figure, "savefig"):
        return figure
    import matplotlib

    save = figure.savefig

    @functools.wraps(save)
    def savefig(*args: Any, **kwargs: Any) -> Any:
        with matplotlib.rc_context({"savefig.bbox": "standard"}):
            return save(*args, **kwargs)

    figure.savefig = savefig
    return figure
