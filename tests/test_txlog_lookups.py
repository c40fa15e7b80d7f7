"""Rule-based lookups and the decision-tree selection of earlier records."""

from __future__ import annotations

import pandas as pd
import pytest

from support.tx_records import history_of, tx
from tulvek.txlog import transaction_history

TABLE = pd.DataFrame({"gene": ["A"], "pval": [0.1]})


@pytest.fixture
def history():
    """0 explanation | 1 plot+explanation | 2 table | 3 everything (beyond 3) | 4 plot, no analysis."""
    return history_of(
        tx("why", analysis="DEG", celltype="T cell", explanation="T cells differ"),
        tx("gsea", analysis="GSEA", celltype="T cell", plot=True, explanation="pathways"),
        tx("top genes", analysis="DEG", celltype="B cell", table=TABLE),
        tx("all", analysis="DEG", celltype="T cell", plot=True, table=TABLE, explanation="all"),
        tx("bare", plot=True),
    )


def curr(analysis=None, query="q"):
    return tx(query) if analysis is None else tx(query, analysis=analysis)


def index_of(history, record):
    if record is None:
        return None
    matches = [i for i, r in enumerate(history.buf) if r is record]
    assert len(matches) == 1, "the lookup must return the stored object itself"
    return matches[0]


# ---------------------------------------------------------------- fetch_last

@pytest.mark.parametrize("kind, kwargs, expected", [
    pytest.param("plot", {}, 1, id="no-request-no-analysis-condition"),
    pytest.param("plot", {"curr_res": curr("DEG")}, None, id="same-analysis-only-in-window"),
    pytest.param("plot", {"curr_res": curr("DEG"), "max_lookback": 4}, 3, id="longer-window"),
    pytest.param("plot", {"curr_res": curr("DEG"), "require_same_analysis": 0}, 1, id="guard-off"),
    pytest.param("table", {"curr_res": curr("DEG")}, 2, id="table"),
    pytest.param("explanation", {"curr_res": curr("GSEA")}, 1, id="explanation-gsea"),
    pytest.param("plot", {"curr_res": curr(""), "max_lookback": 99}, 1, id="empty-analysis-no-condition"),
    pytest.param("plot", {"curr_res": curr("none"), "max_lookback": 99}, None,
                 id="none-is-an-analysis-and-missing-is-not-none"),
    pytest.param("plot", {"max_lookback": 0}, None, id="lookback-zero"),
    pytest.param("plot", {"max_lookback": -4}, None, id="negative-lookback-slices"),
    pytest.param("explanation", {"max_lookback": -4}, 0, id="negative-lookback-keeps-newest"),
    pytest.param("plot", {"max_lookback": 1.9}, None, id="lookback-truncated"),
    pytest.param("plot_table", {"max_lookback": 99}, None, id="not-a-kind"),
])
def test_fetch_last(history, kind, kwargs, expected):
    record, index = history.fetch_last(kind, **kwargs)
    assert index == expected and index_of(history, record) == expected


def test_fetch_last_on_an_empty_buffer_and_bad_arguments(history):
    assert transaction_history().fetch_last("plot") == (None, None)
    with pytest.raises(TypeError, match=r"'query_item' has incorrect type \(expected str"):
        history.fetch_last(None)
    with pytest.raises(TypeError, match=r"'curr_res' has incorrect type \(expected dict, got list"):
        history.fetch_last("plot", curr_res=[])
    with pytest.raises(TypeError, match="positional"):
        history.fetch_last("plot", None)


# ---------------------------------------------------------------- fetch_last_any

@pytest.mark.parametrize("request_, kwargs, expected", [
    pytest.param(curr("DEG", "표로 보여줘"), {}, (0, "explanation"), id="only-kind-held-wins"),
    pytest.param(curr("GSEA"), {"prefer_order": ("table", "plot", "explanation")}, (1, "plot"),
                 id="first-held-in-preference"),
    pytest.param(curr("GSEA", "해석해줘"), {}, (1, "explanation"), id="inferred-explanation-first"),
    pytest.param(curr("GSEA", "umap again"), {}, (1, "plot"), id="inferred-plot-first"),
    pytest.param(curr("DEG", "top genes"), {"require_same_analysis": False, "max_lookback": 3},
                 (0, "explanation"), id="guard-off"),
    pytest.param(curr("GSEA"), {"prefer_order": ()}, None, id="empty-preference"),
    pytest.param(curr("GSEA"), {"prefer_order": ["table"]}, None, id="kind-not-held"),
    pytest.param(curr("DEG"), {"prefer_order": ["table"]}, (2, "table"), id="table-at-two"),
    pytest.param(curr("none"), {"max_lookback": 99}, None, id="none-analysis-must-match"),
    pytest.param(curr(None, "plot"), {"max_lookback": 0}, None, id="lookback-zero"),
    pytest.param({"query": "plot"}, {"prefer_order": ["plot"], "max_lookback": 99}, (1, "plot"),
                 id="request-without-router"),
])
def test_fetch_last_any(history, request_, kwargs, expected):
    record, kind, index = history.fetch_last_any(request_, **kwargs)
    if expected is None:
        assert (record, kind, index) == (None, None, None)
    else:
        assert (index, kind) == expected and index_of(history, record) == index


