"""Where in its template a render is: the line Jinja2 runs now, and the template's file.

line, filename = template_line()      # (None, None) outside a template's code
"""

from __future__ import annotations

import sys
from types import FrameType
from typing import Callable, Optional, Tuple

#: Where the template asks for a recipe: the template line being rendered
#: (None when unknown) and the file of the template that holds it (an
#: included one, say; None when unknown) turned into a place for messages.
Where = Callable[[Optional[int], Optional[str]], str]


def template_line() -> Tuple[Optional[int], Optional[str]]:
    """The template line that Jinja2 is rendering now, and the file of its template."""
    frame: Optional[FrameType] = sys._getframe(1)
    while frame is not None:
        # Jinja2 marks the namespace of a compiled template's code with it.
        template = frame.f_globals.get("__jinja_template__")
        if template is not None:
            return int(template.get_corresponding_lineno(frame.f_lineno)), template.filename
        frame = frame.f_back
    return None, None
