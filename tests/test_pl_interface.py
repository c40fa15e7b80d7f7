"""tulvek.pl's names: what the tools import, what each call passes, what is not built."""

from __future__ import annotations

import inspect

import pytest

import tulvek.datakit as datakit
import tulvek.pl as pl

# For every name a tool calls: its positional parameters, and the keywords that the
# calling tools pass (the union over all call sites).
CALLS = {
    "plot_pct_box": (["df", "groups"], {
        "ylabel", "ncols", "figsize", "dpi", "group_order", "rename_cells", "title", "title_y_pos",
        "title_fs", "label_fs", "tick_fs", "xtick_rot", "xtick_ha", "annot_ref", "annot_fmt",
        "annot_fs", "ws_hs", "stripplot", "stripplot_ms", "cmap", "show"}),
    "find_condition_specific_markers": (["deg_dct"], {
        "score_col", "n_markers_max", "score_cutoff", "pval_cutoff", "nz_pct_fc_cutoff",
        "surfaceome_only", "verbose"}),
    "plot_marker_exp": (["adata"], {
        "markers", "celltype_selection", "N_cells_per_group_min", "N_markers_per_group_max",
        "N_markers_total", "title", "title_y_pos", "title_fs", "text_fs", "var_group_height",
        "var_group_rotation", "standard_scale", "nz_frac_max", "nz_frac_cutoff",
        "rem_mkrs_common_in_N_groups_or_more", "legend", "figsize", "swap_ax", "add_rect", "cmap",
        "linewidth", "linecolor", "show"}),
    "get_cci_means": (["adata"], {"cci_idx_lst", "cells", "genes", "pval_cutoff"}),
    "get_sample_to_group_map": (["adata"], {"group_col", "sample_col"}),
    "plot_violin": (["df"], {
        "genes_lst", "group_col", "scale", "group_order", "inner", "width", "linewidth", "bw",
        "figsize", "dpi", "text_fs", "tick_fs", "title", "title_fs", "title_y_pos", "label_fs",
        "xtick_rot", "xtick_ha", "ncols", "wspace", "hspace", "cmap", "show"}),
    "plot_cnv": (["adata"], {
        "groupby", "N_cells_min", "title", "title_fs", "title_y_pos", "label_fs", "tick_fs",
        "Ns_min", "show_cna_spots", "figsize", "swap_axes", "var_group_rotation", "cmap", "vmax",
        "cnv_obsm_key", "cnv_uns_key", "show_ticks", "xlabel", "xtick_rot", "xtick_ha", "show"}),
    "plot_cnv_hit": (["cna_spots", "adata"], {
        "title", "title_fs", "label_fs", "tick_fs", "wspace", "dpi", "ylabel", "bin_size", "cmap",
        "show"}),
    "plot_cci_dot": (["cci"], {
        "n_gene_pairs", "target_cells", "target_genes", "pval_cutoff", "mean_cutoff",
        "rename_cells", "title", "title_fs", "legend_fs", "legend_mkr_sz", "tick_fs", "xtick_rot",
        "xtick_ha", "dpi", "swap_ax", "cmap", "show", "empty_reason"}),
    "get_population_per_sample": (["adata", "category_col"], {"sort_by", "sample_col"}),
    "plot_population_grouped": (["df_pct"], {
        "sort_by", "bar_width", "title", "title_fs", "title_y_pos", "label_fs", "tick_fs",
        "xtick_rot", "xtick_ha", "legend_fs", "legend_loc", "bbox_to_anchor", "legend_ncol", "cmap",
        "figsize", "dpi", "wspace", "hspace", "show"}),
    "plot_deg": (["deg_df"], {
        "title", "reference", "n_genes_to_show", "pval_cutoff", "figsize", "dpi", "text_fs",
        "title_fs", "label_fs", "tick_fs", "ncols", "wspace", "hspace", "deg_stat_dct",
        "show_log_pv", "show", "empty_reason"}),
    "plot_gsa_dot": (["gsa"], {
        "pval_cutoff", "title", "title_fs", "tick_fs", "xtick_rot", "xtick_ha", "label_fs",
        "legend_fs", "swap_ax", "figsize", "dpi", "dot_size", "cbar_frac", "cbar_aspect", "cmap",
        "show", "empty_reasons"}),
    "plot_gsa_bar": (["gsa"], {
        "pval_cutoff", "N_max_to_show", "title", "bar_width", "title_pos", "title_fs", "title_ha",
        "label_fs", "tick_fs", "wspace", "hspace", "Ax", "facecolor", "edgecolor", "show", "empty_reasons"}),
}

DATAKIT_NAMESAKES = ["get_markers_from_deg", "test_group_diff", "filter_gsa_result"]
NOT_BUILT = ["plot_population", "plot_cci_circ_group", "add_to_subset_markers", "plot_sankey",
             "find_genomic_spots_of_cnv_peaks", "get_amp_regions_for_known_markers", "plot_cnv_stat"]


def test_the_tool_modules_import_of_all_24_names_succeeds():
    from tulvek.pl import (  # noqa: F401  the names the tool module imports
        add_to_subset_markers, filter_gsa_result, find_condition_specific_markers,
        find_genomic_spots_of_cnv_peaks, get_amp_regions_for_known_markers, get_cci_means,
        get_markers_from_deg, get_population_per_sample, get_sample_to_group_map, plot_cci_circ_group,
        plot_cci_dot, plot_cnv, plot_cnv_hit, plot_cnv_stat, plot_deg, plot_gsa_bar, plot_gsa_dot,
        plot_marker_exp, plot_pct_box, plot_population, plot_population_grouped, plot_sankey,
        plot_violin, test_group_diff)

    names = [*CALLS, *DATAKIT_NAMESAKES, *NOT_BUILT]
    assert len(set(names)) == 24
    assert all(callable(getattr(pl, name)) for name in names)


@pytest.mark.parametrize("name", list(CALLS), ids=list(CALLS))
def test_parameters_are_exactly_what_the_callers_pass(name):
    positional, keywords = CALLS[name]
    params = inspect.signature(getattr(pl, name)).parameters.values()
    assert [p.name for p in params if p.kind is p.POSITIONAL_OR_KEYWORD] == positional
    assert {p.name for p in params if p.kind is p.KEYWORD_ONLY} == keywords
    # A closed keyword set: a misspelt keyword fails instead of being ignored.
    assert not [p for p in params if p.kind in (p.VAR_KEYWORD, p.VAR_POSITIONAL)]
    with pytest.raises(TypeError, match="unexpected keyword"):
        getattr(pl, name)(*([None] * len(positional)), no_such_option=1)


@pytest.mark.parametrize("name", DATAKIT_NAMESAKES)
def test_names_shared_with_the_data_helpers_are_their_functions(name):
    assert getattr(pl, name) is getattr(datakit, name)


@pytest.mark.parametrize("name", NOT_BUILT)
def test_names_no_tool_calls_say_they_are_not_implemented(name):
    with pytest.raises(NotImplementedError, match=f"tulvek.pl.{name} is not implemented"):
        getattr(pl, name)(object(), key="value")


def test_docstrings_tell_the_calling_tool():
    for name in CALLS:
        doc = getattr(pl, name).__doc__
        assert "Called by" in doc and "Returns" in doc, name
