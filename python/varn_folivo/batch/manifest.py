"""The manifest: one JSON line per row, written as each row's documents finish.

    {"row": 3, "params": {"client": "Acme", "month": "2024-01"}, "output": "out/Acme-2024-01.md",
     "status": "ok", "seconds": 1.52, "error": null, "sha256": "9f2c...",
     "files": {"Acme-2024-01_files/trend-1.png": "77ab..."},
     "also": {"out/Acme-2024-01.html": {"sha256": "c01d...", "files": {}}},
     "written": ["out/Acme-2024-01.md", "out/Acme-2024-01.html"],
     "template": "report.md.j2", "template_sha256": "51d0...",
     "templates": {"report.md.j2": "51d0...", "parts/intro.md": "0c4e..."},
     "recipes": "recipes.py", "recipes_sha256": "e3b0...", "varn_folivo": "0.1.0",
     "options": {"table_style": null, "number_format": {"thousands": false, "locale": null}, "captions": false,
                 ..., "meta": {"title": "Acme: January 2024", ..., "date": "2024-01-01T00:00:00+00:00"}}}

"output", "sha256" and "files" are the document --output names; "also" the
row's other formats (--also), each with its sha256 and files; "written"
those this line's render wrote (with --resume, perhaps only some: the
others are as an earlier line says, and were found so). A row that failed
has "status": "failed", its one-line error, and no sha256. "files" are the
files a document links (a Markdown document's charts), by their path from
the document's folder; "templates" every template its render loaded
(however the name it loaded it by was made), by its name from the
template's folder; "warnings" what its render warned of. ``--resume`` reads
the manifest back and decides each output on its own: it is done when its
last line says it was written with the same parameters, from the same
template, recipes file and version, with the same options (``options.RenderOptions``
as a whole: those that change an output, the row's own --meta and --date
filled in), every template that render loaded is
still as it was, and the output and every file it links are still as
written (by sha256); outputs are compared resolved (``../out/a.md`` and
``/abs/out/a.md`` are one). A row renders the outputs that are not done,
and its new line is added. Without ``--resume`` the manifest starts afresh,
unless the batch takes some rows only (``--only``, ``--rows-range``): the
other rows' lines then stay as they are.

The manifest is written as a file of the batch's own: one that is a link
(to a file elsewhere, say) or has other names (hard links) is refused, never
written through.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import json
import os
import stat
from dataclasses import dataclass, replace
from pathlib import Path
from typing import IO, Any, Dict, Iterator, Mapping, Optional, Tuple

from varn_folivo.errors import OutputError
from varn_folivo.metadata import DocumentMeta
from varn_folivo.options import RenderOptions

#: The manifest's name, beside the outputs, unless --manifest names another.
DEFAULT_NAME = "manifest.jsonl"
NOT_ITS_OWN = (
    "the manifest {path} is {kind}: the batch writes its manifest only as a file of its own, "
    "never through a link; remove it or choose another --manifest"
)


def file_sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


#: What a row's line says its document was made from, besides its parameters and the
#: templates it loaded (``MadeFrom.of_row``).
MADE_FROM = ("template_sha256", "recipes_sha256", "varn_folivo", "options")
_CHANGED = {
    "template_sha256": "the template changed since",
    "recipes_sha256": "the recipes file changed since",
    "varn_folivo": "another version of varn_folivo wrote it",
    "options": "the options changed since",
}


@dataclass(frozen=True)
class MadeFrom:
    """What every document of a batch is made from besides its row: the template and those it
    names, the recipes file, this version, and the options every row is rendered with."""

    template_sha256: str
    #: Each template the template names, by its name from the template's folder, with its sha256.
    templates: Dict[str, str]
    recipes_sha256: str
    version: str
    options: RenderOptions

    def of_row(self, meta: Optional[DocumentMeta] = None) -> Dict[str, Any]:
        """What a row's line says of it: the options whole, with what the row's documents say
        about themselves (its --meta and --date filled in, its date fixed) in them."""
        options = self.options if meta is None else replace(self.options, meta=meta)
        return {
            "template_sha256": self.template_sha256,
            "templates": self.templates,
            "recipes_sha256": self.recipes_sha256,
            "varn_folivo": self.version,
            # Those that change no output (the PDF's time limit) are left out: they never render a row again.
            "options": options.output_changing(),
        }


def _same_output(path: Any) -> str:
    return str(Path(path).resolve())


def _outputs_of(record: Mapping[str, Any]) -> Iterator[Tuple[str, Dict[str, Any]]]:
    """Each output a line lists, with what it says of it: its sha256 and the files it links."""
    if isinstance(record.get("output"), str):
        yield record["output"], {"sha256": record.get("sha256"), "files": record.get("files")}
    also = record.get("also")
    for output, written in also.items() if isinstance(also, dict) else ():
        if isinstance(written, dict):
            yield output, written


class Manifest:
    """The manifest file of one batch, open for adding lines."""

    def __init__(self, path: Path, resume: bool, keep: bool = False, templates: Optional[Path] = None) -> None:
        """`keep`: the lines already there stay (a batch of some rows only), as with `resume`;
        `templates`: the folder the names of the templates a row loaded are taken from."""
        self.path = path
        #: Each output's last line in the manifest as it was (read with --resume), by resolved
        #: path, with what that line says of the output.
        self.previous: Dict[str, Tuple[Dict[str, Any], Dict[str, Any]]] = self._read() if resume else {}
        self._stream: Optional[IO[bytes]] = None
        self._size = 0
        self._keep = resume or keep
        self._templates = templates if templates is not None else Path(".")
        #: The sha256 of each template read so far (None: unreadable): the same for every row.
        self._digests: Dict[str, Optional[str]] = {}

    def _read(self) -> Dict[str, Tuple[Dict[str, Any], Dict[str, Any]]]:
        previous: Dict[str, Tuple[Dict[str, Any], Dict[str, Any]]] = {}
        try:
            with open(self.path, encoding="utf-8") as stream:
                for line in stream:
                    try:
                        record = json.loads(line)
                    except ValueError:
                        continue  # a line cut short when a batch was killed
                    if isinstance(record, dict):
                        for output, written in _outputs_of(record):
                            previous[_same_output(output)] = (record, written)
        except FileNotFoundError:
            pass
        except OSError as error:
            raise OutputError(f"cannot read the manifest {self.path}: {error.strerror or error}") from None
        return previous

    def done(self, output: Path, params: Mapping[str, Any], made: Mapping[str, Any]) -> bool:
        """Whether `output` was written before with these parameters and from what `made`
        says (``MADE_FROM``), and it and every file it links are still there as written."""
        return self.changed(output, params, made) is None

    def changed(self, output: Path, params: Mapping[str, Any], made: Mapping[str, Any]) -> Optional[str]:
        """Why `output` must be rendered again, in a few words; None when ``done``."""
        record, written = self.previous.get(_same_output(output), ({}, {}))
        if not record:
            return "not in the manifest"
        if record.get("status") != "ok":
            return "it failed last time"
        if record.get("params") != params:
            return "its parameters changed"
        for name in MADE_FROM:
            if record.get(name) != made.get(name):
                return _CHANGED[name]
        files, templates = written.get("files"), record.get("templates")
        if not isinstance(files, dict) or not isinstance(templates, dict):
            return "its manifest line is not one this version wrote"
        if not all(self._template_sha256(str(name)) == digest for name, digest in templates.items()):
            return "a template it loaded changed since"
        try:
            if file_sha256(output) != written.get("sha256"):
                return "the document changed since"
            if not all(file_sha256(output.parent / name) == digest for name, digest in files.items()):
                return "a file it links changed since"
        except OSError:
            return "the document or a file it links is gone"
        return None

    def written(self, output: Path) -> Dict[str, Any]:
        """What the last line of `output` says of it: its sha256 and the files it links."""
        return dict(self.previous.get(_same_output(output), ({}, {}))[1])

    def _template_sha256(self, name: str) -> Optional[str]:
        if name not in self._digests:
            try:
                self._digests[name] = file_sha256(self._templates / name)
            except OSError:
                self._digests[name] = None
        return self._digests[name]

    def open(self) -> None:
        for folder in (self.path.parent, *self.path.parent.parents):
            if folder.is_dir():
                break
            if folder.exists():
                raise OutputError(f"cannot write the manifest {self.path}: {folder} is a file, not a folder")
        try:
            self.path.parent.mkdir(parents=True, exist_ok=True)
            # Never through a link: one planted in the outputs' folder would have the batch
            # truncate, or add to, a file elsewhere.
            descriptor = os.open(
                self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666
            )
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise OutputError(NOT_ITS_OWN.format(path=self.path, kind="a link")) from None
            raise OutputError(f"cannot write the manifest {self.path}: {error.strerror or error}") from None
        try:
            status = os.fstat(descriptor)
            if stat.S_ISREG(status.st_mode) and status.st_nlink > 1:
                raise OutputError(NOT_ITS_OWN.format(path=self.path, kind="a file with other names (hard links)"))
            if not self._keep and stat.S_ISREG(status.st_mode):
                os.ftruncate(descriptor, 0)
            self._size = os.fstat(descriptor).st_size
            # Unbuffered: each line reaches the file whole, or is taken back.
            self._stream = os.fdopen(descriptor, "ab", buffering=0)
        except OutputError:
            os.close(descriptor)
            raise
        except OSError as error:
            os.close(descriptor)
            raise OutputError(f"cannot write the manifest {self.path}: {error.strerror or error}") from None
        except BaseException:
            os.close(descriptor)
            raise

    def add(self, record: Mapping[str, Any]) -> None:
        """Adds one row's line, at once on disk: the manifest says what is written, as it is written."""
        assert self._stream is not None, "open() the manifest first"
        try:
            line = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
        except UnicodeEncodeError:
            # Text that is no UTF-8 (a lone surrogate in a row or an error) is written as JSON's escapes.
            line = (json.dumps(record) + "\n").encode("ascii")
        left = memoryview(line)
        try:
            while left:
                left = left[self._stream.write(left) or 0 :]
            os.fsync(self._stream.fileno())
        except OSError as error:  # a full disk, a quota, a folder gone
            with contextlib.suppress(OSError):
                os.ftruncate(self._stream.fileno(), self._size)  # no line cut short
            raise OutputError(f"cannot write the manifest {self.path}: {error.strerror or error}") from None
        self._size += len(line)

    def close(self) -> None:
        stream, self._stream = self._stream, None
        if stream is not None:
            try:
                stream.close()
            except OSError:
                pass  # what could not be written was reported as it failed
