"""Checking a template and its recipes without running a single recipe.

    varn-folivo check report.md.j2 --recipes recipes.py

Reports, one line each: every recipe the template calls (found in Jinja2's
parse tree, so calls inside loops and conditions count too) with its method
and where it stands; names the registry lacks; registry entries of the wrong
shape; Word table tags that share their paragraph with other text; syntax
errors. Word templates are read as docxtpl hands them to Jinja2, and a
place in them is a paragraph (numbered from 1, with its text).
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, List, Optional, Tuple

import jinja2
from jinja2 import nodes

from varn_folivo.registry import registry_problems

#: The store methods a template places recipes with.
METHODS = ("text_recipe", "table_recipe", "chart_recipe")


@dataclass
class Finding:
    """One line of the report: where, what, and whether it is a problem."""

    where: str
    text: str
    problem: bool = False

    def __str__(self) -> str:
        return f"{self.where}: {'error: ' if self.problem else ''}{self.text}"


@dataclass
class RecipeCall:
    method: str
    name: Optional[Any]  # None: computed when the template renders
    line: int


def recipe_calls(source: str) -> List[RecipeCall]:
    """The recipe calls of a Jinja2 template, from its parse tree (raises TemplateSyntaxError)."""
    tree = jinja2.Environment().parse(source)
    calls = []
    for call in tree.find_all(nodes.Call):
        target = call.node
        if (
            isinstance(target, nodes.Getattr)
            and isinstance(target.node, nodes.Name)
            and target.node.name == "recipes"
            and target.attr in METHODS
        ):
            first = call.args[0] if call.args else next((kw.value for kw in call.kwargs if kw.key == "name"), None)
            name = first.value if isinstance(first, nodes.Const) else None
            calls.append(RecipeCall(target.attr, name, call.lineno))
    return sorted(calls, key=lambda call: call.line)


# --- where the calls stand -------------------------------------------------------

Placed = List[Tuple[str, RecipeCall]]

_PARAGRAPH_START = re.compile(r"(?=<w:p[ >])")


def _markdown_calls(path: Path) -> Tuple[List[Finding], Placed]:
    try:
        calls = recipe_calls(path.read_text(encoding="utf-8"))
    except jinja2.TemplateSyntaxError as error:
        return [Finding(f"{path.name} line {error.lineno}", f"syntax error: {error.message}", problem=True)], []
    return [], [(f"{path.name} line {call.line}", call) for call in calls]


def _word_calls(path: Path) -> Tuple[List[Finding], Placed]:
    from docxtpl import DocxTemplate

    from varn_folivo.word import lone_table_tag_without_p, open_word_template, paragraph_texts, table_tag_problem

    template = open_word_template(path)
    xml = template.get_xml()
    texts = [" ".join(text.split()) for _, text in paragraph_texts(xml)]

    def place(paragraph: int) -> str:
        if 1 <= paragraph <= len(texts):
            return f"{path.name} paragraph {paragraph} ({texts[paragraph - 1][:60]!r})"
        return path.name

    findings = []
    for number, text in enumerate(texts, start=1):
        problem = table_tag_problem(text)
        if problem:
            findings.append(Finding(place(number), problem, problem=True))
        elif lone_table_tag_without_p(text):
            findings.append(Finding(place(number), "the table tag has no p: it is placed as {{p ...}}, standing alone"))
    # The body as docxtpl hands it to Jinja2, with a line break before each
    # paragraph: Jinja2's line L is then paragraph L - 1 (line 1 holds what
    # comes before the first paragraph).
    # docxtpl's own preparation, without ours, which would stop at a shared table tag.
    source = DocxTemplate.patch_xml(template, _PARAGRAPH_START.sub("\n", xml))
    try:
        calls = recipe_calls(source)
    except jinja2.TemplateSyntaxError as error:
        return findings + [Finding(place((error.lineno or 1) - 1), f"syntax error: {error.message}", problem=True)], []
    return findings, [(place(call.line - 1), call) for call in calls]


def check_template(template: Path, recipes: Any) -> List[Finding]:
    """The report for `template` against the registry `recipes`, in that order."""
    findings = [Finding("recipes", problem, problem=True) for problem in registry_problems(recipes)]
    word = template.name.lower().endswith(".docx")
    template_findings, placed = _word_calls(template) if word else _markdown_calls(template)
    findings += template_findings
    for where, call in placed:
        if call.name is None:
            findings.append(Finding(where, f"{call.method}(...): the name is computed when the template renders"))
        elif isinstance(recipes, Mapping) and call.name not in recipes:
            findings.append(
                Finding(where, f"{call.method}({call.name!r}): recipe {call.name!r} is not in the registry", problem=True)
            )
        else:
            findings.append(Finding(where, f"{call.method}({call.name!r})"))
    return findings
