"""Similarity scoring of an earlier record against the current request."""

from __future__ import annotations

import copy

import pytest

from tulvek.txlog import score_and_report

PART_NAMES = [
    "target_analysis_match", "plot_type_match", "tool_match", "flag_plot_match",
    "flag_table_summary_match", "flag_explain_data_match", "flag_specific_pathway_match",
    "pathway_phrase_sim", "query_sim", "reason_sim", "target_cells_overlap",
    "target_genes_overlap", "keywords_overlap", "recency_bonus", "confidence_bonus",
]

GENES = [f"G{i}" for i in range(8)]


def full_record(confidence=10):
    return {
        "query": "Show CD8 T cell markers",
        "router_res": {
            "target_analysis": "DEG", "plot_type": "box", "selected_tool": "plot_box",
            "flags": {"plot": True, "table_summary": False, "explain_data": True,
                      "specific_pathway": False, "recurrent_query": True},
            "pathway_phrase": "interferon gamma", "reason": "user wants markers",
            "confidence": confidence,
        },
        "plot_params": {
            "target_cells": [f"C{i}" for i in range(7)],
            "target_genes": list(GENES),
            "select_cfg": {"target_keywords": [f"k{i}" for i in range(6)]},
        },
    }


def parts_of(curr, past, idx=0):
    score, report = score_and_report(curr, past, idx)
    assert list(report) == ["total", "parts"]
    assert list(report["parts"]) == PART_NAMES
    assert all(type(v) is float for v in report["parts"].values())
    assert type(score) is float and report["total"] == score
    total = 0.0
    for value in report["parts"].values():
        total += value
    assert score == total  # summed in table order
    return report["parts"]


def test_everything_matching_at_the_front_scores_the_maximum():
    curr, past = full_record(), full_record()
    before = copy.deepcopy((curr, past))
    parts = parts_of(curr, past)
    assert parts == {
        "target_analysis_match": 5.0, "plot_type_match": 5.0, "tool_match": 3.0,
        "flag_plot_match": 1.0, "flag_table_summary_match": 1.0, "flag_explain_data_match": 1.0,
        "flag_specific_pathway_match": 0.5, "pathway_phrase_sim": 1.0, "query_sim": 1.5,
        "reason_sim": 0.5, "target_cells_overlap": 0.8 * 6.0, "target_genes_overlap": 0.8 * 6.0,
        "keywords_overlap": 3.0, "recency_bonus": 0.8, "confidence_bonus": 10.0 * 0.05,
    }
    assert score_and_report(curr, past, 0)[0] == pytest.approx(33.4)
    assert (curr, past) == before


def test_two_empty_records_agree_on_their_missing_fields():
    parts = parts_of({}, {})
    assert sum(parts.values()) == pytest.approx(13.8)
    assert {k for k, v in parts.items() if v} == {
        "target_analysis_match", "plot_type_match", "tool_match", "recency_bonus"}


def rr(**fields):
    return {"query": "", "router_res": fields}


@pytest.mark.parametrize("curr, past, part, expected", [
    pytest.param(rr(target_analysis="none"), rr(target_analysis="none"), "target_analysis_match", 5.0,
                 id="none-equals-none"),
    pytest.param(rr(target_analysis="none"), rr(), "target_analysis_match", 0.0,
                 id="none-against-missing"),
    pytest.param(rr(plot_type="dot"), rr(plot_type="Dot"), "plot_type_match", 0.0, id="case-matters"),
    pytest.param(rr(plot_type="dot", plot_type_to_draw="x"), rr(plot_type="dot", plot_type_to_draw="y"),
                 "plot_type_match", 5.0, id="only-plot_type-read"),
    pytest.param(rr(selected_tool="t"), rr(selected_tool="t"), "tool_match", 3.0, id="tool"),
    pytest.param(rr(flags={"plot": False}), rr(flags={"plot": False}), "flag_plot_match", 1.0,
                 id="flag-false-both"),
    pytest.param(rr(flags={"plot": True}), rr(flags={}), "flag_plot_match", 0.0, id="flag-one-side"),
    pytest.param(rr(flags={"specific_pathway": 1}), rr(flags={"specific_pathway": True}),
                 "flag_specific_pathway_match", 0.5, id="flag-equal-values"),
    pytest.param(rr(flags={"table_summary": True}), rr(flags={"table_summary": False}),
                 "flag_table_summary_match", 0.0, id="flag-differs"),
    pytest.param(rr(pathway_phrase="IFN-g"), rr(), "pathway_phrase_sim", 0.0, id="phrase-missing"),
    pytest.param(rr(reason="abcd"), rr(reason="abxy"), "reason_sim", 0.25, id="reason-half"),
    pytest.param({"query": "abcd"}, {"query": "ABXY"}, "query_sim", 0.75, id="query-half"),
    pytest.param({"query": "   "}, {"query": "x"}, "query_sim", 0.0, id="query-blank"),
    pytest.param({"router_res": {"confidence": 7}}, {"router_res": {"confidence": 7}},
                 "confidence_bonus", 7.0 * 0.05, id="confidence-7"),
    pytest.param({}, {"router_res": {"confidence": "8"}}, "confidence_bonus", 0.4, id="confidence-text"),
    pytest.param({"router_res": {"confidence": 9}}, {}, "confidence_bonus", 0.0,
                 id="current-confidence-ignored"),
    pytest.param({"router_res": None}, {"router_res": {}}, "target_analysis_match", 5.0,
                 id="router-none-is-empty"),
])
def test_single_parts(curr, past, part, expected):
    assert parts_of(curr, past)[part] == pytest.approx(expected)


