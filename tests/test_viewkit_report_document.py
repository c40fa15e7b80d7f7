"""The Word report built from an explanation text: layout, body-line kinds, styled
runs and links, images. Every document is reopened with python-docx."""

from __future__ import annotations

import base64
import inspect
import io

import docx
import pytest
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.oxml.ns import qn
from docx.shared import Inches, Pt, RGBColor
from PIL import Image

from support.payloads import solid_png_b64 as png_b64, solid_png_bytes as png_bytes
from tulvek import viewkit
from tulvek.viewkit import (
    MD_LINK_PATTERN_EXTRACT,
    add_hyperlink,
    add_styled_text,
    create_doc_with_style,
    set_paragraph_format,
)

FONT = "Malgun Gothic"
IMAGE_ERROR = "이미지 추가 중 오류: "


def reopen(stream):
    assert stream.tell() == 0
    return docx.Document(stream)


def east_asian_font(run):
    return run._element.rPr.rFonts.get(qn("w:eastAsia"))


def inner(paragraph):
    """Runs and links of a paragraph, in document order, as (kind, text, bold)."""
    items = []
    for item in paragraph.iter_inner_content():
        if isinstance(item, docx.text.hyperlink.Hyperlink):
            items.append(("link", item.text, item.address))
        else:
            items.append(("run", item.text, item.bold))
    return items


# ----------------------------------------------------------------- layout

@pytest.mark.parametrize(
    "title, heading",
    [
        pytest.param(None, "💡 Summary", id="first-line"),
        pytest.param("Report", "💡 Report", id="given"),
        pytest.param("", "💡 ", id="empty-title"),
    ],
)
def test_title_divider_and_body(title, heading):
    doc = reopen(create_doc_with_style("  Summary\nDetails  \n", title=title))
    paragraphs = doc.paragraphs
    assert [p.text for p in paragraphs] == [heading, "", "Summary", "Details"]

    head = paragraphs[0]
    assert head.style.name == "Heading 1" and head.alignment == WD_ALIGN_PARAGRAPH.CENTER
    assert head.paragraph_format.line_spacing == pytest.approx(1.1)
    assert head.paragraph_format.space_before == Pt(0) and head.paragraph_format.space_after == Pt(6)
    (run,) = head.runs
    assert run.font.name == FONT and east_asian_font(run) == FONT
    assert run.font.size == Pt(14) and run.font.color.rgb == RGBColor(0x2C, 0x3E, 0x50)
    assert run.bold is None  # the heading style decides

    border = paragraphs[1]._p.pPr.find(qn("w:pBdr"))
    (bottom,) = list(border)
    assert bottom.tag == qn("w:bottom")
    assert [(k.split("}")[1], v) for k, v in bottom.attrib.items()] == [
        ("val", "single"), ("sz", "12"), ("space", "1"), ("color", "D3D3D3")]
    assert paragraphs[1].runs == [] and paragraphs[1]._p.pPr[-1] is border

    for body in paragraphs[2:]:
        assert body.style.name == "Normal" and body.alignment == WD_ALIGN_PARAGRAPH.JUSTIFY
        assert body.paragraph_format.line_spacing == 1
        assert body.paragraph_format.space_after == Pt(6)
        (body_run,) = body.runs
        assert body_run.font.size == Pt(9) and body_run.bold is False
        assert body_run.font.name == FONT and east_asian_font(body_run) == FONT


def test_first_line_keeps_its_marks_in_the_title_and_is_repeated_as_body():
    doc = reopen(create_doc_with_style("## Results\nmore"))
    title, _, first, second = doc.paragraphs
    assert title.text == "💡 ## Results"
    assert first.style.name == "Heading 2" and first.text == "Results"
    assert first.runs[0].bold is False and first.runs[0].font.size == Pt(11)
    assert second.text == "more"


def test_blank_lines_make_no_paragraphs():
    doc = reopen(create_doc_with_style("a\n\n   \n\t\nb", title="T"))
    assert [p.text for p in doc.paragraphs] == ["💡 T", "", "a", "b"]
    only_blank = reopen(create_doc_with_style(" \n  \n"))
    assert [p.text for p in only_blank.paragraphs] == ["💡 ", ""]


