"""Writing a render's files so that a failed render leaves nothing behind.

- The document is written to a temporary file beside it and renamed into place;
  the other formats of the same render too, all of them or none.
- Charts are saved into a staging folder while the template renders; only
  when the document is written do they reach their place: the folder the
  user named (never cleaned, only added to), or by default, for Markdown, the
  document's own folder ``<output stem>_files/``, replaced as a whole so that
  it holds exactly the images the document links. Word documents embed their
  charts, so by default the staging folder is simply removed.
- A folder is replaced as a whole only when a render made it: each carries a
  marker file (``MARKER``); one without it is refused, never deleted. In a
  folder the user named, a record (``RECORD``) lists the files renders wrote
  there, with their sha256: only those are replaced, a user's file of the
  same name is refused.
- Folders created for the output are removed again when the render fails.

::

    with OutputFiles(Path("out/report.md"), markdown=True, images_dir=None) as files:
        files.charts          # where the store saves charts now
        files.published       # where the document's links point: out/report_files
        files.commit(write)   # the document and its images, or nothing

    with OutputFiles(Path("out/report.docx"), False, None, others=[Path("out/report.pdf")]) as files:
        files.commit(write_docx, others={Path("out/report.pdf"): write_pdf})   # both, or neither
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import secrets
import shutil
import tempfile
from pathlib import Path
from types import TracebackType
from typing import IO, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Type

from varn_folivo import leftovers
from varn_folivo.errors import OutputError

#: Writes a rendered document to a binary stream.
Writer = Callable[[IO[bytes]], object]
#: The file that marks a document's own images folder as made by a render.
MARKER = ".varn_folivo"
#: The record, in a folder the user named for images, of the files renders wrote there.
RECORD = ".varn_folivo-images"


def links_images(output: Path, markdown: bool) -> bool:
    """Whether `output`, of a Markdown template when `markdown`, links its images in a
    folder beside it: a Markdown document does, an HTML page embeds them."""
    return markdown and output.suffix.lower() != ".html"


def default_images_folder(output: Path) -> Path:
    """``report_files`` beside ``report.md``: the folder a Markdown document's images live in."""
    return output.with_name(f"{output.stem}_files")


def foreign_folder(folder: Path, output: Path) -> Optional[str]:
    """Why the images folder `folder` of `output` may not be replaced (a render did not
    make it: no marker, or a link), as one line; None when it may."""
    if not os.path.lexists(folder):
        return None
    if folder.is_symlink() or not folder.is_dir():
        kind = "a link" if folder.is_symlink() else "a file, not a folder"
    elif (folder / MARKER).is_file() and not (folder / MARKER).is_symlink():
        return None
    else:
        try:
            if not any(folder.iterdir()):
                return None  # empty: nothing to lose
        except OSError:
            pass
        kind = "a folder no render made"
    return (
        f"the images folder {folder} of {output} is {kind}: a render replaces that folder as a whole, "
        "so move it away or choose another output path"
    )


def _make_folders(folder: Path) -> List[Path]:
    """Creates `folder` and its missing parents; returns those it created, outermost first."""
    missing: List[Path] = []
    for candidate in (folder, *folder.parents):
        if candidate.is_dir():
            break
        if candidate.exists():
            raise OutputError(f"cannot write into {candidate}: it is a file, not a folder")
        missing.append(candidate)
    created: List[Path] = []
    for candidate in reversed(missing):
        try:
            candidate.mkdir()
        except FileExistsError:
            continue
        except OSError as error:
            _remove_folders(created)
            raise OutputError(f"cannot create folder {candidate}: {error.strerror or error}", error.errno) from error
        leftovers.made(candidate, leftovers.FOLDER)
        created.append(candidate)
    return created


def _remove_folders(created: List[Path]) -> None:
    for folder in reversed(created):
        try:
            folder.rmdir()
        except OSError:
            pass
        leftovers.gone(folder)


def _keep_folders(created: List[Path]) -> None:
    """Folders made for a render that succeeded: they stay."""
    for folder in created:
        leftovers.gone(folder)


def _current_umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