def params(cells=(), genes=(), keywords=None):
    p = {"target_cells": list(cells), "target_genes": list(genes)}
    if keywords is not None:
        p["select_cfg"] = {"target_keywords": list(keywords)}
    return {"plot_params": p}


@pytest.mark.parametrize("curr, past, expected", [
    pytest.param(params(genes=GENES), params(genes=GENES), (0.0, 4.8, 0.0), id="eight-genes-capped"),
    pytest.param(params(genes=GENES[:3]), params(genes=GENES), (0.0, 0.8 * 3.0, 0.0), id="three-genes"),
    pytest.param(params(cells=["T", None]), params(cells=("T", "B")), (0.8, 0.0, 0.0), id="cells"),
    pytest.param(params(keywords=["ifn", "tnf"]), params(keywords=["ifn", "TNF"]), (0.0, 0.0, 0.5),
                 id="keywords-case-kept"),
    pytest.param({}, params(genes=GENES), (0.0, 0.0, 0.0), id="no-current-params"),
    pytest.param({"plot_params": {}}, params(genes=GENES), (0.0, 0.0, 0.0), id="empty-current-params"),
    pytest.param({"plot_params": {"target_genes": ["G1"], "select_cfg": object()}},
                 {"plot_params": {"target_genes": "G1", "select_cfg": object()}}, (0.0, 0.8, 0.0),
                 id="text-genes-and-object-select_cfg"),
])
def test_overlap_parts(curr, past, expected):
    parts = parts_of(curr, past)
    got = (parts["target_cells_overlap"], parts["target_genes_overlap"], parts["keywords_overlap"])
    assert got == pytest.approx(expected)


@pytest.mark.parametrize("idx, expected", [
    pytest.param(0, 0.8, id="newest"), pytest.param(1, 0.4, id="second"),
    pytest.param(3, 0.2, id="fourth"), pytest.param(2.9, 0.8 / 3, id="truncated"),
    pytest.param(-2, -0.8, id="negative"), pytest.param(True, 0.4, id="bool"),
])
def test_recency_bonus(idx, expected):
    assert parts_of({}, {}, idx)["recency_bonus"] == pytest.approx(expected)


@pytest.mark.parametrize("args, error, message", [
    pytest.param(({}, {}, -1), ZeroDivisionError, "float division by zero", id="idx-minus-one"),
    pytest.param((None, {}, 0), TypeError, r"'curr' has incorrect type \(expected dict, got NoneType",
                 id="curr-none"),
    pytest.param(({}, [], 0), TypeError, r"'past' has incorrect type \(expected dict, got list",
                 id="past-list"),
    pytest.param(({}, {}, "0"), TypeError, r"'idx_from_latest' has incorrect type \(expected int, got str",
                 id="idx-text"),
    pytest.param(({}, {"router_res": {"confidence": "high"}}, 0), ValueError, "could not convert",
                 id="confidence-not-a-number"),
    pytest.param((rr(reason=None), rr(reason="x"), 0), TypeError,
                 r"Argument 'a' has incorrect type \(expected str, got NoneType", id="reason-null"),
    pytest.param(({"router_res": ["x"]}, {}, 0), AttributeError, "get", id="router-not-mapping"),
])
def test_failures(args, error, message):
    with pytest.raises(error, match=message):
        score_and_report(*args)


def test_dict_subclass_records_are_refused():
    class Record(dict):
        pass

    with pytest.raises(TypeError, match="'past' has incorrect type"):
        score_and_report({}, Record(), 0)
