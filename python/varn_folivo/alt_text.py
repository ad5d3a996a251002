"""Alternative text for charts: what a screen reader says in place of the picture.

A chart's alternative text is the first of:

- the template's, with the ``alt`` filter (it combines with ``caption``)::

    {{ recipes.chart_recipe('sales') | alt('Revenue by region, July to June: North leads') }}

- the recipe's, set on the figure it returns::

    fig.alt_text = "Revenue by region, July to June: North leads"

- the chart's title and axis labels: "Sales. X axis: month. Y axis: revenue (EUR)".

Word keeps it as the picture's description (``descr``), which LibreOffice
passes on to the PDF as the figure's ``/Alt``; Markdown as the image's
alternative text.

>>> import matplotlib.pyplot as plt
>>> fig, ax = plt.subplots()
>>> _ = ax.set(title="Sales", xlabel="month", ylabel="revenue")
>>> chart_alt_text(fig)
'Sales. X axis: month. Y axis: revenue'
>>> fig.alt_text = "Sales rise every month"
>>> chart_alt_text(fig)
'Sales rise every month'
>>> plt.close(fig)
"""

from __future__ import annotations

from typing import Any, List, Optional

import jinja2

from varn_folivo.errors import TemplateError

#: The figure attribute a recipe gives its chart's alternative text in.
ATTRIBUTE = "alt_text"


def chart_title(figure: Any) -> str:
    """A figure's suptitle, else its first axes' title; empty for anything else."""
    from matplotlib.figure import Figure

    if not isinstance(figure, Figure):
        return ""
    suptitle = getattr(figure, "_suptitle", None)
    if suptitle is not None and suptitle.get_text().strip():
        return str(suptitle.get_text()).strip()
    for axes in figure.axes[:1]:
        for location in ("center", "left", "right"):
            title = axes.get_title(loc=location).strip()
            if title:
                return str(title)
    return ""


def chart_alt_text(figure: Any) -> str:
    """The recipe's alternative text for `figure`, else its title and first axes' labels; may be empty."""
    given = getattr(figure, ATTRIBUTE, None)
    if isinstance(given, str) and given.strip():
        return " ".join(given.split())
    from matplotlib.figure import Figure

    parts: List[str] = [chart_title(figure)]
    if isinstance(figure, Figure):
        for axes in figure.axes[:1]:
            parts += [f"{name} axis: {label}" for name, label in (("X", axes.get_xlabel()), ("Y", axes.get_ylabel()))]
            parts = [part for part in parts if not part.endswith(": ")]
    parts = [" ".join(part.split()) for part in parts if part.strip()]
    # Each part a sentence of its own, the last one as it is.
    return " ".join([*(part if part[-1] in ".!?:" else f"{part}." for part in parts[:-1]), *parts[-1:]])


def _state(context: Any) -> Any:
    return context.get("recipes").config.render_state


@jinja2.pass_context
def alt_filter(context: Any, value: Any, text: Optional[Any] = None) -> Any:
    """``{{ ... | alt('Text') }}``: the store's chart, with `text` as its alternative text."""
    state = _state(context)
    place = getattr(value, "with_alt", None)
    if place is None:
        raise TemplateError(f"{state.where()}: alt applies to what chart_recipe places, not to {type(value).__name__}")
    if text is None or not str(text).strip():
        raise TemplateError(f"{state.where()}: alt needs the text a reader hears: alt('Sales rise every month')")
    return place(" ".join(str(text).split()))


def add_to(environment: jinja2.Environment) -> jinja2.Environment:
    """The environment with the ``alt`` filter."""
    environment.filters["alt"] = alt_filter
    return environment
