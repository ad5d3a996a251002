"""Whole renders, side by side with the code a user would write by hand.

    make bench-render        (or: python benchmarks/bench_render.py [--quick])

Each case renders the same document both ways in one process, the two
variants taken in turn (interleaved) so that a slower moment of the machine
touches them alike; the table reports medians and their ratio against the
target, and is written to benchmarks/render.md.

- 200 tables (5 rows x 4 columns of names and floats) into Word, against
  docxtpl by hand: tpl.new_subdoc(), add_table, cells filled, render, save.
- The same 200 tables into Markdown, against Jinja2 with
  DataFrame.to_markdown(index=False) by hand.
- 30 charts into Word, against savefig + plt.close + InlineImage by hand at
  the same resolution.
- The peak memory of the 200-table Word render, each way in a fresh process.
- One table of 50,000 rows by 10 columns (order ids, dates, money, text)
  into Word against the same table into Markdown, each render a fresh
  process (imports included), with the Word render's peak RSS.
- Large templates against docxtpl by hand on the same file, each side a
  whole process, and the fixed start-up of the command
  (``large_templates.py``).
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Dict, List

os.environ.setdefault("MPLBACKEND", "Agg")

import docx  # noqa: E402
import jinja2  # noqa: E402
import large_templates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from docx.shared import Mm  # noqa: E402
from docxtpl import DocxTemplate, InlineImage  # noqa: E402

import varn_folivo  # noqa: E402
from varn_folivo.charts import CHART_DPI  # noqa: E402

HERE = Path(__file__).resolve().parent
TABLES, CHARTS = 200, 30
TARGETS = {"200 tables, Word": 0.3, "200 tables, Markdown": 1.0, "30 charts, Word": 1.05}
BIG_ROWS = 50_000
#: The big table's Word render against its Markdown render, and its peak RSS (MiB).
BIG_TARGET, BIG_RSS_TARGET = 4.0, 350

BIG_RECIPES = """
import numpy as np, pandas as pd

def orders(n):
    rng = np.random.default_rng(1)
    return pd.DataFrame({
        "Order": np.arange(100000, 100000 + n),
        "Date": pd.date_range("2023-01-01", periods=n, freq="min").normalize(),
        "Customer": [f"Customer {i % 997}" for i in range(n)],
        "Region": np.array(["North", "South", "East", "West"])[rng.integers(0, 4, n)],
        "Amount": rng.normal(1000, 300, n).round(2),
        "Tax": rng.normal(100, 30, n).round(2),
        "Quantity": rng.integers(1, 50, n),
        "Discount": rng.random(n).round(4),
        "Status": np.array(["open", "shipped", "closed"])[rng.integers(0, 3, n)],
        "Note": [f"order note {i % 13}" for i in range(n)],
    })

