"""The last wall of a page: what pandoc wrote, cleaned by nh3 (Rust's ammonia) down to what pages use.

    page = clean_page(page)     # the page's bytes, cleaned

The first wall is the escaping by place (``places``) and pandoc's
reader without raw HTML: no element, attribute or link of a page comes from
data. This one holds should that fail. The body keeps only the elements
pandoc makes of Markdown; no ``on*`` attribute, and no ``style`` but a
cell's alignment and a column's width; no ``tabindex`` but a table box's
``0``; links to http, https, mailto and
within the page or its folder; images only as embedded PNG, JPEG, GIF, WebP
or SVG. The head keeps its metadata, title and style sheets.
"""

from __future__ import annotations

import html
import re
from typing import Optional

import nh3

from varn_folivo.errors import RenderError

#: The elements pandoc's HTML writer makes of Markdown.
BODY_TAGS = {
    *("a", "abbr", "blockquote", "br", "caption", "code", "col", "colgroup", "dd", "del", "div", "dl", "dt"),
    *("em", "figcaption", "figure", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "img", "input"),
    *("ins", "kbd", "li", "main", "mark", "nav", "ol", "p", "pre", "q", "s", "section", "small", "span", "strong"),
    *("sub", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "u", "ul"),
}
#: Their attributes; ``data-*`` too, which pandoc writes for attributes HTML has not.
BODY_ATTRIBUTES = {
    "*": {"id", "class", "title", "lang", "dir", "role", "aria-hidden", "aria-label"},
    "a": {"href"},
    # A table's box: a region a keyboard reaches, to scroll a wide table.
    "div": {"tabindex"},
    "img": {"src", "alt", "width", "height"},
    "th": {"style", "colspan", "rowspan"},
    "td": {"style", "colspan", "rowspan"},
    "col": {"style", "span"},
    "ol": {"start", "type", "reversed"},
    "li": {"value"},
    "input": {"type", "checked", "disabled"},
}
#: What a style attribute keeps (on table cells and columns only).
STYLE_PROPERTIES = {"text-align", "width"}
HEAD_TAGS = {"meta", "title", "style"}
HEAD_ATTRIBUTES = {"meta": {"charset", "name", "content"}}
#: The images a page shows: embedded, of these kinds.
_IMAGE_URL = re.compile(r"data:image/(?:png|jpeg|gif|webp|svg\+xml);base64,[A-Za-z0-9+/=\s]*")
_ROOT = re.compile(r"<html\b[^>]*>")
_HEAD = re.compile(r"(<head>)(.*?)(</head>)", re.DOTALL)
_BODY = re.compile(r"(<body[^>]*>)(.*)(</body>)", re.DOTALL)
NO_BODY = "the page pandoc wrote for {name} has no body"


def clean_page(page: bytes, lang: str, direction: str = "", name: str = "the page") -> bytes:
    """`page` (a whole HTML document as pandoc writes it) with its head and body cleaned, and its root
    element written anew in language `lang` (pandoc does not quote metadata in attributes)."""
    text = _ROOT.sub(lambda _: _root(lang, direction), page.decode("utf-8"), count=1)
    body = _BODY.search(text)
    if body is None:
        raise RenderError(NO_BODY.format(name=name))
    cleaned_body = nh3.clean(
        body.group(2),
        tags=BODY_TAGS,
        attributes=BODY_ATTRIBUTES,
        attribute_filter=_attribute,
        generic_attribute_prefixes={"data-"},
        url_schemes={"http", "https", "mailto", "data"},
        filter_style_properties=STYLE_PROPERTIES,
        strip_comments=True,
    )
    before = text[: body.start(2)]
    head = _HEAD.search(before)
    if head is not None:
        cleaned_head = nh3.clean(
            head.group(2),
            tags=HEAD_TAGS,
            clean_content_tags={"script"},
            attributes=HEAD_ATTRIBUTES,
            link_rel=None,
            strip_comments=True,
        )
        before = before[: head.start(2)] + cleaned_head + before[head.end(2) :]
    return (before + cleaned_body + text[body.end(2) :]).encode("utf-8")


def _root(lang: str, direction: str) -> str:
    quoted = html.escape(" ".join(lang.split()), quote=True)
    shown = f' dir="{direction}"' if direction in ("ltr", "rtl", "auto") else ""
    return f'<html xmlns="http://www.w3.org/1999/xhtml" lang="{quoted}" xml:lang="{quoted}"{shown}>'


def _attribute(element: str, attribute: str, value: str) -> Optional[str]:
    """A data: URL only as an embedded image's source; an input only as a (task list's) checkbox."""
    if attribute == "href" and value.lstrip().lower().startswith("data:"):
        return None
    if element == "img" and attribute == "src" and not _IMAGE_URL.fullmatch(value):
        return None
    if element == "input" and attribute == "type" and value != "checkbox":
        return None
    if attribute == "tabindex" and value != "0":
        return None
    return value
