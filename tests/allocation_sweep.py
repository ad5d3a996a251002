"""Fails each allocation of an import in turn, each in a process of its own.

    python allocation_sweep.py modules NAME [NAME ...]
    python allocation_sweep.py heap-type

`modules` imports the store's dependencies once, then for each k forks a
child that imports the named modules while the k-th allocation fails
(`_testcapi.set_nomemory(k, k + 1)`), removes the hook, imports them again,
uses them and ends through the interpreter's own finalisation. The sweep
stops once, after the first failure, ten runs in a row had nothing fail
(an allocation whose failure the interpreter absorbs fails nothing either). `heap-type` does the same
around `type()` making a class of nine names, with nothing of ours loaded:
it tells whether the interpreter itself survives such a failure.

Prints one JSON object: the exit status of every k that did not end with 0,
and how many k were tried.
"""

from __future__ import annotations

import _testcapi
import gc
import importlib.util
import json
import os
import sys

# Runs with nothing failing in a row after which the sweep has passed the last allocation.
QUIET_RUNS = 10
EVERYTHING_WORKED = 3  # the child's exit status when no allocation failed


def import_under_failure(k: int, names: list[str]) -> bool:
    """Imports `names` while the k-th allocation fails; True if none failed."""
    failed = False
    _testcapi.set_nomemory(k, k + 1)
    for name in names:
        try:
            __import__(name)
        except BaseException:  # MemoryError, or whatever the importer made of it
            failed = True
    _testcapi.remove_mem_hooks()
    return not failed


def use_the_modules() -> None:
    import varn_folivo.base.constants as constants
    import varn_folivo.utils.recipes as recipes

    store = recipes.RecipesStore({"n": [lambda a: a + 1, {"a": 6}]}, None, None)
    assert store.text_recipe("n") == 7
    assert recipes.RecipesStore is type(store)
    assert constants.FOLIVO_CUSTOM_FONTS_DIR.endswith("fonts")


def make_a_class_under_failure(k: int) -> bool:
    namespace = {"__module__": "probe", "__qualname__": "Probe"}
    for i in range(7):
        namespace[f"method_{i}"] = lambda self: None
    _testcapi.set_nomemory(k, k + 1)
    try:
        type("Probe", (), namespace)
        failed = False
    except MemoryError:
        failed = True
    _testcapi.remove_mem_hooks()
    [type(f"After{i}", (), {}) for i in range(50)]  # the heap as it is after the failure
    return not failed


def sweep(run_child) -> dict[str, object]:  # type: ignore[no-untyped-def]
    """Runs the children for k = 1, 2, ... a few at a time (one per core), and
    judges them in the order of k, as a one-by-one sweep would."""
    # What the parent made is left out of the children's collections: each
    # would otherwise touch, and so copy, every page of it.
    gc.freeze()
    at_once = max(1, len(os.sched_getaffinity(0)))
    running: dict[int, int] = {}  # pid -> k
    statuses: dict[int, int] = {}  # k -> exit status, every k that has ended
    quiet = 0
    seen_a_failure = False
    next_k = 1  # the first allocation is set_nomemory's own, outside the import
    judged = 0
    while quiet < QUIET_RUNS or running:
        while quiet < QUIET_RUNS and len(running) < at_once:
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                # The child ends through sys.exit, so the interpreter is finalised as usual.
                sys.exit(EVERYTHING_WORKED if run_child(next_k) else 0)
            running[pid] = next_k
            next_k += 1
        pid, wait_status = os.wait()
        statuses[running.pop(pid)] = os.waitstatus_to_exitcode(wait_status)
        while quiet < QUIET_RUNS and judged + 1 in statuses:
            judged += 1
            status = statuses[judged]
            seen_a_failure = seen_a_failure or status != EVERYTHING_WORKED
            quiet = quiet + 1 if status == EVERYTHING_WORKED and seen_a_failure else 0
    failed = {k: status for k, status in sorted(statuses.items()) if status not in (0, EVERYTHING_WORKED)}
    return {"tried": len(statuses), "failed": failed}


def main() -> None:
    what, names = sys.argv[1], sys.argv[2:]
    if what == "heap-type":
        result = sweep(make_a_class_under_failure)
    else:
        import matplotlib

        matplotlib.use("Agg")
        # The store's dependencies, so that the sweep is over its own import.
        import matplotlib.pyplot  # noqa: F401
        import pandas  # noqa: F401

        import varn_folivo.base.enums  # noqa: F401
        import varn_folivo.config  # noqa: F401
        import varn_folivo.utils.utils  # noqa: F401

        # The finders learn where the modules are now, so that the sweep
        # spends its runs on loading them rather than on listing folders.
        for name in names:
            importlib.util.find_spec(name)

        def child(k: int) -> bool:
            # A child's own messages (the exceptions the importer reports) are noise here.
            os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
            nothing_failed = import_under_failure(k, names)
            use_the_modules()
            return nothing_failed

        result = sweep(child)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
