"""Inputs are never outputs: what a run reads, compared with what it may write, before anything is written.

    reads = Inputs([Input("the template", Path("notes_files/notes.md.j2"))])
    reads.refuse(render_writes(Path("notes.md"), markdown=True, images_dir=None))
    # OutputError: the images folder notes_files of notes.md holds the template notes_files/notes.md.j2: ...

Paths are compared resolved (``./a``, ``../x/a`` and a symlink to ``a`` are
one file) and by identity (st_dev, st_ino: a hard link is the same file). A
folder replaced as a whole (a Markdown document's ``<stem>_files/``) clashes
with every input inside it too. A template's includes, imports and
``extends`` count here when their names are written in it; one whose name
is made while the template renders is known once it has rendered
(``template_loads``), and compared then, before anything is written.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, List, Optional, Set, Tuple

from varn_folivo.errors import OutputError
from varn_folivo.output_files import default_images_folder

#: What to do when an output would be an input.
_OTHER_OUTPUT = "choose another output path"


@dataclass(frozen=True)
class Input:
    """A file or folder a run reads: ``Input("the recipes file", Path("recipes.py"))``."""

    label: str
    path: Path
    owner: str = ""  # whose input it is: " of recipe 'sales'"

    def __str__(self) -> str:
        return f"{self.label} {self.path}{self.owner}"


@dataclass(frozen=True)
class Write:
    """A file or folder a run may write or replace, described for the user."""

    label: str  # "output out/a.md", "the images folder out/a_files of out/a.md"
    path: Path
    remedy: str = _OTHER_OUTPUT
    whole: bool = False  # replaced as a whole: every input inside it clashes too


def _identity(path: Path) -> Optional[Tuple[int, int]]:
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status.st_dev, status.st_ino


class Inputs:
    """The inputs of one run, resolved once, to compare with each output."""

    def __init__(self, inputs: Iterable[Input]) -> None:
        self._items: List[Tuple[Input, Path, Optional[Tuple[int, int]], Set[Tuple[int, int]]]] = []
        for item in inputs:
            resolved = item.path.resolve()
            holders = {identity for identity in map(_identity, resolved.parents) if identity is not None}
            self._items.append((item, resolved, _identity(item.path), holders))

    def clash(self, writes: Iterable[Write], remedy: Optional[str] = None) -> Optional[str]:
        """The first write that is (or, replaced as a whole, holds) an input, as one line
        ending in `remedy` (by default the write's own); or None."""
        for write in writes:
            said = remedy or write.remedy
            target = write.path.resolve()
            identity = _identity(write.path)
            for item, resolved, item_identity, holders in self._items:
                if resolved == target or (identity is not None and identity == item_identity):
                    return f"{write.label} is {item}: {said}"
                if write.whole and (target in resolved.parents or (identity is not None and identity in holders)):
                    return f"{write.label} holds {item}, and a render replaces it as a whole: {said}"
        return None

    def refuse(self, writes: Iterable[Write]) -> None:
        """OutputError naming both when a write clashes with an input."""
        said = self.clash(writes)
        if said is not None:
            raise OutputError(said)


def render_writes(output: Path, markdown: bool, images_dir: Optional[Path]) -> List[Write]:
    """What one render may write: the document, and its images folder."""
    writes = [Write(f"output {output}", output)]
    if images_dir is not None:
        writes.append(Write(f"the images folder {images_dir}", images_dir, "choose another images folder"))
    elif markdown:
        folder = default_images_folder(output)
        writes.append(Write(f"the images folder {folder} of {output}", folder, whole=True))
    return writes


def template_files(template: Path) -> List[Tuple[str, Path]]:
    """The template and every template it includes, imports or extends by a name written
    in it, once each: (the name its loader knows it by, its path)."""
    from varn_folivo.word.file_kinds import is_word_template

    if is_word_template(template.name):
        return [(template.name, template)]  # a Word template includes none
    import jinja2
    from jinja2 import meta

    loader = jinja2.FileSystemLoader(str(template.resolve().parent))
    environment = jinja2.Environment(loader=loader)
    found: List[Tuple[str, Path]] = []
    waiting = [template.name]
    seen = set(waiting)
    while waiting:
        name = waiting.pop(0)
        try:
            source = loader.get_source(environment, name)[0]
        except (jinja2.TemplateNotFound, OSError, UnicodeDecodeError):
            continue  # the render says what is missing, at its line
        found.append((name, template.parent / name))
        try:
            others = list(meta.find_referenced_templates(environment.parse(source)))
        except jinja2.TemplateSyntaxError:
            continue
        for other in others:
            if isinstance(other, str) and other not in seen:
                seen.add(other)
                waiting.append(other)
    return found


def template_inputs(files: List[Tuple[str, Path]]) -> List[Input]:
    """The template (first of ``template_files``) and those it uses, as inputs."""
    return [Input("the template" if i == 0 else "the included template", path) for i, (_, path) in enumerate(files)]


def recipe_inputs(recipes: Any) -> List[Input]:
    """The files cacheable recipes declare (``cacheable(inputs=...)``), filled in from their
    keyword values (parameters already in place); those that cannot be filled in are left
    for the cache to name."""
    from varn_folivo.cache import cached_as

    found: List[Input] = []
    if not isinstance(recipes, Mapping):
        return found
    for name, entry in recipes.items():
        if not isinstance(entry, (list, tuple)) or len(entry) < 2:
            continue
        rule = cached_as(entry[0])
        keywords = entry[1] if isinstance(entry[1], Mapping) else {}
        for pattern in rule.inputs if rule is not None else ():
            try:
                path = Path(pattern.format_map(keywords))
            except (KeyError, IndexError, ValueError, AttributeError, TypeError):
                continue
            found.append(Input("the input", path, f" of recipe {name!r}"))
    return found
