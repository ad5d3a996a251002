"""PDF documents: Word documents converted by LibreOffice.

    varn-folivo examples/report.docx out/report.pdf --recipes examples/recipes.py

::

    with PdfConverter(timeout=60) as converter:       # LibreOffice starts on first use
        converter.convert("a.docx", "out/a.pdf")
        converter.convert("b.docx", "out/b.pdf")      # the same LibreOffice
    PdfConverter(options=PdfOptions("a2b", lang="en-GB"))   # PDF/A-2b

Both ways to LibreOffice export with the same settings (``options``):
tagged, titled, as PDF/UA or PDF/A when asked; each PDF is then finished
(``finish``): the same bytes for the same document, its claims checked.

One converter owns one LibreOffice, running headless in a process group of
its own, with a user profile of its own in the converter's temporary folder
(so that converters never collide and a desktop LibreOffice of the user is
left alone). Documents are converted one after another, each loaded afresh
from a copy in that folder; the indexes of each (tables of contents, lists
of figures and tables) are updated, with page numbers, on the way. This
takes a Python that can import LibreOffice's `uno` module; without one,
each document is converted by a LibreOffice of its own (`soffice
--convert-to pdf`) and its indexes are left as the document has them.

Each document has a time limit. When a document exceeds it, or fails, or
the converter is interrupted (Ctrl-C) or closed, LibreOffice and every
process it started are ended; closing also removes the temporary folder.
A converter serves one thread of one process.
"""

from __future__ import annotations

import functools
import hashlib
import json
import math
import os
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import weakref
from datetime import datetime
from pathlib import Path
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple, Type, Union

from varn_folivo.errors import OutputError, RenderError
from varn_folivo.pdf.options import CONVERSION_TIMEOUT, DEFAULT_STANDARD, PdfOptions

if TYPE_CHECKING:
    from varn_folivo.options import RenderOptions

#: Seconds LibreOffice gets to end after SIGTERM before it gets SIGKILL.
KILL_GRACE = 2.0

INSTALL_HINT = "install it, e.g. with `apt-get install libreoffice-writer`"
MISSING = f"PDF output needs LibreOffice (soffice) on PATH: {INSTALL_HINT}"
TIMED_OUT = "LibreOffice did not convert {name} to PDF within {timeout:g} s"
FAILED = "LibreOffice could not convert {name} to PDF: {reason}"
BAD_TIMEOUT = "the PDF time limit must be a positive number of seconds, not {timeout!r}"

PathLike = Union[str, "os.PathLike[str]"]
#: Writes a Word document to a binary stream.
DocxWriter = Callable[[IO[bytes]], object]

BRIDGE_SCRIPT = Path(__file__).with_name("uno_bridge.py")


def libreoffice() -> str:
    """The LibreOffice program on PATH; OutputError when there is none."""
    program = shutil.which("soffice") or shutil.which("libreoffice")
    if program is None:
        raise OutputError(MISSING)
    return program


def check_timeout(timeout: float) -> float:
    """`timeout` as a float; RenderError unless it is a positive number of seconds."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout < math.inf:
        raise RenderError(BAD_TIMEOUT.format(timeout=timeout))
    return float(timeout)


@functools.lru_cache(maxsize=None)
def uno_python(program: str) -> Optional[str]:
    """A Python that can import LibreOffice's `uno` module, or None.

    LibreOffice's own (bundled with the builds from libreoffice.org) comes
    first, since it matches the office; then the system's (Debian and
    Ubuntu: package python3-uno), then the first python3 on PATH.
    """
    candidates = [
        str(Path(os.path.realpath(program)).parent / "python"),
        "/usr/bin/python3",
        shutil.which("python3", path=_environment().get("PATH")),
    ]
    for candidate in dict.fromkeys(filter(None, candidates)):
        if not os.access(candidate, os.X_OK):
            continue
        try:
            probe = subprocess.run(
                [candidate, "-c", "import uno"],
                env=_environment(),
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                timeout=60,
            )
        except (OSError, subprocess.SubprocessError):
            continue
        if probe.returncode == 0:
            return candidate
    return None


def _environment(temporary: Optional[Path] = None) -> Dict[str, str]:
    """Ours, without what would point another Python at our packages."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("PYTHON")}
    environment.pop("VIRTUAL_ENV", None)
    if temporary is not None:
        # LibreOffice's temporary files go into the converter's folder.
        environment["TMPDIR"] = str(temporary)
    return environment


