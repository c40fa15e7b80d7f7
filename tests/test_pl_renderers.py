"""tulvek.pl's renderers called the way the tools call them: the shapes they return,
decodable PNG images of a sensible size, no matplotlib state left behind, and inputs
(the caller's data matrix and stored tables) unchanged."""

from __future__ import annotations

import base64
import copy

import numpy as np
import pandas as pd
import pytest

import tulvek.pl as pl
from support.images import (assert_same_value, assert_unchanged, decode_png, no_plotting_leak,
                            snapshot)

# Keyword sets as the tools pass them, with their configuration classes' defaults.
BOX_STYLE = dict(ncols=3, figsize=(3.5, 3.5), dpi=100, group_order=None, title=None, title_y_pos=1.05,
                 title_fs=12, label_fs=11, tick_fs=10, xtick_rot=15, xtick_ha="center", annot_ref=None,
                 annot_fmt="simple", annot_fs=10, ws_hs=(0.3, 0.3), stripplot=True, stripplot_ms=5,
                 cmap="tab10")
VIOLIN_STYLE = dict(scale="width", group_order=None, inner="box", width=0.9, linewidth=0.3, bw="scott",
                    figsize=(2.5, 2.0), dpi=100, text_fs=10, tick_fs=10, title=None, title_fs=14,
                    title_y_pos=1.0, label_fs=11, xtick_rot=45, xtick_ha="right", ncols=3, wspace=0.2,
                    hspace=0.3, cmap="tab10")
MARKER_FIND = dict(score_col="nz_pct_score", n_markers_max=50, score_cutoff=0.25, pval_cutoff=0.05,
                   nz_pct_fc_cutoff=1.5, surfaceome_only=True, verbose=False)
MARKER_PLOT = dict(N_cells_per_group_min=40, N_markers_per_group_max=20, N_markers_total=140,
                   title_y_pos=2.0, title_fs=24, text_fs=14, var_group_height=1.2, var_group_rotation=45,
                   standard_scale="var", nz_frac_max=0.8, nz_frac_cutoff=0.05,
                   rem_mkrs_common_in_N_groups_or_more=3, legend=True, figsize=None, swap_ax=False,
                   add_rect=True, cmap="Reds", linewidth=2, linecolor="firebrick")
CNV_STYLE = dict(groupby="cell_group", N_cells_min=100.0, title="log2(CNR)", title_fs=12, title_y_pos=1.1,
                 label_fs=12, tick_fs=11, Ns_min=0.5, show_cna_spots=False, figsize=(15, 10),
                 swap_axes=False, var_group_rotation=90, cmap="RdBu_r", vmax=1, cnv_obsm_key="X_cnv",
                 cnv_uns_key="cnv", show_ticks=True, xlabel="Genomic spot", xtick_rot=0,
                 xtick_ha="center")
CNV_HIT = dict(title=None, title_fs=12, label_fs=12, tick_fs=11, wspace=0.1, dpi=80,
               ylabel="Cytogenetic band", bin_size=0.22, cmap="Blues")
CCI_DOT = dict(n_gene_pairs=80, pval_cutoff=0.05, mean_cutoff=0.01, title=None, title_fs=12, legend_fs=9,
               legend_mkr_sz=9, tick_fs=9, xtick_rot=90, xtick_ha="center", dpi=100, swap_ax=True,
               cmap=None)
POPULATION = dict(bar_width=0.6, title=None, title_fs=12, title_y_pos=1.2, label_fs=11, tick_fs=10,
                  xtick_rot=45, xtick_ha="right", legend_fs=9, legend_loc="center left",
                  bbox_to_anchor=(1.05, 0.5), legend_ncol=1, cmap=None, figsize=(7, 2), dpi=100,
                  wspace=0.3, hspace=0.2)
DEG_PLOT = dict(reference="nz_pct_score", n_genes_to_show=30, pval_cutoff=0.05, figsize=(5, 2.5), dpi=100,
                text_fs=7, title_fs=11, label_fs=10, tick_fs=9, ncols=5, wspace=0.2, hspace=0.5,
                show_log_pv=False)
GSA_DOT = dict(pval_cutoff=0.05, title="GSEA", title_fs=12, tick_fs=9, xtick_rot=90, xtick_ha="center",
               label_fs=11, legend_fs=9, swap_ax=False, figsize=None, dpi=100, dot_size=50, cbar_frac=0.1,
               cbar_aspect=10, cmap="Reds")
GSA_BAR = dict(pval_cutoff=0.05, N_max_to_show=30, title=None, bar_width=0.8, title_pos=(0.5, 1.0),
               title_fs=12, title_ha="center", label_fs=11, tick_fs=9, wspace=0.1, hspace=0.25, Ax=None,
               facecolor="tab:blue", edgecolor="black")
