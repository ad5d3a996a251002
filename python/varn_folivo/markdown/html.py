"""HTML pages: a Markdown render made into one self-contained page by pandoc.

    page = html_page(markdown_text, Path("out/report.html"), [Path("templates")])   # the page's bytes

The page embeds its charts, the template's images and its style (data:
URIs), so it is one file to send or keep; images come only from the
render's charts and the template's folder (``page_images``). Its title is the Markdown's ``title`` metadata, else its first
heading; its language the ``lang`` metadata, else ``--lang``, else English. ``toc: true``
(and ``toc-depth``) in the front matter asks for a table of contents. What
the render says of the document (``metadata.DocumentMeta``: ``--meta``,
``--date``) goes into its ``<title>`` and ``<meta>`` elements, not its text.

The page is one ``<main>`` (``html_page.html5``); each table stands in a box
of its own that scrolls sideways when the table is wider than the text
column, a region a keyboard can reach, and a cell of one word (a number, a
date) never wraps inside it.

What data placed is written for its place already (``places``);
pandoc reads it with raw HTML off as well, and raw markup left in its tree
is shown as text, so that not even HTML a template or a recipe's ``Markup``
writes becomes an element: pages hold only what Markdown itself can say.
Table anchors, the one piece of raw HTML the store writes, are placed in
pandoc's own tree instead. Last, the page pandoc writes is cleaned by nh3
down to what pages use (``page_sanitiser``): a second wall, not the first.
"""

from __future__ import annotations

import datetime
import functools
import html
import json
import re
import secrets
import shutil
import subprocess
import warnings
from importlib import resources
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

from varn_folivo.errors import RecipeWarning, RenderError
from varn_folivo.markdown.page_images import embed_images
from varn_folivo.markdown.page_sanitiser import clean_page

if TYPE_CHECKING:
    from varn_folivo.metadata import DocumentMeta
    from varn_folivo.options import RenderOptions

#: pandoc's Markdown without raw HTML (``<script>``, ``<div>``, ``<span>``) or raw
#: blocks (```{=html}``), and without curly quotes, so that text keeps its very characters.
READER = "markdown-raw_html-native_divs-native_spans-raw_attribute-smart"
#: The language of a page whose template names none.
DEFAULT_LANG = "en"
#: The style every page carries, and the page pandoc fills in, shipped beside this module.
STYLE = "html.css"
PAGE = "html_page.html5"
#: The class of a table's scrolling box, and of a cell that never wraps.
TABLE_BOX, WHOLE_CELL = "table-box", "nowrap"
PANDOC_MISSING = (
    "an .html output is made by pandoc, which is not on PATH: install it (apt-get install pandoc) "
    "or choose an .md output"
)
#: A language tag (BCP 47's shape: "en", "de-CH", "zh-Hant-TW"), which a page's lang must be.
_LANGUAGE_TAG = re.compile(r"[A-Za-z]{1,8}(?:-[A-Za-z0-9]{1,8})*")
NOT_A_LANGUAGE = (
    "{page}: the front matter's lang {given!r} is no language tag (such as en or de-CH): the page is in {lang}"
)
#: The metadata pandoc writes into attributes of the page's head (``<meta content="...">``).
_IN_ATTRIBUTES = (
    "author",
    "date",
    "keywords",
    "description",
    "subject",
    "author-meta",
    "date-meta",
    "description-meta",
)
#: The anchor markdown_table writes before a table, as its text is.
_ANCHOR = re.compile(r'(?<!\\)<a id="([^"<>]*)"></a>')


def pandoc() -> str:
    """The pandoc program's path; RenderError when there is none."""
    found = shutil.which("pandoc")
    if found is None:
        raise RenderError(PANDOC_MISSING)
    return found


