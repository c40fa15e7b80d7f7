"""The DEG-ranking tool: which cell types it draws, how each stored comparison is cut
and ranked, what reaches `pl.plot_deg`, its warnings and failures, and the taxonomy
column rule it shares with the enrichment tool."""

from __future__ import annotations

import base64

import numpy as np
import pandas as pd
import pytest

import tulvek.plotkit as pk
from support.images import assert_same_value, assert_unchanged, decode_png, snapshot
from support.recorders import RecordingRenderer
from support.saved_figures import record_saved_figures

RESULT_KEYS = ["data", "table_summaries", "taxo_level", "requested_cells", "plotted_cells",
               "missing_cells", "cells_without_deg", "warnings", "img_base64", "images"]
NO_TAXO = "Cannot determine taxo_level. Set compute_cfg.taxo_level explicitly."


@pytest.fixture
def plot_deg(monkeypatch):
    renderer = RecordingRenderer()
    monkeypatch.setattr(pk, "plot_deg", renderer)
    return renderer


def deg_table(n: int = 60) -> pd.DataFrame:
    """One comparison of genes G00.. with known columns.

    nz_pct_pval: G00-G47 0.01, G48 exactly 0.05, G49 missing, the rest 0.5.
    pval: G00-G11 exactly 0.001, the rest 0.9. Both scores are distinct permutations.
    """
    genes = [f"G{i:02d}" for i in range(n)]
    nz_pval = np.where(np.arange(n) < 48, 0.01, 0.5)
    nz_pval[48], nz_pval[49] = 0.05, np.nan
    return pd.DataFrame({
        "gene": genes,
        "pval": np.where(np.arange(n) < 12, 0.001, 0.9),
        "nz_pct_pval": nz_pval,
        "nz_pct_score": [float((i * 37) % n) for i in range(n)],
        "score": [float((i * 23) % n) - 30 for i in range(n)],
        "extra": [f"x{i}" for i in range(n)],
    }, index=genes)


def empty_after_cut(name: str = "H") -> pd.DataFrame:
    """A comparison in which no gene passes any cut-off."""
    return pd.DataFrame({"gene": [f"{name}1", f"{name}2"], "pval": [0.9, 0.8],
                         "nz_pct_pval": [0.7, np.nan], "nz_pct_score": [1.0, 2.0]},
                        index=[f"{name}1", f"{name}2"])


def with_store(adata, store, stats=None, key="DEG"):
    adata.uns[key] = store
    if stats is None:
        adata.uns.pop(key + "_stat", None)
    else:
        adata.uns[key + "_stat"] = stats
    return adata


def genes_of(table) -> list[str]:
    return list(table["gene"])


# ----------------------------------------------------------------- the whole call

def test_default_call_draws_every_stored_cell_type(adata, plot_deg, capsys):
    before = snapshot(adata)
    result = pk.plot_degs_gene_ranking(adata, show=False)

    assert list(result) == RESULT_KEYS
    expected_cells = sorted(adata.obs["celltype_for_deg"].unique())
    assert result["requested_cells"] == expected_cells
    stored = [c for c in expected_cells if c in adata.uns["DEG"]]
    assert result["plotted_cells"] == stored
    assert result["cells_without_deg"] == [c for c in expected_cells if c not in adata.uns["DEG"]]
    assert result["missing_cells"] == []
    assert (result["data"], result["taxo_level"]) == ("DEG", "celltype_minor")
    assert result["warnings"] == [f"No DEG result for celltype '{c}'" for c in result["cells_without_deg"]]
    assert result["img_base64"] is result["images"]
    assert list(result["img_base64"]) == stored == list(result["table_summaries"])
    assert list(result["img_base64"].values()) == [f"image-{i + 1}" for i in range(len(stored))]
    # one renderer call per drawn cell type, titled with it, with its statistics
    assert plot_deg.keyword("title") == stored
    assert plot_deg.first_args == [result["table_summaries"][c] for c in stored]
    for cell, stat in zip(stored, plot_deg.keyword("deg_stat_dct")):
        assert set(stat) == set(result["table_summaries"][cell])
        assert all(stat[k] == adata.uns["DEG_stat"][cell][k] for k in stat)
    # without show, the drawn cell types make one line of progress
    assert capsys.readouterr().out == "".join(f"{c} .. " for c in stored)
    assert_unchanged(adata, before)