@pytest.mark.parametrize(
    "line, style, text, size, alignment",
    [
        pytest.param("## Results", "Heading 2", "Results", 11, "LEFT", id="heading"),
        pytest.param("########## Deep", "Heading 9", "Deep", 11, "LEFT", id="heading-capped-at-9"),
        pytest.param("# Top #1", "Heading 2", "Top 1", 11, "LEFT", id="every-hash-counts"),
        pytest.param(">> note", "Quote", "note", 9, "LEFT", id="quote"),
        pytest.param("> > note", "Quote", "> note", 9, "LEFT", id="quote-leading-run-only"),
        pytest.param(">", "Quote", "", 9, "LEFT", id="empty-quote"),
        pytest.param("- item", "Normal", "- item", 9, "JUSTIFY", id="bullet-stays-text"),
        pytest.param("1. step", "Normal", "1. step", 9, "JUSTIFY", id="numbered-stays-text"),
        pytest.param("| a | b |", "Normal", "| a | b |", 9, "JUSTIFY", id="table-row-stays-text"),
    ],
)
def test_body_line_kinds(line, style, text, size, alignment):
    doc = reopen(create_doc_with_style("   " + line + "  ", title="T"))
    paragraph = doc.paragraphs[2]
    assert paragraph.style.name == style and paragraph.text == text
    assert paragraph.alignment == getattr(WD_ALIGN_PARAGRAPH, alignment)
    assert paragraph.paragraph_format.space_before == Pt(0)
    for run in paragraph.runs:
        assert run.font.size == Pt(size) and run.bold is False


# ----------------------------------------------------------------- runs and links

@pytest.mark.parametrize(
    "text, expected",
    [
        pytest.param(
            "see **this** and [docs](https://example.org/docs?q=1)",
            [("run", "see ", False), ("run", "this", True), ("run", " and ", False),
             ("link", "docs", "https://example.org/docs?q=1")],
            id="bold-and-link"),
        pytest.param(
            "**bold [a](http://x.org/a)**",
            [("run", "bold ", True), ("link", "a", "http://x.org/a")],
            id="link-inside-bold-is-not-bold"),
        pytest.param("a ** b", [("run", "a ** b", False)], id="lone-marker-is-text"),
        pytest.param("[ftp](ftp://x.org) and [js](javascript:alert(1))",
                     [("run", "[ftp](ftp://x.org) and [js](javascript:alert(1))", False)],
                     id="other-schemes-stay-text"),
        pytest.param("[a](https://a.io)[b](https://b.io) end",
                     [("link", "a", "https://a.io"), ("link", "b", "https://b.io"), ("run", " end", False)],
                     id="adjacent-links"),
        pytest.param("**x****y**", [("run", "x", True), ("run", "y", True)], id="adjacent-bold"),
        pytest.param("", [], id="empty"),
    ],
)
def test_styled_text(text, expected):
    doc = docx.Document()
    paragraph = doc.add_paragraph()
    assert add_styled_text(paragraph, text, "Arial", font_size=10) is None
    assert inner(paragraph) == expected
    for run in paragraph.runs:
        assert run.font.name == "Arial" and east_asian_font(run) == "Arial"
        assert run.font.size == Pt(10)


def test_hyperlink_element():
    doc = docx.Document()
    paragraph = doc.add_paragraph("before ")
    add_hyperlink(paragraph, "https://example.org/x", "label & <more>", "Batang", font_size=30)
    link = paragraph._p[-1]
    assert link.tag == qn("w:hyperlink")
    relationship = paragraph.part.rels[link.get(qn("r:id"))]
    assert relationship.is_external and relationship.target_ref == "https://example.org/x"
    assert relationship.reltype.endswith("/hyperlink")
    (run,) = list(link)
    properties, text = list(run)
    assert [child.tag for child in properties] == [qn("w:color"), qn("w:u"), qn("w:rFonts")]
    assert properties[0].get(qn("w:val")) == "0000FF" and properties[1].get(qn("w:val")) == "single"
    assert dict(properties[2].attrib) == {qn("w:eastAsia"): "Batang"}  # no size, no Latin font
    assert text.tag == qn("w:t") and text.text == "label & <more>"
    saved = io.BytesIO()
    doc.save(saved)
    reopened = docx.Document(saved).paragraphs[0]
    assert inner(reopened) == [("run", "before ", None), ("link", "label & <more>", "https://example.org/x")]


