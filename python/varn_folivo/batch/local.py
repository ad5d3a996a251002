"""The batch's worker processes on this machine: one per core unless told (-j N).

Each worker is a fresh interpreter (``python -c`` running ``serve``) that
imports once, opens the template once and keeps, for PDF output, one
LibreOffice for all its documents. The batch talks to it over its stdin and
stdout with pickled messages: the setup, then one job at a time; it answers
with the rendered files. Each worker runs in a session (and process group)
of its own, with whatever its recipes start: the batch handles Ctrl-C and
SIGHUP for all, and ends a worker by sending SIGTERM to its group, on which
the worker ends its LibreOffice, removes its folder and exits, and the
processes its recipes started end too; what is left of the group when the
worker has exited, or is killed after a grace, is killed. The same ends a
worker whose render runs past --timeout. Each worker's temporary folder (its
TMPDIR: LibreOffice's profile, a render's charts) lies in the batch's folder,
and goes as soon as the worker is gone, however it ended.
"""

from __future__ import annotations

import contextlib
import os
import pickle
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import IO, Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple

from varn_folivo.batch.work import Done, Job, Reads, Setup, Worker
from varn_folivo.errors import RenderError
from varn_folivo.inputs import Input

#: Seconds a worker gets to end its LibreOffice and exit, after its input closes or SIGTERM.
STOP_GRACE = 20.0
_HEADER = struct.Struct("!Q")
# The worker's interpreter finds the same varn_folivo as this one.
_BOOT = (
    "import sys\n"
    "sys.path.insert(0, sys.argv[1]) if sys.argv[1] not in sys.path else None\n"
    "from varn_folivo.batch.local import serve\n"
    "serve()\n"
)


