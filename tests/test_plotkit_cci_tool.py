"""The interaction dot-plot tool: which stored results it draws and under which
label, the title it writes, what reaches the filter and `pl.plot_cci_dot`, the cell
names, and its failures."""

from __future__ import annotations

import base64

import pandas as pd
import pytest

import tulvek.datakit as datakit
import tulvek.plotkit as pk
from support.images import assert_unchanged, decode_png, snapshot
from support.recorders import RecordingRenderer
from support.saved_figures import record_saved_figures

RESULT_KEYS = ["data", "condition", "table_summaries", "requested_cells", "expanded_cells", "requested_genes",
               "used_cci_source", "img_base64", "images", "warnings"]
RENDERER_KEYWORDS = ["n_gene_pairs", "target_cells", "target_genes", "pval_cutoff", "mean_cutoff", "rename_cells",
                     "title", "title_fs", "legend_fs", "legend_mkr_sz", "tick_fs", "xtick_rot", "xtick_ha", "dpi",
                     "swap_ax", "cmap", "show"]
NOT_FOUND = "❌ ERROR: adata.uns['CCI'] not found."
MALFORMED = "❌ ERROR: The CCI data seem not properly formatted."
FILTER = pk._filter_cci_df


@pytest.fixture
def plot_cci_dot(monkeypatch):
    renderer = RecordingRenderer()
    monkeypatch.setattr(pk, "plot_cci_dot", renderer)
    return renderer


@pytest.fixture
def filter_calls(monkeypatch):
    calls = []

    def recording(table, **kwargs):
        calls.append(kwargs)
        return FILTER(table, **kwargs)

    monkeypatch.setattr(pk, "_filter_cci_df", recording)
    return calls


def cfg(**kw):
    return pk.CCIComputeConfig(**kw)


def test_default_call_draws_every_condition(adata, plot_cci_dot, filter_calls):
    before = snapshot(adata)
    result = pk.plot_cci_dots(adata)
    assert list(result) == RESULT_KEYS
    assert (result["data"], result["used_cci_source"], result["condition"]) == ("CCI", "CCI", None)
    assert (result["requested_cells"], result["expanded_cells"], result["requested_genes"]) == ([], [], [])
    assert result["warnings"] == [] and result["img_base64"] is result["images"] == "image-1"
    assert filter_calls == [{"n_gene_pairs": 80, "target_cells": [], "target_genes": [], "pval_cutoff": 0.05,
                             "mean_cutoff": 0.01}] * 2
    (args, kwargs), = plot_cci_dot.calls
    assert args[0] is result["table_summaries"]
    assert list(args[0]) == ["Normal", "Tumor"]
    for condition, table in args[0].items():
        pd.testing.assert_frame_equal(table, FILTER(adata.uns["CCI"][condition], 80, None, None, 0.05, 0.01))
    assert list(kwargs) == RENDERER_KEYWORDS
    assert kwargs["title"] is None and kwargs["show"] is True
    assert kwargs["rename_cells"] == datakit.get_abbreviations_uni()
    assert_unchanged(adata, before)