@functools.lru_cache(maxsize=None)
def _embedding_options(program: str) -> Tuple[str, ...]:
    """pandoc 2.19 and later embed with ``--embed-resources``; earlier ones only know ``--self-contained``."""
    try:
        said = subprocess.run([program, "--version"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise RenderError(f"cannot run pandoc ({program}): {error}") from None
    found = re.match(r"pandoc(?:\.exe)?\s+(\d+)\.(\d+)", said)
    version = (int(found.group(1)), int(found.group(2))) if found else (0, 0)
    return ("--embed-resources", "--standalone") if version >= (2, 19) else ("--self-contained",)


def html_page(
    markdown: str,
    output: Path,
    folders: Sequence[Path] = (),
    charts: Optional[Path] = None,
    linked: Optional[Tuple[Path, Path]] = None,
    options: Optional["RenderOptions"] = None,
) -> bytes:
    """The page of `markdown` to be written at `output`.

    Its images are embedded from `charts` (the render's own, linked relative
    to the page) or the first of `folders` (the template's), and from nowhere
    else (``page_images``). The output's stem is its title when it has
    neither title metadata nor a heading; the render's `options` give its
    language when the metadata names none (else English), and its head's title and
    metadata over the Markdown's; `linked` is the folder of a Markdown document the same
    render writes and the folder it links its charts in (``page_images``). What pandoc writes is cleaned
    (``page_sanitiser``) before it is returned."""
    program = pandoc()
    embedding = _embedding_options(program)
    anchors: List[str] = []
    token = f"folivoanchor{secrets.token_hex(8)}n"

    def anchor(match: "re.Match[str]") -> str:
        anchors.append(html.unescape(match.group(1)))
        return f"{token}{len(anchors) - 1}"

    text = _ANCHOR.sub(anchor, markdown)
    tree = json.loads(_pandoc(program, ["--from", READER, "--to", "json"], text.encode("utf-8"), output))
    tree["meta"] = {key: _as_text(value) for key, value in tree["meta"].items()}
    if options is not None:
        tree["meta"].update(_head_meta(options.meta))
    blocks = _natural_widths(_anchored(_as_text(tree["blocks"]), token, anchors))
    tree["blocks"] = _boxed(_whole_cells(blocks))
    embed_images(tree, output, folders[:1], charts, linked)
    lang = options.lang if options is not None else None
    settled = _settle_meta(tree["meta"], tree["blocks"], output.stem, lang or DEFAULT_LANG)
    package = resources.files("varn_folivo.markdown")
    with resources.as_file(package.joinpath(STYLE)) as css, resources.as_file(package.joinpath(PAGE)) as page:
        # Every image is a data: URL by now: the style is all pandoc embeds.
        arguments = ["--from", "json", "--to", "html5", *embedding, "--template", str(page), "--css", str(css)]
        written = _pandoc(program, [*arguments, *settled], json.dumps(tree).encode("utf-8"), output)
    said = tree["meta"]
    return clean_page(written, _text(said.get("lang")).strip(), _text(said.get("dir")).strip(), output.name)


def _pandoc(program: str, arguments: Sequence[str], data: bytes, output: Path) -> bytes:
    try:
        done = subprocess.run([program, *arguments], input=data, capture_output=True, cwd=output.parent)
    except OSError as error:
        raise RenderError(f"cannot run pandoc ({program}): {error.strerror or error}") from None
    if done.returncode != 0:
        said = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise RenderError(f"pandoc could not make {output.name}: {said[-1] if said else f'exit {done.returncode}'}")
    return done.stdout


def _inlines(text: str) -> Dict[str, Any]:
    """`text` as one metadata value of pandoc's tree: a string it writes escaped."""
    return {"t": "MetaInlines", "c": [{"t": "Str", "c": text}]}


def _head_meta(meta: "DocumentMeta") -> Dict[str, Any]:
    """The metadata of the page's head that `meta` gives: its <title> and <meta> elements only,
    never the title block or any other text of the page."""
    head: Dict[str, Any] = {}
    if meta.title:
        head["pagetitle"] = _inlines(meta.title)
    if meta.author:
        head["author-meta"] = _inlines(meta.author)
    if meta.subject:
        head["description-meta"] = _inlines(meta.subject)
    if meta.keywords:
        head["keywords"] = {"t": "MetaList", "c": [_inlines(word) for word in meta.keyword_list]}
    if meta.lang:
        head["lang"] = _inlines(meta.lang)
    if meta.date is not None:
        day = meta.date.time() == datetime.time(0) and meta.date.utcoffset() == datetime.timedelta(0)
        head["date-meta"] = _inlines(meta.date.date().isoformat() if day else meta.date.isoformat())
    return head


def _settle_meta(meta: Dict[str, Any], blocks: List[Any], name: str, lang: str) -> List[str]:
    """Fills in the page's title and language; returns the options its metadata asks for."""
    if not _text(meta.get("pagetitle")).strip() and not _text(meta.get("title")).strip():
        heading = next((block for block in blocks if block.get("t") == "Header"), None)
        title = " ".join(_text(heading["c"][2]).split()) if heading is not None else ""
        meta["pagetitle"] = {"t": "MetaInlines", "c": [{"t": "Str", "c": title or name}]}
    given = " ".join(_text(meta.get("lang")).split())
    if given and not _LANGUAGE_TAG.fullmatch(given):
        warnings.warn(NOT_A_LANGUAGE.format(page=f"{name}.html", given=given, lang=lang), RecipeWarning, stacklevel=3)
    if not _LANGUAGE_TAG.fullmatch(given):
        meta["lang"] = {"t": "MetaInlines", "c": [{"t": "Str", "c": lang}]}
    if _text(meta.get("dir")).strip() not in ("ltr", "rtl", "auto"):
        meta.pop("dir", None)
    for key in _IN_ATTRIBUTES:
        if key in meta:
            meta[key] = _straight_quotes_curled(meta[key])
    options: List[str] = []
    if _text(meta.get("toc")).strip().lower() in ("true", "yes", "1"):
        options.append("--toc")
        depth = _text(meta.get("toc-depth")).strip()
        if depth.isdigit() and 1 <= int(depth) <= 6:
            options.append(f"--toc-depth={depth}")
    return options


def _straight_quotes_curled(node: Any) -> Any:
    """`node` with each straight double quote of its text a closing curly one: pandoc writes
    these values into attributes of the page's head without quoting them."""
    if isinstance(node, list):
        return [_straight_quotes_curled(item) for item in node]
    if not isinstance(node, dict):
        return node
    if node.get("t") in ("Str", "MetaString"):
        return {**node, "c": str(node["c"]).replace('"', "\u201d")}
    return {**node, "c": _straight_quotes_curled(node["c"])} if "c" in node else node


def _text(node: Any) -> str:
    """The plain text of a piece of pandoc's tree (a metadata value, inlines)."""
    if isinstance(node, list):
        return "".join(map(_text, node))
    if not isinstance(node, dict):
        return ""
    kind: Any = node.get("t")
    content: Any = node.get("c")
    if kind in ("Str", "MetaString"):
        return str(content)
    if kind == "MetaBool":
        return "true" if content else "false"
    if kind in ("Space", "SoftBreak", "LineBreak"):
        return " "
    if kind in ("Code", "Math"):
        return str(content[-1])
    if kind in ("Note", "RawInline", "RawBlock"):
        return ""
    if kind in ("Link", "Image", "Span", "Div"):
        return _text(content[1])  # its text, not its attributes or target
    return _text(content)


def _as_text(node: Any) -> Any:
    """`node` with any raw markup the reader still made shown as its text."""
    if isinstance(node, list):
        return [_as_text(item) for item in node]
    if not isinstance(node, dict):
        return node
    kind = node.get("t")
    if kind == "RawInline":
        return {"t": "Str", "c": node["c"][1]}
    if kind == "RawBlock":
        return {"t": "Para", "c": [{"t": "Str", "c": node["c"][1]}]}
    if "c" in node:
        return {**node, "c": _as_text(node["c"])}
    return node


def _anchored(blocks: List[Any], token: str, anchors: List[str]) -> List[Any]:
    """The table anchors (paragraphs of one token) as the ids of the tables after them.

    An anchor with no table after it stays an empty block of that id. A
    heading whose id a table takes gets another one, so that each id is the
    page's only one and a reference reaches its table.
    """
    placed: List[Any] = []
    for block in reversed(blocks):  # from the end: each anchor sees the block after it
        index = _token_index(block, token)
        if index is None:
            placed.append(block)
        elif placed and _takes_id(placed[-1]):
            placed[-1]["c"][0][0] = anchors[index]
        else:
            placed.append({"t": "Div", "c": [[anchors[index], [], []], []]})
    placed = _inline_anchors(placed[::-1], token, anchors)
    ids = set(anchors)
    taken = ids | {block["c"][1][0] for block in placed if block.get("t") == "Header"}
    for block in placed:
        if block.get("t") == "Header" and block["c"][1][0] in ids:
            number, base = 1, block["c"][1][0]
            while f"{base}-{number}" in taken:
                number += 1
            block["c"][1][0] = f"{base}-{number}"
            taken.add(block["c"][1][0])
    return placed


def _natural_widths(blocks: List[Any]) -> List[Any]:
    """`blocks` with every table's columns as wide as their text: a grid table's
    widths (which pandoc takes from its dashes) are the Markdown's layout, not the page's."""
    for table in _tables(blocks):
        table["c"][2] = [[alignment, {"t": "ColWidthDefault"}] for alignment, _ in table["c"][2]]
    return blocks


def _boxed(node: Any) -> Any:
    """`node` with each table in a box of its own, which scrolls sideways when the table is wider
    than the text column: a region named for the table, which a keyboard can reach and scroll."""
    if isinstance(node, list):
        return [_box(item) if isinstance(item, dict) and item.get("t") == "Table" else _boxed(item) for item in node]
    if isinstance(node, dict) and "c" in node:
        return {**node, "c": _boxed(node["c"])}
    return node


def _box(table: Any) -> Any:
    # Named in the page's own words: its caption, else its first headers.
    caption = " ".join(_text(table["c"][1][1]).split())
    if not caption:
        headers = [" ".join(_text(cell[4]).split()) for row in table["c"][3][1] for cell in row[1]]
        caption = ", ".join(filter(None, headers[:3]))
    attributes = [["role", "region"], ["tabindex", "0"], *([["aria-label", caption]] if caption else [])]
    return {"t": "Div", "c": [["", [TABLE_BOX], attributes], [table]]}


def _whole_cells(blocks: List[Any]) -> List[Any]:
    """`blocks` with each table cell of one word (a number, a date, an id) marked to never wrap:
    a browser would break ``2024-03-01`` after a hyphen, or a number after its sign."""
    for table in _tables(blocks):
        head, bodies, foot = table["c"][3], table["c"][4], table["c"][5]
        rows = [*head[1], *(row for body in bodies for row in (*body[2], *body[3])), *foot[1]]
        for row in rows:
            for cell in row[1]:
                if _one_word(cell[4]):
                    cell[0][1] = [*cell[0][1], WHOLE_CELL]
    return blocks


def _one_word(blocks: List[Any]) -> bool:
    """A cell that is one Plain block of text without spaces."""
    if len(blocks) != 1 or blocks[0].get("t") not in ("Plain", "Para"):
        return False
    inlines = blocks[0]["c"]
    return bool(inlines) and all(inline.get("t") in ("Str", "Code") for inline in inlines)


def _tables(node: Any) -> List[Any]:
    if isinstance(node, list):
        return [table for item in node for table in _tables(item)]
    if not isinstance(node, dict):
        return []
    inner = _tables(node.get("c"))
    return [node, *inner] if node.get("t") == "Table" else inner


def _inline_anchors(node: Any, token: str, anchors: List[str]) -> Any:
    """`node` with the anchors of tables placed within a line as empty spans of their ids."""
    if isinstance(node, list):
        return [_inline_anchors(item, token, anchors) for item in node]
    if not isinstance(node, dict):
        return node
    if node.get("t") == "Str":
        index = _token_index({"t": "Plain", "c": [node]}, token)
        return node if index is None else {"t": "Span", "c": [[anchors[index], [], []], []]}
    if "c" in node:
        return {**node, "c": _inline_anchors(node["c"], token, anchors)}
    return node


def _token_index(block: Any, token: str) -> Optional[int]:
    inlines = block.get("c") if block.get("t") in ("Para", "Plain") else None
    if inlines and len(inlines) == 1 and inlines[0].get("t") == "Str":
        text = inlines[0]["c"]
        if text.startswith(token) and text[len(token) :].isdigit():
            return int(text[len(token) :])
    return None


def _takes_id(block: Any) -> bool:
    """A table whose attributes (pandoc 2.10 and later) have no id yet."""
    if not isinstance(block, dict) or block.get("t") != "Table":
        return False
    attributes = block["c"][0]
    return isinstance(attributes, list) and len(attributes) == 3 and attributes[0] == ""
