"""The batch on a Dask cluster: ``--scheduler ADDRESS`` (or Dask's DASK_SCHEDULER_ADDRESS).

    dask scheduler --port 8786 &                        # once, somewhere
    dask worker tcp://host:8786 --nworkers 2 --nthreads 1 &   # on each machine
    varn-folivo batch report.docx --recipes recipes.py --rows clients.csv \\
        --output "out/{client}.pdf" --scheduler tcp://host:8786

Each row is a task (``Client.map``), gathered as it completes
(``as_completed``). A worker process keeps its recipes, its opened template,
its recipe cache and its LibreOffice for all the tasks of a batch, and
renders one document at a time. The document comes back to this process,
which writes it where the pattern says and adds its manifest line, as for
the local pool: the outputs' folder need not be shared.

What the workers read must be at the same path on each of them: the
template and the recipes file (checked before anything runs: same path,
same contents; and again by sha256 on each worker before its first task of
the batch, so that a worker that joins or restarts later is checked too),
the files the recipes read, and the --cache folder (checked too). Each
worker must have varn_folivo installed.

With --timeout, each task tells the batch (a Dask event) when its render
begins; a render past the limit has its task cancelled, every process the
worker process started (what the row's recipes started, also those they
left behind: the worker adopts them) killed, and its worker restarted by its
nanny (a worker without one is shut down).
"""

from __future__ import annotations

import contextlib
import hashlib
import logging
import threading
import time
import uuid
from concurrent.futures import CancelledError
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple, Union

from varn_folivo.batch.work import Done, Job, Setup, Worker
from varn_folivo.errors import RenderError

#: Seconds to reach the scheduler and find a worker.
CONNECT_TIMEOUT = 30
#: Seconds to leave the cluster (a scheduler that is gone is not waited for longer).
CLOSE_TIMEOUT = 5
NEEDS_DASK = "--scheduler needs Dask's distributed scheduler client: pip install 'varn_folivo[dask]'"

# --- on the workers -----------------------------------------------------------------------

#: The worker state of each batch under way in this process, by the batch's token: the
#: lock and the worker, or why this worker cannot serve the batch.
_STATES: Dict[str, Tuple[threading.Lock, Union[Worker, str]]] = {}
_STATES_LOCK = threading.Lock()


def _state(setup: Setup) -> Tuple[threading.Lock, Union[Worker, str]]:
    with _STATES_LOCK:
        state = _STATES.get(setup.token)
        if state is None:
            # Once per worker process and batch, before its first task: a worker that joined,
            # or restarted, after the batch began is checked as those it began with were.
            problems = check_worker(setup.files, None)
            found: Union[Worker, str] = f"the Dask worker {_worker_name()} {problems[0]}" if problems else ""
            if setup.announce_starts:
                _adopt_orphans()
            state = _STATES[setup.token] = (threading.Lock(), found or Worker(setup))
        return state


#: prctl's option that makes a process the one its descendants' orphans are given to (Linux 3.4).
PR_SET_CHILD_SUBREAPER = 36


def _adopt_orphans() -> None:
    """What a recipe starts and leaves running (a process whose parent exited) stays a
    descendant of this worker process, so that a render past --timeout ends it too."""
    import ctypes

    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # not Linux: a process a recipe leaves behind outlives its render


def end_descendants() -> int:
    """Kills every process this worker process started, and those they started (a render
    past --timeout, before the worker restarts); returns how many."""
    import psutil

    found = psutil.Process().children(recursive=True)
    for process in found:
        try:
            process.kill()
        except psutil.Error:
            pass  # gone already
    psutil.wait_procs(found, timeout=CLOSE_TIMEOUT)
    return len(found)


def _worker_name() -> str:
    try:
        from distributed import get_worker

        return str(get_worker().address)
    except (ImportError, ValueError):
        return "process"


def render_task(job: Job, setup: Setup) -> Done:
    """A task: one row, rendered by this worker process's state for the batch."""
    try:
        lock, worker = _state(setup)
    except Exception as error:
        from varn_folivo.renderer import describe_failure

        return Done(job.row, False, describe_failure(setup.template, error))
    if isinstance(worker, str):
        return Done(job.row, False, worker)
    with lock:  # one document at a time: pyplot and LibreOffice serve one thread
        if setup.announce_starts:
            _announce_start(setup.token, job.row)
        return worker.render(job)


