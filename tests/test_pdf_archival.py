"""PDFs everyone can read and keep: tagged, titled and in their language; PDF/UA
and PDF/A that say so and are checked before they are written; the same bytes
for the same inputs. Each PDF is read back with pikepdf and pdfinfo."""

from __future__ import annotations

import io
import os
import re
import subprocess
from collections import Counter
from datetime import datetime, timezone
from pathlib import Path
from typing import Iterator, Optional

import docx
import pikepdf
import pytest
from lxml import etree

import varn_folivo
import varn_folivo.pdf.converter
from varn_folivo.errors import RenderError
from varn_folivo.pdf import PdfConverter
from varn_folivo.pdf.finish import unmet
from varn_folivo.pdf.options import STANDARDS, PdfOptions
from varn_folivo.pdf.schemas import described as described_xmp
from varn_folivo.word.xml import W

from helpers import REPO, converts, run_folivo

EXAMPLES = REPO / "examples"
# The example template's Created and Modified properties.
TEMPLATE_DATE = datetime(2013, 12, 23, 23, 15, tzinfo=timezone.utc)
EPOCH = 1700000000
PDFUA_NAMESPACE = "http://www.aiim.org/pdfua/ns/id/"

pytestmark = converts


# --- reading PDFs back ---------------------------------------------------------


def elements(pdf: pikepdf.Pdf) -> Iterator[pikepdf.Dictionary]:
    """The structure elements, in reading order."""

    def walk(kid: object) -> Iterator[pikepdf.Dictionary]:
        if isinstance(kid, pikepdf.Array):
            for each in kid:
                yield from walk(each)
        elif isinstance(kid, pikepdf.Dictionary) and "/S" in kid:
            yield kid
            yield from walk(kid.get("/K"))

    yield from walk(pdf.Root.StructTreeRoot.get("/K"))


def role(pdf: pikepdf.Pdf, element: pikepdf.Dictionary) -> str:
    """An element's standard type: its own, or the one the role map gives it."""
    roles = pdf.Root.StructTreeRoot.get("/RoleMap", {})
    return str(roles.get(element.S, element.S)).lstrip("/")


def roles(pdf: pikepdf.Pdf) -> list[str]:
    return [role(pdf, element) for element in elements(pdf)]


def figure_texts(pdf: pikepdf.Pdf) -> list[str]:
    return [str(element.get("/Alt", "")) for element in elements(pdf) if role(pdf, element) == "Figure"]


def header_cells_in_tables(pdf: pikepdf.Pdf) -> int:
    """How many TH cells stand in a tagged Table."""
    found = 0
    for table in elements(pdf):
        if role(pdf, table) == "Table":
            found += sum(1 for cell in elements_under(table) if role(pdf, cell) == "TH")
    return found


def elements_under(element: pikepdf.Dictionary) -> Iterator[pikepdf.Dictionary]:
    kids = element.get("/K")
    for kid in kids if isinstance(kids, pikepdf.Array) else [kids]:
        if isinstance(kid, pikepdf.Dictionary) and "/S" in kid:
            yield kid
            yield from elements_under(kid)


def unembedded(pdf: pikepdf.Pdf) -> list[str]:
    """Fonts (other than Type0, whose descendants are looked at, and Type3) without their glyphs."""
    missing = []
    for found in pdf.objects:
        if isinstance(found, pikepdf.Dictionary) and found.get("/Type") == "/Font":
            if found.get("/Subtype") in ("/Type0", "/Type3"):
                continue
            descriptor = found.get("/FontDescriptor", {})
            if not any(key in descriptor for key in ("/FontFile", "/FontFile2", "/FontFile3")):
                missing.append(str(found.get("/BaseFont")))
    return missing


def pdfinfo(path: Path) -> dict[str, str]:
    output = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout
    return {key.strip(): value.strip() for key, _, value in (line.partition(":") for line in output.splitlines())}


def dates(pdf: pikepdf.Pdf) -> dict[str, datetime]:
    """The dates the document information and the XMP give."""
    from pikepdf.models.metadata import decode_pdf_date

    xmp = pdf.open_metadata()
    found = {name: decode_pdf_date(str(pdf.docinfo[name])) for name in ("/CreationDate", "/ModDate")}
    for name in ("xmp:CreateDate", "xmp:ModifyDate", "xmp:MetadataDate"):
        found[name] = datetime.fromisoformat(xmp[name].replace("Z", "+00:00"))
    return found


# --- the example report --------------------------------------------------------

