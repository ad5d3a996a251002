"""What a cacheable recipe read while it ran, recorded, and asked again before its result is served.

    with recording() as recorder:
        result = recipe(**keywords)
    reads = recorder.finish()     # Reads; Unkeyable says what the cache cannot key
    reads.changed()               # None while every read gives the same answer, else the first that does not

Recorded while the recipe runs, on its own thread and context only:
environment variables (every read through ``os.environ``, ``os.getenv``
and ``os.environb``, or the whole environment when it is listed), files
opened for reading, folders listed and glob patterns (Python's audit events
``open``, ``os.listdir``, ``os.scandir``, ``glob.glob``, ``pathlib.Path.glob``),
as a build system traces a step's dependencies. Not recorded: Python's own
and installed packages' files (their versions are in the key), /proc, /sys
and /dev, and what the recipe wrote itself before reading it. What the
cache cannot key (the network, another program, a database file, a thread
of its own, a file that is no regular file) makes the run Unkeyable, and
so does a file that changed while the recipe ran.

The audit hook cannot be removed once added: it is added on the first
recording and does nothing, at the cost of one context variable lookup,
outside one.
"""

from __future__ import annotations

import contextlib
import contextvars
import hashlib
import importlib.util
import os
import sys
import threading
import types
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple

from varn_folivo.cache.digests import (
    SPECIAL,
    file_digest,
    glob_digest,
    listing_digest,
    path_glob_digest,
)
from varn_folivo.cache.keys import Unkeyable, installed_folders

#: The machine's state, not data: not recorded.
_SYSTEM_FOLDERS = ("/proc/", "/sys/", "/dev/")
_UNSET = "unset"
_THREAD = "it starts a thread, whose reads the cache cannot see"


class ChangedWhileRunning(Unkeyable):
    """A file or folder the recipe read changed while it ran: its result stands for neither version."""


@dataclass(frozen=True)
class Read:
    """One recorded read: its kind, what it names, and the answer it gave (a digest)."""

    kind: str
    name: str
    answer: str

    def as_data(self) -> List[str]:
        return [self.kind, self.name, self.answer]


@dataclass(frozen=True)
class Reads:
    """What a run read, with the answers it got."""

    reads: Tuple[Read, ...] = ()

    @classmethod
    def from_data(cls, data: Sequence[Sequence[str]]) -> "Reads":
        return cls(tuple(Read(kind, name, answer) for kind, name, answer in data))

    def as_data(self) -> List[List[str]]:
        return [read.as_data() for read in self.reads]

    def changed(self) -> Optional[str]:
        """None while every read gives the answer it gave; else what changed, for a reader."""
        with paused():
            for read in self.reads:
                ask = _ASK.get(read.kind)
                if ask is None:
                    return f"it records a read of a kind this version does not know ({read.kind})"
                if ask(read.name) != read.answer:
                    return f"{_READ_NAMES[read.kind]} {read.name} changed"
        return None


# --- recording -------------------------------------------------------------------


_recorder: contextvars.ContextVar[Optional["Recorder"]] = contextvars.ContextVar(
    "varn_folivo_cache_recorder", default=None
)
_install_lock = threading.Lock()
_installed = False


@contextlib.contextmanager
def recording() -> Iterator["Recorder"]:
    """Records what the code run inside reads, on this thread and context."""
    _install()
    recorder = Recorder()
    token = _recorder.set(recorder)
    try:
        yield recorder
    finally:
        _recorder.reset(token)


def recording_now() -> bool:
    """Whether a recording is under way here: the code running is a recipe being computed."""
    return _recorder.get() is not None


@contextlib.contextmanager
def paused() -> Iterator[None]:
    """Nothing the code run inside reads is recorded: the cache's own reads are no recipe's."""
    token = _recorder.set(None)
    try:
        yield
    finally:
        _recorder.reset(token)


