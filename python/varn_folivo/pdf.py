"""PDF documents: a rendered Word document converted by LibreOffice.

    varn-folivo examples/report.docx out/report.pdf --recipes examples/recipes.py

LibreOffice runs headless, with a user profile of its own in a temporary
folder (so that two renders at once do not collide and a desktop LibreOffice
of the user is left alone) and within a time limit. The intermediate .docx
lives in that temporary folder and goes with it.
"""

from __future__ import annotations

import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import IO, Any, Callable

from varn_folivo.errors import OutputError, RenderError

#: Seconds LibreOffice may take for one document (its first start is the slow part).
CONVERSION_TIMEOUT = 180
INSTALL_HINT = "install it, e.g. with `apt-get install libreoffice-writer`"


def libreoffice() -> str:
    """The LibreOffice program on PATH; OutputError when there is none."""
    program = shutil.which("soffice") or shutil.which("libreoffice")
    if program is None:
        raise OutputError(f"PDF output needs LibreOffice (soffice) on PATH: {INSTALL_HINT}")
    return program


def pdf_writer(
    write_docx: Callable[[IO[bytes]], object], name: str, timeout: float = CONVERSION_TIMEOUT, converter: Any = None
) -> Callable[[IO[bytes]], None]:
    """A writer of the PDF that LibreOffice makes of the document `write_docx` writes.

    With `converter`, that converter's LibreOffice does it (and stays open).
    """
    if converter is not None:
        return lambda stream: converter.write_pdf(write_docx, f"{name}.docx", stream)
    program = libreoffice()

    def write(stream: IO[bytes]) -> None:
        with tempfile.TemporaryDirectory(prefix="varn_folivo-pdf-") as folder:
            work = Path(folder)
            document = work / f"{name}.docx"
            with open(document, "wb") as docx_stream:
                write_docx(docx_stream)
            command = [
                program,
                f"-env:UserInstallation={(work / 'profile').as_uri()}",
                "--headless",
                "--norestore",
                "--nolockcheck",
                "--convert-to",
                "pdf",
                "--outdir",
                str(work / "pdf"),
                str(document),
            ]
            try:
                result = subprocess.run(
                    command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL
                )
            except subprocess.TimeoutExpired:
                raise RenderError(f"LibreOffice did not convert {name}.docx to PDF within {timeout:g} s") from None
            converted = work / "pdf" / f"{name}.pdf"
            if result.returncode != 0 or not converted.is_file():
                said = (result.stderr.strip() or result.stdout.strip()).splitlines()
                reason = said[-1] if said else f"exit status {result.returncode}"
                raise RenderError(f"LibreOffice could not convert {name}.docx to PDF: {reason}")
            with open(converted, "rb") as pdf:
                shutil.copyfileobj(pdf, stream)

    return write
