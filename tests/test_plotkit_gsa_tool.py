"""The gene-set enrichment tool: its three modes, what reaches the two renderers,
the sort order it writes into the caller's configuration, comparison lookup, the
cell-type checks, and every failure it reports."""

from __future__ import annotations

import base64

import pandas as pd
import pytest

import tulvek.plotkit as pk
from support.images import assert_unchanged, decode_png, snapshot
from support.recorders import RecordingRenderer
from support.saved_figures import record_saved_figures

RESULT_KEYS = ["data", "table_summaries", "gsa_mode", "use_ref", "taxo_level", "comp_item", "plot_type",
               "requested_cells", "plotted_cells", "missing_cells", "cells_without_gsa", "warnings",
               "img_base64", "images"]
BAR_NEEDS_TARGET = "'target_cells' is required for a bar plot. A dot plot is used instead"
BAR_NEEDS_ONE = "'target_cells' must be a single celltype for a bar plot. A dot plot is used instead."
NO_ENTRIES = "No GSA/GSEA entries were passed the filtering conditions"
CELLS = ["Macrophage", "Monocyte"]
FILTER = pk._filter_gsea
KEEP_EVERY_SET = {"pval_cutoff": 1.0, "nes_cutoff": 0}  # no table is emptied, so no warning names one


class Renderers:
    def __init__(self, monkeypatch):
        self.dot = RecordingRenderer()
        self.bar = RecordingRenderer(lambda entry, **kw: {f"bar-{len(self.bar.calls)}": "png"})
        monkeypatch.setattr(pk, "plot_gsa_dot", self.dot)
        monkeypatch.setattr(pk, "plot_gsa_bar", self.bar)


@pytest.fixture
def renderers(monkeypatch):
    return Renderers(monkeypatch)


@pytest.fixture
def filter_calls(monkeypatch):
    """Every call of the table filter, which still does its work."""
    calls = []
    def recording(table, **kwargs):
        calls.append(kwargs)
        return FILTER(table, **kwargs)

    monkeypatch.setattr(pk, "_filter_gsea", recording)
    return calls


def table(nlp, nes=None) -> pd.DataFrame:
    columns = {"-log(p-val)": nlp}
    if nes is not None:
        columns["NES"] = nes
    return pd.DataFrame(columns, index=[f"SET{i}" for i in range(len(nlp))])


# ----------------------------------------------------------------- modes

@pytest.mark.parametrize("target_cells, plot_type, drawn_by, warnings", [
    pytest.param(None, "bar", "dot", [BAR_NEEDS_TARGET], id="all-cells-bar-falls-back"),
    pytest.param(None, "dot", "dot", [], id="all-cells-dot"),
    pytest.param(None, "line", "dot", [], id="all-cells-other-type"),
    pytest.param(["Macrophage"], "bar", "bar", [], id="one-cell-bar"),
    pytest.param(["Macrophage"], "dot", "dot", [], id="one-cell-dot"),
    pytest.param(["Macrophage"], "line", "bar", [], id="one-cell-other-type"),
    pytest.param(CELLS, "bar", "dot", [BAR_NEEDS_ONE], id="two-cells-bar-falls-back"),
    pytest.param(CELLS, "line", "dot", [], id="two-cells-other-type"),
    pytest.param(("Macrophage",), "bar", "bar", [], id="tuple-of-one"),
])
def test_the_mode_follows_targets_and_plot_type(adata, renderers, target_cells, plot_type, drawn_by, warnings):
    result = pk.plot_gsea_go(adata, target_cells=target_cells, plot_type=plot_type, show=False,
                             compute_cfg=pk.GSAComputeConfig(**KEEP_EVERY_SET))
    assert list(result) == RESULT_KEYS
    assert result["plot_type"] == plot_type
    assert result["warnings"] == warnings
    assert (len(renderers.dot.calls), len(renderers.bar.calls)) == ((1, 0) if drawn_by == "dot" else (0, 1))
    assert result["img_base64"] is result["images"]
    if target_cells is None:
        assert result["requested_cells"] is None
        assert result["plotted_cells"] == result["missing_cells"] == result["cells_without_gsa"] == []
        assert list(result["table_summaries"]) == list(adata.uns["GSEA"])
    else:
        assert result["requested_cells"] == list(target_cells)
        assert type(result["requested_cells"]) is list and result["requested_cells"] is not target_cells
        assert result["plotted_cells"] == list(target_cells)
        assert list(result["table_summaries"]) == list(target_cells)
    if drawn_by == "dot":
        assert result["img_base64"] == "image-1"
        assert renderers.dot.first_args[0] is result["table_summaries"]
    else:
        assert result["img_base64"] == {"bar-1": "png"}
        assert renderers.bar.first_args[0] is result["table_summaries"]["Macrophage"]