def test_the_plot_configuration_reaches_filter_and_renderer(adata, plot_cci_dot, filter_calls):
    dot_cfg = pk.CCIDotPlotConfig(n_pairs_to_show=5, pval_cutoff=0.03, mean_cutoff=0.5, title="Mine",
                                  title_fontsize=14, legend_fontsize=8, legend_marker_size=7, tick_fontsize=6,
                                  xtick_rotation=45, xtick_ha="right", dpi=70, swap_ax=False, cmap=["red", "blue"])
    targets = ("Macrophage", "Epithelial cell")
    genes = ("SPP1", "CD44")
    result = pk.plot_cci_dots(adata, target_cells=targets, target_genes=genes, dot_cfg=dot_cfg, show=None)
    expanded = ["Macrophage", "Epithelial cell", "Aneuploid Epithelial cell", "Diploid Epithelial cell"]
    assert result["expanded_cells"] == expanded
    assert result["requested_cells"] == list(targets) and result["requested_genes"] == list(genes)
    (_, kwargs), = plot_cci_dot.calls
    assert kwargs == {"n_gene_pairs": 5, "target_cells": expanded, "target_genes": ["SPP1", "CD44"],
                      "pval_cutoff": 0.03, "mean_cutoff": 0.5, "rename_cells": datakit.get_abbreviations_uni(),
                      "title": "Mine", "title_fs": 14, "legend_fs": 8, "legend_mkr_sz": 7, "tick_fs": 6,
                      "xtick_rot": 45, "xtick_ha": "right", "dpi": 70, "swap_ax": False, "cmap": ["red", "blue"],
                      "show": False}
    # the expanded list is one object throughout; the gene list is a new one each time
    assert kwargs["target_cells"] is result["expanded_cells"]
    assert all(call["target_cells"] is result["expanded_cells"] for call in filter_calls)
    gene_lists = [call["target_genes"] for call in filter_calls] + [kwargs["target_genes"], result["requested_genes"]]
    assert len({id(g) for g in gene_lists}) == len(gene_lists)
    assert [c["n_gene_pairs"] for c in filter_calls] == [5, 5]
    for table in result["table_summaries"].values():
        assert set(table["cell_A"]) | set(table["cell_B"]) <= set(expanded)
        assert (table["pval"] <= 0.03).all() and (table["mean"] >= 0.5).all()


@pytest.mark.parametrize("compute_cfg, label, table_keys, title", [
    pytest.param(cfg(condition="Tumor"), "CCI[Tumor]", None, "CCI for Tumor", id="condition-key-one-table"),
    pytest.param(cfg(condition="Typo"), "CCI", ["Normal", "Tumor"], None, id="unknown-condition-whole-dict"),
    pytest.param(cfg(aggregation_level="sample"), "CCI_sample",
                 ["S1 (Normal)", "S2 (Tumor)", "S3 (Normal)", "S4 (Tumor)", "S5 (Normal)", "S6 (Tumor)"], None,
                 id="per-sample", marks=pytest.mark.slow),
    pytest.param(cfg(condition="Tumor", aggregation_level="sample"), "CCI_sample",
                 ["S2 (Tumor)", "S4 (Tumor)", "S6 (Tumor)"], None, id="per-sample-one-condition"),
    pytest.param(cfg(aggregation_level="per_sample"), "CCI",
                 ["S1 (Normal)", "S2 (Tumor)", "S3 (Normal)", "S4 (Tumor)", "S5 (Normal)", "S6 (Tumor)"], None,
                 id="other-level-reads-samples-labelled-cci"),
])
def test_selection_label_and_title(adata, plot_cci_dot, compute_cfg, label, table_keys, title):
    dot_cfg = pk.CCIDotPlotConfig(n_pairs_to_show=200, pval_cutoff=1.0, mean_cutoff=0.0)
    result = pk.plot_cci_dots(adata, compute_cfg=compute_cfg, dot_cfg=dot_cfg, show=False)
    assert (result["data"], result["used_cci_source"]) == (label, label)
    assert result["condition"] == compute_cfg.condition
    assert dot_cfg.title == title and plot_cci_dot.keyword("title") == [title]
    summaries = result["table_summaries"]
    if table_keys is None:
        assert isinstance(summaries, pd.DataFrame)
        assert sorted(summaries.index) == sorted(adata.uns["CCI"][compute_cfg.condition].index)
    else:
        assert list(summaries) == table_keys
    assert plot_cci_dot.first_args[0] is summaries


