"""What the command line and the batch share: the error a command reports, and
the options and inputs both take (a render's options made into one ``RenderOptions``).

    parser = argparse.ArgumentParser()
    add_params_options(parser)              # -P NAME=VALUE, --params FILE
    given_params(parser.parse_args(["-P", "top=7"]))   # {'top': '7'}

Below both ``cli`` and ``batch``: it imports neither.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional

if TYPE_CHECKING:
    from varn_folivo.metadata import DocumentMeta
    from varn_folivo.options import RenderOptions

#: How -P and --params meet a batch's rows: a row's own cell wins.
FOR_ROWS = "; with rows, for each row whose own cell of it is empty or absent"


class CommandError(Exception):
    """A failure reported to the user as one line on stderr."""


def add_params_options(parser: argparse.ArgumentParser, rows: bool = False) -> None:
    """-P NAME=VALUE and --params FILE: the values of the parameters the recipes file declares."""
    parser.add_argument(
        "-P",
        "--param",
        dest="param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a parameter's value, converted to the type of its default in the recipes file's `params` "
        f"(repeatable; wins over --params{FOR_ROWS if rows else ''})",
    )
    parser.add_argument(
        "--params",
        type=Path,
        metavar="FILE",
        help=f"a YAML or JSON file of parameter names to values{' (' + FOR_ROWS[2:] + ')' if rows else ''}",
    )


def add_cache_options(parser: argparse.ArgumentParser) -> None:
    """--cache DIR, --team-key FILE and --refresh: where cacheable recipes keep their results."""
    parser.add_argument(
        "--cache",
        type=Path,
        metavar="DIR",
        help="keep the results of cacheable recipes in DIR, for the renders that follow "
        "(DIR and its subfolders must be yours and writable by nobody else, unless --team-key)",
    )
    parser.add_argument(
        "--team-key",
        type=Path,
        metavar="FILE",
        help="--cache DIR is a team's: sign each entry with the secret in FILE (readable by the team only) "
        "and serve none that is not signed with it",
    )
    parser.add_argument(
        "--refresh", action="store_true", help="compute every cacheable recipe afresh (and update --cache)"
    )


def add_render_options(parser: argparse.ArgumentParser, rows: bool = False) -> None:
    """The options of a render, one for each field of ``RenderOptions`` (``render_options``
    makes the value of them): how tables and charts look, what each document says about
    itself (with `rows`, from a row's columns too), and what a PDF output is asked."""
    from varn_folivo.charts import CHART_DPI
    from varn_folivo.pdf.options import CONVERSION_TIMEOUT, DEFAULT_STANDARD, STANDARDS

    parser.add_argument(
        "--table-style",
        metavar="NAME",
        help='the Word template\'s table style for recipe tables (default: "Table Grid" when the template has it)',
    )
    parser.add_argument(
        "--captions",
        action="store_true",
        help="number and caption every chart with a title, as a table with a Styler caption always is "
        "(templates can ask for captions with the `caption` filter in any case)",
    )
    parser.add_argument(
        "--thousands",
        action="store_true",
        help="write numbers in tables with thousands separators (1,234,567.89)",
    )
    parser.add_argument(
        "--locale",
        type=locale_tag,
        metavar="TAG",
        help="write the numbers and dates of tables as this locale does, e.g. de-CH (1'234.5, 01.03.2024) "
        "or fr-FR (1 234,5, 01/03/2024); thousands separators with --thousands",
    )
    parser.add_argument(
        "--chart-dpi",
        type=dots_per_inch,
        default=CHART_DPI,
        metavar="DPI",
        help=f"the resolution charts are saved at (default: {CHART_DPI}); each is saved whole, its labels inside "
        "the picture, unless its recipe sets fig.tight_bbox = False",
    )
    add_meta_options(parser, rows)
    parser.add_argument(
        "--pdf-timeout",
        type=seconds,
        default=CONVERSION_TIMEOUT,
        metavar="SECONDS",
        help=f"the time LibreOffice may take to convert one document to PDF (default: {CONVERSION_TIMEOUT:g})",
    )
    parser.add_argument(
        "--pdf-standard",
        choices=list(STANDARDS),
        help=f"what a PDF output meets, checked before it is written: {DEFAULT_STANDARD} (tagged and titled, "
        "the default), ua (PDF/UA-1), a2b or a3b (PDF/A-2b, PDF/A-3b), a2b-ua or a3b-ua (both); "
        "refused for an output that is not a PDF",
    )
    parser.add_argument(
        "--lang",
        type=language,
        metavar="TAG",
        help="a PDF's or an HTML page's language when the template names none, as a tag such as en-GB",
    )


def render_options(arguments: argparse.Namespace, meta: Optional["DocumentMeta"] = None) -> "RenderOptions":
    """The options ``add_render_options`` took, as one value; `meta`: what the documents say
    about themselves, once --meta and --date are filled in (a batch fills them in for each row)."""
    from varn_folivo.metadata import DocumentMeta
    from varn_folivo.options import NumberFormat, RenderOptions

    return RenderOptions(
        table_style=arguments.table_style,
        number_format=NumberFormat(thousands=arguments.thousands, locale=arguments.locale),
        captions=arguments.captions,
        chart_dpi=arguments.chart_dpi,
        pdf_standard=arguments.pdf_standard,
        lang=arguments.lang,
        meta=meta if meta is not None else DocumentMeta(),
        pdf_timeout=arguments.pdf_timeout,
    )


def add_meta_options(parser: argparse.ArgumentParser, rows: bool = False, given: str = "") -> None:
    """--meta KEY=VALUE and --date VALUE: what each document says about itself; with `rows`, a
    row's columns fill them in too; `given` tells when they apply (check: with --output)."""
    from varn_folivo.metadata import KEYS

    column, columns = (" or a row's column", " and the row's columns") if rows else ("", "")

    parser.add_argument(
        "--meta",
        action="append",
        default=[],
        metavar="KEY=VALUE",
        help=f"{given}a property the documents carry ({', '.join(KEYS)}), over the template's own: in Word's "
        f"properties, a PDF's metadata and an HTML page's head; parameters{columns} "
        "fill in {name} and {name:spec}, e.g. --meta title='{client}: {month:%%B %%Y}' (repeatable)",
    )
    parser.add_argument(
        "--date",
        metavar="VALUE",
        help=f"{given}the documents' created and modified date, over SOURCE_DATE_EPOCH and the template's: "
        f"a date (2024-03-31), a date-time, or a parameter{column} that holds one ('{{month}}')",
    )


def add_also_option(parser: argparse.ArgumentParser) -> None:
    """--also FORMAT: another format of the same render, beside the output."""
    parser.add_argument(
        "--also",
        action="append",
        default=[],
        metavar="FORMAT",
        help="also write the document in FORMAT from the same run, beside the output under its name: "
        "pdf beside a .docx, html beside a .md, or docx, md (repeatable)",
    )


def locale_tag(text: str) -> str:
    """An option's locale that Babel knows; argparse's error otherwise."""
    from varn_folivo.errors import RenderError
    from varn_folivo.locales import check_locale

    try:
        return check_locale(text)
    except RenderError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def dots_per_inch(text: str) -> float:
    """An option's chart resolution; argparse's error otherwise."""
    from varn_folivo.charts import check_dpi
    from varn_folivo.errors import RenderError

    try:
        return check_dpi(float(text))
    except (ValueError, RenderError):
        from varn_folivo.charts import BAD_DPI, DPI_RANGE

        raise argparse.ArgumentTypeError(BAD_DPI.format(low=DPI_RANGE[0], high=DPI_RANGE[1], dpi=text)) from None


def language(text: str) -> str:
    """An option's language tag; argparse's error otherwise."""
    from varn_folivo.errors import RenderError
    from varn_folivo.metadata import language_tag

    try:
        return language_tag(text)
    except RenderError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def given_params(arguments: argparse.Namespace) -> dict[str, Any]:
    """The parameter values of --params FILE, then -P NAME=VALUE over them."""
    from varn_folivo.params import parse_assignments, read_params_file

    given: dict[str, Any] = {}
    if getattr(arguments, "params", None) is not None:
        given.update(read_params_file(arguments.params))
    given.update(parse_assignments(arguments.param))
    return given


def seconds(text: str) -> float:
    """An option's positive, finite number of seconds; argparse's error otherwise."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


def command_inputs(arguments: argparse.Namespace) -> list[Any]:
    """The files named on the command line that a run reads and so never writes."""
    from varn_folivo.inputs import Input

    named = [
        ("the recipes file", "recipes"),
        ("the params file", "params"),
        ("the rows file", "rows"),
        ("the team key file", "team_key"),
    ]
    return [Input(label, getattr(arguments, name)) for label, name in named if getattr(arguments, name, None)]
