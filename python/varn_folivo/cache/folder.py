"""The cache folder on disk: trusted only as ssh trusts ``~/.ssh``, used through folder descriptors.

    folder = CacheFolder(Path("cache"), None, print)           # the user's own cache
    folder = CacheFolder(Path("/srv/cache"), team_key, print)  # a team's: entries are signed
    folder.check()                    # OutputError, one line with its fix, when it is not to be trusted
    with folder.locked(key) as slot:  # None when the key cannot be kept on disk now (a warning said why)
        data = slot.read()            # bytes, None, or DamagedEntry for what is no sound entry file
        slot.write(data)

In the user's own cache (the default) the folder and every subfolder must
belong to the user and be writable by nobody else, or the render is
refused with one line saying how to fix it, as ssh's StrictModes and git's
safe.directory refuse; an entry file of another owner is discarded. In a
team's cache the folders are the team's business: what makes an entry
trusted there is its signature (``cache.team_key``).

Either way every file is opened relative to its subfolder's descriptor; a
subfolder is opened without following a link, and one that is a link or
no folder is replaced, never written through. An entry is opened without
following a link and without waiting (a FIFO), and read only when it is a
regular file of the size its header gives, no larger than ``MAX_ENTRY``:
nothing that can block is done while the key's lock is held.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import stat
import uuid
from pathlib import Path
from typing import Callable, Iterator, Optional

from varn_folivo.cache.entries import MAX_ENTRY, MAX_HEADER, DamagedEntry, entry_size
from varn_folivo.cache.team_key import TeamKey
from varn_folivo.errors import OutputError

#: The user's own cache: folders and files the user's alone.
FOLDER_MODE, FILE_MODE = 0o700, 0o600
#: A team's cache: the group's too (new subfolders keep the folder's group).
TEAM_FOLDER_MODE, TEAM_FILE_MODE = 0o2770, 0o640
#: Enough of an entry file to hold its header and signature lines.
_HEAD = MAX_HEADER + 256
_NO_TEAM = "a cache a team shares needs --team-key"
_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


class CacheFolder:
    """A cache folder, in the user's own mode or, with `team_key`, a team's."""

    def __init__(self, path: Path, team_key: Optional[TeamKey], warn: Callable[[str], None]) -> None:
        self.path = path
        self.team_key = team_key
        self.warn = warn
        self.folder_mode = TEAM_FOLDER_MODE if team_key is not None else FOLDER_MODE
        self.file_mode = TEAM_FILE_MODE if team_key is not None else FILE_MODE

    def check(self) -> None:
        """Makes the folder when it is missing; refuses it, and each subfolder, unless trusted."""
        top = self._open_top()
        try:
            with os.scandir(top) as listing:
                subfolders = [
                    (found.name, found.stat(follow_symlinks=False))
                    for found in listing
                    if _is_subfolder(found.name) and found.is_dir(follow_symlinks=False)
                ]
        except OSError as error:
            raise OutputError(f"cannot read the recipe cache folder {self.path}: {error.strerror or error}") from error
        finally:
            os.close(top)
        for name, status in sorted(subfolders):
            self._trust(status, self.path / name)

    @contextlib.contextmanager
    def locked(self, key: str) -> Iterator[Optional["Slot"]]:
        """The key's place, its lock held: one process computes it while the others wait."""
        top = self._open_top()
        try:
            sub = self._open_subfolder(top, key[:2])
        finally:
            os.close(top)  # the subfolder's descriptor is all the rest needs
        if sub is None:
            yield None
            return
        try:
            lock = self._open_lock(sub, key)
            if lock is None:
                yield None
                return
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
                yield Slot(self, sub, key)
            finally:
                os.close(lock)  # which releases the lock
        finally:
            os.close(sub)

    # --- trust -------------------------------------------------------------------------

    def _trust(self, status: os.stat_result, path: Path) -> None:
        """OutputError, one line with its fix, for a folder the user's own cache cannot trust."""
        if self.team_key is not None:
            return
        user, mode = os.geteuid(), stat.S_IMODE(status.st_mode)
        if status.st_uid != user:
            raise OutputError(
                f"the recipe cache folder {path} belongs to uid {status.st_uid}, not to you (uid {user}): "
                f"remove it, or run chown -R {user} {self.path} if its entries are yours ({_NO_TEAM} FILE)"
            )
        if mode & 0o022:
            raise OutputError(
                f"the recipe cache folder {path} is writable by others (mode {mode:04o}): "
                f"run chmod go-w {path} ({_NO_TEAM} FILE)"
            )

    def _open_top(self) -> int:
        try:
            private_folder(self.path, self.folder_mode)
            # The user named this folder: a link to it is followed, and what it leads to is checked.
            top = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as error:
            raise OutputError(f"cannot write the recipe cache {self.path}: {error.strerror or error}") from error
        try:
            self._trust(os.fstat(top), self.path)
        except BaseException:
            os.close(top)
            raise
        return top

    def _open_subfolder(self, top: int, name: str) -> Optional[int]:
        """The subfolder's descriptor, made when missing; a link or a file in its place is removed first."""
        path, made = self.path / name, False
        for _ in range(3):
            try:
                sub = os.open(name, _FOLDER_FLAGS, dir_fd=top)
            except FileNotFoundError:
                try:
                    os.mkdir(name, self.folder_mode, dir_fd=top)
                    made = True
                except FileExistsError:
                    pass
                except OSError as error:
                    self.warn(f"the recipe cache folder {path} cannot be made, results are not kept: {error.strerror}")
                    return None
                continue
            except OSError as error:
                if error.errno not in (errno.ELOOP, errno.ENOTDIR):
                    self.warn(
                        f"the recipe cache folder {path} cannot be opened, results are not kept: {error.strerror}"
                    )
                    return None
                # A link (or a file) where the subfolder goes: removing it leaves what it names alone.
                try:
                    _remove(top, name)
                except OSError as failure:
                    self.warn(
                        f"the recipe cache folder {path} is a link or no folder and cannot be removed: {failure.strerror}"
                    )
                    return None
                self.warn(f"the recipe cache folder {path} was a link or no folder: it is replaced")
                continue
            try:
                if made:
                    with contextlib.suppress(PermissionError):
                        os.fchmod(sub, self.folder_mode)  # whatever the umask
                self._trust(os.fstat(sub), path)
            except BaseException:
                os.close(sub)
                raise
            return sub
        return None

    def _open_lock(self, sub: int, key: str) -> Optional[int]:
        name = f"{key}.lock"
        for _ in range(2):
            try:
                # Read-only is enough for flock, and lets a team's members share a lock file.
                flags = os.O_RDONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
                lock = os.open(name, flags, self.file_mode, dir_fd=sub)
            except OSError as error:
                if error.errno not in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
                    self.warn(f"the recipe cache lock {self.path / key[:2] / name} cannot be opened: {error.strerror}")
                    return None
            else:
                status = os.fstat(lock)
                if stat.S_ISREG(status.st_mode):
                    if status.st_uid == os.geteuid() and stat.S_IMODE(status.st_mode) != self.file_mode:
                        os.fchmod(lock, self.file_mode)
                    return lock
                os.close(lock)
            try:
                _remove(sub, name)
            except OSError:
                break
        self.warn(f"the recipe cache lock {self.path / key[:2] / name} is no file and cannot be replaced")
        return None


