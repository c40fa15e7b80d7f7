"""Best-scoring earlier record with its payload, and the one-call lookup with fallbacks."""

from __future__ import annotations

import pytest

from support.tx_records import IMG, deg_table, history_of, request, tx
from tulvek.txlog import score_and_report, transaction_history

NO_CANDIDATE = -1e18


def follow_up(item="plot", query="show the box plot again", **fields):
    fields.setdefault("analysis", "DEG")
    fields.setdefault("plot_type", "box")
    fields.setdefault("tool", "plot_box")
    return request(query, item=item, **fields)


@pytest.fixture
def history():
    """0 GSEA explanation | 1 DEG violin plot | 2 DEG box plot+table (best for a box request)."""
    return history_of(
        tx("gsea pathways", analysis="GSEA", plot_type="bar", tool="plot_gsea_go", explanation="pathways"),
        tx("violin of CD8A", analysis="DEG", plot_type="violin", tool="plot_violin", plot=True),
        tx("box plot of CD8A", analysis="DEG", plot_type="box", tool="plot_box", plot=True,
           table=deg_table(30)),
    )


def best(history, curr, **kwargs):
    return history.fetch_best_item_with_payload(history.buf, curr, **kwargs)


# ---------------------------------------------------------------- fetch_best_item_with_payload

def test_scored_match_returns_the_best_record_with_its_report(history):
    curr = follow_up()
    record, payload, score = best(history, curr)
    assert record is history.buf[2]
    expected_score, expected_report = score_and_report(curr, history.buf[2], 2)
    assert score == expected_score > score_and_report(curr, history.buf[1], 1)[0]
    assert list(payload) == ["source", "wanted", "best_score", "match_report", "auto_picked", "plot"]
    assert payload["source"] == "scored_match" and payload["wanted"] == "plot"
    assert payload["best_score"] == score and payload["match_report"] == expected_report
    assert payload["auto_picked"] is False
    assert payload["plot"] == {"img_base64": IMG, "images": None}


def test_below_threshold_the_newest_holder_is_returned_with_the_best_report(history):
    curr = follow_up()
    record, payload, score = best(history, curr, min_score=100)
    assert record is history.buf[1]  # newest plot, not the best-scoring one
    assert list(payload) == ["source", "wanted", "match_report", "best_score_seen", "auto_picked", "plot"]
    assert payload["source"] == "fallback_last"
    assert payload["best_score_seen"] == score == score_and_report(curr, history.buf[2], 2)[0]
    assert payload["match_report"] == score_and_report(curr, history.buf[2], 2)[1]


def test_threshold_is_inclusive(history):
    curr = follow_up()
    top = score_and_report(curr, history.buf[2], 2)[0]
    assert best(history, curr, min_score=top)[1]["source"] == "scored_match"
    assert best(history, curr, min_score=top + 1e-9)[1]["source"] == "fallback_last"


def test_equal_scores_keep_the_newer_record():
    # The older record's confidence makes up exactly for its smaller recency bonus.
    same = dict(analysis="DEG", plot_type="box", tool="plot_box", plot=True)
    history = history_of(tx("q", router={"confidence": 0}, **same),
                         tx("q", router={"confidence": 8}, **same))
    curr = follow_up(query="q")
    assert score_and_report(curr, history.buf[0], 0)[0] == score_and_report(curr, history.buf[1], 1)[0]
    assert best(history, curr)[0] is history.buf[0]
    history.buf[1]["router_res"]["confidence"] = 9
    assert best(history, curr)[0] is history.buf[1]


def test_table_preview_uses_the_current_requests_keywords(history):
    curr = follow_up(item="table", router={"pathway_phrase": "FC"},
                     params={"target_genes": ["mean"], "target_cells": None,
                             "select_cfg": {"target_keywords": ["pval"]}})
    record, payload, _ = best(history, curr, table_max_rows=5, table_max_cols=3)
    assert record is history.buf[2] and list(payload)[-1] == "table_summary"
    summary = payload["table_summary"]
    assert summary["which_df"] == "df_res" and summary["shape"] == (30, 4)
    assert summary["columns_shown"] == ["pval_adj", "log2_FC", "mean_ref"]
    assert summary["note"] == ("Columns prioritized by keywords: 3 matched. Columns truncated to "
                               "max_cols=3. Rows truncated to max_rows=5.")
    assert len(summary["head"]) == 5


def test_table_preview_without_keywords(history):
    _, payload, _ = best(history, follow_up(item="table"), table_max_rows=30.5)
    assert payload["table_summary"]["note"] == "No truncation applied."
    assert payload["table_summary"]["columns_shown"] == ["gene", "pval_adj", "log2_FC", "mean_ref"]


def test_explanation_artifact_and_images_list():
    history = history_of(
        tx("why", explanation="Because."),
        tx("many", plot_res={"images": [IMG, IMG]}),
    )
    _, payload, _ = best(history, request("why", item="explanation"))
    assert payload["explanation"] == "Because."
    _, payload, _ = best(history, request("many", item="plot"))
    assert payload["plot"] == {"img_base64": None, "images": [IMG, IMG]}