class PdfConverter:
    """Converts Word documents to PDF through one LibreOffice, started on first use.

    Use it as a context manager, or call `close`: that ends LibreOffice and
    removes the temporary folder. `timeout` bounds each document, LibreOffice's
    start included; a document that exceeds it raises RenderError and ends
    LibreOffice, which starts again for the next document. `options` say
    which standard the PDFs meet (tagged by default) and their language when
    a document names none; each PDF is then finished (``finish``).
    """

    @classmethod
    def asked(cls, options: "RenderOptions") -> "PdfConverter":
        """A converter as a render's options ask: their PDF standard, language and time limit."""
        return cls(*conversion_settings(options))

    def __init__(self, timeout: float = CONVERSION_TIMEOUT, options: Optional[PdfOptions] = None) -> None:
        self.timeout = check_timeout(timeout)
        self.options = options if options is not None else PdfOptions()
        self._program = libreoffice()
        self._python = uno_python(self._program)
        #: How many times LibreOffice was started.
        self.starts = 0
        self._documents = 0
        self._held = _Held()
        # A converter that is never closed still gives everything back, at
        # the latest when the interpreter exits.
        weakref.finalize(self, self._held.release)

    @property
    def updates_indexes(self) -> bool:
        """True when documents go through UNO, which updates their indexes."""
        return self._python is not None

    def __enter__(self) -> "PdfConverter":
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def close(self) -> None:
        """Ends LibreOffice (and all it started) and removes the temporary folder."""
        self._held.release()

    def convert(self, document: PathLike, pdf: PathLike) -> Path:
        """Converts the Word document at `document` into `pdf`; returns `pdf`.

        The PDF is written atomically; on failure nothing new is left at
        `pdf`. LibreOffice works on a copy of the document, so nothing (not
        even a lock file) appears beside it.
        """
        from varn_folivo.output_files import OutputFiles

        source, target = Path(document), Path(pdf)
        if not source.is_file():
            raise OutputError(f"cannot convert {source} to PDF: no such file")

        def copy(stream: IO[bytes]) -> None:
            with open(source, "rb") as docx:
                shutil.copyfileobj(docx, stream)

        with OutputFiles(target, markdown=False, images_dir=None) as files:
            files.commit(lambda stream: self.write_pdf(copy, source.name, stream))
        return target

    def write_pdf(
        self, write_docx: DocxWriter, name: str, stream: IO[bytes], moment: Optional[datetime] = None
    ) -> None:
        """Writes to `stream` the PDF of the Word document that `write_docx` writes.

        `name` is the document's file name ("report.docx"), which messages
        show; `moment`, when given, is the PDF's date (a render's ``--date``).
        """
        if not name or Path(name).name != name or name in (".", ".."):
            raise RenderError(f"cannot convert {name!r} to PDF: give a file name, not a path")
        self._documents += 1
        job = self._held.folder() / f"document-{self._documents}"
        job.mkdir()
        try:
            document = job / name
            with open(document, "wb") as docx:
                write_docx(docx)
            converted = job / f"{Path(name).stem}.pdf"
            if self._python is None:
                self._convert_alone(document, converted, name)
            else:
                self._convert(document, converted, name)
            from varn_folivo.pdf.finish import finish_pdf  # pikepdf, loaded when a PDF is made

            finish_pdf(converted, document, self.options, stream, moment)
        finally:
            shutil.rmtree(job, ignore_errors=True)

    def _convert(self, document: Path, pdf: Path, name: str) -> None:
        deadline = time.monotonic() + self.timeout
        held = self._held
        try:
            office = held.office
            if office is None or not office.alive():
                held.end_office()
                office = self._start(name, deadline)
            reason = office.convert(document, pdf, self.options.export_settings(), deadline)
        except _TimeLimit:
            held.end_office()
            raise RenderError(TIMED_OUT.format(name=name, timeout=self.timeout)) from None
        except BaseException:
            # Failed to start, or interrupted (Ctrl-C) with LibreOffice in an unknown state.
            held.end_office()
            raise
        if reason is not None or not pdf.is_file():
            if not office.alive():
                held.end_office()
                raise OfficeDied(FAILED.format(name=name, reason=reason or "it ended"))
            raise RenderError(FAILED.format(name=name, reason=reason or "it wrote no PDF"))

    def _start(self, name: str, deadline: float) -> "_Office":
        assert self._python is not None
        self.starts += 1
        office = self._held.office = _Office.start(self._python, self._program, self._held.folder(), self.starts)
        reason = office.wait_ready(deadline)
        if reason is not None:
            raise RenderError(FAILED.format(name=name, reason=reason))
        return office

    def _convert_alone(self, document: Path, pdf: Path, name: str) -> None:
        """One LibreOffice for one document: `soffice --convert-to pdf`."""
        deadline = time.monotonic() + self.timeout
        held = self._held
        folder = held.folder()
        self.starts += 1
        if held.profile is None:
            held.profile = folder / f"profile-{self.starts}"
        command = [
            self._program,
            f"-env:UserInstallation={held.profile.as_uri()}",
            "--headless",
            "--norestore",
            "--nolockcheck",
            "--infilter=MS Word 2007 XML",
            "--convert-to",
            self.options.export_option(),
            "--outdir",
            str(pdf.parent),
            str(document),
        ]
        log = folder / "libreoffice.log"
        with open(log, "wb") as output:
            process = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,
                stdout=output,
                stderr=subprocess.STDOUT,
                env=_environment(folder / "tmp"),
                start_new_session=True,
            )
        status: Optional[int] = None
        try:
            status = _wait(process, deadline)
        finally:
            _end_group(process, KILL_GRACE)
            _remove_sockets(held.profile)
            if status is None:
                held.end_office()  # killed: its profile may be half written
        if status is None:
            raise RenderError(TIMED_OUT.format(name=name, timeout=self.timeout))
        if status != 0 or not pdf.is_file():
            died = OfficeDied if status < 0 else RenderError  # ended by a signal
            raise died(FAILED.format(name=name, reason=_last_line(log) or f"exit status {status}"))