def started_topic(token: str) -> str:
    """The Dask event topic on which a batch's tasks say that their render begins."""
    return f"varn_folivo-started-{token}"


def _announce_start(token: str, row: int) -> None:
    from distributed import get_worker

    worker = get_worker()
    worker.log_event(started_topic(token), {"row": row, "worker": str(worker.address)})


def release(token: str) -> int:
    """Ends a batch's state in this worker process: its LibreOffice, its folder."""
    with _STATES_LOCK:
        state = _STATES.pop(token, None)
    if state is None:
        return 0
    lock, worker = state
    if isinstance(worker, Worker):
        with lock:  # after the document under way, if any
            worker.close()
    return 1


def _sha256(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as stream:
            return hashlib.sha256(stream.read()).hexdigest()
    except OSError:
        return None


def check_worker(files: List[Tuple[str, str]], probe: Optional[str]) -> List[str]:
    """What this worker cannot see as the batch does: files missing or different, the cache probe."""
    problems = []
    for path, digest in files:
        seen = _sha256(path)
        if seen is None:
            problems.append(f"cannot read {path}")
        elif seen != digest:
            problems.append(f"sees another {path} (its contents differ)")
    if probe is not None and not Path(probe).is_file():
        problems.append(f"does not see the --cache folder {Path(probe).parent}")
    return problems


def _quiet_dask() -> None:
    """What goes wrong with the cluster is the batch's one line, not Dask's log (whose
    loggers have levels of their own)."""
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name == "distributed" or name.startswith("distributed."):
            logging.getLogger(name).setLevel(logging.CRITICAL)


# --- on the client --------------------------------------------------------------------------


class ClusterPool:
    """The rows of one batch as tasks of a Dask cluster."""

    def __init__(self, setup: Setup, address: str, retries: int = 0, timeout: Optional[float] = None) -> None:
        try:
            import distributed
        except ImportError:
            raise RenderError(NEEDS_DASK) from None
        self._dask: Any = distributed
        _quiet_dask()
        self.setup = setup
        self.address = address
        #: A task is run again when its worker dies (a recipe's failure is a result, never retried).
        self.retries = retries
        #: The seconds one row's render may take (None: no limit).
        self.timeout = timeout
        self._futures: List[Any] = []
        self._lost = False
        #: Rows under way on a worker: row -> (worker address, time.monotonic() it began).
        self._started: Dict[int, Tuple[str, float]] = {}
        #: Rows past --timeout: row -> the worker whose render of it was stopped, and then
        #: (once its restart has answered) what became of that worker.
        self._timed_out: Dict[int, str] = {}
        self._stopped: Dict[int, str] = {}
        self._watch_lock = threading.Condition()
        try:
            self.client: Any = self._dask.Client(address, timeout=CONNECT_TIMEOUT, set_as_default=False)
        except (OSError, TimeoutError) as error:
            raise RenderError(f"cannot reach the Dask scheduler at {address}: {' '.join(str(error).split())}") from None
        _quiet_dask()  # the loggers of the modules the client imported as it connected
        try:
            self._check_workers(address)
        except BaseException:
            self.client.close()
            raise

    def _check_workers(self, address: str) -> None:
        try:
            self.client.wait_for_workers(1, timeout=CONNECT_TIMEOUT)
        except (OSError, TimeoutError):
            raise RenderError(f"the Dask scheduler at {address} has no workers") from None
        files = self.setup.files
        probe = None
        if self.setup.cache is not None:
            from varn_folivo.cache import private_folder

            folder = Path(self.setup.cache)
            private_folder(folder)
            probe_path = folder / f".probe-{uuid.uuid4().hex}"
            probe_path.write_bytes(b"")
            probe = str(probe_path)
        try:
            seen = self.client.run(check_worker, files, probe)
        finally:
            if probe is not None:
                Path(probe).unlink(missing_ok=True)
        for worker, problems in sorted(seen.items()):
            if problems:
                raise RenderError(
                    f"the Dask worker {worker} {problems[0]}: --scheduler needs the template, the recipes file "
                    "and the --cache folder at the same path on every worker"
                )

    def run(self, jobs: Iterable[Job]) -> Iterator[Done]:
        jobs = list(jobs)
        rows = {}
        watch = None
        if self.timeout is not None:
            self.client.subscribe_topic(started_topic(self.setup.token), self._on_start)
        self._futures = self.client.map(render_task, jobs, setup=self.setup, pure=False, retries=self.retries)
        for job, future in zip(jobs, self._futures):
            rows[future.key] = job.row
        if self.timeout is not None:
            finished = threading.Event()
            watch = threading.Thread(
                target=self._watch, args=(dict(zip(rows.values(), self._futures)), finished), daemon=True
            )
            watch.start()
        completed = iter(self._dask.as_completed(self._futures, loop=self.client.loop))
        try:
            while True:
                try:
                    future = next(completed)
                except StopIteration:
                    return
                except Exception:  # the connection to the scheduler is gone, however Dask words it
                    raise self._lost_scheduler() from None
                row = rows[future.key]
                with self._watch_lock:
                    self._started.pop(row, None)
                    stopped_on = self._timed_out.get(row)
                if stopped_on is not None:
                    yield Done(row, False, self._timed_out_message(row, stopped_on))
                    continue
                try:
                    done = future.result()
                except CancelledError:
                    # Only a lost scheduler cancels a task while the batch still waits for it.
                    raise self._lost_scheduler() from None
                except Exception as error:  # the task could not run: its worker died, say
                    from varn_folivo.errors import describe

                    done = Done(row, False, f"the Dask task failed: {describe(error)}")
                yield done
        finally:
            if watch is not None:
                finished.set()
                watch.join()

    def _on_start(self, event: Tuple[float, Dict[str, Any]]) -> None:
        """A task's render began (called on the client's event loop)."""
        message = event[1]
        with self._watch_lock:
            self._started[int(message["row"])] = (str(message["worker"]), time.monotonic())

    def _watch(self, futures: Dict[int, Any], finished: threading.Event) -> None:
        """Stops each render that runs past --timeout: its task is cancelled, its worker restarted."""
        assert self.timeout is not None
        while not finished.wait(0.2):
            now = time.monotonic()
            with self._watch_lock:
                late = [
                    (row, worker)
                    for row, (worker, began) in self._started.items()
                    if now - began > self.timeout and row not in self._timed_out
                ]
                for row, worker in late:
                    self._timed_out[row] = worker
            for row, worker in late:
                # Cancelled first, so that the scheduler does not give the row to another worker.
                outcome = "did not answer its restart"
                try:
                    self.client.cancel([futures[row]])
                    # What the render started ends with it: a restart leaves a process's children running.
                    with contextlib.suppress(Exception):
                        self.client.run(end_descendants, workers=[worker])
                    outcome = {"OK": "was restarted", "removed": "was shut down: it has no nanny to restart it"}.get(
                        self.client.restart_workers([worker], raise_for_error=False).get(worker, ""), outcome
                    )
                except Exception:  # a scheduler that is gone: the batch's own wait says so
                    pass
                finally:
                    with self._watch_lock:
                        self._stopped[row] = outcome
                        self._watch_lock.notify_all()

    def _timed_out_message(self, row: int, worker: str) -> str:
        assert self.timeout is not None
        with self._watch_lock:
            self._watch_lock.wait_for(lambda: row in self._stopped, timeout=2 * CONNECT_TIMEOUT)
            outcome = self._stopped.get(row, "did not answer its restart")
        return f"the render took longer than --timeout {self.timeout:g} s: its Dask worker {worker} {outcome}"

    def _lost_scheduler(self) -> RenderError:
        self._lost = True
        return RenderError(
            f"lost the Dask scheduler at {self.address}: the batch ends; its manifest holds the rows written"
        )

    def close(self) -> None:
        self._end()

    def stop(self) -> None:
        """Ctrl-C, --fail-fast: the tasks not started are cancelled; each worker ends the
        document under way (its result is dropped) and then its LibreOffice."""
        if self._futures and not self._lost:
            self.client.cancel(self._futures)
        self._end()

    def _end(self) -> None:
        try:
            if not self._lost:
                if self.timeout is not None:
                    self.client.unsubscribe_topic(started_topic(self.setup.token))
                self.client.run(release, self.setup.token)
        finally:
            self.client.close(timeout=CLOSE_TIMEOUT)