def test_plot_configuration_reaches_the_renderer_under_its_keywords(adata, plot_deg, capsys):
    plot_cfg = pk.DEGPlotConfig(n_genes_to_show=7, pval_cutoff=0.2, sort_by="score", figsize=(3, 1.5),
                                dpi=80, text_fontsize=6, title_fontsize=13, label_fontsize=8,
                                tick_fontsize=5, ncols=2, wspace=0.4, hspace=0.6, show_log_pv=True)
    pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage", "Monocyte"], plot_cfg=plot_cfg,
                              compute_cfg=pk.DEGComputeConfig(taxo_level="celltype_minor"), show=True)
    _, kwargs = plot_deg.calls[0]
    stat = kwargs.pop("deg_stat_dct")
    assert kwargs == {"title": "Macrophage", "reference": "score", "n_genes_to_show": 7,
                      "pval_cutoff": 0.2, "figsize": (3, 1.5), "dpi": 80, "text_fs": 6, "title_fs": 13,
                      "label_fs": 8, "tick_fs": 5, "ncols": 2, "wspace": 0.4, "hspace": 0.6,
                      "show_log_pv": True, "show": True}
    assert list(kwargs)[:2] == ["title", "reference"]
    assert stat == adata.uns["DEG_stat"]["Macrophage"]
    # with show on, every cell type is printed on a line of its own
    assert capsys.readouterr().out == "Macrophage\nMonocyte\n"


@pytest.mark.parametrize("compute_cfg, plot_cfg", [
    pytest.param(None, None, id="none"),
    pytest.param({}, {}, id="empty-dicts"),
    pytest.param(0, "", id="other-false-values"),
])
def test_false_configurations_mean_the_class_defaults(adata, plot_deg, compute_cfg, plot_cfg):
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage"], compute_cfg=compute_cfg,
                                       plot_cfg=plot_cfg, show=False)
    assert result["data"] == "DEG" and result["taxo_level"] == "celltype_minor"
    _, kwargs = plot_deg.calls[0]
    assert (kwargs["reference"], kwargs["n_genes_to_show"], kwargs["pval_cutoff"]) == ("nz_pct_score", 30, 0.05)
    assert (kwargs["figsize"], kwargs["title_fs"], kwargs["show"]) == ((5, 2.5), 11, False)


# ----------------------------------------------------------------- cutting and ranking

def _score_order(indices, column):
    table = deg_table()
    return sorted((f"G{i:02d}" for i in indices), key=lambda g: -table.loc[g, column])


@pytest.mark.parametrize("plot_kw, target_genes, expected", [
    pytest.param({}, (), _score_order(range(49), "nz_pct_score")[:30],
                 id="default-ranks-by-nz-score-filters-nz-pval-keeps-30"),
    pytest.param({"n_genes_to_show": 100}, (), _score_order(range(49), "nz_pct_score"),
                 id="cut-off-inclusive-missing-p-fails"),
    pytest.param({"sort_by": "score"}, (), _score_order(range(12), "score"),
                 id="other-column-filters-on-pval-12-kept-sorted"),
    pytest.param({"sort_by": "score", "pval_cutoff": 0.001}, (), _score_order(range(12), "score"),
                 id="pval-equal-to-cut-off-passes"),
    pytest.param({"sort_by": "absent", "n_genes_to_show": 5}, (), [f"G{i:02d}" for i in range(12)],
                 id="missing-ranking-column-neither-sorts-nor-cuts"),
    pytest.param({}, ["G03", "G55", "G01", "NOPE"], _score_order([1, 3], "nz_pct_score"),
                 id="target-genes-and-cut-off-both-apply"),
])
def test_each_comparison_is_cut_and_ranked(adata, plot_deg, plot_kw, target_genes, expected):
    with_store(adata, {"Macrophage": {"Tumor_vs_rest": deg_table()}})
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage"], target_genes=target_genes,
                                       plot_cfg=pk.DEGPlotConfig(**plot_kw), show=False)
    table = result["table_summaries"]["Macrophage"]["Tumor_vs_rest"]
    assert genes_of(table) == expected
    assert list(table.index) == expected  # rows keep their labels
    assert list(table.columns) == list(deg_table().columns)
    assert plot_deg.first_args[0]["Tumor_vs_rest"] is table
    assert adata.uns["DEG"]["Macrophage"]["Tumor_vs_rest"].equals(deg_table())