def test_an_empty_target_list(adata, renderers):
    nothing = pk.plot_gsea_go(adata, target_cells=[], plot_type="bar", show=False)
    assert (nothing["table_summaries"], nothing["img_base64"], nothing["requested_cells"]) == ({}, {}, [])
    assert renderers.bar.calls == renderers.dot.calls == []
    failed = pk.plot_gsea_go(adata, target_cells=[], plot_type="dot", show=False)
    assert failed == {"error": True, "error_message": NO_ENTRIES, "warnings": []}


def test_a_text_is_taken_as_a_sequence_of_names(adata, renderers):
    result = pk.plot_gsea_go(adata, target_cells="Mφ", show=False)
    assert result == {"error": True, "error_message": NO_ENTRIES,
                      "warnings": [BAR_NEEDS_ONE, "cannot identify M.", "cannot identify φ."]}


def test_targets_that_are_no_sequence_raise(adata, renderers):
    with pytest.raises(TypeError):
        pk.plot_gsea_go(adata, target_cells=5, show=False)


NES_LEAVES_NONE = "|NES| >= 1 leaves none of the gene sets with p <= 0.05"
P_LEAVES_NONE = "no gene set has p <= 0.05"


def store_with_emptied_tables(adata):
    """Macrophage: comparison A loses its sets to the NES cut-off, B to the p-value
    cut-off, C keeps one; Monocyte, one table, loses its sets to the p-value cut-off."""
    adata.uns["GSEA"] = {"Macrophage": {"A_vs_rest": table([5.0, 4.0], nes=[0.5, -0.3]),
                                        "B_vs_rest": table([0.5, 0.2], nes=[2.0, 3.0]),
                                        "C_vs_rest": table([6.0], nes=[3.0])},
                         "Monocyte": table([1.0], nes=[2.0])}
    return adata


@pytest.mark.parametrize("target_cells, plot_type, renderer, reasons", [
    pytest.param(["Macrophage"], "bar", "bar", {"A_vs_rest": NES_LEAVES_NONE, "B_vs_rest": P_LEAVES_NONE},
                 id="bar"),
    pytest.param(["Monocyte"], "bar", "bar", P_LEAVES_NONE, id="bar-one-table"),
    pytest.param(["Macrophage", "Monocyte"], "dot", "dot",
                 {"Macrophage": {"A_vs_rest": NES_LEAVES_NONE, "B_vs_rest": P_LEAVES_NONE},
                  "Monocyte": P_LEAVES_NONE}, id="dot"),
    pytest.param(None, "dot", "dot", {"Macrophage": {"A_vs_rest": NES_LEAVES_NONE, "B_vs_rest": P_LEAVES_NONE},
                                      "Monocyte": P_LEAVES_NONE}, id="all-cells"),
])
def test_tables_the_filter_empties_are_named_with_their_cut_off(adata, renderers, target_cells, plot_type,
                                                                 renderer, reasons):
    store_with_emptied_tables(adata)
    result = pk.plot_gsea_go(adata, target_cells=target_cells, plot_type=plot_type, show=False)
    assert list(result) == RESULT_KEYS
    names = {"Macrophage": ["'Macrophage | A_vs_rest'", "'Macrophage | B_vs_rest'"], "Monocyte": ["'Monocyte'"]}
    cells = target_cells or ["Macrophage", "Monocyte"]
    by_nes = [n for c in cells for n in names[c] if "A_vs_rest" in n]
    by_p = [n for c in cells for n in names[c] if "A_vs_rest" not in n]
    parts = ([f"for {', '.join(by_nes)}: {NES_LEAVES_NONE}"] if by_nes else []) + [
        f"for {', '.join(by_p)}: {P_LEAVES_NONE}"]
    assert result["warnings"][-1] == f"No gene set drawn {'; '.join(parts)}."
    (_, kwargs), = getattr(renderers, renderer).calls
    assert kwargs["empty_reasons"] == reasons


