"""PDF conversion: what LibreOffice's start costs, and what one LibreOffice for many documents saves.

    make bench-pdf        (or: python benchmarks/bench_pdf.py [--documents N] [--rounds R])

The document is the Word example (examples/report.docx rendered with its
recipes: a paragraph, a table and a chart). Each round, in one process:

- one converter, N documents: the first pays for LibreOffice's start (its
  profile is new each time), the others are conversions alone;
- N converters, one document each, as N separate renders do;
- N documents through `soffice --convert-to pdf`, one LibreOffice each, as
  when no Python can import uno.

The table reports medians over the rounds and is written to benchmarks/pdf.md.
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import runpy
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List

os.environ.setdefault("MPLBACKEND", "Agg")

import varn_folivo  # noqa: E402
import varn_folivo.pdf.converter  # noqa: E402
from varn_folivo.pdf import PdfConverter  # noqa: E402

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"


def one_converter(document: Path, out: Path, count: int) -> List[float]:
    """Seconds for each of `count` documents through one converter, closing included in the last."""
    times = []
    with PdfConverter() as converter:
        for number in range(count):
            start = time.perf_counter()
            converter.convert(document, out / f"one-{number}.pdf")
            times.append(time.perf_counter() - start)
        assert converter.starts == 1
        closing = time.perf_counter()
    times.append(time.perf_counter() - closing)
    return times


def converter_each(document: Path, out: Path, count: int) -> float:
    start = time.perf_counter()
    for number in range(count):
        with PdfConverter() as converter:
            converter.convert(document, out / f"each-{number}.pdf")
    return time.perf_counter() - start


def convert_to_each(document: Path, out: Path, count: int) -> float:
    finder = varn_folivo.pdf.converter.uno_python
    varn_folivo.pdf.converter.uno_python = lambda program: None  # type: ignore[assignment]
    try:
        start = time.perf_counter()
        with PdfConverter() as converter:
            for number in range(count):
                converter.convert(document, out / f"alone-{number}.pdf")
            assert converter.starts == count
        return time.perf_counter() - start
    finally:
        varn_folivo.pdf.converter.uno_python = finder  # type: ignore[assignment]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--documents", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    count = options.documents
    load = os.getloadavg()[0]

    rows: Dict[str, List[float]] = {name: [] for name in ("first", "next", "close", "one", "each", "alone")}
    with tempfile.TemporaryDirectory() as folder:
        work = Path(folder)
        recipes = runpy.run_path(str(EXAMPLES / "recipes.py"))["recipes"]
        document = varn_folivo.render(EXAMPLES / "report.docx", work / "report.docx", recipes)
        for round_number in range(options.rounds):
            out = work / f"round-{round_number}"
            times = one_converter(document, out, count)
            rows["first"].append(times[0])
            rows["next"].append(statistics.median(times[1:count]))
            rows["close"].append(times[count])
            rows["one"].append(sum(times))
            rows["each"].append(converter_each(document, out, count))
            rows["alone"].append(convert_to_each(document, out, count))
            print(
                f"round {round_number + 1}: "
                + ", ".join(f"{name} {values[-1]:.2f} s" for name, values in rows.items()),
                file=sys.stderr,
            )

    median = {name: statistics.median(values) for name, values in rows.items()}
    office = subprocess.run(["soffice", "--version"], capture_output=True, text=True).stdout.strip()
    lines = [
        "# PDF conversion benchmarks",
        "",
        f"- Date: {datetime.date.today().isoformat()}",
        f"- Machine: {platform.machine()}, {os.cpu_count()} CPUs, {platform.platform()}",
        f"- Python: {platform.python_version()}; {office}",
        f"- Load: {load:.1f} (1-minute load average when it began)",
        f"- Method: medians of {options.rounds} rounds; the document is examples/report.docx rendered (one page, a table, a chart).",
        "",
        "| case | time |",
        "|---|---|",
        f"| first document of a converter (LibreOffice's start, new profile, and the conversion) | {median['first'] * 1000:.0f} ms |",
        f"| each further document through the same converter | {median['next'] * 1000:.0f} ms |",
        f"| closing the converter (LibreOffice ends, folder removed) | {median['close'] * 1000:.0f} ms |",
        f"| {count} documents through one converter, closing included | {median['one']:.2f} s |",
        f"| {count} documents, a converter each (one LibreOffice per render) | {median['each']:.2f} s |",
        f"| {count} documents through `soffice --convert-to pdf` (no UNO), one LibreOffice each | {median['alone']:.2f} s |",
        "",
    ]
    (HERE / "pdf.md").write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
