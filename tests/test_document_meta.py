"""Each document's own metadata: --meta and --date over the template's, in Word's properties and a page's
head; the XMP extension schema a PDF/A needs for pdfuaid (the PDFs themselves: test_pdf_archival)."""

from __future__ import annotations

import datetime
from pathlib import Path

import docx
import lxml.html
import pytest

import varn_folivo
from varn_folivo.metadata import DocumentMeta, MetaError, MetaPatterns
from varn_folivo.pdf.schemas import described, undescribed
from varn_folivo.word.xml import W

from helpers import run_folivo

UTC = datetime.timezone.utc
PARAMS = {"client": "Globex", "month": datetime.date(2024, 3, 1), "n": 3}


def test_patterns_are_filled_from_the_parameters() -> None:
    patterns = MetaPatterns.parse(
        ["title={client}: {month:%B %Y}", "author=Acme Reporting", "keywords=sales, {client}", "lang=de-CH"],
        date="{month}",
    )
    patterns.check(list(PARAMS))
    assert patterns.for_params(PARAMS) == DocumentMeta(
        title="Globex: March 2024",
        author="Acme Reporting",
        keywords="sales, Globex",
        lang="de-CH",
        date=datetime.datetime(2024, 3, 1, tzinfo=UTC),
    )


@pytest.mark.parametrize(
    "meta, date, said",
    [
        (["colour=red"], None, "--meta colour=...: 'colour' is no document property: use one of title, author,"),
        (["title"], None, "--meta 'title': write KEY=VALUE"),
        (["title={clint}"], None, "--meta '{clint}': {clint} names no parameter (did you mean client?)"),
        (["title={client.__class__}"], None, "{client.__class__} must name a parameter, as {client} does"),
        (["title={client[0]}"], None, "{client[0]} must name a parameter"),
        (["title={n:%Y}"], None, "parameter 'n' (3) cannot be written as {n:%Y}"),
        ([], "{client}", "--date '{client}': 'Globex' is no date: give a date such as 2024-03-31"),
        ([], "31.03.2024", "--date '31.03.2024': '31.03.2024' is no date"),
        (["lang=not a tag"], None, "the document language must be a language tag such as en-GB"),
    ],
)
def test_a_pattern_that_cannot_describe_a_document_is_refused(meta: list[str], date: str, said: str) -> None:
    with pytest.raises(MetaError) as refused:
        patterns = MetaPatterns.parse(meta, date)
        patterns.check(list(PARAMS))
        patterns.for_params(PARAMS)
    assert said in str(refused.value)


@pytest.mark.parametrize(
    "given, expected",
    [
        ("2024-03-31", datetime.datetime(2024, 3, 31, tzinfo=UTC)),
        ("2024-03-31T18:00:00+01:00", datetime.datetime(2024, 3, 31, 17, tzinfo=UTC)),
        ("2024-03-31T18:00:00Z", datetime.datetime(2024, 3, 31, 18, tzinfo=UTC)),
        (datetime.date(2024, 3, 31), datetime.datetime(2024, 3, 31, tzinfo=UTC)),
    ],
)
def test_a_date_is_a_moment_in_utc(given: object, expected: datetime.datetime) -> None:
    assert DocumentMeta.of({}, given).date == expected  # type: ignore[arg-type]


@pytest.fixture
def word_template(tmp_path: Path) -> Path:
    document = docx.Document()
    document.core_properties.author = "python-docx"
    document.core_properties.title = "Template title"
    document.core_properties.created = datetime.datetime(2013, 12, 23, 23, 15)
    document.add_paragraph("Report for {{ params.client }}")
    document.save(str(tmp_path / "t.docx"))
    return tmp_path / "t.docx"


def test_word_core_properties_say_what_the_render_gives(word_template: Path) -> None:
    done = run_folivo(
        "t.docx",
        "out.docx",
        "--recipes",
        "recipes.py",
        "--meta",
        "title=Report: {client}",
        "--meta",
        "author=Acme & Co",
        "--meta",
        "subject=Monthly sales",
        "--meta",
        "keywords=sales, Globex",
        "--meta",
        "lang=de-CH",
        "--date",
        "{month}",
        "-P",
        "client=Globex",
        cwd=_with_recipes(word_template.parent),
    )
    assert done.returncode == 0, done.stderr
    written = docx.Document(str(word_template.parent / "out.docx"))
    properties = written.core_properties
    assert (properties.title, properties.author, properties.subject, properties.keywords, properties.language) == (
        "Report: Globex",
        "Acme & Co",
        "Monthly sales",
        "sales, Globex",
        "de-CH",
    )
    assert naive(properties.created) == naive(properties.modified) == datetime.datetime(2024, 3, 1)
    language = written.styles.element.find(f"{W}docDefaults/{W}rPrDefault/{W}rPr/{W}lang")
    assert language.get(f"{W}val") == "de-CH"


