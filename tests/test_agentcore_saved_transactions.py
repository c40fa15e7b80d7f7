"""Saving history transactions into the data matrix, listing them, the conversion
for the .h5ad writer, and the round trip through write_h5ad and read_h5ad."""

from __future__ import annotations

import collections
import dataclasses
import io
import json
import os
import pathlib

import anndata
import docx
import numpy as np
import pandas as pd
import pytest

from support.forked_python import run_forked
from support.payloads import solid_png_b64
from support.result_records import (
    KOREAN_EXPLANATION,
    KOREAN_QUERY,
    TOOL,
    deg_table,
    document_images,
    document_texts,
    router,
    tool_record,
)
from tulvek.agentcore import get_saved_transactions, to_h5_safe
from tulvek.plotkit import BoxPlotStyle

SAVED_HEADER = "ℹ️ INFO: saved queries\n"
TOOL_2 = "plot_cci_dots"


def listing(*entries):
    return SAVED_HEADER + "".join(f"   {n}: {tool}, {query[:50]} .. \n"
                                  for n, (tool, query) in enumerate(entries, 1))


def with_history(agent, *records):
    """Puts the records into the agent's history; the first one given is the newest."""
    for record in reversed(records):
        agent.t_hist.add(record)
    return agent


def store(agent):
    return agent.adata.uns["tulvek_tx"]


def reopened(report_bytes):
    return docx.Document(io.BytesIO(bytes(report_bytes)))


# ----------------------------------------------------------------- saving

def test_nothing_to_save(gpt_agent, capsys):
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    assert capsys.readouterr().out == "ℹ️ INFO: No transaction(s) to store.\n"
    assert "tulvek_tx" not in gpt_agent.adata.uns


def test_saved_entry_is_a_converted_copy(gpt_agent, capsys):
    record = tool_record()
    with_history(gpt_agent, record)
    assert gpt_agent.save_transaction(router(), record, selected_tx_id=0) is None
    assert capsys.readouterr().out == listing((TOOL, KOREAN_QUERY))

    entry = store(gpt_agent)[KOREAN_QUERY]
    assert list(entry) == ["query", "plot_func", "plot_params", "plot_result", "plot_code", "explanation",
                           "report", "total_usage"]
    assert entry["query"] == KOREAN_QUERY and entry["explanation"] == KOREAN_EXPLANATION
    params = entry["plot_params"]
    assert params["test_cfg"] == {"ref_group": "Normal", "pval_cutoff": 0.05, "log2_FC_cutoff": 0.1}
    assert params["style"]["figsize"] == [4.0, 3.5] and params["figsize"] == [8, 6]
    pd.testing.assert_frame_equal(entry["plot_result"]["table_summaries"]["T cell"], deg_table())
    # The Word report is kept whole although its buffer stands at its end.
    assert record["report"].tell() == len(record["report"].getvalue())
    assert entry["report"].dtype == np.uint8
    assert document_texts(reopened(entry["report"]))[0] == "💡 " + KOREAN_QUERY
    # The history keeps its own record, router result included.
    assert gpt_agent.t_hist.buf[0] is record and "router_res" in record
    assert entry["plot_result"] is not record["plot_result"]


def test_router_result_is_kept_when_router_details_are_on(make_agent, model_service, capsys):
    agent = make_agent(rem_router=False)
    record = tool_record(router_res={**router(), 3: "three"})
    with_history(agent, record)
    agent.save_transaction(router(), record, selected_tx_id=0)
    saved_router = store(agent)[KOREAN_QUERY]["router_res"]
    assert saved_router["flags"]["plot"] is True and saved_router["questions"] == router()["questions"]
    assert saved_router["3"] == "three" and all(isinstance(key, str) for key in saved_router)


def test_saving_again_replaces_in_place(gpt_agent, capsys):
    first, second, third = tool_record("A?"), tool_record("B?"), tool_record("A?", plot_func=TOOL_2)
    with_history(gpt_agent, third, second, first)
    for position in (2, 1, 2, 0):
        gpt_agent.save_transaction({}, {}, selected_tx_id=position)
    assert list(store(gpt_agent)) == ["A?", "B?"]
    assert store(gpt_agent)["A?"]["plot_func"] == TOOL_2
    assert capsys.readouterr().out.endswith(listing((TOOL_2, "A?"), (TOOL, "B?")))


