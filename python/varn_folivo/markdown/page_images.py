"""The images a page embeds: files of the template's folder and the render's own charts, nothing else.

    embed_images(tree, Path("out/report.html"), [Path("templates")], charts=Path("/tmp/charts"))

Every image of the page's tree (pandoc's JSON) becomes a ``data:`` URL of
the file it names, read here, before pandoc makes the page: a chart of this
render (a file in `charts`, linked relative to the page), else a file in the
template's folder (relative to it). An image found nowhere else is refused:
an absolute path, a path through ``..`` or a link that leads out of its
folder, a URL, a file that is no image (PNG, JPEG, GIF, WebP or SVG), so
that no page carries a file the template did not name, nor another client's.
"""

from __future__ import annotations

import base64
import os
import re
from pathlib import Path
from typing import Any, List, Optional, Sequence, Tuple
from urllib.parse import unquote

from varn_folivo.errors import RenderError
from varn_folivo.links import leaves_folder, scheme

#: An image a template writes itself as a data: URL: only these kinds, as base64.
_DATA_IMAGE = re.compile(r"data:image/(?:png|jpeg|gif|webp|svg\+xml);base64,[A-Za-z0-9+/=\s]*")
NOT_EMBEDDED = (
    "{page}: the image {target!r} cannot be embedded: {why}: a page embeds images of the "
    "template's folder ({folder}) and the render's charts only"
)


def embed_images(
    tree: Any,
    output: Path,
    folders: Sequence[Path],
    charts: Optional[Path] = None,
    linked: Optional[Tuple[Path, Path]] = None,
) -> None:
    """Replaces the target of every image in `tree` by a data: URL of its file; RenderError for one that may not be embedded.

    `linked`, when the same render also writes a Markdown document, is that
    document's folder and the folder it links its charts in: the links are
    relative to it, and a chart linked there is taken from `charts`."""
    roots = [folder.resolve() for folder in folders]
    chart_root = charts.resolve() if charts is not None else None
    beside, published = linked if linked is not None else (output.parent, None)
    for image in _images(tree):
        target = image["c"][2][0]
        if _DATA_IMAGE.fullmatch(target):
            continue
        url, why = _found(target, beside, roots, chart_root, published.resolve() if published else None)
        if url is None:
            folder = os.fspath(folders[0]) if folders else "none"
            raise RenderError(NOT_EMBEDDED.format(page=output.name, target=target, why=why, folder=folder))
        image["c"][2][0] = url


def _found(
    target: str, beside: Path, roots: List[Path], charts: Optional[Path], published: Optional[Path] = None
) -> Tuple[Optional[str], str]:
    """The data: URL of the file `target` names, else None and why there is none."""
    if not target:
        return None, "it names no file"
    if scheme(target) is not None:
        return None, "it is a URL, not a file"
    path = unquote(target.split("#", 1)[0].split("?", 1)[0])
    if os.path.isabs(path) or path.startswith(("/", "\\")):
        return None, "it is an absolute path"
    if charts is not None:
        chart = (beside / path).resolve()
        if published is not None and chart.parent == published:
            chart = charts / chart.name  # the chart as this render saved it, not an earlier one
        if chart.parent == charts and chart.is_file():
            return _data_url(chart), "it is no PNG, JPEG, GIF, WebP or SVG image"
    if leaves_folder(path):
        return None, "it leads out of its folder"
    for root in roots:
        file = (root / path).resolve()
        if not _within(file, root):
            return None, "it is a link that leads out of its folder"
        if file.is_file():
            return _data_url(file), "it is no PNG, JPEG, GIF, WebP or SVG image"
    return None, "no such file in the template's folder"


def _within(path: Path, root: Path) -> bool:
    return path == root or root in path.parents


def _data_url(path: Path) -> Optional[str]:
    """`path`'s bytes as a data: URL of the kind they are, None when they are no image a page shows."""
    data = path.read_bytes()
    kind = _image_kind(data)
    if kind is None:
        return None
    return f"data:{kind};base64,{base64.b64encode(data).decode('ascii')}"


def _image_kind(data: bytes) -> Optional[str]:
    """The media type of an image's bytes, from its first bytes (never from its name)."""
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    if data.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    if data.startswith((b"GIF87a", b"GIF89a")):
        return "image/gif"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "image/webp"
    start = data[:1024].lstrip().lower()
    if start.startswith((b"<?xml", b"<svg", b"<!--")) and b"<svg" in start:
        return "image/svg+xml"
    return None


def _images(node: Any) -> List[Any]:
    """Every Image node of a piece of pandoc's tree, in its metadata too."""
    found: List[Any] = []
    stack = [node]
    while stack:
        item = stack.pop()
        if isinstance(item, list):
            stack.extend(reversed(item))
        elif isinstance(item, dict):
            if item.get("t") == "Image":
                found.append(item)
            stack.extend(reversed(list(item.values())))
    return found