def test_nothing_emptied_tells_the_renderers_nothing(adata, renderers):
    pk.plot_gsea_go(adata, target_cells=["Macrophage"], show=False, compute_cfg=pk.GSAComputeConfig(**KEEP_EVERY_SET))
    pk.plot_gsea_go(adata, show=False, compute_cfg=pk.GSAComputeConfig(**KEEP_EVERY_SET))
    assert "empty_reasons" not in renderers.bar.calls[0][1] and "empty_reasons" not in renderers.dot.calls[0][1]


@pytest.mark.parametrize("target_cells, plot_type, texts", [
    pytest.param(["Macrophage"], "bar", [f"Macrophage \u2014 A_vs_rest: {NES_LEAVES_NONE}",
                                         f"Macrophage \u2014 B_vs_rest: {P_LEAVES_NONE}"], id="bar"),
    pytest.param(["Macrophage"], "dot", [f"No gene set to draw: {NES_LEAVES_NONE}; {P_LEAVES_NONE}"],
                 id="dot-nothing-left"),
])
def test_an_empty_figure_names_the_cut_off_that_emptied_it(adata, monkeypatch, target_cells, plot_type, texts):
    store_with_emptied_tables(adata)
    del adata.uns["GSEA"]["Macrophage"]["C_vs_rest"]
    saved = record_saved_figures(monkeypatch)
    result = pk.plot_gsea_go(adata, target_cells=target_cells, plot_type=plot_type, show=False)
    assert [figure.text() for figure in saved] == texts
    images = result["img_base64"]
    for image in images.values() if isinstance(images, dict) else [images]:
        decode_png(image, min_side=50)


NO_SET_STORED = "the stored table holds no gene set"
NO_COMPARISON = "no comparison is stored"


@pytest.mark.parametrize("store, target_cells, plot_type, warning, texts", [
    pytest.param(None, ["Macrophage"], "bar", f"No gene set drawn for 'Macrophage | A_vs_rest': {NO_SET_STORED}.",
                 [f"Macrophage \u2014 A_vs_rest: {NO_SET_STORED}", None], id="bar-table-without-rows"),
    pytest.param(None, ["Monocyte"], "bar", f"No gene set drawn for 'Monocyte': {NO_COMPARISON}.",
                 [f"Monocyte: {NO_COMPARISON}"], id="bar-entry-without-comparisons"),
    pytest.param(None, ["Monocyte"], "dot", f"No gene set drawn for 'Monocyte': {NO_COMPARISON}.",
                 [f"No gene set to draw: {NO_COMPARISON}"], id="dot-entry-without-comparisons"),
    pytest.param(None, None, "dot", f"No gene set drawn for 'Macrophage | A_vs_rest': {NO_SET_STORED}; "
                 f"for 'Monocyte': {NO_COMPARISON}.", [None], id="all-cells"),
    pytest.param({}, None, "dot", "No gene set drawn: adata.uns['GSEA'] holds no cell type.",
                 ["No gene set to draw: adata.uns['GSEA'] holds no cell type"], id="all-cells-empty-store"),
])
def test_stored_results_without_gene_sets_say_so(adata, monkeypatch, store, target_cells, plot_type, warning,
                                                 texts):
    adata.uns["GSEA"] = store if store is not None else {
        "Macrophage": {"A_vs_rest": table([], nes=[]), "B_vs_rest": table([5.0], nes=[2.0])}, "Monocyte": {}}
    saved = record_saved_figures(monkeypatch)
    result = pk.plot_gsea_go(adata, target_cells=target_cells, plot_type=plot_type, show=False)
    assert result["warnings"][-1] == warning
    # a figure with a set drawn (None here) says no reason; an empty one says the true one
    assert [None if any(panel.bars or panel.points for panel in figure.panels) else figure.text()
            for figure in saved] == texts


