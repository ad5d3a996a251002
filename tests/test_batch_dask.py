"""varn-folivo batch --scheduler: a real Dask scheduler and two workers, started as processes on 127.0.0.1."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Iterator, NamedTuple

import pytest

from batches import (
    CLIENTS,
    STARTS_A_CHILD,
    batch,
    gone_within,
    manifest,
    sha256,
    start_batch,
    taken,
    until_a_row_is_recorded,
    word_batch,
)
from helpers import converts, run_folivo, run_python
from processes import offices

DASK = Path(sys.executable).parent / "dask"
# Dask's processes are no code of ours; under the sanitizers' preloaded runtime they are only slow.
pytestmark = pytest.mark.skipif(bool(os.environ.get("FOLIVO_SANITIZED")), reason="Dask under the sanitizers")


class Cluster(NamedTuple):
    address: str
    workers: list[subprocess.Popen[bytes]]
    #: The workers' temporary folder: what LibreOffice and the workers' states leave would be there.
    temporary: Path


def start_scheduler(folder: Path, environment: dict[str, str]) -> tuple[subprocess.Popen[bytes], str]:
    """A scheduler on 127.0.0.1, and its address once it listens."""
    scheduler_file = folder / "scheduler.json"
    scheduler = subprocess.Popen(
        [
            str(DASK),
            "scheduler",
            "--host",
            "127.0.0.1",
            "--port",
            "0",
            "--no-dashboard",
            "--scheduler-file",
            str(scheduler_file),
        ],
        cwd=folder,
        env=environment,
        stdout=subprocess.DEVNULL,
        stderr=open(folder / "scheduler.log", "wb"),
    )
    # The file appears before its text is whole: wait until it reads as JSON.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and scheduler.poll() is None:
        try:
            return scheduler, json.loads(scheduler_file.read_text())["address"]
        except (OSError, ValueError, KeyError):
            time.sleep(0.1)
    raise AssertionError(f"the scheduler gave no address: {(folder / 'scheduler.log').read_text()[-2000:]}")


def start_worker(
    address: str, name: str, folder: Path, environment: dict[str, str], nanny: bool = False
) -> subprocess.Popen[bytes]:
    """A single-threaded worker process, without nanny unless asked."""
    return subprocess.Popen(
        [
            str(DASK),
            "worker",
            address,
            "--nthreads",
            "1",
            "--nanny" if nanny else "--no-nanny",
            "--no-dashboard",
            "--host",
            "127.0.0.1",
            "--name",
            name,
            "--local-directory",
            str(folder / "scratch"),
        ],
        cwd=folder,
        env=environment,
        stdout=subprocess.DEVNULL,
        stderr=open(folder / f"{name}.log", "wb"),
    )


def wait_for_workers(address: str, count: int, folder: Path) -> None:
    run_python(
        f"from distributed import Client\nwith Client({address!r}, timeout=60) as c: c.wait_for_workers({count}, timeout=60)\n",
        folder,
    )


def end(processes: list[subprocess.Popen[bytes]]) -> None:
    for process in reversed(processes):
        process.terminate()
    # A scheduler whose workers are gone may wait for them: it gets two seconds.
    for process in processes:
        try:
            process.wait(2)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Cluster]:
    """One scheduler and two single-threaded workers for the whole module."""
    folder = tmp_path_factory.mktemp("dask")
    temporary = folder / "tmp"
    temporary.mkdir()
    environment = dict(os.environ, TMPDIR=str(temporary), MPLBACKEND="Agg")
    started: list[subprocess.Popen[bytes]] = []
    try:
        scheduler, address = start_scheduler(folder, environment)
        started.append(scheduler)
        started += [start_worker(address, f"worker-{number}", folder, environment) for number in (1, 2)]
        wait_for_workers(address, 2, folder)
        yield Cluster(address, started[1:], temporary)
    finally:
        end(started)


class OwnCluster:
    """A cluster one test starts, changes and ends: a scheduler and the workers it adds."""

    def __init__(self, folder: Path, environment: dict[str, str]) -> None:
        self.folder = folder
        self.environment = environment
        self.started: list[subprocess.Popen[bytes]] = []
        self.address = ""

    def start(self, first_worker: str, nanny: bool = False) -> subprocess.Popen[bytes]:
        """The scheduler (returned) and its first worker, which has joined."""
        scheduler, self.address = start_scheduler(self.folder, self.environment)
        self.started.append(scheduler)
        self.add_worker(first_worker, nanny)
        return scheduler

    def add_worker(self, name: str, nanny: bool = False) -> None:
        self.started.append(start_worker(self.address, name, self.folder, self.environment, nanny))
        wait_for_workers(self.address, len(self.started) - 1, self.folder)


@pytest.fixture
def own_cluster(tmp_path_factory: pytest.TempPathFactory) -> Iterator[OwnCluster]:
    """Its processes end with the test."""
    # Tasks wait at the scheduler for a free worker, so a worker that joins late gets some.
    environment = dict(os.environ, MPLBACKEND="Agg", DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION="1.0")
    cluster = OwnCluster(tmp_path_factory.mktemp("own-dask"), environment)
    try:
        yield cluster
    finally:
        end(cluster.started)


def worker_pids(cluster: Cluster) -> set[str]:
    return {str(worker.pid) for worker in cluster.workers}


def assert_released(cluster: Cluster) -> None:
    """No worker state of a batch left on the workers: its folder, its LibreOffice."""

    def left() -> list[object]:
        return [*cluster.temporary.glob("varn_folivo-*"), *offices(str(cluster.temporary))]

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and left():
        time.sleep(0.1)
    assert not left()


def test_batch_through_the_scheduler(cluster: Cluster, batch_project: Path) -> None:
    (batch_project / "fail-Beta").write_text("")
    result = batch(batch_project, "--scheduler", cluster.address, output="dask/{client}.md")
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: row 2 (dask/Beta.md): recipe 'who' (text_recipe, t.md line 1) failed: ValueError: no data for Beta"
    ]
    assert result.stdout.splitlines() == ["3 written, 0 skipped, 1 failed, 0 not tried; manifest dask/manifest.jsonl"]
    # Rendered by the workers, written here, one recipes import per worker.
    rendered_by = {
        re.match(r"\w+ by (\d+)", (batch_project / "dask" / f"{c}.md").read_text()).group(1)  # type: ignore[union-attr]
        for c in CLIENTS
        if c != "Beta"
    }
    assert rendered_by <= worker_pids(cluster)
    loads = taken(batch_project, "loads.log")
    assert len(loads) <= 3 and set(loads[1:]) <= worker_pids(cluster)
    records = sorted(manifest(batch_project / "dask" / "manifest.jsonl"), key=lambda record: record["row"])
    assert [(r["row"], r["output"], r["status"]) for r in records] == [
        (1, "dask/Acme.md", "ok"),
        (2, "dask/Beta.md", "failed"),
        (3, "dask/Gamma.md", "ok"),
        (4, "dask/Delta.md", "ok"),
    ]
    for record in records:
        if record["status"] == "ok":
            assert record["sha256"] == sha256(batch_project / record["output"])

    # The same documents as the local pool's, but for who rendered them.
    (batch_project / "fail-Beta").unlink()
    assert batch(batch_project, "-j", "2", output="local/{client}.md").returncode == 0
    assert batch(batch_project, "--scheduler", cluster.address, "--resume", output="dask/{client}.md").returncode == 0
    for client in CLIENTS:
        ours, theirs = (batch_project / folder / f"{client}.md" for folder in ("local", "dask"))
        assert re.sub(r"by \d+", "", ours.read_text()) == re.sub(r"by \d+", "", theirs.read_text())
        assert (batch_project / "local" / f"{client}_files" / "trend-1.png").read_bytes() == (
            batch_project / "dask" / f"{client}_files" / "trend-1.png"
        ).read_bytes()
    assert_released(cluster)


def test_several_formats_and_the_documents_options_reach_the_workers(cluster: Cluster, batch_project: Path) -> None:
    """--also, --locale, --chart-dpi, --meta and --date make the same documents through the scheduler as here."""
    args = ["--also", "html", "--locale", "fr-FR", "--chart-dpi", "100", "--rows-range", "2:3"]
    args += ["--meta", "title=Report for {client}", "--date", "2024-03-31"]
    result = batch(batch_project, "--scheduler", cluster.address, *args, output="dask/{client}.md")
    assert result.returncode == 0, result.stderr
    assert sorted(taken(batch_project, "calls.log")) == ["Beta", "Gamma"]  # once per row, for both formats
    assert batch(batch_project, "-j", "1", *args, output="local/{client}.md").returncode == 0
    for client in ("Beta", "Gamma"):
        for name in (f"{client}.md", f"{client}.html", f"{client}_files/trend-1.png"):
            ours, theirs = ((batch_project / folder / name).read_bytes() for folder in ("local", "dask"))
            assert re.sub(rb"by \d+", b"", ours) == re.sub(rb"by \d+", b"", theirs), name
        page = (batch_project / "dask" / f"{client}.html").read_text()
        assert f"<title>Report for {client}</title>" in page and ">1,5<" in page  # fr-FR's decimal comma
    assert_released(cluster)


def test_dask_scheduler_address_setting(cluster: Cluster, batch_project: Path) -> None:
    environment = dict(os.environ, DASK_SCHEDULER_ADDRESS=cluster.address)
    result = run_folivo(
        "batch",
        "t.md",
        "--recipes",
        "recipes.py",
        "--rows",
        "rows.csv",
        "--output",
        "out/{client}.md",
        cwd=batch_project,
        env=environment,
    )
    assert result.returncode == 0, result.stderr
    assert {
        re.match(r"\w+ by (\d+)", (batch_project / "out" / f"{c}.md").read_text()).group(1)  # type: ignore[union-attr]
        for c in CLIENTS
    } <= worker_pids(cluster)


def test_cacheable_recipe_runs_once_per_worker_without_cache_and_once_with_one(
    cluster: Cluster, batch_project: Path
) -> None:
    recipes = (batch_project / "recipes.py").read_text()
    recipes = recipes.replace(
        "def figures(n):", "from varn_folivo.cache import cacheable\n\n@cacheable\ndef figures(n):"
    )
    recipes = recipes.replace(
        "    return pd.DataFrame({", "    open(HERE / 'figures.log', 'a').write('ran\\n')\n    return pd.DataFrame({"
    )
    (batch_project / "recipes.py").write_text(recipes)
    (batch_project / "rows.csv").write_text("client\n" + "".join(f"c{i}\n" for i in range(6)))
    assert batch(batch_project, "--scheduler", cluster.address).returncode == 0
    assert 1 <= len(taken(batch_project, "figures.log")) <= 2
    assert (
        batch(batch_project, "--scheduler", cluster.address, "--cache", "cache", output="cached/{client}.md").returncode
        == 0
    )
    assert len(taken(batch_project, "figures.log")) == 1
    assert_released(cluster)


@converts
def test_pdf_through_the_scheduler(cluster: Cluster, word_batch_project: Path) -> None:
    process = word_batch(word_batch_project, "--scheduler", cluster.address)
    stdout, stderr = process.communicate(timeout=600)
    assert process.returncode == 0, stderr
    assert sorted(path.name for path in (word_batch_project / "out").glob("*.pdf")) == sorted(
        f"{c}.pdf" for c in CLIENTS
    )
    # Each worker's LibreOffice ends with the batch.
    assert_released(cluster)


def test_ctrl_c_through_the_scheduler(cluster: Cluster, batch_project: Path) -> None:
    (batch_project / "rows.csv").write_text("client,pause\n" + "".join(f"c{i},0.5\n" for i in range(12)))
    process = start_batch(batch_project, "--scheduler", cluster.address)
    manifest_path = batch_project / "out" / "manifest.jsonl"
    until_a_row_is_recorded(process, manifest_path)
    assert process.poll() is None
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == 130, stderr
    assert stderr.splitlines()[-1] == "varn_folivo: interrupted"
    records = manifest(manifest_path)
    written = sorted(path.name for path in (batch_project / "out").glob("*.md"))
    assert written == sorted(Path(record["output"]).name for record in records if record["status"] == "ok")
    assert 0 < len(written) < 12 and not list((batch_project / "out").rglob("*.part"))
    assert all(worker.poll() is None for worker in cluster.workers)  # the cluster is not ours to stop
    assert_released(cluster)
    time.sleep(1.0)
    assert sorted(path.name for path in (batch_project / "out").glob("*.md")) == written  # nothing came after


def test_scheduler_without_dask_installed(batch_project: Path) -> None:
    result = run_python(
        """
        import sys
        sys.modules["distributed"] = None   # not installed
        from varn_folivo.cli import main
        sys.exit(main(["batch", "t.md", "--recipes", "recipes.py", "--rows", "rows.csv", "--output", "out/{client}.md",
                       "--scheduler", "tcp://127.0.0.1:8786"]))
        """,
        batch_project,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: --scheduler needs Dask's distributed scheduler client: pip install 'varn_folivo[dask]'"
    ]
    assert not (batch_project / "out").exists()


JOINING_RECIPES = """
import os
import time
from pathlib import Path
from varn_folivo.params import param