def test_automatic_pick_decides_the_kind_then_scoring_picks_the_record(history):
    curr = follow_up(item="none", query="표로 다시 보여줘")
    record, payload, score = best(history, curr)
    # The pick (same analysis, table first) finds the plot at 1; the box record scores best.
    assert record is history.buf[2]
    assert list(payload) == ["source", "wanted", "best_score", "match_report", "auto_picked",
                             "picked_item", "picked_index", "prefer_order", "plot"]
    assert payload["wanted"] == "plot" and payload["auto_picked"] is True
    assert (payload["picked_item"], payload["picked_index"]) == ("plot", 1)
    assert payload["prefer_order"] == ("table", "plot", "explanation")


def test_automatic_pick_reads_the_instance_buffer_not_the_given_list(history):
    curr = follow_up(item="none")
    assert history.fetch_best_item_with_payload([], curr) == (
        None, {"why": "no candidate and no fallback_last"}, NO_CANDIDATE)
    assert transaction_history().fetch_best_item_with_payload(history.buf, curr) == (
        None, {"why": "query_item=none and no artifacts in history"}, None)


@pytest.mark.parametrize("curr, expected", [
    pytest.param(tx("q", item="plot"), (None, {"why": "recurrent_query=False"}, None), id="no-flags"),
    pytest.param(request("q", recurrent=False, item="plot"), (None, {"why": "recurrent_query=False"}, None),
                 id="not-a-follow-up"),
    pytest.param({"query": "q"}, (None, {"why": "recurrent_query=False"}, None), id="no-router"),
    pytest.param(request("q"), (None, {"why": "query_item=none and no artifacts in history"}, None),
                 id="missing-kind-is-none"),
    pytest.param(request("q", item="code"), (None, {"why": "no candidate and no fallback_last"},
                                            NO_CANDIDATE), id="not-a-kind"),
])
def test_refusals(curr, expected):
    history = history_of(tx("x", explanation="   "))
    assert history.fetch_best_item_with_payload(history.buf, curr) == expected


