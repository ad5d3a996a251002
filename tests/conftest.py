"""The suite's fixtures: working folders, the store and its configuration, batch projects."""

from __future__ import annotations

import os
from pathlib import Path

import docx
import pandas as pd
import pytest

from batches import CLIENTS, MARKDOWN, RECIPES
from helpers import RecordingLogger


@pytest.fixture
def workdir(tmp_path: Path) -> Path:
    """An empty working directory for a fresh interpreter."""
    path = tmp_path / "work"
    path.mkdir()
    return path


# --- the recipe store -------------------------------------------------------

os.environ.setdefault("MPLBACKEND", "Agg")


@pytest.fixture
def recipes_module():  # type: ignore[no-untyped-def]
    import varn_folivo.utils.recipes as module

    return module


@pytest.fixture
def md_config(tmp_path: Path):  # type: ignore[no-untyped-def]
    from varn_folivo.base.enums import OutputType
    from varn_folivo.config import FolivoConfig

    images = tmp_path / "images"
    images.mkdir()
    return FolivoConfig(
        recipes={},
        images_dir=str(images),
        current_template_types=[OutputType.MD],
        output_path=str(tmp_path / "report.md"),
    )


@pytest.fixture
def make_store(recipes_module, md_config):  # type: ignore[no-untyped-def]
    """make_store(registry, config=md_config, logger=RecordingLogger())"""

    def make(registry, config=None, logger=None):  # type: ignore[no-untyped-def]
        return recipes_module.RecipesStore(
            registry, md_config if config is None else config, logger or RecordingLogger()
        )

    return make


# --- batch projects ----------------------------------------------------------


@pytest.fixture
def batch_project(workdir: Path) -> Path:
    (workdir / "recipes.py").write_text(RECIPES)
    (workdir / "t.md").write_text(MARKDOWN)
    rows = pd.DataFrame({"client": CLIENTS, "n": [1, 2, 3, 1]})
    rows.to_csv(workdir / "rows.csv", index=False)
    return workdir


@pytest.fixture
def word_batch_project(batch_project: Path) -> Path:
    document = docx.Document()
    document.add_paragraph("Report for {{ params.client }}: {{ recipes.text_recipe('who') }}")
    document.add_paragraph("{{p recipes.table_recipe('figures') }}")
    document.add_paragraph("{{ recipes.chart_recipe('trend') }}")
    document.save(str(batch_project / "t.docx"))
    # Each LibreOffice start is noted by a soffice on PATH before the real one.
    (batch_project / "bin").mkdir()
    soffice = batch_project / "bin" / "soffice"
    soffice.write_text(f'#!/bin/sh\necho started >> "{batch_project}/starts.log"\nexec /usr/bin/soffice "$@"\n')
    soffice.chmod(0o755)
    return batch_project


# --- tests whose time goes into starting processes --------------------------

# Whole batches, LibreOffice conversions, Dask clusters and signals sent to
# programs. They exercise processes and the operating system, not the
# interpreter's C API: CI runs them on the oldest and the newest supported
# interpreter and under neither sanitizer (`-m "not processes"` leaves them out).
PROCESS_MODULES = {"test_pdf", "test_pdf_and_progress", "test_pdf_archival", "test_render_signals", "test_readme"}


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    for item in items:
        module = item.module.__name__ if item.module else ""
        if module.startswith("test_batch") or module in PROCESS_MODULES:
            item.add_marker(pytest.mark.processes)
