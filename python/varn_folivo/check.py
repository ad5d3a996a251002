"""Checking a template and its recipes without running a single recipe.

    varn-folivo check report.md.j2 --recipes recipes.py

Reports, one line each: every recipe the template calls (found in Jinja2's
parse tree, so calls inside loops and conditions count too) with its method
and where it stands; and what a render would reject: names the registry
lacks (with the nearest names it has), methods the store does not have,
store calls not given the recipe's name alone, ``ref()`` to a recipe the
registry lacks or the template never captions, names the template uses that it is never given, registry
entries of the wrong shape, Word table tags that share their paragraph, tags
in a line of a table of contents or list of figures, a tag in a content
control bound to XML data, a table or chart in a part that cannot hold it,
a tag where a render fills in none (a chart's or SmartArt graphic's text,
the document's properties, a picture's alternative text), unknown filters,
syntax errors. It warns of tags that look typed as text by accident
(``word.lookalikes``). A Word template is read by the reader the
render uses (``word.reader``), in every part (body, headers, footers,
footnotes, endnotes, comments, and the text boxes and content controls in
them), and a place in it is a paragraph with its text, as render errors
name it; a Markdown template is read with every template it includes,
imports or extends.
"""

from __future__ import annotations

import difflib
import functools
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable, List, Optional, Sequence, Set, Tuple

import jinja2
from jinja2 import meta, nodes

from varn_folivo import alt_text
from varn_folivo.accessibility import CHART_WITHOUT_ALT, charts_without_alt, markdown_findings
from varn_folivo.captions import add_to
from varn_folivo.registry import registry_problems

#: The store methods a template places recipes with.
METHODS = ("text_recipe", "table_recipe", "chart_recipe")
#: Everything a template may reach on the store.
STORE_ATTRIBUTES = (
    *METHODS,
    "is_docx",
    "_run_recipe_by_name",
    "_get_existing_plot_dict",
    "recipes",
    "config",
    "logger",
)
#: The names a render gives a template.
GIVEN_NAMES = ("recipes", "params", "ref")
#: Begins what the accessibility check finds.
ACCESSIBILITY = "accessibility: "
#: What brings another template in.
_INCLUDES = (nodes.Include, nodes.Import, nodes.FromImport, nodes.Extends)
#: What a part of a Word document cannot hold, by what the store method places.
_CANNOT_HOLD = {"comments": {"table_recipe": "a table", "chart_recipe": "a chart"}}


@dataclass
class Finding:
    """One line of the report: where, what, and whether it is a problem (or a warning, which is none)."""

    where: str
    text: str
    problem: bool = False
    warning: bool = False

    def __str__(self) -> str:
        return f"{self.where}: {'error: ' if self.problem else 'warning: ' if self.warning else ''}{self.text}"


@dataclass
class RecipeCall:
    method: str
    name: Optional[Any]  # None: computed when the template renders
    line: int
    #: False when the call does not give the recipe's name alone, as the store takes it.
    one_name: bool = True


def recipe_call(node: nodes.Node) -> Optional[RecipeCall]:
    """The recipe call `node` is, or None."""
    if not isinstance(node, nodes.Call):
        return None
    target = node.node
    if not (
        isinstance(target, nodes.Getattr)
        and isinstance(target.node, nodes.Name)
        and target.node.name == "recipes"
        and target.attr in METHODS
    ):
        return None
    first = node.args[0] if node.args else next((kw.value for kw in node.kwargs if kw.key == "name"), None)
    name = first.value if isinstance(first, nodes.Const) else None
    given = [*node.args, *node.kwargs]
    one_name = (node.dyn_args is not None or node.dyn_kwargs is not None) or (len(given) == 1 and first is not None)
    return RecipeCall(target.attr, name, node.lineno, one_name)


def recipe_calls(tree: nodes.Template) -> List[RecipeCall]:
    """The recipe calls in a parsed template, in line order."""
    calls = [call for call in map(recipe_call, tree.find_all(nodes.Call)) if call is not None]
    return sorted(calls, key=lambda call: call.line)


def _nearest(word: str, choices: Iterable[str]) -> str:
    """': did you mean X?' for the closest of `choices` (those as close as the closest, up to three)."""
    scored = sorted(
        ((difflib.SequenceMatcher(None, word, choice).ratio(), choice) for choice in set(choices)),
        key=lambda item: (-item[0], item[1]),
    )
    if not scored or scored[0][0] < 0.5:
        return ""
    close = [choice for score, choice in scored[:3] if score >= scored[0][0] - 0.05]
    return f": did you mean {' or '.join(close)}?"


