"""Watching the processes a render starts: LibreOffice's, and what they leave in /tmp."""

from __future__ import annotations

import hashlib
import os
import time
from pathlib import Path
from typing import NamedTuple


class Process(NamedTuple):
    pid: int
    group: int
    command: list[str]


def running(marker: str = "") -> list[Process]:
    """Processes (zombies, which run no code, aside) whose command line mentions `marker`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as status:
                fields = status.read().rpartition(b")")[2].split()
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = [part.decode(errors="replace") for part in cmdline.read().split(b"\0") if part]
        except OSError:
            continue
        if fields[0] != b"Z" and command and marker in " ".join(command):
            found.append(Process(int(entry), int(fields[2]), command))
    return found


def offices(marker: str) -> list[Process]:
    return [process for process in running(marker) if os.path.basename(process.command[0]) == "soffice.bin"]


def group_runs(group: int) -> bool:
    return any(process.group == group for process in running())


def sockets(office: Process) -> list[Path]:
    """The pipes a LibreOffice makes in /tmp: the one it accepts UNO connections on, and
    its single-instance pipe, named by the MD5 of its profile's URL in UTF-16."""
    uid = os.getuid()
    found = []
    for argument in office.command:
        if argument.startswith("--accept=pipe,name="):
            found.append(Path(f"/tmp/OSL_PIPE_{uid}_{argument.split('=', 2)[2].split(';')[0]}"))
        if argument.startswith("-env:UserInstallation="):
            digest = hashlib.md5(argument.split("=", 1)[1].encode("utf-16-le")).digest()
            found.append(Path(f"/tmp/OSL_PIPE_{uid}_SingleOfficeIPC_{''.join(f'{b:x}' for b in digest)}"))
    return found


def assert_nothing_left(seen: list[Process], temporary: Path, within: float = 0.0) -> None:
    """No process of the LibreOffices `seen` runs, no pipe of theirs stays, `temporary` is empty."""
    deadline = time.monotonic() + within
    while True:
        left = [process for process in seen if group_runs(process.group)] + running(str(temporary))
        files = sorted(temporary.iterdir()) + [
            path for office in seen for path in sockets(office) if os.path.lexists(path)
        ]
        if not (left or files) or time.monotonic() >= deadline:
            break
        time.sleep(0.1)
    assert not left, left
    assert not files, files