def pvalue_table() -> pd.DataFrame:
    """Twelve genes P00..P11 with distinct p-values in three columns, so that the
    direction of a p-value ranking and the column it cuts on both show."""
    pval = [0.04, 0.001, 0.03, 0.2, 1e-6, 0.01, 0.5, 1e-4, 0.02, 0.9, 0.049, 0.3]
    genes = [f"P{i:02d}" for i in range(len(pval))]
    return pd.DataFrame({
        "gene": genes,
        "pval": pval,
        "pval_adj": [min(1.0, p * 10) for p in pval],
        "nz_pct_pval": [0.001, 0.2, 0.04, 1e-5, 0.6, 0.03, 1e-4, 0.8, 0.05, 0.01, 0.7, 0.5],
        "score": np.linspace(3.0, -3.0, len(pval)),
    }, index=genes)


UNRANKED = "No column '{}' to rank the DEG tables of celltype 'Macrophage' by; their genes are left in stored order"


@pytest.mark.parametrize("sort_by, drop, expected, warnings", [
    # the most significant first; every gene here passes pval <= 0.05
    pytest.param("pval", None, ["P04", "P07", "P01", "P05"], [], id="pval-smallest-first"),
    # cut on the adjusted p-values that are ranked: three genes pass
    pytest.param("pval_adj", None, ["P04", "P07", "P01"], [], id="pval-adj-cut-and-ranked"),
    pytest.param("nz_pct_pval", None, ["P03", "P06", "P00", "P09"], [], id="nz-pct-pval-cut-and-ranked"),
    # without the ranked column the cut stays on pval and the rows are neither sorted nor cut
    pytest.param("pval_adj", "pval_adj", ["P00", "P01", "P02", "P04", "P05", "P07", "P08", "P10"],
                 [UNRANKED.format("pval_adj")], id="pval-adj-absent"),
    pytest.param("log2_FC", None, ["P00", "P01", "P02", "P04", "P05", "P07", "P08", "P10"],
                 [UNRANKED.format("log2_FC")], id="other-column-absent"),
])
def test_pvalue_rankings_put_the_most_significant_first(adata, plot_deg, sort_by, drop, expected, warnings):
    table = pvalue_table() if drop is None else pvalue_table().drop(columns=drop)
    with_store(adata, {"Macrophage": {"Tumor_vs_rest": table, "Normal_vs_rest": table.copy()}})
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage"], show=False,
                                       plot_cfg=pk.DEGPlotConfig(sort_by=sort_by, n_genes_to_show=4))
    for kept in result["table_summaries"]["Macrophage"].values():
        assert genes_of(kept) == expected
    assert result["warnings"] == warnings  # once per cell type, not per comparison


def test_comparisons_without_a_passing_gene_are_dropped_with_their_statistics(adata, plot_deg):
    store = {"Macrophage": {"A_vs_rest": deg_table(), "B_vs_rest": empty_after_cut()},
             "Monocyte": {"A_vs_rest": empty_after_cut("M")}}
    stats = {"Macrophage": {"A_vs_rest": {"UP": 3, "DOWN": 1}, "B_vs_rest": {"UP": 0, "DOWN": 0}},
             "Monocyte": {"A_vs_rest": {"UP": 0}, "unrelated": {"UP": 1}}}
    with_store(adata, store, stats)
    before = snapshot(adata)
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage", "Monocyte"], show=False)

    assert list(result["table_summaries"]["Macrophage"]) == ["A_vs_rest"]
    assert plot_deg.keyword("deg_stat_dct") == [{"A_vs_rest": {"UP": 3, "DOWN": 1}}, {"unrelated": {"UP": 1}}]
    # a cell type that keeps nothing is still drawn, from an empty dict
    assert result["table_summaries"]["Monocyte"] == {}
    assert plot_deg.first_args[1] == {}
    assert result["plotted_cells"] == ["Macrophage", "Monocyte"]
    assert_unchanged(adata, before)