def test_label_and_title_for_unusual_stores(adata, plot_cci_dot):
    adata.uns["CCI"] = adata.uns["CCI"]["Tumor"]
    dot_cfg = pk.CCIDotPlotConfig()
    result = pk.plot_cci_dots(adata, compute_cfg=cfg(condition="Tumor"), dot_cfg=dot_cfg, show=False)
    # one table for the whole dataset: titled, yet labelled without the condition
    assert (result["data"], dot_cfg.title) == ("CCI", "CCI for Tumor")
    # the same configuration a second time keeps the title written by the first call
    adata.uns["CCI"] = {"Normal": adata.uns["CCI"]}
    pk.plot_cci_dots(adata, compute_cfg=cfg(condition="Normal"), dot_cfg=dot_cfg, show=False)
    assert plot_cci_dot.keyword("title") == ["CCI for Tumor", "CCI for Tumor"]

    adata.uns["CCI_sample"]["Tumor"] = adata.uns["CCI_sample"]["S2"]  # a sample named like the condition
    result = pk.plot_cci_dots(adata, compute_cfg=cfg(condition="Tumor", aggregation_level="sample"), show=False)
    assert result["data"] == "CCI_sample[Tumor]" and list(result["table_summaries"]) == [
        "S2 (Tumor)", "S4 (Tumor)", "S6 (Tumor)"]
    tuple_condition = pk.CCIDotPlotConfig()
    adata.uns["CCI"] = {("a", "b"): adata.uns["CCI"]["Normal"]}
    pk.plot_cci_dots(adata, compute_cfg=cfg(condition=("a", "b")), dot_cfg=tuple_condition, show=False)
    assert tuple_condition.title == "CCI for ('a', 'b')"


def test_filtered_to_nothing(adata, plot_cci_dot, capsys):
    one = pk.plot_cci_dots(adata, compute_cfg=cfg(condition="Tumor"), target_cells=["Nobody"], show=False)
    assert one["table_summaries"] is None and plot_cci_dot.first_args[0] is None
    every = pk.plot_cci_dots(adata, target_genes=["NOGENE"], show=False)
    assert every["table_summaries"] == {} and plot_cci_dot.first_args[1] == {}
    assert capsys.readouterr().out == (
        "WARNING: no CCIs found for target cells: ['Nobody']\n"
        + "WARNING: no CCIs found for target genes: ['NOGENE']\n" * 2)


def test_only_the_emptied_tables_are_dropped(adata, plot_cci_dot):
    adata.uns["CCI"]["Normal"] = adata.uns["CCI"]["Normal"].assign(pval=0.9)
    result = pk.plot_cci_dots(adata, show=False)
    assert list(result["table_summaries"]) == ["Tumor"]


def test_ploidy_expansion_can_be_switched_off(adata, plot_cci_dot):
    on = pk.plot_cci_dots(adata, target_cells=["Epithelial cell"], show=False)
    off = pk.plot_cci_dots(adata, target_cells=["Epithelial cell"], show=False,
                           compute_cfg=cfg(expand_ploidy_from_tumor_origin=False))
    assert on["expanded_cells"] == ["Epithelial cell", "Aneuploid Epithelial cell", "Diploid Epithelial cell"]
    assert on["requested_cells"] == off["requested_cells"] == off["expanded_cells"] == ["Epithelial cell"]
    # the stored tables carry the ploidy-split labels: only the expansion finds them
    assert on["table_summaries"] and off["table_summaries"] == {}


@pytest.mark.parametrize("rename_dict, expected_updates", [
    pytest.param(None, {}, id="none"),
    pytest.param("abbrev", {}, id="not-a-dict"),
    pytest.param({"celltype_minor": {"Macrophage": "MΦ"}}, {"Macrophage": "MΦ"}, id="minor-level-table"),
    pytest.param({"Macrophage": "MΦ", "Epithelial cell": "E"}, {"Macrophage": "MΦ", "Epithelial cell": "E"},
                 id="flat-table"),
])
def test_cell_names_for_the_renderer(adata, plot_cci_dot, rename_dict, expected_updates):
    pk.plot_cci_dots(adata, rename_dict=rename_dict, show=False)
    expected = datakit.get_abbreviations_uni() | expected_updates
    assert plot_cci_dot.keyword("rename_cells") == [expected]


# ----------------------------------------------------------------- failures

