"""The Sankey tool's flow table: node labels from cell values, link counts between
neighbouring columns, the count threshold, node and link order, and the input
problems that come back as warnings."""

from __future__ import annotations

import anndata as ad
import numpy as np
import pandas as pd
import pytest

import tulvek.plotkit as pk
from support.images import assert_unchanged, snapshot
from support.plotly_page import decode_page, figure_from_page


def obs_matrix(**columns) -> ad.AnnData:
    n = len(next(iter(columns.values()))) if columns else 0
    obs = pd.DataFrame(columns, index=[f"c{i}" for i in range(n)])
    return ad.AnnData(obs=obs)


def flow(result):
    """(node labels, sources, targets, values) as the figure in the page holds them."""
    trace = figure_from_page(decode_page(result["html_base64"]))["data"][0]
    link = trace.get("link", {})
    return (trace["node"].get("label", []), link.get("source", []), link.get("target", []),
            link.get("value", []))


def sankey(adata, columns, **kwargs):
    return pk.plot_sankey(adata, obs_columns=columns, show=False, **kwargs)


# Four cells: (T, CD4), (T, CD8), (T, CD4), (B, Bn).
WORKED = {"a": ["T", "T", "T", "B"], "b": ["CD4", "CD8", "CD4", "Bn"]}
WORKED_FLOW = (["L1_B", "L1_T", "L2_Bn", "L2_CD4", "L2_CD8"], [0, 1, 1], [2, 3, 4], [1, 2, 1])


@pytest.mark.parametrize("columns, order, min_th, expected", [
    pytest.param(WORKED, ["a", "b"], 0, WORKED_FLOW, id="worked-example"),
    pytest.param(WORKED, ["a", "b"], 1, WORKED_FLOW, id="threshold-1-removes-nothing"),
    pytest.param(WORKED, ["a", "b"], -5, WORKED_FLOW, id="negative-threshold-removes-nothing"),
    pytest.param(WORKED, ["a", "b"], 2, (["L1_T", "L2_CD4"], [0], [1], [2]), id="worked-example-threshold-2"),
    pytest.param(WORKED, ["a", "b"], 2.9, (["L1_T", "L2_CD4"], [0], [1], [2]), id="threshold-truncated"),
    pytest.param(WORKED, ["a", "b"], 3, ([], [], [], []), id="threshold-above-every-link"),
    pytest.param({"a": ["x", None, np.nan, "x"], "b": ["p", "p", "q", "q"]}, ["a", "b"], 0,
                 (["L1_N/A", "L1_x", "L2_p", "L2_q"], [0, 0, 1, 1], [2, 3, 2, 3], [1, 1, 1, 1]),
                 id="missing-values-read-N/A"),
    pytest.param({"a": [1, 2, 2], "b": [1.0, 2.5, 2.5]}, ["a", "b"], 0,
                 (["L1_1", "L1_2", "L2_1.0", "L2_2.5"], [0, 1], [2, 3], [1, 2]), id="numbers-as-text"),
    pytest.param({"a": [True, False, True], "b": ["u", "u", "v"]}, ["a", "b"], 0,
                 (["L1_False", "L1_True", "L2_u", "L2_v"], [0, 1, 1], [2, 2, 3], [1, 1, 1]), id="booleans"),
    pytest.param({"a": pd.Categorical(["x", "x"], categories=["unused", "x"]), "b": ["p", "p"]}, ["a", "b"], 0,
                 (["L1_x", "L2_p"], [0], [1], [2]), id="unused-category-left-out"),
    pytest.param({"a": ["2", "10", "a", "B"], "b": ["k"] * 4}, ["a", "b"], 0,
                 (["L1_10", "L1_2", "L1_B", "L1_a", "L2_k"], [0, 1, 2, 3], [4, 4, 4, 4], [1, 1, 1, 1]),
                 id="level-1-in-text-order"),
    pytest.param({"a": ["A", "B", "B"], "b": ["z", "y", "z"]}, ["a", "b"], 0,
                 (["L1_A", "L1_B", "L2_z", "L2_y"], [0, 1, 1], [2, 3, 2], [1, 1, 1]),
                 id="level-2-in-order-of-first-link"),
    pytest.param({"a": ["T", "T", "B"], "b": ["T_cell", "T_cell", "B_cell"]}, ["a", "b"], 0,
                 (["L1_B", "L1_T", "L2_B_cell", "L2_T_cell"], [0, 1], [2, 3], [1, 2]),
                 id="underscores-in-values"),
    pytest.param({"a": ["x", "y", "x"]}, ["a", "a"], 0,
                 (["L1_x", "L1_y", "L2_x", "L2_y"], [0, 1], [2, 3], [2, 1]), id="same-column-twice"),
    pytest.param({"a": ["T", "T", "B", "T"], "b": ["4", "8", "b", "4"], "c": ["n", "m", "n", "n"]},
                 ["a", "b", "c"], 0,
                 (["L1_B", "L1_T", "L2_b", "L2_4", "L2_8", "L3_n", "L3_m"],
                  [0, 1, 1, 3, 4, 2], [2, 3, 4, 5, 6, 5], [1, 2, 1, 2, 1, 1]),
                 id="three-levels-indices"),
    # The cell (A, x, p) falls below the threshold between levels 1 and 2, yet still
    # counts between levels 2 and 3.
    pytest.param({"a": ["A", "B", "B"], "b": ["x", "x", "x"], "c": ["p", "p", "p"]}, ["a", "b", "c"], 2,
                 (["L1_B", "L2_x", "L3_p"], [0, 1], [1, 2], [2, 3]), id="threshold-per-column-pair"),
])
def test_flow_table(columns, order, min_th, expected):
    result = sankey(obs_matrix(**columns), order, min_th=min_th)
    assert flow(result) == expected
    assert result["meta"]["min_th"] == int(min_th)