@pytest.mark.parametrize("keep_stats", [True, False], ids=["with-stats", "without-stats"])
def test_reference_mode_reads_its_own_stores(adata, plot_deg, keep_stats):
    if not keep_stats:
        del adata.uns["DEG_vs_ref_stat"]
    adata.uns["DEG"] = {}  # must not be read
    cells = ["Macrophage", "CD8+ T cell"]
    result = pk.plot_degs_gene_ranking(adata, target_cells=cells,
                                       compute_cfg=pk.DEGComputeConfig(deg_mode="DEG_vs_ref"), show=False)
    assert result["data"] == "DEG_vs_ref" and result["plotted_cells"] == cells
    for cell, table_dict in result["table_summaries"].items():
        assert set(table_dict) <= set(adata.uns["DEG_vs_ref"][cell])
    if keep_stats:
        assert plot_deg.keyword("deg_stat_dct") == [
            {k: adata.uns["DEG_vs_ref_stat"][c][k] for k in result["table_summaries"][c]} for c in cells]
    else:
        assert plot_deg.keyword("deg_stat_dct") == [None, None]


PASS_CUT = "nz_pct_pval <= 0.05"


@pytest.mark.parametrize("target_genes, warning, why_empty", [
    pytest.param((), f"for 'Macrophage | B_vs_rest', 'Monocyte | A_vs_rest': no gene has {PASS_CUT}",
                 f"no gene has {PASS_CUT}", id="cut-off"),
    pytest.param(["G03", "NOPE1"],
                 f"for 'Macrophage | B_vs_rest': no gene has {PASS_CUT}; for 'Monocyte | A_vs_rest': "
                 f"no gene with {PASS_CUT} is among the target genes ['G03', 'NOPE1']",
                 f"no gene with {PASS_CUT} is among the target genes ['G03', 'NOPE1']", id="cut-off-and-gene-list"),
])
def test_comparisons_that_keep_no_gene_are_named_with_the_filter(adata, plot_deg, target_genes, warning,
                                                                 why_empty):
    below = deg_table().assign(gene=lambda t: t["gene"].str.replace("G", "M"))  # passes, but none is a target
    store = {"Macrophage": {"A_vs_rest": deg_table(), "B_vs_rest": empty_after_cut()},
             "Monocyte": {"A_vs_rest": below if target_genes else empty_after_cut("M")}}
    with_store(adata, store)
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage", "Monocyte"], target_genes=target_genes,
                                       show=False)
    assert list(result) == RESULT_KEYS and result["plotted_cells"] == ["Macrophage", "Monocyte"]
    assert result["warnings"][0] == f"Comparisons not drawn {warning}."
    # the cell type left without a comparison: the renderer is told why
    (_, kwargs), = [call for call in plot_deg.calls if call[0][0] == {}]
    assert kwargs["empty_reason"] == why_empty
    assert all("empty_reason" not in kw for args, kw in plot_deg.calls if args[0])


