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
"""

from __future__ import annotations

import hashlib
import logging
import threading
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
            state = _STATES[setup.token] = (threading.Lock(), found or Worker(setup))
        return state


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
        return worker.render(job)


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

    def __init__(self, setup: Setup, address: str, retries: int = 0) -> None:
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
        self._futures: List[Any] = []
        self._lost = False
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
        self._futures = self.client.map(render_task, jobs, setup=self.setup, pure=False, retries=self.retries)
        for job, future in zip(jobs, self._futures):
            rows[future.key] = job.row
        completed = iter(self._dask.as_completed(self._futures, loop=self.client.loop))
        while True:
            try:
                future = next(completed)
            except StopIteration:
                return
            except Exception:  # the connection to the scheduler is gone, however Dask words it
                raise self._lost_scheduler() from None
            try:
                done = future.result()
            except CancelledError:
                # Only a lost scheduler cancels a task while the batch still waits for it.
                raise self._lost_scheduler() from None
            except Exception as error:  # the task could not run: its worker died, say
                from varn_folivo.errors import describe

                done = Done(rows[future.key], False, f"the Dask task failed: {describe(error)}")
            yield done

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
                self.client.run(release, self.setup.token)
        finally:
            self.client.close(timeout=CLOSE_TIMEOUT)
