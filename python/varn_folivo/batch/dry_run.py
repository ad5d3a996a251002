"""A batch's dry run: what each row would come to, in the order of the rows, and the counts.

    row 1: out/clients/Acme-2024-03.md: render
    row 2: out/clients/Globex-2024-03.md: skip: written before, still as written (--resume)
    row 3: refused: parameter 'month': 'March' is not a date (YYYY-MM-DD)
    1 to render, 1 to skip, 1 refused

A row of several outputs (``--also``) names them all, and says of each what
becomes of it when they differ (``--resume``)::

    row 4: out/Acme.docx: skip: written before ...; out/Acme.pdf: render: the document or a file it links is gone

With ``--json`` the same as JSON Lines, one object per row (each output's
own decision in "outputs") and the counts last. No recipe runs and nothing
is written. Exits 1 when a row would be refused, as the batch would.
"""

from __future__ import annotations

import json
import sys
from typing import Any, Dict, List, Optional, Tuple

from varn_folivo.batch.manifest import MadeFrom, Manifest
from varn_folivo.batch.plan import REFUSED, RENDER, SKIP, Decision, Planned, decide


def dry_run(plan: List[Planned], manifest: Optional[Manifest], made: Optional[MadeFrom], as_json: bool) -> int:
    """Prints what the batch would do with each row of `plan`; `manifest`: the one --resume reads."""
    lines = [_line(decision) for decision in decide(plan, manifest, made)]
    counts = {action: sum(line["action"] == action for line in lines) for action in (RENDER, SKIP, REFUSED)}
    for line in lines:
        print(json.dumps(line, ensure_ascii=False) if as_json else _said(line))
    if as_json:
        print(json.dumps({"counts": counts}))
    else:
        print(f"{counts[RENDER]} to render, {counts[SKIP]} to skip, {counts[REFUSED]} refused")
    sys.stdout.flush()
    return 1 if counts[REFUSED] else 0


def _line(decision: Decision) -> Dict[str, Any]:
    from varn_folivo.params import for_json

    item = decision.item
    output = str(item.output) if item.output is not None else None
    line: Dict[str, Any] = {"row": item.row, "output": output, "params": for_json(item.params)}
    if decision.warning:
        line["warning"] = decision.warning
    outputs = [{"output": str(path), "action": action, "why": why} for path, action, why in decision.outputs]
    return {**line, "action": decision.action, "why": decision.why, "outputs": outputs}


def _said(line: Dict[str, Any]) -> str:
    # The outputs that come to the same, together: all of them, unless --resume tells them apart.
    groups: List[Tuple[List[str], str, str]] = []
    for each in line["outputs"]:
        if groups and groups[-1][1:] == (each["action"], each["why"]):
            groups[-1][0].append(each["output"])
        else:
            groups.append(([each["output"]], each["action"], each["why"]))
    if len(groups) < 2:
        names = groups[0][0] if groups else [line["output"]] if line["output"] else []
        groups = [(names, str(line["action"]), str(line["why"]))]
    clauses = [
        (f"{', '.join(names)}: " if names else "") + action + (f": {why}" if why else "")
        for names, action, why in groups
    ]
    said = f"row {line['row']}: " + "; ".join(clauses)
    if line.get("warning"):
        said += f" (warning: {line['warning']})"
    return said
