"""Many documents: varn-folivo batch against what a user does without it.

    make bench-batch        (or: python benchmarks/bench_batch.py [--quick])

One-page Word documents, a table and a chart each, one per client:

- 100 documents: ``batch -j 2`` against a shell loop of 100 ``varn-folivo`` commands;
- the same batch with ``-j 2`` against ``-j 1``;
- 40 PDFs: ``batch -j 2`` against 40 single-document PDF renders in one process;
- the 100 documents through a local Dask cluster (a scheduler and two
  single-threaded workers, started before and not timed) against the process pool;
- 100 documents that all use one cacheable recipe: how often it runs.

The batch variants are taken in turn (interleaved), each round once, so that a
slower moment of the machine touches them alike; the table gives medians. The
shell loop and the single PDF renders, minutes long, run once. Written to
benchmarks/batch.md.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import resource
import shlex
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List

HERE = Path(__file__).resolve().parent
BIN = Path(sys.executable).parent
TARGETS = {
    "100 documents: batch -j 2 / shell loop": 0.15,
    "100 documents: batch -j 2 / batch -j 1": 0.6,
    "40 PDFs: batch -j 2 / 40 renders in one process": 0.4,
    "100 documents: Dask, 2 workers / batch -j 2": 1.3,
}

RECIPES = """
from pathlib import Path
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from varn_folivo.cache import cacheable
from varn_folivo.params import param

HERE = Path(__file__).parent

def sales(client, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"Month": ["Jan", "Feb", "Mar", "Apr", "May", "Jun"],
                         "Units": rng.integers(10, 500, 6), "Revenue": rng.random(6) * 1e4})

def trend(client, seed):
    rng = np.random.default_rng(seed)
    figure, axes = plt.subplots(figsize=(5, 2.5))
    axes.plot(np.cumsum(rng.normal(size=60)))
    axes.set_title(f"Orders of {client}")
    return figure

@cacheable
def market():
    with open(HERE / "market.log", "a") as log:
        log.write("ran\\n")
    return pd.DataFrame({"Region": ["North", "South"], "Share": [0.4, 0.6]})

params = {"client": str, "seed": 0}
recipes = {
    "sales": [sales, {"client": param("client"), "seed": param("seed")}],
    "trend": [trend, {"client": param("client"), "seed": param("seed")}],
    "market": [market, {}],
}
"""


def make_project(folder: Path, documents: int) -> None:
    import docx

    (folder / "recipes.py").write_text(RECIPES)
    document = docx.Document()
    document.add_heading("Report for {{ params.client }}", 1)
    document.add_paragraph("{{p recipes.table_recipe('sales') }}")
    document.add_paragraph("{{ recipes.chart_recipe('trend') }}")
    document.save(str(folder / "report.docx"))
    cached = docx.Document()
    cached.add_paragraph("{{ params.client }}")
    cached.add_paragraph("{{p recipes.table_recipe('market') }}")
    cached.save(str(folder / "cached.docx"))
    with open(folder / "clients.csv", "w") as rows:
        rows.write("client,seed\n" + "".join(f"Client {i:03d},{i}\n" for i in range(documents)))


#: The CPU seconds per wall-clock second of each timed run (1.0: one core busy throughout).
CORES_USED: Dict[str, List[float]] = {}


def timed(action: Callable[[], None], name: str = "") -> float:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    action()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    CORES_USED.setdefault(name, []).append(cpu / wall)
    return wall


def run(command: List[str], folder: Path) -> None:
    result = subprocess.run(command, cwd=folder, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{result.stderr}")


def batch(folder: Path, template: str, rows: str, output: str, *options: str) -> Callable[[], None]:
    command = [
        str(BIN / "varn-folivo"),
        "batch",
        template,
        "--recipes",
        "recipes.py",
        "--rows",
        rows,
        "--output",
        output,
        "-q",
        *options,
    ]
    return lambda: run(command, folder)


def shell_loop(folder: Path, documents: int) -> Callable[[], None]:
    lines = [
        f"{shlex.quote(str(BIN / 'varn-folivo'))} report.docx 'loop/Client {i:03d}.docx' --recipes recipes.py "
        f"-q -P 'client=Client {i:03d}' -P seed={i}"
        for i in range(documents)
    ]
    script = "set -e\n" + "\n".join(lines) + "\n"
    return lambda: run(["sh", "-c", script], folder)


def pdfs_in_one_process(folder: Path, documents: int) -> Callable[[], None]:
    code = f"""
import runpy, varn_folivo
namespace = runpy.run_path("recipes.py")
for i in range({documents}):
    varn_folivo.render("report.docx", f"single/Client {{i:03d}}.pdf", namespace["recipes"],
                       params={{"client": f"Client {{i:03d}}", "seed": i}})
