"""What a render is asked: one frozen value, made once and the same for every document of a batch.

>>> options = RenderOptions(table_style="Light Grid", captions=True, pdf_timeout=60)
>>> options.output_changing()["captions"], "pdf_timeout" in options.output_changing()
(True, False)

A render given the same template, recipes, parameters and options writes
the same documents. What a render is given besides, and why it is not an
option:

- the parameters: each document's own data (a batch's row), as the recipes
  are; a batch's manifest keeps them apart;
- where the documents go (the output, its other formats ``also``, the
  images folder): what is written, not how it looks;
- the cache: a folder renders share, never a cause of another output (a
  result is served only while everything it was made from is unchanged);
- the progress callback: the caller's, and no worker's.

``varn_folivo.render`` takes the options as ``options=`` or as the
keywords it has always taken (``captions=True``, ``meta={...}``,
``date=...``), folded into one value by ``RenderOptions.given``.
"""

from __future__ import annotations

import dataclasses
import datetime
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any, ClassVar, Dict, FrozenSet, Mapping, Optional, TypedDict, Union

from varn_folivo.charts import CHART_DPI
from varn_folivo.metadata import DocumentMeta, moment

if TYPE_CHECKING:
    from typing_extensions import Unpack

#: How render() says a keyword it does not know.
UNKNOWN_KEYWORD = "render() got an unexpected keyword argument {name!r}"


@dataclass(frozen=True)
class NumberFormat:
    """How numbers are shown when a recipe does not say (a pandas Styler can)."""

    #: Thousands separators (``1,234,567.89``); off by default, so that years and ids stay as they are.
    thousands: bool = False
    #: The locale numbers and dates are written in (``de-CH``, ``fr-FR``); None: ``1234.5``, ``2024-03-01``.
    locale: Optional[str] = None

    def __post_init__(self) -> None:
        if self.locale is not None:
            from varn_folivo.locales import check_locale

            check_locale(self.locale)


class RenderKeywords(TypedDict, total=False):
    """The keywords ``varn_folivo.render`` takes for its options, as it has always taken them
    (`table_style` too, which it also takes by its place)."""

    number_format: Optional[NumberFormat]
    captions: bool
    chart_dpi: float
    pdf_timeout: Optional[float]
    pdf_standard: Optional[str]
    lang: Optional[str]
    #: What the documents say about themselves, by key (``metadata.KEYS``), and their date.
    meta: Optional[Mapping[str, str]]
    date: Union[None, str, datetime.date]


@dataclass(frozen=True)
class RenderOptions:
    """What a render is asked, each with the value a render takes when none is given."""

    #: The Word template's table style for recipe tables; None: "Table Grid" when the template
    #: defines it, else plain borders.
    table_style: Optional[str] = None
    #: How tables write numbers and dates (thousands separators, a locale).
    number_format: NumberFormat = field(default_factory=NumberFormat)
    #: Every chart with a title captioned and numbered, as a table with a Styler caption always is.
    captions: bool = False
    #: The resolution charts are saved at, in dots per inch (``charts.check_dpi``).
    chart_dpi: float = CHART_DPI
    #: What a PDF output meets (a name of ``pdf.STANDARDS``); None: tagged, and nothing claimed.
    pdf_standard: Optional[str] = None
    #: A PDF's or an HTML page's language when the template names none, as a tag (en-GB).
    lang: Optional[str] = None
    #: What the documents say about themselves, over the template's own: title, author, ..., date.
    meta: DocumentMeta = field(default_factory=DocumentMeta)
    #: The seconds LibreOffice may take for one document (None: ``pdf.CONVERSION_TIMEOUT``).
    pdf_timeout: Optional[float] = None

    #: The options that change no output: a document made with other values of them is the same.
    UNCHANGING: ClassVar[FrozenSet[str]] = frozenset({"pdf_timeout"})

    @classmethod
    def given(
        cls,
        options: Optional["RenderOptions"] = None,
        table_style: Optional[str] = None,
        **keywords: "Unpack[RenderKeywords]",
    ) -> "RenderOptions":
        """`options` (by default every option's default), with render()'s keywords over them
        (`table_style` when not None): ``meta`` (a mapping of properties) and ``date`` fill in
        the documents' ``DocumentMeta``."""
        chosen = options if options is not None else cls()
        given: Dict[str, Any] = dict(keywords)
        if table_style is not None:
            given["table_style"] = table_style
        for name in keywords:
            if name not in RenderKeywords.__annotations__:
                raise TypeError(UNKNOWN_KEYWORD.format(name=name))
        meta = chosen.meta
        if "meta" in given:
            meta = replace(DocumentMeta.of(given.pop("meta")), date=meta.date)
        if "date" in given:
            meta = replace(meta, date=moment(given.pop("date")))
        if given.get("number_format", False) is None:
            given["number_format"] = NumberFormat()
        return replace(chosen, meta=meta, **given)

    def output_changing(self) -> Dict[str, Any]:
        """The options that change an output, as JSON data: what ``batch --resume`` compares."""
        return {
            option.name: _as_json(getattr(self, option.name))
            for option in dataclasses.fields(self)
            if option.name not in self.UNCHANGING
        }


def _as_json(value: Any) -> Any:
    """`value` as JSON data: a dataclass as its fields, a moment as ISO text."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {option.name: _as_json(getattr(value, option.name)) for option in dataclasses.fields(value)}
    if isinstance(value, datetime.date):
        return value.isoformat()
    return value