def test_fetch_last_any_returns_the_callers_kind_object(history):
    kind = "".join(["pl", "ot"])
    _, picked, _ = history.fetch_last_any(curr("GSEA"), prefer_order=[kind])
    assert picked is kind


@pytest.mark.parametrize("request_, kwargs, error, message", [
    pytest.param(None, {}, TypeError, r"'curr_res' has incorrect type \(expected dict, got NoneType",
                 id="request-none"),
    pytest.param({"query": None}, {}, TypeError, r"Argument 'q' has incorrect type", id="query-null"),
    pytest.param(curr(), {"prefer_order": [None]}, TypeError, r"Argument 'query_item' has incorrect type",
                 id="kind-not-text"),
    pytest.param(curr(), {"prefer_order": 5}, TypeError, "not iterable", id="order-not-iterable"),
])
def test_fetch_last_any_failures(history, request_, kwargs, error, message):
    with pytest.raises(error, match=message):
        history.fetch_last_any(request_, **kwargs)


# ---------------------------------------------------------------- fetch_last_by_target_analysis

@pytest.mark.parametrize("analysis, kwargs, expected", [
    pytest.param("DEG", {}, 0, id="newest"),
    pytest.param("GSEA", {}, 1, id="second"),
    pytest.param("deg", {}, None, id="case-sensitive"),
    pytest.param("none", {}, None, id="none-outside-window"),
    pytest.param("none", {"max_lookback": 5}, 4, id="missing-analysis-reads-none"),
    pytest.param("DEG", {"max_lookback": 0}, None, id="lookback-zero"),
])
def test_fetch_last_by_target_analysis(history, analysis, kwargs, expected):
    record, index = history.fetch_last_by_target_analysis(analysis, **kwargs)
    assert index == expected and index_of(history, record) == expected


def test_fetch_last_by_target_analysis_null_and_missing_router():
    history = history_of(tx("null", analysis=None), {"query": "no router", "router_res": None})
    record, index = history.fetch_last_by_target_analysis("none")
    assert index == 1 and record is history.buf[1]
    with pytest.raises(TypeError, match=r"'target_analysis' has incorrect type"):
        history.fetch_last_by_target_analysis(None)


def test_lookups_leave_the_buffer_alone(history):
    before = list(history.buf)
    history.fetch_last("plot", max_lookback=99)
    history.fetch_last_any(curr(), max_lookback=99)
    history.fetch_last_by_target_analysis("DEG")
    assert history.buf == before and all(a is b for a, b in zip(history.buf, before))


# ---------------------------------------------------------------- select_best_previous