"""
    return lambda: run([sys.executable, "-c", code], folder)


class Cluster:
    """A Dask scheduler and two single-threaded workers on 127.0.0.1."""

    def __init__(self, folder: Path) -> None:
        environment = dict(os.environ, MPLBACKEND="Agg")
        scheduler_file = folder / "scheduler.json"
        self.processes = [
            subprocess.Popen(
                [
                    str(BIN / "dask"),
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
                stderr=subprocess.DEVNULL,
            )
        ]
        while not scheduler_file.exists():
            time.sleep(0.1)
        self.address = json.loads(scheduler_file.read_text())["address"]
        self.processes += [
            subprocess.Popen(
                [
                    str(BIN / "dask"),
                    "worker",
                    self.address,
                    "--nthreads",
                    "1",
                    "--no-nanny",
                    "--no-dashboard",
                    "--host",
                    "127.0.0.1",
                    "--local-directory",
                    str(folder / "dask"),
                ],
                cwd=folder,
                env=environment,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            for _ in range(2)
        ]
        run(
            [sys.executable, "-c", f"from distributed import Client\nClient({self.address!r}).wait_for_workers(2)"],
            folder,
        )

    def close(self) -> None:
        for process in reversed(self.processes):
            process.terminate()
            process.wait()


def measure(folder: Path, rounds: int, documents: int, pdfs: int) -> Dict[str, Any]:
    make_project(folder, documents)
    with open(folder / "pdf_clients.csv", "w") as rows:
        rows.write("client,seed\n" + "".join(f"Client {i:03d},{i}\n" for i in range(pdfs)))
    cluster = Cluster(folder)
    try:
        variants = {
            "batch -j 2": batch(folder, "report.docx", "clients.csv", "j2/{client}.docx", "-j", "2"),
            "batch -j 1": batch(folder, "report.docx", "clients.csv", "j1/{client}.docx", "-j", "1"),
            "Dask, 2 workers": batch(
                folder, "report.docx", "clients.csv", "dask/{client}.docx", "--scheduler", cluster.address
            ),
            "PDF batch -j 2": batch(folder, "report.docx", "pdf_clients.csv", "pdf/{client}.pdf", "-j", "2"),
        }
        samples: Dict[str, List[float]] = {name: [] for name in variants}
        once: Dict[str, float] = {}
        for round_number in range(rounds):
            for name, action in variants.items():
                samples[name].append(timed(action, name))
                print(f"  round {round_number + 1}: {name} {samples[name][-1]:.1f} s", file=sys.stderr)
            if round_number == 0:
                # The minutes-long references run once, between the rounds of the batches.
                once["shell loop"] = timed(shell_loop(folder, documents))
                print(f"  shell loop {once['shell loop']:.1f} s", file=sys.stderr)
                once["PDF renders in one process"] = timed(pdfs_in_one_process(folder, pdfs))
                print(f"  PDF renders in one process {once['PDF renders in one process']:.1f} s", file=sys.stderr)
        (folder / "market.log").unlink(missing_ok=True)
        batch(folder, "cached.docx", "clients.csv", "cached/{client}.docx", "-j", "2")()
        market_runs = len((folder / "market.log").read_text().split())
    finally:
        cluster.close()
    medians = {name: statistics.median(values) for name, values in samples.items()}
    return {"times": {**medians, **once}, "counts": {"market runs": market_runs}, "rounds": samples}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one round, 20 documents, 8 PDFs")
    parser.add_argument("--output", type=Path, default=HERE / "batch.md")
    arguments = parser.parse_args()
    rounds, documents, pdfs = (1, 20, 8) if arguments.quick else (3, 100, 40)
    load_before = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as folder:
        results = measure(Path(folder), rounds, documents, pdfs)
    load_after = os.getloadavg()[0]
    times, market_runs = results["times"], int(results["counts"]["market runs"])
    pairs = {
        "100 documents: batch -j 2 / shell loop": ("batch -j 2", "shell loop"),
        "100 documents: batch -j 2 / batch -j 1": ("batch -j 2", "batch -j 1"),
        "40 PDFs: batch -j 2 / 40 renders in one process": ("PDF batch -j 2", "PDF renders in one process"),
        "100 documents: Dask, 2 workers / batch -j 2": ("Dask, 2 workers", "batch -j 2"),
    }
    lines = [
        "# Batch benchmarks",
        "",
        f"- Date: {datetime.date.today().isoformat()}",
        f"- Machine: {platform.machine()}, {os.cpu_count()} CPUs, {platform.platform()}",
        f"- Python: {sys.version.split()[0]}",
        f"- Load average (1 min) before and after: {load_before:.1f}, {load_after:.1f} "
        "(above 0 when other work shared the machine)",
        f"- Documents: {documents} one-page Word documents (a table and a chart each); {pdfs} PDFs.",
        f"- Method: batches interleaved, medians of {rounds} round{'s' if rounds > 1 else ''}; "
        "the shell loop and the single PDF renders once.",
        "",
        "| case | varn_folivo | reference | ratio | target |",
        "|---|---|---|---|---|",
    ]
    missed = []
    for case, (ours, theirs) in pairs.items():
        ratio, target = times[ours] / times[theirs], TARGETS[case]
        if ratio > target:
            missed.append(f"{case}: {ratio:.2f} > {target}")
        lines.append(
            f"| {case} | {ours}: {times[ours]:.1f} s | {theirs}: {times[theirs]:.1f} s | {ratio:.2f} | "
            f"≤ {target} {'✓' if ratio <= target else '✗'} |"
        )
    lines += [
        f"| {documents} documents, one cacheable recipe each (batch -j 2) | runs: {market_runs} | | | "
        f"1 {'✓' if market_runs == 1 else '✗'} |",
    ]
    if market_runs != 1:
        missed.append(f"cached recipe ran {market_runs} times")
    lines += [
        "",
        "Each round, in the order run, with the CPU seconds its processes used per second (the cores "
        "it had: -j 2 can only gain when the machine gives it a second core; for Dask, the client's alone):",
        "",
        "| round | " + " | ".join(results["rounds"]) + " |",
        "|---|" + "---|" * len(results["rounds"]),
    ]
    names = list(results["rounds"])
    for number, times_of_round in enumerate(zip(*results["rounds"].values()), 1):
        cells = [
            f"{value:.1f} s ({CORES_USED[name][number - 1]:.1f} cores)" for name, value in zip(names, times_of_round)
        ]
        lines.append(f"| {number} | " + " | ".join(cells) + " |")
    report = "\n".join(lines) + "\n"
    print(report)
    arguments.output.write_text(report)
    if missed:
        print("Targets missed:\n  " + "\n  ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