recipes = {"orders": [orders, {"n": ROWS}]}
"""


def frames() -> List[pd.DataFrame]:
    rng = np.random.default_rng(7)
    names = ["alpha", "beta", "gamma", "delta", "epsilon"]
    return [
        pd.DataFrame({"Name": names, "Mass": rng.random(5) * 100, "Length": rng.random(5), "Rate": rng.random(5) * 1e3})
        for _ in range(TABLES)
    ]


def chart(seed: int) -> Any:
    figure, axes = plt.subplots(figsize=(4, 2.5))
    axes.plot(np.sin(np.linspace(0, 6, 200) + seed))
    axes.set_title(f"Chart {seed}")
    return figure


def word_template(path: Path, tags: List[str]) -> Path:
    document = docx.Document()
    for tag in tags:
        document.add_paragraph(tag)
    document.save(str(path))
    return path


class Cases:
    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.frames = frames()
        self.table_recipes = {f"t{i}": [lambda frame=frame: frame, {}] for i, frame in enumerate(self.frames)}
        self.chart_recipes = {f"c{i}": [chart, {"seed": i}] for i in range(CHARTS)}
        self.word_tables = word_template(
            folder / "tables.docx", [f"{{{{p recipes.table_recipe('t{i}') }}}}" for i in range(TABLES)]
        )
        self.word_tables_by_hand = word_template(
            folder / "tables_hand.docx", [f"{{{{p t{i} }}}}" for i in range(TABLES)]
        )
        self.word_charts = word_template(
            folder / "charts.docx", [f"{{{{ recipes.chart_recipe('c{i}') }}}}" for i in range(CHARTS)]
        )
        self.word_charts_by_hand = word_template(
            folder / "charts_hand.docx", [f"{{{{ c{i} }}}}" for i in range(CHARTS)]
        )
        self.markdown_tables = folder / "tables.md"
        self.markdown_tables.write_text("".join(f"{{{{ recipes.table_recipe('t{i}') }}}}\n\n" for i in range(TABLES)))
        self.markdown_tables_by_hand = "".join(f"{{{{ t{i} }}}}\n\n" for i in range(TABLES))

    # --- varn_folivo
    def tables_word(self) -> None:
        varn_folivo.render(self.word_tables, self.folder / "out.docx", self.table_recipes)

    def tables_markdown(self) -> None:
        varn_folivo.render(self.markdown_tables, self.folder / "out.md", self.table_recipes)

    def charts_word(self) -> None:
        varn_folivo.render(self.word_charts, self.folder / "charts_out.docx", self.chart_recipes)

    # --- by hand
    def tables_word_by_hand(self) -> None:
        tpl = DocxTemplate(str(self.word_tables_by_hand))
        context = {}
        for i, frame in enumerate(self.frames):
            subdoc = tpl.new_subdoc()
            table = subdoc.add_table(rows=1 + len(frame), cols=len(frame.columns))
            table.style = "Table Grid"
            for cell, column in zip(table.rows[0].cells, frame.columns):
                cell.text = str(column)
            for row, values in zip(table.rows[1:], frame.itertuples(index=False)):
                for cell, value in zip(row.cells, values):
                    cell.text = str(value)
            context[f"t{i}"] = subdoc
        tpl.render(context)
        tpl.save(str(self.folder / "hand.docx"))

    def tables_markdown_by_hand(self) -> None:
        context = {f"t{i}": frame.to_markdown(index=False) for i, frame in enumerate(self.frames)}
        text = jinja2.Template(self.markdown_tables_by_hand).render(context)
        (self.folder / "hand.md").write_text(text)

    def charts_word_by_hand(self) -> None:
        tpl = DocxTemplate(str(self.word_charts_by_hand))
        context = {}
        for i in range(CHARTS):
            figure = chart(i)
            path = self.folder / f"hand_chart_{i}.png"
            figure.savefig(path, dpi=CHART_DPI)
            plt.close(figure)
            context[f"c{i}"] = InlineImage(tpl, str(path), width=Mm(160))
        tpl.render(context)
        tpl.save(str(self.folder / "hand_charts.docx"))


def timed(function: Callable[[], None]) -> float:
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def measure(cases: Cases, rounds: int) -> Dict[str, Dict[str, float]]:
    pairs = {
        "200 tables, Word": (cases.tables_word, cases.tables_word_by_hand, "docxtpl by hand"),
        "200 tables, Markdown": (cases.tables_markdown, cases.tables_markdown_by_hand, "Jinja2 + to_markdown"),
        "30 charts, Word": (cases.charts_word, cases.charts_word_by_hand, "savefig + InlineImage"),
    }
    results = {}
    for case, (ours, theirs, reference) in pairs.items():
        ours(), theirs()  # warm up: imports, caches, fonts
        samples: Dict[str, List[float]] = {"varn_folivo": [], reference: []}
        for _ in range(rounds):
            samples["varn_folivo"].append(timed(ours))
            samples[reference].append(timed(theirs))
        results[case] = {name: statistics.median(values) for name, values in samples.items()}
        print(f"  measured {case}", file=sys.stderr)
    return results


def peak_memory(variant: str) -> tuple[float, float]:
    """(Python allocation peak, process peak RSS), in MiB, of one 200-table
    Word render in a fresh process; the first excludes libxml2's own memory."""
    code = f"""
import re, sys, tempfile, tracemalloc
from pathlib import Path
sys.path.insert(0, {str(HERE)!r})
import bench_render
with tempfile.TemporaryDirectory() as folder:
    cases = bench_render.Cases(Path(folder))
    tracemalloc.start()
    getattr(cases, {variant!r})()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(peak, re.search(r"VmHWM:\\s*(\\d+)", open("/proc/self/status").read()).group(1))
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    traced, rss_kib = result.stdout.split()[-2:]
    return int(traced) / 2**20, int(rss_kib) / 1024


def big_table(folder: Path, rounds: int) -> Dict[str, tuple[float, float]]:
    """Median seconds and peak RSS (MiB) of the big table's render into each format, each a fresh process."""
    (folder / "big.py").write_text(BIG_RECIPES.replace("ROWS", str(BIG_ROWS)))
    (folder / "big.md").write_text("{{ recipes.table_recipe('orders') }}\n")
    word_template(folder / "big.docx", ["{{p recipes.table_recipe('orders') }}"])
    # The peak RSS of the process since it began as Python (VmHWM starts afresh at
    # exec; ru_maxrss would count the forked copy of this process as well).
    code = (
        "import re, sys; from varn_folivo.cli import main; status = main(sys.argv[1:]); "
        "print(re.search(r'VmHWM:\\s*(\\d+)', open('/proc/self/status').read()).group(1)); sys.exit(status)"
    )
    samples: Dict[str, List[tuple[float, float]]] = {"md": [], "docx": []}
    for _ in range(rounds):
        for kind in samples:
            command = [sys.executable, "-c", code, f"big.{kind}", f"big_out.{kind}", "--recipes", "big.py", "-q"]
            start = time.perf_counter()
            result = subprocess.run(command, cwd=folder, capture_output=True, text=True, check=True)
            samples[kind].append((time.perf_counter() - start, int(result.stdout.split()[-1]) / 1024))
    return {kind: (statistics.median(t for t, _ in runs), max(m for _, m in runs)) for kind, runs in samples.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--output", type=Path, default=HERE / "render.md")
    arguments = parser.parse_args()
    rounds = 3 if arguments.quick else 7
    with tempfile.TemporaryDirectory() as folder:
        results = measure(Cases(Path(folder)), rounds)
    with tempfile.TemporaryDirectory() as folder:
        big = big_table(Path(folder), 3)
    with tempfile.TemporaryDirectory() as folder:
        template_lines, template_missed = large_templates.measure(Path(folder), 1 if arguments.quick else 3)
    memory = {name: peak_memory(name) for name in ("tables_word", "tables_word_by_hand")}

    lines = [
        "# Render benchmarks",
        "",
        f"- Date: {datetime.date.today().isoformat()}",
        f"- Machine: {platform.machine()}, {os.cpu_count()} CPUs, {platform.platform()}",
        f"- Python: {sys.version.split()[0]}; pandas {pd.__version__}",
        f"- Method: medians of {rounds} interleaved renders of each variant in one process.",
        "",
        "| case | varn_folivo | by hand | reference | ratio | target |",
        "|---|---|---|---|---|---|",
    ]
    missed = []
    for case, variants in results.items():
        ((reference, theirs),) = [(name, value) for name, value in variants.items() if name != "varn_folivo"]
        ours = variants["varn_folivo"]
        ratio, target = ours / theirs, TARGETS[case]
        verdict = f"≤ {target} {'✓' if ratio <= target else '✗'}"
        if ratio > target:
            missed.append(f"{case}: {ratio:.2f} > {target}")
        lines.append(
            f"| {case} | {ours * 1e3:.0f} ms | {theirs * 1e3:.0f} ms | {reference} | {ratio:.2f} | {verdict} |"
        )
    lines += [
        "",
        "Peak memory of the 200-table Word render, each in a fresh process "
        "(Python allocations by tracemalloc; the process's peak RSS, imports included):",
        "",
        f"- varn_folivo: {memory['tables_word'][0]:.1f} MiB allocated at the peak, peak RSS {memory['tables_word'][1]:.0f} MiB",
        f"- docxtpl by hand: {memory['tables_word_by_hand'][0]:.1f} MiB allocated at the peak, "
        f"peak RSS {memory['tables_word_by_hand'][1]:.0f} MiB",
        "",
        f"One table of {BIG_ROWS:,} rows by 10 columns, each render a fresh process "
        "(medians of 3 interleaved runs, imports included):",
        "",
        "| output | time | peak RSS |",
        "|---|---|---|",
        f"| Markdown | {big['md'][0]:.2f} s | {big['md'][1]:.0f} MiB |",
        f"| Word | {big['docx'][0]:.2f} s | {big['docx'][1]:.0f} MiB |",
        "",
        f"- Word / Markdown: {big['docx'][0] / big['md'][0]:.2f} (target ≤ {BIG_TARGET:g} "
        f"{'✓' if big['docx'][0] / big['md'][0] <= BIG_TARGET else '✗'}); "
        f"Word peak RSS {big['docx'][1]:.0f} MiB (target ≤ {BIG_RSS_TARGET} MiB "
        f"{'✓' if big['docx'][1] <= BIG_RSS_TARGET else '✗'})",
    ]
    if big["docx"][0] / big["md"][0] > BIG_TARGET or big["docx"][1] > BIG_RSS_TARGET:
        missed.append("the big table's Word render")
    lines += ["", *template_lines]
    missed += template_missed
    report = "\n".join(lines) + "\n"
    print(report)
    arguments.output.write_text(report)
    if missed:
        print("Targets missed:\n  " + "\n  ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
