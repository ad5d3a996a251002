"""The examples in the package's docstrings run, as written, against the installed package."""

from __future__ import annotations

import doctest
import importlib
import pkgutil

import varn_folivo

# Not imported: the command line's entry (it runs on import), and the script
# that a Python able to import LibreOffice's uno runs.
ELSEWHERE = {"varn_folivo.__main__", "varn_folivo.pdf.uno_bridge"}


def test_docstring_examples_run() -> None:
    attempted = 0
    for module_info in pkgutil.walk_packages(varn_folivo.__path__, "varn_folivo."):
        if module_info.name in ELSEWHERE:
            continue
        module = importlib.import_module(module_info.name)
        result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
        assert result.failed == 0, module_info.name
        attempted += result.attempted
    assert attempted >= 5
