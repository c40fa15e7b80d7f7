"""Whether a record holds a plot, a table or an explanation; preferred-kind order."""

from __future__ import annotations

import pandas as pd
import pytest

from support.tx_records import IMG, tx
from tulvek.txlog import has_artifact, infer_prefer_order_from_query

PLOT_ORDER = ("plot", "table", "explanation")
TABLE_ORDER = ("table", "plot", "explanation")
EXPLANATION_ORDER = ("explanation", "table", "plot")


@pytest.mark.parametrize("record, kind, expected", [
    pytest.param({"plot_res": {"img_base64": IMG}}, "plot", True, id="plot-image"),
    pytest.param({"plot_res": {"img_base64": {"a": IMG}}}, "plot", True, id="plot-image-dict"),
    pytest.param({"plot_res": {"img_base64": "", "images": []}}, "plot", False, id="plot-empty"),
    pytest.param({"plot_res": {"images": [IMG]}}, "plot", True, id="plot-images-only"),
    pytest.param({}, "plot", False, id="plot-no-result"),
    pytest.param({"plot_res": None}, "plot", False, id="plot-result-none"),
    pytest.param({"plot_res": {"df_res": None, "df_raw": pd.DataFrame()}}, "table", True,
                 id="table-empty-frame-counts"),
    pytest.param({"plot_res": {"df_matrix": 0}}, "table", True, id="table-any-non-none"),
    pytest.param({"plot_res": {"df_res": None, "img_base64": IMG}}, "table", False, id="table-none"),
    pytest.param({}, "table", False, id="table-no-result"),
    pytest.param({"plot_result": {"img_base64": IMG, "df_res": pd.DataFrame()}}, "plot", False,
                 id="agent-key-plot_result-not-read"),
    pytest.param({"explanation": "Markdown **text**"}, "explanation", True, id="explanation"),
    pytest.param({"explanation": "  \n\t\n "}, "explanation", False, id="explanation-blank"),
    pytest.param({"explanation": None}, "explanation", False, id="explanation-none"),
    pytest.param({}, "explanation", False, id="explanation-missing"),
    pytest.param({"plot_res": {"img_base64": IMG}, "explanation": "x"}, "plot_table", False,
                 id="plot_table"),
    pytest.param({"plot_res": {"img_base64": IMG}}, "none", False, id="none"),
    pytest.param({"plot_res": {"img_base64": IMG}}, "Plot", False, id="capitalised"),
    pytest.param({"explanation": "x"}, "code", False, id="code"),
])
def test_has_artifact(record, kind, expected):
    result = has_artifact(record, kind)
    assert result is expected


@pytest.mark.parametrize("record, kind, error, message", [
    pytest.param(None, "plot", TypeError, r"'res_to_user' has incorrect type \(expected dict, got NoneType",
                 id="record-none"),
    pytest.param({}, None, TypeError, r"'query_item' has incorrect type \(expected str, got NoneType",
                 id="kind-none"),
    pytest.param({"plot_res": ["img"]}, "plot", AttributeError, "get", id="result-not-a-dict"),
    pytest.param({"plot_res": ["img"]}, "table", AttributeError, "get", id="table-result-not-a-dict"),
    pytest.param({"explanation": ["text"]}, "explanation", AttributeError, "strip",
                 id="explanation-not-text"),
])
def test_has_artifact_failures(record, kind, error, message):
    with pytest.raises(error, match=message):
        has_artifact(record, kind)


def test_has_artifact_on_a_real_record_reads_only_what_it_names():
    record = tx(plot=True, table=pd.DataFrame({"a": [1]}), explanation="why")
    assert [has_artifact(record, k) for k in ("plot", "table", "explanation")] == [True] * 3


@pytest.mark.parametrize("question, expected", [
    pytest.param("Show the UMAP of T cells", PLOT_ORDER, id="en-umap-capitals"),
    pytest.param("CD8 T세포 발현을 그려줘", PLOT_ORDER, id="ko-draw"),
    pytest.param("결과 그림 다시 보여줘", PLOT_ORDER, id="ko-picture"),
    pytest.param("give me the top 10 genes", TABLE_ORDER, id="en-top"),
    pytest.param("상위 유전자 리스트", TABLE_ORDER, id="ko-top-list"),
    pytest.param("결과를 해석해줘", EXPLANATION_ORDER, id="ko-interpret"),
    pytest.param("Please INTERPRET this", EXPLANATION_ORDER, id="en-interpret"),
    pytest.param("", PLOT_ORDER, id="empty"),
    pytest.param("what happened?", PLOT_ORDER, id="no-keyword"),
    pytest.param("please stop", TABLE_ORDER, id="stop-contains-top"),
    pytest.param("진행 상황은?", TABLE_ORDER, id="ko-progress-contains-row"),
    pytest.param("진행 상황을 그려줘", PLOT_ORDER, id="ko-progress-with-plot-word"),
    pytest.param("설명하고 표로 정리해줘", TABLE_ORDER, id="table-before-explanation"),
    pytest.param("box plot and a table", PLOT_ORDER, id="plot-before-table"),
    pytest.param("의미를 요약해줘", EXPLANATION_ORDER, id="ko-meaning-summary"),
])
def test_infer_prefer_order_from_query(question, expected):
    result = infer_prefer_order_from_query(question)
    assert type(result) is tuple and result == expected


@pytest.mark.parametrize("bad", [None, 3, b"plot"])
def test_infer_prefer_order_refuses_non_text(bad):
    with pytest.raises(TypeError, match=r"Argument 'q' has incorrect type \(expected str"):
        infer_prefer_order_from_query(bad)