@dataclass
class Recorder:
    """The reads of one run as they happen: names and, for files and folders, how they stood."""

    variables: Dict[str, Optional[str]] = field(default_factory=dict)
    environment_listed: bool = False
    files: Dict[str, Optional[Tuple[int, ...]]] = field(default_factory=dict)
    folders: Dict[str, Optional[Tuple[int, ...]]] = field(default_factory=dict)
    globs: Set[Tuple[str, str]] = field(default_factory=set)
    written: Set[str] = field(default_factory=set)
    #: Why the run cannot be keyed: the first such read.
    cannot: Optional[str] = None

    def finish(self) -> Reads:
        """The reads with their answers; Unkeyable when one cannot be keyed."""
        if self.cannot is not None:
            raise Unkeyable(self.cannot)
        with paused():
            reads = [Read("env", name, _value_answer(value)) for name, value in sorted(self.variables.items())]
            if self.environment_listed:
                reads.append(Read("environment", "", _environment_answer()))
            for kind, seen in (("file", self.files), ("folder", self.folders)):
                for path, before in sorted(seen.items()):
                    answer = _ASK[kind](path)
                    if answer == SPECIAL:
                        raise Unkeyable(f"it reads {path}, which is not a regular file")
                    if _standing(path) != before:
                        raise ChangedWhileRunning(f"{path} changed while it ran")
                    reads.append(Read(kind, path, answer))
            reads.extend(Read(kind, name, _ASK[kind](name)) for kind, name in sorted(self.globs))
        return Reads(tuple(reads))

    # --- what the hooks see ---------------------------------------------------------

    def variable(self, name: Any, value: Any) -> None:
        if isinstance(name, bytes):
            name, value = os.fsdecode(name), None if value is None else os.fsdecode(value)
        if isinstance(name, str) and name not in self.variables:
            self.variables[name] = value

    def event(self, event: str, args: Tuple[Any, ...]) -> None:
        handle = _EVENTS.get(event)
        if handle is not None:
            handle(self, args)
        elif event.startswith("socket."):
            self._cannot(f"it uses the network ({event})")

    def _opened(self, args: Tuple[Any, ...]) -> None:
        path, flags = _path(args[0]), args[2] if len(args) > 2 and isinstance(args[2], int) else os.O_RDONLY
        if path is None:  # a descriptor: opening it was seen when it was made
            return
        access = flags & os.O_ACCMODE
        if access != os.O_WRONLY and not flags & os.O_TRUNC:
            self._read(self.files, _source_of(path))
        if access != os.O_RDONLY or flags & (os.O_CREAT | os.O_TRUNC):
            self.written.add(path)

    def _listed(self, args: Tuple[Any, ...]) -> None:
        if _by_the_import_system():
            return  # the folders of sys.path, listed to find a module: no data
        path = _path(args[0] if args and args[0] is not None else ".")
        if path is None:
            self._cannot("it lists a folder the cache cannot name")
        else:
            self._read(self.folders, path)

    def _globbed(self, args: Tuple[Any, ...]) -> None:
        pattern, recursive, root_dir, dir_fd = (list(args) + [None, None])[:4]
        if dir_fd is not None:
            self._cannot("it globs in a folder the cache cannot name")
            return
        pattern = os.fsdecode(pattern)
        root = os.path.abspath(os.fsdecode(root_dir) if root_dir is not None else ".")
        if not os.path.isabs(pattern) and self._owned(root):
            return
        self.globs.add(("glob", _encode([pattern, bool(recursive), root])))

    def _path_globbed(self, args: Tuple[Any, ...], recursive: bool) -> None:
        folder = _path(args[0])
        if folder is not None and not self._owned(folder):
            self.globs.add(("path-glob", _encode([folder, str(args[1]), recursive])))

    def _made(self, args: Tuple[Any, ...], index: int = 0) -> None:
        path = _path(args[index]) if len(args) > index else None
        if path is not None:
            self.written.add(path)

    def _read(self, seen: Dict[str, Optional[Tuple[int, ...]]], path: str) -> None:
        if path in seen or _ignored(path) or self._owned(path):
            return
        seen[path] = _standing(path)

    def _owned(self, path: str) -> bool:
        """Whether the recipe made `path`, or the folder it is in, before reading it."""
        return any(path == made or path.startswith(made + os.sep) for made in self.written)

    def _cannot(self, reason: str) -> None:
        if self.cannot is None:
            self.cannot = reason


def _program(args: Tuple[Any, ...]) -> str:
    executable = args[0] if args else None
    if executable is None and len(args) > 1:
        command = args[1]
        executable = command if isinstance(command, (str, bytes)) else next(iter(command or ()), None)
    return f"it runs the program {os.fsdecode(executable) if executable is not None else '(unknown)'}"


def _database(recorder: Recorder, args: Tuple[Any, ...]) -> None:
    database = args[0] if args else None
    name = os.fsdecode(database) if isinstance(database, (str, bytes, os.PathLike)) else ""
    if name not in ("", ":memory:") and not name.startswith("file::memory:"):
        recorder._cannot(f"it opens the database {name}")


_EVENTS: Dict[str, Callable[[Recorder, Tuple[Any, ...]], None]] = {
    "open": Recorder._opened,
    "os.listdir": Recorder._listed,
    "os.scandir": Recorder._listed,
    "glob.glob/2": Recorder._globbed,
    "pathlib.Path.glob": lambda recorder, args: recorder._path_globbed(args, False),
    "pathlib.Path.rglob": lambda recorder, args: recorder._path_globbed(args, True),
    "os.mkdir": Recorder._made,
    "tempfile.mkdtemp": Recorder._made,
    "tempfile.mkstemp": Recorder._made,
    "os.rename": lambda recorder, args: recorder._made(args, 1),
    "os.link": lambda recorder, args: recorder._made(args, 1),
    "os.symlink": lambda recorder, args: recorder._made(args, 1),
    "subprocess.Popen": lambda recorder, args: recorder._cannot(_program(args)),
    "os.system": lambda recorder, args: recorder._cannot("it runs a command (os.system)"),
    "os.exec": lambda recorder, args: recorder._cannot(_program(args)),
    "os.posix_spawn": lambda recorder, args: recorder._cannot(_program(args)),
    "os.spawn": lambda recorder, args: recorder._cannot(_program(args[1:])),
    "os.fork": lambda recorder, args: recorder._cannot("it starts a process (os.fork)"),
    "os.forkpty": lambda recorder, args: recorder._cannot("it starts a process (os.forkpty)"),
    "_thread.start_new_thread": lambda recorder, args: recorder._cannot(_THREAD),
    "_thread.start_joinable_thread": lambda recorder, args: recorder._cannot(_THREAD),
    "sqlite3.connect": _database,
}