HERE = Path(__file__).parent
VERSION = "first"

with open(HERE / "loads.log", "a") as log:
    log.write(f"{os.getpid()}\\n")

def who(client):
    deadline = time.monotonic() + 120
    while not (HERE / "go").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    return f"{VERSION} recipes for {client}"

params = {"client": str}
recipes = {"who": [who, {"client": param("client")}]}
"""


def test_a_worker_that_joins_later_with_other_recipes_renders_none(
    own_cluster: OwnCluster, batch_project: Path
) -> None:
    own_cluster.start("first")
    address = own_cluster.address
    recipes = batch_project / "recipes.py"
    recipes.write_text(JOINING_RECIPES)
    (batch_project / "t.md").write_text("{{ recipes.text_recipe('who') }}\n")
    (batch_project / "rows.csv").write_text("client\n" + "".join(f"c{i}\n" for i in range(6)))
    process = start_batch(batch_project, "--scheduler", address)
    # The first worker holds its first row until told; meanwhile the recipes file changes under
    # the same path, and a second worker joins.
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        loads = (batch_project / "loads.log").read_text().split() if (batch_project / "loads.log").exists() else []
        if set(loads) - {str(process.pid)}:  # the worker's, not the batch's own
            break
        time.sleep(0.05)
    assert process.poll() is None
    recipes.write_text(JOINING_RECIPES.replace('VERSION = "first"', 'VERSION = "second"'))
    own_cluster.add_worker("second")
    (batch_project / "go").write_text("")
    _, stderr = process.communicate(timeout=300)
    assert process.returncode == 1, stderr
    refused = re.findall(
        rf"^varn_folivo: error: row \d \(out/c\d\.md\): the Dask worker (tcp://127\.0\.0\.1:\d+) sees another "
        rf"{re.escape(str(recipes.resolve()))} \(its contents differ\)$",
        stderr,
        re.M,
    )
    assert refused and len(refused) == len(stderr.splitlines()) and len(set(refused)) == 1, stderr
    records = manifest(batch_project / "out" / "manifest.jsonl")
    written = [record for record in records if record["status"] == "ok"]
    assert len(written) + len(refused) == 6
    for record in written:
        assert (batch_project / record["output"]).read_text().startswith("first recipes for ")


def test_a_lost_scheduler_ends_the_batch_in_one_line(own_cluster: OwnCluster, batch_project: Path) -> None:
    scheduler = own_cluster.start("only")
    address = own_cluster.address
    (batch_project / "rows.csv").write_text("client,pause\n" + "".join(f"c{i},0.3\n" for i in range(20)))
    process = start_batch(batch_project, "--scheduler", address)
    manifest_path = batch_project / "out" / "manifest.jsonl"
    until_a_row_is_recorded(process, manifest_path)
    assert process.poll() is None
    scheduler.kill()
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == 1, stderr
    assert stderr.splitlines() == [
        f"varn_folivo: error: lost the Dask scheduler at {address}: the batch ends; its manifest holds the rows written"
    ]
    # True up to there: each document written has its line, and each line its document.
    records = manifest(manifest_path)
    written = sorted(path.name for path in (batch_project / "out").glob("*.md"))
    assert written == sorted(Path(record["output"]).name for record in records if record["status"] == "ok")
    assert all(record["sha256"] == sha256(batch_project / record["output"]) for record in records)
    assert 0 < len(written) < 20 and not list((batch_project / "out").rglob("*.part"))


def test_timeout_cancels_a_late_render_and_its_nanny_restarts_the_worker(
    own_cluster: OwnCluster, batch_project: Path
) -> None:
    own_cluster.start("only", nanny=True)
    recipes = batch_project / "recipes.py"
    recipes.write_text(recipes.read_text().replace("    time.sleep(pause)\n", STARTS_A_CHILD))
    (batch_project / "child-Beta").write_text("")
    (batch_project / "rows.csv").write_text("client,pause\nAcme,0\nBeta,600\nGamma,0\n")
    result = batch(batch_project, "--scheduler", own_cluster.address, "--timeout", "4")
    assert result.returncode == 1
    # What the row's recipe started ended with its render: the restart alone leaves it running.
    assert gone_within(int((batch_project / "child-Beta").read_text()), 30)
    (line,) = result.stderr.splitlines()
    assert re.fullmatch(
        r"varn_folivo: error: row 2 \(out/Beta\.md\): the render took longer than --timeout 4 s: "
        r"its Dask worker tcp://127\.0\.0\.1:\d+ was restarted",
        line,
    ), line
    assert not (batch_project / "out" / "Beta.md").exists()
    # The rows after it were rendered by the worker's new process.
    acme, gamma = (re.search(r"by (\d+)", (batch_project / "out" / f"{c}.md").read_text()) for c in ("Acme", "Gamma"))
    assert acme and gamma and acme.group(1) != gamma.group(1)
