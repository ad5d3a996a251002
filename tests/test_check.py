"""varn-folivo check: a template's recipe calls and their faults, without running a recipe."""

from __future__ import annotations

import subprocess
from pathlib import Path

import docx
import pytest

from helpers import REPO, run_folivo

RECIPES = """
from pathlib import Path

def touch(name):
    Path(name).write_text("a recipe ran")  # check must never get here
    return name

recipes = {
    "sum": [touch, {"name": "sum.ran"}],
    "people": [touch, {"name": "people.ran"}],
    "sine": [touch, {"name": "sine.ran"}],
}
"""

MARKDOWN = """# Report
{% for region in ["north", "south"] %}
{% if region == "north" %}{{ recipes.text_recipe('sum') }}{% endif %}
{{ recipes.chart_recipe('sien') }}
{% endfor %}
{{ recipes.table_recipe(name='people') }}
{{ recipes.text_recipe(region_name) }}
"""


def check(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return run_folivo("check", *args, cwd=cwd)


@pytest.fixture
def project(workdir: Path) -> Path:
    (workdir / "recipes.py").write_text(RECIPES)
    (workdir / "report.md.j2").write_text(MARKDOWN)
    (workdir / "broken.md").write_text("fine\n{{ recipes.text_recipe('sum') }\n")
    (workdir / "shapes.py").write_text("recipes = {'sum': [len], 'ok': [len, {}], 'bad': [len, 3]}\n")
    return workdir


def test_markdown_calls_in_loops_and_conditions(project: Path) -> None:
    result = check("report.md.j2", "--recipes", "recipes.py", cwd=project)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "report.md.j2 line 3: text_recipe('sum')",
        "report.md.j2 line 4: error: chart_recipe('sien'): recipe 'sien' is not in the registry: did you mean sine?",
        "report.md.j2 line 6: table_recipe('people')",
        "report.md.j2 line 7: error: 'region_name' is not defined",
        "report.md.j2 line 7: text_recipe(...): the name is computed when the template renders",
        "report.md.j2: 2 problems",
    ]
    assert not list(project.glob("*.ran"))


def test_syntax_error_and_registry_shapes(project: Path) -> None:
    result = check("broken.md", "--recipes", "shapes.py", cwd=project)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "recipes: error: recipe registry entry 'sum' must be [callable, {keyword: value}], not a list of 1 item",
        "recipes: error: recipe registry entry 'bad' must be [callable, {keyword: value}]: "
        "its keyword arguments are int, not a dict",
        "broken.md line 2: error: syntax error: unexpected '}'",
        "broken.md: 3 problems",
    ]


def test_word_template(project: Path) -> None:
    template = docx.Document()
    template.add_paragraph("Intro {{ recipes.text_recipe('sum') }}")
    template.add_paragraph("{% for n in ['people'] %}")
    template.add_paragraph("{{ recipes.table_recipe('people') }}")
    template.add_paragraph("{% endfor %}")
    template.add_paragraph("Before {{p recipes.table_recipe('people') }} after")
    template.add_paragraph("{{ recipes.chart_recipe('sine') }}")
    template.save(str(project / "report.docx"))
    result = check("report.docx", "--recipes", "recipes.py", cwd=project)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert lines == [
        "report.docx paragraph 5 (\"Before {{p recipes.table_recipe('people') }} after\"): error: the table tag "
        "{{p recipes.table_recipe('people') }} shares its paragraph with other text "
        "(\"Before {{p recipes.table_recipe('people') }} after\"): put it alone in a paragraph of its own",
        "report.docx paragraph 3 (\"{{ recipes.table_recipe('people') }}\"): the table tag has no p: "
        "it is placed as {{p ...}}, standing alone",
        "report.docx paragraph 1 (\"Intro {{ recipes.text_recipe('sum') }}\"): text_recipe('sum')",
        "report.docx paragraph 3 (\"{{ recipes.table_recipe('people') }}\"): table_recipe('people')",
        "report.docx paragraph 5 (\"Before {{p recipes.table_recipe('people') }} after\"): table_recipe('people')",
        "report.docx paragraph 6 (\"{{ recipes.chart_recipe('sine') }}\"): chart_recipe('sine')",
        "report.docx: 1 problem",
    ]
    assert not list(project.glob("*.ran"))


@pytest.mark.parametrize("template", ["report.docx", "report.md.j2"])
def test_examples_are_sound(template: str) -> None:
    result = check(
        str(REPO / "examples" / template), "--recipes", str(REPO / "examples" / "recipes.py"), cwd=REPO / "examples"
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1].endswith(": ok")