class OutputFiles:
    """The files of one render: its document, its charts and the folders they need."""

    def __init__(self, output: Path, markdown: bool, images_dir: Optional[Path], others: Sequence[Path] = ()) -> None:
        self.output = output
        #: The other documents of the same render (its other formats), which link no images.
        self.others = list(others)
        self.images_dir = images_dir
        #: Where the document's image links point (Markdown), or None.
        self.published: Optional[Path] = None
        if markdown:
            self.published = images_dir if images_dir is not None else default_images_folder(output)
        self._replace_published = markdown and images_dir is None
        self._created: List[Path] = []
        self._staging: Optional[Path] = None

    @property
    def charts(self) -> Path:
        """The folder the store saves charts into while the template renders."""
        assert self._staging is not None, "use OutputFiles as a context manager"
        return self._staging

    def __enter__(self) -> "OutputFiles":
        if self._replace_published and self.output.parent.is_dir():
            assert self.published is not None
            # Under the lock renders publish under: never while one replaces the folder.
            try:
                with _folder_locked(self.output.parent):
                    refused = foreign_folder(self.published, self.output)
            except OSError as error:
                raise OutputError(
                    f"cannot write into {self.output.parent}: {error.strerror or error}", error.errno
                ) from error
            if refused:
                raise OutputError(refused)
        self._created = []
        try:
            for document in (self.output, *self.others):
                self._created += _make_folders(document.parent)
                # A folder that cannot be written is known before any recipe runs.
                descriptor, probe = tempfile.mkstemp(dir=document.parent, prefix=f".{document.name}.", suffix=".probe")
                os.close(descriptor)
                os.unlink(probe)
            # Beside the output when the folder replaces the document's own,
            # so that it can be renamed into place; elsewhere a temporary one.
            beside = self.output.parent if self._replace_published else None
            self._staging = Path(tempfile.mkdtemp(prefix=f".{self.output.stem}_charts.", dir=beside))
            leftovers.made(self._staging, leftovers.TREE)
        except OutputError:
            _remove_folders(self._created)
            raise
        except OSError as error:
            _remove_folders(self._created)
            folder = Path(error.filename).parent if error.filename else self.output.parent
            raise OutputError(f"cannot write into {folder}: {error.strerror or error}", error.errno) from error
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if self._staging is not None:
            shutil.rmtree(self._staging, ignore_errors=True)
            leftovers.gone(self._staging)
        if kind is not None:
            _remove_folders(self._created)
        else:
            _keep_folders(self._created)

    def commit(
        self,
        write: Writer,
        chart_names: Optional[Mapping[str, str]] = None,
        others: Optional[Mapping[Path, Writer]] = None,
    ) -> None:
        """Writes the document (and `others`, each other document's writer) and puts its charts
        in place, or nothing at all.

        `chart_names` gives the name each chart file is published under (by
        the name it was saved under); a chart not in it keeps its name. Every
        document is written to its temporary file before any takes its place.
        On any failure nothing new stays: the temporary documents are removed,
        those already in place are taken back, the charts too, and earlier
        documents at the output paths (with the images folder) are left as
        they were. Renders into the same folders publish one after the other,
        so each document stays whole with its images.
        """
        writers = [(self.output, write), *((document, (others or {})[document]) for document in self.others)]
        temporaries: Dict[Path, Path] = {}
        current = self.output
        try:
            for current, writer in writers:
                temporaries[current] = self._write_temporary(current, writer)
            current = self.output
            folders = sorted({document.parent.resolve() for document in temporaries})
            with contextlib.ExitStack() as locks:
                for folder in folders:
                    locks.enter_context(_folder_locked(folder))
                with self._charts_published(chart_names or {}):
                    _all_in_place(temporaries)
        except BaseException as error:
            for temporary in temporaries.values():
                _unlink_quietly(temporary)
            if isinstance(error, OSError) and not isinstance(error, OutputError):
                raise OutputError(f"cannot write {current}: {error.strerror or error}", error.errno) from error
            raise

    def _write_temporary(self, output: Path, write: Writer) -> Path:
        try:
            descriptor, name = tempfile.mkstemp(dir=output.parent, prefix=f".{output.name}.", suffix=".part")
        except OSError as error:
            raise OutputError(f"cannot write {output}: {error.strerror or error}", error.errno) from error
        temporary = Path(name)
        leftovers.made(temporary, leftovers.FILE)
        try:
            with os.fdopen(descriptor, "wb") as stream:
                write(stream)
                stream.flush()
                os.fsync(stream.fileno())
            os.chmod(temporary, 0o666 & ~_current_umask())
        except BaseException:
            _unlink_quietly(temporary)
            raise
        return temporary

    @contextlib.contextmanager
    def _charts_published(self, names: Mapping[str, str]) -> Iterator[None]:
        """Puts the charts in place for the body, and takes them back if it fails."""
        charts = [chart for chart in sorted(self.charts.iterdir()) if chart.name != MARKER]
        for chart in charts:
            if names.get(chart.name, chart.name) != chart.name:
                os.replace(chart, chart.with_name(names[chart.name]))
        charts = [chart for chart in sorted(self.charts.iterdir()) if chart.name != MARKER]
        if self._replace_published:
            assert self.published is not None
            refused = foreign_folder(self.published, self.output)  # again, now that the folder is ours to lock
            if refused:
                raise OutputError(refused)
            if charts:
                (self.charts / MARKER).write_text(
                    f"Made by varn_folivo: each render of {self.output.name} replaces this folder as a whole.\n"
                )
            with _folder_replaced(self.published, self.charts if charts else None):
                yield
        elif self.images_dir is not None and charts:
            with _charts_added(self.images_dir, charts):
                yield
        else:
            yield


