"""What a screen reader would miss in a template: ``check --accessibility``.

    varn-folivo check report.docx --recipes recipes.py --accessibility

Each finding names its place as ``check`` does. Read from the template
alone, without running a recipe:

- a Word template (``word.accessibility``): no title, no language, pictures
  without alternative text, tables without a header row, headings that skip
  a level, styles whose text is too light for its background;
- a Markdown template: no title (YAML ``title:`` or a heading), no language
  (YAML ``lang:``), images without alternative text (``![](...)``),
  headings that skip a level;
- either: charts placed without ``| alt``. Whether such a chart has
  alternative text is known only when its recipe runs (its
  ``figure.alt_text``, else its title and axis labels), so these are noted,
  not counted as problems.

Tables that recipes place are always marked up with their header row, and
pictures that charts place get their alternative text (``alt_text``).
"""

from __future__ import annotations

import re
from typing import Any, Callable, Iterable, List, Optional, Tuple

from jinja2 import nodes

from varn_folivo.word.accessibility import skipped_level

#: What a chart placed without ``| alt`` is told.
CHART_WITHOUT_ALT = (
    "no `| alt`: its alternative text is its recipe's figure.alt_text, else its title and axis labels, "
    "known only when it renders"
)

_FRONT_MATTER = re.compile(r"\A---[ \t]*\n(.*?\n)(?:---|\.\.\.)[ \t]*(?:\n|\Z)", re.DOTALL)
_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+|$)(.*)")
_FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
_IMAGE_WITHOUT_ALT = re.compile(r"!\[\s*\]\(")


def charts_without_alt(tree: nodes.Template) -> List[Tuple[int, Any]]:
    """(line, recipe name or None) of each chart call in `tree` that no ``alt`` filter takes."""
    described = set()
    for used in tree.find_all(nodes.Filter):
        if used.name != "alt":
            continue
        inner: Any = used.node
        while isinstance(inner, nodes.Filter):  # ``| caption | alt``
            inner = inner.node
        described.add(id(inner))
    found = []
    for call in tree.find_all(nodes.Call):
        target = call.node
        if (
            isinstance(target, nodes.Getattr)
            and target.attr == "chart_recipe"
            and isinstance(target.node, nodes.Name)
            and target.node.name == "recipes"
            and id(call) not in described
        ):
            first = call.args[0] if call.args else None
            found.append((call.lineno, first.value if isinstance(first, nodes.Const) else None))
    return found


def _metadata(source: str, key: str) -> Optional[str]:
    block = _FRONT_MATTER.match(source)
    if block is None:
        return None
    found = re.search(rf"^{key}:[ \t]*(\S.*)$", block.group(1), re.MULTILINE)
    return found.group(1).strip().strip("\"'") if found else None


def _text_lines(source: str) -> Iterable[Tuple[int, str]]:
    """(line number, line) of the Markdown text, outside front matter and code blocks."""
    block = _FRONT_MATTER.match(source)
    skip = block.group(0).count("\n") if block else 0
    fence = ""
    for number, line in enumerate(source.splitlines(), start=1):
        if number <= skip:
            continue
        opening = _FENCE.match(line)
        if fence:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                fence = ""
            continue
        if opening:
            fence = opening.group(1)
            continue
        yield number, line


def markdown_findings(source: str, where: Callable[[Optional[int]], str]) -> List[Tuple[str, str]]:
    """(place, what a screen reader misses there) in a Markdown template's own text."""
    findings: List[Tuple[str, str]] = []
    # A title in the metadata stands above the first heading, as pandoc shows it.
    previous, first_heading = (1 if _metadata(source, "title") else 0), ""
    for number, line in _text_lines(source):
        heading = _HEADING.match(line)
        if heading:
            level = len(heading.group(1))
            first_heading = first_heading or heading.group(2).strip()
            if level > previous + 1:
                findings.append((where(number), skipped_level(level, previous)))
            previous = level
        if _IMAGE_WITHOUT_ALT.search(line):
            findings.append((where(number), "an image has no alternative text: write it in the brackets, ![text](...)"))
    if not _metadata(source, "title") and not first_heading:
        findings.append((where(None), "the document has no title: give it a heading, or `title:` in a YAML block"))
    if not _metadata(source, "lang"):
        findings.append((where(None), "the document has no language: add `lang: en-GB` (say) in a YAML block"))
    return findings