@pytest.mark.parametrize("plot_kw, genes, expected", [
    pytest.param({"n_genes_to_show": 1}, ["G03", "G55", "G49", "NOPE1", "G01", "G03"], [
        "'G55' not drawn for 'Macrophage', 'Monocyte': not significant (nz_pct_pval 0.5 > cutoff 0.05).",
        "'G49' not drawn for 'Macrophage', 'Monocyte': no nz_pct_pval value.",
        "'NOPE1' not drawn for 'Macrophage', 'Monocyte': not in the stored DEG tables.",
        "'G01' not drawn for 'Macrophage', 'Monocyte': not among the first 1 by nz_pct_score."],
        id="each-reason-once-per-gene"),
    pytest.param({"sort_by": "score", "pval_cutoff": 0.0005}, ["G01", "G20"], [
        "'G01' not drawn for 'Macrophage', 'Monocyte': not significant (pval 0.001 > cutoff 0.0005).",
        "'G20' not drawn for 'Macrophage', 'Monocyte': not significant (pval 0.9 > cutoff 0.0005)."],
        id="ranked-by-another-column-cut-on-pval"),
    pytest.param({"sort_by": "no_such_column", "n_genes_to_show": 2}, ["G05", "G01", "G02"], [
        "'G05' not drawn for 'Macrophage', 'Monocyte': not among the first 2 in stored order."],
        id="unranked-tables-in-stored-order"),
])
def test_named_genes_the_cut_leaves_out_are_warned_about(adata, plot_deg, plot_kw, genes, expected):
    with_store(adata, {"Macrophage": {"A_vs_rest": deg_table()}, "Monocyte": {"A_vs_rest": deg_table()}})
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage", "Monocyte", "Macrophage"],
                                       target_genes=genes, plot_cfg=pk.DEGPlotConfig(**plot_kw), show=False)
    gene_warnings = [w for w in result["warnings"] if not w.startswith(("Comparisons not drawn", "No column"))]
    assert gene_warnings == expected


def test_a_gene_drawn_in_one_cell_type_is_named_for_the_other(adata, plot_deg):
    other = deg_table().assign(nz_pct_pval=0.2)
    with_store(adata, {"Macrophage": {"A_vs_rest": deg_table()}, "Monocyte": {"A_vs_rest": other}})
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage", "Monocyte"], target_genes=["G05"],
                                       show=False)
    assert result["warnings"][1:] == ["'G05' not drawn for 'Monocyte': not significant (nz_pct_pval 0.2 > cutoff 0.05)."]


# ----------------------------------------------------------------- which cell types

def test_requested_cell_types_are_checked_against_the_column_and_the_store(adata, plot_deg):
    adata.uns["DEG"]["Ghost"] = adata.uns["DEG"]["Macrophage"]  # stored, but no cell has it
    del adata.uns["DEG"]["Monocyte"]
    targets = ["Ghost", "Monocyte", "Macrophage", "Macrophage"]
    result = pk.plot_degs_gene_ranking(adata, target_cells=targets, show=False)
    assert result["missing_cells"] == ["Ghost"]
    assert result["cells_without_deg"] == ["Monocyte"]
    assert result["warnings"] == ["Cannot identify celltype 'Ghost' in obs['celltype_minor']",
                                  "No DEG result for celltype 'Monocyte'"]
    # a cell type named twice is drawn twice; the dicts hold the second drawing
    assert result["plotted_cells"] == ["Macrophage", "Macrophage"]
    assert result["requested_cells"] == targets and result["requested_cells"] is not targets
    assert result["img_base64"] == {"Macrophage": "image-2"}
    assert list(result["table_summaries"]) == ["Macrophage"]


def test_a_taxonomy_level_that_is_no_column_disables_the_check(adata, plot_deg):
    adata.uns["DEG"]["Ghost"] = adata.uns["DEG"]["Macrophage"]
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Ghost"], show=False,
                                       compute_cfg=pk.DEGComputeConfig(taxo_level="no_such_column"))
    assert result["taxo_level"] == "no_such_column"
    assert (result["plotted_cells"], result["missing_cells"], result["warnings"]) == (["Ghost"], [], [])


def test_without_a_taxonomy_level_the_call_goes_on_with_a_warning(adata, plot_deg):
    del adata.uns["analysis_parameters"]
    adata.uns["DEG"]["Ghost"] = adata.uns["DEG"]["Macrophage"]
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Ghost", "Nowhere"], show=False)
    assert result["taxo_level"] is None
    assert result["warnings"] == [NO_TAXO, "No DEG result for celltype 'Nowhere'"]
    assert result["plotted_cells"] == ["Ghost"]


def test_without_targets_the_listing_falls_back_to_the_pipeline_column(adata, plot_deg):
    del adata.obs["celltype_for_deg"]
    adata.obs["celltype_minor"] = adata.obs["celltype_minor"].astype(object)
    adata.obs.iloc[:5, adata.obs.columns.get_loc("celltype_minor")] = np.nan
    result = pk.plot_degs_gene_ranking(adata, show=False)
    expected = sorted(adata.obs["celltype_minor"].dropna().unique())
    # missing labels name no cell type; the rest are listed in ascending order
    assert result["requested_cells"] == expected


