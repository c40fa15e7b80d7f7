"""What the transaction selector sees of the history, the exact JSON text it gets,
and the way back from its answer to the stored record."""

from __future__ import annotations

import datetime as dt
import json
import math

import pytest

from tulvek import agentcore
from tulvek.agentcore import (
    _get_any,
    _get_tx_by_id,
    _shorten,
    _to_iso,
    format_tx_summaries_for_llm,
    summarize_transactions,
)

PNG = "iVBORw0KGgoAAAANSUhEUg=="


def record(tool="plot_umap", *, plot=True, router=None, **fields):
    """A history record with a router result and a kept tool result."""
    router_res = {"selected_tool": tool, **(router or {})}
    result = {"query": "q", "router_res": router_res, **fields}
    if plot is not None:
        result["plot_result"] = {"img_base64": PNG} if plot else {}
    return result


# ----------------------------------------------------------------- summaries

def test_summary_fields_in_order_and_compacted():
    router = {"plot_type_to_draw": "box", "reference_plot_type": "none", "target_celltype": "T 세포",
              "selected_tool": "plot_box_for_gene_expression_with_signif_difference",
              "user_query": "  show\tthe\n box  ", "flags": {"plot": True}, "intent": "x"}
    summaries = summarize_transactions([{"query": "q", "router_res": router, "plot_result": {"img_base64": PNG}}])
    assert summaries == [{"tx_id": 0, "plot_type_to_draw": "box", "reference_plot_type": "none",
                          "target_celltype": "T 세포",
                          "selected_tool": "plot_box_for_gene_expression_with_signif_difference",
                          "user_query": "show the box", "has_plot": True}]
    assert list(summaries[0]) == ["tx_id", "plot_type_to_draw", "reference_plot_type", "target_celltype",
                                  "selected_tool", "user_query", "has_plot"]


@pytest.mark.parametrize("router, expected", [
    pytest.param({"target_celltype": "none", "selected_tool": None}, {"target_celltype": "none"}, id="none-text-stays"),
    pytest.param({"selected_tool": "", "plot_type_to_draw": []}, {}, id="empty-text-and-list-go"),
    pytest.param({"selected_tool": {}, "reference_plot_type": False, "target_celltype": 0},
                 {"reference_plot_type": False, "target_celltype": 0}, id="false-and-zero-stay"),
    pytest.param({"user_query": "x" * 250}, {"user_query": "x" * 199 + "…"}, id="long-query"),
    pytest.param({"user_query": None, "other": 1}, {}, id="no-query"),
])
def test_compaction(router, expected):
    (summary,) = summarize_transactions([{"router_res": router, "plot_result": None}])
    assert summary == {"tx_id": 0, **expected, "has_plot": False}


@pytest.mark.parametrize("plot_result, has_plot", [
    pytest.param(None, False, id="none"),
    pytest.param({}, False, id="empty"),
    pytest.param({"img_base64": ""}, False, id="empty-text"),
    pytest.param({"img_base64": []}, False, id="empty-list"),
    pytest.param({"img_base64": {"a": PNG}}, True, id="dict-of-images"),
    pytest.param({"img_base64": [PNG]}, True, id="list-of-images"),
    pytest.param({"html_base64": PNG, "img_base64": None}, False, id="html-only"),
])
def test_has_plot(plot_result, has_plot):
    (summary,) = summarize_transactions([{"router_res": {"selected_tool": "t"}, "plot_result": plot_result}])
    assert summary["has_plot"] is has_plot


def test_ids_keep_buffer_positions_across_skipped_records():
    records = [record(), record(plot=None), {"router_res": {}, "plot_result": {}},
               {"plot_result": {}}, "not a record", {"router_res": None, "plot_result": {}},
               record("plot_cci_dots", plot=False)]
    summaries = summarize_transactions(records)
    assert [s["tx_id"] for s in summaries] == [0, 6]
    assert summaries[1] == {"tx_id": 6, "selected_tool": "plot_cci_dots", "has_plot": False}


def test_only_the_newest_thirty_are_read():
    records = [record() for _ in range(30)] + [{"router_res": {"selected_tool": "x"}, "plot_result": "boom"}] * 5
    summaries = summarize_transactions(records)
    assert [s["tx_id"] for s in summaries] == list(range(30))


@pytest.mark.parametrize("max_items, ids", [(2, [0, 1]), (2.9, [0, 1]), (0, [])])
def test_max_items(max_items, ids):
    assert [s["tx_id"] for s in summarize_transactions([record()] * 4, max_items=max_items)] == ids


