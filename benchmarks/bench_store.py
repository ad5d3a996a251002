"""The store's cost per call, side by side with the code a user would write instead.

    make bench [PYTHON=python3.12]   (or: python benchmarks/bench_store.py [--quick])

Every case is timed against the same steps in the pure-Python class of
pure_python_store.py and, where there is one, against the floor: the same
work written inline with no class at all. Samples of all variants are taken
in turn (interleaved) in one process, so a slower moment of the machine
touches them alike; the table reports medians and their ratios. It replaces
the running interpreter's section of benchmarks/results.md, which keeps one
section per interpreter.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import itertools
import logging
import os
import platform
import resource
import statistics
import sys
import tempfile
import timeit
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pure_python_store  # noqa: E402

import varn_folivo.utils.recipes as recipes_module  # noqa: E402
from varn_folivo.base.enums import OutputType  # noqa: E402
from varn_folivo.config import FolivoConfig  # noqa: E402

HERE = Path(__file__).resolve().parent

# Targets: the store's median over the reference's median.
TARGETS = {
    ("text_recipe", "pure Python"): 0.8,
    ("text_recipe", "floor"): 1.2,
    ("table_recipe", "pure Python"): 0.8,
    ("is_docx", "pure Python"): 1.1,
    ("plot lookup, missing file", "pure Python"): 1.05,
    ("plot lookup, existing file", "pure Python"): 1.05,
    ("chart_recipe", "savefig + close"): 1.02,
}


def trivial_format_table(df, config, table_name="table"):
    return df


def trivial_image(path, config, width):
    return path


def add(a, b):
    return a + b


def small_chart():
    figure, axes = plt.subplots(figsize=(2, 1.5), dpi=50)
    axes.plot([0, 1, 2], [0, 1, 0])
    return figure


def build_namespace(images: Path) -> dict:
    registry = {"foo": [add, {"a": 2, "b": 5}], "chart": [small_chart, {}]}
    config = FolivoConfig(
        recipes=registry,
        images_dir=str(images),
        current_template_types=[OutputType.MD, OutputType.DOC],
    )
    logger = logging.getLogger("varn_folivo.bench")
    existing = images / "existing.png"
    existing.write_bytes(b"\x89PNG\r\n\x1a\n")
    # Both stores see the same trivial host functions, so only the store's own cost differs.
    for module in (recipes_module, pure_python_store):
        module.format_table = trivial_format_table
        module.image_path_to_template_var = trivial_image
    return {
        "store": recipes_module.RecipesStore(registry, config, logger),
        "pure": pure_python_store.PureRecipesStore(registry, config, logger),
        "recipe": add,
        "kwargs": registry["foo"][1],
        "config": config,
        "OutputType": OutputType,
        "format_table": trivial_format_table,
        "missing": str(images / "missing.png"),
        "existing": str(existing),
        "small_chart": small_chart,
        "plt": plt,
        # A new file each time, as the store writes one.
        "chart_paths": (str(images / f"baseline_{i}.png") for i in itertools.count()),
    }


# case -> [(variant, statement)], the store first
CASES = {
    "text_recipe": [
        ("store", "store.text_recipe('foo')"),
        ("pure Python", "pure.text_recipe('foo')"),
        ("floor", "recipe(**kwargs)"),
    ],
    "is_docx": [
        ("store", "store.is_docx()"),
        ("pure Python", "pure.is_docx()"),
        ("floor", "config.current_template_types[-1] == OutputType.DOC"),
    ],
    "table_recipe": [
        ("store", "store.table_recipe('foo')"),
        ("pure Python", "pure.table_recipe('foo')"),
        ("floor", "format_table(recipe(**kwargs), config, table_name='custom_recipe_table_foo')"),
    ],
    "plot lookup, missing file": [
        ("store", "store._get_existing_plot_dict(missing, '')"),
        ("pure Python", "pure._get_existing_plot_dict(missing, '')"),
    ],
    "plot lookup, existing file": [
        ("store", "store._get_existing_plot_dict(existing, '')"),
        ("pure Python", "pure._get_existing_plot_dict(existing, '')"),
    ],
    "chart_recipe": [
        ("store", "store.chart_recipe('chart')"),
        ("savefig + close", "figure = small_chart(); figure.savefig(next(chart_paths)); plt.close(figure)"),
    ],
}


def loops_for(timer: timeit.Timer, seconds: float) -> int:
    number = 1
    while True:
        if timer.timeit(number) >= seconds / 5 or number >= 1 << 24:
            return max(1, int(number * seconds / max(timer.timeit(number), 1e-9)))
        number *= 4


def measure(namespace: dict, rounds: int, seconds: float) -> dict:
    """case -> variant -> median seconds per call."""
    results = {}
    for case, variants in CASES.items():
        timers = [(name, timeit.Timer(stmt, globals=namespace)) for name, stmt in variants]
        number = min(loops_for(timer, seconds) for _, timer in timers)
        samples: dict[str, list[float]] = {name: [] for name, _ in timers}
        for _ in range(rounds):
            for name, timer in timers:
                samples[name].append(timer.timeit(number) / number)
        results[case] = {name: statistics.median(values) for name, values in samples.items()}
        print(f"  measured {case}", file=sys.stderr)
    return results


def format_time(seconds: float) -> str:
    if seconds < 1e-6:
        return f"{seconds * 1e9:.0f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e3:.2f} ms"


def table(results: dict) -> tuple[list[str], list[str]]:
    lines = [
        "| case | store | reference | reference time | store / reference | target |",
        "|---|---|---|---|---|---|",
    ]
    missed = []
    for case, variants in results.items():
        store = variants["store"]
        for reference, value in variants.items():
            if reference == "store":
                continue
            ratio = store / value
            target = TARGETS.get((case, reference))
            verdict = "" if target is None else (f"≤ {target} ✓" if ratio <= target else f"≤ {target} ✗")
            if target is not None and ratio > target:
                missed.append(f"{case} vs {reference}: {ratio:.2f} > {target}")
            lines.append(
                f"| {case} | {format_time(store)} | {reference} | {format_time(value)} | {ratio:.2f} | {verdict} |"
            )
    return lines, missed


def memory(namespace: dict, calls: int) -> list[str]:
    store, pure = namespace["store"], namespace["pure"]
    sizes = [sys.getsizeof(obj) + sys.getsizeof(obj.__dict__) for obj in (store, pure)]
    text_recipe = store.text_recipe
    for _ in range(10_000):
        text_recipe("foo")
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(calls):
        text_recipe("foo")
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return [
        f"- Instance size (object and its `__dict__`): store {sizes[0]} bytes, pure Python {sizes[1]} bytes.",
        f"- Peak RSS around {calls:,} `text_recipe` calls: {before} KiB before, {after} KiB after "
        f"({after - before:+d} KiB).",
    ]


def write_section(path: Path, version: str, section: str, title: str = "# Benchmark results\n") -> None:
    """Puts `section` in place of this interpreter's section of `path`, in
    version order; the notes between the title and the first section stay."""
    notes = ""
    sections: dict[str, str] = {}
    if path.exists():
        head, *parts = path.read_text().split("\n## Python ")
        notes = head.removeprefix(title).strip("\n")
        for part in parts:
            sections[part.split("\n", 1)[0].strip()] = "## Python " + part.rstrip("\n") + "\n"
    sections[version] = section
    ordered = sorted(sections, key=lambda v: tuple(int(n) for n in v.split(".")))
    path.write_text(title + "\n" + (notes + "\n\n" if notes else "") + "\n".join(sections[v] for v in ordered))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer, shorter samples")
    parser.add_argument("--output", type=Path, default=HERE / "results.md")
    arguments = parser.parse_args()
    rounds, seconds, calls = (7, 0.02, 100_000) if arguments.quick else (31, 0.05, 1_000_000)

    with tempfile.TemporaryDirectory() as folder:
        namespace = build_namespace(Path(folder))
        results = measure(namespace, rounds, seconds)
        memory_lines = memory(namespace, calls)
    lines, missed = table(results)
    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    section = [
        f"## Python {version}",
        "",
        f"- Date: {datetime.date.today().isoformat()}",
        f"- Machine: {platform.machine()}, {os.cpu_count()} CPUs, {platform.platform()}",
        f"- Python: {sys.version.split()[0]} ({platform.python_implementation()})",
        f"- Method: medians of {rounds} interleaved samples of each variant, timeit in one process.",
        "",
        *lines,
        "",
        "Memory:",
        "",
        *memory_lines,
    ]
    report = "\n".join(section) + "\n"
    print(report)
    write_section(arguments.output, version, report)
    if missed:
        print("Targets missed:\n  " + "\n  ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
