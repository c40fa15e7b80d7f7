"""The interaction-mean box tool: what reaches pl's per-sample means and the box
engine, its selector results, and the caller's data matrix unchanged."""

from __future__ import annotations

import pandas as pd
import pytest

import tulvek.pl as pl
import tulvek.plotkit as pk
from support.images import assert_unchanged, decode_png, snapshot

TOOL = pk.plot_box_for_cci_with_signif_difference
LOOSE = pk.SignifTestConfig(pval_cutoff=0.5)


@pytest.fixture
def calls(monkeypatch):
    """Records the calls of get_cci_means and of the box engine (both looked up
    in the tool module at call time); both still run."""
    seen = {"means": [], "engine": []}
    real_means, real_engine = pk.get_cci_means, pk.plot_box_with_signif_from_df

    def means(adata, **kwargs):
        seen["means"].append((adata, kwargs))
        return real_means(adata, **kwargs)

    def engine(df, **kwargs):
        seen["engine"].append((df, kwargs))
        return real_engine(df, **kwargs)

    monkeypatch.setattr(pk, "get_cci_means", means)
    monkeypatch.setattr(pk, "plot_box_with_signif_from_df", engine)
    return seen


def test_result_and_the_calls_behind_it(adata_any, calls):
    before = snapshot(adata_any)
    select = pk.FeatureSelectConfig(max_n_items_to_plot=2)
    result = TOOL(adata_any, target_cells=["CD8+ T cell", "Macrophage"], test_cfg=LOOSE, select_cfg=select,
                  show=False)
    assert list(result) == ["table_summaries", "sample_means", "features_plotted", "warnings", "img_base64",
                            "images", "data", "df_raw", "subset"]
    assert (result["data"], result["subset"]) == ("cci box", None)
    decode_png(result["img_base64"])
    assert len(result["features_plotted"]) == 2
    assert all("CD8+ T cell" in f or "Macrophage" in f for f in result["df_raw"].columns[1:])

    (matrix, kwargs), = calls["means"]
    assert matrix is not adata_any and matrix.shape == adata_any.shape  # a full copy without a selector
    assert kwargs == {"cci_idx_lst": None, "cells": ["CD8+ T cell", "Macrophage"], "genes": [], "pval_cutoff": 0.5}
    pd.testing.assert_frame_equal(result["df_raw"], pl.get_cci_means(adata_any, cells=["CD8+ T cell", "Macrophage"],
                                                                      genes=[], pval_cutoff=0.5))
    (table, engine_kwargs), = calls["engine"]
    assert table is result["df_raw"]
    assert engine_kwargs == {"group_col": "Group", "test_cfg": LOOSE, "select_cfg": select, "style": pk.BoxPlotStyle(),
                             "ylabel": "CCI sample mean", "rename_dict": None, "rename_key": "celltype_minor",
                             "pval_col": "pval", "show": False}
    assert_unchanged(adata_any, before)


def test_a_selector_restricts_the_cells_reaching_the_means(adata, calls):
    before = snapshot(adata)
    targets = {"obs_col": "condition", "value": "Tumor"}
    result = TOOL(adata, target_genes=["CXCL13"], targets=targets, test_cfg=LOOSE, show=False)
    (matrix, _), = calls["means"]
    assert set(matrix.obs["condition"]) == {"Tumor"}
    assert matrix.n_obs == int((adata.obs["condition"] == "Tumor").sum())
    # one condition only: nothing can be compared, the engine says so
    assert result["error_message"] == "No items showed significant differences"
    assert result["subset"] == targets and result["data"] == "cci box"
    assert_unchanged(adata, before)


@pytest.mark.parametrize("targets, message", [
    pytest.param({"obs_col": "condition"}, "targets must be a dict with keys {'obs_col','value'}", id="no-value"),
    pytest.param({"obs_col": "tissue", "value": "Lung"}, "Invalid targets: {'obs_col': 'tissue', 'value': 'Lung'}",
                 id="column-absent"),
    pytest.param({"value": 3, "obs_col": "sample"}, "Invalid targets: {'value': 3, 'obs_col': 'sample'}",
                 id="value-absent-in-dict-order"),
])
def test_selector_results_stop_before_the_means(targets, message, adata, calls):
    result = TOOL(adata, targets=targets, show=False)
    assert result == {"error": True, "error_message": message, "warnings": [message]}
    assert calls["means"] == [] and calls["engine"] == []