RENAME = {"Macrophage": "Mac", "Fibroblast": "Fib", "Epithelial cell": "Epi"}
GENES = ["PDCD1", "CD274", "IFNG", "CD3E", "GAPDH"]


def per_sample_detection(adata, genes):
    """What the gene-expression box tool hands to the box renderer."""
    counts = adata[:, genes].to_df() > 0
    table = counts.groupby(adata.obs["sample"].astype(str).to_numpy()).mean()
    groups = adata.obs.groupby("sample", observed=True)["condition"].first().astype(str)
    return table, groups.loc[table.index]


def violin_table(adata, genes):
    """What the violin tool hands to the violin renderer."""
    counts = adata.X.toarray() if hasattr(adata.X, "toarray") else np.asarray(adata.X)
    scaled = np.log1p(counts / counts.sum(axis=1, keepdims=True) * 1e4)
    table = pd.DataFrame(scaled, index=adata.obs_names, columns=adata.var_names)[genes]
    table["Group"] = adata.obs["condition"].astype(str).to_numpy()
    return table


def deg_entry(adata, cell="CD8+ T cell"):
    """One cell type's DEG tables as the DEG-ranking tool filters them."""
    entry = copy.deepcopy(adata.uns["DEG"][cell])
    for key, table in entry.items():
        kept = table[table["nz_pct_pval"] <= 0.05]
        entry[key] = kept.sort_values("nz_pct_score", ascending=False).head(30)
    return entry


def with_cell_groups(adata):
    work = adata.copy()
    work.obs["cell_group"] = work.obs["celltype_minor"].astype(str)
    return work


# Each case builds, from a data matrix, the call a tool makes, the caller's inputs that
# must stay as they were, and the shape of the result the tool relies on.
def case_pct_box(ad):
    table, groups = per_sample_detection(ad, GENES)
    return (lambda: pl.plot_pct_box(table, groups, ylabel="Gene expression (sample mean)",
                                    rename_cells=RENAME, show=False, **BOX_STYLE)), [table, groups], "image"


def case_violin(ad):
    table = violin_table(ad, GENES[:4])
    return (lambda: pl.plot_violin(table, genes_lst=GENES[:4], group_col="Group", show=False,
                                   **VIOLIN_STYLE)), [table], "image"


def case_marker_exp(ad):
    markers, _ = pl.find_condition_specific_markers(ad.uns["DEG"]["CD8+ T cell"], **MARKER_FIND)
    options = {**MARKER_PLOT, "N_cells_per_group_min": 10}
    return (lambda: pl.plot_marker_exp(ad, markers=markers, celltype_selection="CD8+ T cell",
                                       title="CD8+ T cell marker expression pattern", show=False,
                                       **options)), [markers], "pair:markers,image"


def case_marker_exp_default_path(ad):
    # The agent's path: no DEG store named, so no markers and no cell type.
    return (lambda: pl.plot_marker_exp(ad, markers=None, celltype_selection=None, title=None,
                                       show=False, **MARKER_PLOT)), [], "pair:markers,image"


def case_cnv(ad):
    work = with_cell_groups(ad)
    return (lambda: pl.plot_cnv(work, show=False, **CNV_STYLE)), [], "pair:image,spots"


def case_cnv_hit(ad):
    work = with_cell_groups(ad)
    _, spots = pl.plot_cnv(work, **{**CNV_STYLE, "N_cells_min": 5})
    assert spots
    return (lambda: pl.plot_cnv_hit(spots, work, show=False, **CNV_HIT)), [spots], "pair:image,ranges"


def case_cci_dot(ad):
    selection = copy.deepcopy(ad.uns["CCI"])
    return (lambda: pl.plot_cci_dot(selection, target_cells=[], target_genes=[], rename_cells=RENAME,
                                    show=False, **CCI_DOT)), [selection], "image"


def case_cci_dot_one_condition(ad):
    selection = copy.deepcopy(ad.uns["CCI"]["Tumor"])
    options = {**CCI_DOT, "title": "CCI for Tumor"}
    return (lambda: pl.plot_cci_dot(selection, target_cells=["Macrophage", "CD8+ T cell", "Fibroblast"],
                                    target_genes=["SPP1", "CD44", "CCL5"], rename_cells=RENAME,
                                    show=False, **options)), [selection], "image"


def case_population(ad):
    _, pct = pl.get_population_per_sample(ad, "celltype_minor", sort_by=[], sample_col="sample")
    return (lambda: pl.plot_population_grouped(pct, sort_by=["Macrophage"], show=False,
                                               **POPULATION)), [pct], "image"


def case_deg(ad):
    entry = deg_entry(ad)
    stats = copy.deepcopy(ad.uns["DEG_stat"]["CD8+ T cell"])
    return (lambda: pl.plot_deg(entry, title="CD8+ T cell", deg_stat_dct=stats, show=False,
                                **DEG_PLOT)), [entry, stats], "image"