@pytest.mark.parametrize("prepare, compute_cfg, expected", [
    pytest.param(lambda a: a.uns.pop("CCI"), cfg(), NOT_FOUND, id="no-condition-store"),
    pytest.param(lambda a: a.uns.pop("CCI_sample"), cfg(aggregation_level="sample"), NOT_FOUND,
                 id="no-sample-store"),
    pytest.param(lambda a: a.uns.__setitem__("CCI", ["table"]), cfg(), MALFORMED, id="store-is-a-list"),
    pytest.param(lambda a: a.uns.__setitem__("CCI_sample", "table"), cfg(aggregation_level="sample"), MALFORMED,
                 id="sample-store-is-text"),
])
def test_reported_failures_are_message_texts(adata, plot_cci_dot, prepare, compute_cfg, expected):
    prepare(adata)
    assert pk.plot_cci_dots(adata, compute_cfg=compute_cfg, show=False) == expected
    assert plot_cci_dot.calls == []


@pytest.mark.parametrize("prepare, kwargs, error", [
    pytest.param(lambda a: a.uns.pop("lut_sample_to_cond"), {"compute_cfg": cfg(aggregation_level="sample")},
                 KeyError, id="no-sample-map"),
    pytest.param(lambda a: a.uns["CCI_sample"].pop("S2"), {"compute_cfg": cfg(aggregation_level="sample")},
                 KeyError, id="mapped-sample-without-results"),
    pytest.param(lambda a: None, {"compute_cfg": {"condition": "Tumor"}}, AttributeError, id="dict-as-config"),
    pytest.param(lambda a: None, {"dot_cfg": {"title": "x"}}, AttributeError, id="dict-as-plot-config"),
    pytest.param(lambda a: None, {"target_cells": [1]}, TypeError, id="non-text-target"),
    pytest.param(lambda a: a.uns["CCI"].__setitem__("Tumor", "not a table"), {}, AttributeError,
                 id="a-value-that-is-no-table"),
])
def test_raised_failures(adata, plot_cci_dot, prepare, kwargs, error):
    prepare(adata)
    with pytest.raises(error):
        pk.plot_cci_dots(adata, show=False, **kwargs)
    assert plot_cci_dot.calls == []


def test_a_title_written_before_a_failure_is_kept(adata, plot_cci_dot):
    adata.uns["CCI"]["Tumor"] = adata.uns["CCI"]["Tumor"].drop(columns="mean")
    dot_cfg = pk.CCIDotPlotConfig()
    before = snapshot(adata)
    with pytest.raises(KeyError):
        pk.plot_cci_dots(adata, compute_cfg=cfg(condition="Tumor"), dot_cfg=dot_cfg, show=False)
    assert dot_cfg.title == "CCI for Tumor"
    assert_unchanged(adata, before)


def test_the_data_matrix_is_never_changed(adata, monkeypatch):
    def spoil(selection, **kwargs):
        for table in selection.values():
            table.loc[:, "pval"] = 1.0
        kwargs["target_cells"].append("spoiled")
        return "png"

    monkeypatch.setattr(pk, "plot_cci_dot", spoil)
    before = snapshot(adata)
    targets = ["Macrophage", "Epithelial cell"]
    result = pk.plot_cci_dots(adata, target_cells=targets, compute_cfg=cfg(aggregation_level="sample"),
                              show=False)
    assert targets == ["Macrophage", "Epithelial cell"] and result["requested_cells"] == targets
    assert_unchanged(adata, before)


def test_argument_binding():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\)"):
        pk.plot_cci_dots()
    with pytest.raises(TypeError, match="unexpected keyword argument 'condition'"):
        pk.plot_cci_dots(object(), condition="Tumor")


# ----------------------------------------------------------------- real figures

@pytest.mark.parametrize("kwargs", [
    pytest.param({"target_cells": ["Macrophage", "CD8+ T cell", "Epithelial cell"]}, id="per-condition"),
    pytest.param({"compute_cfg": cfg(condition="Tumor"), "target_genes": ["CD274", "SPP1", "CXCR4"]},
                 id="one-condition"),
    pytest.param({"compute_cfg": cfg(condition="Tumor", aggregation_level="sample")}, id="per-sample"),
])
def test_figures_are_png(adata, kwargs):
    before = snapshot(adata)
    result = pk.plot_cci_dots(adata, show=False, **kwargs)
    decode_png(result["img_base64"])
    assert result["images"] is result["img_base64"]
    assert_unchanged(adata, before)


