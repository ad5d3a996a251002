"""Naming each row's output from its parameters, and checking the names before anything runs.

>>> pattern = OutputPattern("out/{client}-{n:03d}.pdf")
>>> pattern.output({"client": "Acme", "n": 7})
PosixPath('out/Acme-007.pdf')
>>> pattern.output({"client": "../etc", "n": 7})
Traceback (most recent call last):
varn_folivo.batch.outputs.UnsafeValue: parameter 'client' ('../etc') holds a path separator: it would move the output out of its folder

Row values are data, often exported from another system: a value that would
move an output out of the folder the pattern names (a path separator, ``..``,
an absolute path, a NUL) is refused. The ``slug`` spec turns any value into a
name every common filesystem takes:

>>> OutputPattern("out/{client:slug}.md").output({"client": "AC/DC Supplies: east?"})
PosixPath('out/AC-DC Supplies- east.md')
>>> slug("con"), slug("Acme Ltd. "), slug("..")
('con_', 'Acme Ltd', '_')

A slug is in Unicode's composed form (NFC), so that one name typed two ways
is one file, and holds no bidirectional control character, which would make
a name look other than it is:

>>> slug("Cafe\u0301") == slug("Caf\u00e9"), slug("invoice\u202egpj.exe")
(True, 'invoicegpj.exe')
"""

from __future__ import annotations

import datetime
import os
import re
import string
import unicodedata
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Tuple

from varn_folivo.errors import RenderError

_SEPARATORS = tuple(sep for sep in {"/", "\\", os.sep, os.altsep} if sep)
#: A value of each declared type, to try a field's format spec on before any row.
_SAMPLES: Dict[Any, Any] = {
    str: "x",
    bool: False,
    int: 0,
    float: 0.0,
    datetime.date: datetime.date(2000, 1, 1),
    datetime.datetime: datetime.datetime(2000, 1, 1),
    Path: Path("x"),
    list: [],
    tuple: (),
    dict: {},
}


#: What the slug spec replaces: separators, what Windows forbids in a name, control characters.
_UNSAFE_CHARACTERS = r'[\\/<>:"|?*\x00-\x1f\x7f]+'
_UNSAFE = re.compile(_UNSAFE_CHARACTERS)
_UNSAFE_ENDS = re.compile(f"^{_UNSAFE_CHARACTERS}|{_UNSAFE_CHARACTERS}$")
#: The bidirectional controls: marks, embeddings, overrides and isolates (after U+202E, "gpj.exe" shows as "exe.jpg").
_BIDI_CONTROLS = re.compile("[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")
#: Names Windows keeps for its devices, with any extension: CON, CON.txt.
_RESERVED = {"CON", "PRN", "AUX", "NUL", *(f"COM{n}" for n in range(1, 10)), *(f"LPT{n}" for n in range(1, 10))}
#: A slug's longest: room is left for the rest of the pattern within the 255 bytes names may take.
SLUG_BYTES = 120
SLUG = "slug"


def slug(value: Any) -> str:
    """`value` as text that every common filesystem takes as a file name, as it is where it can be."""
    text = _BIDI_CONTROLS.sub("", unicodedata.normalize("NFC", str(value)))
    # What would be replaced at either end is dropped: "east?" is "east", not "east-".
    text = _UNSAFE.sub("-", _UNSAFE_ENDS.sub("", text))
    text = text.encode("utf-8")[:SLUG_BYTES].decode("utf-8", "ignore")
    text = text.strip(" ").rstrip(". ")
    if text.split(".")[0].upper() in _RESERVED:
        stem, dot, rest = text.partition(".")
        text = f"{stem}_{dot}{rest}"
    return text or "_"


def windows_refuses(name: str) -> str:
    """Why Windows (or a share it serves) would refuse the file name `name`; '' when it would not."""
    found = sorted(set(re.findall(r'[<>:"|?*\\\x00-\x1f]', name)))
    if found:
        return f"Windows refuses {''.join(found)!r} in a file name: {{name:slug}} in --output replaces them"
    if name.endswith((".", " ")):
        return "Windows drops the dots and spaces a file name ends in: {name:slug} in --output trims them"
    if name.split(".")[0].upper() in _RESERVED:
        return f"Windows keeps the name {name.split('.')[0]!r} for a device: {{name:slug}} in --output avoids it"
    return ""


class PatternError(RenderError):
    """The output pattern cannot name the outputs."""


class UnsafeValue(RenderError):
    """A row's value would make an output land outside the folder the pattern names."""


