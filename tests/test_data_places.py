"""Data stays data wherever a template puts it: every place a value can land, every hostile value.

Each value renders to .md (read back by pandoc: the value as written, in
its place), to .html (parsed: nothing of the page came from data, no byte
of a file outside the template's folder) and, where the place exists, to
Word. A place that cannot hold a value is refused in one line naming it.
"""

from __future__ import annotations

import base64
import re
import subprocess
import zipfile
from pathlib import Path
from typing import Any, Dict, List, Optional
from urllib.parse import unquote

import docx
import lxml.html
import pandas as pd
import pytest
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml import OxmlElement
from docx.oxml.ns import qn

import varn_folivo
from varn_folivo.errors import RenderError, TemplateError

from helpers import REPO, pandoc_json, run_python

SECRET = "SECRET-7f3a9c"


def read_back(path: Path) -> Any:
    """The Markdown at `path` as pandoc reads it, straight quotes kept as typed (as the page's reader keeps them)."""
    return pandoc_json(path, "markdown-smart")


PLACES = """---
title: "{{ params.v }}"
author: {{ params.v }}
lang: '{{ params.v }}'
---
# Heading {{ params.v }}

Text {{ params.v }} end.

::: { #div title="{{ params.v }}"}
In the div.
:::

A [span]{ #span title="{{ params.v }}"} here.

[{{ params.v }}](https://example.com/) and ![{{ params.v }}](logo.png)

`{{ params.v }}`

```
{{ params.v }}
```

{{ recipes.table_recipe('styled') }}

{{ recipes.table_recipe('frame') }}
"""
LINK = "# Link\n\nSee [site]({{ params.v }}).\n"
IMAGE = "# Image\n\n![Logo]({{ params.v }})\n"

#: The hostile values, and whether a link and an image from data may lead there.
HOSTILE = {
    "ampersand": ("&", True, True),
    "double quote": ('"', True, True),
    "single quote": ("'", True, True),
    "line break": ("x\nlang: fr", True, True),
    "handler": ('"}{onfocus=alert(1) autofocus', True, True),
    "javascript": ("javascript:alert(1)", False, False),
    "data url": ("data:text/html,<script>alert(1)</script>", False, False),
    "absolute path": ("{secret}", False, False),
    "dot dot": ("../secret.txt", True, False),
    "backticks": ("a ``` b `` c", True, True),
    "pipe": ("a | b", True, True),
    "backslash": ("a \\ b", True, True),
    "script": ("<script>alert(1)</script>", True, True),
    "tab": ("a\tb", True, True),
    "empty": ("", True, True),
}


def recipes(value: str) -> Dict[str, Any]:
    frame = pd.DataFrame({"Client": [value, "Beta"], "Note": ["first", value]})
    return {
        "styled": [lambda: frame.style.hide(axis="index"), {}],
        "frame": [lambda: frame, {}],
    }