def test_a_direct_call_shows_the_figure_by_default(adata, notebook):
    result = pk.plot_cci_dots(adata, target_cells=["Macrophage", "Epithelial cell"])
    (output,) = notebook.outputs
    assert base64.b64decode(output.data["image/png"]) == base64.b64decode(result["img_base64"])


@pytest.fixture
def saved(monkeypatch):
    return record_saved_figures(monkeypatch)


def drawn_gene_pairs(figure):
    """Panel title -> the gene pair of every dot drawn on that panel (read from its
    position and the tick labels, which all panels share)."""
    xlabels = next((p.xticklabels for p in figure.panels if any(p.xticklabels)), [])
    ylabels = next((p.yticklabels for p in figure.panels if any(p.yticklabels)), [])
    swap = any(" \u2192 " in label for label in xlabels)
    genes = ylabels if swap else xlabels
    return {p.title: sorted(genes[round(y if swap else x)] for x, y in p.points)
            for p in figure.panels if p.points}


@pytest.mark.parametrize("n_pairs", [0, 1, 2, 5, 80])
@pytest.mark.parametrize("compute_cfg, swap_ax", [
    pytest.param(cfg(), True, id="every-condition"),
    pytest.param(cfg(condition="Tumor"), True, id="one-condition"),
    pytest.param(cfg(condition="Normal"), False, id="one-condition-gene-pairs-across"),
    pytest.param(cfg(condition="Tumor", aggregation_level="sample"), True, id="per-sample"),
])
def test_the_figure_draws_exactly_the_rows_it_returns(adata, saved, n_pairs, compute_cfg, swap_ax):
    result = pk.plot_cci_dots(adata, compute_cfg=compute_cfg, show=False,
                              dot_cfg=pk.CCIDotPlotConfig(n_pairs_to_show=n_pairs, swap_ax=swap_ax))
    summaries = result["table_summaries"]
    tables = {"": summaries} if isinstance(summaries, pd.DataFrame) else summaries
    (figure,) = saved
    assert drawn_gene_pairs(figure) == {key: sorted(table["gene_pair"]) for key, table in tables.items()}


TARGET_CELLS_NONE = "none of the target cells ['Neutrophil'] is a cell type of the stored table"
CUTOFFS_NONE = "none passes p <= 1e-09 and mean >= 0.01"


def no_zero_pvalues(adata):
    for table in adata.uns["CCI"].values():
        table["pval"] = table["pval"].clip(lower=0.001)


@pytest.mark.parametrize("prepare, kwargs, warning", [
    pytest.param(None, {"target_cells": ["Neutrophil"]},
                 f"No interaction drawn for 'Normal', 'Tumor': {TARGET_CELLS_NONE}.", id="unknown-cell-type"),
    pytest.param(None, {"target_cells": ["T cell"], "compute_cfg": cfg(condition="Tumor")},
                 "No interaction drawn: none of the target cells ['T cell'] is a cell type of the stored table.",
                 id="major-level-one-table"),
    pytest.param(None, {"target_genes": ["NOPE1"]},
                 "No interaction drawn for 'Normal', 'Tumor': none involves the target genes ['NOPE1'].",
                 id="unknown-gene"),
    pytest.param(no_zero_pvalues, {"dot_cfg": pk.CCIDotPlotConfig(pval_cutoff=1e-9)},
                 f"No interaction drawn for 'Normal', 'Tumor': {CUTOFFS_NONE}.", id="p-value-cut-off"),
])
def test_a_filter_that_leaves_nothing_says_why(adata, saved, capsys, prepare, kwargs, warning):
    if prepare:
        prepare(adata)
    result = pk.plot_cci_dots(adata, show=False, **kwargs)
    assert list(result) == RESULT_KEYS
    assert result["warnings"] == [warning]
    assert result["table_summaries"] in ({}, None)
    (figure,) = saved
    assert figure.text() == warning and not any(panel.points for panel in figure.panels)