# ----------------------------------------------------------------- renderer calls

def test_dot_renderer_call(adata, renderers, filter_calls):
    compute_cfg = pk.GSAComputeConfig(gsa_mode="go", pval_cutoff=0.3, n_pws_to_show=4, nes_cutoff=0.5,
                                      comp_item="Tumor_vs_rest")
    dot_cfg = pk.GSADotPlotConfig(title_fontsize=14, tick_fontsize=7, xtick_rotation=45, xtick_ha="right",
                                  label_fontsize=10, legend_fontsize=8, swap_ax=True, figsize=(6, 4), dpi=90,
                                  dot_size=30, cbar_frac=0.2, cbar_aspect=12, cmap="Blues")
    result = pk.plot_gsea_go(adata, target_cells=CELLS, compute_cfg=compute_cfg, dot_cfg=dot_cfg,
                             bar_cfg=pk.GSABarPlotConfig(title="unused"), show=1)
    assert result["data"] == "GSA_up"
    (args, kwargs), = renderers.dot.calls
    assert kwargs == {"pval_cutoff": 0.3, "title": "GSA_up", "title_fs": 14, "tick_fs": 7, "xtick_rot": 45,
                      "xtick_ha": "right", "label_fs": 10, "legend_fs": 8, "swap_ax": True, "figsize": (6, 4),
                      "dpi": 90, "dot_size": 30, "cbar_frac": 0.2, "cbar_aspect": 12, "cmap": "Blues",
                      "show": True}
    # each target's comparison is one table, filtered with the compute configuration
    for cell in CELLS:
        chosen = args[0][cell]
        expected = FILTER(adata.uns["GSA_up"][cell]["Tumor_vs_rest"], 4, 0.3, 0.5, "-log(p-val)")
        pd.testing.assert_frame_equal(chosen, expected)
    assert filter_calls == [{"N_max_to_show": 4, "pval_cutoff": 0.3, "nes_cutoff": 0.5,
                             "sort_by": "-log(p-val)", "ascending": False}] * 2
    dot_cfg.title = "Chosen"
    pk.plot_gsea_go(adata, target_cells=CELLS, dot_cfg=dot_cfg, show=False)
    assert renderers.dot.keyword("title")[-1] == "Chosen"


def test_bar_renderer_call_and_merged_images(adata, renderers):
    marker = object()
    bar_cfg = pk.GSABarPlotConfig(title="T", bar_width=0.5, title_pos=(0.4, 0.9), title_fontsize=15,
                                  title_ha="left", label_fontsize=10, tick_fontsize=8, wspace=0.3, hspace=0.4,
                                  ax=marker, facecolor="red", edgecolor="blue")
    compute_cfg = pk.GSAComputeConfig(pval_cutoff=0.2, n_pws_to_show=3)
    result = pk.plot_gsea_go(adata, target_cells=["Macrophage"], compute_cfg=compute_cfg, bar_cfg=bar_cfg,
                             show=False)
    (args, kwargs), = renderers.bar.calls
    assert kwargs == {"pval_cutoff": 0.2, "N_max_to_show": 3, "title": "T", "bar_width": 0.5,
                      "title_pos": (0.4, 0.9), "title_fs": 15, "title_ha": "left", "label_fs": 10,
                      "tick_fs": 8, "wspace": 0.3, "hspace": 0.4, "Ax": marker, "facecolor": "red",
                      "edgecolor": "blue", "show": False}
    assert list(args[0]) == list(adata.uns["GSEA"]["Macrophage"])
    assert all(len(t) <= 3 for t in args[0].values())
    assert result["img_base64"] == {"bar-1": "png"}


def test_bar_renderer_must_answer_with_a_dict(adata, monkeypatch):
    monkeypatch.setattr(pk, "plot_gsa_bar", lambda entry, **kw: "not a dict")
    cfg = pk.GSAComputeConfig()
    with pytest.raises(TypeError):
        pk.plot_gsea_go(adata, target_cells=["Macrophage"], compute_cfg=cfg, show=False)
    assert cfg.sort_by == ["-log(p-val)", "NES"]  # written before the failure, and kept