# ----------------------------------------------------------------- failures

@pytest.mark.parametrize("prepare, deg_mode", [
    pytest.param(lambda a: None, "DEG_other", id="absent-store"),
    pytest.param(lambda a: a.uns.__setitem__("DEG", pd.DataFrame({"x": [1]})), "DEG", id="table-not-dict"),
    pytest.param(lambda a: a.uns.__setitem__("DEG", ["Macrophage"]), "DEG", id="list-not-dict"),
    pytest.param(lambda a: a.uns.pop("analysis_parameters"), "DEG_gone", id="after-the-taxonomy-warning"),
])
def test_a_missing_or_invalid_store_returns_the_error_text(adata, plot_deg, prepare, deg_mode):
    prepare(adata)
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage"],
                                       compute_cfg=pk.DEGComputeConfig(deg_mode=deg_mode), show=False)
    assert result == f"❌ ERROR: adata.uns['{deg_mode}'] not found or invalid."
    assert plot_deg.calls == []


@pytest.mark.parametrize("prepare, kwargs, error", [
    pytest.param(lambda a: (a.obs.pop("celltype_for_deg"), a.uns.pop("analysis_parameters")),
                 {"compute_cfg": pk.DEGComputeConfig(deg_mode="DEG_gone")}, KeyError,
                 id="no-cell-type-column-before-the-store-lookup"),
    pytest.param(lambda a: with_store(a, {"Macrophage": {"c": deg_table().drop(columns="nz_pct_pval")}}),
                 {"target_cells": ["Macrophage"]}, KeyError, id="no-p-value-column"),
    pytest.param(lambda a: with_store(a, {"Macrophage": {"c": deg_table().drop(columns="gene")}}),
                 {"target_cells": ["Macrophage"], "target_genes": ["G01"]}, KeyError,
                 id="no-gene-column-with-target-genes"),
    pytest.param(lambda a: with_store(a, {"Macrophage": {"c": deg_table()}}, stats=["not", "a", "dict"]),
                 {"target_cells": ["Macrophage"]}, AttributeError, id="statistics-not-a-dict"),
    pytest.param(lambda a: with_store(a, {"Macrophage": {"c": empty_after_cut()}}, stats={"Macrophage": "x"}),
                 {"target_cells": ["Macrophage"]}, AttributeError, id="cell-statistics-not-a-dict"),
])
def test_malformed_data_raise(adata, plot_deg, prepare, kwargs, error):
    prepare(adata)
    before = snapshot(adata)
    with pytest.raises(error):
        pk.plot_degs_gene_ranking(adata, show=False, **kwargs)
    assert plot_deg.calls == []
    assert_unchanged(adata, before)


def test_a_failing_renderer_propagates_and_leaves_the_matrix_alone(adata, monkeypatch):
    def broken(deg_df, **kwargs):
        deg_df.clear()  # even a renderer that spoils its input cannot reach the matrix
        raise RuntimeError("renderer failed")

    monkeypatch.setattr(pk, "plot_deg", broken)
    before = snapshot(adata)
    with pytest.raises(RuntimeError, match="renderer failed"):
        pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage"], show=False)
    assert_unchanged(adata, before)


def test_argument_binding():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        pk.plot_degs_gene_ranking(object(), ["Macrophage"])
    with pytest.raises(TypeError, match="unexpected keyword argument 'targets'"):
        pk.plot_degs_gene_ranking(object(), targets={})


# ----------------------------------------------------------------- the taxonomy rule

@pytest.mark.parametrize("uns, taxo_level, expected", [
    pytest.param({}, "celltype_minor", "celltype_minor", id="given-is-returned"),
    pytest.param({"analysis_parameters": {"CCI_DEG_BASE": "celltype_subset"}}, None, "celltype_subset",
                 id="pipeline-setting"),
    pytest.param({}, None, None, id="no-analysis-parameters"),
    pytest.param({"analysis_parameters": {}}, None, None, id="no-setting"),
    pytest.param({"analysis_parameters": "celltype_minor"}, None, None, id="parameters-not-a-dict"),
])
def test_infer_taxo_level(uns, taxo_level, expected):
    class Matrix:  # only uns is read, and only when no level is given
        pass

    adata = Matrix()
    adata.uns = uns
    assert pk._infer_taxo_level(adata, taxo_level) == expected
    assert pk._infer_taxo_level(adata=adata, taxo_level=taxo_level) == expected
    assert pk._infer_taxo_level(object(), "x") == "x"