def default_workers() -> int:
    """One worker per core this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


# --- the worker's side ---------------------------------------------------------------


def _send(stream: IO[bytes], message: Any) -> None:
    data = pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(_HEADER.pack(len(data)) + data)
    stream.flush()


def _receive(stream: IO[bytes]) -> Any:
    header = stream.read(_HEADER.size)
    if len(header) < _HEADER.size:
        return None  # the batch closed our input: no more jobs
    (size,) = _HEADER.unpack(header)
    return pickle.loads(stream.read(size))


def _terminated(signum: int, frame: Any) -> None:
    raise SystemExit(128 + signum)


def serve() -> None:
    """A worker process: the setup, then jobs until its input ends."""
    # Ctrl-C, and a terminal's hangup, are the batch's to handle: it ends its workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _terminated)
    # The messages keep stdin and stdout to themselves: what recipes print goes to stderr.
    inbox = os.fdopen(os.dup(0), "rb")
    outbox = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    worker: Optional[Worker] = None
    try:
        setup = _receive(inbox)
        if setup is None:
            return
        try:
            worker = Worker(setup)
        except Exception as error:
            _send(outbox, ("failed", setup_failure(setup, error)))
            return
        _send(outbox, ("ready", worker.declared))
        while True:
            job = _receive(inbox)
            if job is None:
                break
            if isinstance(job, Reads):
                _send(outbox, ("reads", worker.reads(job)))
            else:
                _send(outbox, ("done", worker.render(job)))
    except BrokenPipeError:
        pass  # the batch is gone
    finally:
        if worker is not None:
            worker.close()


def setup_failure(setup: Setup, error: Exception) -> str:
    """The one line that says why a worker cannot start: its recipes file, its template."""
    from varn_folivo.command import CommandError
    from varn_folivo.renderer import describe_failure

    return str(error) if isinstance(error, (CommandError, RenderError)) else describe_failure(setup.template, error)


# --- the batch's side ----------------------------------------------------------------


class _Process:
    """One worker process and what it is working on."""

    def __init__(self, number: int, folder: Path) -> None:
        self.number = number
        self.log = folder / f"worker-{number}.log"
        #: The worker's temporary folder (LibreOffice's too): removed by the batch when it dies.
        self.temporary = folder / f"worker-{number}"
        self.temporary.mkdir()
        package_parent = str(Path(__file__).resolve().parents[2])
        with open(self.log, "ab") as stderr:
            # A session of its own: its process group holds whatever its recipes start, and ends with it.
            self.process = subprocess.Popen(
                [sys.executable, "-c", _BOOT, package_parent],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=stderr,
                env={**os.environ, "MPLBACKEND": "Agg", "TMPDIR": str(self.temporary)},
                start_new_session=True,
            )
        assert self.process.stdin is not None and self.process.stdout is not None
        self.inbox = self.process.stdin
        self.fd = self.process.stdout.fileno()
        self.buffer = b""
        self.job: Optional[Job] = None
        #: When the job began (time.monotonic()), for --timeout.
        self.began = 0.0
        self.ready = False

    def remove_folder(self) -> None:
        shutil.rmtree(self.temporary, ignore_errors=True)

    def send(self, message: Any) -> None:
        _send(self.inbox, message)

    def messages(self) -> Iterator[Any]:
        """The whole messages read so far; raises EOFError when the worker has gone."""
        chunk = os.read(self.fd, 1 << 20)
        if not chunk:
            raise EOFError
        self.buffer += chunk
        while len(self.buffer) >= _HEADER.size:
            (size,) = _HEADER.unpack_from(self.buffer)
            if len(self.buffer) < _HEADER.size + size:
                break
            data = self.buffer[_HEADER.size : _HEADER.size + size]
            self.buffer = self.buffer[_HEADER.size + size :]
            yield pickle.loads(data)

    def signal_group(self, signum: int) -> None:
        """Sends `signum` to the worker and every process of its group."""
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(self.process.pid, signum)

    def exited(self, timeout: float = 0.0) -> bool:
        """Whether the worker has exited, waiting up to `timeout` seconds; an exited worker is
        left unreaped, so that its process group is still its own to end (``end_group``)."""
        return _exited(self.process, timeout)

    def end_group(self) -> int:
        """Once the worker has exited: what is left of its group is killed, and the worker reaped."""
        self.signal_group(signal.SIGKILL)
        return self.process.wait()

    def last_words(self) -> str:
        try:
            lines = [line.strip() for line in self.log.read_text(errors="replace").splitlines() if line.strip()]
        except OSError:
            return ""
        return lines[-1] if lines else ""


class LocalPool:
    """`workers` worker processes rendering the jobs of one batch.

    `timeout` bounds each document's render: a worker past it is stopped and
    replaced, its row failed. `retries` is how many times a row is given again
    when its worker process or LibreOffice died under it.
    """

    def __init__(
        self, setup: Setup, workers: int, folder: Path, timeout: Optional[float] = None, retries: int = 0
    ) -> None:
        self.setup = setup
        self.count = workers
        self.folder = folder
        self.timeout = timeout
        self.retries = retries
        self._processes: List[_Process] = []
        #: Workers stopped for their time, not yet gone: (process, when to kill it).
        self._ending: List[Tuple[_Process, float]] = []
        self._tries: Dict[int, int] = {}
        self._started = 0

    def _start(self) -> _Process:
        self._started += 1
        process = _Process(self._started, self.folder)
        self._processes.append(process)
        process.send(self.setup)
        return process

    def start(self) -> Dict[str, Any]:
        """Starts the workers; returns the parameters the recipes file declares, once a
        worker has read it. RenderError when a worker cannot read the recipes or the template."""
        for _ in range(self.count):
            self._start()
        waiting = {process.fd: process for process in self._processes}
        while True:
            ready, _, _ = select.select(list(waiting), [], [])
            for fd in ready:
                process = waiting[fd]
                try:
                    messages = list(process.messages())
                except EOFError:
                    process.process.wait()
                    said = process.last_words()
                    raise RenderError("a worker process exited as it started" + (f": {said}" if said else "")) from None
                for kind, body in messages:
                    if kind == "failed":
                        raise RenderError(body)
                    if kind == "ready":
                        process.ready = True
                        return dict(body)

    def reads(self, rows: Sequence[Mapping[str, Any]]) -> List[List[Input]]:
        """The files each row's cacheable recipes declare, asked of a worker that is ready."""
        process = next(process for process in self._processes if process.ready)
        process.send(Reads([dict(row) for row in rows]))
        while True:
            select.select([process.fd], [], [])
            try:
                messages = list(process.messages())
            except EOFError:
                said = process.last_words()
                raise RenderError("a worker process exited as it started" + (f": {said}" if said else "")) from None
            for kind, body in messages:
                if kind == "failed":
                    raise RenderError(body)
                if kind == "reads":
                    return list(body)

    def run(self, jobs: Iterable[Job]) -> Iterator[Done]:
        """Each job's result, as the workers finish them."""
        waiting = list(jobs)
        waiting.reverse()
        if not self._processes:
            self.count = min(self.count, len(waiting))
            self.start()
        for process in self._processes:
            self._give(process, waiting)
        busy: Dict[int, _Process] = {process.fd: process for process in self._processes if process.job}
        while busy:
            ready, _, _ = select.select(list(busy), [], [], self._wait(busy))
            self._reap()
            for process in self._overdue(busy):
                yield from self._timed_out(process, busy, waiting)
            for fd in ready:
                if fd not in busy:
                    continue  # stopped for its time just now
                process = busy[fd]
                try:
                    messages = list(process.messages())
                except EOFError:
                    yield from self._lost(process, busy, waiting)
                    continue
                for kind, body in messages:
                    if kind == "failed":
                        raise RenderError(body)
                    if kind == "ready":
                        # Its first job starts now: its time counts from here, not from its imports.
                        process.ready, process.began = True, time.monotonic()
                    if kind == "done":
                        job, process.job = process.job, None
                        if not body.ok and body.office_died and job is not None and self._again(job, waiting):
                            body = None
                        elif not body.ok:
                            yield body  # first: --fail-fast stops here, before another row starts
                        # The worker starts on its next row while this one is written.
                        self._give(process, waiting)
                        if process.job is None:
                            busy.pop(fd, None)
                        if body is not None and body.ok:
                            yield body

    def _give(self, process: _Process, waiting: List[Job]) -> None:
        if waiting and process.job is None:
            process.job = waiting.pop()
            process.began = time.monotonic()
            try:
                process.send(process.job)
            except BrokenPipeError:
                pass  # it has gone: its end of output tells

    def _again(self, job: Job, waiting: List[Job]) -> bool:
        """Gives `job` again, next, when --retries allows another try."""
        tries = self._tries.get(job.row, 0)
        if tries >= self.retries:
            return False
        self._tries[job.row] = tries + 1
        waiting.append(job)
        return True

    def _wait(self, busy: Dict[int, _Process]) -> Optional[float]:
        """Seconds until the next render runs out of time, or a stopped worker is to be killed."""
        deadlines = [kill_at for _, kill_at in self._ending]
        if self.timeout is not None:
            deadlines += [process.began + self.timeout for process in busy.values() if process.ready]
        return max(0.0, min(deadlines) - time.monotonic()) if deadlines else None

    def _overdue(self, busy: Dict[int, _Process]) -> List[_Process]:
        if self.timeout is None:
            return []
        now = time.monotonic()
        return [
            process
            for process in list(busy.values())
            if process.ready and process.job and now >= process.began + self.timeout
        ]

    def _timed_out(self, process: _Process, busy: Dict[int, _Process], waiting: List[Job]) -> Iterator[Done]:
        """A render past --timeout: its worker is stopped (SIGTERM: it ends its LibreOffice), the row fails."""
        busy.pop(process.fd, None)
        self._processes.remove(process)
        # The whole group: what the row's recipes started (a `sleep`, a server) ends with the render.
        process.signal_group(signal.SIGTERM)
        self._ending.append((process, time.monotonic() + STOP_GRACE))
        assert process.job is not None and self.timeout is not None
        yield Done(
            process.job.row,
            False,
            f"the render took longer than --timeout {self.timeout:g} s: its worker was stopped",
            time.monotonic() - process.began,
        )
        self._replace(busy, waiting)

    def _reap(self) -> None:
        """Stopped workers that have exited are gone; those past their grace are killed."""
        now = time.monotonic()
        for entry in list(self._ending):
            process, kill_at = entry
            if not process.exited() and now < kill_at:
                continue
            process.end_group()
            self._ending.remove(entry)
            _close(process)

    def _lost(self, process: _Process, busy: Dict[int, _Process], waiting: List[Job]) -> Iterator[Done]:
        """A worker that exited with a job: the job fails (or is given again, --retries); a new
        worker takes its place; what the dead one left in its folder is removed."""
        busy.pop(process.fd, None)
        process.exited(timeout=STOP_GRACE)  # its output ended: it is exiting
        status = process.end_group()
        self._processes.remove(process)
        _close(process)
        said = process.last_words()
        reason = f"the worker process exited (status {status})" + (f": {said}" if said else "")
        job, process.job = process.job, None
        if job is not None and not self._again(job, waiting):
            yield Done(job.row, False, reason)
        self._replace(busy, waiting)

    def _replace(self, busy: Dict[int, _Process], waiting: List[Job]) -> None:
        if waiting:
            replacement = self._start()
            self._give(replacement, waiting)
            busy[replacement.fd] = replacement

    def close(self) -> None:
        """Ends the workers once they are idle: their input closes, they clean up and exit."""
        for process in self._processes:
            try:
                process.inbox.close()
            except OSError:
                pass
        self._end(graceful=True)

    def stop(self) -> None:
        """Ends the workers now (Ctrl-C, --fail-fast): SIGTERM to each group, then SIGKILL after a grace."""
        for process in self._processes:
            process.signal_group(signal.SIGTERM)
        self._end(graceful=False)

    def _end(self, graceful: bool) -> None:
        deadline = time.monotonic() + STOP_GRACE
        for process in [*self._processes, *(process for process, _ in self._ending)]:
            process.exited(max(0.0, deadline - time.monotonic()))
            process.end_group()  # killed, with its group, if it is still there
            _close(process)
        self._processes.clear()
        self._ending.clear()


def _close(process: _Process) -> None:
    """A worker that has exited: its pipes closed, its folder removed."""
    for stream in (process.process.stdin, process.process.stdout):
        try:
            if stream is not None:
                stream.close()
        except OSError:
            pass
    process.remove_folder()


def _exited(process: "subprocess.Popen[bytes]", timeout: float) -> bool:
    """Whether `process` has exited, within `timeout` seconds, without reaping it."""
    if process.returncode is not None:
        return True
    deadline = time.monotonic() + timeout
    descriptor = -1
    try:
        descriptor = os.pidfd_open(process.pid) if hasattr(os, "pidfd_open") and timeout > 0 else -1
    except OSError:
        descriptor = -1
    try:
        while True:
            try:
                if os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                    return True
            except ChildProcessError:
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if descriptor >= 0:
                select.select([descriptor], [], [], left)  # readable once the process has exited
            else:
                time.sleep(min(left, 0.05))
    finally:
        if descriptor >= 0:
            os.close(descriptor)


def batch_folder() -> Path:
    """A temporary folder for one batch: the workers' logs, and their shared recipe cache."""
    return Path(tempfile.mkdtemp(prefix="varn_folivo-batch-"))