def test_max_query_len():
    (summary,) = summarize_transactions([record(router={"user_query": "한국어 질문입니다"})], max_query_len=4)
    assert summary["user_query"] == "한국어…"


@pytest.mark.parametrize("call, name", [
    pytest.param(lambda: summarize_transactions([], max_items="3"), "max_items", id="max_items"),
    pytest.param(lambda: summarize_transactions([], max_query_len=None), "max_query_len", id="max_query_len"),
    pytest.param(lambda: _shorten("x", max_len="3"), "max_len", id="max_len"),
    pytest.param(lambda: format_tx_summaries_for_llm(current_router_res={}, tx_summaries=[], selection_schema={},
                                                     max_candidates="all"), "max_candidates", id="max_candidates"),
])
def test_integer_parameters_are_checked(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


def test_summaries_need_a_sliceable_list():
    assert summarize_transactions([]) == []
    with pytest.raises(TypeError):
        summarize_transactions({record()["query"]})
    with pytest.raises(TypeError):
        summarize_transactions([record()], 30)


def test_summaries_read_the_agents_history(gpt_agent):
    for tool in ("plot_umap", "plot_cci_dots"):
        gpt_agent.t_hist.add(record(tool))
    assert [s["selected_tool"] for s in summarize_transactions(gpt_agent.t_hist.buf)] == ["plot_cci_dots",
                                                                                           "plot_umap"]


# ----------------------------------------------------------------- payload

GUIDANCE = [
    "Match primarily on router fields (target_analysis/target_celltype/flags/intent/plot_type/selected_tool).",
    "If target_celltype is present in current_router, it must match.",
    "If key router fields mismatch, set need_new_compute=true.",
    "If multiple candidates match, choose the most recent created_at.",
    "If no good match exists, selected_tx_id=null and need_new_compute=true.",
]

EXPECTED_PAYLOAD = """{
  "task": "select_best_previous_transaction",
  "current_router": {
    "selected_tool": "plot_umap",
    "target_celltype": "T 세포",
    "flags": {
      "plot": true,
      "save": false
    },
    "questions": []
  },
  "candidates": [
    {
      "tx_id": 0,
      "target_celltype": "T 세포",
      "has_plot": true
    },
    {
      "tx_id": 3,
      "selected_tool": null,
      "has_plot": false
    }
  ],
  "output_schema": {
    "type": "object",
    "required": [
      "selected_tx_id"
    ],
    "properties": {}
  },
  "matching_guidance": [
    "Match primarily on router fields (target_analysis/target_celltype/flags/intent/plot_type/selected_tool).",
    "If target_celltype is present in current_router, it must match.",
    "If key router fields mismatch, set need_new_compute=true.",
    "If multiple candidates match, choose the most recent created_at.",
    "If no good match exists, selected_tx_id=null and need_new_compute=true."
  ]
}"""


def test_payload_exact_text():
    text = format_tx_summaries_for_llm(
        current_router_res={"selected_tool": "plot_umap", "target_celltype": "T 세포",
                            "flags": {"plot": True, "save": False}, "questions": []},
        tx_summaries=[{"tx_id": 0, "target_celltype": "T 세포", "has_plot": True},
                      {"tx_id": 3, "selected_tool": None, "has_plot": False}],
        selection_schema={"type": "object", "required": ["selected_tx_id"], "properties": {}})
    assert text == EXPECTED_PAYLOAD


def test_payload_of_the_agents_selector_schema_and_candidates_cut():
    summaries = summarize_transactions([record(f"tool_{i}") for i in range(12)])
    text = format_tx_summaries_for_llm(current_router_res={}, tx_summaries=summaries,
                                       selection_schema=agentcore.PREV_TX_SELECTION_SCHEMA_DICT,
                                       max_candidates=10)
    payload = json.loads(text)
    assert list(payload) == ["task", "current_router", "candidates", "output_schema", "matching_guidance"]
    assert payload["candidates"] == summaries[:10]
    assert payload["output_schema"] == agentcore.PREV_TX_SELECTION_SCHEMA_DICT
    assert payload["matching_guidance"] == GUIDANCE
    assert len(format_tx_summaries_for_llm(current_router_res={}, tx_summaries=summaries,
                                           selection_schema={}).split('"tx_id"')) == 13


def test_payload_with_no_candidates():
    payload = json.loads(format_tx_summaries_for_llm(current_router_res={"a": 1}, tx_summaries=[],
                                                     selection_schema={}))
    assert payload["candidates"] == [] and payload["current_router"] == {"a": 1}


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: format_tx_summaries_for_llm({}, [], {}), "takes exactly 0 positional arguments",
                 id="positional"),
    pytest.param(lambda: format_tx_summaries_for_llm(current_router_res={}, tx_summaries=[]),
                 "needs keyword-only argument selection_schema", id="missing"),
    pytest.param(lambda: format_tx_summaries_for_llm(current_router_res={"s": {1}}, tx_summaries=[],
                                                     selection_schema={}),
                 "not JSON serializable", id="not-json"),
])
def test_payload_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ----------------------------------------------------------------- lookup

