"""The cache trusts only its owner, or a team's signature; it reads entries without following or waiting."""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import tempfile
import textwrap
import warnings
from pathlib import Path
from typing import Any, Callable, Iterator

import markupsafe
import pytest

import varn_folivo
from varn_folivo.cache import CacheWarning, RecipeCache, cacheable
from varn_folivo.cache.entries import encode
from varn_folivo.errors import OutputError

TEMPLATE = "{{ recipes.text_recipe('figures') }}\n"


@cacheable
def figures() -> str:
    return "north: 100"


RECIPES = {"figures": [figures, {}]}


def render(folder: Path, cache: RecipeCache) -> tuple[str, list[str]]:
    """The document, and the cache's warnings."""
    (folder / "t.md").write_text(TEMPLATE)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        varn_folivo.render(folder / "t.md", folder / "o.md", RECIPES, cache=cache)
    said = [str(warning.message) for warning in caught if issubclass(warning.category, CacheWarning)]
    return (folder / "o.md").read_text(), said


def team_key(folder: Path) -> Path:
    key = folder / "team.key"
    key.write_text(secrets.token_hex(32))
    key.chmod(0o600)
    return key


# --- another user's folders and entries --------------------------------------------------


@pytest.fixture
def as_another_user() -> Callable[[str, Path], None]:
    """Runs a shell script as a real second user id (nobody): as root with setpriv, else through sudo."""
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody on this machine")
    if os.geteuid() == 0 and shutil.which("setpriv"):
        prefix = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
    elif shutil.which("sudo") and subprocess.run(["sudo", "-n", "-u", "nobody", "true"]).returncode == 0:
        prefix = ["sudo", "-n", "-u", "nobody"]
    else:
        pytest.skip("cannot run as a second user: neither root with setpriv nor sudo -u nobody")

    def run(script: str, cwd: Path) -> None:
        subprocess.run([*prefix, "sh", "-ec", script], cwd=cwd, check=True, timeout=120)

    return run


