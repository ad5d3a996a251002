"""The batch's worker processes on this machine: one per core unless told (-j N).

Each worker is a fresh interpreter (``python -c`` running ``serve``) that
imports once, opens the template once and keeps, for PDF output, one
LibreOffice for all its documents. The batch talks to it over its stdin and
stdout with pickled messages: the setup, then one job at a time; it answers
with the rendered files. A worker ignores Ctrl-C, which the batch handles
for all: it sends SIGTERM, on which the worker ends its LibreOffice, removes
its folder and exits; one that does not exit in time is killed.
"""

from __future__ import annotations

import os
import pickle
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import IO, Any, Dict, Iterable, Iterator, List, Optional

from varn_folivo.batch.work import Done, Job, Setup, Worker
from varn_folivo.errors import RenderError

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
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the batch's to handle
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
            _send(outbox, ("done", worker.render(job)))
    except BrokenPipeError:
        pass  # the batch is gone
    finally:
        if worker is not None:
            worker.close()


def setup_failure(setup: Setup, error: Exception) -> str:
    """The one line that says why a worker cannot start: its recipes file, its template."""
    from varn_folivo.cli import CommandError
    from varn_folivo.renderer import describe_failure

    return str(error) if isinstance(error, (CommandError, RenderError)) else describe_failure(setup.template, error)


# --- the batch's side ----------------------------------------------------------------


class _Process:
    """One worker process and what it is working on."""

    def __init__(self, number: int, log: Path) -> None:
        self.number = number
        self.log = log
        package_parent = str(Path(__file__).resolve().parents[2])
        with open(log, "ab") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, "-c", _BOOT, package_parent],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=stderr,
                env={**os.environ, "MPLBACKEND": "Agg"},
            )
        assert self.process.stdin is not None and self.process.stdout is not None
        self.inbox = self.process.stdin
        self.fd = self.process.stdout.fileno()
        self.buffer = b""
        self.job: Optional[Job] = None
        self.ready = False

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

    def last_words(self) -> str:
        try:
            lines = [line.strip() for line in self.log.read_text(errors="replace").splitlines() if line.strip()]
        except OSError:
            return ""
        return lines[-1] if lines else ""


class LocalPool:
    """`workers` worker processes rendering the jobs of one batch."""

    def __init__(self, setup: Setup, workers: int, folder: Path) -> None:
        self.setup = setup
        self.count = workers
        self.folder = folder
        self._processes: List[_Process] = []
        self._started = 0

    def _start(self) -> _Process:
        self._started += 1
        process = _Process(self._started, self.folder / f"worker-{self._started}.log")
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
                        return dict(body)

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
            ready, _, _ = select.select(list(busy), [], [])
            for fd in ready:
                process = busy[fd]
                try:
                    messages = list(process.messages())
                except EOFError:
                    yield from self._lost(process, busy, waiting)
                    continue
                for kind, body in messages:
                    if kind == "failed":
                        raise RenderError(body)
                    if kind == "done":
                        process.job = None
                        if not body.ok:
                            yield body  # first: --fail-fast stops here, before another row starts
                        # The worker starts on its next row while this one is written.
                        self._give(process, waiting)
                        if process.job is None:
                            busy.pop(fd, None)
                        if body.ok:
                            yield body

    def _give(self, process: _Process, waiting: List[Job]) -> None:
        if waiting and process.job is None:
            process.job = waiting.pop()
            try:
                process.send(process.job)
            except BrokenPipeError:
                pass  # it has gone: its end of output tells

    def _lost(self, process: _Process, busy: Dict[int, _Process], waiting: List[Job]) -> Iterator[Done]:
        """A worker that exited with a job: the job fails; a new worker takes its place."""
        busy.pop(process.fd, None)
        status = process.process.wait()
        self._processes.remove(process)
        said = process.last_words()
        reason = f"the worker process exited (status {status})" + (f": {said}" if said else "")
        if process.job is not None:
            yield Done(process.job.row, False, reason)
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
        """Ends the workers now (Ctrl-C, --fail-fast): SIGTERM, then SIGKILL after a grace."""
        for process in self._processes:
            try:
                process.process.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        self._end(graceful=False)

    def _end(self, graceful: bool) -> None:
        deadline = time.monotonic() + STOP_GRACE
        for process in self._processes:
            try:
                process.process.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.process.kill()
                process.process.wait()
            for stream in (process.process.stdin, process.process.stdout):
                try:
                    if stream is not None:
                        stream.close()
                except OSError:
                    pass
        self._processes.clear()


def batch_folder() -> Path:
    """A temporary folder for one batch: the workers' logs, and their shared recipe cache."""
    return Path(tempfile.mkdtemp(prefix="varn_folivo-batch-"))