class Slot:
    """The place of one key's entry, its subfolder open and its lock held."""

    def __init__(self, folder: CacheFolder, sub: int, key: str) -> None:
        self.folder, self.sub, self.key = folder, sub, key
        self.name = f"{key}.entry"
        self.path = folder.path / key[:2] / self.name

    def read(self) -> Optional[bytes]:
        """The entry file's bytes; None when there is none; DamagedEntry when it is no sound entry file."""
        try:
            entry = os.open(self.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=self.sub)
        except FileNotFoundError:
            return None
        except OSError as error:
            raise DamagedEntry(
                "it is a link" if error.errno == errno.ELOOP else f"it cannot be opened: {error.strerror}"
            ) from None
        try:
            status = os.fstat(entry)
            if not stat.S_ISREG(status.st_mode):
                raise DamagedEntry(f"it is {_kind(status.st_mode)}, not a file")
            if self.folder.team_key is None and status.st_uid != os.geteuid():
                raise DamagedEntry(f"it belongs to uid {status.st_uid}, not to you")
            if status.st_size > MAX_ENTRY:
                raise DamagedEntry(f"it is larger than {MAX_ENTRY >> 20} MiB")
            head = _read(entry, min(status.st_size, _HEAD))
            size = entry_size(head)
            if size != status.st_size:
                raise DamagedEntry(f"it holds {status.st_size} bytes, not the {size} its header gives")
            data = head + _read(entry, size - len(head))
        except OSError as error:
            raise DamagedEntry(f"it cannot be read: {error.strerror}") from None
        finally:
            os.close(entry)
        if len(data) != size:
            raise DamagedEntry("it changed while it was read")
        return data

    def discard(self) -> None:
        _remove(self.sub, self.name)

    def write(self, data: bytes) -> None:
        """Writes the entry atomically: a temporary file of its own, renamed into place."""
        temporary = f".{self.key[:16]}.{uuid.uuid4().hex}.part"
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        descriptor = os.open(temporary, flags, self.folder.file_mode, dir_fd=self.sub)
        try:
            try:
                os.fchmod(descriptor, self.folder.file_mode)
                view = memoryview(data)
                while view:
                    view = view[os.write(descriptor, view) :]
            finally:
                os.close(descriptor)
            os.replace(temporary, self.name, src_dir_fd=self.sub, dst_dir_fd=self.sub)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temporary, dir_fd=self.sub)
            raise


def private_folder(folder: Path, mode: int = FOLDER_MODE) -> None:
    """Makes `folder` (and the folders above it) when it is missing; the one it makes gets `mode`.

    A folder that is already there keeps its permissions: whether the cache trusts them is checked apart.
    """
    if folder.is_dir():
        return
    folder.parent.mkdir(parents=True, exist_ok=True)
    try:
        folder.mkdir(mode=mode)
    except FileExistsError:
        return
    os.chmod(folder, mode)  # whatever the umask


def _is_subfolder(name: str) -> bool:
    return len(name) == 2 and all(character in "0123456789abcdef" for character in name)


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "no regular file"


def _read(descriptor: int, size: int) -> bytes:
    """Up to `size` bytes, fewer only at the end of the file."""
    parts, left = [], size
    while left > 0:
        part = os.read(descriptor, min(left, 1 << 24))
        if not part:
            break
        parts.append(part)
        left -= len(part)
    return b"".join(parts)


def _remove(folder: int, name: str) -> None:
    """Removes `name` in the folder open as `folder`: a file or link as it is (a link's target is
    left alone), a folder with everything in it, no link inside it followed."""
    try:
        os.unlink(name, dir_fd=folder)
        return
    except IsADirectoryError:
        pass
    for _, folders, files, descriptor in os.fwalk(name, topdown=False, dir_fd=folder):
        for inner in files:
            os.unlink(inner, dir_fd=descriptor)
        for inner in folders:
            try:
                os.rmdir(inner, dir_fd=descriptor)
            except NotADirectoryError:  # a link to a folder
                os.unlink(inner, dir_fd=descriptor)
    os.rmdir(name, dir_fd=folder)