class _Checker:
    """Reads parts of a template one by one and collects what it finds."""

    def __init__(
        self, recipes: Any, params: Optional[Mapping[str, Any]], captions: bool = False, accessibility: bool = False
    ) -> None:
        self.recipes = recipes
        #: Whether what a screen reader would miss is reported too (``--accessibility``).
        self.accessibility = accessibility
        #: Whether the render captions every chart with a title (``--captions``).
        self.captions = captions
        #: The declared parameters; None: not known, so `params.x` is not checked.
        self.declared = params
        self.params: Mapping[str, Any] = params or {}
        self.findings: List[Finding] = []
        # The filters a render has, so that a template using them reads as it renders.
        self.environment = alt_text.add_to(add_to(jinja2.Environment()))
        # What references need, gathered over every part: each reference's line of
        # the report (settled once all parts are read), the recipes placed with
        # `| caption`, the methods each recipe is placed with, and whether a
        # placement or caption is computed when the template renders.
        self._pending: List[Tuple[Finding, str]] = []
        self._captioned: Set[Any] = set()
        self._placed: dict[Any, Set[str]] = {}
        self._unknowable = False

    def part(
        self,
        source: str,
        where: Callable[[Optional[int]], str],
        kind: str = "",
        known: Iterable[str] = (),
        syntax: Optional[Callable[[jinja2.TemplateSyntaxError], str]] = None,
    ) -> Optional[nodes.Template]:
        """Checks one template (or part of one); its findings go in the order of its lines.

        `known` are names the template is given besides the render's own (an
        included template sees those its includers set); `syntax` says what a
        syntax error is, as the render says it. Returns the parsed template, or None.
        """
        found: List[Tuple[int, Finding]] = []
        try:
            tree = self.environment.parse(source)
            # Finding the names compiles the template, which is where an unknown
            # filter or test fails, as it does when the template renders.
            self._names(tree, where, found, set(known))
        except jinja2.TemplateSyntaxError as error:
            said = syntax(error) if syntax is not None else f"syntax error: {error.message}"
            self.findings.append(Finding(where(error.lineno), said, problem=True))
            return None
        self._attributes(tree, where, found)
        self._references(tree, where, found)
        self._note_captions(tree)
        for call in recipe_calls(tree):
            found.append((call.line, self._call(call, where(call.line), kind)))
            if call.name is None:
                self._unknowable = True
            else:
                self._placed.setdefault(call.name, set()).add(call.method)
        if self.accessibility:
            for line, name in charts_without_alt(tree):
                shown = f"chart_recipe({name!r})" if name is not None else "chart_recipe(...)"
                found.append((line, Finding(where(line), f"{shown}: {ACCESSIBILITY}{CHART_WITHOUT_ALT}")))
        found.sort(key=lambda item: item[0])
        self.findings += [finding for _, finding in found]
        return tree

    def accessible(self, findings: Iterable[Tuple[str, str]]) -> None:
        """What a screen reader would miss, each a problem."""
        self.findings += [Finding(where, f"{ACCESSIBILITY}{text}", problem=True) for where, text in findings]

    def _names(
        self,
        tree: nodes.Template,
        where: Callable[[Optional[int]], str],
        found: List[Tuple[int, Finding]],
        known: Set[str],
    ) -> None:
        undeclared = meta.find_undeclared_variables(tree) - set(GIVEN_NAMES) - set(self.environment.globals) - known
        first_use: dict[str, int] = {}
        for node in tree.find_all(nodes.Name):
            if node.name in undeclared and node.ctx == "load":
                first_use.setdefault(node.name, node.lineno)
        for name, line in sorted(first_use.items(), key=lambda item: item[1]):
            if name in self.params:
                hint = f": did you mean params.{name}?"
            else:
                choices = [*GIVEN_NAMES, *known, *self.environment.globals, *(f"params.{p}" for p in self.params)]
                hint = _nearest(name, choices)
            found.append((line, Finding(where(line), f"{name!r} is not defined{hint}", problem=True)))

    def _attributes(
        self, tree: nodes.Template, where: Callable[[Optional[int]], str], found: List[Tuple[int, Finding]]
    ) -> None:
        if self.declared is not None:
            for used in tree.find_all((nodes.Getattr, nodes.Getitem)):
                name: Any
                if isinstance(used, nodes.Getattr):
                    target, name = used.node, used.attr
                else:
                    assert isinstance(used, nodes.Getitem)
                    target, name = used.node, getattr(used.arg, "value", None)
                if isinstance(target, nodes.Name) and target.name == "params" and isinstance(name, str):
                    if name not in self.declared:
                        hint = _nearest(name, list(self.declared))
                        text = f"params.{name}: no such parameter (declare it in the recipes file's params){hint}"
                        found.append((used.lineno, Finding(where(used.lineno), text, problem=True)))
        for attribute in tree.find_all(nodes.Getattr):
            if isinstance(attribute.node, nodes.Name) and attribute.node.name == "recipes":
                if attribute.attr not in STORE_ATTRIBUTES:
                    hint = _nearest(attribute.attr, METHODS)
                    text = f"recipes.{attribute.attr}: the store has no such method{hint}"
                    found.append((attribute.lineno, Finding(where(attribute.lineno), text, problem=True)))

    def _references(
        self, tree: nodes.Template, where: Callable[[Optional[int]], str], found: List[Tuple[int, Finding]]
    ) -> None:
        if not isinstance(self.recipes, Mapping):
            return
        for call in tree.find_all(nodes.Call):
            if isinstance(call.node, nodes.Name) and call.node.name == "ref" and call.args:
                name = getattr(call.args[0], "value", None)
                if isinstance(name, str) and name not in self.recipes:
                    hint = _nearest(name, [str(recipe) for recipe in self.recipes])
                    text = f"ref({name!r}): recipe {name!r} is not in the registry{hint}"
                    found.append((call.lineno, Finding(where(call.lineno), text, problem=True)))
                elif isinstance(name, str):
                    pending = Finding(where(call.lineno), "")
                    self._pending.append((pending, name))
                    found.append((call.lineno, pending))

    def _note_captions(self, tree: nodes.Template) -> None:
        """Which recipes the template captions: ``recipes.table_recipe('x') | caption``."""
        for used in tree.find_all(nodes.Filter):
            if used.name != "caption":
                continue
            call = recipe_call(used.node) if used.node is not None else None
            if call is not None and call.name is not None:
                self._captioned.add(call.name)
            else:
                self._unknowable = True  # a caption on a value set elsewhere, or a computed name

    def settle_references(self) -> None:
        """Each reference's line, now that the whole template is read: one to a recipe
        that nothing captions fails the render, as it will."""
        settled = []
        for finding, name in self._pending:
            methods = self._placed.get(name, set())
            if name in self._captioned or self._unknowable:
                continue
            if not methods:
                finding.text = f"ref({name!r}): the template never places recipe {name!r}, so it has no caption"
                finding.problem = True
            elif "table_recipe" in methods:
                finding.text = (
                    f"ref({name!r}): recipe {name!r} is placed without `| caption`: "
                    "it has a caption only if its recipe returns a Styler with one"
                )
            elif self.captions:
                finding.text = (
                    f"ref({name!r}): recipe {name!r} is placed without `| caption`: "
                    "it has a caption only if its chart has a title"
                )
            else:
                finding.text = (
                    f"ref({name!r}): the template never captions recipe {name!r}: "
                    "add `| caption` where it is placed (or render with --captions, when its chart has a title)"
                )
                finding.problem = True
            settled.append(finding)
        unsettled = {id(finding) for finding, _ in self._pending} - {id(finding) for finding in settled}
        self.findings = [finding for finding in self.findings if id(finding) not in unsettled]

    def _call(self, call: RecipeCall, where: str, kind: str) -> Finding:
        if not call.one_name:
            text = f"{call.method}(...): give the recipe's name alone, as {call.method}('sales')"
            return Finding(where, text, problem=True)
        shown = f"{call.method}({call.name!r})" if call.name is not None else f"{call.method}(...)"
        part_cannot = _CANNOT_HOLD.get(kind, {}).get(call.method)
        if part_cannot:
            return Finding(where, f"{shown}: {part_cannot} cannot stand in a {kind[:-1]}", problem=True)
        if call.name is None:
            return Finding(where, f"{shown}: the name is computed when the template renders")
        if isinstance(self.recipes, Mapping) and call.name not in self.recipes:
            hint = _nearest(str(call.name), [str(name) for name in self.recipes])
            return Finding(where, f"{shown}: recipe {call.name!r} is not in the registry{hint}", problem=True)
        return Finding(where, shown)


