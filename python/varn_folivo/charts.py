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
from typing import Any, Dict, List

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
    """`figure`, saved whole with its axis labels, or as laid out (its own bounds) when its recipe opted out."""
    if not hasattr(figure, "savefig"):
        return figure
    import matplotlib

    save = figure.savefig
    opted_out = getattr(figure, OPT_OUT, True) is False

    @functools.wraps(save)
    def savefig(*args: Any, **kwargs: Any) -> Any:
        if opted_out:
            with matplotlib.rc_context({"savefig.bbox": "standard"}):
                return save(*args, **kwargs)
        kwargs.setdefault("bbox_extra_artists", _reaching_artists(figure))
        return save(*args, **kwargs)

    figure.savefig = savefig
    return figure


def _reaching_artists(figure: Any) -> List[Any]:
    """What the tight picture must hold beyond the axes: the figure's own extras and every shown axis label.

    matplotlib before 3.11 measures an axis label only as tall as it is, not as wide, so a label
    longer than its axes would be cut at the picture's edge (matplotlib 3.10 is the last for Python 3.10).
    """
    artists = list(figure.get_default_bbox_extra_artists())
    for axes in figure.axes:
        if not (axes.get_visible() and axes.axison):
            continue
        for axis in (getattr(axes, name, None) for name in ("xaxis", "yaxis", "zaxis")):
            if axis is not None and axis.get_visible() and axis.label.get_visible() and axis.label.get_text():
                artists.append(axis.label)
    return artists