class OfficeDied(RenderError):
    """LibreOffice ended (crashed, was killed) before it converted the document."""


class _TimeLimit(Exception):
    """The document's time ran out while waiting for LibreOffice."""


class _Held:
    """What a converter must give back: its temporary folder, its LibreOffice, its profile."""

    def __init__(self) -> None:
        self.owner = os.getpid()
        self.office: Optional[_Office] = None
        #: The profile that one-document LibreOffices share.
        self.profile: Optional[Path] = None
        self._folder: Optional[Path] = None

    def folder(self) -> Path:
        if self._folder is None:
            self._folder = Path(tempfile.mkdtemp(prefix="varn_folivo-pdf-"))
            (self._folder / "tmp").mkdir()
        return self._folder

    def end_office(self) -> None:
        office, self.office = self.office, None
        profile, self.profile = self.profile, None
        if office is not None:
            office.end()
            profile = office.profile
        # A killed LibreOffice may leave its profile half written.
        if profile is not None:
            shutil.rmtree(profile, ignore_errors=True)

    def release(self) -> None:
        if os.getpid() != self.owner:
            return  # a forked child's copy: LibreOffice belongs to the parent
        try:
            self.end_office()
        finally:
            folder, self._folder = self._folder, None
            if folder is not None:
                shutil.rmtree(folder, ignore_errors=True)