# ----------------------------------------------------------------- sort order

@pytest.mark.parametrize("gsa_mode, sort_by, ascending, after_sort_by, after_ascending", [
    pytest.param("gsea", "-log(p-val)", False, ["-log(p-val)", "NES"], False, id="gsea-default-adds-nes"),
    pytest.param("gsea", "-log(q-val)", True, ["-log(q-val)", "NES"], False, id="gsea-q-descending"),
    pytest.param("go", "-log(p-val)", True, "-log(p-val)", False, id="go-no-nes"),
    pytest.param("gsea", "FDR q-val", False, "FDR q-val", True, id="fdr-ascending"),
    pytest.param("go", "pval_adj", False, "pval_adj", True, id="pval-adj-ascending"),
    pytest.param("gsea", "NES", False, "NES", False, id="nes-keeps-descending"),
    pytest.param("gsea", "NES", True, "NES", True, id="nes-keeps-callers-direction"),
])
def test_sort_order_is_written_into_the_callers_configuration(adata, renderers, gsa_mode, sort_by, ascending,
                                                              after_sort_by, after_ascending):
    cfg = pk.GSAComputeConfig(gsa_mode=gsa_mode, sort_by=sort_by, ascending=ascending, nes_cutoff=0,
                              pval_cutoff=0.5)
    result = pk.plot_gsea_go(adata, target_cells=CELLS, compute_cfg=cfg, show=False)
    assert (cfg.sort_by, cfg.ascending) == (after_sort_by, after_ascending)
    for entry in result["table_summaries"].values():
        for t in entry.values():
            expected = t.sort_values(after_sort_by, ascending=after_ascending, kind="stable")
            assert list(t.index) == list(expected.index)


def test_a_second_call_with_the_same_configuration(adata, renderers, filter_calls):
    cfg = pk.GSAComputeConfig(ascending=True)
    pk.plot_gsea_go(adata, target_cells=CELLS, compute_cfg=cfg, show=False)
    pk.plot_gsea_go(adata, target_cells=CELLS, compute_cfg=cfg, show=False)
    assert cfg.sort_by == ["-log(p-val)", "NES"] and cfg.ascending is False
    assert {str(c["sort_by"]) for c in filter_calls} == {str(["-log(p-val)", "NES"])}


# ----------------------------------------------------------------- selection

def test_comparison_lookup_per_target(adata, renderers):
    del adata.uns["GSEA"]["Monocyte"]["Tumor_vs_rest"]
    result = pk.plot_gsea_go(adata, target_cells=CELLS, plot_type="dot", show=False,
                             compute_cfg=pk.GSAComputeConfig(comp_item="Tumor_vs_rest", pval_cutoff=1.0,
                                                             nes_cutoff=0))
    assert isinstance(result["table_summaries"]["Macrophage"], pd.DataFrame)
    # a target without that comparison contributes its whole entry, without a warning
    assert list(result["table_summaries"]["Monocyte"]) == list(adata.uns["GSEA"]["Monocyte"])
    assert result["warnings"] == [] and result["comp_item"] == "Tumor_vs_rest"


@pytest.mark.parametrize("target_cells, plot_type", [
    pytest.param(CELLS, "dot", id="dot-mode"),
    pytest.param(["Macrophage"], "bar", id="bar-mode"),
])
def test_a_comparison_key_that_names_a_column_is_malformed_data(adata, renderers, target_cells, plot_type):
    # cell entries stored as single tables: "NES" then picks a column, not a comparison
    adata.uns["GSEA"] = {c: next(iter(e.values())) for c, e in adata.uns["GSEA"].items()}
    result = pk.plot_gsea_go(adata, target_cells=target_cells + ["Nowhere"] * (plot_type == "dot"),
                             plot_type=plot_type, show=False, compute_cfg=pk.GSAComputeConfig(comp_item="NES"))
    assert result == {"error": True, "error_message": "The GSEA data seem not properly formatted.",
                      "warnings": ["cannot identify Nowhere."] if plot_type == "dot" else []}
    assert renderers.dot.calls == renderers.bar.calls == []