@pytest.mark.parametrize(
    "align, expected",
    [("justify", "JUSTIFY"), ("center", "CENTER"), ("right", "RIGHT"), ("left", "LEFT"),
     ("middle", "LEFT"), (None, "LEFT")],
)
def test_set_paragraph_format(align, expected):
    paragraph = docx.Document().add_paragraph("x")
    set_paragraph_format(paragraph, line_spacing=1.5, space_before=3, space_after=4.5, align=align)
    fmt = paragraph.paragraph_format
    assert fmt.line_spacing == 1.5 and fmt.space_before == Pt(3) and fmt.space_after == Pt(4.5)
    assert paragraph.alignment == getattr(WD_ALIGN_PARAGRAPH, expected)


def test_companion_defaults_and_link_pattern():
    assert MD_LINK_PATTERN_EXTRACT == r"\[(?P<label>[^\]]+)\]\((?P<url>https?://[^)]+)\)"
    assert str(inspect.signature(set_paragraph_format)) == (
        "(paragraph, line_spacing=1, space_before=0, space_after=6, align='justify')")
    assert str(inspect.signature(create_doc_with_style)) == "(ai_text, img_base64=None, title=None)"
    paragraph = docx.Document().add_paragraph()
    set_paragraph_format(paragraph)
    assert paragraph.alignment == WD_ALIGN_PARAGRAPH.JUSTIFY
    assert paragraph.paragraph_format.space_after == Pt(6)


# ----------------------------------------------------------------- images

def picture_paragraphs(doc):
    return [p for p in doc.paragraphs if p._p.xpath(".//pic:pic")]


def test_one_image_as_data_url_or_bare_text_gives_the_same_picture(capsys):
    bare = png_b64(80, 20)
    docs = [reopen(create_doc_with_style("Body", img_base64=img, title="T"))
            for img in (bare, "data:image/png;base64," + bare)]
    for doc in docs:
        texts = [p.text for p in doc.paragraphs]
        assert texts == ["💡 T", "", "", "[Analysis Visualization Results]...", "", "Body"]
        (shape,) = doc.inline_shapes
        assert shape.width == Inches(5.5) and shape.height == Inches(5.5) * 20 // 80
        (picture,) = picture_paragraphs(doc)
        assert picture.alignment == WD_ALIGN_PARAGRAPH.CENTER
        caption = doc.paragraphs[3]
        assert caption.alignment == WD_ALIGN_PARAGRAPH.CENTER
        assert caption.paragraph_format.line_spacing == pytest.approx(1.1)
        assert caption.paragraph_format.space_after == Pt(8)
        template_run, dots = caption.runs
        assert template_run.font.size is None and dots.text == "..." and dots.font.size == Pt(9)
        assert dots.bold is False
    blobs = [doc.part.related_parts[doc.inline_shapes[0]._inline.graphic.graphicData.pic.blipFill.blip.embed].blob
             for doc in docs]
    assert blobs[0] == blobs[1] == png_bytes(80, 20)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("empty", [None, "", [], {}, ()], ids=repr)
