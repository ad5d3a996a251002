"""HTML pages from Markdown templates: one self-contained file, read back as a browser would."""

from __future__ import annotations

import base64
import runpy
from pathlib import Path
from typing import Any

import lxml.html
import pandas as pd
import pytest

import varn_folivo
from varn_folivo.errors import RenderError, TemplateError
from varn_folivo.markdown.html import PANDOC_MISSING, _embedding_options, html_page

from batches import batch, files_under, manifest, sha256
from helpers import REPO, run_folivo

EXAMPLES = REPO / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

REVIEW = """---
title: Quarterly review
lang: de-CH
toc: true
toc-depth: 2
---
# Overview

As {{ ref('sales') }} and {{ ref('trend') }} show, sales grew.

## Sales

{{ recipes.table_recipe('sales') | caption('Revenue by region') }}

### Detail

{{ recipes.chart_recipe('trend') | caption }}
"""


def sales() -> pd.DataFrame:
    return pd.DataFrame({"Region": ["North", "South"], "Revenue": [120, 80]})


def trend() -> Any:
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([1, 3, 2])
    axes.set_title("Trend")
    return figure


def write_logo(path: Path) -> bytes:
    import matplotlib.image
    import numpy as np

    matplotlib.image.imsave(path, np.zeros((4, 4)))
    return path.read_bytes()


def embedded(image: Any) -> bytes:
    kind, _, data = image.get("src").partition(";base64,")
    assert kind == "data:image/png"
    return base64.b64decode(data)


def page(path: Path) -> Any:
    return lxml.html.fromstring(path.read_bytes())


def words(element: Any) -> str:
    return " ".join(element.text_content().split())