@pytest.mark.parametrize("genes, select, expected", [
    pytest.param([], None, pk.FeatureSelectConfig(8, (), [], "contains"), id="defaults"),
    pytest.param(["CXCL13"], None, pk.FeatureSelectConfig(8, (), ["CXCL13"], "contains"), id="genes-as-keywords"),
    pytest.param(["CXCL13"], pk.FeatureSelectConfig(keyword_match="exact"),
                 pk.FeatureSelectConfig(8, (), ["CXCL13"], "exact"), id="exact-no-keywords"),
    pytest.param(["CXCL13"], pk.FeatureSelectConfig(items_to_plot=["x"]), "given", id="items-kept"),
    pytest.param(["CXCL13"], pk.FeatureSelectConfig(target_keywords=["CD274"]), "given", id="keywords-kept"),
])
def test_selection_policy(genes, select, expected, adata, calls):
    kept = None if select is None else pk.FeatureSelectConfig(**vars(select))
    TOOL(adata, target_genes=genes, select_cfg=select, show=False)
    received = calls["engine"][-1][1]["select_cfg"]
    if expected == "given":
        assert received is select
    else:
        assert received == expected and received is not select
    assert select == kept  # the caller's object is never changed


def test_cells_without_interactions_leave_no_feature_column(adata):
    result = TOOL(adata, target_cells=["Neuron"], show=False)
    assert result["error_message"] == "No numeric feature columns found (excluding group column)"
    assert list(result["df_raw"].columns) == ["Group"]
    assert list(result) == ["error", "error_message", "warnings", "data", "df_raw", "subset"]


def test_errors_raised(adata):
    with pytest.raises(AttributeError):  # a plain dict is no configuration object
        TOOL(adata, test_cfg={"pval_cutoff": 0.05}, show=False)
    del adata.uns["CCI_sample"]
    with pytest.raises(KeyError, match="CCI_sample"):
        TOOL(adata, show=False)


NO_FEATURES = "No numeric feature columns found (excluding group column)"


@pytest.mark.parametrize("targets, kept", [
    pytest.param({"obs_col": "celltype_major", "value": "T cell"}, "6 of 6", id="every-sample-has-such-cells"),
    pytest.param({"obs_col": "celltype_minor", "value": "Aneuploid Epithelial cell"}, "3 of 6",
                 id="tumour-cells-only-in-tumour-samples"),
])
def test_a_selector_says_that_it_only_chooses_samples(adata, targets, kept):
    result = TOOL(adata, targets=targets, test_cfg=LOOSE, show=False)
    samples = adata.obs.loc[adata.obs[targets["obs_col"]] == targets["value"], "sample"].unique()
    assert kept == f"{len(samples)} of {adata.obs['sample'].nunique()}"
    # the means are the stored per-sample results of the samples kept, whatever the cells
    stored = {s: adata.uns["CCI_sample"][s] for s in sorted(samples)}
    ids = sorted({i for table in stored.values() for i in table.index[table["pval"] <= LOOSE.pval_cutoff]})
    expected = pd.DataFrame({i: [t["mean"].get(i, float("nan")) for t in stored.values()] for i in ids},
                            index=list(stored))
    pd.testing.assert_frame_equal(result["df_raw"].drop(columns="Group"), expected, check_names=False)
    assert result["warnings"][0] == (
        f"targets obs['{targets['obs_col']}'] == '{targets['value']}' chooses samples only: the {kept} samples "
        "with such cells are kept, and their interaction means are the stored per-sample results of all their "
        "cells, not of these cells alone (target_cells chooses the interacting cell types).")