@pytest.fixture
def shared_folder() -> Iterator[Path]:
    """A folder another user can reach (the test's own are its user's alone)."""
    folder = Path(tempfile.mkdtemp(prefix="varn_folivo-shared-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


def crafted(key: str, signature: str) -> bytes:
    """What a co-worker renames over an entry: another client's figures and a script, size and sha256 right."""
    entry = encode(markupsafe.Markup("<script>alert(1)</script> south: 999"))
    assert entry is not None
    return entry.to_bytes(key, lambda line: signature)


def test_a_folder_a_coworker_can_write_is_refused_and_a_teams_plants_are_discarded(
    tmp_path: Path, shared_folder: Path, as_another_user: Callable[[str, Path], None]
) -> None:
    cache = shared_folder / "cache"
    cache.mkdir()
    cache.chmod(0o777)
    as_another_user("for i in $(seq 0 255); do mkdir -m 0777 $(printf %02x $i); done", cache)
    # By default the cache is its user's alone: refused, with the fix, before any recipe runs.
    for mode, said in (
        (0o777, f"the recipe cache folder {cache} is writable by others (mode 0777): run chmod go-w {cache} "),
        (0o755, f"the recipe cache folder {cache}/00 belongs to uid {pwd.getpwnam('nobody').pw_uid}, not to you"),
    ):
        cache.chmod(mode)
        with pytest.raises(OutputError) as refused:
            render(tmp_path, RecipeCache(cache))
        assert str(refused.value).startswith(said) and "\n" not in str(refused.value)
        assert not (tmp_path / "o.md").exists()
    # A team's cache: the folders are the team's, each entry is signed.
    cache.chmod(0o777)
    key = team_key(tmp_path)
    assert render(tmp_path, RecipeCache(cache, team_key=key)) == ("north: 100\n", [])
    (entry,) = cache.rglob("*.entry")
    wrong = hmac.new(b"a key the co-worker made up", b"", hashlib.sha256).hexdigest()
    for signature, reason in (
        ("unsigned", "it is not signed with the team key"),
        (f"hmac-sha256:{wrong}", "its signature does not match the team key"),
    ):
        (shared_folder / "crafted").write_bytes(crafted(entry.stem, signature))
        (shared_folder / "crafted").chmod(0o644)
        as_another_user(f"cp ../../crafted .planted && mv -f .planted {entry.name}", entry.parent)
        assert entry.stat().st_uid != os.geteuid()
        text, said = render(tmp_path, RecipeCache(cache, team_key=key))
        assert text == "north: 100\n"
        assert len(said) == 1 and f"cache entry {entry} of recipe 'figures' is discarded" in said[0], said
        assert said[0].endswith(f"computed again: {reason}")
    assert render(tmp_path, RecipeCache(cache, team_key=key)) == ("north: 100\n", [])


@pytest.mark.parametrize(
    ("prepare", "said"),
    [
        (lambda cache: cache.chmod(0o777), "{cache} is writable by others (mode 0777): run chmod go-w {cache} "),
        (lambda cache: cache.chmod(0o770), "{cache} is writable by others (mode 0770): run chmod go-w {cache} "),
        (
            lambda cache: (cache / "ab").chmod(0o757),
            "{cache}/ab is writable by others (mode 0757): run chmod go-w {cache}/ab ",
        ),
    ],
    ids=["world-writable", "group-writable", "subfolder"],
)
def test_the_users_own_cache_is_refused_when_others_can_write_it(
    tmp_path: Path, prepare: Callable[[Path], Any], said: str
) -> None:
    cache = tmp_path / "cache"
    (cache / "ab").mkdir(parents=True, mode=0o700)
    cache.chmod(0o700)
    prepare(cache)
    with pytest.raises(OutputError) as refused:
        render(tmp_path, RecipeCache(cache))
    assert str(refused.value).startswith("the recipe cache folder " + said.format(cache=cache))
    assert str(refused.value).endswith("(a cache a team shares needs --team-key FILE)")


def fifo(key: Path) -> None:
    key.unlink()
    os.mkfifo(key)


def not_yours(key: Path) -> None:
    nobody = pwd.getpwnam("nobody")
    os.chown(key, nobody.pw_uid, nobody.pw_gid)


@pytest.mark.parametrize(
    ("prepare", "said"),
    [
        (lambda key: key.unlink(), "does not exist: make one with (umask 027;"),
        (lambda key: key.chmod(0o644), "is open to others (mode 0644): run chmod o-rwx {key}, "),
        (lambda key: key.write_text("short\n"), "holds 5 bytes, not 16 to 4096: make one with"),
        (fifo, "is not a regular file"),
        pytest.param(
            not_yours,
            "belongs to uid {nobody} and group {nobody}, neither you nor a group of yours",
            marks=pytest.mark.skipif(os.geteuid() != 0, reason="giving a file away needs root"),
        ),
    ],
    ids=["missing", "world-readable", "short", "fifo", "another-users"],
)
def test_a_team_key_file_is_checked_as_strictly_as_a_private_key(
    tmp_path: Path, prepare: Callable[[Path], Any], said: str
) -> None:
    key = team_key(tmp_path)
    prepare(key)
    with pytest.raises(OutputError) as refused:
        render(tmp_path, RecipeCache(tmp_path / "cache", team_key=key))
    message = str(refused.value)
    nobody = pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else -1
    assert message.startswith(f"the team key file {key} ") and "\n" not in message
    assert said.format(key=key, nobody=nobody) in message


# --- entries that are no regular files ---------------------------------------------------

ATTACKS = """
import json, os, shutil, time, warnings
from pathlib import Path

import varn_folivo
from varn_folivo.cache import CacheWarning, RecipeCache, cacheable


@cacheable
def figures():
    return "north: 100"


def attack(case, entry, outside):
    if case == "linked-subfolder":
        shutil.copy(entry, outside / entry.name)  # a sound entry where the link leads: never read from there
        shutil.rmtree(entry.parent)
        entry.parent.symlink_to(outside)
        return
    entry.unlink()
    if case == "fifo":
        os.mkfifo(entry)
    elif case == "dev-zero":
        entry.symlink_to("/dev/zero")
    elif case == "folder":
        entry.mkdir()
        (entry / "inside").write_text("x")


def render(project, cache):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        varn_folivo.render(project / "t.md", project / "o.md", {"figures": [figures, {}]}, cache=cache)
    return [str(warning.message) for warning in caught if issubclass(warning.category, CacheWarning)]


results = {}
for case in CASES:
    project = Path(case)
    (project / "outside").mkdir(parents=True)
    (project / "t.md").write_text("{{ recipes.text_recipe('figures') }}\\n")
    render(project, RecipeCache(project / "cache"))
    (entry,) = (project / "cache").rglob("*.entry")
    attack(case, entry, project / "outside")
    started = time.monotonic()
    cache = RecipeCache(project / "cache")
    said = render(project, cache)
    seconds = time.monotonic() - started
    again = RecipeCache(project / "cache")
    results[case] = {
        "entry": str(entry),
        "text": (project / "o.md").read_text(),
        "seconds": seconds,
        "runs": cache.runs,
        "warnings": said,
        "outside": sorted(os.listdir(project / "outside")),
        "in place": entry.is_file() and not entry.is_symlink() and not entry.parent.is_symlink(),
        "later": (render(project, again), again.runs),
    }
print(json.dumps(results))
"""

WARNED = {
    "fifo": "cache entry {entry} of recipe 'figures' is discarded and computed again: it is a FIFO, not a file",
    "dev-zero": "cache entry {entry} of recipe 'figures' is discarded and computed again: it is a link",
    "folder": "cache entry {entry} of recipe 'figures' is discarded and computed again: it is a folder, not a file",
    "linked-subfolder": "the recipe cache folder {folder} was a link or no folder: it is replaced",
}


@pytest.fixture(scope="module")
def attacked(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """Each attack on an entry, then a render, in one interpreter: one that waited would never end."""
    code = f"CASES = {sorted(WARNED)!r}\n{textwrap.dedent(ATTACKS)}"
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path_factory.mktemp("attacks"),
        capture_output=True,
        text=True,
        timeout=240,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)  # type: ignore[no-any-return]


@pytest.mark.parametrize("case", sorted(WARNED))
def test_an_entry_that_is_no_regular_file_is_discarded_without_waiting(attacked: dict[str, Any], case: str) -> None:
    seen = attacked[case]
    entry = seen["entry"]
    assert seen["text"] == "north: 100\n" and seen["runs"] == 1
    said = WARNED[case].format(entry=entry, folder=os.path.dirname(entry))
    assert seen["warnings"] == [f"recipe 'figures' (text_recipe, t.md line 1): CacheWarning: {said}"]
    assert seen["seconds"] < 60  # it ends: a read that waited on the FIFO would not
    # Nothing was written where a link led; a sound entry is in its place and served, silently.
    assert seen["outside"] == ([os.path.basename(entry)] if case == "linked-subfolder" else [])
    assert seen["in place"] and seen["later"] == [[], 0]
