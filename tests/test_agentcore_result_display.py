"""Showing a result in the notebook: the HTML frame or merged image grid, the tables
with their Excel download, and the code snippet placed into the next cell."""

from __future__ import annotations

import ast
import base64
import inspect
import io
import re

import openpyxl
import pandas as pd
import pytest
from PIL import Image

from support.forked_python import run_forked
from support.payloads import solid_png_b64
from support.result_records import deg_table, tool_record
from tulvek import agentcore, viewkit
from tulvek.agentcore import show_code_snippet

PNG = solid_png_b64(60, 40)
HTML_PAGE = base64.b64encode(b"<html><body>sankey</body></html>").decode()
NO_IMAGES = "⚠️ WARNING: No img_base64 found.\n"


def rich(notebook, mime="text/html"):
    return [output.data[mime] for output in notebook.outputs if mime in output.data]


def links(notebook):
    return [html for html in rich(notebook) if "download=" in html]


def workbook_of(link):
    start = link.index("base64,") + len("base64,")
    payload = link[start:link.index('"', start)]
    return openpyxl.load_workbook(io.BytesIO(base64.b64decode(payload)))


def sheet_rows(sheet):
    return [list(row) for row in sheet.iter_rows(values_only=True)]


# ----------------------------------------------------------------- tables

def test_single_table_is_shown_and_offered_under_its_name(gpt_agent, notebook, capsys):
    table = deg_table(3)
    gpt_agent.display_table_summaries({"table_summaries": table}, "DEG")
    assert capsys.readouterr().out == ""
    (shown, link_html) = rich(notebook)
    assert shown == table._repr_html_()
    assert 'download="DEG.xlsx"' in link_html and link_html.endswith("download the table</a>")
    book = workbook_of(link_html)
    assert book.sheetnames == ["DEG"]
    assert sheet_rows(book["DEG"])[1] == ["G0", -1, 1, 2, 0.001, 0.004]


def test_dict_of_tables_with_headers_and_cases(gpt_agent, notebook, capsys):
    t_cell, t1, t2 = deg_table(2, prefix="T"), deg_table(2, prefix="X"), deg_table(2, prefix="Y")
    result = {"data": "DEG", "table_summaries": {"T cell": t_cell, "A": {"x": t1, "y": t2}, "B": 5}}
    gpt_agent.display_table_summaries(result)
    assert capsys.readouterr().out == ("=== Selected DEGs for T cell ===\n"
                                       "=== Selected DEGs for A ===\nx\ny\n"
                                       "=== Selected DEGs for B ===\n")
    *tables, link_html = rich(notebook)
    assert tables == [t._repr_html_() for t in (t_cell, t1, t2)]
    assert 'download="table.xlsx"' in link_html
    book = workbook_of(link_html)
    assert book.sheetnames == ["T cell", "A-x", "A-y"]
    assert sheet_rows(book["A-y"])[1][0] == "Y0"


def test_sheet_names_are_valid_and_distinct(gpt_agent, notebook):
    long_a, long_b = "Regulatory T cells vs reference group A", "Regulatory T cells vs reference group B"
    tables = {"CD4/CD8": deg_table(1), "CD4:CD8": deg_table(2), long_a: deg_table(3), long_b: deg_table(4),
              "NK": deg_table(5)}
    gpt_agent.display_table_summaries({"data": "DEG", "table_summaries": tables})
    book = workbook_of(links(notebook)[0])
    names = book.sheetnames
    assert len(names) == 5 and len({name.casefold() for name in names}) == 5
    assert all(len(name) <= 31 and not set(name) & set("/\\?*[]:") for name in names)
    assert names[0] == "CD4_CD8" and names[4] == "NK"
    # Long names keep the end that tells them apart.
    assert names[2].endswith("group A") and names[3].endswith("group B")
    # No table overwrote another: each sheet holds its own number of rows.
    assert [book[name].max_row - 1 for name in names] == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("result", [
    pytest.param({"data": "DEG"}, id="no-tables"),
    pytest.param({"data": "DEG", "table_summaries": None}, id="none"),
    pytest.param({"data": "DEG", "table_summaries": [deg_table()]}, id="list"),
])
def test_nothing_to_show(result, gpt_agent, notebook, capsys):
    gpt_agent.display_table_summaries(result)
    assert notebook.outputs == [] and capsys.readouterr().out == ""


