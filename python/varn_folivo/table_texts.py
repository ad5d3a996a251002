"""A table as both outputs place it: its header and cell texts, and which columns hold numbers.

Kept apart from ``tables``, which makes it from a recipe's result with pandas, so
that the renderers can name it without loading pandas for a document that has no table.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List


@dataclass
class TableContent:
    headers: List[str]
    rows: List[List[str]]
    numeric: List[bool]
    #: A Styler's caption: what a numbered caption says unless the template gives its own.
    caption: str = ""