def test_render_word_is_still_optional(project: Path) -> None:
    (project / "ok.md").write_text("{{ recipes.text_recipe('sum') }}\n")
    for words in (["render", "ok.md", "a.md"], ["ok.md", "b.md"]):
        result = run_folivo(*words, "--recipes", "recipes.py", cwd=project)
        assert result.returncode == 0, result.stderr
    assert (project / "a.md").read_text() == (project / "b.md").read_text() == "sum.ran\n"


def test_check_finds_what_a_render_would_reject(project: Path) -> None:
    from varn_folivo.check import check_template

    template = docx.Document()
    template.add_paragraph("{{ recipes.txt_recipe('sum') }} and {{ recipe.text_recipe('sum') }}")
    template.add_paragraph("In {{ month }}: {{ recipes.text_recipe('peple') }}")
    template.add_paragraph("{% if true %}unclosed")
    template.sections[0].header.paragraphs[0].text = "{{ recipes.text_recipe('sine_chart') }}"
    template.save(str(project / "report.docx"))
    findings = [
        str(f)
        for f in check_template(
            project / "report.docx", {"sum": [len, {}], "people": [len, {}], "sine": [len, {}]}, {"month": "2024-01"}
        )
    ]
    assert findings == [
        "report.docx paragraph 3 ('{% if true %}unclosed'): error: syntax error: Unexpected end of template. "
        "Jinja was looking for the following tags: 'elif' or 'else' or 'endif'. The innermost block that needs "
        "to be closed is 'if'.",
        "report.docx header of section 1 paragraph 1 (\"{{ recipes.text_recipe('sine_chart') }}\"): error: "
        "text_recipe('sine_chart'): recipe 'sine_chart' is not in the registry: did you mean sine?",
    ]
    template.paragraphs[2].text = "closed"
    template.save(str(project / "report.docx"))
    findings = [
        str(f)
        for f in check_template(
            project / "report.docx", {"sum": [len, {}], "people": [len, {}], "sine": [len, {}]}, {"month": "2024-01"}
        )
    ]
    first = "report.docx paragraph 1 (\"{{ recipes.txt_recipe('sum') }} and {{ recipe.text_recipe('sum') }}\")"
    second = "report.docx paragraph 2 (\"In {{ month }}: {{ recipes.text_recipe('peple') }}\")"
    assert findings[:5] == [
        f"{first}: error: 'recipe' is not defined: did you mean recipes?",
        f"{first}: error: recipes.txt_recipe: the store has no such method: did you mean text_recipe?",
        f"{second}: error: 'month' is not defined: did you mean params.month?",
        f"{second}: error: text_recipe('peple'): recipe 'peple' is not in the registry: did you mean people?",
        "report.docx header of section 1 paragraph 1 (\"{{ recipes.text_recipe('sine_chart') }}\"): error: "
        "text_recipe('sine_chart'): recipe 'sine_chart' is not in the registry: did you mean sine?",
    ]


def test_word_syntax_error_in_a_render_names_the_paragraph(project: Path) -> None:
    template = docx.Document()
    template.add_paragraph("Intro")
    template.add_paragraph("Total: {{ recipes.text_recipe('sum') }")
    template.save(str(project / "report.docx"))
    result = run_folivo("report.docx", "out.docx", "--recipes", "recipes.py", cwd=project)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: report.docx paragraph 2 (\"Total: {{ recipes.text_recipe('sum') }\"): syntax error: unexpected '}'"
    ]


@pytest.mark.parametrize("suffix", [".md", ".docx"])
def test_filters_are_read_as_a_render_reads_them(project: Path, suffix: str) -> None:
    from varn_folivo.check import check_template

    lines = [
        "{{ recipes.table_recipe('people') | caption('People') }}",
        "See {{ ref('people') }}.",
        "{{ recipes.text_recipe('sum') | shout }}",
    ]

    def problems(lines: list[str]) -> list[str]:
        template = project / f"report{suffix}"
        if suffix == ".md":
            template.write_text("\n".join(lines) + "\n")
        else:
            document = docx.Document()
            for line in lines:
                document.add_paragraph(line)
            document.save(str(template))
        recipes = {"sum": [len, {}], "people": [len, {}]}
        return [str(finding) for finding in check_template(template, recipes) if finding.problem]

    # An unknown filter is reported where it stands, as the render reports it.
    where = (
        "report.md line 3"
        if suffix == ".md"
        else "report.docx paragraph 3 (\"{{ recipes.text_recipe('sum') | shout }}\")"
    )
    assert problems(lines) == [f"{where}: error: syntax error: No filter named 'shout'."]
    assert problems(lines[:2]) == []