def test_tables_left_out_are_named_beside_the_drawn_ones(adata, saved):
    adata.uns["CCI"]["Normal"] = adata.uns["CCI"]["Normal"].assign(pval=0.9)
    result = pk.plot_cci_dots(adata, show=False)
    assert result["warnings"] == ["No interaction drawn for 'Normal': none passes p <= 0.05 and mean >= 0.01."]
    (figure,) = saved
    assert list(drawn_gene_pairs(figure)) == ["Tumor"]


def cxcl13_elsewhere(adata, gene="CXCL13"):
    """`gene` keeps its interactions, but none between two Macrophages."""
    for condition, table in adata.uns["CCI"].items():
        assert (table["gene_A"] == gene).any()
        between = (table["cell_A"] == "Macrophage") & (table["cell_B"] == "Macrophage")
        adata.uns["CCI"][condition] = table[~(between & (table["gene_A"] == gene))]


def stored_without_rows(adata):
    adata.uns["CCI"]["Normal"] = adata.uns["CCI"]["Normal"].iloc[:0]
    adata.uns["CCI"]["Tumor"] = adata.uns["CCI"]["Tumor"].iloc[:0]


def nothing_between_macrophages_and_fibroblasts(adata):
    pair = ["Macrophage", "Fibroblast"]
    for condition, table in adata.uns["CCI"].items():
        adata.uns["CCI"][condition] = table[~(table["cell_A"].isin(pair) & table["cell_B"].isin(pair))]


@pytest.mark.parametrize("prepare, kwargs, warning", [
    pytest.param(nothing_between_macrophages_and_fibroblasts, {"target_cells": ["Macrophage", "Fibroblast"]},
                 "No interaction drawn for 'Normal', 'Tumor': none between the target cells ['Macrophage', "
                 "'Fibroblast'].", id="stored-cell-types-without-a-pair"),
    pytest.param(cxcl13_elsewhere, {"target_cells": ["Macrophage"], "target_genes": ["CXCL13"]},
                 "No interaction drawn for 'Normal', 'Tumor': none between the target cells ['Macrophage'] "
                 "involves the target genes ['CXCL13'].", id="cells-and-genes"),
    pytest.param(no_zero_pvalues, {"target_cells": ["Macrophage", "Monocyte"], "target_genes": ["SPP1"],
                                   "dot_cfg": pk.CCIDotPlotConfig(pval_cutoff=1e-9)},
                 "No interaction drawn for 'Normal', 'Tumor': none between the target cells ['Macrophage', "
                 "'Monocyte'] involving the target genes ['SPP1'] passes p <= 1e-09 and mean >= 0.01.",
                 id="cut-offs-after-cells-and-genes"),
    pytest.param(stored_without_rows, {},
                 "No interaction drawn for 'Normal', 'Tumor': the stored table holds no interaction.",
                 id="stored-tables-without-rows"),
    pytest.param(lambda a: a.uns.__setitem__("CCI", {}), {},
                 "No interaction drawn: adata.uns['CCI'] holds no table.", id="empty-store"),
    pytest.param(None, {"compute_cfg": cfg(condition="Nope", aggregation_level="sample")},
                 "No interaction drawn: no sample in adata.uns['lut_sample_to_cond'] has the condition 'Nope'.",
                 id="per-sample-condition-of-no-sample"),
])
def test_what_left_nothing_is_named_truly(adata, saved, capsys, prepare, kwargs, warning):
    if prepare:
        prepare(adata)
    result = pk.plot_cci_dots(adata, show=False, **kwargs)
    assert result["warnings"] == [warning]
    (figure,) = saved
    assert figure.text() == warning and not any(panel.points for panel in figure.panels)
    # the filter's own notices name only the filters that were asked for
    assert "target cells: []" not in capsys.readouterr().out


def test_a_condition_that_is_no_key_says_that_every_condition_is_drawn(adata, saved):
    result = pk.plot_cci_dots(adata, compute_cfg=cfg(condition="tumor"), show=False)
    assert list(result["table_summaries"]) == ["Normal", "Tumor"]
    assert result["warnings"] == ["Condition 'tumor' is not a key of adata.uns['CCI'] ('Normal', 'Tumor'): "
                                  "every condition is drawn."]
