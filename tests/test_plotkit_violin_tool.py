"""The violin expression tool: tables equal to the straightforward scanpy path, the
gene selection, its six error results, and the caller's data matrix unchanged."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scanpy as sc
import scipy.sparse as sp

import tulvek.plotkit as pk
from tulvek.deg import get_gene_expression_mean
from support.images import assert_unchanged, decode_png, snapshot

TOOL = pk.plot_violin_for_gene_expression_with_signif_difference
LOOSE = {"pval_cutoff": 0.1}  # six samples: BH-adjusted p-values rarely reach the default 0.01
ALL_GENES = {"pval_cutoff": 0.3}  # over every gene the correction is heavier
T_CELLS = {"obs_col": "celltype_major", "value": "T cell"}


@pytest.fixture
def violin_calls(monkeypatch):
    """Records the table and keywords the tool hands pl's plot_violin (looked up
    at call time), which still draws."""
    calls = []
    real = pk.plot_violin

    def recorder(df, **kwargs):
        calls.append((df.copy(), kwargs))
        return real(df, **kwargs)

    monkeypatch.setattr(pk, "plot_violin", recorder)
    return calls


def normalised(adata, targets=None):
    work = adata
    if targets is not None:
        work = adata[(adata.obs[targets["obs_col"]] == targets["value"]).to_numpy()]
    work = work.copy()
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    return work


def test_result_figure_and_plot_call(adata_any, violin_calls):
    before = snapshot(adata_any)
    genes = ["CD274", "MKI67", "NOPE", "IFNG", "GZMB", "ACTB", "BAR"]
    style = pk.ViolinPlotStyle(ncols=2, tick_fontsize=9, xtick_rotation=30, title="Tumour genes")
    result = TOOL(adata_any, target_genes=genes, test_cfg=LOOSE, style=style, show=False)

    assert list(result) == ["data", "table_summaries", "sample_means", "subset", "genes_plotted", "df_test",
                            "warnings", "img_base64", "images"]
    assert result["data"] == "gene expression violin" and result["subset"] is None
    assert result["images"] is result["img_base64"]
    image = decode_png(result["img_base64"])
    assert image.size[1] > 400  # two rows of violins
    # ACTB is in every cell of the Tumor samples: tested, but not testable there
    assert result["warnings"] == ["Gene(s) ['NOPE', 'BAR'] not present in the data",
                                  "'ACTB' not drawn: could not be tested (its values do not vary within group "
                                  "'Tumor')."]
    # exact keywords: the significant requested genes, in the requested order
    assert result["genes_plotted"] == ["CD274", "MKI67", "IFNG", "GZMB"]
    assert set(result["df_test"].index) == {"CD274", "MKI67", "IFNG", "GZMB"}
    assert list(result["df_test"].columns) == list(result["table_summaries"]) == ["Normal_vs_others",
                                                                                  "Tumor_vs_others"]
    assert list(result["sample_means"].columns) == ["Group", *result["df_test"].index]
    work = normalised(adata_any)
    expected = get_gene_expression_mean(work, genes=["CD274", "MKI67", "IFNG", "GZMB", "ACTB"])
    pd.testing.assert_frame_equal(result["sample_means"], expected[result["sample_means"].columns])
    assert_unchanged(adata_any, before)

    (table, kwargs), = violin_calls
    reference = work[:, result["genes_plotted"]].to_df()
    pd.testing.assert_frame_equal(table.drop(columns="Group"), reference)
    assert table["Group"].tolist() == adata_any.obs["condition"].astype(str).tolist()
    assert list(kwargs) == ["genes_lst", "group_col", "scale", "group_order", "inner", "width", "linewidth", "bw",
                            "figsize", "dpi", "text_fs", "tick_fs", "title", "title_fs", "title_y_pos", "label_fs",
                            "xtick_rot", "xtick_ha", "ncols", "wspace", "hspace", "cmap", "show"]
    assert kwargs["genes_lst"] == result["genes_plotted"] and kwargs["group_col"] == "Group"
    assert (kwargs["text_fs"], kwargs["tick_fs"], kwargs["xtick_rot"], kwargs["ncols"]) == (9, 9, 30, 2)
    assert kwargs["title"] == "Tumour genes" and kwargs["show"] is False


def dense(adata):
    adata.X = adata.X.toarray()
    return adata


def csc(adata):
    adata.X = sp.csc_matrix(adata.X)
    return adata


def negative_totals(adata):
    x = adata.X.toarray()
    x[:10, -1] = -1000.0  # ten cells now sum below zero
    adata.X = x
    return adata


@pytest.mark.parametrize("prepare, targets", [
    pytest.param(lambda a: a, T_CELLS, id="sparse-subset"),
    pytest.param(dense, None, id="dense"),
    pytest.param(csc, {"obs_col": "celltype_minor", "value": "CD8+ T cell"}, id="csc-subset"),
    pytest.param(negative_totals, None, id="negative-totals-take-the-copy",
                 marks=pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")),
])
def test_tables_equal_the_straightforward_path(prepare, targets, adata, violin_calls):
    adata = prepare(adata)
    before = snapshot(adata)
    genes = ["IFNG", "GZMB", "CD3E", "CD8A", "IL7R"]
    result = TOOL(adata, target_genes=genes, targets=targets, test_cfg={"pval_cutoff": 0.5},
                  select_cfg=pk.GeneSelectConfig(genes_to_plot=["IFNG", "IFNG", "CD3E", "IL7R"]), show=False)
    work = normalised(adata, targets)
    expected = get_gene_expression_mean(work, genes=genes)
    assert set(result["sample_means"].columns) <= set(expected.columns)
    pd.testing.assert_frame_equal(result["sample_means"], expected[result["sample_means"].columns])
    table, kwargs = violin_calls[-1]
    drawn = list(dict.fromkeys(result["genes_plotted"]))  # a repeated gene is one column drawn twice
    assert kwargs["genes_lst"] == result["genes_plotted"]
    np.testing.assert_allclose(table[drawn].to_numpy(), work[:, drawn].X.toarray() if sp.issparse(work.X)
                               else work[:, drawn].X, rtol=1e-6, atol=1e-6)
    assert list(table.index) == list(work.obs_names)
    assert result["subset"] == targets
    assert_unchanged(adata, before)


def test_repeated_gene_is_drawn_twice(adata):
    result = TOOL(adata, test_cfg={"pval_cutoff": 0.5},
                  select_cfg=pk.GeneSelectConfig(genes_to_plot=["IFNG", "GZMB", "IFNG"]), show=False)
    assert result["genes_plotted"] == ["IFNG", "GZMB", "IFNG"]
    decode_png(result["img_base64"])


E1 = "targets must be dict with keys {'obs_col','value'}. Got: "
E2 = "Invalid targets: {'obs_col': 'celltype_minor', 'value': 'Neuron'}"
E6 = "No genes selected for plotting after intersection with adata.var_names"


@pytest.mark.parametrize("kwargs, message, warnings, subset, df_test", [
    pytest.param(dict(targets={}), E1 + "{}", [E1 + "{}"], None, None, id="E1-empty-dict"),
    pytest.param(dict(targets="celltype_minor"), E1 + "celltype_minor", [E1 + "celltype_minor"], None, None,
                 id="E1-text"),
    pytest.param(dict(targets={"obs_col": "celltype_minor", "value": "Neuron"}), E2, [E2], None, None, id="E2"),
    pytest.param(dict(obs_group_col="arm"), "adata.obs['arm'] not found", ["adata.obs['arm'] not found"], None,
                 None, id="E4"),
    pytest.param(dict(target_genes=["ACTB", "B2M"], targets=T_CELLS), "simple_DEG returned empty result",
                 [*(f"'{gene}' not drawn: could not be tested (its values do not vary within group 'Normal')."
                    for gene in ["ACTB", "B2M"]), "simple_DEG returned empty result."], T_CELLS, "empty",
                 id="E5-nothing-significant"),
    pytest.param(dict(target_genes=["FOO", "BAR"], test_cfg=ALL_GENES), E6,
                 ["Gene(s) ['FOO', 'BAR'] not present in the data", E6], None, "every gene", id="E6-missing-genes"),
])
def test_error_results(kwargs, message, warnings, subset, df_test, adata_any):
    before = snapshot(adata_any)
    result = TOOL(adata_any, show=False, **kwargs)
    assert list(result) == ["error", "error_message", "subset", "genes_plotted", "df_test", "warnings"]
    assert result["error"] is True and result["error_message"] == message
    assert result["warnings"] == warnings
    assert result["subset"] == subset and result["genes_plotted"] == []
    if df_test is None:
        assert result["df_test"] is None
    elif df_test == "empty":
        assert result["df_test"].shape[0] == 0
    else:  # every gene was tested; the keywords named none of the summary's rows
        assert len(result["df_test"]) > 8 and {"IFNG", "CD274"} <= set(result["df_test"].index)
    assert_unchanged(adata_any, before)


def test_missing_sample_column(adata):
    del adata.obs["sample"]
    result = TOOL(adata, show=False)
    assert result["error_message"] == "adata.obs['sample'] not found"
    assert result["warnings"] == ["adata.obs['sample'] not found."]


@pytest.mark.parametrize("test_cfg, error", [
    pytest.param([0.05], TypeError, id="list"),
    pytest.param({"pval_cutoff": "small"}, ValueError, id="not-a-number"),
])
def test_test_option_errors_propagate(test_cfg, error, adata):
    with pytest.raises(error):
        TOOL(adata, target_genes=["IFNG"], test_cfg=test_cfg, show=False)


def test_missing_condition_column_fails_whatever_the_group_column(adata):
    del adata.obs["condition"]
    with pytest.raises(KeyError, match="condition"):
        TOOL(adata, target_genes=["IFNG"], obs_group_col="sample", show=False)


def test_given_select_cfg_takes_the_target_genes(adata):
    select = pk.GeneSelectConfig(genes_to_plot=[], target_keywords=[], keyword_match="contains")
    result = TOOL(adata, target_genes=["IFNG", "GZMB"], test_cfg=LOOSE, select_cfg=select, show=False)
    assert select.target_keywords == ("IFNG", "GZMB") and select.keyword_match == "contains"
    assert result["genes_plotted"] == ["GZMB", "IFNG"] or result["genes_plotted"] == ["IFNG", "GZMB"]
    # A policy with its own keywords is used as given; the target genes play no part.
    own = pk.GeneSelectConfig(target_keywords=["CD274"])
    result = TOOL(adata, target_genes=["IFNG", "CD274"], test_cfg=LOOSE, select_cfg=own, show=False)
    assert own.target_keywords == ["CD274"] and result["genes_plotted"] == ["CD274"]


def test_default_call_draws_the_first_rows_of_the_summary(adata):
    result = TOOL(adata, test_cfg=ALL_GENES, show=False)
    assert result["genes_plotted"] == list(result["df_test"].index[:8])
    assert len(result["df_test"]) > 8


def test_violins_split_by_another_column_while_the_test_compares_conditions(adata, violin_calls):
    result = TOOL(adata, target_genes=["CD274", "MKI67"], obs_group_col="ploidy_dec", group_col_out="Ploidy",
                  test_cfg=LOOSE, show=False)
    assert list(result["table_summaries"]) == ["Normal_vs_others", "Tumor_vs_others"]
    table, kwargs = violin_calls[-1]
    assert kwargs["group_col"] == "Ploidy" and set(table["Ploidy"]) == {"Aneuploid", "Diploid"}
    assert "Group" not in table.columns


def test_show_decides_only_the_notebook_output(adata, notebook):
    quiet = TOOL(adata, target_genes=["IFNG"], test_cfg=LOOSE, show=False)
    assert notebook.outputs == []
    shown = TOOL(adata, target_genes=["IFNG"], test_cfg=LOOSE, show=True)
    (output,) = notebook.outputs
    assert "image/png" in output.data
    assert list(shown) == list(quiet) and shown["genes_plotted"] == quiet["genes_plotted"] == ["IFNG"]