def test_all_cells_mode_ignores_the_comparison_and_the_cell_check(adata, renderers):
    adata.uns["GSEA"]["Ghost"] = adata.uns["GSEA"]["Macrophage"]
    result = pk.plot_gsea_go(adata, plot_type="dot", show=False,
                             compute_cfg=pk.GSAComputeConfig(comp_item="Tumor_vs_rest"))
    assert result["comp_item"] == "Tumor_vs_rest"
    assert "Ghost" in result["table_summaries"]
    assert list(result["table_summaries"]["Macrophage"]) == ["Normal_vs_rest", "Tumor_vs_rest"]


def test_target_cells_checked_against_the_column_and_the_store(adata, renderers):
    adata.uns["GSEA"]["Ghost"] = adata.uns["GSEA"]["Macrophage"]
    del adata.uns["GSEA"]["Monocyte"]
    result = pk.plot_gsea_go(adata, target_cells=["Ghost", "Monocyte", "Macrophage", "Macrophage"], show=False,
                             compute_cfg=pk.GSAComputeConfig(**KEEP_EVERY_SET))
    assert result["missing_cells"] == ["Ghost"]
    assert result["cells_without_gsa"] == ["Monocyte"]
    assert result["warnings"] == [BAR_NEEDS_ONE, "cannot identify Ghost.",
                                  "Monocyte has no entry in adata.uns['GSEA']."]
    # named twice: one entry drawn, listed twice
    assert result["plotted_cells"] == ["Macrophage", "Macrophage"]
    assert list(renderers.dot.first_args[0]) == ["Macrophage"]


@pytest.mark.parametrize("prepare, taxo_level, warnings", [
    pytest.param(lambda a: None, "no_such_column", [], id="no-column-no-check"),
    pytest.param(lambda a: a.uns.pop("analysis_parameters"), None,
                 ["Cannot determine taxo_level. Set compute_cfg.taxo_level explicitly"], id="no-level"),
])
def test_without_a_usable_column_no_cell_is_missing(adata, renderers, prepare, taxo_level, warnings):
    prepare(adata)
    adata.uns["GSEA"]["Ghost"] = adata.uns["GSEA"]["Macrophage"]
    result = pk.plot_gsea_go(adata, target_cells=["Ghost"], show=False,
                             compute_cfg=pk.GSAComputeConfig(taxo_level=taxo_level, **KEEP_EVERY_SET))
    assert (result["taxo_level"], result["plotted_cells"], result["missing_cells"]) == (taxo_level, ["Ghost"], [])
    assert result["warnings"] == warnings


def test_reference_store_falls_back_to_the_plain_one(adata, renderers):
    del adata.uns["GSEA_vs_ref"]
    result = pk.plot_gsea_go(adata, target_cells=["Macrophage"], show=False,
                             compute_cfg=pk.GSAComputeConfig(use_ref=True))
    assert (result["data"], result["use_ref"], result["gsa_mode"]) == ("GSEA", True, "gsea")
    ref = pk.plot_gsea_go(adata, target_cells=["Macrophage"], show=False,
                          compute_cfg=pk.GSAComputeConfig(gsa_mode="go", use_ref=True))
    assert ref["data"] == "GSA_vs_ref_up"
    assert list(ref["table_summaries"]["Macrophage"]) == list(adata.uns["GSA_vs_ref_up"]["Macrophage"])


# ----------------------------------------------------------------- store shapes and failures

@pytest.mark.parametrize("store", [
    pytest.param(None, id="absent"),
    pytest.param(["Macrophage"], id="a-list"),
    pytest.param(pd.DataFrame({"-log(p-val)": [3.0]}), id="a-table"),
])
def test_a_missing_store_is_a_two_key_error(adata, renderers, store):
    if store is None:
        del adata.uns["GSEA"]
    else:
        adata.uns["GSEA"] = store
    cfg = pk.GSAComputeConfig()
    result = pk.plot_gsea_go(adata, target_cells=["Macrophage"], compute_cfg=cfg, show=False)
    assert result == {"error": True, "error_message": "adata.uns['GSEA'] not found or not a dict."}
    assert cfg.sort_by == "-log(p-val)"  # nothing written before the store was found