def test_empty_table_is_offered_as_the_summary_workbook(gpt_agent, notebook):
    gpt_agent.display_table_summaries({"table_summaries": pd.DataFrame()}, "empty")
    assert len(rich(notebook)) == 2
    book = workbook_of(links(notebook)[0])
    assert book.sheetnames == ["Summary"]
    assert sheet_rows(book["Summary"]) == [["info"], ["No tables to export (empty after filtering)."]]


@pytest.mark.parametrize("table_name", [None, 5, ["x"]], ids=repr)
def test_table_name_must_be_text(table_name, gpt_agent, notebook):
    with pytest.raises(TypeError, match="Argument 'table_name' has incorrect type"):
        gpt_agent.display_table_summaries({"table_summaries": deg_table()}, table_name)
    assert notebook.outputs == []


@pytest.mark.parametrize("result, shown_tables, error", [
    pytest.param({"table_summaries": {"T cell": deg_table()}}, 0, "KeyError : 'data'", id="no-data-kind"),
    pytest.param({"data": "DEG", "table_summaries": {"A": {"x": deg_table(), "y": "not a table"}}}, 2,
                 "AttributeError : ", id="case-not-a-table"),
    pytest.param("not a result", 0, "AttributeError : ", id="not-a-dict"),
])
def test_table_failures_are_reported_not_raised(result, shown_tables, error, gpt_agent, notebook, capsys):
    assert gpt_agent.display_table_summaries(result) is None
    captured = capsys.readouterr()
    assert f"❌ ERROR: {error}" in captured.out
    # The exception is also printed as the interpreter prints it.
    assert error.replace(" : ", ": ") in captured.err
    assert len(notebook.outputs) == shown_tables and links(notebook) == []


def test_table_text_is_escaped_in_the_notebook(gpt_agent, notebook):
    table = pd.DataFrame({"note": ["<script>alert(1)</script>"]}, index=["<b>gene</b>"])
    gpt_agent.display_table_summaries({"table_summaries": table}, "<img src=x onerror=alert(1)>")
    html = "\n".join(rich(notebook))
    assert "<script>" not in html and "<b>gene" not in html and "<img" not in html


# ----------------------------------------------------------------- figure

@pytest.mark.parametrize("result", [
    pytest.param({"data": "x"}, id="absent"),
    pytest.param({"img_base64": None}, id="none"),
    pytest.param({"img_base64": ""}, id="empty-text"),
    pytest.param({"img_base64": {}}, id="empty-dict"),
    pytest.param({"img_base64": [], "html_base64": ""}, id="empty-list-and-html"),
])
def test_no_images_warns(result, gpt_agent, notebook, capsys):
    gpt_agent.display_plot_img_base64(result)
    assert capsys.readouterr().out == NO_IMAGES and notebook.outputs == []


@pytest.mark.parametrize("result", [None, "text", 3], ids=repr)
def test_result_that_is_not_a_dict_is_reported(result, gpt_agent, notebook, capsys):
    assert gpt_agent.display_plot_img_base64(result) is None
    captured = capsys.readouterr()
    assert captured.out.startswith("❌ ERROR: AttributeError : ")
    assert captured.err.startswith("AttributeError: ") and "has no attribute 'get'" in captured.err
    assert notebook.outputs == []


@pytest.mark.parametrize("result, size", [
    pytest.param({"html_base64": HTML_PAGE, "img_base64": PNG}, ("800", "600"), id="record-default"),
    pytest.param({"html_base64": HTML_PAGE, "WH": (600, 800)}, ("600", "800"), id="tool-result-size"),
])
def test_html_figure_is_framed(result, size, gpt_agent, notebook, capsys):
    gpt_agent.display_plot_img_base64(result)
    (frame,) = rich(notebook)
    assert "data:text/html;base64," + HTML_PAGE in frame
    assert f'width="{size[0]}"' in frame and f'height="{size[1]}"' in frame
    assert capsys.readouterr().out == ""


def shown_png(html):
    payload = re.search(r"data:image/png;base64,([A-Za-z0-9+/=]+)", html).group(1)
    return Image.open(io.BytesIO(base64.b64decode(payload)))


@pytest.mark.parametrize("result", [
    pytest.param({"img_base64": PNG}, id="text"),
    pytest.param({"html_base64": "", "img_base64": [PNG]}, id="empty-html-then-list"),
    pytest.param({"img_base64": {"a": PNG}}, id="dict"),
])
def test_images_are_merged_with_ten_pixel_pads(result, gpt_agent, notebook):
    gpt_agent.display_plot_img_base64(result)
    (shown,) = rich(notebook)
    # Narrow images get four columns; the pads frame and separate all of them.
    assert shown_png(shown).size == (60 + 5 * 10, 40 + 2 * 10)