def _all_in_place(documents: Mapping[Path, Path]) -> None:
    """Renames each temporary file (by its document) into place: all of them, or, on a
    failure, none (the documents already moved are taken back, earlier ones restored)."""
    done: List[tuple[Path, Optional[Path]]] = []
    try:
        for document, temporary in documents.items():
            kept: Optional[Path] = None
            if os.path.lexists(document) and not document.is_dir():
                kept = document.with_name(f".{document.name}.{secrets.token_hex(6)}.old")
                try:
                    # A second name for the earlier document: it stays in place until replaced.
                    os.link(document, kept, follow_symlinks=False)
                except OSError:
                    os.replace(document, kept)  # a filesystem without hard links
                leftovers.made(kept, leftovers.FILE)
            done.append((document, kept))
            os.replace(temporary, document)
            leftovers.gone(temporary)
    except BaseException:
        for document, kept in reversed(done):
            if kept is not None:
                os.replace(kept, document)
                leftovers.gone(kept)
            else:
                _unlink_quietly(document)
        raise
    for _, kept in done:
        if kept is not None:
            _unlink_quietly(kept)


@contextlib.contextmanager
def _charts_added(folder: Path, charts: List[Path]) -> Iterator[None]:
    """Adds `charts` to a folder the user named, for the body; takes them back if it fails.

    A file of the same name is replaced only when the record says a render
    wrote it, as it is now; any other is refused before anything moves.
    """
    created = _make_folders(folder)
    record = _read_record(folder)
    for chart in charts:
        target = folder / chart.name
        ours = chart.name in record and not target.is_symlink() and record[chart.name] == _sha256_or_none(target)
        if os.path.lexists(target) and not ours:
            _remove_folders(created)
            raise OutputError(
                f"the images folder {folder} holds {chart.name}, which no render wrote: "
                "move it away or choose another images folder"
            )
    # Our own earlier files of the same names are kept aside until the document is in place.
    moved: List[Path] = []
    kept = Path(tempfile.mkdtemp(prefix=".replaced.", dir=folder))
    leftovers.made(kept, leftovers.TREE)
    old_record = (folder / RECORD).read_bytes() if (folder / RECORD).is_file() else None
    try:
        for chart in charts:
            target = folder / chart.name
            digest = _sha256_or_none(chart)
            if os.path.lexists(target):
                os.replace(target, kept / chart.name)
            shutil.move(str(chart), str(target))
            moved.append(target)
            record[chart.name] = digest or ""
        _write_record(folder, record)
        yield
    except BaseException:
        for target in moved:
            _unlink_quietly(target)
        for old in kept.iterdir():
            os.replace(old, folder / old.name)
        shutil.rmtree(kept, ignore_errors=True)
        leftovers.gone(kept)
        if old_record is None:
            _unlink_quietly(folder / RECORD)
        else:
            _replace_bytes(folder / RECORD, old_record)
        _remove_folders(created)
        raise
    shutil.rmtree(kept, ignore_errors=True)
    leftovers.gone(kept)
    _keep_folders(created)


def _sha256_or_none(path: Path) -> Optional[str]:
    try:
        return hashlib.sha256(path.read_bytes()).hexdigest()
    except OSError:
        return None


def _read_record(folder: Path) -> Dict[str, str]:
    """The record's files by name, with their sha256 ("<sha256>  <name>" a line); empty when unreadable."""
    record: Dict[str, str] = {}
    try:
        text = (folder / RECORD).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return record
    for line in text.splitlines():
        digest, _, name = line.partition("  ")
        if len(digest) == 64 and name:
            record[name] = digest
    return record


def _write_record(folder: Path, record: Mapping[str, str]) -> None:
    lines = "".join(f"{digest}  {name}\n" for name, digest in sorted(record.items()) if (folder / name).is_file())
    _replace_bytes(folder / RECORD, lines.encode("utf-8"))


def _replace_bytes(path: Path, data: bytes) -> None:
    descriptor, name = tempfile.mkstemp(dir=path.parent, prefix=f"{path.name}.", suffix=".part")
    leftovers.made(Path(name), leftovers.FILE)
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data)
        os.chmod(name, 0o666 & ~_current_umask())
        os.replace(name, path)
        leftovers.gone(Path(name))
    except BaseException:
        _unlink_quietly(Path(name))
        raise


@contextlib.contextmanager
def _folder_replaced(folder: Path, replacement: Optional[Path]) -> Iterator[None]:
    """`folder` becomes `replacement` (None: no folder) for the body; kept if the body succeeds."""
    if folder.exists() and not folder.is_dir():
        raise OutputError(f"cannot write images into {folder}: it is a file, not a folder")
    old = None
    if folder.exists():
        old = Path(tempfile.mkdtemp(prefix=f".{folder.name}.old.", dir=folder.parent))
        os.replace(folder, old / folder.name)
    try:
        if replacement is not None:
            os.chmod(replacement, 0o777 & ~_current_umask())
            os.replace(replacement, folder)
        yield
    except BaseException:
        if replacement is not None and folder.exists():
            shutil.rmtree(folder, ignore_errors=True)
        if old is not None:
            os.replace(old / folder.name, folder)
            old.rmdir()
        raise
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


@contextlib.contextmanager
def _folder_locked(folder: Path) -> Iterator[None]:
    """Holds an exclusive lock on `folder` (itself, so no lock file is left behind)."""
    descriptor = os.open(folder, os.O_RDONLY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)  # closing releases the lock


def _unlink_quietly(path: Path) -> None:
    try:
        path.unlink()
    except OSError:
        pass
    leftovers.gone(path)
