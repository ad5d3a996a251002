"""The templates a render loads, recorded as Jinja2 loads them.

A template may include, import or extend another by a name it makes while it
renders (``{% include params.part %}``, ``{% include "part" ~ ".md" %}``):
no reading of its text finds those. So the render's own Jinja2 environment
notes each template it hands out, with the sha256 of the text it was compiled
from, and that is what a render compares with its outputs and a batch records
for ``--resume``::

    with recording() as loaded:
        opened.render(...)
    loaded.templates   # {'report.md.j2': '51d0...', 'parts/intro.md': '0c4e...'}

Recordings nest (a batch worker records around a render that records for
itself); each is the render's own, held in a context variable, never in the
environment, which every render of a template shares.
"""

from __future__ import annotations

import contextlib
import contextvars
import hashlib
from typing import Any, Dict, Iterable, Iterator, MutableMapping, Optional, Union

import jinja2

_CURRENT: contextvars.ContextVar[Optional["LoadedTemplates"]] = contextvars.ContextVar(
    "varn_folivo_loaded_templates", default=None
)


class LoadedTemplates:
    """The templates one render loaded: their loader names, each with the sha256 of its text."""

    def __init__(self, outer: Optional["LoadedTemplates"]) -> None:
        self.templates: Dict[str, str] = {}
        self._outer = outer

    def note(self, name: str, digest: str) -> None:
        record: Optional[LoadedTemplates] = self
        while record is not None:
            record.templates.setdefault(name, digest)
            record = record._outer


@contextlib.contextmanager
def recording() -> Iterator[LoadedTemplates]:
    """What the templates rendered in the body load, from here on."""
    loaded = LoadedTemplates(_CURRENT.get())
    token = _CURRENT.set(loaded)
    try:
        yield loaded
    finally:
        _CURRENT.reset(token)


def note(environment: jinja2.Environment, template: jinja2.Template) -> None:
    """Records `template` in the recordings under way, if any."""
    record = _CURRENT.get()
    if record is None or template.name is None:
        return
    digests = getattr(environment.loader, "digests", {})
    record.note(template.name, digests.get(template.filename or "", ""))


class RecordingLoader(jinja2.FileSystemLoader):
    """A FileSystemLoader that keeps the sha256 of each template's text as it reads it
    (again when the file changed and Jinja2 reloads it)."""

    def __init__(self, searchpath: str) -> None:
        super().__init__(searchpath)
        #: By the file's path as the loader gives it (``Template.filename``).
        self.digests: Dict[str, str] = {}

    def get_source(self, environment: jinja2.Environment, template: str) -> Any:
        source, filename, uptodate = super().get_source(environment, template)
        # The loader decoded the file as UTF-8: encoded again, these are the file's bytes.
        self.digests[filename] = hashlib.sha256(source.encode("utf-8")).hexdigest()
        return source, filename, uptodate


class RecordingEnvironment(jinja2.Environment):
    """An environment that notes each template it hands out: ``{% include %}``,
    ``{% import %}`` and ``{% extends %}`` all come through these two methods."""

    def get_template(
        self,
        name: Union[str, jinja2.Template],
        parent: Optional[str] = None,
        globals: Optional[MutableMapping[str, Any]] = None,
    ) -> jinja2.Template:
        template = super().get_template(name, parent, globals)
        note(self, template)
        return template

    def select_template(
        self,
        names: Iterable[Union[str, jinja2.Template]],
        parent: Optional[str] = None,
        globals: Optional[MutableMapping[str, Any]] = None,
    ) -> jinja2.Template:
        template = super().select_template(names, parent, globals)
        note(self, template)
        return template
