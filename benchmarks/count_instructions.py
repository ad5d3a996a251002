"""Instructions per call, counted by valgrind's callgrind: a steady measure.

    make bench-instructions     (or: python benchmarks/count_instructions.py)

Wall-clock timings on a shared machine move by several per cent from run to
run; instruction counts do not. Each variant of bench_store.py runs twice
under callgrind, once with no calls and once with many, and the difference
divided by the number of calls is its cost per call.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CALLS = 20_000
TOTAL = re.compile(r"Collected : (\d+)")


def child(case: str, variant: str, calls: int) -> None:
    """Runs one variant `calls` times (inside valgrind)."""
    sys.path.insert(0, str(HERE))
    import bench_store

    with tempfile.TemporaryDirectory() as folder:
        namespace = bench_store.build_namespace(Path(folder))
        statement = dict(bench_store.CASES[case])[variant]
        code = compile(f"for _ in range({calls}):\n    {statement}\n", "<loop>", "exec")
        exec(code, namespace)


def count(case: str, variant: str, calls: int) -> int:
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    result = subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=/dev/null",
            sys.executable,
            __file__,
            "--child",
            case,
            variant,
            str(calls),
        ],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    return int(TOTAL.search(result.stderr).group(1))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=3, metavar=("CASE", "VARIANT", "CALLS"), help=argparse.SUPPRESS)
    parser.add_argument("--calls", type=int, default=CALLS)
    arguments = parser.parse_args()
    if arguments.child:
        case, variant, calls = arguments.child
        child(case, variant, int(calls))
        return 0
    if not shutil.which("valgrind"):
        print("valgrind is not installed: apt-get install valgrind", file=sys.stderr)
        return 1
    sys.path.insert(0, str(HERE))
    import bench_store

    version = "%d.%d" % sys.version_info[:2]
    lines = [
        f"## Python {version}",
        "",
        f"Counted by valgrind's callgrind over {arguments.calls:,} calls, less a run with none; "
        "the loop's own cost is in every variant.",
        "",
        "| case | variant | instructions per call | store / variant |",
        "|---|---|---|---|",
    ]
    print("\n".join(lines))
    for case, variants in bench_store.CASES.items():
        if case == "chart_recipe":
            continue  # dominated by matplotlib's rendering
        costs = {}
        for variant, _ in variants:
            costs[variant] = (count(case, variant, arguments.calls) - count(case, variant, 0)) / arguments.calls
        for variant, cost in costs.items():
            ratio = "" if variant == "store" else f"{costs['store'] / cost:.2f}"
            lines.append(f"| {case} | {variant} | {cost:,.0f} | {ratio} |")
            print(lines[-1], flush=True)
    bench_store.write_section(HERE / "instructions.md", version, "\n".join(lines) + "\n", "# Instructions per call\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