@pytest.fixture
def tree():
    """0 GSEA/T plot | 1 DEG/B plot | 2 DEG/T plot | 3 DEG/T table+plot (beyond 3)."""
    return history_of(
        tx("a", analysis="GSEA", celltype="T", plot=True),
        tx("b", analysis="DEG", celltype="B", plot=True),
        tx("c", analysis="DEG", celltype="T", plot=True),
        tx("d", analysis="DEG", celltype="T", plot=True, table=TABLE),
    )


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, (0, "none"), id="1-nothing-set"),
    pytest.param({"max_lookback": 0}, (0, "none"), id="1-ignores-window"),
    pytest.param({"target_analysis": "DEG", "query_item": "plot"}, (1, "plot"), id="2-analysis-artifact"),
    pytest.param({"target_analysis": "DEG", "query_item": "table"}, None, id="2-no-fallback"),
    pytest.param({"query_item": "plot"}, (0, "plot"), id="3-artifact"),
    pytest.param({"query_item": "table"}, (0, "none"), id="3-falls-back-to-newest"),
    pytest.param({"query_item": "plot", "max_lookback": 0}, (0, "none"), id="3-empty-window"),
    pytest.param({"target_analysis": "DEG"}, (1, "none"), id="4-analysis"),
    pytest.param({"target_analysis": "Deg"}, None, id="4-case-sensitive"),
    pytest.param({"target_analysis": "None"}, None, id="4-capitalised-none-is-given"),
    pytest.param({"target_celltype": "T"}, (0, "none"), id="5-celltype"),
    pytest.param({"target_celltype": "B"}, (1, "none"), id="5-celltype-b"),
    pytest.param({"target_celltype": "NK"}, None, id="5-no-match"),
    pytest.param({"target_celltype": "T", "target_analysis": "DEG", "query_item": "plot"}, (2, "plot"),
                 id="6a-all-three-beats-newer-partial"),
    pytest.param({"target_celltype": "B", "target_analysis": "GSEA", "query_item": "plot"}, (1, "plot"),
                 id="6b-drops-analysis"),
    pytest.param({"target_celltype": "T", "target_analysis": "DEG", "query_item": "table"}, (2, "none"),
                 id="6c-drops-artifact"),
    pytest.param({"target_celltype": "T", "target_analysis": "DEG", "query_item": "table",
                  "max_lookback": 4}, (3, "table"), id="6a-longer-window"),
    pytest.param({"target_celltype": "B", "target_analysis": "GSEA", "query_item": "table"}, None,
                 id="6-never-celltype-alone"),
    pytest.param({"target_celltype": "T", "query_item": "plot"}, (0, "plot"), id="7-celltype-artifact"),
    pytest.param({"target_celltype": "T", "query_item": "table"}, None, id="7-no-fallback"),
    pytest.param({"target_celltype": "T", "target_analysis": "DEG"}, (2, "none"), id="8-analysis-celltype"),
    pytest.param({"target_celltype": "T", "target_analysis": "DEG", "max_lookback": -2}, None,
                 id="8-negative-window"),
    pytest.param({"target_celltype": "T", "target_analysis": "DEG", "max_lookback": 2.9}, None,
                 id="8-window-truncated"),
    pytest.param({"target_analysis": "DEG", "curr_res": {"x": 1}, "prefer_order": 42}, (1, "none"),
                 id="curr_res-and-prefer_order-no-effect"),
])
def test_select_best_previous(tree, kwargs, expected):
    record, item, index = tree.select_best_previous(**kwargs)
    if expected is None:
        assert (record, item, index) == (None, "none", None)
    else:
        assert (index, item) == expected and record is tree.buf[index]


@pytest.mark.parametrize("kwargs", [
    pytest.param({}, id="case-1"),
    pytest.param({"query_item": "plot"}, id="case-3"),
    pytest.param({"target_celltype": "T", "target_analysis": "DEG", "query_item": "plot"}, id="case-6"),
])
def test_select_best_previous_on_an_empty_buffer(kwargs):
    assert transaction_history().select_best_previous(**kwargs) == (None, "none", None)


def test_select_best_previous_hands_back_the_passed_kind_and_the_stored_record(tree):
    kind = "".join(["pl", "ot"])
    record, item, index = tree.select_best_previous(query_item=kind)
    assert item is kind and record is tree.buf[0]
    record["explanation"] = "added later"
    assert tree.buf[0]["explanation"] == "added later"


def test_select_best_previous_reads_records_without_router_as_unset():
    history = history_of({"query": "bare", "router_res": None}, tx("t", celltype="T"))
    record, item, index = history.select_best_previous(target_celltype="T")
    assert (item, index) == ("none", 1)
    assert history.select_best_previous(target_celltype="none", target_analysis="none") == (
        history.buf[0], "none", 0)


@pytest.mark.parametrize("args, kwargs, message", [
    pytest.param((), {"target_analysis": None}, r"'target_analysis' has incorrect type \(expected str",
                 id="analysis-none"),
    pytest.param((), {"target_celltype": 3}, r"'target_celltype' has incorrect type", id="celltype-int"),
    pytest.param((), {"query_item": None}, r"'query_item' has incorrect type", id="item-none"),
    pytest.param((), {"curr_res": []}, r"'curr_res' has incorrect type \(expected dict, got list",
                 id="curr_res-list"),
    pytest.param((), {"max_lookback": "3"}, r"'max_lookback' has incorrect type \(expected int",
                 id="lookback-text"),
    pytest.param((), {"max_lookback": "3", "target_analysis": None, "curr_res": []},
                 r"'max_lookback' has incorrect type", id="lookback-checked-first"),
    pytest.param((), {"target_analysis": None, "curr_res": []}, r"'target_analysis' has incorrect type",
                 id="fields-before-curr_res"),
    pytest.param(("DEG",), {}, "positional argument", id="positional"),
    pytest.param((), {"target": "DEG"}, "unexpected keyword argument 'target'", id="unknown-keyword"),
])
def test_select_best_previous_argument_errors(tree, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        tree.select_best_previous(*args, **kwargs)