def test_link_at_threshold_stays_and_one_higher_drops_it_with_its_node():
    adata = obs_matrix(a=["A", "A", "A", "B", "B"], b=["x", "x", "x", "y", "y"])
    assert flow(sankey(adata, ["a", "b"], min_th=2)) == (["L1_A", "L1_B", "L2_x", "L2_y"], [0, 1], [2, 3], [3, 2])
    assert flow(sankey(adata, ["a", "b"], min_th=3)) == (["L1_A", "L2_x"], [0], [1], [3])


def test_no_rows_gives_empty_table_and_a_figure():
    adata = obs_matrix(a=pd.Series([], dtype=object), b=pd.Series([], dtype=object))
    result = sankey(adata, ["a", "b"])
    assert "error_message" not in result and result["warnings"] == []
    assert flow(result) == ([], [], [], [])


def test_counts_on_the_processed_matrix_match_a_crosstab(adata):
    before = snapshot(adata)
    result = sankey(adata, ["celltype_major", "celltype_minor"])
    labels, sources, targets, values = flow(result)
    counted = {(labels[s], labels[t]): v for s, t, v in zip(sources, targets, values)}
    table = pd.crosstab(adata.obs["celltype_major"], adata.obs["celltype_minor"])
    expected = {(f"L1_{a}", f"L2_{b}"): int(table.loc[a, b])
                for a in table.index for b in table.columns if table.loc[a, b] > 0}
    assert counted == expected
    assert sum(values) == adata.n_obs
    assert_unchanged(adata, before)


def test_label_mapping_error_when_a_middle_node_lost_all_its_incoming_links():
    # L2_y carries (A, y) and (B, y) once each: both fall below 2, while (y, q) has 2 cells.
    adata = obs_matrix(a=["A", "A", "A", "B"], b=["x", "x", "y", "y"], c=["p", "p", "q", "q"])
    result = sankey(adata, ["a", "b", "c"], min_th=2)
    assert result == failure("Label mapping error for source label: L2_y")


def failure(message):
    """The four keys of a failed call, then the error a caller tests for."""
    return {"data": "Sankey diagram", "img_base64": None, "WH": None, "warnings": [message],
            "error": True, "error_message": message}


@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"obs_columns": ("a", "b")}, "obs_columns must be a list with length >= 2.", id="tuple"),
    pytest.param({"obs_columns": ["a"]}, "obs_columns must be a list with length >= 2.", id="one-column"),
    pytest.param({"obs_columns": "ab"}, "obs_columns must be a list with length >= 2.", id="text"),
    pytest.param({"obs_columns": ["a", "x"]}, "obs_columns not found in adata.obs: ['x']", id="missing"),
    pytest.param({"obs_columns": ["x", "a", "x", 7]}, "obs_columns not found in adata.obs: ['x', 'x', 7]",
                 id="missing-twice-and-number"),
    pytest.param({"obs_columns": ["a", "b", "a"], "level_names": ["A", "B"]},
                 "level_names length must match len(obs_columns)=3", id="level-names-short"),
    pytest.param({"obs_columns": ["a", "b"], "level_names": "abc"},
                 "level_names length must match len(obs_columns)=2", id="level-names-text-too-long"),
])
def test_input_problems_come_back_as_one_warning(kwargs, message, notebook):
    adata = obs_matrix(**WORKED)
    before = snapshot(adata)
    result = pk.plot_sankey(adata, WH=(900, 900), show=True, **kwargs)
    assert result == failure(message)
    assert list(result) == ["data", "img_base64", "WH", "warnings", "error", "error_message"]
    assert notebook.outputs == []
    assert_unchanged(adata, before)


def test_missing_matrix_raises_before_other_checks():
    with pytest.raises(RuntimeError, match=r"^adata_t is None\.$"):
        pk.plot_sankey(None, obs_columns="not a list")


def test_list_subclass_is_a_list_and_numbers_are_truncated():
    class Columns(list):
        pass

    result = pk.plot_sankey(obs_matrix(**WORKED), obs_columns=Columns(["a", "b"]), min_th=True,
                            text_fs=12.9, WH=None, show=False)
    assert flow(result) == WORKED_FLOW
    assert result["meta"] == {"obs_columns": ["a", "b"], "level_names": ["a", "b"], "min_th": 1}
    assert type(result["meta"]["obs_columns"]) is list


@pytest.mark.parametrize("kwargs, error", [
    pytest.param({"min_th": "2"}, TypeError, id="threshold-text"),
    pytest.param({"level_names": 5}, TypeError, id="level-names-without-length"),
    pytest.param({"obs_columns": [["a"], "b"]}, TypeError, id="unhashable-column"),
])
def test_unusable_values_raise(kwargs, error):
    arguments = {"obs_columns": ["a", "b"], **kwargs}
    with pytest.raises(error):
        pk.plot_sankey(obs_matrix(**WORKED), show=False, **arguments)