def test_no_image_means_no_picture_caption_or_spacer(empty, capsys):
    doc = reopen(create_doc_with_style("Body", img_base64=empty, title="T"))
    assert [p.text for p in doc.paragraphs] == ["💡 T", "", "Body"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("several", [
    pytest.param([png_b64(30, 20), png_b64(50, 10, (0, 0, 255))], id="list"),
    pytest.param({"a": png_b64(30, 20), "b": png_b64(50, 10, (0, 0, 255))}, id="dict"),
])
def test_several_images_become_one_grid_picture(several):
    doc = reopen(create_doc_with_style("Body", img_base64=several, title="T"))
    (shape,) = doc.inline_shapes
    assert shape.width == Inches(5.5)
    blob = doc.part.related_parts[shape._inline.graphic.graphicData.pic.blipFill.blip.embed].blob
    grid = Image.open(io.BytesIO(blob))
    assert grid.width > 80 and "[Analysis Visualization Results]..." in [p.text for p in doc.paragraphs]


def test_grid_helpers_are_looked_up_at_call_time_with_their_arguments(monkeypatch):
    calls = []
    merged = png_b64(90, 30)

    def ncols(imgs, **kwargs):
        calls.append(("ncols", imgs, kwargs))
        return 3

    def grid(imgs, **kwargs):
        calls.append(("grid", imgs, kwargs))
        return merged

    monkeypatch.setattr(viewkit, "auto_ncols_from_imgs", ncols)
    monkeypatch.setattr(viewkit, "merge_base64_pngs_grid_nostretch", grid)
    images = [png_b64(), png_b64()]
    doc = reopen(create_doc_with_style("Body", img_base64=images))
    assert calls == [("ncols", images, {"verbose": True}),
                     ("grid", images, {"ncols": 3, "pad": 10, "verbose": True})]
    (shape,) = doc.inline_shapes
    assert shape.height == Inches(5.5) * 30 // 90


def test_tuple_of_images_gives_no_picture_and_reports(capsys):
    doc = reopen(create_doc_with_style("Body", img_base64=(png_b64(), png_b64()), title="T"))
    assert len(doc.inline_shapes) == 0
    assert [p.text for p in doc.paragraphs] == ["💡 T", "", "Body"]
    assert capsys.readouterr().out.startswith(IMAGE_ERROR)


def test_list_without_any_image_raises():
    with pytest.raises(ValueError, match="No valid images"):
        create_doc_with_style("Body", img_base64=["not an image", 3])


@pytest.mark.parametrize(
    "bad, left_behind",
    [
        pytest.param("abc", [], id="incomplete-base64"),
        # python-docx adds the picture's paragraph before it reads the image; it stays.
        pytest.param(base64.b64encode(b"plain text, no image").decode(), [""], id="not-an-image"),
        pytest.param(7, [], id="not-text"),
    ],
)
def test_unreadable_image_is_reported_and_the_document_finished(bad, left_behind, capsys):
    doc = reopen(create_doc_with_style("# Head\nBody **b**", img_base64=bad, title="T"))
    assert len(doc.inline_shapes) == 0
    assert [p.text for p in doc.paragraphs] == ["💡 T", "", *left_behind, "Head", "Body b"]
    out = capsys.readouterr().out
    assert out.startswith(IMAGE_ERROR) and out.count("\n") == 1


# ----------------------------------------------------------------- errors and text

@pytest.mark.parametrize("title, got", [(3, "int"), (b"T", "bytes"), (type("S", (str,), {})("x"), "S")])
def test_title_must_be_text(title, got):
    with pytest.raises(TypeError, match=rf"Argument 'title' has incorrect type \(expected str, got {got}\)"):
        create_doc_with_style("x", title=title)


def test_text_without_string_operations_raises():
    with pytest.raises(AttributeError):
        create_doc_with_style(None)
    with pytest.raises(AttributeError):
        create_doc_with_style(None, title="T")


def test_raw_text_is_kept_korean_and_markup_included():
    text = "세포 비율 <b>&amp;</b> 'q' \"x\"\n> 인용 <script>"
    doc = reopen(create_doc_with_style(text))
    assert [p.text for p in doc.paragraphs] == [
        "💡 세포 비율 <b>&amp;</b> 'q' \"x\"", "", "세포 비율 <b>&amp;</b> 'q' \"x\"", "인용 <script>"]


@pytest.mark.parametrize("bad", ["\x0b", "\x00", "\x1b", "\x08", "\ud800", "\uffff"],
                         ids=["vertical-tab", "nul", "escape", "backspace", "lone-surrogate", "uffff"])
def test_characters_xml_cannot_hold_are_replaced_everywhere_else_text_is_kept(bad):
    # One such character in a model answer used to fail the whole document.
    text = (f"Intro{bad}line\n# Head{bad}ing\n> quo{bad}te\n"
            f"**bold{bad}** and [li{bad}nk](https://example.org/a{bad}b) \t end")
    doc = reopen(create_doc_with_style(text, title=f"Q{bad}?"))
    assert [p.text for p in doc.paragraphs] == [
        "💡 Q\ufffd?", "", "Intro\ufffdline", "Head\ufffding", "quo\ufffdte",
        "bold\ufffd and li\ufffdnk \t end"]
    link = [item for item in inner(doc.paragraphs[-1]) if item[0] == "link"]
    assert link == [("link", "li\ufffdnk", "https://example.org/a\ufffdb")]


def test_companions_clean_text_given_directly():
    doc = docx.Document()
    paragraph = doc.add_paragraph()
    add_styled_text(paragraph, "a\x0cb", "Font\x01", 10)
    add_hyperlink(paragraph, "https://x.org/\x02", "c\x03", "Font\x01")
    stream = io.BytesIO()
    doc.save(stream)
    stream.seek(0)
    reopened = reopen(stream).paragraphs[0]
    assert inner(reopened) == [("run", "a\ufffdb", False), ("link", "c\ufffd", "https://x.org/\ufffd")]
    assert reopened.runs[0].font.name == "Font\ufffd" and east_asian_font(reopened.runs[0]) == "Font\ufffd"