def test_included_templates_are_checked_where_they_stand(project: Path) -> None:
    (project / "parts").mkdir()
    (project / "report.md").write_text(
        "{% for region in ['north'] %}{% include 'parts/row.md' %}{% endfor %}\n"
        "{% include 'parts/missing.md' %}\n"
        "{% include 'parts/optional.md' ignore missing %}\n"
        "{% from 'parts/macros.md' import total %}{{ total() }}\n"
    )
    (project / "parts" / "row.md").write_text(
        "{{ region }}: {{ recipes.text_recipe('sum') }}\n{{ regoin }} {{ recipes.text_recipe('summ') }}\n"
        "{% include 'parts/row.md' %}\n"
    )
    (project / "parts" / "macros.md").write_text("{% macro total() %}{{ x | shout }}{% endmacro %}\n")
    result = check("report.md", "--recipes", "recipes.py", cwd=project)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        f"report.md line 2: error: template 'parts/missing.md' not found in {project.resolve()}",
        "parts/row.md line 1: text_recipe('sum')",
        "parts/row.md line 2: error: 'regoin' is not defined: did you mean region?",
        "parts/row.md line 2: error: text_recipe('summ'): recipe 'summ' is not in the registry: did you mean sum?",
        "parts/macros.md line 1: error: syntax error: No filter named 'shout'.",
        "report.md: 4 problems",
    ]


@pytest.mark.parametrize(
    ("tag", "problem"),
    [
        ("recipes.text_recipe()", "text_recipe(...): give the recipe's name alone, as text_recipe('sales')"),
        (
            "recipes.chart_recipe('sine', 3)",
            "chart_recipe(...): give the recipe's name alone, as chart_recipe('sales')",
        ),
        (
            "recipes.table_recipe(name='people', x=1)",
            "table_recipe(...): give the recipe's name alone, as table_recipe('sales')",
        ),
        ("ref('peple')", "ref('peple'): recipe 'peple' is not in the registry: did you mean people?"),
        ("recipes.table_recipe(name='people') | caption ~ ref('people')", None),
    ],
    ids=["no-name", "extra-argument", "extra-keyword", "ref-unknown", "sound"],
)
def test_calls_a_render_would_reject(project: Path, tag: str, problem: str | None) -> None:
    from varn_folivo.check import check_template

    (project / "calls.md").write_text("Total\n{{ " + tag + " }}\n")
    found = [str(f) for f in check_template(project / "calls.md", {"sum": [len, {}], "people": [len, {}]}) if f.problem]
    assert found == ([f"calls.md line 2: error: {problem}"] if problem else [])


def test_a_word_template_includes_no_other(project: Path) -> None:
    document = docx.Document()
    document.add_paragraph("Intro")
    document.add_paragraph("{% include 'report.md.j2' %}")
    document.save(str(project / "report.docx"))
    place = "report.docx paragraph 2 (\"{% include 'report.md.j2' %}\")"
    why = "a Word template cannot include, import or extend other templates"
    checked = check("report.docx", "--recipes", "recipes.py", cwd=project)
    assert checked.returncode == 1 and f"{place}: error: {why}" in checked.stdout.splitlines()
    rendered = run_folivo("report.docx", "out.docx", "--recipes", "recipes.py", cwd=project)
    assert rendered.returncode == 1
    assert rendered.stderr.splitlines() == [f"varn_folivo: error: {place}: cannot include 'report.md.j2': {why}"]
    assert not (project / "out.docx").exists()


REFERENCES = [
    "As {{ ref('sine') }} shows, {{ ref('people') }} grew.",
    "{{ recipes.table_recipe('people') }}",
    "{{ recipes.chart_recipe('sine') }}",
]