@pytest.mark.parametrize("position, printed", [
    pytest.param(3, "❌ ERROR: Failed to produce valid response while saving.\n", id="past-the-end"),
    pytest.param(-1, "❌ ERROR: Failed to produce valid response while saving.\n", id="negative"),
])
def test_no_record_at_the_position(position, printed, gpt_agent, capsys):
    with_history(gpt_agent, tool_record("a"), tool_record("b"), tool_record("c"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=position)
    assert capsys.readouterr().out == printed
    assert "tulvek_tx" not in gpt_agent.adata.uns


def test_position_is_truncated_and_type_checked(gpt_agent):
    with_history(gpt_agent, tool_record("a"), tool_record("b"), tool_record("c"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=2.9)
    assert list(store(gpt_agent)) == ["c"]
    with pytest.raises(TypeError, match="Argument 'selected_tx_id' has incorrect type"):
        gpt_agent.save_transaction({}, {}, selected_tx_id="1")
    assert list(store(gpt_agent)) == ["c"]


def test_unexplained_record_is_explained_once(gpt_agent, model_service, capsys):
    record = tool_record(explanation=None)
    with_history(gpt_agent, record)
    model_service.queue("## 해석\nCD3E is higher.", usage=(10, 5))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)

    out = capsys.readouterr().out
    assert out.startswith("✅ Generating an explanation .. done (") and out.endswith(
        listing((TOOL, KOREAN_QUERY)))
    (request,) = model_service.requests
    assert len(request.images()) == 1
    assert record["explanation"] == "## 해석\nCD3E is higher." and "total_usage" not in record
    assert document_texts(docx.Document(io.BytesIO(record["report"].getvalue())))[0] == "💡 " + KOREAN_QUERY
    entry = store(gpt_agent)[KOREAN_QUERY]
    assert entry["explanation"] == record["explanation"]
    assert bytes(entry["report"]) == record["report"].getvalue()

    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    assert len(model_service.requests) == 1


def test_record_with_a_none_explanation_is_not_explained_again(gpt_agent, model_service):
    record = tool_record(explanation=None)
    record["explanation"] = None
    with_history(gpt_agent, record)
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    assert model_service.requests == []
    assert store(gpt_agent)[KOREAN_QUERY]["explanation"] is None


def test_failed_explanation_still_saves(gpt_agent, model_service, capsys, api_key):
    record = tool_record(explanation=None)
    with_history(gpt_agent, record)
    model_service.queue_error(400, "model unavailable")
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    out = capsys.readouterr().out
    assert "❌ ERROR: Explanation not available (BadRequestError: " in out and api_key not in out
    assert out.endswith(listing((TOOL, KOREAN_QUERY)))
    assert record["explanation"] is None and record["report"] is None
    entry = store(gpt_agent)[KOREAN_QUERY]
    assert entry["explanation"] is None and entry["report"] is None


def test_question_with_slash_is_escaped_in_the_key_only(gpt_agent, capsys):
    question = "CD4/CD8 비율 100% 비교"
    with_history(gpt_agent, tool_record(question), tool_record("plain question"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    gpt_agent.save_transaction({}, {}, selected_tx_id=1)
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    assert list(store(gpt_agent)) == ["CD4%2FCD8 비율 100%25 비교", "plain question"]
    assert store(gpt_agent)["CD4%2FCD8 비율 100%25 비교"]["query"] == question
    assert capsys.readouterr().out.endswith(listing((TOOL, question), (TOOL, "plain question")))


@pytest.mark.parametrize("question, key", [
    pytest.param("50% of T cells?", "50% of T cells?", id="percent-without-slash-verbatim"),
    pytest.param("a/b/%2F", "a%2Fb%2F%252F", id="slashes-and-code-like-text"),
    # Text that reads as escaped is escaped too, so no two questions share a key.
    pytest.param("NK%2FT", "NK%252FT", id="code-like-text-alone"),
    pytest.param("%", "%25", id="percent-alone"),
    pytest.param("", "%", id="empty"),
    pytest.param(".", "%2E", id="dot"),
    pytest.param("a\x00b", "a%00b", id="nul-escaped"),
])
def test_question_keys_survive_the_file(question, key, gpt_agent, tmp_path, capsys):
    shown = question
    stored = question.replace("\x00", "%00")  # the file's text ends at a NUL
    record = tool_record(question, explanation=None)
    record["explanation"] = "Explained."
    with_history(gpt_agent, record)
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    gpt_agent.write_h5ad(str(tmp_path / "q.h5ad"))
    back = anndata.read_h5ad(tmp_path / "q.h5ad")
    assert list(back.uns["tulvek_tx"]) == [key]
    assert back.uns["tulvek_tx"][key]["query"] == stored
    gpt_agent.adata = back
    capsys.readouterr()
    gpt_agent.check_saved_queries()
    assert capsys.readouterr().out == listing((TOOL, shown))


# ----------------------------------------------------------------- selection by the model

def selector_answer(selected, warning=""):
    request = dict.fromkeys(["rerun_with_changes", "render_plot", "render_table", "render_code",
                             "render_args", "explain", "explain_more_detail", "save"], False)
    return {"user_request": request, "selected_tx_id": selected, "confidence": 0.9,
            "need_new_compute": False, "user_warning": warning}


def test_selector_chooses_the_record(gpt_agent, model_service):
    with_history(gpt_agent, tool_record("newest"), tool_record("older"))
    current = tool_record("save the older one", explanation=None)
    model_service.queue(json_answer=selector_answer("1"))
    gpt_agent.save_transaction(current["router_res"], current)
    assert list(store(gpt_agent)) == ["older"]
    assert '"candidates"' in model_service.requests[0].texts()[-1]


def test_selector_finding_nothing_prints_its_warning(gpt_agent, model_service, capsys):
    with_history(gpt_agent, tool_record("newest"))
    current = tool_record("save the UMAP", explanation=None)
    model_service.queue(json_answer=selector_answer(None, "No matching analysis."))
    gpt_agent.save_transaction(current["router_res"], current)
    assert capsys.readouterr().out.endswith("No matching analysis.\n")
    assert "tulvek_tx" not in gpt_agent.adata.uns


def test_selection_failure_is_reported(gpt_agent, model_service, capsys):
    with_history(gpt_agent, tool_record("newest"))
    gpt_agent.save_transaction(router(), {"query": "no router result here"})
    assert capsys.readouterr().out.endswith(
        "❌ ERROR: Failed to produce valid response while saving. Please try again.\n")
    assert "tulvek_tx" not in gpt_agent.adata.uns


# ----------------------------------------------------------------- listing and writing

def test_listing(gpt_agent, capsys):
    gpt_agent.check_saved_queries()
    assert capsys.readouterr().out == "ℹ️ INFO: No saved queries found\n"
    gpt_agent.adata.uns["tulvek_tx"] = {}
    gpt_agent.check_saved()
    assert capsys.readouterr().out == SAVED_HEADER
    long_question = "Compare the expression of CD3E between tumour and normal samples in T cells"
    gpt_agent.adata.uns["tulvek_tx"] = {long_question: {"query": long_question, "plot_func": TOOL},
                                        "b": {"query": "b", "plot_func": TOOL_2}}
    gpt_agent.check_saved_queries()
    assert capsys.readouterr().out == (SAVED_HEADER + f"   1: {TOOL}, {long_question[:50]} .. \n"
                                       f"   2: {TOOL_2}, b .. \n")


@pytest.mark.parametrize("file_name", [pathlib.Path("x.h5ad"), None, 5], ids=repr)
def test_write_needs_a_text_file_name(file_name, gpt_agent, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="Argument 'file_name' has incorrect type"):
        gpt_agent.write_h5ad(file_name)
    assert list(tmp_path.iterdir()) == []


def test_round_trip_through_h5ad(gpt_agent, tmp_path, capsys):
    slash_question = "CD4/CD8 T 세포 비교"
    explained = tool_record()
    awkward = tool_record(
        slash_question, explanation="## CD4/CD8",
        images=[solid_png_b64(40, 40), solid_png_b64(20, 30, (0, 0, 0))],
        tables={"CD4/CD8": deg_table(3),
                "mixed": pd.DataFrame({0: [1, "x"], "when": pd.to_datetime(["2024-01-05", None]),
                                       "a/b": [1.5, None]}, index=pd.Index([1, "r"], name=0))},
        plot_params={"genes": ["CD3E", None], "groups": [{"name": "Tumor"}, {"name": "Normal"}],
                     "ragged": ((1,), (2, 3)), "big": 2 ** 70, "np": np.int64(7), "empty": [],
                     "style": BoxPlotStyle(), "labels": {"T/NK": "x"}})
    with_history(gpt_agent, awkward, explained)
    gpt_agent.save_transaction({}, {}, selected_tx_id=1)
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    capsys.readouterr()

    path = tmp_path / "saved.h5ad"
    gpt_agent.write_h5ad(str(path))
    adata_back = anndata.read_h5ad(path)
    back = adata_back.uns["tulvek_tx"]
    assert list(back) == [KOREAN_QUERY, "CD4%2FCD8 T 세포 비교"]

    entry = back[KOREAN_QUERY]
    assert entry["query"] == KOREAN_QUERY and entry["explanation"] == KOREAN_EXPLANATION
    assert entry["plot_func"] == TOOL and entry["plot_code"] == explained["plot_code"]
    assert entry["total_usage"] == 1234
    assert entry["plot_params"]["test_cfg"]["ref_group"] == "Normal"
    assert entry["plot_result"]["img_base64"] == explained["plot_result"]["img_base64"]
    assert list(entry["plot_result"]["images"]) == explained["plot_result"]["images"]
    pd.testing.assert_frame_equal(entry["plot_result"]["table_summaries"]["T cell"], deg_table())
    report = reopened(entry["report"])
    assert "💡 " + KOREAN_QUERY in document_texts(report)
    assert len(document_images(report)) == 1

    assert back["CD4%2FCD8 T 세포 비교"]["plot_params"]["labels"] == {"T%2FNK": "x"}  # as stored
    other = get_saved_transactions(adata_back)[slash_question]
    assert other["query"] == slash_question and other["explanation"] == "## CD4/CD8"
    params = other["plot_params"]
    assert params["genes"] == ["CD3E", None]
    assert params["groups"] == [{"name": "Tumor"}, {"name": "Normal"}]
    assert list(params["ragged"][1]) == [2, 3]
    assert params["big"] == str(2 ** 70) and params["np"] == 7
    assert params["labels"] == {"T/NK": "x"}
    tables = other["plot_result"]["table_summaries"]
    pd.testing.assert_frame_equal(tables["CD4/CD8"], deg_table(3))
    mixed = tables["mixed"]
    assert list(mixed.columns) == ["0", "when", "a/b"]
    assert list(mixed["0"]) == ["1", "x"] and mixed["when"].iloc[0] == "2024-01-05"
    assert list(mixed.index) == ["1", "r"]


@pytest.mark.slow
def test_saved_store_continues_after_reading_back(gpt_agent, make_agent, tmp_path, capsys):
    with_history(gpt_agent, tool_record("first"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    gpt_agent.write_h5ad(str(tmp_path / "one.h5ad"))

    agent = make_agent()
    agent.set_api_key("sk-test", "gpt-5", str(tmp_path / "one.h5ad"), {}, {}, {})
    with_history(agent, tool_record("second"), tool_record("first", plot_func=TOOL_2))
    agent.save_transaction({}, {}, selected_tx_id=1)
    agent.save_transaction({}, {}, selected_tx_id=0)
    assert list(store(agent)) == ["first", "second"]
    assert store(agent)["first"]["plot_func"] == TOOL_2
    agent.write_h5ad(str(tmp_path / "two.h5ad"))
    assert list(anndata.read_h5ad(tmp_path / "two.h5ad").uns["tulvek_tx"]) == ["first", "second"]


def test_the_api_key_never_reaches_the_file(gpt_agent, tmp_path, api_key):
    record = tool_record(plot_params={"client": gpt_agent.client, "agent": gpt_agent,
                                      "nested": [{"c": gpt_agent.client}]})
    with_history(gpt_agent, record)
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    params = store(gpt_agent)[KOREAN_QUERY]["plot_params"]
    assert params == {"client": "OpenAI", "agent": "tulvek", "nested": {"%25list": 1, "0": {"c": "OpenAI"}}}
    path = tmp_path / "saved.h5ad"
    gpt_agent.write_h5ad(str(path))
    assert api_key.encode() not in path.read_bytes()


LABELS = {"NK/T": "a", "NK%2FT": "b", "": "c", "%": "d", "50% up": "e"}


def test_nested_keys_stay_distinct_and_read_back_as_given(gpt_agent, tmp_path):
    # Keys used to be escaped only when the writer refused them, so "NK/T" and a
    # literal "NK%2FT" (or "" and "%") became one key before anything was written.
    with_history(gpt_agent, tool_record(plot_params={"labels": dict(LABELS)},
                                        tables={"NK/T": deg_table(2), "NK%2FT": deg_table(3)}))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    stored = store(gpt_agent)[KOREAN_QUERY]
    assert len(stored["plot_params"]["labels"]) == len(LABELS)
    assert len(stored["plot_result"]["table_summaries"]) == 2

    gpt_agent.write_h5ad(str(tmp_path / "keys.h5ad"))
    for adata in (gpt_agent.adata, anndata.read_h5ad(tmp_path / "keys.h5ad")):
        entry = get_saved_transactions(adata)[KOREAN_QUERY]
        assert entry["plot_params"]["labels"] == LABELS
        tables = entry["plot_result"]["table_summaries"]
        pd.testing.assert_frame_equal(tables["NK/T"], deg_table(2))
        pd.testing.assert_frame_equal(tables["NK%2FT"], deg_table(3))


def test_reading_entries_back_changes_nothing_stored(gpt_agent):
    assert get_saved_transactions(gpt_agent.adata) == {}
    with_history(gpt_agent, tool_record("a/b?", plot_params={"T/NK": 1},
                                        tables={"t": pd.DataFrame({"x/y": [1]})}))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    stored = store(gpt_agent)["a%2Fb?"]
    table = stored["plot_result"]["table_summaries"]["t"]
    entry = get_saved_transactions(gpt_agent.adata)["a/b?"]
    assert entry["plot_params"] == {"T/NK": 1} and stored["plot_params"] == {"T%2FNK": 1}
    assert list(entry["plot_result"]["table_summaries"]["t"].columns) == ["x/y"]
    assert list(table.columns) == ["x%2Fy"]


def test_files_written_before_percent_was_escaped_read_back(gpt_agent, tmp_path, capsys):
    # The earlier form: keys verbatim unless the writer refused them.
    old = anndata.AnnData(np.zeros((2, 2)))
    old.uns["tulvek_tx"] = {
        "50% of T cells?": {"query": "50% of T cells?", "plot_func": TOOL_2},
        "CD4%2FCD8 비율 100%25 비교": {"query": "CD4/CD8 비율 100% 비교", "plot_func": TOOL,
                                   "plot_params": {"T%2FNK": "x", "50% up": 1}},
    }
    old.write_h5ad(tmp_path / "old.h5ad")
    back = anndata.read_h5ad(tmp_path / "old.h5ad")
    saved = get_saved_transactions(back)
    assert list(saved) == ["50% of T cells?", "CD4/CD8 비율 100% 비교"]
    assert saved["CD4/CD8 비율 100% 비교"]["plot_params"] == {"T/NK": "x", "50% up": 1}

    # Saving a question again still finds its entry and replaces it in place.
    gpt_agent.adata = back
    with_history(gpt_agent, tool_record("50% of T cells?"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    assert list(store(gpt_agent)) == ["50% of T cells?", "CD4%2FCD8 비율 100%25 비교"]
    assert store(gpt_agent)["50% of T cells?"]["plot_func"] == TOOL
    assert capsys.readouterr().out.endswith(
        listing((TOOL, "50% of T cells?"), (TOOL, "CD4/CD8 비율 100% 비교")))


class Holder:
    def __init__(self):
        self.api_key = "sk-should-never-be-stored"


@pytest.mark.parametrize("value, expected", [
    pytest.param(np.array(["CD3E", None], dtype=object), ["CD3E", None], id="text-with-none"),
    pytest.param(np.array([["a", None]], dtype=object), [["a", None]], id="text-with-none-2d"),
    pytest.param(np.array([Holder(), 3, 1.5], dtype=object), ["Holder", 3, 1.5],
                 id="objects-in-object-array"),
    pytest.param(np.array([1 + 2j, "x"], dtype=object), ["(1+2j)", "x"], id="complex-in-object-array"),
    pytest.param(np.datetime64("2024-01-05"), "2024-01-05", id="datetime64"),
    pytest.param(np.timedelta64(3, "D"), "3 days, 0:00:00", id="timedelta64"),
    pytest.param(np.complex128(1 + 2j), "(1+2j)", id="numpy-complex"),
    pytest.param(1 + 2j, "(1+2j)", id="complex"),
    pytest.param(np.bytes_(b"ab"), "b'ab'", id="numpy-bytes"),
])
def test_values_the_writer_refuses_are_stored_in_a_form_it_takes(value, expected, gpt_agent, tmp_path):
    # Each of these used to reach the writer as it was and fail it part-way through.
    with_history(gpt_agent, tool_record(plot_params={"v": value}))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    gpt_agent.write_h5ad(str(tmp_path / "v.h5ad"))
    read = get_saved_transactions(anndata.read_h5ad(tmp_path / "v.h5ad"))[KOREAN_QUERY]["plot_params"]["v"]
    assert (read.tolist() if isinstance(read, np.ndarray) else read) == expected


def test_table_columns_of_missing_values_only(gpt_agent, tmp_path):
    table = pd.DataFrame({"none": [None, None], "nan_and_none": pd.Series([np.nan, None], dtype=object),
                          "text_and_none": ["x", None], "n": [1, 2]},
                         index=pd.Index([None, None], dtype=object, name="gene"))
    with_history(gpt_agent, tool_record(tables={"t": table}))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    gpt_agent.write_h5ad(str(tmp_path / "t.h5ad"))
    read = anndata.read_h5ad(tmp_path / "t.h5ad").uns["tulvek_tx"][KOREAN_QUERY]
    back = read["plot_result"]["table_summaries"]["t"]
    assert list(back.columns) == ["none", "nan_and_none", "text_and_none", "n"]
    assert back[["none", "nan_and_none"]].isna().all().all() and back.index.isna().all()
    assert back["text_and_none"].iloc[0] == "x" and pd.isna(back["text_and_none"].iloc[1])
    assert back["n"].tolist() == [1, 2] and back.index.name == "gene"


@pytest.mark.slow
def test_saved_entries_read_back_in_a_fresh_process(gpt_agent, tmp_path):
    params = {"labels": dict(LABELS), "when": np.datetime64("2024-01-05"), "z": np.complex128(1 + 2j),
              "genes": np.array(["CD3E", None], dtype=object), "objects": np.array([Holder(), 3], dtype=object)}
    tables = {"NK/T": pd.DataFrame({"a/b": [None, None], "n": [1, 2]})}
    with_history(gpt_agent, tool_record("NK/T 세포 비율?", plot_params=params, tables=tables),
                 tool_record("NK%2FT 세포 비율?"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    gpt_agent.save_transaction({}, {}, selected_tx_id=1)
    path = tmp_path / "fresh.h5ad"
    gpt_agent.write_h5ad(str(path))

    out = run_forked(f"""
        import json, anndata
        from tulvek.agentcore import get_saved_transactions
        saved = get_saved_transactions(anndata.read_h5ad({str(path)!r}))
        entry = saved["NK/T 세포 비율?"]
        params, table = entry["plot_params"], entry["plot_result"]["table_summaries"]["NK/T"]
        print(json.dumps({{
            "questions": list(saved), "labels": params["labels"], "when": params["when"],
            "z": params["z"], "genes": params["genes"], "objects": params["objects"],
            "columns": list(table.columns), "missing": bool(table["a/b"].isna().all()),
            "n": table["n"].tolist()}}, default=lambda value: value.item()))
    """)
    assert json.loads(out.stdout) == {
        "questions": ["NK/T 세포 비율?", "NK%2FT 세포 비율?"], "labels": LABELS, "when": "2024-01-05",
        "z": "(1+2j)", "genes": ["CD3E", None], "objects": ["Holder", 3],
        "columns": ["a/b", "n"], "missing": True, "n": [1, 2]}


@pytest.mark.slow
def test_a_failed_write_leaves_the_earlier_file_as_it_was(gpt_agent, tmp_path):
    with_history(gpt_agent, tool_record("first"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    path = tmp_path / "saved.h5ad"
    gpt_agent.write_h5ad(str(path))
    before = path.read_bytes()

    # Something the writer cannot take, outside the saved transactions.
    gpt_agent.adata.uns["not storable"] = {"x": Holder()}
    with_history(gpt_agent, tool_record("second"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)
    with pytest.raises(Exception, match="No method registered for writing"):
        gpt_agent.write_h5ad(str(path))

    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["saved.h5ad"]  # no temporary file left
    assert list(anndata.read_h5ad(path).uns["tulvek_tx"]) == ["first"]


@pytest.mark.slow
def test_writing_replaces_the_file_a_link_names_and_keeps_its_mode(gpt_agent, tmp_path):
    real = tmp_path / "data" / "saved.h5ad"
    real.parent.mkdir()
    gpt_agent.write_h5ad(str(real))
    os.chmod(real, 0o640)
    link = tmp_path / "link.h5ad"
    link.symlink_to(real)
    with_history(gpt_agent, tool_record("after"))
    gpt_agent.save_transaction({}, {}, selected_tx_id=0)

    gpt_agent.write_h5ad(str(link))

    assert link.is_symlink() and real.stat().st_mode & 0o777 == 0o640
    assert list(anndata.read_h5ad(link).uns["tulvek_tx"]) == ["after"]
    assert sorted(p.name for p in real.parent.iterdir()) == ["saved.h5ad"]


# ----------------------------------------------------------------- to_h5_safe

class Text(str):
    pass


@dataclasses.dataclass
class Config:
    cutoff: float = 0.1
    groups: tuple = ("a", "b")
    extra: dict = dataclasses.field(default_factory=lambda: {1: {2}})


@pytest.mark.parametrize("value, expected", [
    pytest.param((1, 2), [1, 2], id="tuple"),
    pytest.param({1: "a"}, {"1": "a"}, id="int-key"),
    pytest.param({3}, [3], id="set"),
    pytest.param(frozenset([3]), "frozenset({3})", id="frozenset"),
    pytest.param(b"ab", "b'ab'", id="bytes"),
    pytest.param(1j, "1j", id="complex"),
    pytest.param({"a": [(1, {2: (3,)})]}, {"a": [[1, {"2": [3]}]]}, id="nested"),
    # Keys that meet as text keep every value: a text key keeps its name, the key that
    # became text takes the first unused "name (n)". (The later value used to win.)
    pytest.param({1: "number key", "1": "text key"}, {"1 (2)": "number key", "1": "text key"},
                 id="number-key-meets-text-key"),
    pytest.param({"1": "text key", 1: "number key", "1 (2)": "taken"},
                 {"1": "text key", "1 (3)": "number key", "1 (2)": "taken"}, id="numbered-name-taken"),
    pytest.param({True: "a", "True": "b", None: "c"}, {"True (2)": "a", "True": "b", "None": "c"},
                 id="other-keys"),
    pytest.param({"x": [{2: "n", "2": "t"}]}, {"x": [{"2 (2)": "n", "2": "t"}]}, id="nested-meeting"),
    pytest.param(collections.OrderedDict(b=1, a=2), {"b": 1, "a": 2}, id="dict-subclass"),
    pytest.param(Config(), {"cutoff": 0.1, "groups": ["a", "b"], "extra": {"1": [2]}}, id="dataclass"),
    pytest.param(Holder(), "Holder", id="other-object"),
    pytest.param(Config, "Config", id="class"),
    pytest.param([None, True, 2, 2.5, "x"], [None, True, 2, 2.5, "x"], id="plain-values"),
])
def test_to_h5_safe(value, expected):
    converted = to_h5_safe(value)
    assert converted == expected and type(converted) is type(expected)
    if isinstance(expected, dict):
        assert list(converted) == list(expected)  # the keys' order is kept


@pytest.mark.parametrize("value, kind", [
    pytest.param(np.int64(3), int, id="int64"),
    pytest.param(np.bool_(True), bool, id="bool_"),
    pytest.param(np.float32(0.5), float, id="float32"),
    pytest.param(np.float64(0.5), np.float64, id="float64-is-a-float"),
    pytest.param(np.str_("x"), np.str_, id="str_-is-text"),
    pytest.param(Text("x"), Text, id="text-subclass"),
])
def test_to_h5_safe_numpy_and_subclass_scalars(value, kind):
    converted = to_h5_safe(value)
    assert converted == value and type(converted) is kind


def test_to_h5_safe_shares_arrays_and_tables_and_reads_whole_buffers():
    array, table = np.arange(3), deg_table()
    buffer = io.BytesIO(b"PK\x03\x04 word")
    buffer.read()
    source = {"a": array, "t": table, "r": buffer, "l": [1]}
    converted = to_h5_safe(source)
    assert converted["a"] is array and converted["t"] is table
    assert converted["r"].tobytes() == b"PK\x03\x04 word" and converted["r"].dtype == np.uint8
    assert converted["l"] is not source["l"] and source == {"a": array, "t": table, "r": buffer, "l": [1]}
    assert list(to_h5_safe(pd.Series([1, 2], name="n")).columns) == ["n"]


def test_to_h5_safe_fails_cleanly_on_cycles():
    cycle = []
    cycle.append(cycle)
    with pytest.raises(RecursionError):
        to_h5_safe(cycle)