class SpecMismatch(UnsafeValue):
    """A row's value does not fit its field's format spec."""

    def __init__(self, message: str, field: str = "") -> None:
        super().__init__(message)
        self.field = field

    def __reduce__(self) -> Any:
        return (type(self), (str(self), self.field))


class OutputPattern:
    """An output pattern such as ``out/{client}-{month}.pdf``: parameters in braces, with
    Python's format specs (``{n:03d}``, ``{month:%Y-%m}``)."""

    def __init__(self, pattern: str) -> None:
        self.pattern = pattern
        if not pattern or "\0" in pattern:
            raise PatternError(f"output pattern {pattern!r} names no file")
        self._components: List[List[Tuple[str, Optional[str], Optional[str], Optional[str]]]] = []
        self.fields: List[str] = []
        for component in pattern.split("/"):
            try:
                parsed = list(string.Formatter().parse(component))
            except ValueError as error:
                raise PatternError(f"output pattern {pattern!r}: {error}") from None
            for _, field, _, _ in parsed:
                if field is None:
                    continue
                if not field.isidentifier():
                    raise PatternError(
                        f"output pattern {pattern!r}: {{{field}}} is not a parameter name: "
                        "write each parameter as {name} or {name:format}"
                    )
                if field not in self.fields:
                    self.fields.append(field)
            self._components.append(parsed)
        if not self.fields:
            raise PatternError(
                f"output pattern {pattern!r} names one file for every row: put parameters in it, "
                "e.g. out/{client}.docx"
            )
        if not self._components[-1]:
            raise PatternError(f"output pattern {pattern!r} ends in a folder: end it in a file name")

    def check_specs(self, declared: Mapping[str, Any]) -> None:
        """PatternError when a field's format spec cannot format its parameter's declared type
        (``{n:%Y}`` for a whole number): one line for the batch, not one for each row."""
        from varn_folivo.params import KINDS

        for parsed in self._components:
            for _, field, form, conversion in parsed:
                kind: Any = getattr(declared.get(field), "type", None) if field else None
                if kind not in _SAMPLES or not (form or conversion) or form == SLUG:
                    continue
                try:
                    format(_converted(_SAMPLES[kind], conversion), form or "")
                except (ValueError, TypeError):
                    # Our own words: Python's differ from one version to the next.
                    raise PatternError(
                        f"--output {self.pattern!r}: {{{field}:{form}}} cannot format parameter {field!r}, "
                        f"{KINDS[kind]}: {(form or f'!{conversion}')!r} is no format for it"
                    ) from None

    @property
    def root(self) -> Path:
        """The folder the pattern names before its first parameter: every output lands in it."""
        fixed = []
        for parsed in self._components[:-1]:
            if any(field is not None for _, field, _, _ in parsed):
                break
            fixed.append("".join(text for text, *_ in parsed))
        if self.pattern.startswith("/") and not fixed[1:]:
            return Path("/")
        return Path("/".join(fixed) or ".")

    def output(self, values: Mapping[str, Any]) -> Path:
        """The output path for one row's parameter values; UnsafeValue naming the parameter at fault."""
        parts = []
        for parsed in self._components:
            text = ""
            filled = False
            for literal, field, form, conversion in parsed:
                text += literal
                if field is None:
                    continue
                filled = True
                value = values[field]
                try:
                    shown = _converted(value, conversion)
                    piece = slug(shown) if form == SLUG else format(shown, form or "")
                except (ValueError, TypeError):
                    # Our own words: Python's differ from one version to the next.
                    raise SpecMismatch(
                        f"parameter {field!r} ({value!r}) does not fit {{{field}:{form}}}: "
                        f"{(form or '!' + str(conversion))!r} is no format for it",
                        field,
                    ) from None
                _check_piece(field, value, piece)
                text += piece
            if filled and text in ("", ".", ".."):
                raise UnsafeValue(
                    f"the output's folder name {text!r} comes from the parameters: it would move the output "
                    "out of its folder"
                )
            parts.append(text)
        return Path("/".join(parts))


def _converted(value: Any, conversion: Optional[str]) -> Any:
    if conversion == "r":
        return repr(value)
    if conversion == "a":
        return ascii(value)
    if conversion == "s":
        return str(value)
    return value


def _check_piece(field: str, value: Any, piece: str) -> None:
    if "\0" in piece:
        raise UnsafeValue(f"parameter {field!r} ({value!r}) holds a NUL character")
    if any(separator in piece for separator in _SEPARATORS):
        raise UnsafeValue(
            f"parameter {field!r} ({value!r}) holds a path separator: it would move the output out of its folder"
        )
    if piece in (".", ".."):
        raise UnsafeValue(f"parameter {field!r} ({value!r}) would move the output out of its folder")
