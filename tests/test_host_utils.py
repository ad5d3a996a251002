"""The host helpers the store calls: OutputType, format_table, image_path_to_template_var."""

from __future__ import annotations

import re
from pathlib import Path

import pandas as pd
import pytest

from varn_folivo.base.enums import OutputType
from varn_folivo.tables import as_dataframe
from varn_folivo.utils.utils import format_table, image_path_to_template_var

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
    assert image_path_to_template_var(str(image), md_config, 180) == "![](images/chart.png)"
    md_config.output_path = str(tmp_path / "deeper" / "report.md")
    assert image_path_to_template_var(image, md_config, 180) == "![](../images/chart.png)"
    md_config.output_path = None
    assert image_path_to_template_var(str(image), md_config, None) == f"![]({image})"


def test_unknown_output_type(md_config) -> None:  # type: ignore[no-untyped-def]
    md_config.current_template_types = ["pdf"]
    with pytest.raises(ValueError, match="unknown output type 'pdf'"):
        format_table([], md_config, table_name="t")


def test_word_picture_is_millimetres_wide(tmp_path: Path) -> None:
    import matplotlib.pyplot as plt
    from docx.shared import Mm

    from varn_folivo.config import FolivoConfig, RenderState
    from varn_folivo.renderer import open_template
    from varn_folivo.word.render import WordRender

    from helpers import REPO

    figure, _ = plt.subplots(figsize=(4, 2), dpi=50)
    image = tmp_path / "chart.png"
    figure.savefig(image)
    plt.close(figure)
    render = WordRender(open_template(REPO / "examples" / "report.docx"))
    render.current_part = render.document.part
    config = FolivoConfig(
        recipes={},
        images_dir=str(tmp_path),
        current_template_types=[OutputType.DOC],
        render_state=RenderState(word=render),
    )
    assert image_path_to_template_var(image, config, 90).size() == (Mm(90), Mm(45))
    assert image_path_to_template_var(image, config, None).size() == (Mm(4 * 25.4), Mm(2 * 25.4))
    # Within a place 60 mm wide, the aspect ratio kept.
    assert image_path_to_template_var(image, config, 90).size(Mm(60)) == (Mm(60), Mm(30))


def grouped() -> pd.DataFrame:
    frame = pd.DataFrame({"Team": ["a|b", "a|b", "c"], "Score": [1.0, 3.0, None], "Note": ["x", None, "y | z"]})
    return frame.groupby("Team", sort=True).agg({"Score": "mean", "Note": "first"})


@pytest.mark.parametrize(
    ("table", "rows"),
    [
        (grouped, [["Team", "Score", "Note"], ["a|b", "2", "x"], ["c", "", "y | z"]]),
        (
            lambda: pd.DataFrame(
                {"v": [1, 2]}, index=pd.MultiIndex.from_tuples([("x", 1), ("y", 2)], names=["k", None])
            ),
            [["k", "", "v"], ["x", "1", "1"], ["y", "2", "2"]],
        ),
        (lambda: pd.DataFrame({"v": [None, float("nan")], "w": ["s", pd.NA]}), [["v", "w"], ["", "s"], ["", ""]]),
    ],
    ids=["groupby-index-pipes-nan", "multiindex", "missing-values"],
)
def test_tables_read_the_same_in_word_and_markdown(tmp_path: Path, table, rows) -> None:  # type: ignore[no-untyped-def]
    import docx

    import varn_folivo

    recipes = {"t": [table, {}]}
    (tmp_path / "t.md").write_text("{{ recipes.table_recipe('t') }}\n")
    markdown = varn_folivo.render(tmp_path / "t.md", tmp_path / "t_out.md", recipes).read_text()
    lines = [line for line in markdown.splitlines() if line.startswith("|")]
    del lines[1]  # the alignment row
    # A cell's own "|" is escaped, so the table keeps its columns.
    cells = [[cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)[1:-1]] for line in lines]
    assert [[cell.replace(".0", "") for cell in row] for row in cells] == rows

    template = docx.Document()
    template.add_paragraph("{{p recipes.table_recipe('t') }}")
    template.save(str(tmp_path / "t.docx"))
    document = docx.Document(str(varn_folivo.render(tmp_path / "t.docx", tmp_path / "t_out.docx", recipes)))
    (word,) = document.tables
    assert [[cell.text.replace(".0", "") for cell in row.cells] for row in word.rows] == rows
