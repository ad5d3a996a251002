"""Tags in a hyperlink's address, and in a field's instruction.

A hyperlink's address lives in its part's relationships, outside the text.
A tag typed there (Word's Insert > Link, address ``https://example.com/{{
params.client }}``, which Word may percent-encode) is read with the part:
each time the hyperlink is written it gets a relationship of its own, so
that every repetition of a loop leads where its values say. The address is
made as a link from data is (``links``): each value percent-encoded where it
stands, the whole refused in one line naming the paragraph when it would lead
anywhere but http, https, mailto or a relative path::

    found = hyperlink_tags(part, root)        # [(w:hyperlink element, LinkAddress)], the part being read
    address = found[0][1].address(["Acme"])   # 'https://example.com/Acme'

A tag in a field's instruction (``w:instrText``, ``w:fldSimple``) is refused,
by ``check`` and the render alike: Word reads switches, paths and addresses
there (``HYPERLINK``, ``INCLUDEPICTURE``, ``INCLUDETEXT``), which no
escaping keeps data.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Iterator, List, Optional, Sequence, Tuple
from urllib.parse import unquote

from docx.opc.constants import RELATIONSHIP_TYPE as RT

from varn_folivo.links import address_value, link_problem
from varn_folivo.word.tags import find_tags
from varn_folivo.word.xml import R, W

#: The name under which a part's Jinja2 source finds the function that relates a hyperlink's address.
LINK_CALL = "_folivo_link"
#: Why a tag cannot stand where it was typed.
TAG_IN_FIELD = (
    "the tag {tag} stands in the instruction of the field {{ {instruction} }}, which Word reads as "
    "switches, paths and addresses, not text: place the value in the document's text, or make the link "
    "with Insert > Link, whose address may hold a tag"
)
NOT_A_VALUE = "the tag {tag} in the hyperlink's address {address!r}: an address holds values only ({{{{ ... }}}})"
REFUSED = "the hyperlink's address {address!r} is refused: {problem}"


@dataclass(frozen=True)
class LinkAddress:
    """A hyperlink address with tags: the template's text between them, and the relationship it replaces."""

    #: The template's text before, between and after the tags (one more than the tags).
    texts: Tuple[str, ...]
    #: Each tag's expression, as Jinja2 reads it.
    expressions: Tuple[str, ...]
    relationship: str
    #: The paragraph that holds the hyperlink, for messages.
    place: str = ""

    def address(self, values: Sequence[Any]) -> str:
        """The address with `values` in place of the tags, each percent-encoded where it stands."""
        written = [address_value(self.texts[0])]
        for value, text in zip(values, self.texts[1:]):
            written.append(address_value(str(value), "".join(written)))
            written.append(address_value(text))
        return "".join(written)

    def problem(self, values: Sequence[Any]) -> Optional[str]:
        """Why the address made of `values` cannot be a hyperlink's; None when it can."""
        address = self.address(values)
        problem = link_problem(address)
        return None if problem is None else REFUSED.format(address=address, problem=problem)


def hyperlink_tags(part: Any, root: Any, refuse: Callable[[Any, str], None]) -> List[Tuple[Any, LinkAddress]]:
    """The hyperlinks of `root` (the XML of `part`) whose address holds a tag; `refuse(element, problem)` is told
    of one whose tags are not values."""
    targets = {
        rel_id: relationship.target_ref
        for rel_id, relationship in part.rels.items()
        if relationship.is_external and relationship.reltype == RT.HYPERLINK and "{" in unquote(relationship.target_ref)
    }
    if not targets:
        return []
    found = []
    for element in root.iter(W + "hyperlink"):
        rel_id = element.get(R + "id")
        if rel_id not in targets:
            continue
        address = unquote(targets[rel_id])
        tags = find_tags(address)
        if not tags:
            continue
        texts, expressions, cursor = [], [], 0
        for tag in tags:
            if tag.form or not tag.source.startswith("{{"):
                refuse(element, NOT_A_VALUE.format(tag=tag.written, address=address))
            texts.append(address[cursor : tag.start])
            expressions.append(tag.source[2:-2].strip("-+ \t\n"))
            cursor = tag.end
        texts.append(address[cursor:])
        found.append((element, LinkAddress(tuple(texts), tuple(expressions), rel_id)))
    return found


def link_source(index: int, address: LinkAddress) -> str:
    """The Jinja2 source that writes the relationship id of the `index`-th address of a part."""
    values = "".join(f", ({expression})" for expression in address.expressions)
    return f"{{{{ {LINK_CALL}({index}{values}) }}}}"


def tags_in_fields(root: Any) -> Iterator[Tuple[Any, str, str]]:
    """(paragraph, tag, instruction) of each field instruction that holds a tag."""
    # Most parts have no instruction with a brace: one walk over the instructions tells.
    if not any(
        "{" in ((field.get(W + "instr") if field.tag == W + "fldSimple" else field.text) or "")
        for field in root.iter(W + "fldSimple", W + "instrText")
    ):
        return
    for paragraph in root.iter(W + "p"):
        simple = [field.get(W + "instr") or "" for field in paragraph.iter(W + "fldSimple")]
        complex_ = "".join(text.text or "" for text in paragraph.iter(W + "instrText"))
        for instruction in (*simple, complex_):
            if "{" in instruction:
                tags = find_tags(instruction)
                if tags:
                    yield paragraph, tags[0].written, " ".join(instruction.split())
