"""What a path holds, as a short text that changes whenever its contents do.

    file_digest("data/north.csv")      # "sha256:9f86...", or "missing", "folder", "special", "unreadable (EACCES)"
    listing_digest("data")             # the names in a folder
    declared_digest("prices/*.csv")    # a file, every file under a folder, or every match of a glob

Nothing here blocks on what it finds: a FIFO, a device or a socket is opened
without waiting (or not at all) and never read, and links are followed only
as the recipe itself would follow them.
"""

from __future__ import annotations

import errno
import glob
import hashlib
import os
import re
import stat
from pathlib import Path
from typing import List, Optional, Union

PathText = Union[str, "os.PathLike[str]"]

MISSING = "missing"
FOLDER = "folder"
#: A FIFO, device or socket: what it gives cannot be known without reading it, maybe for ever.
SPECIAL = "special"
NOT_A_FOLDER = "not a folder"
_BLOCK = 1 << 20
_MAGIC = re.compile(r"[*?[]")


def file_digest(path: PathText) -> str:
    """The sha256 of a regular file's contents; what else is there (or nothing) otherwise."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        return MISSING
    except OSError as error:
        return _unreadable(error)
    try:
        status = os.fstat(descriptor)
        if stat.S_ISDIR(status.st_mode):
            return FOLDER
        if not stat.S_ISREG(status.st_mode):
            return SPECIAL
        digest = hashlib.sha256()
        while True:
            block = os.read(descriptor, _BLOCK)
            if not block:
                break
            digest.update(block)
    except OSError as error:
        return _unreadable(error)
    finally:
        os.close(descriptor)
    return f"sha256:{digest.hexdigest()}"


def listing_digest(path: PathText) -> str:
    """The names a folder holds (not their contents)."""
    try:
        names = sorted(os.listdir(path))
    except (FileNotFoundError, NotADirectoryError) as error:
        return MISSING if isinstance(error, FileNotFoundError) else NOT_A_FOLDER
    except OSError as error:
        return _unreadable(error)
    return _names_digest(names)


def glob_digest(pattern: str, recursive: bool, root_dir: Optional[str]) -> str:
    """The names ``glob.glob`` finds (not their contents)."""
    return _names_digest(sorted(glob.glob(pattern, recursive=recursive, root_dir=root_dir)))


def path_glob_digest(folder: str, pattern: str, recursive: bool) -> str:
    """The names ``Path.glob`` (or ``Path.rglob``) finds."""
    base = Path(folder)
    try:
        found = base.rglob(pattern) if recursive else base.glob(pattern)
        return _names_digest(sorted(str(path) for path in found))
    except (OSError, ValueError) as error:
        return f"fails ({type(error).__name__})"


def declared_digest(path: str) -> str:
    """A declared input: a file's contents, a folder's files (names and contents), a glob's
    matches (names and contents); SPECIAL when any of them is a FIFO, a device or a socket."""
    if has_magic(path):
        digest = hashlib.sha256()
        for match in sorted(glob.glob(path, recursive=True)):
            held = _contents(match)
            if held == SPECIAL:
                return SPECIAL
            _feed(digest, match, held)
        return f"sha256:{digest.hexdigest()}"
    return _contents(path)


def has_magic(path: str) -> bool:
    """Whether `path` is a glob pattern rather than one file's name."""
    return _MAGIC.search(path) is not None


def _contents(path: str) -> str:
    """A file's digest, or a folder's: every file under it by relative name and contents
    (a link to a folder by its target, which is not walked)."""
    held = file_digest(path)
    if held != FOLDER:
        return held
    digest = hashlib.sha256()
    for parent, folders, files in os.walk(path):
        folders.sort()  # the walk's order, and so the digest, is the same on every run
        for name in folders:
            inner = os.path.join(parent, name)
            if os.path.islink(inner):
                _feed(digest, os.path.relpath(inner, path), f"link to {os.readlink(inner)}")
        for name in sorted(files):
            inner = os.path.join(parent, name)
            held = file_digest(inner)
            if held == SPECIAL:
                return SPECIAL
            _feed(digest, os.path.relpath(inner, path), held)
    return f"tree:{digest.hexdigest()}"


def _feed(digest: "hashlib._Hash", name: str, held: str) -> None:
    digest.update(f"{len(name)}:{name}={held}\n".encode("utf-8", "surrogateescape"))


def _names_digest(names: List[str]) -> str:
    digest = hashlib.sha256()
    for name in names:
        digest.update(f"{len(name)}:{name}\n".encode("utf-8", "surrogateescape"))
    return f"names:{digest.hexdigest()}"


def _unreadable(error: OSError) -> str:
    return f"unreadable ({errno.errorcode.get(error.errno or 0, error.errno)})"