@pytest.fixture(scope="module")
def pages(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """The example report (charts captioned) and a review with front matter, as pages."""
    folder = tmp_path_factory.mktemp("pages")
    example = runpy.run_path(str(EXAMPLES / "recipes.py"))["recipes"]
    (folder / "review.md.j2").write_text(REVIEW)
    return {
        "example": varn_folivo.render(
            EXAMPLES / "report.md.j2", folder / "out" / "report.html", example, captions=True
        ),
        "review": varn_folivo.render(
            folder / "review.md.j2", folder / "out" / "review.html", {"sales": [sales, {}], "trend": [trend, {}]}
        ),
    }


def test_example_is_one_page_with_its_chart_embedded(pages: dict[str, Path]) -> None:
    root = page(pages["example"])
    # Only the pages: no images folder beside them, nothing they link outside themselves.
    assert sorted(path.name for path in pages["example"].parent.iterdir()) == ["report.html", "review.html"]
    linked = [value for element in root.iter() for key, value in element.attrib.items() if key in ("src", "href")]
    assert linked and all(value.startswith(("data:", "#")) for value in linked)
    assert root.findtext("head/title") == "Example report"  # its first heading
    assert root.get("lang") == "en-GB"  # its front matter's
    assert root.find("head/style") is not None
    assert "The sum of 2 and 5 is 7." in [words(p) for p in root.iter("p")]
    (table,) = root.iter("table")
    assert [words(th) for th in table.iter("th")] == ["Name", "Age"]
    assert [[words(td) for td in tr.iter("td")] for tr in table.find("tbody")] == [["Tom", "20"], ["Nick", "21"]]
    (figure,) = root.iter("figure")
    image = figure.find("img")
    assert image.get("alt") == "A sine wave over two seconds: two full periods, between -1 and 1 mV"
    assert words(figure.find("figcaption")) == "Figure 1: A sine curve"
    assert embedded(image).startswith(PNG_SIGNATURE)
    assert root.find(".//nav") is None  # no contents unless asked


def test_front_matter_gives_title_language_and_contents(pages: dict[str, Path]) -> None:
    root = page(pages["review"])
    assert root.findtext("head/title") == "Quarterly review"
    assert root.get("lang") == "de-CH"
    (contents,) = root.iter("nav")
    # Two levels, as toc-depth asks; each entry leads to its heading.
    entries = [(words(link), link.get("href")) for link in contents.iter("a")]
    assert [text for text, _ in entries] == ["Overview", "Sales"]
    for text, target in entries:
        assert words(root.get_element_by_id(target[1:])) == text


def test_references_lead_to_their_captions_and_ids_are_unique(pages: dict[str, Path]) -> None:
    root = page(pages["review"])
    ids = [element.get("id") for element in root.iter() if element.get("id")]
    assert len(ids) == len(set(ids))
    references = {words(link): link.get("href") for link in root.iter("a") if link.get("href", "").startswith("#")}
    table = root.get_element_by_id(references["Table 1"][1:])
    assert table.tag == "table" and words(table.find("caption")) == "Table 1: Revenue by region"
    assert [words(th) for th in table.iter("th")] == ["Region", "Revenue"]
    image = root.get_element_by_id(references["Figure 1"][1:])
    assert image.tag == "img" and words(image.getparent().find("figcaption")) == "Figure 1: Trend"


HOSTILE = [
    "<script>alert(1)</script>",
    "<img src=x onerror=alert(1)>",
    '<a href="javascript:alert(1)">click</a>',
    "[click](javascript:alert(1))",
    "![x](file:///etc/passwd)",
    "```{=html}\n<script>alert(1)</script>\n```",
    "<!-- hidden --> &amp; &lt;b&gt;",
    'It\'s "quoted" -- 5\'10" ...',
]


def _nothing_active(root: Any) -> None:
    assert [element.tag for element in root.iter("script", "img", "iframe", "object", "embed")] == []
    assert [key for element in root.iter() for key in element.attrib if key.startswith("on")] == []
    assert all(link.get("href", "").startswith("#") for link in root.iter("a"))


@pytest.mark.parametrize("value", HOSTILE)
def test_recipe_values_show_as_text(tmp_path: Path, value: str) -> None:
    template = tmp_path / "t.md.j2"
    template.write_text("# Values\n\n{{ recipes.text_recipe('v') }}\n\n{{ recipes.table_recipe('t') }}\n")
    registry = {"v": [lambda: value, {}], "t": [lambda: pd.DataFrame({"Cell": [value.replace("\n", " ")]}), {}]}
    root = page(varn_folivo.render(template, tmp_path / "t.html", registry))
    _nothing_active(root)
    body = root.find("body")
    assert " ".join(value.split()) in words(body)
    assert [words(td) for td in body.iter("td")] == [" ".join(value.split())]


@pytest.mark.parametrize(
    "markdown, shown",
    [
        ("<script>alert(1)</script>\n", "<script>alert(1)</script>"),
        ("<div onclick='steal()'>hi</div>\n", "<div onclick='steal()'>hi</div>"),
        ("<span onclick='steal()'>hi</span>\n", "<span onclick='steal()'>hi</span>"),
        ("```{=html}\n<script>alert(1)</script>\n```\n", "<script>alert(1)</script>"),
        ("`<iframe src=x>`{=html}\n", "<iframe src=x>"),
        ("\\begin{center}<b>x</b>\\end{center}\n", "\\begin{center}<b>x</b>\\end{center}"),
        ("# A \\textbf{<b>x</b>} <i>y</i>\n", "A \\textbf{<b>x</b>} <i>y</i>"),
    ],
)
def test_raw_markup_that_reaches_pandoc_stays_text(tmp_path: Path, markdown: str, shown: str) -> None:
    """Behind the escaping, pandoc itself reads no raw HTML: not even a template's own."""
    root = lxml.html.fromstring(html_page(markdown, tmp_path / "p.html"))
    _nothing_active(root)
    assert [element.tag for element in root.iter("b", "i", "div", "span")] == []
    assert shown in words(root.find("body"))
    assert root.findtext("head/title") == (shown if markdown.startswith("#") else "p")


def test_a_heading_that_shares_a_tables_id_gives_it_up(tmp_path: Path) -> None:
    markdown = '# People\n\n<a id="people"></a>\n\n| A |\n|:--|\n| 1 |\n\n: Table 1: Who\n\nSee [Table 1](#people).\n'
    root = lxml.html.fromstring(html_page(markdown, tmp_path / "p.html"))
    assert root.get_element_by_id("people").tag == "table"
    assert words(root.find(".//h1")) == "People" and root.find(".//h1").get("id") == "people-1"
    assert root.findtext("head/title") == "People"


def test_a_table_placed_within_a_line_keeps_its_anchor(tmp_path: Path) -> None:
    template = tmp_path / "t.md.j2"
    template.write_text("As {{ ref('sales') }} shows: {{ recipes.table_recipe('sales') | caption('Sales') }}\n")
    root = page(varn_folivo.render(template, tmp_path / "t.html", {"sales": [sales, {}]}))
    assert "folivo" not in words(root.find("body"))
    (link,) = root.iter("a")
    assert words(link) == "Table 1" and root.get_element_by_id(link.get("href")[1:]) is not None


def test_same_inputs_give_the_same_page_bytes(tmp_path: Path) -> None:
    for name in ("a", "b"):
        result = run_folivo(
            str(EXAMPLES / "report.md.j2"),
            f"{name}/report.html",
            "--recipes",
            str(EXAMPLES / "recipes.py"),
            "--captions",
            cwd=tmp_path,
        )
        assert result.returncode == 0, result.stderr
    assert (tmp_path / "a" / "report.html").read_bytes() == (tmp_path / "b" / "report.html").read_bytes()


def test_a_failed_page_leaves_the_earlier_one(tmp_path: Path) -> None:
    template = tmp_path / "t.md.j2"
    # A template's image that is not there: pandoc cannot embed it.
    template.write_text("# T\n\n{{ recipes.chart_recipe('trend') }}\n\n![logo](logo.png)\n")
    earlier = tmp_path / "out" / "t.html"
    earlier.parent.mkdir()
    earlier.write_text("earlier")
    with pytest.raises(RenderError, match=r"^t\.html: the image 'logo\.png' cannot be embedded: no such file"):
        varn_folivo.render(template, earlier, {"trend": [trend, {}]})
    assert files_under(tmp_path / "out") == ["t.html"] and earlier.read_text() == "earlier"


def test_a_templates_own_image_comes_from_the_templates_folder_only(tmp_path: Path) -> None:
    """Not from beside the page, where a batch's other outputs lie."""
    (tmp_path / "templates").mkdir()
    template = tmp_path / "templates" / "t.md.j2"
    template.write_text("# T\n\n![Logo](logo.png)\n\n![Seal](seal.png)\n")
    logo = write_logo(tmp_path / "templates" / "logo.png")
    (tmp_path / "out").mkdir()
    write_logo(tmp_path / "out" / "seal.png")
    seal = write_logo(tmp_path / "templates" / "seal.png")
    (tmp_path / "templates" / "seal.png").write_bytes(seal + b"the template's")
    root = page(varn_folivo.render(template, tmp_path / "out" / "t.html", {}))
    images = {image.get("alt"): embedded(image) for image in root.iter("img")}
    assert images == {"Logo": logo, "Seal": seal + b"the template's"}
    template.write_text("# T\n\n![Stamp](stamp.png)\n")
    write_logo(tmp_path / "out" / "stamp.png")
    with pytest.raises(RenderError, match=r"^t\.html: the image 'stamp\.png' cannot be embedded: no such file"):
        varn_folivo.render(template, tmp_path / "out" / "t.html", {})


def test_without_pandoc_no_recipe_runs(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    template = tmp_path / "t.md.j2"
    template.write_text("{{ recipes.text_recipe('v') }}\n")
    ran: list[int] = []
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    with pytest.raises(RenderError) as raised:
        varn_folivo.render(template, tmp_path / "out" / "t.html", {"v": [lambda: ran.append(1), {}]})
    assert str(raised.value) == PANDOC_MISSING and ran == []
    assert not (tmp_path / "out").exists()


def test_a_word_template_is_refused_an_html_output(tmp_path: Path) -> None:
    with pytest.raises(TemplateError, match=r"does not fit the Word template report\.docx: .*\.docx or \.pdf$"):
        varn_folivo.render(EXAMPLES / "report.docx", tmp_path / "report.html", {})
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "version, options",
    [
        ("pandoc 2.17.1.1", ("--self-contained",)),
        ("pandoc 2.19.2", ("--embed-resources", "--standalone")),
        ("pandoc 3.1.11.1", ("--embed-resources", "--standalone")),
    ],
)
def test_older_pandoc_embeds_with_self_contained(tmp_path: Path, version: str, options: tuple[str, ...]) -> None:
    program = tmp_path / "pandoc"
    program.write_text(f"#!/bin/sh\necho '{version}'\necho 'Features: +server +lua'\n")
    program.chmod(0o755)
    assert _embedding_options(str(program)) == options


@pytest.mark.processes
def test_batch_writes_a_page_per_row(batch_project: Path) -> None:
    pd.DataFrame({"client": ["Acme", "Beta"], "n": [1, 2]}).to_csv(batch_project / "two.csv", index=False)
    # The workers render elsewhere: the template's image is still found beside it.
    with open(batch_project / "t.md", "a") as template:
        template.write("\n![Logo](logo.png)\n")
    logo = write_logo(batch_project / "logo.png")
    # A template that names no language takes --lang's.
    result = batch(batch_project, "-j", "1", "--lang", "fr-CH", rows="two.csv", output="out/{client}.html")
    assert result.returncode == 0, result.stderr
    out = batch_project / "out"
    assert files_under(out) == ["Acme.html", "Beta.html", "manifest.jsonl"]
    records = {Path(record["output"]).name: record for record in manifest(out / "manifest.jsonl")}
    for client in ("Acme", "Beta"):
        root = page(out / f"{client}.html")
        assert root.get("lang") == "fr-CH"
        assert f"{client} by" in words(root.find("body"))
        chart, shown_logo = root.iter("img")
        assert chart.get("alt") == f"Trend for {client}" and embedded(chart).startswith(PNG_SIGNATURE)
        assert shown_logo.get("alt") == "Logo" and embedded(shown_logo) == logo
        record = records[f"{client}.html"]
        assert record["status"] == "ok" and record["sha256"] == sha256(out / f"{client}.html")
        assert record["files"] == {}