@pytest.mark.parametrize("args, kwargs, error, message", [
    pytest.param(((), follow_up()), {}, TypeError, r"'history_buf' has incorrect type \(expected list, got tuple",
                 id="buffer-tuple"),
    pytest.param(([], None), {}, TypeError, r"'curr_res' has incorrect type \(expected dict", id="request-none"),
    pytest.param(([], follow_up()), {"table_max_rows": "5"}, TypeError, r"'table_max_rows' has incorrect type",
                 id="rows-text"),
    pytest.param(([], follow_up()), {"min_score": [6]}, TypeError, "float", id="threshold-list"),
    pytest.param(([None], follow_up()), {}, TypeError, r"'res_to_user' has incorrect type", id="entry-none"),
    pytest.param(([], {"router_res": ["x"]}), {}, AttributeError, "get", id="router-not-mapping"),
])
def test_failures(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        transaction_history().fetch_best_item_with_payload(*args, **kwargs)


def test_module_functions_are_read_when_called(history, monkeypatch):
    # Replacing the module's scoring, artifact test, preference order or preview
    # changes what the lookup does, as it would for a module global.
    import tulvek.txlog as txlog

    calls = []
    monkeypatch.setattr(txlog, "has_artifact", lambda rec, kind: rec is history.buf[0])
    monkeypatch.setattr(txlog, "score_and_report",
                        lambda curr, past, idx_from_latest: (42.0, {"stub": idx_from_latest}))
    monkeypatch.setattr(txlog, "infer_prefer_order_from_query",
                        lambda q: calls.append(q) or ("explanation", "plot", "table"))
    monkeypatch.setattr(txlog, "summarize_table_from_plot_res",
                        lambda plot_res, **kwargs: {"stub_preview": sorted(kwargs)})

    record, payload, score = best(history, follow_up(item="table"))
    assert record is history.buf[0] and score == 42.0
    assert payload["match_report"] == {"stub": 0}
    assert payload["table_summary"] == {"stub_preview": ["col_priority_keywords", "max_cols", "max_rows"]}

    best(history, follow_up(item="none", query="again please"))
    assert calls == ["again please"]


@pytest.mark.parametrize("scored, error, message", [
    pytest.param(3.0, TypeError, "cannot unpack non-iterable float object", id="not-a-pair"),
    pytest.param((1.0,), ValueError, r"not enough values to unpack \(expected 2, got 1\)", id="one"),
    pytest.param((1.0, {}, 2), ValueError, r"too many values to unpack \(expected 2\)", id="three"),
])
def test_a_replaced_scoring_must_return_a_pair(history, monkeypatch, scored, error, message):
    import tulvek.txlog as txlog

    monkeypatch.setattr(txlog, "score_and_report", lambda *args, **kwargs: scored)
    with pytest.raises(error, match=message):
        best(history, follow_up())


def test_nothing_is_changed_or_copied(history):
    import copy

    before = copy.deepcopy(history.buf)
    record, payload, _ = best(history, follow_up(item="table"))
    assert record is history.buf[2]
    assert repr(history.buf) == repr(before)


# ---------------------------------------------------------------- fetch_best

def test_fetch_best_scored_match_reports_threshold_as_float(history):
    record, payload, score = history.fetch_best(follow_up(), min_score=6)
    assert record is history.buf[2]
    assert list(payload) == ["source", "wanted", "best_score", "match_report", "auto_picked", "plot",
                             "min_score"]
    assert payload["source"] == "scored_match" and payload["min_score"] == 6.0
    assert type(payload["min_score"]) is float and score == payload["best_score"]


def test_fetch_best_fallback_is_reported_as_scored_match(history):
    record, payload, score = history.fetch_best(follow_up(), min_score=100)
    assert record is history.buf[1]
    assert list(payload) == ["source", "wanted", "match_report", "best_score_seen", "auto_picked", "plot",
                             "min_score"]
    assert payload["source"] == "scored_match" and payload["best_score_seen"] == score < 100


def test_fetch_best_scored_lookup_scans_the_whole_buffer():
    history = history_of(*[tx(f"q{i}") for i in range(5)], tx("old", table=deg_table(3)))
    record, payload, _ = history.fetch_best(request("old", item="table"), max_lookback=1)
    assert record is history.buf[5] and payload["table_summary"]["shape"] == (3, 4)


def test_fetch_best_automatic_pick(history):
    curr = follow_up(item="none", query="결과를 해석해줘", analysis="GSEA")
    record, payload, score = history.fetch_best(curr)
    assert record is history.buf[0] and score is None
    assert list(payload) == ["source", "picked_item", "picked_index", "max_lookback",
                             "require_same_analysis", "explanation"]
    assert payload == {"source": "auto_pick_last_any", "picked_item": "explanation", "picked_index": 0,
                       "max_lookback": 3, "require_same_analysis": True, "explanation": "pathways"}


def test_fetch_best_automatic_pick_attaches_a_table_preview():
    history = history_of(tx("t", analysis="DEG", plot=True, table=deg_table(30)))
    curr = follow_up(item="none", query="상위 유전자 표", router={"pathway_phrase": "pval"})
    record, payload, _ = history.fetch_best(curr, table_max_rows=2.5, require_same_analysis=[1])
    assert record is history.buf[0] and payload["picked_item"] == "table"
    assert payload["require_same_analysis"] is True
    assert payload["table_summary"]["columns_shown"][0] == "pval_adj"
    assert len(payload["table_summary"]["head"]) == 2


@pytest.mark.parametrize("curr, kwargs, expected_why", [
    pytest.param(request("q", recurrent=False, item="plot"), {}, "recurrent_query=False", id="not-follow-up"),
    pytest.param({"query": "q"}, {}, "recurrent_query=False", id="no-router"),
    pytest.param({"query": "q", "router_res": ["truthy"]}, {}, "recurrent_query=False",
                 id="router-not-a-dict"),
    pytest.param(follow_up(item="none", analysis="CNV"), {}, "query_item=none but no artifacts found",
                 id="no-same-analysis"),
    pytest.param(follow_up(item="none"), {"max_lookback": 0}, "query_item=none but no artifacts found",
                 id="lookback-zero"),
])
def test_fetch_best_refusals(history, curr, kwargs, expected_why):
    assert history.fetch_best(curr, **kwargs) == (None, {"why": expected_why, "source": "none"}, None)


def test_fetch_best_automatic_pick_across_analyses(history):
    record, payload, _ = history.fetch_best(follow_up(item="none", analysis="CNV"),
                                            require_same_analysis=False)
    assert record is history.buf[0] and payload["picked_item"] == "explanation"
    assert payload["require_same_analysis"] is False


def test_fetch_best_named_kind_nobody_holds(history):
    assert history.fetch_best(follow_up(item="code")) == (
        None, {"why": "score failed and no fallback_last", "source": "none", "wanted": "code"},
        NO_CANDIDATE)


def test_fetch_best_uses_the_instances_own_lookups():
    class Stubborn(transaction_history):
        def fetch_best_item_with_payload(self, history_buf, curr_res, **kwargs):
            return None, {"why": "refused"}, 1.5

    history = Stubborn()
    history.add(tx("x", explanation="kept"))
    record, payload, score = history.fetch_best(request("x", item="explanation"))
    assert record is history.buf[0] and score == 1.5
    assert payload == {"source": "fallback_last", "wanted": "explanation", "explanation": "kept"}


@pytest.mark.parametrize("args, kwargs, error, message", [
    pytest.param((None,), {}, TypeError, r"'curr_res' has incorrect type \(expected dict", id="request-none"),
    pytest.param(({},), {"max_lookback": "3"}, TypeError, r"'max_lookback' has incorrect type", id="lookback"),
    pytest.param(({},), {"min_score": "high"}, ValueError, "could not convert", id="threshold-text"),
    pytest.param(({"router_res": {"flags": ["x"]}},), {}, AttributeError, "get", id="flags-not-mapping"),
    pytest.param(({},), {"max_rows": 3}, TypeError, "unexpected keyword argument 'max_rows'", id="bad-keyword"),
])
def test_fetch_best_failures(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        transaction_history().fetch_best(*args, **kwargs)
