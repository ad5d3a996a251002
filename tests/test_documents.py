"""Whole documents: the examples rendered, reopened and checked."""

from __future__ import annotations

import re
import runpy
from pathlib import Path

import docx
import pytest

import varn_folivo
from varn_folivo.errors import RecipeError

from helpers import REPO, pandoc_json, run_python

EXAMPLES = REPO / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


#: The alternative text the example templates give their chart.
EXAMPLE_ALT_TEXT = "A sine wave over two seconds: two full periods, between -1 and 1 mV"


@pytest.fixture(scope="module")
def example_recipes():  # type: ignore[no-untyped-def]
    return runpy.run_path(str(EXAMPLES / "recipes.py"))["recipes"]


def test_word_example(tmp_path: Path, example_recipes) -> None:  # type: ignore[no-untyped-def]
    output = varn_folivo.render(EXAMPLES / "report.docx", tmp_path / "report.docx", example_recipes)
    assert output == tmp_path / "report.docx"
    document = docx.Document(str(output))
    assert "The sum of 2 and 5 is 7." in [p.text for p in document.paragraphs]
    (table,) = document.tables
    assert [[cell.text for cell in row.cells] for row in table.rows] == [
        ["Name", "Age"],
        ["Tom", "20"],
        ["Nick", "21"],
    ]
    (picture,) = document.inline_shapes
    assert 150 < picture.width.mm <= 160.1  # the A4 template's text width
    images = [rel.target_part for rel in document.part.rels.values() if rel.reltype.endswith("/image")]
    assert len(images) == 1
    assert images[0].content_type == "image/png" and images[0].blob[:8] == PNG_SIGNATURE
    assert not any(name.startswith("{{") for name in (p.text for p in document.paragraphs))


def test_markdown_example(tmp_path: Path, example_recipes) -> None:  # type: ignore[no-untyped-def]
    output = varn_folivo.render(EXAMPLES / "report.md.j2", tmp_path / "out" / "report.md", example_recipes)
    text = output.read_text()
    assert "The sum of 2 and 5 is 7." in text
    assert "| Name   |   Age |\n|:-------|------:|\n| Tom    |    20 |\n| Nick   |    21 |\n" in text
    (link,) = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", text)
    assert link == "report_files/sine-1.png"
    assert (output.parent / link).read_bytes()[:8] == PNG_SIGNATURE


def test_failed_render_leaves_the_old_document(tmp_path: Path) -> None:
    template = tmp_path / "t.md"
    template.write_text("{{ recipes.text_recipe('boom') }}")
    output = tmp_path / "report.md"
    output.write_text("the previous report")

    def boom() -> None:
        raise RuntimeError("recipe failed")

    with pytest.raises(
        RecipeError, match=r"^recipe 'boom' \(text_recipe, t.md line 1\) failed: RuntimeError: recipe failed$"
    ) as caught:
        varn_folivo.render(template, output, {"boom": [boom, {}]})
    assert isinstance(caught.value.__cause__, RuntimeError) and caught.value.name == "boom"
    assert output.read_text() == "the previous report"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report.md", "t.md"]


def test_text_is_escaped_in_word(tmp_path: Path) -> None:
    from docx import Document

    template = tmp_path / "t.docx"
    made = Document()
    made.add_paragraph("{{ recipes.text_recipe('x') }}")
    made.save(str(template))
    output = varn_folivo.render(template, tmp_path / "out.docx", {"x": [lambda: "a < b & c", {}]})
    assert [p.text for p in docx.Document(str(output)).paragraphs] == ["a < b & c"]


def test_renderer_registers_user_fonts(tmp_path: Path, workdir: Path) -> None:
    import matplotlib

    font = Path(matplotlib.get_data_path()) / "fonts" / "ttf" / "DejaVuSans.ttf"
    fonts = tmp_path / "home" / ".varn_folivo" / "fonts"
    fonts.mkdir(parents=True)
    (fonts / "FolivoTest.ttf").write_bytes(font.read_bytes())
    (fonts / "notes.txt").write_text("not a font")
    # Registered with the recipe store, which every chart goes through.
    (workdir / "t.md").write_text("{{ recipes.text_recipe('x') }}\n")
    out = run_python(
        """
        import varn_folivo
        from matplotlib import font_manager
        varn_folivo.render("t.md", "out.md", {"x": [lambda: "plain text", {}]})
        print([f.fname for f in font_manager.fontManager.ttflist if "varn_folivo" in f.fname])
        """,
        workdir,
        env={"HOME": str(tmp_path / "home")},
    )
    assert out.stdout.strip() == str([str(fonts / "FolivoTest.ttf")])


def _inline_text(inlines: list[dict]) -> str:  # type: ignore[type-arg]
    words = []
    for inline in inlines:
        if inline["t"] == "Str":
            words.append(inline["c"])
        elif inline["t"] == "Space":
            words.append(" ")
    return "".join(words)


def test_markdown_example_as_pandoc_reads_it(tmp_path: Path, example_recipes) -> None:  # type: ignore[no-untyped-def]
    output = varn_folivo.render(EXAMPLES / "report.md.j2", tmp_path / "report.md", example_recipes)
    document = pandoc_json(output)
    kinds = [block["t"] for block in document["blocks"]]
    assert "Header" in kinds and "Table" in kinds
    # The chart alone in its paragraph is a figure, shown with its alternative text, not its file name.
    images = [
        inline
        for block in document["blocks"]
        if block["t"] in ("Para", "Plain", "Figure")
        for inline in (block["c"] if block["t"] != "Figure" else block["c"][2][0]["c"])
        if inline["t"] == "Image"
    ]
    (image,) = images
    caption = _inline_text(image["c"][1])
    assert caption == EXAMPLE_ALT_TEXT
    assert "chart_recipe" not in caption


def test_word_picture_is_described_by_its_alt_text(tmp_path: Path, example_recipes) -> None:  # type: ignore[no-untyped-def]
    from docx.oxml.ns import qn

    output = varn_folivo.render(EXAMPLES / "report.docx", tmp_path / "report.docx", example_recipes)
    (properties,) = docx.Document(str(output)).element.body.iter(qn("wp:docPr"))
    assert properties.get("descr") == EXAMPLE_ALT_TEXT