@pytest.mark.parametrize("tx_id, position", [
    pytest.param("0", 0, id="text-0"),
    pytest.param(0, 0, id="int-0"),
    pytest.param(" 2 ", 2, id="text-with-blanks"),
    pytest.param(1.9, 1, id="float-truncated"),
    pytest.param(True, 1, id="bool"),
    pytest.param(-1, None, id="negative"),
    pytest.param("-1", None, id="negative-text"),
    pytest.param(3, None, id="length"),
    pytest.param("abc", None, id="not-a-number"),
    pytest.param("1.0", None, id="decimal-text"),
    pytest.param(None, None, id="none"),
    pytest.param([0], None, id="list"),
])
def test_get_tx_by_id(tx_id, position):
    records = [record("a"), record("b"), record("c")]
    found = _get_tx_by_id(records, tx_id)
    if position is None:
        assert found is None
    else:
        assert found is records[position]


# ----------------------------------------------------------------- small helpers

@pytest.mark.parametrize("d, keys, default, expected", [
    pytest.param({"a": None, "b": 0}, ["a", "b"], "d", 0, id="skips-none-only"),
    pytest.param({"a": "", "b": 1}, ("a", "b"), "d", "", id="empty-text-counts"),
    pytest.param({"a": None}, ["a", "z"], "d", "d", id="default"),
    pytest.param({"a": 1}, [], "d", "d", id="no-keys"),
    pytest.param({"a": False}, iter(["a"]), None, False, id="iterator"),
])
def test_get_any(d, keys, default, expected):
    assert _get_any(d, keys, default) == expected


@pytest.mark.parametrize("text, max_len, expected", [
    pytest.param(None, 5, None, id="none"),
    pytest.param("  a\tb \n\n c\u00a0 d  ", 140, "a b c d", id="whitespace-runs"),
    pytest.param("abcde", 5, "abcde", id="exact-length"),
    pytest.param("abcdef", 5, "abcd…", id="cut"),
    pytest.param("가나다라마바", 4, "가나다…", id="korean"),
    pytest.param(12345, 3, "12…", id="number"),
    pytest.param(["a", "b"], 140, "['a', 'b']", id="list"),
])
def test_shorten(text, max_len, expected):
    assert _shorten(text, max_len=max_len) == expected


def local_iso(seconds):
    return dt.datetime.fromtimestamp(seconds).isoformat()


@pytest.mark.parametrize("ts, expected", [
    pytest.param(None, None, id="none"),
    pytest.param(dt.datetime(2024, 1, 5, 10, 15), "2024-01-05T10:15:00", id="datetime"),
    pytest.param(dt.datetime(2024, 1, 5, 10, 15, 0, 12, tzinfo=dt.timezone(dt.timedelta(hours=9))),
                 "2024-01-05T10:15:00.000012+09:00", id="datetime-tz"),
    pytest.param(1704449700, local_iso(1704449700), id="epoch-int"),
    pytest.param(1704449700.5, local_iso(1704449700.5), id="epoch-float"),
    pytest.param(True, local_iso(1), id="bool"),
    pytest.param(math.nan, None, id="nan"),
    pytest.param(1e20, None, id="out-of-range"),
    pytest.param("  2024-01-05 anything  ", "2024-01-05 anything", id="iso-prefix"),
    pytest.param("20240105T10:15:00", "2024-01-05T10:15:00", id="compact-colons"),
    pytest.param("20240105T101500", "2024-01-05T10:15:00", id="compact"),
    pytest.param("2024-1-5 10:00:00", "2024-01-05T10:00:00", id="short-fields"),
    pytest.param(" yesterday ", "yesterday", id="unrecognised"),
    pytest.param(dt.date(2024, 1, 5), None, id="date"),
    pytest.param([2024], None, id="list"),
])
def test_to_iso(ts, expected):
    assert _to_iso(ts) == expected