def with_smallest_p(adata, p):
    for table in adata.uns["CCI_sample"].values():
        table["pval"] = table["pval"].clip(lower=p)
    return adata


@pytest.mark.parametrize("kwargs, cause", [
    pytest.param({"target_cells": ["Neutrophil"]},
                 "'Neutrophil' is no sender or receiver of any stored interaction.", id="unknown-cell-type"),
    pytest.param({"target_cells": ["T cell", "Neutrophil"]},
                 "'T cell', 'Neutrophil' are no sender or receiver of any stored interaction.",
                 id="cell-types-of-another-level"),
    pytest.param({"test_cfg": pk.SignifTestConfig(pval_cutoff=1e-9)},
                 "No stored interaction has pval <= 1e-09 in any sample.", id="cut-off"),
    pytest.param({"target_cells": ["Macrophage"], "test_cfg": pk.SignifTestConfig(pval_cutoff=1e-9)},
                 "No stored interaction of the target cells has pval <= 1e-09 in any sample.",
                 id="cut-off-with-cells"),
])
def test_no_interaction_left_names_the_cause(adata, kwargs, cause):
    result = TOOL(with_smallest_p(adata, 0.001), show=False, **kwargs)
    assert result["error_message"] == NO_FEATURES
    assert result["warnings"] == [cause]
    assert list(result["df_raw"].columns) == ["Group"]


def test_one_unknown_cell_type_beside_known_ones_is_named_when_nothing_is_left(adata):
    result = TOOL(with_smallest_p(adata, 0.001), target_cells=["Macrophage", "Neutrophil"],
                  test_cfg=pk.SignifTestConfig(pval_cutoff=1e-9), show=False)
    assert result["warnings"] == ["'Neutrophil' is no sender or receiver of any stored interaction.",
                                  "No stored interaction of the target cells has pval <= 1e-09 in any sample."]


def cxcl13_away_from_macrophages(adata):
    for sample, table in adata.uns["CCI_sample"].items():
        assert (table["gene_A"] == "CXCL13").any()
        involved = (table["cell_A"] == "Macrophage") | (table["cell_B"] == "Macrophage")
        adata.uns["CCI_sample"][sample] = table[~(involved & (table["gene_A"] == "CXCL13"))]
    return adata


@pytest.mark.parametrize("prepare, kwargs, warning", [
    pytest.param(cxcl13_away_from_macrophages, {"target_cells": ["Macrophage"], "target_genes": ["CXCL13", "SPP1"]},
                 "'CXCL13' not drawn: no stored interaction of the target cells involves it.",
                 id="gene-beside-other-cells-only"),
    pytest.param(lambda a: with_smallest_p(a, 0.001),
                 {"target_genes": ["CXCL13"], "test_cfg": pk.SignifTestConfig(pval_cutoff=1e-9)},
                 "'CXCL13' not drawn: no stored interaction involving it has pval <= 1e-09 in any sample.",
                 id="gene-above-the-cut-off"),
    pytest.param(None, {"target_genes": ["NOPE1"]}, "'NOPE1' not drawn: not in the data.", id="gene-not-stored"),
])
def test_a_named_gene_left_out_gets_its_true_cause(adata, prepare, kwargs, warning):
    if prepare:
        prepare(adata)
    result = TOOL(adata, show=False, **kwargs)
    assert result["warnings"][0] == warning


@pytest.mark.parametrize("without_group, samples", [
    pytest.param(None, "The 3 samples kept are", id="every-sample-in-one-group"),
    pytest.param("S2", "The 2 samples kept with a group are", id="a-sample-without-a-group"),
])
def test_samples_of_one_group_say_that_nothing_can_be_compared(adata, without_group, samples):
    if without_group:
        adata.uns["lut_sample_to_cond"][without_group] = None
    result = TOOL(adata, targets={"obs_col": "condition", "value": "Tumor"}, show=False)
    assert result["error_message"] == "No items showed significant differences"
    assert result["warnings"][-1] == (f"{samples} all in the group 'Tumor': "
                                      "there is no other group to compare them with.")