class _Office:
    """One LibreOffice run by the UNO script, which answers on its stdout."""

    def __init__(self, bridge: "subprocess.Popen[bytes]", profile: Path, pipe: str, log: Path) -> None:
        self.bridge: Optional["subprocess.Popen[bytes]"] = bridge
        self.profile = profile
        self.pipe = pipe
        self.log = log
        self._received = b""

    @classmethod
    def start(cls, python: str, program: str, folder: Path, number: int) -> "_Office":
        profile = folder / f"profile-{number}"
        pipe = f"varn_folivo_{folder.name.rpartition('-')[2]}_{number}"
        log = folder / f"libreoffice-{number}.log"
        command = [
            python,
            str(BRIDGE_SCRIPT),
            program,
            profile.as_uri(),
            pipe,
            str(folder),
            str(os.getpid()),
            *_sockets(profile, pipe),
        ]
        with open(log, "wb") as stderr:
            # A session of its own: a terminal's Ctrl-C reaches us, not
            # LibreOffice, and ending the group ends all of LibreOffice.
            bridge = subprocess.Popen(
                command,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=stderr,
                env=_environment(folder / "tmp"),
                start_new_session=True,
            )
        return cls(bridge, profile, pipe, log)

    def alive(self) -> bool:
        return self.bridge is not None and _wait(self.bridge, 0.0) is None

    def wait_ready(self, deadline: float) -> Optional[str]:
        """None once LibreOffice accepts documents, else why not; _TimeLimit at `deadline`."""
        answer = self._receive(deadline)
        if isinstance(answer, str):
            return answer
        return None if answer.get("ready") else str(answer.get("error", "it did not start"))

    def convert(self, document: Path, pdf: Path, settings: Dict[str, Any], deadline: float) -> Optional[str]:
        """None once `pdf` is written with export `settings`, else why not; _TimeLimit at `deadline`."""
        assert self.bridge is not None and self.bridge.stdin is not None
        request = json.dumps({"document": str(document), "pdf": str(pdf), "filter": settings}) + "\n"
        try:
            self.bridge.stdin.write(request.encode())
            self.bridge.stdin.flush()
        except OSError:
            return self._stopped()
        answer = self._receive(deadline)
        if isinstance(answer, str):
            return answer
        return None if answer.get("ok") else str(answer.get("error", "no answer"))

    def _receive(self, deadline: float) -> Union[str, Dict[str, Any]]:
        """The script's next answer, or why there is none; _TimeLimit at `deadline`."""
        assert self.bridge is not None and self.bridge.stdout is not None
        descriptor = self.bridge.stdout.fileno()
        # poll, not select: a busy process may hold descriptors past select's limit.
        waiting = select.poll()
        waiting.register(descriptor, select.POLLIN)
        while b"\n" not in self._received:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise _TimeLimit
            if waiting.poll(math.ceil(remaining * 1000)):
                chunk = os.read(descriptor, 65536)
                if not chunk:
                    return self._stopped()
                self._received += chunk
        line, _, self._received = self._received.partition(b"\n")
        answer = json.loads(line)
        return answer if isinstance(answer, dict) else {}

    def _stopped(self) -> str:
        said = _last_line(self.log)
        return "LibreOffice stopped" + (f" ({said})" if said else "")

    def end(self) -> None:
        """Ends LibreOffice and everything in its process group; once.

        Its profile is thrown away, so there is nothing to wait for it to save.
        """
        bridge, self.bridge = self.bridge, None
        if bridge is None:
            return
        try:
            _end_group(bridge, KILL_GRACE)
        finally:
            for stream in (bridge.stdin, bridge.stdout):
                if stream is not None:
                    try:
                        stream.close()
                    except OSError:
                        pass
            _remove_sockets(self.profile, self.pipe)