def _audit(event: str, args: Tuple[Any, ...]) -> None:
    # Called for every audited event of the process, from its start to its very end: an
    # exception here would fail the call that raised the event, whoever made it.
    recorder = None
    try:
        recorder = _recorder.get()
        if recorder is not None:
            recorder.event(event, args)
    except Exception as error:
        if recorder is not None:
            recorder._cannot(f"the cache could not follow its {event} ({type(error).__name__})")


class _RecordedEnviron(os._Environ):  # type: ignore[type-arg]
    """``os.environ`` (and ``os.environb``) telling the recipe's recorder what it reads."""

    def __getitem__(self, key: Any) -> Any:
        recorder = _recorder.get()
        try:
            value = super().__getitem__(key)
        except KeyError:
            if recorder is not None:
                recorder.variable(key, None)
            raise
        if recorder is not None:
            recorder.variable(key, value)
        return value

    def __iter__(self) -> Iterator[Any]:
        self._listed()
        return super().__iter__()

    def __len__(self) -> int:
        self._listed()
        return super().__len__()

    @staticmethod
    def _listed() -> None:
        recorder = _recorder.get()
        if recorder is not None:
            recorder.environment_listed = True


def _install() -> None:
    global _installed
    with _install_lock:
        if _installed:
            return
        sys.addaudithook(_audit)
        # The same objects, which every module that took them keeps: only their class changes.
        for environ in (os.environ, getattr(os, "environb", None)):
            if environ is not None and type(environ) is os._Environ:
                environ.__class__ = _RecordedEnviron
        _installed = True


# --- the answers, then and now ---------------------------------------------------------


def _path(value: Any) -> Optional[str]:
    """The absolute path an audited call names; a folder descriptor's path; None for another descriptor."""
    if isinstance(value, int):
        try:
            target = os.readlink(f"/proc/self/fd/{value}")
        except OSError:
            return None
        return target if os.path.isdir(target) else None
    return os.path.abspath(os.fsdecode(value))


def _by_the_import_system() -> bool:
    """Whether the code that raised the event being recorded is Python's import system."""
    frame: Optional[types.FrameType] = sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__") == __name__:
        frame = frame.f_back
    return frame is not None and frame.f_code.co_filename.startswith("<frozen importlib")


def _source_of(path: str) -> str:
    """A module's source for its compiled file: it is the source that says what the module does."""
    if path.endswith(".pyc") and f"{os.sep}__pycache__{os.sep}" in path:
        try:
            return importlib.util.source_from_cache(path)
        except ValueError:
            return path
    return path


def _ignored(path: str) -> bool:
    return path.startswith(_SYSTEM_FOLDERS) or path.startswith(installed_folders())


def _standing(path: str) -> Optional[Tuple[int, ...]]:
    """How a file stands now, cheaply: any write since changes it (st_ctime_ns cannot be set back)."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def _value_answer(value: Optional[str]) -> str:
    # A digest, not the value: an entry never holds a secret the environment held.
    return _UNSET if value is None else "sha256:" + hashlib.sha256(value.encode("utf-8", "surrogateescape")).hexdigest()


def _environment_answer() -> str:
    names = "\n".join(sorted(os.environ))
    return "names:" + hashlib.sha256(names.encode("utf-8", "surrogateescape")).hexdigest()


def _encode(parts: List[Any]) -> str:
    import json

    return json.dumps(parts)


def _decode(name: str) -> List[Any]:
    import json

    parts = json.loads(name)
    if not isinstance(parts, list) or len(parts) != 3:
        raise ValueError("not a recorded glob")
    return parts


def _ask_glob(name: str) -> str:
    try:
        pattern, recursive, root = _decode(name)
        return glob_digest(str(pattern), bool(recursive), str(root))
    except (ValueError, TypeError, OSError):
        return "not a glob"


def _ask_path_glob(name: str) -> str:
    try:
        folder, pattern, recursive = _decode(name)
        return path_glob_digest(str(folder), str(pattern), bool(recursive))
    except (ValueError, TypeError):
        return "not a glob"


_ASK: Dict[str, Callable[[str], str]] = {
    "env": lambda name: _value_answer(os.environ.get(name)),
    "environment": lambda name: _environment_answer(),
    "file": file_digest,
    "folder": listing_digest,
    "glob": _ask_glob,
    "path-glob": _ask_path_glob,
}
_READ_NAMES = {
    "env": "the environment variable",
    "environment": "the environment's names",
    "file": "the file",
    "folder": "the folder",
    "glob": "the glob",
    "path-glob": "the glob",
}