@pytest.mark.parametrize("suffix", [".md", ".docx"])
@pytest.mark.parametrize(
    ("lines", "options", "expected"),
    [
        # A chart's title is a caption only with --captions: the render fails at the reference.
        (
            REFERENCES,
            (),
            [
                "error: ref('sine'): the template never captions recipe 'sine': add `| caption` where it is "
                "placed (or render with --captions, when its chart has a title)",
                "ref('people'): recipe 'people' is placed without `| caption`: it has a caption only if its "
                "recipe returns a Styler with one",
            ],
        ),
        (
            REFERENCES,
            ("--captions",),
            [
                "ref('sine'): recipe 'sine' is placed without `| caption`: it has a caption only if its chart "
                "has a title",
                "ref('people'): recipe 'people' is placed without `| caption`: it has a caption only if its "
                "recipe returns a Styler with one",
            ],
        ),
        (
            REFERENCES[:1],
            (),
            [
                "error: ref('sine'): the template never places recipe 'sine', so it has no caption",
                "error: ref('people'): the template never places recipe 'people', so it has no caption",
            ],
        ),
        # Captioned after the reference: sound.
        ([REFERENCES[0], *(line.replace(") }}", ") | caption }}") for line in REFERENCES[1:])], (), []),
    ],
    ids=["chart-uncaptioned", "chart-with-captions-switch", "never-placed", "captioned"],
)
def test_a_reference_to_what_is_never_captioned_is_found_where_it_stands(
    project: Path, suffix: str, lines: list[str], options: tuple[str, ...], expected: list[str]
) -> None:
    template = project / f"refs{suffix}"
    if suffix == ".md":
        template.write_text("\n\n".join(lines) + "\n")
        where = "refs.md line 1"
    else:
        document = docx.Document()
        for line in lines:
            document.add_paragraph(line.replace("{{ recipes.table", "{{p recipes.table"))
        document.save(str(template))
        where = f"refs.docx paragraph 1 ({lines[0]!r})"
    result = check(template.name, "--recipes", "recipes.py", *options, cwd=project)
    reported = [line for line in result.stdout.splitlines() if "ref(" in line]
    assert reported == [f"{where}: {text}" for text in expected]
    assert result.returncode == (1 if any(text.startswith("error:") for text in expected) else 0)
    assert not list(project.glob("*.ran"))  # no recipe ran


def test_a_caption_in_an_included_template_counts(project: Path) -> None:
    (project / "report.md").write_text("See {{ ref('sine') }}.\n{% include 'chart.md' %}\n")
    (project / "chart.md").write_text("{{ recipes.chart_recipe('sine') | caption('Sine') }}\n")
    result = check("report.md", "--recipes", "recipes.py", cwd=project)
    assert result.returncode == 0, result.stdout
    assert "ref(" not in result.stdout


def test_check_warns_of_tags_that_look_typed_as_text(project: Path) -> None:
    from docx.enum.style import WD_STYLE_TYPE

    document = docx.Document()
    code = document.styles.add_style("Source Code", WD_STYLE_TYPE.PARAGRAPH)
    code.font.name = "Courier New"
    lines = [
        ("std::map<int, int> m{{1, 2}};", None),
        ("x {# note #} y", None),
        ("int grid[1][1] = {{ 0 }};", "Source Code"),
        # Not warned of: Jinja2's own way to write braces, a template comment of its own, a tag that places a value.
        ("{{ '{{' }} and {#p the author's note #}", None),
        ("{#p the author's note #}", None),
        ("Total: {{ recipes.text_recipe('sum') }}", None),
    ]
    for text, style in lines:
        document.add_paragraph(text, style=style)
    document.save(str(project / "report.docx"))
    result = check("report.docx", "--recipes", "recipes.py", cwd=project)
    assert result.returncode == 0, result.stdout
    assert [line for line in result.stdout.splitlines() if ": warning: " in line] == [
        "report.docx paragraph 1 ('std::map<int, int> m{{1, 2}};'): warning: the tag {{1, 2}} names no variable, "
        "so it writes what its expression makes, not what is typed: if it is meant as text, write it {_{1, 2}_}",
        "report.docx paragraph 2 ('x {# note #} y'): warning: the comment {# note #} in running text writes "
        "nothing: if it is meant as text, write it {_# note #_}",
        "report.docx paragraph 3 ('int grid[1][1] = {{ 0 }};'): warning: the tag {{ 0 }} stands in text styled "
        "as code (style 'Source Code') and is read as a tag: if it is meant as text, write it {_{ 0 }_}",
    ]
    # Written as the warnings say, the text comes out as typed.
    for paragraph, (text, _) in zip(document.paragraphs[:3], lines):
        paragraph.text = text.replace("{{", "{_{").replace("}}", "}_}").replace("{#", "{_#").replace("#}", "#_}")
    document.save(str(project / "report.docx"))
    assert run_folivo("report.docx", "out.docx", "--recipes", "recipes.py", cwd=project).returncode == 0
    assert [p.text for p in docx.Document(str(project / "out.docx")).paragraphs][:3] == [text for text, _ in lines[:3]]