def _sockets(profile: Path, pipe: str = "") -> List[str]:
    """The pipes that LibreOffice makes in /tmp (it ignores TMPDIR for them) and leaves when killed."""
    uid = os.getuid()
    # Its single-instance pipe is named by the MD5 of the profile's URL in UTF-16.
    digest = hashlib.md5(profile.as_uri().encode("utf-16-le"), usedforsecurity=False).digest()
    names = [f"OSL_PIPE_{uid}_SingleOfficeIPC_{''.join(f'{byte:x}' for byte in digest)}"]
    if pipe:
        names.append(f"OSL_PIPE_{uid}_{pipe}")
    # /var/tmp when /tmp cannot be written to.
    return [os.path.join(folder, name) for folder in ("/tmp", "/var/tmp") for name in names]


def _remove_sockets(profile: Path, pipe: str = "") -> None:
    uid = os.getuid()
    for path in _sockets(profile, pipe):
        try:
            found = os.lstat(path)
            if stat.S_ISSOCK(found.st_mode) and found.st_uid == uid:
                os.unlink(path)
        except OSError:
            pass


def _wait(process: "subprocess.Popen[bytes]", deadline: float) -> Optional[int]:
    """`process`'s exit status once it has exited, or None at `deadline`; never reaps it.

    Left unreaped, its process ID stays reserved as its process group's ID,
    so that signalling the group later cannot reach anyone else's.
    """
    while True:
        try:
            exited = os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return process.returncode if process.returncode is not None else -1
        if exited is not None:
            return exited.si_status if exited.si_code == os.CLD_EXITED else -exited.si_status
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        time.sleep(min(remaining, 0.02))


def _end_group(process: "subprocess.Popen[bytes]", grace: float) -> None:
    """Ends the process group `process` leads: SIGTERM, then SIGKILL after `grace` s; reaps it."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        while _group_runs(process.pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def _group_runs(group: int) -> bool:
    """Whether a process of `group` still runs (a zombie runs no code)."""
    try:
        entries = os.listdir("/proc")
    except OSError:
        return True
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as status:
                fields = status.read().rpartition(b")")[2].split()
        except OSError:
            continue
        if len(fields) > 2 and fields[2] == str(group).encode() and fields[0] != b"Z":
            return True
    return False


def _last_line(log: Path) -> str:
    try:
        lines = log.read_text(errors="replace").splitlines()
    except OSError:
        return ""
    # LibreOffice warns about Java at every start; that is never the reason.
    said = [line.strip() for line in lines if line.strip() and "javaldx" not in line]
    return said[-1] if said else ""


def conversion_settings(options: "RenderOptions") -> Tuple[float, PdfOptions]:
    """The time limit and the PDF options a render's options ask for; RenderError for a bad one."""
    timeout = CONVERSION_TIMEOUT if options.pdf_timeout is None else options.pdf_timeout
    return check_timeout(timeout), PdfOptions(options.pdf_standard or DEFAULT_STANDARD, options.lang)


def pdf_writer(
    write_docx: DocxWriter, name: str, options: "RenderOptions", converter: Optional[PdfConverter] = None
) -> Callable[[IO[bytes]], None]:
    """A writer of the PDF that LibreOffice makes of the document `write_docx` writes, dated as
    `options` say (their ``meta.date``).

    With `converter`, that converter's LibreOffice does it (and stays open,
    with its own PDF options and time limit); else a converter of its own,
    as `options` ask, closed when the PDF is written.
    """
    if converter is None:
        libreoffice()
    moment = options.meta.date

    def write(stream: IO[bytes]) -> None:
        if converter is not None:
            converter.write_pdf(write_docx, f"{name}.docx", stream, moment)
            return
        with PdfConverter.asked(options) as own:
            own.write_pdf(write_docx, f"{name}.docx", stream, moment)

    return write