def _markdown(path: Path, checker: _Checker) -> None:
    """The template, then each template it includes, imports or extends, once each."""
    folder = str(path.resolve().parent)
    loader = jinja2.FileSystemLoader(folder)

    def at(name: str) -> Callable[[Optional[int]], str]:
        return lambda line: f"{name} line {line}" if line else name

    text = path.read_text(encoding="utf-8")
    if checker.accessibility:
        checker.accessible(markdown_findings(text, at(path.name)))
    waiting: List[Tuple[str, str, Set[str]]] = [(path.name, text, set())]
    seen = {path.name}
    while waiting:
        name, source, known = waiting.pop(0)
        tree = checker.part(source, at(name), known=known)
        if tree is None:
            continue
        # What an included template may use: the names set anywhere in those that include it.
        bound = known | {node.name for node in tree.find_all(nodes.Name) if node.ctx in ("store", "param")}
        node: Any
        for node in tree.find_all(_INCLUDES):
            other = node.template.value if isinstance(node.template, nodes.Const) else None
            if not isinstance(other, str) or other in seen:
                continue
            seen.add(other)
            try:
                text = loader.get_source(checker.environment, other)[0]
            except jinja2.TemplateNotFound:
                if not getattr(node, "ignore_missing", False):
                    text = f"template {other!r} not found in {folder}"
                    checker.findings.append(Finding(at(name)(node.lineno), text, problem=True))
                continue
            # Macros imported without context see no name of the template importing them.
            with_context = isinstance(node, (nodes.Include, nodes.Extends)) or node.with_context
            waiting.append((other, text, bound if with_context else set()))


