"""The command line reference page, written from the command's own argument
parsers each time the site is built, so that it says what `--help` says.

MkDocs calls `on_files` (named in mkdocs.yml under `hooks:`); `reference()`
gives the page's Markdown alone.
"""

from __future__ import annotations

import argparse
import functools
import re
from typing import Any, Callable

PAGE = "command-line.md"
PROGRAM = "varn-folivo"
# Usage lines wrapped at one width, whatever terminal builds the site.
WIDTH = 88


def _render_parser() -> argparse.ArgumentParser:
    from varn_folivo.cli import build_parser

    return build_parser()


def _check_parser() -> argparse.ArgumentParser:
    from varn_folivo.cli import build_check_parser

    return build_check_parser()


def _batch_parser() -> argparse.ArgumentParser:
    from varn_folivo.batch.run import build_batch_parser

    return build_batch_parser(f"{PROGRAM} batch")


# Each command: its heading, the name it is run by, and its parser.
COMMANDS: list[tuple[str, str, Callable[[], argparse.ArgumentParser]]] = [
    ("Render: `varn-folivo [render]`", PROGRAM, _render_parser),
    ("Check: `varn-folivo check`", f"{PROGRAM} check", _check_parser),
    ("Many documents: `varn-folivo batch`", f"{PROGRAM} batch", _batch_parser),
]

INTRODUCTION = """\
# Command line

`varn-folivo` (also `python -m varn_folivo`) renders a template, checks one,
or renders one document per row of a rows file. This page is written from the
command's own argument parsers when the site is built: it says what
`varn-folivo --help`, `varn-folivo check --help` and `varn-folivo batch --help`
say. The other pages tell what each option does at length.
"""

# Outside code spans, the characters Markdown would read as markup.
MARKUP = re.compile(r"([\\*_\[\]<>&|#])")
CODE_SPAN = re.compile(r"(`[^`]*`)")


def as_text(help_text: str) -> str:
    """A help text as Markdown text: its `code spans` kept, the rest escaped."""
    parts = CODE_SPAN.split(" ".join(help_text.split()))
    return "".join(part if CODE_SPAN.fullmatch(part) else MARKUP.sub(r"\\\1", part) for part in parts)


def invocation(action: argparse.Action) -> str:
    """How an argument is written, as argparse's help writes it: `-P NAME=VALUE`."""
    if not action.option_strings:
        return f"`{action.metavar or action.dest}`"
    if action.nargs == 0:
        return ", ".join(f"`{option}`" for option in action.option_strings)
    if action.metavar is not None:
        value = str(action.metavar)
    elif action.choices is not None:
        value = "{" + ",".join(str(choice) for choice in action.choices) + "}"
    else:
        value = action.dest.upper()
    return ", ".join(f"`{option} {value}`" for option in action.option_strings)


def expanded_help(action: argparse.Action, prog: str) -> str:
    """The help text with its %(default)s and the like filled in, as argparse fills them."""
    text = action.help or ""
    if "%" not in text:
        return text
    values: dict[str, Any] = {name: value for name, value in vars(action).items() if value is not argparse.SUPPRESS}
    values["prog"] = prog
    if action.choices is not None:
        values["choices"] = ", ".join(str(choice) for choice in action.choices)
    return text % values


def command_section(title: str, prog: str, parser: argparse.ArgumentParser) -> str:
    parser.prog = prog
    parser.formatter_class = functools.partial(parser.formatter_class, width=WIDTH)  # type: ignore[call-arg]
    usage = parser.format_usage().rstrip()
    lines = [f"## {title}", "", "```text", usage, "```", ""]
    if parser.description:
        lines += [as_text(parser.description), ""]
    # argparse keeps its arguments in this list; it offers no public way to walk them.
    actions = [action for action in parser._actions if action.help is not argparse.SUPPRESS]
    for heading, group in (
        ("Arguments", [action for action in actions if not action.option_strings]),
        ("Options", [action for action in actions if action.option_strings]),
    ):
        if not group:
            continue
        lines += [f"### {heading}", ""]
        for action in group:
            required = " (required)" if action.required and action.option_strings else ""
            lines.append(f"- {invocation(action)}{required}: {as_text(expanded_help(action, prog))}")
        lines.append("")
    if parser.epilog:
        lines += [as_text(parser.epilog), ""]
    return "\n".join(lines)


def reference() -> str:
    """The whole page, in Markdown."""
    sections = [command_section(title, prog, build()) for title, prog, build in COMMANDS]
    return "\n".join([INTRODUCTION, *sections]).rstrip() + "\n"


def on_files(files: Any, config: Any) -> Any:
    from mkdocs.structure.files import File

    files.append(File.generated(config, PAGE, content=reference()))
    return files