def test_the_tools_use_the_taxonomy_rule_bound_last(adata, plot_deg, monkeypatch):
    # the enrichment section binds the rule a second time; that binding is looked up per call
    assert pk._infer_taxo_level.__name__ == "_infer_taxo_level"
    monkeypatch.setattr(pk, "_infer_taxo_level", lambda adata, taxo_level: "celltype_major")
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage"], show=False)
    assert result["missing_cells"] == ["Macrophage"]
    assert result["warnings"] == ["Cannot identify celltype 'Macrophage' in obs['celltype_major']"]


def test_interrupts_are_not_taken_for_a_missing_setting():
    class Interrupting(dict):
        def __getitem__(self, key):
            raise KeyboardInterrupt

    class Matrix:
        uns = Interrupting()

    with pytest.raises(KeyboardInterrupt):
        pk._infer_taxo_level(Matrix(), None)


# ----------------------------------------------------------------- real figures

def test_figures_are_png_images_and_the_tables_are_the_stored_rows(adata, capsys):
    before = snapshot(adata)
    cells = ["Macrophage", "CD8+ T cell"]
    result = pk.plot_degs_gene_ranking(adata, target_cells=cells, target_genes=["IL1B", "CD274", "GZMB", "IFNG"],
                                       plot_cfg=pk.DEGPlotConfig(sort_by="score", pval_cutoff=0.2), show=False)
    assert result["plotted_cells"] == cells
    for cell in cells:
        decode_png(result["img_base64"][cell])
        for case, table in result["table_summaries"][cell].items():
            stored = adata.uns["DEG"][cell][case]
            assert set(table["gene"]) <= {"IL1B", "CD274", "GZMB", "IFNG"}
            assert (table["pval"] <= 0.2).all() and list(table["score"]) == sorted(table["score"], reverse=True)
            assert_same_value(table, stored.loc[table.index])
    assert capsys.readouterr().out == "Macrophage .. CD8+ T cell .. "
    assert_unchanged(adata, before)


@pytest.fixture
def panel_genes(monkeypatch):
    """The gene names the renderer writes under each panel, one list per panel."""
    from matplotlib.axes import Axes

    drawn: list[list[str]] = []
    original = Axes.set_xticklabels

    def record(self, labels, *args, **kwargs):
        drawn.append([str(label) for label in labels])
        return original(self, labels, *args, **kwargs)

    monkeypatch.setattr(Axes, "set_xticklabels", record)
    return drawn


@pytest.mark.parametrize("sort_by", ["score", "pval", "nz_pct_score", "log2_FC"])
def test_the_figure_draws_the_genes_of_its_tables(adata, panel_genes, sort_by):
    # The stored p-values are such that far fewer genes pass pval_adj than pval, so
    # the figure cannot cut again on its own.
    cells = ["CD8+ T cell", "Macrophage"]
    result = pk.plot_degs_gene_ranking(adata, target_cells=cells, show=False,
                                       plot_cfg=pk.DEGPlotConfig(sort_by=sort_by, n_genes_to_show=8))
    tables = [table for cell in cells for table in result["table_summaries"][cell].values()]
    assert panel_genes == [genes_of(table)[:8] for table in tables]
    assert any(len(genes) == 8 for genes in panel_genes)
    for cell in cells:
        decode_png(result["img_base64"][cell])


@pytest.mark.parametrize("show", [True, False])
def test_a_direct_call_shows_the_figures_in_the_notebook(adata, notebook, capsys, show):
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage", "Monocyte"], show=show)
    shown = [base64.b64decode(o.data["image/png"]) for o in notebook.outputs]
    assert shown == ([base64.b64decode(result["img_base64"][c]) for c in ["Macrophage", "Monocyte"]] if show else [])


