"""The gene-expression box tool: its per-sample table equals the straightforward
scanpy path, its selection policy, group column and errors, and the caller's data
matrix is never changed."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scanpy as sc
import scipy.sparse as sp

import tulvek.plotkit as pk
from tulvek.deg import get_gene_expression_mean
from support.images import assert_unchanged, decode_png, snapshot

TOOL = pk.plot_box_for_gene_expression_with_signif_difference
T_CELLS = {"obs_col": "celltype_major", "value": "T cell"}
ONE_PANEL = pk.FeatureSelectConfig(items_to_plot=["IFNG"])


def straightforward_table(adata, genes, targets=None):
    """Copy, normalise and log the (selected) cells, then the per-sample table."""
    work = adata
    if targets is not None:
        work = adata[(adata.obs[targets["obs_col"]] == targets["value"]).to_numpy()]
    work = work.copy()
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    return get_gene_expression_mean(work, genes=genes, group_col="sample", nz_pct=True, min_nz_pct=0.2)


@pytest.fixture
def engine_calls(monkeypatch):
    """Records what the tool hands the box engine (looked up at call time)."""
    calls = []
    real = pk.plot_box_with_signif_from_df

    def recorder(df, **kwargs):
        calls.append((df.copy(), kwargs))
        return real(df, **kwargs)

    monkeypatch.setattr(pk, "plot_box_with_signif_from_df", recorder)
    return calls


def test_result_figure_and_engine_call(adata_any, engine_calls):
    before = snapshot(adata_any)
    genes = ["CD274", "MKI67", "IFNG", "GZMB", "ACTB"]
    result = TOOL(adata_any, target_genes=genes, show=False)
    assert list(result)[-3:] == ["data", "df_raw", "subset"]
    assert result["data"] == "gene expression box" and result["subset"] is None
    assert result["images"] is result["img_base64"]
    image = decode_png(result["img_base64"])
    assert image.size[0] > 600 and image.size[1] > 500  # two rows of panels
    # The planted tumour genes differ; ACTB is in every cell of every sample.
    assert set(result["features_plotted"]) == {"CD274", "MKI67", "IFNG", "GZMB"}
    assert result["df_raw"].columns.tolist() == ["Group", *genes]
    assert result["df_raw"]["Group"].tolist() == ["Normal", "Tumor"] * 3
    values = result["df_raw"][genes].to_numpy()
    assert ((values >= 0) & (values <= 1)).all() and (result["df_raw"]["ACTB"] > 0.9).all()
    assert_unchanged(adata_any, before)

    (table, kwargs), = engine_calls
    pd.testing.assert_frame_equal(table, result["df_raw"])
    # the values are detection fractions (0..1), and the axis says so
    assert kwargs["group_col"] == "Group" and kwargs["ylabel"] == "Fraction of cells with expression > 0\n(per sample)"
    assert kwargs["rename_key"] == "celltype_minor" and kwargs["show"] is False and "pval_col" not in kwargs
    assert kwargs["test_cfg"] == pk.SignifTestConfig() and kwargs["style"] == pk.BoxPlotStyle()
    assert kwargs["select_cfg"] == pk.FeatureSelectConfig(8, (), genes, "exact")


def negative_values_positive_totals(adata):
    x = adata.X.toarray()
    x[::7, 3] = -0.5  # a few negative entries; every cell's total stays positive
    adata.X = x
    return adata


def scaled(adata):
    sc.pp.scale(adata)  # z-scores: some cells sum below zero
    assert (np.asarray(adata.X.sum(axis=1)) < 0).any()
    return adata


@pytest.mark.parametrize("prepare, targets, genes", [
    pytest.param(lambda a: a, None, ["IFNG", "CD3E", "GENE0060", "ACTB"], id="sparse-some-genes"),
    pytest.param(lambda a: a, T_CELLS, [], id="sparse-subset-all-genes"),
    pytest.param(lambda a: _dense(a), T_CELLS, ["IFNG", "CD3E"], id="dense-subset"),
    pytest.param(lambda a: _dense(a), None, [], id="dense-all-genes"),
    pytest.param(lambda a: _set_x(a, sp.csc_matrix(a.X)), {"obs_col": "sample", "value": "S2"}, ["IFNG", "ACTB"],
                 id="csc", marks=pytest.mark.slow),
    pytest.param(lambda a: _set_x(a, sp.csr_matrix(a.X.toarray().astype(np.int64))), None, ["IFNG", "CD3E"],
                 id="integer-counts"),
    pytest.param(negative_values_positive_totals, None, ["IFNG", "CD3E", "CD4"], id="negative-values",
                 marks=pytest.mark.filterwarnings("ignore:invalid value encountered in log1p")),
    pytest.param(scaled, T_CELLS, ["IFNG", "CD3E"], id="negative-totals-take-the-copy",
                 marks=[pytest.mark.slow, pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")]),
])
def test_per_sample_table_equals_the_straightforward_path(prepare, targets, genes, adata):
    adata = prepare(adata)
    before = snapshot(adata)
    result = TOOL(adata, target_genes=genes, targets=targets, select_cfg=ONE_PANEL, show=False)
    pd.testing.assert_frame_equal(result["df_raw"], straightforward_table(adata, genes, targets))
    assert result["subset"] == targets
    assert_unchanged(adata, before)


def _dense(adata):
    return _set_x(adata, adata.X.toarray())


def _set_x(adata, x):
    adata.X = x
    return adata


@pytest.mark.parametrize("kwargs, error, message", [
    pytest.param(dict(targets={"obs_col": "condition"}), ValueError,
                 "targets must be a dict with keys {'obs_col','value'}", id="selector-without-value"),
    pytest.param(dict(target_genes=None), TypeError, "'NoneType' object is not iterable", id="genes-none"),
    pytest.param(dict(group_col_out="G", obs_group_col="nope"), KeyError,
                 "'G' not in df and 'nope' not in adata.obs.", id="no-group-anywhere"),
    pytest.param(dict(group_col_out="G", obs_group_col="celltype_major"), ValueError,
                 "sample 'S1' carries more than one value of 'celltype_major'", id="sample-with-two-groups"),
    pytest.param(dict(test_cfg=pk.SignifTestConfig(ref_group="Metastasis")), ValueError,
                 "ref_condition 'Metastasis' must be in", id="unknown-reference"),
])
def test_raised_errors(kwargs, error, message, adata_any):
    before = snapshot(adata_any)
    with pytest.raises(error) as caught:
        TOOL(adata_any, show=False, **{"target_genes": ["IFNG"], **kwargs})
    assert message in str(caught.value)
    assert_unchanged(adata_any, before)


@pytest.mark.parametrize("drop", ["sample", "condition"])
def test_missing_sample_or_condition_column_raises_key_error(drop, adata):
    del adata.obs[drop]
    with pytest.raises(KeyError, match=drop):
        TOOL(adata, target_genes=["IFNG"], show=False)


@pytest.mark.parametrize("kwargs, message", [
    pytest.param(dict(targets={"obs_col": "condition", "value": "Metastasis"}),
                 "Invalid targets: {'obs_col': 'condition', 'value': 'Metastasis'}", id="value-absent"),
    pytest.param(dict(targets={"obs_col": "tissue", "value": "Lung", "extra": 1}),
                 "Invalid targets: {'obs_col': 'tissue', 'value': 'Lung', 'extra': 1}", id="column-absent"),
    pytest.param(dict(target_genes=("NOPE", "FOO")), "No target_genes found in adata.var_names: ['NOPE', 'FOO']",
                 id="no-requested-gene"),
])
def test_error_results(kwargs, message, adata_any):
    before = snapshot(adata_any)
    result = TOOL(adata_any, show=False, **kwargs)
    assert result == {"error": True, "error_message": message, "warnings": [message]}
    assert_unchanged(adata_any, before)


def test_missing_genes_are_dropped_and_weak_genes_filtered(adata):
    result = TOOL(adata, target_genes=["NOPE", "CD3E", "CD3E"], select_cfg=ONE_PANEL, show=False)
    assert result["df_raw"].columns.tolist() == ["Group", "CD3E"]
    # A filler gene detected in about 12% of cells: below the 0.2 threshold.
    weak = TOOL(adata, target_genes=["GENE0059"], show=False)
    assert weak["df_raw"].columns.tolist() == ["Group"]
    assert weak["error_message"] == "No numeric feature columns found (excluding group column)"
    assert (weak["data"], weak["subset"]) == ("gene expression box", None)


def test_engine_failures_keep_the_tool_keys(adata):
    result = TOOL(adata, target_genes=["ACTB"], targets=T_CELLS, show=False)
    assert result["error_message"] == "No items showed significant differences"
    assert list(result) == ["error", "error_message", "df_res", "groups", "warnings", "data", "df_raw", "subset"]
    assert result["subset"] == T_CELLS and result["subset"] is not T_CELLS


def test_selection_policy_reaching_the_engine(adata, engine_calls):
    genes = ["IFNG", "GZMB"]
    empty = pk.FeatureSelectConfig(max_n_items_to_plot=3, keyword_match="contains")
    TOOL(adata, target_genes=genes, select_cfg=empty, show=False)
    assert engine_calls[-1][1]["select_cfg"] == pk.FeatureSelectConfig(3, (), genes, "contains")
    assert empty.target_keywords == ()  # the caller's object is left alone

    items = pk.FeatureSelectConfig(items_to_plot=["GZMB"])
    TOOL(adata, target_genes=genes, select_cfg=items, show=False)
    assert engine_calls[-1][1]["select_cfg"] is items

    keywords = pk.FeatureSelectConfig(target_keywords=["IFN"])
    result = TOOL(adata, target_genes=genes, target_cells=["T cell"], select_cfg=keywords, show=False)
    assert engine_calls[-1][1]["select_cfg"] is keywords
    assert result["features_plotted"] == ["IFNG"]


def test_group_column_from_another_obs_column(adata, engine_calls):
    # A per-sample column under another name: appended beside Group, and the engine
    # groups by it; the conditions are not tested as a feature.
    adata.obs["arm"] = adata.obs["condition"].map({"Normal": "control", "Tumor": "treated"}).astype(str)
    result = TOOL(adata, target_genes=["IFNG"], obs_group_col="arm", group_col_out="arm_out", show=False)
    assert result["df_raw"].columns.tolist() == ["Group", "IFNG", "arm_out"]
    assert result["df_raw"]["arm_out"].tolist() == ["control", "treated"] * 3
    table, kwargs = engine_calls[-1]
    assert kwargs["group_col"] == "arm_out" and table.columns.tolist() == ["IFNG", "arm_out"]
    assert result["features_plotted"] == ["IFNG"]
    assert list(result["table_summaries"]) == ["control_vs_others", "treated_vs_others"]
    # With the default output column, obs_group_col is not consulted at all.
    default = TOOL(adata, target_genes=["IFNG"], obs_group_col="no_such_column", show=False)
    assert default["df_raw"].columns.tolist() == ["Group", "IFNG"]


def test_a_missing_value_of_the_group_column_is_no_second_group(adata):
    # Some cells of S1 lack the value and all cells of S2: S1 keeps its group; S2 has
    # none and is left out of the test, as a sample without a condition is.
    arm = adata.obs["condition"].map({"Normal": "control", "Tumor": "treated"}).astype(object)
    s1 = np.flatnonzero(adata.obs["sample"] == "S1")
    arm.iloc[s1[:2]] = np.nan
    arm[adata.obs["sample"] == "S2"] = None
    adata.obs["arm"] = arm
    result = TOOL(adata, target_genes=["IFNG"], obs_group_col="arm", group_col_out="arm_out", show=False)
    groups = result["df_raw"]["arm_out"]
    assert groups["S1"] == arm.iloc[s1[-1]] and pd.isna(groups["S2"])
    assert result["warnings"][0] == "Samples without a group are left out of the tests: ['S2']"
    assert "S2" not in result["sample_means"].index