@pytest.mark.parametrize("sizes, grid", [
    pytest.param([(100, 50), (80, 60)], (100 + 80 + 5 * 10, 60 + 2 * 10), id="narrow-four-columns"),
    pytest.param([(900, 50), (80, 60)], (900 + 80 + 3 * 10, 60 + 2 * 10), id="wide-two-columns"),
    pytest.param([(1300, 20), (80, 60)], (1300 + 2 * 10, 20 + 60 + 3 * 10), id="widest-one-column"),
])
def test_images_share_one_grid(sizes, grid, gpt_agent, notebook):
    gpt_agent.display_plot_img_base64({"img_base64": [solid_png_b64(w, h) for w, h in sizes]})
    (shown,) = rich(notebook)
    assert shown_png(shown).size == grid


def test_tuple_of_images_is_not_merged(gpt_agent, notebook, capsys):
    gpt_agent.display_plot_img_base64({"img_base64": (PNG, PNG)})
    assert capsys.readouterr().out.endswith("⚠️ WARNING: Image not found or none.\n")
    assert notebook.outputs == []


def test_undecodable_images_are_reported(gpt_agent, notebook, capsys):
    gpt_agent.display_plot_img_base64({"img_base64": ["bm90IGFuIGltYWdl", "###"]})
    captured = capsys.readouterr()
    assert "❌ ERROR: ValueError : No valid images\n" in captured.out
    assert "ValueError: No valid images" in captured.err
    assert notebook.outputs == []


def test_agent_module_offers_its_own_base64_display(notebook, capsys):
    for name in ("display_base64_auto", "_detect_base64_type"):
        own, shared = getattr(agentcore, name), getattr(viewkit, name)
        assert own is not shared
        assert inspect.signature(own) == inspect.signature(shared)
    assert agentcore._detect_base64_type(PNG) == "png"
    assert agentcore._detect_base64_type(HTML_PAGE) == "html"
    agentcore.display_base64_auto([PNG, 5, HTML_PAGE], iframe_size=(300, 200))
    image, frame = rich(notebook)
    assert "data:image/png;base64," in image
    assert 'width="300"' in frame and 'height="200"' in frame


# ----------------------------------------------------------------- code snippet

@pytest.mark.parametrize("spec_res, key, placed", [
    pytest.param({"plot_code": "x = 1"}, "plot_code", "x = 1", id="record"),
    pytest.param({"plot_code": ""}, "plot_code", "", id="empty-snippet"),
    pytest.param("y = 2", "plot_code", "y = 2", id="text"),
    pytest.param({"explanation": "Some text", "plot_code": "z"}, "explanation", "Some text", id="other-key"),
    pytest.param({1: "one"}, 1, "one", id="any-key"),
])
def test_snippet_goes_into_the_next_cell(spec_res, key, placed, shell, capsys):
    assert show_code_snippet(spec_res, key=key) is None
    assert shell.placed == [(placed, False)]
    assert shell.rl_next_input == placed
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("spec_res", [
    pytest.param({"plot_code": None}, id="none-value"),
    pytest.param({"query": "q"}, id="missing-key"),
    pytest.param(42, id="number"),
    pytest.param(None, id="none"),
    pytest.param(["x = 1"], id="list"),
])
def test_no_snippet(spec_res, shell, capsys):
    show_code_snippet(spec_res)
    assert capsys.readouterr().out == "❌ ERROR: Code snippet not available.\n"
    assert shell.placed == []


def test_record_snippet_is_placed_unrun_and_is_valid_python(shell):
    record = tool_record()
    show_code_snippet(record)
    ((code, replace),) = shell.placed
    assert code == record["plot_code"] and replace is False
    tree = ast.parse(code)
    calls = [node.func.id for node in ast.walk(tree) if isinstance(node, ast.Call)]
    assert calls == ["plot_box_for_gene_expression_with_signif_difference"]
    assert "result" not in shell.user_ns


@pytest.mark.slow
def test_snippet_outside_a_shell_fails_clearly():
    result = run_forked("""
        from tulvek.agentcore import show_code_snippet
        try:
            show_code_snippet("x = 1")
        except RuntimeError as error:
            print("raised:", error)
    """)
    assert result.stdout.startswith("raised: show_code_snippet needs a running IPython shell")
