"""What data places in a Markdown document stays text when pandoc makes HTML of it.

Parameter and row values, a recipe's text, table cells, captions and chart
titles come out as the same words, and the HTML holds exactly the elements
and attributes that a harmless value of the same shape gives. Tables,
images and a recipe's markupsafe.Markup stay markup.
"""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import lxml.html
import markupsafe
import matplotlib.pyplot as plt
import pandas as pd
import pytest

import varn_folivo

TEMPLATE = """# Report for {{ params.client }}

{{ params.client }}

{{ recipes.text_recipe('note') }}

{{ recipes.table_recipe('table') | caption }}

{{ recipes.chart_recipe('chart') | caption }}

{{ recipes.chart_recipe('chart') }}

{% macro strong(x) %}**{{ x }}**{% endmacro %}{{ strong(params.client) }}

{{ recipes.text_recipe('bold') ~ params.client }} {{ params.client | e }}
"""

HOSTILE = [
    "<script>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    "[click](javascript:alert(1))",
    "![x](javascript:alert(1))",
    "<javascript:alert(1)>",
    "[span]{onclick=alert(1)}",
    "`<b onclick=alert(1)>`{=html}",
    "Title {onmouseover=alert(1)}",
    "&lt;script&gt;alert(1)&lt;/script&gt;",
    "::: {onclick=alert(1)}\nx\n:::",
    "---\nheader-includes: <script>alert(1)</script>\n---",
    "[ref]: javascript:alert(1)\n[ref]",
    "    <script>indented</script>\n- item\n1. one\n> quote",
    "<!-- hidden --> <div onclick=alert(1)>x</div>",
    "$x$ ~sub~ ^sup^ *em* __strong__ @cite [^note]",
]


def recipes(value: str) -> dict[str, list[object]]:
    def chart() -> plt.Figure:
        figure, axes = plt.subplots(figsize=(1, 1), dpi=20)
        axes.set_title(value)
        return figure

    return {
        "note": [lambda: value, {}],
        "bold": [lambda: markupsafe.Markup("**bold**"), {}],
        "table": [lambda: pd.DataFrame({value: [value, 1]}).style.set_caption(value), {}],
        "chart": [chart, {}],
    }


def as_html(folder: Path, value: str) -> lxml.html.HtmlElement:
    folder.mkdir()
    (folder / "t.md").write_text(TEMPLATE)
    output = varn_folivo.render(folder / "t.md", folder / "out.md", recipes(value), params={"client": value})
    html = subprocess.run(
        ["pandoc", "-s", "-f", "markdown", "-t", "html", "--metadata", "title=t", str(output)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return lxml.html.document_fromstring(html)


def shape(document: lxml.html.HtmlElement) -> list[tuple[str, list[str]]]:
    """Each element and the names of its attributes, in document order."""
    return [(str(element.tag), sorted(element.attrib)) for element in document.iter() if isinstance(element.tag, str)]


@pytest.mark.parametrize("value", HOSTILE)
def test_values_from_data_reach_pandoc_as_text(tmp_path: Path, value: str) -> None:
    document = as_html(tmp_path / "hostile", value)
    harmless = as_html(tmp_path / "harmless", re.sub(r"\S", "x", value))
    assert shape(document) == shape(harmless)
    assert not document.xpath("//script")
    assert not [link for link in document.xpath("//@href | //@src") if "javascript" in link.lower()]
    # The reader sees the value's own words, in the heading, in paragraphs and in the table.
    words = " ".join(value.split())
    heading = " ".join(document.xpath("string(//h1[not(@class='title')])").split())
    cells = [" ".join(cell.text_content().split()) for cell in document.xpath("//td | //th")]
    paragraphs = [" ".join(p.text_content().split()) for p in document.xpath("//p")]
    if "\n" not in value:
        assert heading == f"Report for {words}"
        assert paragraphs.count(words) >= 2 and words in cells
        assert f"bold{words} {words}" in paragraphs
    assert any(words in text for text in paragraphs)


def test_markup_stays_markup(tmp_path: Path) -> None:
    document = as_html(tmp_path / "plain", "Acme")
    assert document.xpath("//strong/text()") == ["Acme", "bold"]
    assert document.xpath("//table//td/text()")[:2] == ["Acme", "1"]
    assert document.xpath("//figure/img/@alt") and document.xpath("//table/caption")
    assert document.xpath("//img[contains(@src, 'out_files/')]")
