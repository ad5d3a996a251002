"""What a document says about itself: its title, author, subject, keywords, language and date.

    meta = MetaPatterns.parse(["title={client}: {month:%B %Y}", "author=Acme Reporting"], date="{month}")
    meta.for_params({"client": "Globex", "month": datetime.date(2024, 3, 1)})
    # DocumentMeta(title='Globex: March 2024', author='Acme Reporting', ..., date=datetime(2024, 3, 1, tzinfo=utc))

A render writes it where each format keeps it: a Word document's core
properties, a PDF's document information and XMP metadata, an HTML page's
``<title>`` and ``<meta>`` elements. What is not given stays as the
template has it. The date is ``--date`` (a date, or a parameter's: a row's
column in a batch), else ``SOURCE_DATE_EPOCH``, else the template's own.

The command line's values are patterns over the parameters, with Python's
format specs (``{month:%B %Y}``); a field is a parameter's name, nothing
more (no attribute or item of it), and a value is text wherever it lands.
"""

from __future__ import annotations

import datetime
import difflib
import os
import re
import string
from dataclasses import dataclass, field, replace
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from varn_folivo.errors import RenderError

#: The keys --meta takes, and what each is.
KEYS = {
    "title": "the document's title",
    "author": "who made it, for whom",
    "subject": "what it is about",
    "keywords": "words to find it by, separated by commas",
    "lang": "its language, as a tag such as de-CH",
}
UNKNOWN_KEY = "--meta {key}=...: {key!r} is no document property: use one of {keys}"
NOT_ASSIGNMENT = "--meta {text!r}: write KEY=VALUE, such as title='{{client}}: {{month:%B %Y}}'"
BAD_PATTERN = "--{option} {pattern!r}: {reason}"
UNKNOWN_PARAM = "--{option} {pattern!r}: {{{name}}} names no parameter{hint}"
BAD_SPEC = "--{option} {pattern!r}: parameter {name!r} ({value!r}) cannot be written as {{{name}:{spec}}}: {reason}"
BAD_DATE = (
    "--date {given!r}: {text!r} is no date: give a date such as 2024-03-31 (or a date-time, "
    "2024-03-31T18:00:00+01:00), or a parameter that holds one, such as '{{month}}'"
)

# A language tag as PDF's /Lang, Word and HTML's lang take it: "en", "en-GB", "sr-Latn-RS".
LANGUAGE_TAG = re.compile(r"[A-Za-z]{2,3}(-[A-Za-z0-9]{1,8})*")
BAD_LANGUAGE = "the document language must be a language tag such as en-GB, not {tag!r}"


def language_tag(tag: str) -> str:
    """`tag` when it is a language tag; RenderError otherwise."""
    if not isinstance(tag, str) or LANGUAGE_TAG.fullmatch(tag) is None:
        raise RenderError(BAD_LANGUAGE.format(tag=tag))
    return tag


class MetaError(RenderError):
    """A --meta or --date value that cannot describe a document."""


@dataclass(frozen=True)
class DocumentMeta:
    """The properties a render gives its documents; None (or empty) where the template's own stay."""

    title: Optional[str] = None
    author: Optional[str] = None
    subject: Optional[str] = None
    keywords: Optional[str] = None
    lang: Optional[str] = None
    #: The moment the document was made and last changed, in UTC.
    date: Optional[datetime.datetime] = None

    @classmethod
    def of(
        cls, properties: Optional[Mapping[str, Any]] = None, date: Union[None, str, datetime.date] = None
    ) -> "DocumentMeta":
        """The metadata of a mapping of KEYS to text and a date (a date, a date-time, or its ISO text)."""
        given = dict(properties or {})
        for key in given:
            if key not in KEYS:
                raise MetaError(UNKNOWN_KEY.format(key=key, keys=", ".join(KEYS)))
        texts = {key: _one_line(value) for key, value in given.items() if value is not None}
        meta = cls(**{key: text for key, text in texts.items() if text}, date=moment(date))
        if meta.lang is not None:
            try:
                language_tag(meta.lang)
            except RenderError as error:
                raise MetaError(str(error)) from None
        return meta

    @property
    def keyword_list(self) -> List[str]:
        """The keywords one by one: "a, b" gives ["a", "b"]."""
        return [word.strip() for word in (self.keywords or "").split(",") if word.strip()]

    def dated(self) -> "DocumentMeta":
        """This, its date ``SOURCE_DATE_EPOCH`` when none is given."""
        if self.date is not None:
            return self
        return replace(self, date=source_date())


