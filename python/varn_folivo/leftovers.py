"""What a render leaves when it dies by a signal, cleared by the process that started it.

The command line renders in a child process (``supervised``) that tells its
parent, through a pipe, of each file and folder a render makes (the folders
of its output, the staging folder of its charts, a temporary document) and
of each as it goes. A child killed by a signal (a recipe that segfaults,
SIGKILL) or that ends without its last word (``os._exit`` in a recipe) runs
no more code: the parent removes what is left of them, says so in one line
and exits as the child did. SIGINT, SIGTERM and SIGHUP sent to the parent
are passed on to the child, which ends as a render always does::

    made(Path("out"), FOLDER)            # removed (when empty) if the render dies now
    made(Path("out/.a_charts.x"), TREE)  # removed with what it holds
    gone(Path("out/.a_charts.x"))        # removed, or kept, by the render itself

Without a parent that listens (from Python, in a batch's worker) these do nothing.
"""

from __future__ import annotations

import contextlib
import errno
import os
import select
import shutil
import signal
import sys
from pathlib import Path
from typing import Callable, Dict, List, Optional, Set, Tuple

#: What the parent removes: a file, a folder only while it is empty, a folder with all it holds.
FILE, FOLDER, TREE = b"F", b"D", b"T"
_GONE, _DONE = b"-", b"."
#: The signals the parent passes on to the child.
PASSED_ON = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
#: prctl's option that sends a process a signal when its parent dies.
PR_SET_PDEATHSIG = 1

#: The pipe to the parent, in the child (its process id with it: a fork of the child has none).
_channel: Optional[Tuple[int, int]] = None


def _send(record: bytes) -> None:
    if _channel is None or _channel[1] != os.getpid():
        return
    try:
        os.write(_channel[0], record + b"\0")  # one write under PIPE_BUF: whole, never interleaved
    except OSError:
        pass  # the parent is gone: the render cleans up after itself as ever


def made(path: Path, kind: bytes) -> None:
    """`path` was just made: the parent removes it if the render dies before ``gone``."""
    _send(kind + os.fsencode(os.path.abspath(path)))


def gone(path: Path) -> None:
    """`path` is no longer the parent's to remove: removed, renamed, or kept as a result."""
    _send(_GONE + os.fsencode(os.path.abspath(path)))


def supervised(body: Callable[[], int], what: str) -> int:
    """Runs `body` in a child process and returns its exit status; `what` ("rendering t.md")
    names it in the line that says it died. In the child this returns nothing: it exits."""
    global _channel
    reading, writing = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    parent = os.getpid()
    # Held until the parent passes them on: a signal between the fork and then is not lost.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, PASSED_ON)
    try:
        child = os.fork()
    except BaseException:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        raise
    if child == 0:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        os.close(reading)
        _channel = (writing, os.getpid())
        _die_with(parent)
        try:
            status = body()
        finally:
            _send(_DONE)
        raise SystemExit(status)
    os.close(writing)
    return _watch(child, reading, what, mask)


def _die_with(parent: int) -> None:
    """The child ends (cleaning up, as on SIGTERM) when its parent is killed."""
    import ctypes

    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:  # it died before that took hold
        os.kill(os.getpid(), signal.SIGTERM)


class _Records:
    """What the child said it made and has not said gone, in the order it made them."""

    def __init__(self) -> None:
        self.left: Dict[bytes, bytes] = {}
        self.done = False
        self._buffer = b""

    def read(self, chunk: bytes) -> None:
        *records, self._buffer = (self._buffer + chunk).split(b"\0")
        for record in records:
            kind, path = record[:1], record[1:]
            if kind == _GONE:
                self.left.pop(path, None)
            elif kind == _DONE:
                self.done = True
            else:
                self.left[path] = kind

    def remove(self) -> None:
        for path, kind in reversed(list(self.left.items())):
            with contextlib.suppress(OSError):
                if kind == TREE:
                    shutil.rmtree(path)
                elif kind == FOLDER:
                    os.rmdir(path)
                else:
                    os.unlink(path)


def _watch(child: int, reading: int, what: str, mask: Set[int]) -> int:
    from varn_folivo.errors import PROGRAM

    passed: List[int] = []

    def pass_on(signum: int, frame: object) -> None:
        passed.append(signum)
        with contextlib.suppress(ProcessLookupError):
            os.kill(child, signum)

    previous = {signum: signal.signal(signum, pass_on) for signum in PASSED_ON}
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    records = _Records()
    try:
        status = _wait(child, reading, records)
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        os.close(reading)
    code = os.waitstatus_to_exitcode(status)
    if records.done and code >= 0:
        return code
    records.remove()
    if code < 0 and -code in passed:
        said = "interrupted" if -code == signal.SIGINT else f"interrupted by {signal.Signals(-code).name}"
        print(f"{PROGRAM}: {said}", file=sys.stderr)
    elif code < 0:
        name = signal.Signals(-code).name
        print(f"{PROGRAM}: error: {what} was killed by {name}: what it had made is removed", file=sys.stderr)
    else:
        print(
            f"{PROGRAM}: error: {what} ended its process (status {code}): what it had made is removed", file=sys.stderr
        )
    return 128 - code if code < 0 else code or 1


def _wait(child: int, reading: int, records: _Records) -> int:
    """Reads the child's records until it exits; its wait status."""
    try:
        exited = os.pidfd_open(child)
    except (AttributeError, OSError):
        exited = -1
    os.set_blocking(reading, False)
    listening = True
    try:
        while True:
            finished, status = os.waitpid(child, os.WNOHANG)
            if finished:
                break
            watched = ([reading] if listening else []) + ([exited] if exited >= 0 else [])
            ready, _, _ = select.select(watched, [], [], None if exited >= 0 else 0.1)
            if reading in ready:
                listening = _read(reading, records)
        while listening:  # what it wrote just before it ended
            listening = _read(reading, records) and bool(_readable(reading))
        return status
    finally:
        if exited >= 0:
            os.close(exited)


def _read(reading: int, records: _Records) -> bool:
    """Reads what there is; False at the end of the pipe."""
    try:
        chunk = os.read(reading, 1 << 16)
    except OSError as error:
        return error.errno in (errno.EAGAIN, errno.EWOULDBLOCK)
    records.read(chunk)
    return bool(chunk)


def _readable(reading: int) -> List[int]:
    return select.select([reading], [], [], 0)[0]
