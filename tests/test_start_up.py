"""What a command loads: the heavy libraries only when a document needs them.

A user checks a template after each edit and renders letters of parameters;
neither needs pandas, matplotlib, pikepdf, pyarrow, fontTools or Dask, and
each of those costs a fraction of a second to import. Counted as modules
loaded, not as time: a busy machine moves times, never modules.
"""

from __future__ import annotations

import json
from pathlib import Path

import docx

from helpers import run_python

RECIPES = """
params = {"client": str}


def client_table():
    import pandas as pd

    return pd.DataFrame({"Client": ["Acme"], "Orders": [3]})


recipes = {"table": [client_table, {}]}
"""

# The recipes file imports pandas itself only inside its table recipe: a file that imports it at its
# top loads it whatever we do. Everything runs in one fresh interpreter, step after step.
STEPS = """
import json, runpy, sys
import varn_folivo
from varn_folivo.cli import main

HEAVY = ("pandas", "matplotlib", "numpy", "pikepdf", "pyarrow", "fontTools", "dask", "distributed")


def loaded():
    return sorted(name for name in HEAVY if name in sys.modules)


steps = {"import varn_folivo and its command line": loaded()}
code = main(["check", "letter.docx", "--recipes", "recipes.py", "-P", "client=Acme"])
steps["check of a Word template"] = [code, loaded()]
code = main(["check", "letter.md.j2", "--recipes", "recipes.py", "-P", "client=Acme"])
steps["check of a Markdown template"] = [code, loaded()]
recipes = runpy.run_path("recipes.py")
varn_folivo.render("letter.docx", "letter_out.docx", recipes["recipes"], params={"client": "Acme"})
steps["a Word letter"] = loaded()
varn_folivo.render("letter.md.j2", "letter_out.md", recipes["recipes"], params={"client": "Acme"})
steps["a Markdown letter"] = loaded()
varn_folivo.render("table.md.j2", "table_out.md", recipes["recipes"], params={"client": "Acme"})
steps["a table"] = "pandas" in sys.modules
print(json.dumps(steps))
"""


def test_checking_and_rendering_a_letter_loads_no_heavy_library(tmp_path: Path) -> None:
    (tmp_path / "recipes.py").write_text(RECIPES)
    document = docx.Document()
    document.add_paragraph("Dear {{ params.client }},")
    document.save(str(tmp_path / "letter.docx"))
    (tmp_path / "letter.md.j2").write_text("# To {{ params.client }}\n\nDear {{ params.client }},\n")
    (tmp_path / "table.md.j2").write_text("# Orders\n\n{{ recipes.table_recipe('table') }}\n")
    steps = json.loads(run_python(STEPS, tmp_path).stdout.splitlines()[-1])
    assert steps == {
        "import varn_folivo and its command line": [],
        "check of a Word template": [0, []],
        "check of a Markdown template": [0, []],
        "a Word letter": [],
        "a Markdown letter": [],
        # The table is placed, its rows read with pandas: what is loaded is seen here.
        "a table": True,
    }
    assert "Dear Acme," in (tmp_path / "letter_out.md").read_text()
    assert "Dear Acme," in [paragraph.text for paragraph in docx.Document(str(tmp_path / "letter_out.docx")).paragraphs]
