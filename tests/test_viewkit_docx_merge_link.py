"""Merging Word documents held in memory, and the notebook download link."""

from __future__ import annotations

import base64
import html.parser
import io
import os
import tempfile

import docx
import pytest
from docx.oxml.ns import qn

from support.payloads import solid_png_b64 as png_b64
from tulvek.viewkit import creat_download_link, create_doc_with_style, merge_docx_buffers_docxcompose

LINK_HEAD = ('<a href="data:application/vnd.openxmlformats-officedocument.wordprocessingml.document;'
             "base64,")


class TempFolder:
    def __init__(self, path):
        self.path, self.opened = path, []

    def leftovers(self):
        return os.listdir(self.path)


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """A private temporary folder, and a record of every temporary file opened."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    record = TempFolder(folder)
    real = tempfile.NamedTemporaryFile

    def spy(*args, **kwargs):
        handle = real(*args, **kwargs)
        record.opened.append(handle.name)
        return handle

    monkeypatch.setattr(tempfile, "NamedTemporaryFile", spy)
    return record


def word(*lines):
    document = docx.Document()
    for line in lines:
        document.add_paragraph(line)
    stream = io.BytesIO()
    document.save(stream)
    stream.seek(0)
    return stream


def texts(document):
    return [p.text for p in document.paragraphs if p.text]


def page_breaks(document):
    return document.element.body.xpath('.//w:br[@w:type="page"]')


def reopen(stream):
    assert stream.tell() == 0
    return docx.Document(stream)


# ----------------------------------------------------------------- merge

@pytest.mark.parametrize("empty", [None, [], ()], ids=repr)
def test_nothing_to_merge_gives_a_blank_document(empty, temp_dir):
    merged = reopen(merge_docx_buffers_docxcompose(empty))
    assert texts(merged) == []
    assert temp_dir.opened == [] and temp_dir.leftovers() == []


@pytest.mark.parametrize(
    "flag, breaks",
    [
        pytest.param(True, 2, id="default-true"),
        pytest.param("yes", 2, id="truthy-text"),
        pytest.param(1, 2, id="one"),
        pytest.param(False, 0, id="false"),
        pytest.param(0, 0, id="zero"),
    ],
)
def test_documents_are_joined_in_order(flag, breaks, temp_dir):
    parts = [word("first", "one"), word("second"), word("third")]
    merged = reopen(merge_docx_buffers_docxcompose(parts, add_page_break=flag))
    assert texts(merged) == ["first", "one", "second", "third"]
    assert len(page_breaks(merged)) == breaks
    if breaks:
        # Each break stands right before the first paragraph of the next document.
        body = [p for p in merged.paragraphs]
        for br, starts in zip(page_breaks(merged), ["second", "third"]):
            paragraph = br.getparent().getparent()
            index = [p._p for p in body].index(paragraph)
            assert body[index + 1].text == starts
    assert len(temp_dir.opened) == 3 and temp_dir.leftovers() == []
    assert all(os.path.dirname(path) == str(temp_dir.path) and path.endswith(".docx")
               for path in temp_dir.opened)


def test_single_document_and_the_same_stream_twice(temp_dir):
    only = word("alone")
    single = reopen(merge_docx_buffers_docxcompose([only]))
    assert texts(single) == ["alone"] and page_breaks(single) == []
    twice = reopen(merge_docx_buffers_docxcompose((only, only)))
    assert texts(twice) == ["alone", "alone"] and len(page_breaks(twice)) == 1


def test_inputs_keep_their_positions_and_any_iterable_works(temp_dir):
    first, second = word("a"), word("b")
    first.seek(5)
    second.read()
    end = second.tell()
    merged = merge_docx_buffers_docxcompose(iter([first, second]))
    assert first.tell() == 5 and second.tell() == end
    assert texts(reopen(merged)) == ["a", "b"]


def test_reports_with_pictures_and_links_survive_the_merge(temp_dir):
    sections = [create_doc_with_style(f"Text {i} [site](https://example.org/{i})",
                                      img_base64=png_b64(30 + i, 20), title=f"Section {i}")
                for i in (1, 2)]
    merged = reopen(merge_docx_buffers_docxcompose(sections))
    assert [t for t in texts(merged) if t.startswith(("💡", "Text"))] == [
        "💡 Section 1", "Text 1 site", "💡 Section 2", "Text 2 site"]
    assert len(merged.inline_shapes) == 2
    links = merged.element.body.xpath(".//w:hyperlink")
    targets = [merged.part.rels[link.get(qn("r:id"))].target_ref for link in links]
    assert targets == ["https://example.org/1", "https://example.org/2"]


@pytest.mark.parametrize(
    "buffers, error",
    [
        pytest.param(lambda: [word("ok"), io.BytesIO(b"not a word file")], Exception, id="not-docx"),
        pytest.param(lambda: [word("ok"), b"raw bytes"], AttributeError, id="no-getvalue"),
        pytest.param(lambda: iter([]), IndexError, id="exhausted-iterator"),
    ],
)
def test_failures_propagate_and_leave_no_temporary_file(buffers, error, temp_dir):
    with pytest.raises(error):
        merge_docx_buffers_docxcompose(buffers())
    assert temp_dir.leftovers() == []
    assert len(temp_dir.opened) == (0 if error is IndexError else 1 if error is AttributeError else 2)


# ----------------------------------------------------------------- link

class Anchors(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.text = [], ""

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text += data


def parsed(link):
    parser = Anchors()
    parser.feed(link)
    parser.close()
    return parser


def test_link_layout_and_buffer_left_at_its_end():
    buffer = io.BytesIO(b"\x00\xffdocument bytes?>")
    link = creat_download_link(buffer, "report.docx")
    assert link == (LINK_HEAD + base64.b64encode(b"\x00\xffdocument bytes?>").decode()
                    + '"              download="report.docx">📂 Click here to download the report</a>')
    assert buffer.tell() == len(buffer.getvalue())
    again = creat_download_link(buffer, "report.docx", doc_name="table")
    assert again.startswith(LINK_HEAD + '"') and again.endswith("download the table</a>")


def test_link_carries_a_real_document():
    stream = create_doc_with_style("Body", title="T")
    anchor = parsed(creat_download_link(stream, "r.docx")).tags[0][1]
    payload = anchor["href"].split(",", 1)[1]
    assert texts(docx.Document(io.BytesIO(base64.b64decode(payload, validate=True)))) == ["💡 T", "Body"]


@pytest.mark.parametrize(
    "filename, offered",
    [
        pytest.param("세포 비율은 어떻게 달라?.docx", "세포 비율은 어떻게 달라?.docx", id="korean-question-verbatim"),
        pytest.param('a"b&c<d>\'e.xlsx', 'a"b&c<d>\'e.xlsx', id="html-characters"),
        pytest.param('x" onclick="alert(1)', 'x" onclick="alert(1)', id="attribute-injection"),
        pytest.param("../../etc/passwd.docx", "....etcpasswd.docx", id="path-separators"),
        pytest.param("a\\b\tc\nd\x00e\x85f.docx", "abcdef.docx", id="control-characters"),
        pytest.param(42, "42", id="not-text"),
    ],
)
def test_file_name_is_offered_unchanged_but_safe(filename, offered):
    parser = parsed(creat_download_link(io.BytesIO(b"x"), filename, doc_name='<b>"q"</b> & co'))
    assert [tag for tag, _ in parser.tags] == ["a"]
    attributes = parser.tags[0][1]
    assert set(attributes) == {"href", "download"}
    assert attributes["download"] == offered
    assert parser.text == '📂 Click here to download the <b>"q"</b> & co'


@pytest.mark.parametrize("doc_name, got", [(None, "NoneType"), (3, "int"),
                                          (type("S", (str,), {})("x"), "S")])
def test_doc_name_must_be_text_and_is_checked_before_reading(doc_name, got):
    buffer = io.BytesIO(b"abc")
    with pytest.raises(TypeError, match=rf"Argument 'doc_name' has incorrect type \(expected str, got {got}\)"):
        creat_download_link(buffer, "f.docx", doc_name=doc_name)
    assert buffer.tell() == 0


@pytest.mark.parametrize("buffer, error", [(b"bytes", AttributeError), (io.StringIO("text"), TypeError)])
def test_buffer_errors_propagate(buffer, error):
    with pytest.raises(error):
        creat_download_link(buffer, "f.docx")