def naive(moment: datetime.datetime) -> datetime.datetime:
    """A core property's moment in UTC, as python-docx reads it (with or without its zone)."""
    return moment.astimezone(UTC).replace(tzinfo=None) if moment.tzinfo else moment


def _with_recipes(folder: Path) -> Path:
    (folder / "recipes.py").write_text(
        "import datetime\nparams = {'client': str, 'month': datetime.date(2024, 3, 1)}\nrecipes = {}\n"
    )
    return folder


@pytest.mark.parametrize(
    "date, epoch, expected",
    [
        (None, None, datetime.datetime(2013, 12, 23, 23, 15)),  # the template's own
        (None, "1700000000", datetime.datetime(2023, 11, 14, 22, 13, 20)),
        ("2024-03-31", "1700000000", datetime.datetime(2024, 3, 31)),  # --date over SOURCE_DATE_EPOCH
    ],
)
def test_the_date_is_given_over_source_date_epoch_over_the_templates(
    word_template: Path, monkeypatch: pytest.MonkeyPatch, date: str, epoch: str, expected: datetime.datetime
) -> None:
    if epoch is None:
        monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    else:
        monkeypatch.setenv("SOURCE_DATE_EPOCH", epoch)
    output = word_template.with_name("dated.docx")
    varn_folivo.render(word_template, output, {}, params={"client": "A"}, date=date)
    properties = docx.Document(str(output)).core_properties
    assert naive(properties.created) == naive(properties.modified) == expected
    # What no option gives stays as the template has it.
    assert (properties.author, properties.title) == ("python-docx", "Template title")


def test_a_page_says_it_in_its_head_not_in_its_text(tmp_path: Path) -> None:
    (tmp_path / "t.md.j2").write_text("# Heading\n\nText.\n")
    meta = {"title": 'Q1 "East" <script>x</script>', "author": "Acme & Co", "subject": "Sales", "keywords": "a, b"}
    page = varn_folivo.render(
        tmp_path / "t.md.j2", tmp_path / "t.html", {}, meta={**meta, "lang": "fr-CH"}, date="2024-03-31"
    )
    root = lxml.html.fromstring(page.read_bytes())
    head = {element.get("name"): element.get("content") for element in root.iter("meta") if element.get("name")}
    assert root.findtext(".//title") == meta["title"]
    assert (head["author"], head["description"], head["keywords"], head["dcterms.date"]) == (
        "Acme & Co",
        "Sales",
        "a, b",
        "2024-03-31",
    )
    assert root.get("lang") == "fr-CH"
    assert not list(root.iter("script"))
    # The page shows what its template writes: the title is no heading of it.
    assert [heading.text_content() for heading in root.iter("h1")] == ["Heading"]


# What LibreOffice writes for PDF/A-2b with PDF/UA: pdfuaid among PDF/A's own schemas, undescribed.
XMP = b"""<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description xmlns:pdfaid="http://www.aiim.org/pdfa/ns/id/" rdf:about=""><pdfaid:part>2</pdfaid:part>
<pdfaid:conformance>B</pdfaid:conformance></rdf:Description>
<rdf:Description xmlns:pdfuaid="http://www.aiim.org/pdfua/ns/id/" rdf:about=""><pdfuaid:part>1</pdfuaid:part></rdf:Description>
<rdf:Description xmlns:dc="http://purl.org/dc/elements/1.1/" rdf:about=""><dc:format>application/pdf</dc:format></rdf:Description>
</rdf:RDF></x:xmpmeta>
<?xpacket end="w"?>"""


def test_pdfuaid_is_described_by_an_extension_schema() -> None:
    assert undescribed(XMP) == ["pdfuaid:part"]
    finished = described(XMP)
    assert undescribed(finished) == []
    assert finished.startswith(b"<?xpacket begin") and finished.rstrip().endswith(b'<?xpacket end="w"?>')
    assert described(finished) == finished  # described once
    foreign = XMP.replace(b"<dc:format>", b'<x2:note xmlns:x2="urn:example:">n</x2:note><dc:format>')
    assert undescribed(described(foreign)) == ["urn:example::note"]