def _word(path: Path, checker: _Checker) -> None:
    from varn_folivo.word.file_kinds import MACROS_LEFT_OUT
    from varn_folivo.word.link_tags import LINK_CALL
    from varn_folivo.word.reader import LITERAL
    from varn_folivo.word.tags import lone_table_tag_without_p
    from varn_folivo.word.template import STANDS_ALONE, WordTemplate

    shared: List[Tuple[str, str]] = []
    lookalikes: List[Tuple[str, str]] = []

    def note_shared(place: str, problem: str) -> Optional[Exception]:
        shared.append((place, problem))
        return None  # go on: every such paragraph is reported

    template = WordTemplate(
        path, jinja2.Environment(), refuse=note_shared, warn=lambda place, said: lookalikes.append((place, said))
    )
    for where, problem in shared:
        checker.findings.append(Finding(f"{path.name} {where}", problem, problem=True))
    if template.macros_left_out:
        checker.findings.append(Finding(path.name, MACROS_LEFT_OUT, warning=True))
    for where, said in lookalikes:
        checker.findings.append(Finding(f"{path.name} {where}", said, warning=True))
    if checker.accessibility:
        from varn_folivo.word.accessibility import template_findings

        checker.accessible(template_findings(template))
    for source in template.sources:
        for place in source.places:
            if lone_table_tag_without_p(place.text):
                checker.findings.append(
                    Finding(f"{path.name} {place}", "the table tag has no p: it is placed as {{p ...}}, standing alone")
                )
    for source in template.sources:
        tree = checker.part(
            source.source,
            functools.partial(template.where, source),
            source.kind,
            known=(LITERAL, LINK_CALL),
            syntax=functools.partial(template.syntax_problem, source),
        )
        for node in tree.find_all(_INCLUDES) if tree is not None else ():
            where = template.where(source, node.lineno)
            checker.findings.append(Finding(where, STANDS_ALONE, problem=True))


def check_template(
    template: Path,
    recipes: Any,
    params: Optional[Mapping[str, Any]] = None,
    captions: bool = False,
    accessibility: bool = False,
) -> List[Finding]:
    """The report for `template` against the registry `recipes` (and the declared `params`),
    for a render that captions charts with a title when `captions` is true; with
    `accessibility`, what a screen reader would miss too (``varn_folivo.accessibility``)."""
    from varn_folivo.errors import TemplateError
    from varn_folivo.word.file_kinds import is_word_template

    checker = _Checker(recipes, params, captions, accessibility)
    checker.findings += [Finding("recipes", problem, problem=True) for problem in registry_problems(recipes)]
    try:
        if is_word_template(template.name):
            _word(template, checker)
        else:
            _markdown(template, checker)
    except TemplateError as error:
        checker.findings.append(Finding(template.name, str(error), problem=True))
    checker.settle_references()
    return checker.findings


def check_params(
    declared: Mapping[str, Any], recipes: Any, given: Sequence[Tuple[str, Mapping[str, Any]]]
) -> List[Finding]:
    """The parameter problems a render would meet, without running a recipe.

    `declared` are the recipes file's declarations (``params.declare``),
    `given` each set of values with where it comes from ("params",
    "rows.csv row 3"): unknown parameters, declared ones without default
    that are not given, values that do not convert, and ``param(name)``
    keyword values that name no declared parameter.
    """
    from varn_folivo.params import problems, registry_params

    findings = []
    for recipe, keyword, marker in registry_params(recipes):
        if marker.name not in declared:
            hint = _nearest(marker.name, list(declared))
            text = f"recipe {recipe!r} keyword {keyword!r}: {marker!r} is not a declared parameter{hint}"
            findings.append(Finding("recipes", text, problem=True))
    for where, values in given:
        findings += [Finding(where, problem, problem=True) for _, problem in problems(declared, values)]
    return findings