@pytest.fixture(scope="module")
def project(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """templates/ (the templates and their logo) beside secret.txt, which no output may carry."""
    import matplotlib.image
    import numpy as np

    root = tmp_path_factory.mktemp("places")
    (root / "secret.txt").write_text(SECRET)
    templates = root / "templates"
    templates.mkdir()
    matplotlib.image.imsave(templates / "logo.png", np.zeros((2, 2)))
    for name, text in (("places.md.j2", PLACES), ("link.md.j2", LINK), ("image.md.j2", IMAGE)):
        (templates / name).write_text(text)
    word_link(templates / "link.docx")
    document = docx.Document()
    document.add_paragraph("{{p recipes.table_recipe('styled') }}")
    document.add_paragraph("{{p recipes.table_recipe('frame') }}")
    document.save(str(templates / "tables.docx"))
    return root


def word_link(path: Path) -> None:
    """A Word template whose hyperlink's address is a tag, as Word's Insert > Link writes one."""
    document = docx.Document()
    paragraph = document.add_paragraph("See ")
    relationship = paragraph.part.relate_to("%7B%7B%20params.v%20%7D%7D", RT.HYPERLINK, is_external=True)
    link = OxmlElement("w:hyperlink")
    link.set(qn("r:id"), relationship)
    run, text = OxmlElement("w:r"), OxmlElement("w:t")
    text.text = "site"
    run.append(text)
    link.append(run)
    paragraph._p.append(link)
    document.save(str(path))


def text_of(node: Any) -> str:
    """The text of a piece of pandoc's tree: a line break as one, other spacing as a space."""
    if isinstance(node, list):
        return "".join(map(text_of, node))
    if not isinstance(node, dict):
        return ""
    kind, content = node.get("t"), node.get("c")
    if kind in ("Str", "MetaString"):
        return str(content)
    if kind in ("Space", "SoftBreak"):
        return " "
    if kind == "LineBreak":
        return "\n"
    if kind in ("Code", "Math"):
        return str(content[-1])
    if kind in ("Link", "Image", "Span"):
        return text_of(content[1])
    return text_of(content)


def words(text: str) -> str:
    return " ".join(text.split())


def find_all(node: Any, kind: str) -> List[Any]:
    if isinstance(node, list):
        return [found for item in node for found in find_all(item, kind)]
    if not isinstance(node, dict):
        return []
    inner = find_all(node.get("c"), kind)
    return [node, *inner] if node.get("t") == kind else inner


def cells(table: Any) -> List[List[str]]:
    """A pandoc table's rows (header first) as the text of their cells."""
    head, bodies = table["c"][3], table["c"][4]
    rows = [*head[1], *(row for body in bodies for row in body[3])]
    return [[text_of(cell[4]) for cell in row[1]] for row in rows]


def render(project: Path, template: str, output: str, value: str, registry: Optional[Dict[str, Any]] = None) -> Path:
    return varn_folivo.render(
        project / "templates" / template, project / "out" / output, registry or {}, params={"v": value}
    )


def hostile(name: str, project: Path) -> str:
    value = HOSTILE[name][0]
    return str(project / "secret.txt") if value == "{secret}" else value


def check_page(page: Path, harmless: Optional[Path] = None) -> Any:
    """The page holds no element, attribute or URL from data, nor any byte of the secret file."""
    data = page.read_bytes()
    assert SECRET.encode() not in data and base64.b64encode(SECRET.encode())[:12] not in data
    root = lxml.html.fromstring(data)
    assert root.xpath("//script | //iframe | //object | //embed") == []
    assert [a for e in root.iter() for a in e.attrib if a.startswith("on") or a in ("autofocus", "srcdoc")] == []
    assert all(e.tag in ("td", "th", "col") for e in root.iter() if "style" in e.attrib)
    for link in root.xpath("//@href"):
        assert link.startswith(("#", "https://example.com/")) or not re.match(r"[a-z]+:", link), link
    assert all(src.startswith("data:image/png;base64,") for src in root.xpath("//@src"))
    if harmless is not None:
        shape = [(e.tag, sorted(e.attrib)) for e in root.iter() if isinstance(e.tag, str)]
        other = lxml.html.fromstring(harmless.read_bytes())
        assert shape == [(e.tag, sorted(e.attrib)) for e in other.iter() if isinstance(e.tag, str)]
    return root


@pytest.mark.filterwarnings("ignore:.*is no language tag")  # the page takes English, as it says
@pytest.mark.parametrize("name", list(HOSTILE))
def test_a_value_keeps_its_place_in_markdown_and_html(project: Path, name: str) -> None:
    value = hostile(name, project)
    tree = read_back(render(project, "places.md.j2", f"{name}.md", value, recipes(value)))
    # Front matter: the template's keys, each holding the value.
    assert sorted(tree["meta"]) == ["author", "lang", "title"]
    assert {key: words(text_of(meta)) for key, meta in tree["meta"].items()} == dict.fromkeys(
        tree["meta"], words(value)
    )
    blocks = tree["blocks"]
    (heading,) = find_all(blocks, "Header")
    assert words(text_of(heading["c"][2])) == words(f"Heading {value}")
    assert words(text_of(blocks[1])) == words(f"Text {value} end.")
    # Attributes: the value exactly, and no attribute of its own.
    for kind, ident in (("Div", "div"), ("Span", "span")):
        (element,) = [e for e in find_all(blocks, kind) if e["c"][0][0] == ident]
        assert element["c"][0][2] == [["title", value]]
    (link,) = find_all(blocks, "Link")
    (image,) = find_all(blocks, "Image")
    assert (link["c"][2][0], image["c"][2][0]) == ("https://example.com/", "logo.png")
    assert words(text_of(link["c"][1])) == words(value) == words(text_of(image["c"][1]))
    (code,) = find_all(blocks, "Code")
    assert words(code["c"][1]) == words(value)
    (block,) = find_all(blocks, "CodeBlock")
    assert block["c"][1] == value.expandtabs(4)
    # Tables (a Styler's and a frame's): the data's rows and columns, each cell whole.
    for table in find_all(blocks, "Table"):
        shown = [[cell.replace("\t", " ") for cell in row] for row in cells(table)]
        assert [[words(cell) for cell in row] for row in shown] == [
            ["Client", "Note"],
            [words(value), "first"],
            ["Beta", words(value)],
        ]
    page = render(project, "places.md.j2", f"{name}.html", value, recipes(value))
    harmless = re.sub(r"\S", "x", value) if name != "absolute path" else "x"
    root = check_page(page, render(project, "places.md.j2", f"{name}-harmless.html", harmless, recipes(harmless)))
    assert words(root.findtext("head/title")) == words(value) or not value.strip()


@pytest.mark.parametrize("name", list(HOSTILE))
def test_a_link_or_image_from_data_leads_only_where_it_may(project: Path, name: str) -> None:
    value, link_allowed, image_allowed = HOSTILE[name]
    value = hostile(name, project)
    for template, kind, allowed in (("link.md.j2", "Link", link_allowed), ("image.md.j2", "Image", image_allowed)):
        stem = f"{name}-{kind.lower()}"
        if not allowed:
            for suffix in (".md", ".html"):
                with pytest.raises(
                    TemplateError, match=rf"^{template} line 3: the {kind.lower()} address .* is refused: "
                ):
                    render(project, template, stem + suffix, value)
            assert not (project / "out" / f"{stem}.md").exists()
            continue
        (found,) = find_all(read_back(render(project, template, f"{stem}.md", value))["blocks"], kind)
        assert unquote(found["c"][2][0]) == value
        if kind == "Link":
            root = check_page(render(project, template, f"{stem}.html", value))
            (href,) = root.xpath("//a/@href")
            assert unquote(href) == value
        else:  # a page embeds no file but the template's (there is none of these names)
            with pytest.raises(RenderError, match=rf"^{re.escape(stem)}\.html: the image .* cannot be embedded"):
                render(project, template, f"{stem}.html", value)


@pytest.mark.parametrize("name", list(HOSTILE))
def test_word_hyperlinks_and_cells_hold_values_as_data(project: Path, name: str) -> None:
    value, link_allowed, _ = HOSTILE[name]
    value = hostile(name, project)
    tables = docx.Document(str(render(project, "tables.docx", f"{name}.docx", value, recipes(value)))).tables
    for table in tables:
        assert [[cell.text for cell in row.cells] for row in table.rows] == [
            ["Client", "Note"],
            [value, "first"],
            ["Beta", value],
        ]
    if not link_allowed:
        with pytest.raises(TemplateError, match=r"^link\.docx paragraph 1 \('See site'\): the hyperlink's address"):
            render(project, "link.docx", f"{name}-link.docx", value)
        return
    with zipfile.ZipFile(render(project, "link.docx", f"{name}-link.docx", value)) as package:
        relationships = package.read("word/_rels/document.xml.rels").decode()
        body = package.read("word/document.xml").decode()
    targets = re.findall(r'Type="[^"]*/hyperlink" Target="([^"]*)"', relationships)
    assert [unquote(lxml.html.fromstring(f"<p>{target}</p>").text or "") for target in targets] == [value]
    assert "{{" not in relationships and "instrText" not in body


def test_the_issues_new_user_finds_every_page_made(project: Path) -> None:
    """Forty clients, names with '&' and quotes: every .html page renders, its title as the data has it."""
    template = project / "templates" / "clients.md.j2"
    template.write_text('---\ntitle: "Report for {{ params.v }}"\n---\n# {{ params.v }}\n')
    names = [f"Client {n} & Sons" if n % 3 else f'"Quoted" {n}\nlang: fr' for n in range(40)]
    for number, client in enumerate(names):
        root = check_page(render(project, "clients.md.j2", f"client-{number}.html", client))
        assert words(root.findtext("head/title")) == words(f"Report for {client}")
        assert root.get("lang") == "en"


@pytest.mark.parametrize(
    "template, place",
    [
        ("<b title='{{ params.v }}'>x</b>\n", "inside raw HTML"),
        ("::: {.{{ params.v }}}\nx\n:::\n", "attribute list"),
        ("A [x]{title={{ params.v }}}\n", "attribute list"),
        ("```{{ params.v }}\ncode\n```\n", "fence line"),
        ("---\n{{ params.v }}: x\n---\n", "a key"),
        ("---\nabstract: |\n  {{ params.v }}\n---\n", "block scalar"),
        ("`{{ params.v }}`{=html}\n", "raw output"),
        ("+---+\n| {{ params.v }} |\n+---+\n", "grid table"),
        ("x {{ (params.v | e)[1:] }}\n", "cut or changed"),
    ],
)
def test_a_place_no_value_can_stand_in_is_refused_in_one_line(tmp_path: Path, template: str, place: str) -> None:
    (tmp_path / "t.md.j2").write_text(template)
    with pytest.raises(TemplateError) as raised:
        varn_folivo.render(tmp_path / "t.md.j2", tmp_path / "out.md", {}, params={"v": "value"})
    message = str(raised.value)
    assert "\n" not in message and place in message
    assert message.startswith("t.md.j2 line ") or place == "cut or changed"
    assert not (tmp_path / "out.md").exists()


def test_code_fences_outnumber_a_values_backticks(tmp_path: Path) -> None:
    (tmp_path / "t.md.j2").write_text(
        "``{{ params.v }}``\n\n~~~\n{{ params.v }}\n~~~\n\n- item\n\n  ```\n  {{ params.v }}\n  ```\n"
    )
    value = "```\n~~~~ `` x\n```"
    tree = read_back(varn_folivo.render(tmp_path / "t.md.j2", tmp_path / "out.md", {}, params={"v": value}))
    assert [code["c"][1] for code in find_all(tree["blocks"], "CodeBlock")] == [value, value]
    (code,) = find_all(tree["blocks"], "Code")
    assert code["c"][1] == value.replace("\n", " ")


def test_a_pages_images_come_only_from_the_templates_folder(project: Path) -> None:
    """Not by a link that leads out, nor a file of the folder that is no image (the clients' data)."""
    templates = project / "templates"
    (templates / "leads-out.png").symlink_to(project / "secret.txt")
    (templates / "clients.csv").write_text(f"client\n{SECRET}\n")
    for target, why in (("leads-out.png", "a link that leads out"), ("clients.csv", "no PNG, JPEG")):
        (templates / "own.md.j2").write_text(f"![x]({target})\n")
        with pytest.raises(RenderError, match=f"the image '{target}' cannot be embedded: it is {why}"):
            varn_folivo.render(templates / "own.md.j2", project / "out" / "own.html", {})
    (templates / "own.md.j2").write_text("![x](logo.png)\n")
    check_page(varn_folivo.render(templates / "own.md.j2", project / "out" / "own.html", {}))


def test_the_sanitiser_strips_what_a_templates_own_markup_makes_live(tmp_path: Path) -> None:
    """The second wall alone: handlers, styles and javascript: links the template writes itself."""
    from varn_folivo.markdown.html import html_page

    markdown = (
        '::: {onfocus="document.body.setAttribute(\'data-hit\',1)" autofocus="" tabindex="0" style="color:red"}\n'
        "x\n:::\n\n[click](javascript:alert(1)) ![x](data:image/png;base64,iVBORw0KGgo=){onerror=alert(1)}\n"
    )
    root = lxml.html.fromstring(html_page(markdown, tmp_path / "p.html"))
    assert [a for e in root.iter() for a in e.attrib if a.startswith("on") or a in ("style", "autofocus")] == []
    assert root.xpath("//a/@href") == [] and root.xpath("//img/@src") == ["data:image/png;base64,iVBORw0KGgo="]


def test_the_styler_with_a_line_break_keeps_its_rows_and_columns(tmp_path: Path) -> None:
    """Word, Markdown and HTML: two data rows, three columns, the split cell holding both lines."""
    frame = pd.DataFrame(
        {"Client": ["Acme\nEast", "Beta"], "Sales": [1.5, 2.25], "Note": ["a|b", " c "]},
        index=pd.Index(["north\nside", "south"], name="Region\nname"),
    )
    registry = {"t": [lambda: frame.style.format(precision=2), {}]}
    (tmp_path / "t.md.j2").write_text("{{ recipes.table_recipe('t') }}\n")
    expected = [
        ["Region\nname", "Client", "Sales", "Note"],
        ["north\nside", "Acme\nEast", "1.50", "a|b"],
        ["south", "Beta", "2.25", "c"],
    ]
    (table,) = find_all(
        read_back(varn_folivo.render(tmp_path / "t.md.j2", tmp_path / "t.md", registry))["blocks"], "Table"
    )
    assert cells(table) == expected
    page = lxml.html.fromstring(varn_folivo.render(tmp_path / "t.md.j2", tmp_path / "t.html", registry).read_bytes())
    rows = [[cell.text_content() for cell in row.xpath("th|td")] for row in page.iter("tr")]
    assert [[" ".join(c.split("\n")) for c in row] for row in rows] == [
        [" ".join(c.split()) for c in row] for row in expected
    ]
    assert len(page.xpath("//td/br")) == 2
    template = docx.Document()
    template.add_paragraph("{{p recipes.table_recipe('t') }}")
    template.save(str(tmp_path / "t.docx"))
    (word,) = docx.Document(str(varn_folivo.render(tmp_path / "t.docx", tmp_path / "t_out.docx", registry))).tables
    assert [[cell.text.strip() for cell in row.cells] for row in word.rows] == expected
    assert len(word._tbl.xpath(".//w:br")) == 3


def chromium_dom(page: Path) -> Any:
    """The page's DOM once headless Chromium has loaded it (and run what it would run)."""
    done = subprocess.run(
        # Virtual time runs the page's tasks (focus, errors) before the DOM is dumped, however busy the machine.
        [
            "chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--virtual-time-budget=5000",
            "--dump-dom",
            page.as_uri(),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    return lxml.html.fromstring(done.stdout)


HANDLER = "\"}{onfocus=document.body.setAttribute('data-hit','PLACE') autofocus tabindex=0"


@pytest.mark.processes
def test_no_handler_runs_in_chromium(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """The first wall alone (the sanitiser turned off) and the two together: the DOM shows no handler ran."""
    import varn_folivo.markdown.html

    (tmp_path / "t.md.j2").write_text(
        '::: {title="{{ params.div }}"}\nx\n:::\n\nA [span]{title="{{ params.span }}"} and '
        '[{{ params.text }}](https://example.com/ "{{ params.title }}")\n\n# Heading {title="{{ params.heading }}"}\n'
    )
    values = {place: HANDLER.replace("PLACE", place) for place in ("div", "span", "title", "heading")}
    values["text"] = "[x](javascript:document.body.setAttribute('data-hit','js'))"
    with_wall = varn_folivo.render(tmp_path / "t.md.j2", tmp_path / "with.html", {}, params=values)
    monkeypatch.setattr(varn_folivo.markdown.html, "clean_page", lambda page, *_: page)
    without_wall = varn_folivo.render(tmp_path / "t.md.j2", tmp_path / "without.html", {}, params=values)
    # Against a page whose handler is live, the same check sees it run.
    live = tmp_path / "live.html"
    live.write_text("<img src=missing.png onerror=\"document.body.setAttribute('data-hit','live')\">")
    assert chromium_dom(live).find("body").get("data-hit") == "live"
    for page in (with_wall, without_wall):
        dom = chromium_dom(page)
        assert dom.find("body").get("data-hit") is None
        assert [a for e in dom.iter() for a in e.attrib if a.startswith("on")] == []
        assert not [href for href in dom.xpath("//@href") if "javascript" in href.lower()]


def test_what_the_json_tree_says_of_front_matter_with_a_new_key(tmp_path: Path) -> None:
    """A value of a plain scalar is quoted: a line break followed by a key is text, not a key."""
    (tmp_path / "t.md.j2").write_text("---\ntitle: Report for {{ params.v }} # a comment\nlang: en\n---\nx\n")
    output = varn_folivo.render(tmp_path / "t.md.j2", tmp_path / "t.md", {}, params={"v": "Acme\nlang: fr\n---"})
    meta = read_back(output)["meta"]
    assert sorted(meta) == ["lang", "title"] and words(text_of(meta["lang"])) == "en"
    assert words(text_of(meta["title"])) == "Report for Acme lang: fr ---"


def test_the_docs_section_shows_what_its_example_prints(workdir: Path) -> None:
    """ "Where a value can go": its example runs, and prints what the section says it prints."""
    section = (
        (REPO / "docs" / "markdown-and-html.md")
        .read_text()
        .split("\n## Where a value can go\n", 1)[1]
        .split("\n## ", 1)[0]
    )
    (snippet,) = re.findall(r"^```python\n(.*?)^```", section, re.DOTALL | re.MULTILINE)
    (printed,) = re.findall(r"^```text\n(.*?)^```", section, re.DOTALL | re.MULTILINE)
    result = run_python(snippet, workdir)
    assert result.stdout == printed
    assert "lang" not in read_back(workdir / "out" / "places.md")["meta"]
