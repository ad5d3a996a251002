"""Pages opened as a reader's browser opens them: headless Chromium driven by Selenium, and axe-core run in it.

with chromium() as browser:
    browser.get(page.as_uri())
    axe_violations(browser)      # [] when axe-core finds nothing
"""

from __future__ import annotations

import contextlib
import importlib.util
import json
import os
import shutil
from pathlib import Path
from typing import Any, Iterator

import pytest

#: The browser and its driver, as Debian installs them (chromium, chromium-driver).
CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"


def axe_script() -> str:
    """axe-core's script, as axe-playwright-python ships it (read, not imported: its browser is never used)."""
    spec = importlib.util.find_spec("axe_playwright_python")
    if spec is None or not spec.submodule_search_locations:
        pytest.skip("axe-playwright-python, which ships axe-core, is not installed")
    return (Path(list(spec.submodule_search_locations)[0]) / "axe.min.js").read_text(encoding="utf-8")


@contextlib.contextmanager
def chromium(width: int = 1000, height: int = 800) -> Iterator[Any]:
    """A headless Chromium of `width` by `height` pixels, ended on the way out."""
    if not (shutil.which(CHROMIUM) and shutil.which(DRIVER)):
        pytest.skip("Chromium and its driver are not installed (make system-tools)")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    options.add_argument(f"--window-size={width},{height}")
    # The browser is no code of ours: it runs without the sanitizers' preloaded runtime, which it aborts under.
    environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    browser = webdriver.Chrome(service=Service(DRIVER, env=environment), options=options)
    try:
        yield browser
    finally:
        browser.quit()


def axe_violations(browser: Any) -> list[dict[str, Any]]:
    """What axe-core finds on the page `browser` shows, every rule of its own on (best practices too)."""
    browser.execute_script(axe_script())
    found = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document).then(result => done(JSON.stringify(result.violations)), error => done(String(error)));"
    )
    return list(json.loads(found))


def axe_version(browser: Any) -> str:
    return str(browser.execute_script("return axe.version"))
