"""How fast a command answers: whole processes, start-up and imports included.

    make bench-start        (or: python benchmarks/bench_start.py [--rounds N])

Each case is the process a user starts, run in turn with the others for a
number of rounds (interleaved, so that a busy spell of the machine falls on
all of them alike); what counts is the median processor time (user and
system, children included). The ratios are against what the same
interpreter pays anyway:

- ``varn-folivo --help`` against ``python -c pass`` (target ≤ 4; argparse alone is about 2);
- ``check`` of a Word template whose recipes file imports nothing heavy, and
  a Markdown render of text only, against ``python -c "import jinja2, lxml.etree, docx"``
  (target ≤ 1.5);
- a 1-page Word template with a text tag against docxtpl rendering it by hand (target ≤ 0.5).

The results go into benchmarks/start.md, one section per interpreter, the
other interpreters' sections kept. ``make bench-start`` then runs the test
that counts the modules such commands load (tests/test_start_up.py).
"""

from __future__ import annotations

import argparse
import os
import platform
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Sequence, Tuple

import docx

RESULTS = Path(__file__).with_name("start.md")
RECIPES = """params = {"client": str}


def site():
    return "North"


recipes = {"site": [site, {}]}
"""
BY_HAND = """import sys
from docxtpl import DocxTemplate

class SiteTexts:
    def text_recipe(self, name):
        return "North"

tpl = DocxTemplate(sys.argv[1])
tpl.render({"recipes": SiteTexts(), "params": {"client": "Acme"}})
tpl.save(sys.argv[2])
"""
PASS, FLOOR = "`python -c pass`", "`python -c 'import jinja2, lxml.etree, docx'`"


def _templates(folder: Path) -> None:
    (folder / "recipes.py").write_text(RECIPES)
    (folder / "by_hand.py").write_text(BY_HAND)
    for name, line in (
        ("letter.docx", "Dear {{ params.client }},"),
        ("site.docx", "Site: {{ recipes.text_recipe('site') }}."),
    ):
        document = docx.Document()
        document.add_heading("Monthly note", level=1)
        document.add_paragraph(line)
        document.save(str(folder / name))
    (folder / "letter.md.j2").write_text("# To {{ params.client }}\n\nDear {{ params.client }},\n")
    (folder / "site.md.j2").write_text("# Monthly note\n\nSite: {{ recipes.text_recipe('site') }}.\n")


def cases(folder: Path) -> Dict[str, List[str]]:
    """Each case's command line."""
    python = sys.executable
    command = [str(Path(python).parent / "varn-folivo")]
    given = ["--recipes", "recipes.py", "-P", "client=Acme", "-q"]
    return {
        PASS: [python, "-c", "pass"],
        FLOOR: [python, "-c", "import jinja2, lxml.etree, docx"],
        "`varn-folivo --help`": [*command, "--help"],
        "`python -c 'import varn_folivo.cli'`": [python, "-c", "import varn_folivo.cli"],
        "check of a Word template": [*command, "check", "letter.docx", *given[:-1]],
        "Markdown render of text only (parameters)": [*command, "letter.md.j2", "letter.md", *given],
        "Markdown render of a text recipe": [*command, "site.md.j2", "site.md", *given],
        "1-page Word template, a parameter": [*command, "letter.docx", "letter_out.docx", *given],
        "1-page Word template, a text recipe": [*command, "site.docx", "site_out.docx", *given],
        "1-page Word template, docxtpl by hand": [python, "by_hand.py", "site.docx", "hand.docx"],
    }


def run(command: Sequence[str], folder: Path) -> Tuple[float, float]:
    """(processor seconds, clock seconds) of a whole process and its children."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, cwd=folder, check=True, capture_output=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime, wall


def measure(folder: Path, rounds: int) -> Tuple[List[str], List[str]]:
    """The section's lines, and the targets missed."""
    _templates(folder)
    commands = cases(folder)
    samples: Dict[str, List[Tuple[float, float]]] = {name: [] for name in commands}
    for command in commands.values():  # once unmeasured: files cached, bytecode written
        run(command, folder)
    for number in range(rounds):
        for name, command in commands.items():
            samples[name].append(run(command, folder))
        print(f"  start-up: round {number + 1} of {rounds} done", file=sys.stderr)
    cpu = {name: statistics.median(sample[0] for sample in taken) for name, taken in samples.items()}
    wall = {name: statistics.median(sample[1] for sample in taken) for name, taken in samples.items()}
    by_hand = cpu["1-page Word template, docxtpl by hand"]
    targets = {
        "`varn-folivo --help`": (PASS, 4.0),
        "check of a Word template": (FLOOR, 1.5),
        "Markdown render of text only (parameters)": (FLOOR, 1.5),
        "Markdown render of a text recipe": (FLOOR, 1.5),
        "1-page Word template, a parameter": ("1-page Word template, docxtpl by hand", 0.5),
        "1-page Word template, a text recipe": ("1-page Word template, docxtpl by hand", 0.5),
    }
    lines = [
        f"## Python {platform.python_version()}",
        "",
        f"- Date: {time.strftime('%Y-%m-%d')}; machine: {platform.machine()}, {len(os.sched_getaffinity(0))} CPUs",
        f"- Method: medians of {rounds} interleaved rounds, each case a whole process; processor time "
        "(user + system, children included) and clock time.",
        "",
        "| process | processor | clock | ratio (processor) | against | target |",
        "|---|---|---|---|---|---|",
    ]
    missed = []
    for name in commands:
        against, target = targets.get(name, ("", 0.0))
        ratio = cpu[name] / cpu[against] if against else 0.0
        mark = ("✓" if ratio <= target else "✗") if against else ""
        lines.append(
            f"| {name} | {cpu[name] * 1e3:.0f} ms | {wall[name] * 1e3:.0f} ms "
            + (f"| {ratio:.2f} | {against} | ≤ {target:g} {mark} |" if against else "| | | |")
        )
        if against and ratio > target:
            missed.append(f"{name}: {ratio:.2f} × {against} > {target:g}")
    lines += ["", f"docxtpl by hand on the 1-page template: {by_hand * 1e3:.0f} ms processor.", ""]
    return lines, missed


def write_section(lines: List[str]) -> None:
    """Puts this interpreter's section into the results file, the others' sections kept."""
    text = RESULTS.read_text(encoding="utf-8") if RESULTS.exists() else "# Start-up benchmarks\n\n"
    head, *sections = re.split(r"(?m)^(?=## Python )", text)
    ours = "## Python {}.{}.".format(*sys.version_info[:2])
    kept = [part for part in sections if not part.startswith(ours)] + ["\n".join(lines) + "\n"]
    kept.sort(key=lambda part: [int(number) for number in re.findall(r"\d+", part.split("\n", 1)[0])[:2]])
    RESULTS.write_text(head + "".join(kept), encoding="utf-8")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        lines, missed = measure(Path(folder), arguments.rounds)
    print("\n".join(lines))
    write_section(lines)
    if missed:
        print("Targets missed:\n  " + "\n  ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