@pytest.fixture
def saved(monkeypatch):
    return record_saved_figures(monkeypatch)


@pytest.mark.parametrize("target_genes, text", [
    pytest.param(["NOPE1"], "Monocyte: no gene with nz_pct_pval <= 0.05 is among the target genes ['NOPE1']",
                 id="gene-list"),
    pytest.param((), "Monocyte: no gene has nz_pct_pval <= 1e-300", id="cut-off"),
])
def test_an_empty_figure_names_the_filter_that_emptied_it(adata, saved, capsys, target_genes, text):
    plot_cfg = pk.DEGPlotConfig(pval_cutoff=1e-300 if not target_genes else 0.05)
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Monocyte"], target_genes=target_genes,
                                       plot_cfg=plot_cfg, show=False)
    assert result["table_summaries"] == {"Monocyte": {}}
    (figure,) = saved
    assert figure.text() == text
    decode_png(result["img_base64"]["Monocyte"], min_side=50)


def signed_table() -> pd.DataFrame:
    """pvalue_table with a detection score whose sign runs against the expression score."""
    table = pvalue_table()
    return table.assign(nz_pct_score=-table["score"] + 0.5)


@pytest.mark.parametrize("sort_by, direction", [
    pytest.param("pval", "score", id="p-value-bars-by-score"),
    pytest.param("nz_pct_pval", "nz_pct_score", id="detection-p-value-bars-by-detection-score"),
    pytest.param("score", "score", id="score-bars-by-their-own-sign"),
])
def test_bars_are_coloured_by_the_direction_of_change(adata, saved, sort_by, direction):
    with_store(adata, {"Macrophage": {"Tumor_vs_rest": signed_table()}})
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage"], show=False,
                                       plot_cfg=pk.DEGPlotConfig(sort_by=sort_by, pval_cutoff=1.0))
    table = result["table_summaries"]["Macrophage"]["Tumor_vs_rest"]
    (figure,) = saved
    (panel,) = [p for p in figure.panels if p.bars]
    assert panel.xticklabels == genes_of(table)
    up_colour, down_colour = (colour for _, colour in figure.legend)
    assert [label for label, _ in figure.legend] == [f"{direction} \u2265 0", f"{direction} < 0"]
    assert up_colour != down_colour
    signs = table[direction] >= 0
    assert signs.any() and not signs.all()
    assert [colour for _, colour in panel.bars] == [up_colour if up else down_colour for up in signs]


@pytest.mark.parametrize("store, plot_kw, warning, text", [
    pytest.param({"Macrophage": {}}, {}, "Nothing drawn for 'Macrophage': adata.uns['DEG'] holds no comparison "
                 "for it.", "Macrophage: adata.uns['DEG'] holds no comparison for it", id="no-stored-comparison"),
    pytest.param({"Macrophage": {"A_vs_rest": deg_table()}}, {"n_genes_to_show": 0},
                 "Comparisons not drawn for 'Macrophage | A_vs_rest': n_genes_to_show 0 keeps none.",
                 "n_genes_to_show 0 keeps none", id="no-gene-to-show"),
])
def test_a_cell_type_with_nothing_to_draw_says_why(adata, saved, store, plot_kw, warning, text):
    with_store(adata, store)
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage"], plot_cfg=pk.DEGPlotConfig(**plot_kw),
                                       show=False)
    assert result["plotted_cells"] == ["Macrophage"] and result["warnings"] == [warning]
    (figure,) = saved
    assert text in figure.text() and "passes the cut-off" not in figure.text()
    assert not any(panel.bars for panel in figure.panels)


def test_a_cell_type_asked_for_twice_names_its_comparisons_once(adata, plot_deg):
    with_store(adata, {"Macrophage": {"A_vs_rest": empty_after_cut()}})
    result = pk.plot_degs_gene_ranking(adata, target_cells=["Macrophage", "Macrophage"], show=False)
    assert result["warnings"] == ["Comparisons not drawn for 'Macrophage | A_vs_rest': no gene has "
                                  "nz_pct_pval <= 0.05."]
