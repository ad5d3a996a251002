"""Word templates: opened, prepared for docxtpl, and their rendered body checked.

A table is placed with the paragraph form ``{{p recipes.table_recipe('t') }}``,
which puts the table in place of its paragraph. The Markdown form
``{{ recipes.table_recipe('t') }}`` alone in a paragraph means the same and is
read as the paragraph form; a table tag that shares its paragraph with other
text is refused, since the paragraph would be lost. After rendering, a table
that ended up inside a paragraph is an error, never a written document.
"""

from __future__ import annotations

import html
import re
import zipfile
from pathlib import Path
from typing import Any, Iterator, Optional

from docx.opc.exceptions import PackageNotFoundError
from docx.oxml.ns import qn
from docxtpl import DocxTemplate, InlineImage

from varn_folivo.errors import TemplateError, describe

#: The start of the table name that format_table gives a recipe's table.
TABLE_NAME_PREFIX = "custom_recipe_table_"

# docxtpl's first two clean-ups, which make each {{ ... }} tag one piece of
# text: braces split over runs are joined, and the markup inside a tag dropped.
_SPLIT_BRACES = re.compile(r"(?<={)(<[^>]*>)+(?=[\{%\#])|(?<=[%\}\#])(<[^>]*>)+(?=\})", re.DOTALL)
_TAG = re.compile(r"{%(?:(?!%}).)*|{#(?:(?!#}).)*|{{(?:(?!}}).)*", re.DOTALL)
_RUN_BREAK = re.compile(r"</w:t>.*?(<w:t>|<w:t [^>]*>)", re.DOTALL)
# An innermost paragraph, and the text of its runs.
_PARAGRAPH = re.compile(r"<w:p[ >](?:(?!<w:p[ >]).)*?</w:p>", re.DOTALL)
_TEXT = re.compile(r"<w:t(?: [^>]*)?>([^<]*)</w:t>")
# A table tag in a paragraph's text, in either form.
_TABLE_TAG = re.compile(r"{{-?(?P<p>p\s)?\s*recipes\s*\.\s*table_recipe\s*\((?:(?!}}).)*}}", re.DOTALL)
_TABLE_TAG_OPENING = re.compile(r"{{-?\s*(?=recipes\s*\.\s*table_recipe\s*\()")


def _join_tags(xml: str) -> str:
    xml = _SPLIT_BRACES.sub("", xml)
    return _TAG.sub(lambda match: _RUN_BREAK.sub("", match.group(0)), xml)


def _paragraph_text(paragraph: str) -> str:
    return html.unescape("".join(_TEXT.findall(paragraph)))


def paragraph_texts(xml: str) -> Iterator[tuple[str, str]]:
    """(paragraph XML, its text) for each paragraph of a part, tags made whole."""
    for match in _PARAGRAPH.finditer(_join_tags(xml)):
        yield match.group(0), _paragraph_text(match.group(0))


def table_tag_problem(text: str) -> Optional[str]:
    """Why a paragraph's table tag cannot stand as it is, or None."""
    tag = _TABLE_TAG.search(text)
    if tag is None or text.strip() == tag.group(0):
        return None
    return (
        f"the table tag {tag.group(0)} shares its paragraph with other text "
        f"({' '.join(text.split())!r}): put it alone in a paragraph of its own"
    )


def lone_table_tag_without_p(text: str) -> bool:
    """True for a paragraph that holds only a table tag written without p."""
    tag = _TABLE_TAG.search(text)
    return tag is not None and not tag.group("p") and text.strip() == tag.group(0)


class FolivoDocxTemplate(DocxTemplate):  # type: ignore[misc]
    """A docxtpl template that reads a lone table tag in either form as the paragraph form."""

    #: The template's file name, for messages.
    template_name = "template"

    def patch_xml(self, src_xml: str) -> str:
        def lone_table_tags(match: re.Match[str]) -> str:
            paragraph = match.group(0)
            text = _paragraph_text(paragraph)
            problem = table_tag_problem(text)
            if problem:
                raise TemplateError(f"{self.template_name}: {problem}")
            if lone_table_tag_without_p(text):
                return _TABLE_TAG_OPENING.sub("{{p ", paragraph, count=1)
            return paragraph

        prepared = _PARAGRAPH.sub(lone_table_tags, _join_tags(src_xml))
        return str(super().patch_xml(prepared))


def open_word_template(path: Path) -> FolivoDocxTemplate:
    """The template, opened: a file that is no Word document is a TemplateError."""
    template = FolivoDocxTemplate(str(path))
    template.template_name = path.name
    try:
        template.init_docx()
    except (PackageNotFoundError, zipfile.BadZipFile):
        raise TemplateError(f"template {path} is not a Word document (.docx): it is not a Word file package") from None
    except Exception as error:
        raise TemplateError(f"template {path} is not a Word document (.docx): {describe(error)}") from error
    return template


# Elements that may hold a table, and those that may not.
_TABLE_HOLDERS = {qn(tag) for tag in ("w:body", "w:tc", "w:txbxContent", "w:hdr", "w:ftr", "w:footnote", "w:endnote", "w:comment")}
_NOT_TABLE_HOLDERS = {qn(tag) for tag in ("w:p", "w:r", "w:t")}


def check_body(template: DocxTemplate) -> None:
    """Raises TemplateError when a rendered table sits inside a paragraph or a run."""
    body = template.docx.element.body
    for table in body.iter(qn("w:tbl")):
        holder = table.getparent()
        while holder is not None and holder.tag not in _TABLE_HOLDERS | _NOT_TABLE_HOLDERS:
            holder = holder.getparent()
        if holder is None or holder.tag in _TABLE_HOLDERS:
            continue
        caption = table.find(f"{qn('w:tblPr')}/{qn('w:tblCaption')}")
        name = caption.get(qn("w:val"), "") if caption is not None else ""
        if name.startswith(TABLE_NAME_PREFIX):
            tag = f"{{{{ recipes.table_recipe({name[len(TABLE_NAME_PREFIX):]!r}) }}}}"
            raise TemplateError(
                f"{template.template_name}: the table of {tag} landed inside a paragraph: "
                f"write it as {{{{p recipes.table_recipe({name[len(TABLE_NAME_PREFIX):]!r}) }}}}, "
                "alone in a paragraph of its own"
            )
        raise TemplateError(f"{template.template_name}: a table landed inside a paragraph")


class DescribedImage(InlineImage):  # type: ignore[misc]
    """An InlineImage whose picture carries a description (its alternative text)."""

    def __init__(self, tpl: Any, image_descriptor: Any, width: Any = None, description: str = "") -> None:
        super().__init__(tpl, image_descriptor, width=width)
        self.description = description

    def _insert_image(self) -> str:
        xml = str(super()._insert_image())
        if self.description:
            described = f'<wp:docPr descr="{html.escape(self.description, quote=True)}" '
            xml = xml.replace("<wp:docPr ", described, 1)
        return xml