def test_all_cells_mode_store_shapes(adata, renderers):
    no_rows = pd.DataFrame()  # not even the p-value column: passed on as it is
    nested = {"A_vs_rest": table([3.0, 0.1], nes=[2.0, 2.0]), "note": "not a table"}
    adata.uns["GSEA"] = {"Empty": no_rows, "Whole": table([2.0, 0.5, 4.0], nes=[1.5, 3.0, -2.0]),
                         "Nested": {"A_vs_rest": table([3.0, 0.1], nes=[2.0, 2.0])}}
    result = pk.plot_gsea_go(adata, show=False)
    summaries = result["table_summaries"]
    assert summaries["Empty"].empty and list(summaries["Whole"].index) == ["SET2", "SET0"]
    assert list(summaries["Nested"]["A_vs_rest"].index) == ["SET0"]

    adata.uns["GSEA"]["Nested"] = nested  # a non-table below a cell type
    assert pk.plot_gsea_go(adata, show=False) == {
        "error": True, "error_message": "The GSEA data seem not properly formatted."}
    adata.uns["GSEA"] = {"Listed": [table([3.0])]}
    assert pk.plot_gsea_go(adata, plot_type="dot", show=False) == {
        "error": True, "error_message": "The GSEA data seem not properly formatted."}
    adata.uns["GSEA"] = {}
    empty = pk.plot_gsea_go(adata, show=False)
    assert empty["table_summaries"] == {} and renderers.dot.first_args[-1] == {}


def test_dot_mode_keeps_non_tables_below_a_cell_type(adata, renderers):
    adata.uns["GSEA"]["Macrophage"]["note"] = "kept"
    result = pk.plot_gsea_go(adata, target_cells=CELLS, show=False)
    assert result["table_summaries"]["Macrophage"]["note"] == "kept"
    assert renderers.dot.first_args[0]["Macrophage"]["note"] == "kept"


@pytest.mark.parametrize("entry, outcome", [
    pytest.param({"A_vs_rest": {"x": table([3.0, 0.5], nes=[2.0, 2.0])}}, ["SET0"], id="deeper-tables-filtered"),
    pytest.param({"A_vs_rest": {"x": "text"}}, "malformed", id="deeper-non-table-rejected"),
    pytest.param({"A_vs_rest": 3}, "malformed", id="comparison-not-a-table"),
    pytest.param(table([3.0, 0.5, 2.0], nes=[2.0, 2.0, -1.5]), ["SET0", "SET2"], id="entry-is-a-table"),
])
def test_bar_mode_entry_shapes(adata, renderers, entry, outcome):
    adata.uns["GSEA"]["Macrophage"] = entry
    result = pk.plot_gsea_go(adata, target_cells=["Macrophage"], show=False)
    if outcome == "malformed":
        assert result == {"error": True, "error_message": "The GSEA data seem not properly formatted.",
                          "warnings": []}
        return
    drawn = result["table_summaries"]["Macrophage"]
    drawn = drawn if isinstance(drawn, pd.DataFrame) else drawn["A_vs_rest"]["x"]
    assert list(drawn.index) == outcome
    assert renderers.bar.first_args[0] is result["table_summaries"]["Macrophage"]


@pytest.mark.parametrize("prepare, kwargs", [
    pytest.param(lambda a: a.uns["GSEA"]["Macrophage"].__setitem__("x", pd.DataFrame({"NES": [1.0]})),
                 {"target_cells": ["Macrophage"]}, id="no-log-p-column"),
    pytest.param(lambda a: a.uns["GSEA"]["Macrophage"].__setitem__("x", table([3.0])),
                 {"target_cells": CELLS}, id="no-nes-for-the-second-sort-key"),
])
def test_tables_without_the_needed_columns_raise(adata, renderers, prepare, kwargs):
    prepare(adata)
    before = snapshot(adata)
    with pytest.raises(KeyError):
        pk.plot_gsea_go(adata, show=False, **kwargs)
    assert_unchanged(adata, before)


