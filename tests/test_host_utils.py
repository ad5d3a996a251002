"""The host helpers the store calls: OutputType, format_table, image_path_to_template_var."""

from __future__ import annotations

from pathlib import Path

import pandas as pd
import pytest

from varn_folivo.base.enums import OutputType
from varn_folivo.utils.utils import as_dataframe, format_table, image_path_to_template_var

MD_TABLE = [
    "| Name   |   Age |",
    "|:-------|------:|",
    "| Tom    |    20 |",
    "| Nick   |    21 |",
]


def test_output_type_members() -> None:
    assert [member.name for member in OutputType] == ["DOC", "MD"]


@pytest.mark.parametrize(
    "table",
    [
        pd.DataFrame({"Name": ["Tom", "Nick"], "Age": [20, 21]}),
        [{"Name": "Tom", "Age": 20}, {"Name": "Nick", "Age": 21}],
        [["Name", "Age"], ["Tom", 20], ["Nick", 21]],
        (("Name", "Age"), ("Tom", 20), ("Nick", 21)),
    ],
    ids=["dataframe", "dicts", "rows", "tuples"],
)
def test_markdown_table(md_config, table) -> None:  # type: ignore[no-untyped-def]
    text = format_table(table, md_config, table_name="custom_recipe_table_foo")
    assert text.splitlines() == ['<a id="custom_recipe_table_foo"></a>', "", *MD_TABLE]


@pytest.mark.parametrize("table", [None, 3, "text", [1, 2]])
def test_what_is_no_table(table) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(TypeError, match="cannot make a table of"):
        as_dataframe(table)


def test_empty_table(md_config) -> None:  # type: ignore[no-untyped-def]
    assert format_table([], md_config, table_name="t") == '<a id="t"></a>\n\n'


def test_markdown_image_is_relative_to_the_document(md_config, tmp_path: Path) -> None:  # type: ignore[no-untyped-def]
    image = tmp_path / "images" / "chart.png"
    assert image_path_to_template_var(str(image), md_config, 180) == "![chart](images/chart.png)"
    md_config.output_path = str(tmp_path / "deeper" / "report.md")
    assert image_path_to_template_var(image, md_config, 180) == "![chart](../images/chart.png)"
    md_config.output_path = None
    assert image_path_to_template_var(str(image), md_config, None) == f"![chart]({image})"


def test_unknown_output_type(md_config) -> None:  # type: ignore[no-untyped-def]
    md_config.current_template_types = ["pdf"]
    with pytest.raises(ValueError, match="unknown output type 'pdf'"):
        format_table([], md_config, table_name="t")


def test_word_image_width_is_millimetres_within_the_text(tmp_path: Path) -> None:
    from docx.shared import Mm
    from docxtpl import DocxTemplate

    from conftest import REPO
    from varn_folivo.config import FolivoConfig

    template = DocxTemplate(str(REPO / "examples" / "report.docx"))
    config = FolivoConfig(recipes={}, images_dir=str(tmp_path), current_template_types=[OutputType.DOC], template=template)  # fmt: skip
    image = str(tmp_path / "chart.png")
    assert image_path_to_template_var(image, config, 90).width == Mm(90)
    section = template.get_docx().sections[0]
    text_width = section.page_width - section.left_margin - section.right_margin
    assert abs(text_width - Mm(160)) < Mm(0.1)  # A4 less two margins of 25 mm
    assert image_path_to_template_var(image, config, 180).width == text_width
    assert image_path_to_template_var(image, config, None).width is None