def source_date() -> Optional[datetime.datetime]:
    """``SOURCE_DATE_EPOCH`` as a moment in UTC, or None when it is not set."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "").strip()
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch.isdigit() else None


def moment(value: Union[None, str, datetime.date], given: str = "") -> Optional[datetime.datetime]:
    """`value` as a moment in UTC: a date is its midnight, a date-time without a zone is in UTC."""
    if value is None:
        return None
    found: Optional[datetime.datetime] = None
    if isinstance(value, datetime.datetime):
        found = value
    elif isinstance(value, datetime.date):
        found = datetime.datetime(value.year, value.month, value.day)
    else:
        text = str(value).strip()
        try:
            found = datetime.datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith(("Z", "z")) else text)
        except ValueError:
            raise MetaError(BAD_DATE.format(given=given or text, text=text)) from None
    if found.tzinfo is None:
        return found.replace(tzinfo=datetime.timezone.utc)
    return found.astimezone(datetime.timezone.utc)


def _one_line(value: Any) -> str:
    return " ".join(str(value).split())


@dataclass(frozen=True)
class Pattern:
    """A text with parameters in braces and their format specs: ``{client}: {month:%B %Y}``."""

    option: str
    text: str
    #: (literal text, parameter name or None, its format spec)
    pieces: Tuple[Tuple[str, Optional[str], str], ...] = field(default=())

    @classmethod
    def parse(cls, option: str, text: str) -> "Pattern":
        try:
            parsed = list(string.Formatter().parse(text))
        except ValueError as error:
            raise MetaError(BAD_PATTERN.format(option=option, pattern=text, reason=error)) from None
        pieces = []
        for literal, name, spec, conversion in parsed:
            if name is not None and (not name.isidentifier() or conversion):
                raise MetaError(
                    BAD_PATTERN.format(
                        option=option, pattern=text, reason=f"{{{name}}} must name a parameter, as {{client}} does"
                    )
                )
            if spec and "{" in spec:
                raise MetaError(BAD_PATTERN.format(option=option, pattern=text, reason="a format spec holds no field"))
            pieces.append((literal, name, spec or ""))
        return cls(option, text, tuple(pieces))

    @property
    def names(self) -> List[str]:
        return [name for _, name, _ in self.pieces if name is not None]

    def check(self, declared: Sequence[str]) -> None:
        """Refuses a field that names no declared parameter, with the nearest names."""
        for name in self.names:
            if name not in declared:
                near = difflib.get_close_matches(name, list(declared), n=1)
                hint = f" (did you mean {near[0]}?)" if near else ""
                raise MetaError(UNKNOWN_PARAM.format(option=self.option, pattern=self.text, name=name, hint=hint))

    def filled(self, params: Mapping[str, Any]) -> str:
        written = []
        for literal, name, spec in self.pieces:
            written.append(literal)
            if name is None:
                continue
            if name not in params:
                self.check(list(params))
            value = params[name]
            try:
                written.append(format(value, spec))
            except (ValueError, TypeError) as error:
                raise MetaError(
                    BAD_SPEC.format(
                        option=self.option, pattern=self.text, name=name, value=value, spec=spec, reason=error
                    )
                ) from None
        return "".join(written)


@dataclass(frozen=True)
class MetaPatterns:
    """What the command line asks of each document: ``--meta KEY=PATTERN`` and ``--date PATTERN``."""

    patterns: Tuple[Tuple[str, Pattern], ...] = ()
    date: Optional[Pattern] = None

    @classmethod
    def parse(cls, assignments: Sequence[str] = (), date: Optional[str] = None) -> "MetaPatterns":
        found: Dict[str, Pattern] = {}
        for text in assignments:
            key, equals, value = text.partition("=")
            key = key.strip().lower()
            if not equals or not key:
                raise MetaError(NOT_ASSIGNMENT.format(text=text))
            if key not in KEYS:
                raise MetaError(UNKNOWN_KEY.format(key=key, keys=", ".join(KEYS)))
            found[key] = Pattern.parse("meta", value)
        return cls(tuple(found.items()), Pattern.parse("date", date) if date is not None else None)

    @property
    def names(self) -> List[str]:
        """The parameters the patterns name, once each, in order."""
        found = [name for _, pattern in self.patterns for name in pattern.names]
        return list(dict.fromkeys([*found, *(self.date.names if self.date is not None else [])]))

    def check(self, declared: Sequence[str]) -> None:
        """Refuses, before anything runs, a field that names no parameter."""
        for _, pattern in self.patterns:
            pattern.check(declared)
        if self.date is not None:
            self.date.check(declared)

    def for_params(self, params: Mapping[str, Any]) -> DocumentMeta:
        """The metadata of one document, its patterns filled in from its parameters."""
        texts = {key: pattern.filled(params) for key, pattern in self.patterns}
        date = None
        if self.date is not None:
            date = moment(self.date.filled(params), self.date.text)
        return DocumentMeta.of(texts, date)