def test_the_data_matrix_is_never_changed(adata, monkeypatch):
    def spoil(tables, **kwargs):
        tables.clear()
        return "png"

    monkeypatch.setattr(pk, "plot_gsa_dot", spoil)
    before = snapshot(adata)
    pk.plot_gsea_go(adata, show=False)
    pk.plot_gsea_go(adata, target_cells=CELLS, show=False)
    assert_unchanged(adata, before)


def test_false_configurations_mean_the_class_defaults(adata, renderers):
    result = pk.plot_gsea_go(adata, target_cells=["Macrophage"], compute_cfg={}, bar_cfg=0, dot_cfg="",
                             show=[])
    assert (result["gsa_mode"], result["use_ref"], result["comp_item"]) == ("gsea", False, None)
    _, kwargs = renderers.bar.calls[0]
    # without a configured title the bar figure is titled with its cell type
    assert (kwargs["pval_cutoff"], kwargs["N_max_to_show"], kwargs["title"], kwargs["show"]) == \
        (0.05, 30, "Macrophage", False)


# ----------------------------------------------------------------- real figures

@pytest.mark.parametrize("kwargs", [
    pytest.param({}, id="all-cells"),
    pytest.param({"target_cells": CELLS, "compute_cfg": pk.GSAComputeConfig(gsa_mode="go", pval_cutoff=0.5)},
                 id="dot"),
])
def test_dot_figures_are_png(adata, kwargs):
    before = snapshot(adata)
    result = pk.plot_gsea_go(adata, show=False, **kwargs)
    decode_png(result["img_base64"])
    assert_unchanged(adata, before)


def test_bar_figures_are_png(adata):
    result = pk.plot_gsea_go(adata, target_cells=["Macrophage"], show=False,
                             compute_cfg=pk.GSAComputeConfig(pval_cutoff=0.5, nes_cutoff=0))
    assert set(result["img_base64"]) and result["img_base64"] is result["images"]
    for image in result["img_base64"].values():
        decode_png(image)


@pytest.fixture
def headings(monkeypatch):
    """The figure titles and texts the bar renderer draws."""
    from matplotlib.axes import Axes
    from matplotlib.figure import FigureBase

    seen: list[str] = []
    for cls, name in [(FigureBase, "suptitle"), (Axes, "text")]:
        original = getattr(cls, name)

        def recorder(self, *args, _original=original, _name=name, **kwargs):
            seen.append(str(args[0] if _name == "suptitle" else args[2]))
            return _original(self, *args, **kwargs)

        monkeypatch.setattr(cls, name, recorder)
    return seen


@pytest.mark.parametrize("compute, title, expected", [
    pytest.param({}, None, "Macrophage \u2014 {}", id="every-comparison"),
    pytest.param({"comp_item": "Tumor_vs_rest"}, None, "Macrophage \u2014 Tumor_vs_rest", id="one-comparison"),
    pytest.param({}, "Chosen", "Chosen \u2014 {}", id="configured-title"),
])
def test_bar_figures_name_the_cell_type_and_the_comparison(adata, headings, compute, title, expected):
    result = pk.plot_gsea_go(adata, target_cells=["Macrophage"], show=False,
                             bar_cfg=pk.GSABarPlotConfig(title=title),
                             compute_cfg=pk.GSAComputeConfig(pval_cutoff=0.5, nes_cutoff=0, **compute))
    comparisons = ["Tumor_vs_rest"] if compute else list(adata.uns["GSEA"]["Macrophage"])
    for comparison in comparisons:
        heading = expected.format(comparison)
        assert any(text.startswith(heading) for text in headings), (heading, headings)
    assert len(result["img_base64"]) == len(comparisons)


@pytest.mark.parametrize("show", [True, False])
def test_a_direct_call_shows_the_figures_in_the_notebook(adata, notebook, show):
    result = pk.plot_gsea_go(adata, target_cells=CELLS, show=show,
                             compute_cfg=pk.GSAComputeConfig(pval_cutoff=0.5, nes_cutoff=0))
    shown = [base64.b64decode(o.data["image/png"]) for o in notebook.outputs]
    assert shown == ([base64.b64decode(result["img_base64"])] if show else [])
