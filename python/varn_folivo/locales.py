"""Numbers and dates as a locale writes them, from Babel's data (the Unicode CLDR).

    localized_number("-1,234,567.50", "fr-FR")    # '-1 234 567,50' (narrow no-break spaces)
    localized_number("1234567.50", "de-CH")       # '1234567.50': groups only where the text has them
    localized_date("2024-03-01", "de-CH")          # '01.03.2024'

A table's texts are made first as everywhere (one number of decimals per
column, thousands separators when asked: ``tables``), then written with
the locale's decimal sign, group separator, grouping and minus sign; a
date with the locale's order and separators, numeric, its year whole
(CLDR's ``yMMdd``), and a time of day as the locale writes it.
"""

from __future__ import annotations

import datetime
import functools
import re
from dataclasses import dataclass
from typing import Any, List, Tuple

from varn_folivo.errors import RenderError

UNKNOWN_LOCALE = "unknown locale {tag!r}: give a language tag such as de-CH or fr-FR"
#: A number as Python's format writes it: sign, digits with optional commas, decimals.
_PLAIN = re.compile(r"(-?)(\d{1,3}(?:,\d{3})+|\d+)(\.\d+)?")
_ISO_DATE = re.compile(r"\d{4}-\d{2}-\d{2}")
_ISO_TIME = re.compile(r"(\d{2}):(\d{2}):(\d{2})(\.\d+)?(.*)")


@dataclass(frozen=True)
class Symbols:
    """How a locale writes a number: its decimal sign, group separator, minus sign and group sizes."""

    decimal: str
    group: str
    minus: str
    #: The size of the group next to the decimal sign, and of those further left.
    grouping: Tuple[int, int]


@functools.lru_cache(maxsize=None)
def locale_named(tag: str) -> Any:
    """Babel's Locale for a tag written de-CH or de_CH; RenderError when Babel knows none."""
    from babel import Locale, UnknownLocaleError

    text = str(tag).strip().replace("-", "_")
    try:
        return Locale.parse(text)
    except (UnknownLocaleError, ValueError, TypeError):
        raise RenderError(UNKNOWN_LOCALE.format(tag=tag)) from None


def check_locale(tag: str) -> str:
    """`tag` when Babel knows its locale; RenderError otherwise."""
    locale_named(tag)
    return tag


@functools.lru_cache(maxsize=None)
def symbols(tag: str) -> Symbols:
    from babel.numbers import get_decimal_symbol, get_group_symbol, get_minus_sign_symbol

    locale = locale_named(tag)
    pattern = locale.decimal_formats.get(None)
    grouping = tuple(pattern.grouping) if pattern is not None else (3, 3)
    return Symbols(
        get_decimal_symbol(locale),
        get_group_symbol(locale),
        get_minus_sign_symbol(locale),
        (int(grouping[0]), int(grouping[1])),
    )


def _grouped(digits: str, separator: str, grouping: Tuple[int, int]) -> str:
    first, rest = grouping
    if len(digits) <= first:
        return digits
    groups = [digits[-first:]]
    digits = digits[:-first]
    while digits:
        groups.append(digits[-rest:])
        digits = digits[:-rest]
    return separator.join(reversed(groups))


def localized_number(text: str, tag: str) -> str:
    """A number's text, as Python's format wrote it, in the locale's signs; other text as it is."""
    found = _PLAIN.fullmatch(text)
    signs = symbols(tag)
    if found is None:
        if re.fullmatch(r"-?\d(\.\d+)?e[+-]\d+", text):  # exponent form: only its signs change
            return text.replace(".", signs.decimal).replace("-", signs.minus)
        return text
    sign, whole, decimals = found.groups()
    digits = whole.replace(",", "")
    # Groups only where the text has them: thousands separators are asked for (or not) as everywhere.
    written = _grouped(digits, signs.group, signs.grouping) if "," in whole else digits
    return (signs.minus if sign else "") + written + (signs.decimal + decimals[1:] if decimals else "")


def localized_date(text: str, tag: str) -> str:
    """A date or date-time, as ``tables`` writes it (``2024-03-01 14:30:00``), as the locale writes it."""
    from babel.dates import format_skeleton, format_time

    if not _ISO_DATE.match(text):
        return text
    locale = locale_named(tag)
    day = datetime.date.fromisoformat(text[:10])
    written = format_skeleton("yMMdd", day, locale=locale)
    rest = text[10:].strip()
    if not rest:
        return str(written)
    time = _ISO_TIME.fullmatch(rest)
    if time is None:
        return f"{written} {rest}"
    hours, minutes, seconds, fraction, zone = time.groups()
    if fraction or zone:
        # A time with a fraction or a zone keeps its own form, in the locale's decimal sign.
        shown = f"{hours}:{minutes}:{seconds}" + (symbols(tag).decimal + fraction[1:] if fraction else "") + zone
    else:
        shown = str(format_time(datetime.time(int(hours), int(minutes), int(seconds)), "medium", locale=locale))
    return f"{written} {shown}"


def localized_column(texts: List[str], numeric: bool, dates: bool, tag: str) -> List[str]:
    """One column's texts in the locale: its numbers, or its dates; other columns as they are."""
    if numeric:
        return [localized_number(text, tag) if text else text for text in texts]
    if dates:
        return [localized_date(text, tag) if text else text for text in texts]
    return texts
