"""The Word report of every saved transaction: one section per entry in store order,
also for entries read back from an .h5ad file."""

from __future__ import annotations

import base64

import anndata
import pytest

from support.payloads import solid_png_b64
from support.result_records import (
    KOREAN_EXPLANATION,
    KOREAN_QUERY,
    document_images,
    document_texts,
    linked_document,
    tool_record,
)
from tulvek.agentcore import generate_tulvek_report

NOTHING = "ℹ️ INFO: No transaction(s) found.\n"
PLACEHOLDER = "(No explanation was saved for this transaction.)"
RED, BLUE, GREEN = solid_png_b64(40, 20, (200, 0, 0)), solid_png_b64(30, 30, (0, 0, 200)), solid_png_b64(20, 40, (0, 200, 0))
YELLOW = solid_png_b64(25, 25, (230, 230, 0))


def report_link(notebook):
    (link,) = [output.data["text/html"] for output in notebook.outputs if "text/html" in output.data]
    assert 'download="tulvek_report.docx"' in link
    assert link.endswith("Click here to download the report</a>")
    return link


def page_breaks(document):
    return len(document.element.body.xpath('.//w:br[@w:type="page"]'))


def headings(document):
    return [text for text in document_texts(document) if text.startswith("💡 ")]


def save_all(agent, *records):
    """Saves the records in the order given, each as the newest history entry."""
    for record in records:
        agent.t_hist.add(record)
        agent.save_transaction({}, {}, selected_tx_id=0)


@pytest.mark.parametrize("uns", [{}, {"tulvek_tx": {}}], ids=["no-store", "empty-store"])
def test_nothing_saved(uns, adata, notebook, capsys):
    adata.uns.update(uns)
    assert generate_tulvek_report(adata) is None
    assert capsys.readouterr().out == NOTHING and notebook.outputs == []


def test_one_entry_is_one_section(gpt_agent, notebook, capsys):
    save_all(gpt_agent, tool_record(images=RED))
    capsys.readouterr()
    generate_tulvek_report(gpt_agent.adata)
    assert capsys.readouterr().out == ""
    document = linked_document(report_link(notebook))
    assert headings(document) == ["💡 Section 1"] and page_breaks(document) == 0
    assert "분석 개요" in document_texts(document)
    assert document_images(document) == [base64.b64decode(RED)]


def test_sections_follow_the_store_order(gpt_agent, notebook, capsys):
    save_all(gpt_agent, tool_record("first", images=RED, explanation="first text"),
             tool_record("second", images=BLUE, explanation="second text"),
             tool_record("third", images=GREEN, explanation="third text"),
             tool_record("second", images=YELLOW, explanation="second text, again"))
    generate_tulvek_report(gpt_agent.adata)
    document = linked_document(report_link(notebook))
    assert headings(document) == ["💡 Section 1", "💡 Section 2", "💡 Section 3"]
    body = [text for text in document_texts(document) if "text" in text]
    assert body == ["first text", "second text, again", "third text"]
    assert page_breaks(document) == 2
    assert document_images(document) == [base64.b64decode(png) for png in (RED, YELLOW, GREEN)]


@pytest.mark.parametrize("plot_result", [
    pytest.param(None, id="no-plot-result"),
    pytest.param({"data": "DEG"}, id="no-images-entry"),
])
def test_entry_without_images(plot_result, adata, notebook):
    entry = {"query": "q", "explanation": "Only text."}
    if plot_result is not None:
        entry["plot_result"] = plot_result
    adata.uns["tulvek_tx"] = {"q": entry}
    generate_tulvek_report(adata)
    document = linked_document(report_link(notebook))
    assert "Only text." in document_texts(document) and document_images(document) == []


@pytest.mark.parametrize("images", [
    pytest.param([RED, BLUE], id="list"),
    pytest.param({"a": RED, "b": BLUE}, id="dict"),
])
def test_several_images_become_one_grid(images, adata, notebook):
    adata.uns["tulvek_tx"] = {"q": {"query": "q", "explanation": "x", "plot_result": {"img_base64": images}}}
    generate_tulvek_report(adata)
    (picture,) = document_images(linked_document(report_link(notebook)))
    assert picture not in (base64.b64decode(RED), base64.b64decode(BLUE))


def test_report_from_entries_read_back_from_disk(gpt_agent, tmp_path, notebook, capsys):
    unexplained = tool_record("no explanation", images=BLUE, explanation=None)
    unexplained["explanation"] = None
    save_all(gpt_agent, tool_record(images=RED), unexplained,
             tool_record("several images", images=[GREEN, RED], explanation="Two panels."))
    gpt_agent.write_h5ad(str(tmp_path / "saved.h5ad"))
    back = anndata.read_h5ad(tmp_path / "saved.h5ad")
    del back.uns["tulvek_tx"]["several images"]["explanation"]
    capsys.readouterr()

    generate_tulvek_report(back)
    document = linked_document(report_link(notebook))
    texts = document_texts(document)
    assert headings(document) == ["💡 Section 1", "💡 Section 2", "💡 Section 3"]
    assert "분석 개요" in texts and texts.count(PLACEHOLDER) == 2
    pictures = document_images(document)
    assert pictures[:2] == [base64.b64decode(RED), base64.b64decode(BLUE)] and len(pictures) == 3


def test_report_keeps_the_raw_explanation(adata, notebook):
    adata.uns["tulvek_tx"] = {"q": {"query": "q", "explanation": "<script>alert(1)</script> & more"}}
    generate_tulvek_report(adata)
    assert "<script>alert(1)</script> & more" in document_texts(linked_document(report_link(notebook)))


def test_report_of_the_korean_record(gpt_agent, notebook):
    save_all(gpt_agent, tool_record())
    generate_tulvek_report(gpt_agent.adata)
    texts = document_texts(linked_document(report_link(notebook)))
    assert texts[0] == "💡 Section 1"
    assert KOREAN_EXPLANATION.splitlines()[0].strip("# *") in texts
    assert KOREAN_QUERY not in texts
