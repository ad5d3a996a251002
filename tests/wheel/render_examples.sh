#!/bin/sh
# Installs a built wheel into a fresh virtual environment (no compiler, no
# CMake, no scikit-build-core) and renders the examples with it.
#
#   sh tests/wheel/render_examples.sh dist/varn_folivo-0.1.0-cp311-...whl
set -eu
wheel=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The interpreter the wheel is for: cp311 -> python3.11, from PATH or pyenv.
version=$(basename "$wheel" | sed -n 's/.*-cp3\([0-9]*\)-.*/3.\1/p')
python=$(command -v "python$version" 2>/dev/null && "python$version" -c '' 2>/dev/null) ||
    python="$(pyenv prefix "$version")/bin/python$version"
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel"
for tool in cmake ninja; do
    if [ -e "$work/venv/bin/$tool" ]; then echo "build tool $tool in the wheel's environment"; exit 1; fi
done

# From a folder without the source tree, so that only the installed wheel is imported.
cd "$work"
cp -r "$repo/examples" .
MPLBACKEND=Agg "$work/venv/bin/varn-folivo" examples/report.docx out/report.docx --recipes examples/recipes.py
MPLBACKEND=Agg "$work/venv/bin/varn-folivo" examples/report.md.j2 out/report.md --recipes examples/recipes.py
# The page's stylesheet is a file the wheel must carry.
MPLBACKEND=Agg "$work/venv/bin/varn-folivo" examples/report.md.j2 out/report.html --recipes examples/recipes.py
"$work/venv/bin/python" - <<'PY'
import docx, varn_folivo.utils.recipes as recipes
assert "/venv/" in recipes.__file__, recipes.__file__
document = docx.Document("out/report.docx")
text = "\n".join(p.text for p in document.paragraphs)
assert "The sum of 2 and 5 is 7." in text, text
assert len(document.tables) == 1 and len(document.inline_shapes) == 1
assert "The sum of 2 and 5 is 7." in open("out/report.md").read()
page = open("out/report.html").read()
assert "<style" in page and "data:image/png;base64," in page and "The sum of 2 and 5 is 7." in page
print("the wheel renders the examples:", recipes.__file__)
PY
