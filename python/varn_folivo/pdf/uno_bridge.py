"""Word documents to PDF in one LibreOffice, with their indexes filled in.

Not imported by varn_folivo: `varn_folivo.pdf.converter` runs this file as a script
under a Python that can import LibreOffice's `uno` module (often not the one
varn_folivo runs in), so it needs nothing but the standard library and uno:

    python3 uno_bridge.py SOFFICE PROFILE_URL PIPE_NAME WORK_FOLDER CONVERTER_PID [SOCKET...]

It starts LibreOffice headless with that profile, listening on that pipe,
and says ``{"ready": true}`` (or ``{"error": ...}``) on stdout. Then each
line on stdin, ``{"document": "/abs/report.docx", "pdf": "/abs/report.pdf",
"filter": {"UseTaggedPDF": true, ...}}``, is converted with those settings of
LibreOffice's PDF export and answered with one line, ``{"ok": true}`` or
``{"error": "..."}``.

The converter ends this script and LibreOffice together, by signalling their
process group, and removes what they leave. Should the converter die
instead, this script ends LibreOffice itself and removes WORK_FOLDER and the
pipes SOCKET... that LibreOffice makes in /tmp: at the end of its input, or
at once when its parent process changes (in the middle of a conversion).
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from typing import IO, Any, Dict

import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

#: Seconds LibreOffice gets to close by itself before it is killed.
CLOSE_GRACE = 10.0
# com.sun.star.document.MacroExecMode.NEVER_EXECUTE and UpdateDocMode.NO_UPDATE:
# a template's macros never run, and its links are not fetched.
NEVER_EXECUTE = 0
NO_UPDATE = 0
# Named, so that what is not a Word document fails instead of opening as text.
WORD_FILTER = "MS Word 2007 XML"

#: Held by whichever ends this script: its main thread, or the watch on the converter.
ENDING = threading.Lock()


class Failure(Exception):
    """A failure this script describes itself, in its message."""


def properties(**values: Any) -> tuple[Any, ...]:
    return tuple(PropertyValue(Name=name, Value=value) for name, value in values.items())


def start_office(soffice: str, profile_url: str, pipe: str) -> subprocess.Popen[bytes]:
    command = [
        soffice,
        f"-env:UserInstallation={profile_url}",
        "--headless",
        "--invisible",
        "--nologo",
        "--nodefault",
        "--norestore",
        "--nolockcheck",
        f"--accept=pipe,name={pipe};urp;StarOffice.ComponentContext",
    ]
    # Same process group as this script: the converter ends both at once.
    return subprocess.Popen(command, stdin=subprocess.DEVNULL)


def connect(office: subprocess.Popen[bytes], pipe: str) -> Any:
    """LibreOffice's desktop, once it accepts connections (it may restart once to set up its profile)."""
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    while True:
        try:
            context = resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
        except NoConnectException:
            status = office.poll()
            if status is not None:
                raise Failure(f"it exited with status {status} before it accepted documents") from None
            time.sleep(0.05)
            continue
        return context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)


def convert(desktop: Any, document: str, pdf: str, settings: Dict[str, Any]) -> None:
    loaded = desktop.loadComponentFromURL(
        uno.systemPathToFileUrl(document),
        "_blank",
        0,
        properties(FilterName=WORD_FILTER, Hidden=True, MacroExecutionMode=NEVER_EXECUTE, UpdateDocMode=NO_UPDATE),
    )
    if loaded is None:
        raise Failure("not a Word document it can open")
    try:
        update_indexes(loaded)
        # The export reads its settings as a sequence of PropertyValue: typed so, not as a sequence of any.
        data = uno.Any("[]com.sun.star.beans.PropertyValue", properties(**settings))
        uno.invoke(
            loaded,
            "storeToURL",
            (uno.systemPathToFileUrl(pdf), properties(FilterName="writer_pdf_Export", FilterData=data)),
        )
    finally:
        loaded.close(True)


def update_indexes(document: Any) -> None:
    """Fills in tables of contents, lists of figures and tables, and the fields they list."""
    if not hasattr(document, "getDocumentIndexes"):
        return
    fields = document.getTextFields()
    # Sequence fields (figure and table numbers) first, so that lists show them.
    fields.refresh()
    indexes = document.getDocumentIndexes()
    # A filled index moves the text after it; the second pass lists the pages
    # that the headings are on once the indexes have their length.
    for _ in range(2):
        for number in range(indexes.getCount()):
            indexes.getByIndex(number).update()
    fields.refresh()


def describe(error: BaseException) -> str:
    if isinstance(error, Failure):
        return str(error)
    message = getattr(error, "Message", None) or str(error)
    text = " ".join(str(message).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def reply(stream: IO[str], message: Dict[str, Any]) -> bool:
    """Sends `message` to the converter; False when it is gone."""
    try:
        stream.write(json.dumps(message) + "\n")
        stream.flush()
    except OSError:
        return False
    return True


def signal_office(number: int) -> None:
    """Sends signal `number` to LibreOffice: every process of our group but this one."""
    group, me = os.getpgid(0), os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == me:
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as status:
                fields = status.read().rpartition(b")")[2].split()
            if int(fields[2]) == group:
                os.kill(int(entry), number)
        except (OSError, IndexError, ValueError):
            pass


def close_office(office: subprocess.Popen[bytes], desktop: Any) -> None:
    if desktop is not None:
        try:
            desktop.terminate()
        except Exception:
            pass  # already gone, or the bridge to it is
    try:
        office.wait(CLOSE_GRACE)
    except subprocess.TimeoutExpired:
        signal_office(signal.SIGKILL)  # it would not close
        office.wait()


def remove_files(work: str, sockets: list[str]) -> None:
    """What the converter would have removed, had it lived."""
    for socket in sockets:
        try:
            os.unlink(socket)
        except OSError:
            pass
    shutil.rmtree(work, ignore_errors=True)


def watch_converter(converter: int, work: str, sockets: list[str]) -> None:
    """Kills LibreOffice and removes its files as soon as the converter dies.

    The end of input says so too, but only once a conversion is over.
    """

    def watch() -> None:
        while os.getppid() == converter:
            time.sleep(0.2)
        with ENDING:
            signal_office(signal.SIGKILL)
            remove_files(work, sockets)
            os._exit(1)

    threading.Thread(target=watch, daemon=True).start()


def main(argv: list[str]) -> int:
    soffice, profile_url, pipe, work, converter = argv[1:6]
    sockets = argv[6:]
    # Replies go to the converter on the real stdout; anything else printed
    # (by this script or by LibreOffice) goes to stderr, the converter's log.
    replies = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    office = start_office(soffice, profile_url, pipe)
    watch_converter(int(converter), work, sockets)
    desktop = None
    try:
        try:
            desktop = connect(office, pipe)
        except Exception as error:
            reply(replies, {"error": describe(error)})
            return 1
        if not reply(replies, {"ready": True}):
            return 1
        for line in sys.stdin:
            request = json.loads(line)
            try:
                convert(desktop, request["document"], request["pdf"], request.get("filter", {}))
                answer: Dict[str, Any] = {"ok": True}
            except Exception as error:
                answer = {"error": describe(error)}
            if not reply(replies, answer):
                break
            if office.poll() is not None:
                return 1  # LibreOffice died; the converter starts another
    finally:
        close_office(office, desktop)
    # Our input ended, or replies could not be sent: the converter is gone.
    remove_files(work, sockets)
    return 0


if __name__ == "__main__":
    try:
        status = main(sys.argv)
    finally:
        ENDING.acquire()  # after the watch's clean-up, if it began one
    sys.exit(status)
