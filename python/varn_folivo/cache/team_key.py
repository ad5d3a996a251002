"""The secret a team signs its shared cache entries with: an HMAC key in a file only the team can read.

    key = TeamKey.load(Path("/srv/reports/team.key"))   # OutputError says what is wrong and how to fix it
    signature = key.sign(header)
    key.verify(header, signature)                        # False for an entry signed otherwise, or not at all

The file is checked as ssh checks a private key: a regular file, owned by
the user or by one of the user's groups (the team's), that others can
neither read nor write, holding at least 16 bytes.
"""

from __future__ import annotations

import hashlib
import hmac
import os
import stat
from dataclasses import dataclass, field
from pathlib import Path

from varn_folivo.errors import OutputError

#: Shorter keys can be guessed.
MIN_KEY_BYTES = 16
#: Longer files are no key.
MAX_KEY_BYTES = 4096
PREFIX = "hmac-sha256:"
MAKE_ONE = "(umask 027; python3 -c 'import secrets; print(secrets.token_hex(32))' > {path})"


@dataclass(frozen=True)
class TeamKey:
    path: Path
    secret: bytes = field(repr=False)

    @classmethod
    def load(cls, path: Path) -> "TeamKey":
        """The key in `path`, checked; OutputError, one line with its fix, otherwise."""
        try:
            descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except FileNotFoundError:
            raise OutputError(
                f"the team key file {path} does not exist: make one with {MAKE_ONE.format(path=path)}"
            ) from None
        except OSError as error:
            raise OutputError(f"cannot read the team key file {path}: {error.strerror or error}") from error
        try:
            status = os.fstat(descriptor)
            _check(path, status)
            secret = os.read(descriptor, MAX_KEY_BYTES + 1).strip()
        finally:
            os.close(descriptor)
        if not MIN_KEY_BYTES <= len(secret) <= MAX_KEY_BYTES:
            raise OutputError(
                f"the team key file {path} holds {len(secret)} bytes, not {MIN_KEY_BYTES} to {MAX_KEY_BYTES}: "
                f"make one with {MAKE_ONE.format(path=path)}"
            )
        return cls(path, secret)

    def sign(self, message: bytes) -> str:
        return PREFIX + hmac.new(self.secret, message, hashlib.sha256).hexdigest()

    def verify(self, message: bytes, signature: str) -> bool:
        return hmac.compare_digest(self.sign(message), signature)


def _check(path: Path, status: os.stat_result) -> None:
    if not stat.S_ISREG(status.st_mode):
        raise OutputError(f"the team key file {path} is not a regular file: name the file that holds the key")
    if status.st_uid != os.geteuid() and status.st_gid not in {os.getegid(), *os.getgroups()}:
        raise OutputError(
            f"the team key file {path} belongs to uid {status.st_uid} and group {status.st_gid}, "
            f"neither you nor a group of yours: run chown {os.geteuid()}:{os.getegid()} {path}, or ask its owner"
        )
    mode = stat.S_IMODE(status.st_mode)
    if mode & 0o007:
        raise OutputError(
            f"the team key file {path} is open to others (mode {mode:04o}): run chmod o-rwx {path}, "
            "and make a new key if others may have read it"
        )
