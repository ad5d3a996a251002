# The two commands a fresh machine needs: `make demo` and `make test`.
# Everything is installed into .venv from the package registry.

PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check

.PHONY: all build test demo bench bench-instructions clean

all: test

# The build tools, once per virtual environment.
$(VENV)/.build-tools:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet "scikit-build-core>=0.10" cmake ninja
	touch $@

# The package itself with its dependencies and test tools, rebuilt each time
# (the CMake build folder under build/ keeps it incremental).
build: $(VENV)/.build-tools
	$(PIP) install --quiet --no-build-isolation ".[test]"

test: build
	$(VENV)/bin/pytest

clean:
	rm -rf build $(VENV) out

# The example documents, rendered into out/.
demo: $(VENV)/.build-tools
	$(PIP) install --quiet --no-build-isolation .
	@mkdir -p out
	$(PY) -m varn_folivo examples/report.docx out/report.docx --recipes examples/recipes.py
	$(PY) -m varn_folivo examples/report.md.j2 out/report.md --recipes examples/recipes.py

# The store against the code a user would write instead; writes benchmarks/results.md.
bench: $(VENV)/.build-tools
	$(PIP) install --quiet --no-build-isolation .
	OPENBLAS_NUM_THREADS=1 $(PY) benchmarks/bench_store.py

# The same cases counted in instructions by valgrind, steady on a busy machine.
bench-instructions: $(VENV)/.build-tools
	$(PIP) install --quiet --no-build-isolation .
	$(PY) benchmarks/count_instructions.py