def case_gsa_dot(ad):
    store = copy.deepcopy(ad.uns["GSEA"])
    return (lambda: pl.plot_gsa_dot(store, show=False, **GSA_DOT)), [store], "image"


def case_gsa_bar(ad):
    entry = copy.deepcopy(ad.uns["GSA_up"]["Macrophage"])
    options = {**GSA_BAR, "pval_cutoff": 0.5}
    return (lambda: pl.plot_gsa_bar(entry, show=False, **options)), [entry], "dict:images"


CASES = {name[len("case_"):]: fn for name, fn in dict(globals()).items() if name.startswith("case_")}


# The marker dot plot is the one renderer that reads the expression matrix.
READS_X = ["marker_exp", "marker_exp_default_path"]


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_renderer_as_its_tool_calls_it(case, adata):
    check_renderer(case, adata)


@pytest.mark.parametrize("case", READS_X)
def test_marker_renderer_on_dense_and_sparse_expression(case, adata_any):
    check_renderer(case, adata_any)


def check_renderer(case, adata_any):
    call, inputs, shape = CASES[case](adata_any)
    kept_inputs = copy.deepcopy(inputs)
    kept_adata = snapshot(adata_any)
    with no_plotting_leak():
        result = call()
    if shape == "image":
        decode_png(result)
    elif shape == "dict:images":
        assert isinstance(result, dict) and result
        for image in result.values():
            decode_png(image)
    else:
        first, second = shape.split(":")[1].split(",")
        assert isinstance(result, tuple) and len(result) == 2
        images = {"image": result[0] if first == "image" else result[1]}
        decode_png(images["image"])
        other = result[1] if first == "image" else result[0]
        expected_type = {"markers": dict, "spots": dict, "ranges": list}[second if first == "image" else first]
        assert isinstance(other, expected_type)
    for before, after in zip(kept_inputs, inputs):
        assert_same_value(before, after)
    assert_unchanged(adata_any, kept_adata)


@pytest.mark.parametrize("render", [
    pytest.param(lambda ad: pl.plot_deg(deg_entry(ad), title="T", show=True), id="plot_deg"),
    pytest.param(lambda ad: pl.plot_gsa_dot(copy.deepcopy(ad.uns["GSEA"]), show=True), id="plot_gsa_dot"),
    pytest.param(lambda ad: pl.plot_cnv(with_cell_groups(ad), show=True)[0], id="plot_cnv"),
])
def test_show_displays_the_same_png_in_the_notebook(render, adata, notebook):
    text = render(adata)
    (output,) = notebook.outputs
    assert base64.b64decode(text) == base64.b64decode(output.data["image/png"])


def test_show_false_displays_nothing(adata, notebook):
    pl.plot_deg(deg_entry(adata), title="T", show=False)
    assert notebook.outputs == []


@pytest.mark.parametrize("failing_call, error", [
    pytest.param(lambda ad: pl.plot_pct_box(pd.DataFrame({"x": [1.0, 2.0]}), ["A", "B"], annot_fmt="stars"),
                 ValueError, id="box-bad-format"),
    pytest.param(lambda ad: pl.plot_violin(violin_table(ad, ["CD3E"]), genes_lst=["NOPE"], group_col="Group"),
                 KeyError, id="violin-missing-gene"),
    pytest.param(lambda ad: pl.plot_cnv(ad, cnv_obsm_key="X_missing"), KeyError, id="cnv-missing-matrix"),
    pytest.param(lambda ad: pl.plot_gsa_dot({"T": {"c": pd.DataFrame({"NES": [1.0]})}}), KeyError,
                 id="gsa-without-p-values"),
    pytest.param(lambda ad: pl.plot_marker_exp(ad, markers=["CD3E"], standard_scale="gene",
                                               N_cells_per_group_min=1), ValueError, id="marker-bad-scale"),
])
def test_failures_raise_clear_errors_and_leave_no_figure(failing_call, error, adata):
    with no_plotting_leak():
        with pytest.raises(error):
            failing_call(adata)


def test_rc_settings_of_the_caller_are_kept(adata):
    import matplotlib

    with matplotlib.rc_context({"axes.spines.top": True, "font.size": 17.0, "figure.facecolor": "black"}):
        pl.plot_deg(deg_entry(adata), title="T")
        assert matplotlib.rcParams["axes.spines.top"] is True
        assert matplotlib.rcParams["font.size"] == 17.0
        assert matplotlib.rcParams["figure.facecolor"] == "black"


def test_images_are_not_data_urls_and_have_no_line_breaks(adata):
    table, groups = per_sample_detection(adata, GENES)
    text = pl.plot_pct_box(table, groups)
    assert "\n" not in text and not text.startswith("data:")
    assert np.frombuffer(base64.b64decode(text)[:8], dtype=np.uint8).tolist()[:4] == [0x89, 0x50, 0x4E, 0x47]