# (standard, extra options, extra environment): the template names its
# language, which wins over --lang.
EXAMPLE_RENDERS = {
    "tagged": ((), {}),
    "ua": ((), {"SOURCE_DATE_EPOCH": str(EPOCH)}),
    "a2b": (("--lang", "de-DE"), {}),
}


def render_example(standard: str, folder: Path, name: str) -> Path:
    options, environment = EXAMPLE_RENDERS[standard]
    output = folder / name
    result = run_folivo(
        str(EXAMPLES / "monthly.docx"),
        str(output),
        "--recipes",
        str(EXAMPLES / "monthly_recipes.py"),
        "--pdf-standard",
        standard,
        "-q",
        *options,
        cwd=folder,
        env={**{k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}, **environment},
    )
    assert result.returncode == 0, result.stderr
    return output


@pytest.fixture(scope="module")
def example(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """The example report rendered once as each standard, each by a command of its own."""
    folder = tmp_path_factory.mktemp("example")
    return {standard: render_example(standard, folder, f"monthly-{standard}.pdf") for standard in EXAMPLE_RENDERS}


@pytest.mark.parametrize("standard", EXAMPLE_RENDERS)
def test_the_example_is_tagged_titled_and_in_its_language(example: dict[str, Path], standard: str) -> None:
    path = example[standard]
    assert pdfinfo(path)["Tagged"] == "yes"
    with pikepdf.open(path) as pdf:
        assert pdf.Root.MarkInfo.Marked
        found = Counter(roles(pdf))
        assert found["H1"] >= 3 and found["P"] > 0
        assert found["Table"] >= 3 and header_cells_in_tables(pdf) >= found["Table"]
        # Every chart of the example has alternative text: its recipe's, else its title and axes.
        texts = figure_texts(pdf)
        assert texts and all(text.strip() for text in texts)
        assert "Revenue by region. Y axis: €" in texts
        assert any(text.startswith("Share of revenue by region: North ") for text in texts)
        assert str(pdf.Root.Lang) == "en-US"
        assert str(pdf.docinfo.Title) == pdf.open_metadata()["dc:title"] == "Monthly report"
        assert pdf.Root.ViewerPreferences.DisplayDocTitle is True


@pytest.mark.parametrize(
    "standard, archive, accessible",
    [("tagged", (None, None), None), ("ua", (None, None), "1"), ("a2b", ("2", "B"), None)],
)
def test_each_standard_is_said_in_the_metadata_with_every_font_embedded(
    example: dict[str, Path], standard: str, archive: tuple[Optional[str], Optional[str]], accessible: Optional[str]
) -> None:
    with pikepdf.open(example[standard]) as pdf:
        xmp = pdf.open_metadata()
        assert (xmp.get("pdfaid:part"), xmp.get("pdfaid:conformance")) == archive
        assert xmp.get("pdfuaid:part") == accessible
        assert unembedded(pdf) == []
        # The metadata says what the document information says.
        assert xmp.get("pdf:Producer") == str(pdf.docinfo.Producer)


@pytest.mark.parametrize(
    "standard, moment", [("tagged", TEMPLATE_DATE), ("ua", datetime.fromtimestamp(EPOCH, timezone.utc))]
)
def test_dates_are_source_date_epoch_else_the_templates(
    example: dict[str, Path], standard: str, moment: datetime
) -> None:
    with pikepdf.open(example[standard]) as pdf:
        assert set(dates(pdf).values()) == {moment}


@pytest.mark.parametrize("standard", ["tagged", "a2b"])
def test_a_render_in_another_process_gives_the_same_bytes(
    example: dict[str, Path], standard: str, tmp_path: Path
) -> None:
    again = render_example(standard, tmp_path, example[standard].name)
    assert again.read_bytes() == example[standard].read_bytes()
    with pikepdf.open(again) as pdf:
        first, second = (bytes(half) for half in pdf.trailer.ID)
        assert first == second  # both halves from the content, none from LibreOffice's clock


# --- several formats from one run, each saying what the render gives ------------

# The example's recipes, each noting its run in a counter file.
COUNTED_RECIPES = f"""
import datetime
import runpy
from pathlib import Path

COUNTER = Path(__file__).with_name("runs.txt")
monthly = runpy.run_path({str(EXAMPLES / "monthly_recipes.py")!r})

def counted(name, recipe):
    def run(**keywords):
        with open(COUNTER, "a") as runs:
            runs.write(name + "\\n")
        return recipe(**keywords)
    return run

params = {{"client": str, "month": datetime.date(2024, 3, 1)}}
recipes = {{name: [counted(name, entry[0]), *entry[1:]] for name, entry in monthly["recipes"].items()}}
"""
META_OPTIONS = ("--meta", "title={client}: {month:%B %Y}", "--meta", "author=Acme Reporting", "--date", "{month}")


def render_described(folder: Path) -> Path:
    """The example as a Word document and a PDF/A-2b + UA from one command, --date winning over SOURCE_DATE_EPOCH."""
    folder.mkdir()
    (folder / "recipes.py").write_text(COUNTED_RECIPES)
    result = run_folivo(
        str(EXAMPLES / "monthly.docx"),
        "globex.docx",
        "--also",
        "pdf",
        "--recipes",
        "recipes.py",
        "--pdf-standard",
        "a2b-ua",
        "-P",
        "client=Globex",
        *META_OPTIONS,
        cwd=folder,
        env={**os.environ, "SOURCE_DATE_EPOCH": str(EPOCH)},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["globex.docx", "globex.pdf"]
    return folder


@pytest.fixture(scope="module")
def described(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    """The same render by two commands, each in a folder of its own."""
    folder = tmp_path_factory.mktemp("described")
    return render_described(folder / "first"), render_described(folder / "second")


def test_word_and_pdf_from_one_run_say_the_rows_title_and_the_given_date(described: tuple[Path, Path]) -> None:
    folder = described[0]
    # Each recipe ran once for each place the template asks for it (as check lists them), not once per format.
    listed = run_folivo("check", str(EXAMPLES / "monthly.docx"), "--recipes", "recipes.py", cwd=folder).stdout
    calls = Counter(re.findall(r": \w+_recipe\('(\w+)'\)$", listed, re.MULTILINE))
    assert calls and Counter((folder / "runs.txt").read_text().split()) == calls
    given = datetime(2024, 3, 1, tzinfo=timezone.utc)
    with pikepdf.open(folder / "globex.pdf") as pdf:
        xmp = pdf.open_metadata()
        assert str(pdf.docinfo.Title) == xmp["dc:title"] == "Globex: March 2024"
        assert str(pdf.docinfo.Author) == "Acme Reporting" and xmp["dc:creator"] == ["Acme Reporting"]
        assert set(dates(pdf).values()) == {given}
        assert unmet(pdf, STANDARDS["a2b-ua"]) is None
        # PDF/A's extension schema describes pdfuaid, which PDF/UA's claim puts in the XMP.
        packet = etree.fromstring(pdf.Root.Metadata.read_bytes())
        schema = "{http://www.aiim.org/pdfa/ns/schema#}"
        (described_schema,) = [
            found.getparent() for found in packet.iter(f"{schema}namespaceURI") if found.text == PDFUA_NAMESPACE
        ]
        assert described_schema.findtext(f"{schema}prefix") == "pdfuaid"
        names = [found.text for found in described_schema.iter("{http://www.aiim.org/pdfa/ns/property#}name")]
        assert "part" in names and xmp["pdfuaid:part"] == "1"
    properties = docx.Document(str(folder / "globex.docx")).core_properties
    assert (properties.title, properties.author) == ("Globex: March 2024", "Acme Reporting")
    assert properties.created.replace(tzinfo=timezone.utc) == given


def test_two_runs_with_one_source_date_epoch_give_the_same_bytes(described: tuple[Path, Path]) -> None:
    first, second = described
    for name in ("globex.docx", "globex.pdf"):
        assert (first / name).read_bytes() == (second / name).read_bytes(), name


# --- a template without title or language ----------------------------------------

PLAIN_RECIPES = """
import pandas as pd

recipes = {"regions": [lambda: pd.DataFrame({"region": ["North", "South"], "sales": [3, 4]}), {}]}
"""


@pytest.fixture(scope="module")
def plain(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A template with no Title property and no language, with a picture that has no description; its PDF in German."""
    import matplotlib.pyplot as plt
    import numpy as np

    folder = tmp_path_factory.mktemp("plain")
    (folder / "recipes.py").write_text(PLAIN_RECIPES)
    plt.imsave(folder / "logo.png", np.arange(64.0).reshape(8, 8))
    document = docx.Document()
    document.core_properties.title = ""
    language = document.styles.element.find(f"{W}docDefaults/{W}rPrDefault/{W}rPr/{W}lang")
    language.getparent().remove(language)
    document.add_paragraph("Prepared for the board")
    document.add_heading("Quarterly figures", 1)
    document.add_paragraph("{{p recipes.table_recipe('regions') }}")
    document.add_picture(str(folder / "logo.png"))
    document.save(str(folder / "plain.docx"))
    for output, options in (("plain.docx", ()), ("plain.pdf", ("--lang", "de-DE"))):
        result = run_folivo("plain.docx", f"out/{output}", "--recipes", "recipes.py", *options, cwd=folder)
        assert (result.returncode, result.stderr) == (0, "")
    return folder


def test_a_template_without_title_or_language_takes_its_first_heading_and_lang(plain: Path) -> None:
    with pikepdf.open(plain / "out/plain.pdf") as pdf:
        assert str(pdf.Root.Lang) == "de-DE"
        assert str(pdf.docinfo.Title) == pdf.open_metadata()["dc:title"] == "Quarterly figures"
        assert header_cells_in_tables(pdf) == 2
        assert figure_texts(pdf) == [""]  # a tagged PDF claims nothing, and may have it


def test_both_ways_to_libreoffice_give_the_same_tagged_pdf(
    plain: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Without a Python that imports uno, a LibreOffice of its own converts each document.
    monkeypatch.setattr(varn_folivo.pdf.converter, "uno_python", lambda program: None)
    with PdfConverter(options=PdfOptions("tagged", "de-DE")) as converter:
        assert not converter.updates_indexes
        alone = converter.convert(plain / "out/plain.docx", tmp_path / "plain.pdf")
    with pikepdf.open(alone) as one, pikepdf.open(plain / "out/plain.pdf") as other:
        for pdf in (one, other):
            assert pdf.Root.MarkInfo.Marked and pdf.Root.ViewerPreferences.DisplayDocTitle is True
        assert roles(one) == roles(other)
        assert (str(one.Root.Lang), str(one.docinfo.Title)) == (str(other.Root.Lang), str(other.docinfo.Title))
        assert dict(one.docinfo) == dict(other.docinfo)


def test_pdf_ua_is_refused_for_a_figure_without_alternative_text(plain: Path) -> None:
    result = run_folivo("plain.docx", "out/refused.pdf", "--recipes", "recipes.py", "--pdf-standard", "ua", cwd=plain)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: refused.pdf cannot be PDF/UA-1: a figure on page 1 has no alternative text"
    ]
    assert not (plain / "out/refused.pdf").exists()


def test_pdf_a_is_refused_for_a_font_whose_licence_forbids_embedding(tmp_path: Path) -> None:
    import matplotlib
    from fontTools.ttLib import TTFont

    # A copy of DejaVu Sans, renamed, whose licence bits say "restricted": not to be embedded.
    (tmp_path / "data/fonts").mkdir(parents=True)
    with TTFont(Path(matplotlib.get_data_path()) / "fonts/ttf/DejaVuSans.ttf") as font:
        font["OS/2"].fsType = 0x0002
        for record in font["name"].names:
            if record.nameID in (1, 4, 6, 16):
                record.string = "LockedSans" if record.nameID == 6 else "Locked Sans"
        font.save(tmp_path / "data/fonts/LockedSans.ttf")
    document = docx.Document()
    document.add_heading("Licences", 1)
    document.add_paragraph().add_run("Drawn in a font that may not be embedded.").font.name = "Locked Sans"
    document.save(str(tmp_path / "locked.docx"))
    (tmp_path / "recipes.py").write_text("recipes = {}\n")
    # fontconfig, for us and for LibreOffice, finds the font there.
    environment = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data"), XDG_CACHE_HOME=str(tmp_path / "cache"))
    result = run_folivo(
        "locked.docx", "locked.pdf", "--recipes", "recipes.py", "--pdf-standard", "a2b", cwd=tmp_path, env=environment
    )
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "varn_folivo: error: locked.pdf cannot be PDF/A-2b: font LockedSans may not be embedded: its licence restricts it"
    ]
    assert not (tmp_path / "locked.pdf").exists()


def test_a_batch_gives_each_pdf_the_standard_and_language(plain: Path) -> None:
    (plain / "rows.csv").write_text("client\nAcme\nGlobex\n")
    result = run_folivo(
        "batch",
        "plain.docx",
        "--recipes",
        "recipes.py",
        "--rows",
        "rows.csv",
        "--output",
        "batch/{client}.pdf",
        "--pdf-standard",
        "a2b",
        "--lang",
        "fr-FR",
        "-j",
        "1",
        "-q",
        cwd=plain,
    )
    assert result.returncode == 0, result.stderr
    for client in ("Acme", "Globex"):
        with pikepdf.open(plain / f"batch/{client}.pdf") as pdf:
            xmp = pdf.open_metadata()
            assert (xmp["pdfaid:part"], xmp["pdfaid:conformance"], str(pdf.Root.Lang)) == ("2", "B", "fr-FR")


# --- what a claim is checked against, without LibreOffice ------------------------------


def claiming(
    archive: bool, accessible: bool, standard_font: bool, alt: Optional[str], extension: bool = True
) -> pikepdf.Pdf:
    """A one-page tagged PDF with one font and one figure, whose XMP claims what it is asked to
    (a PDF/A's describing pdfuaid in an extension schema unless `extension` is False)."""
    pdf = pikepdf.new()
    pdf.add_blank_page()
    page = pdf.pages[0]
    font = pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.TrueType, BaseFont=pikepdf.Name.Helvetica)
    if not standard_font:
        font.FontDescriptor = pikepdf.Dictionary(
            Type=pikepdf.Name.FontDescriptor, FontName=pikepdf.Name.Helvetica, FontFile2=pdf.make_stream(b"glyphs")
        )
    page.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=pdf.make_indirect(font)))
    figure = pikepdf.Dictionary(Type=pikepdf.Name.StructElem, S=pikepdf.Name.Figure, Pg=page.obj)
    if alt is not None:
        figure.Alt = pikepdf.String(alt)
    pdf.Root.StructTreeRoot = pdf.make_indirect(
        pikepdf.Dictionary(Type=pikepdf.Name.StructTreeRoot, K=pikepdf.Array([pdf.make_indirect(figure)]))
    )
    pdf.Root.Lang = pikepdf.String("en")
    with pdf.open_metadata(set_pikepdf_as_editor=False) as xmp:
        if archive:
            xmp["pdfaid:part"], xmp["pdfaid:conformance"] = "2", "B"
        if accessible:
            xmp["pdfuaid:part"] = "1"
    if archive and extension:
        pdf.Root.Metadata.write(described_xmp(pdf.Root.Metadata.read_bytes()))
    return pdf


@pytest.mark.parametrize(
    "standard, archive, accessible, standard_font, alt, reason",
    [
        ("a2b", True, False, False, None, None),
        ("a2b", True, False, True, "Sales", "font Helvetica is not embedded"),
        ("a2b", False, False, False, "Sales", "its metadata does not say PDF/A-2b"),
        ("a2b-ua", True, True, False, "Sales", None),
        ("a2b-ua", True, True, False, " ", "a figure on page 1 has no alternative text"),
        ("ua", False, True, True, "Sales", None),
        ("ua", False, False, False, "Sales", "its metadata does not say PDF/UA-1"),
        ("tagged", False, False, True, None, None),
    ],
)
def test_a_claim_is_checked_against_the_pdf(
    standard: str, archive: bool, accessible: bool, standard_font: bool, alt: Optional[str], reason: Optional[str]
) -> None:
    written = io.BytesIO()
    claiming(archive, accessible, standard_font, alt).save(written)
    written.seek(0)
    with pikepdf.open(written) as pdf:
        assert unmet(pdf, STANDARDS[standard]) == reason


def test_a_pdf_a_whose_xmp_leaves_pdfuaid_undescribed_is_refused() -> None:
    written = io.BytesIO()
    claiming(True, True, False, "Sales", extension=False).save(written)
    written.seek(0)
    with pikepdf.open(written) as pdf:
        assert unmet(pdf, STANDARDS["a2b-ua"]) == (
            "its metadata gives pdfuaid:part, outside PDF/A's schemas, without an extension schema describing it"
        )


@pytest.mark.parametrize(
    "options, message",
    [
        ({"pdf_standard": "a1z"}, "unknown PDF standard 'a1z': choose one of tagged, ua, a2b, a3b, a2b-ua, a3b-ua"),
        ({"lang": "en GB"}, "the document language must be a language tag such as en-GB, not 'en GB'"),
    ],
)
def test_a_bad_standard_or_language_is_refused_before_any_recipe_runs(
    tmp_path: Path, options: dict[str, str], message: str
) -> None:
    ran = []
    template = tmp_path / "t.docx"
    document = docx.Document()
    document.add_paragraph("{{ recipes.text_recipe('note') }}")
    document.save(str(template))
    recipes = {"note": [lambda: ran.append(1) or "note", {}]}
    with pytest.raises(RenderError) as refused:
        varn_folivo.render(template, tmp_path / "t.pdf", recipes, **options)  # type: ignore[arg-type]
    assert str(refused.value) == message
    assert ran == [] and sorted(path.name for path in tmp_path.iterdir()) == ["t.docx"]
