"""Where a link or an image from data may lead, and a value written into an address.

A value that makes (or ends) a link's address is percent-encoded where it
stands, so that it stays inside its part of the address; the address as a
whole must then lead somewhere harmless:

>>> address_value("Acme & Co", after="https://example.com/?q=")
'Acme%20%26%20Co'
>>> address_value("B/C?d=1", after="https://example.com/")
'B/C%3Fd=1'
>>> link_problem("JavaScript:alert(1)")
"it leads to 'javascript:': a link from data leads to http, https, mailto or a relative path"
>>> image_problem("../secret.txt")
"it leads out of its folder: an image from data is http, https or a relative path inside the template's folder"

A link leads to ``http``, ``https``, ``mailto`` or a relative path; an image
to ``http``, ``https`` or a relative path that stays in its folder. The same
rule holds for Markdown, HTML pages and Word hyperlinks.
"""

from __future__ import annotations

import posixpath
import re
from typing import Optional
from urllib.parse import quote, unquote

#: The schemes a link from data may have; any other is refused.
LINK_SCHEMES = ("http", "https", "mailto")
#: The schemes an image from data may have.
IMAGE_SCHEMES = ("http", "https")
#: What each kind of address may be, for messages.
LINK_RULE = "a link from data leads to http, https, mailto or a relative path"
IMAGE_RULE = "an image from data is http, https or a relative path inside the template's folder"

#: A scheme, as a browser reads one once it has dropped tabs and line breaks.
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*):")
#: What a browser drops before it reads an address: tabs and line breaks anywhere, C0 controls and spaces around.
_DROPPED = re.compile(r"[\t\n\r]")
_CONTROLS_AND_SPACE = "".join(map(chr, range(0x21)))
#: What a value keeps as it is in an address: RFC 3986's reserved and unreserved characters, and "%";
#: after the template's own text, no "?" or "#", which would begin a query or fragment.
_ADDRESS_SAFE = "/:@!$&'()*+,;=?#[]~%"
_PATH_SAFE = "/:@!$&'()*+,;=[]~%"


def address_value(value: str, after: str = "") -> str:
    """`value` percent-encoded for its place in an address, `after` being what the address holds before it.

    After a ``?`` or ``#`` (in a query or fragment) every character that means
    something there is encoded, so a value cannot add a parameter; in a path
    after the template's own text, a ``?`` or ``#`` too, so it cannot begin
    one. Elsewhere (a whole address from data) only what an address cannot
    hold is: spaces, quotes, ``<>``, backslashes, control and non-ASCII characters.
    """
    if "?" in after or "#" in after:
        return quote(value, safe="")
    return quote(value, safe=_PATH_SAFE if after else _ADDRESS_SAFE)


def scheme(address: str) -> Optional[str]:
    """The scheme of `address` in lower case, as a browser finds it; None for a relative one."""
    found = _SCHEME.match(_DROPPED.sub("", address).strip(_CONTROLS_AND_SPACE))
    return found.group(1).lower() if found else None


def link_problem(address: str) -> Optional[str]:
    """Why `address` (made with data) cannot be a link's address; None when it can."""
    kind = scheme(address)
    if kind is not None:
        return None if kind in LINK_SCHEMES else f"it leads to {kind + ':'!r}: {LINK_RULE}"
    if _rooted(address):
        return f"it is an absolute path: {LINK_RULE}"
    return None


def image_problem(address: str) -> Optional[str]:
    """Why `address` (made with data) cannot be an image's address; None when it can."""
    kind = scheme(address)
    if kind is not None:
        return None if kind in IMAGE_SCHEMES else f"it leads to {kind + ':'!r}: {IMAGE_RULE}"
    if _rooted(address):
        return f"it is an absolute path: {IMAGE_RULE}"
    if leaves_folder(address):
        return f"it leads out of its folder: {IMAGE_RULE}"
    return None


def leaves_folder(path: str) -> bool:
    """True when the relative `path` (``/`` or ``\\`` between its parts, percent-encoded or not)
    leads out of the folder it starts in."""
    normal = posixpath.normpath(unquote(path).replace("\\", "/"))
    return normal == ".." or normal.startswith("../")


def _rooted(address: str) -> bool:
    """An absolute path, a network path (``//host``) or a drive (``C:``)."""
    start = _DROPPED.sub("", address).lstrip(_CONTROLS_AND_SPACE)
    return start.startswith(("/", "\\"))
