"""What the renderers put into their figures: marks, statements, labels and order,
read from the texts they draw, and the data paths behind them."""

from __future__ import annotations

import copy

import matplotlib.figure
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import tulvek.pl as pl
from support.images import assert_unchanged, decode_png, no_plotting_leak, snapshot
from test_pl_renderers import CNV_STYLE, deg_entry, per_sample_detection, violin_table, with_cell_groups


@pytest.fixture
def drawn_text(monkeypatch):
    """Every string the code under test writes into a figure: texts, titles, tick labels."""
    from matplotlib.axes import Axes
    from matplotlib.figure import FigureBase

    seen: list[str] = []

    def record(cls, name, pick):
        original = getattr(cls, name)

        def recorder(self, *args, **kwargs):
            seen.extend(str(item) for item in pick(args))
            return original(self, *args, **kwargs)

        monkeypatch.setattr(cls, name, recorder)

    record(Axes, "text", lambda a: [a[2]])
    record(FigureBase, "text", lambda a: [a[2]])
    record(Axes, "set_title", lambda a: [a[0]])
    record(FigureBase, "suptitle", lambda a: [a[0]])
    record(Axes, "set_xticklabels", lambda a: list(a[0]))
    record(Axes, "set_yticklabels", lambda a: list(a[0]))
    return seen


def _welch(a, b):
    return stats.ttest_ind(a, b, equal_var=False).pvalue


# ----------------------------------------------------------------- box plots


def test_box_marks_are_welch_p_values_and_the_figure_says_so(drawn_text):
    table = pd.DataFrame({"T cell": [0.9, 1.0, 1.1, 0.2, 0.3, 0.25], "Fibroblast": [0.1, 0.5, 0.2, 0.3, 0.1, 0.4]},
                         index=list("abcdef"))
    groups = pd.Series(["Normal"] * 3 + ["Tumor"] * 3, index=table.index)
    pl.plot_pct_box(table, groups, annot_fmt="star", rename_cells={"Fibroblast": "Fib"})
    p_t = _welch(table["T cell"][:3], table["T cell"][3:])
    p_f = _welch(table["Fibroblast"][:3], table["Fibroblast"][3:])
    marks = [pl._significance_mark(p, "star") for p in (p_t, p_f)]
    assert marks[0] in ("**", "***") and marks[1] == "ns"
    assert [t for t in drawn_text if t in ("ns", "*", "**", "***", "****")] == marks
    assert "Fib" in drawn_text and "T cell" in drawn_text  # abbreviated panel titles
    statement = next(t for t in drawn_text if t.startswith("Welch's t-test"))
    assert "one comparison per panel, p-value not adjusted" in statement
    assert "****: p <= 0.0001" in statement
    assert "Normal\n(n=3)" in drawn_text


def test_box_simple_format_against_a_reference_group(drawn_text):
    rng = np.random.default_rng(3)
    table = pd.DataFrame({"x": rng.normal(size=9)}, index=[f"s{i}" for i in range(9)])
    table.iloc[:3, 0] += 4
    groups = ["Ref"] * 3 + ["B"] * 3 + ["C"] * 3
    pl.plot_pct_box(table, groups, annot_ref="Ref", annot_fmt="simple", group_order=["C", "Ref"])
    marks = pl._welch_marks(table, groups, annot_ref="Ref")
    expected = [pl._significance_mark(p, "simple") for p in marks["pval_adj"]]
    assert sorted(t for t in drawn_text if t.startswith("p ")) == sorted(expected)
    statement = next(t for t in drawn_text if t.startswith("Welch's t-test"))
    assert "each group vs 'Ref'" in statement and "Benjamini-Hochberg adjusted over the 2 comparisons" in statement
    # group_order first, the rest sorted after it
    assert [t.split("\n")[0] for t in drawn_text if "(n=" in t] == ["C", "Ref", "B"]


def test_box_with_many_groups_marks_only_significant_pairs(drawn_text):
    table = pd.DataFrame({"x": np.arange(15, dtype=float)}, index=[f"s{i}" for i in range(15)])
    groups = [g for g in "ABCDE" for _ in range(3)]
    pl.plot_pct_box(table, groups, annot_fmt="star")
    assert "ns" not in drawn_text
    assert any(t.endswith("only significant pairs are marked") for t in drawn_text)


def test_box_keeps_the_callers_table_and_checks_its_input():
    table = pd.DataFrame({"x": ["1", "2", "3", "4"]}, index=list("abcd"))
    kept = table.copy()
    decode_png(pl.plot_pct_box(table, ["A", "A", "B", "B"]))  # numbers given as text are read as numbers
    pd.testing.assert_frame_equal(table, kept)
    with pytest.raises(ValueError, match="no feature columns"):
        pl.plot_pct_box(table[[]], ["A"] * 4)
    with pytest.raises(TypeError, match="must be a pandas DataFrame"):
        pl.plot_pct_box({"x": [1]}, ["A"])


# ----------------------------------------------------------------- violins


def test_violin_labels_the_share_of_expressing_cells(adata, drawn_text):
    table = violin_table(adata, ["PDCD1", "GAPDH"])
    pl.plot_violin(table, genes_lst=["PDCD1", "GAPDH"], group_col="Group", group_order=["Tumor"])
    shares = (table[["PDCD1", "GAPDH"]] > 0).groupby(table["Group"]).mean()
    expected = [f"{shares.loc[g, gene] * 100:.0f}%" for gene in ("PDCD1", "GAPDH") for g in ("Tumor", "Normal")]
    assert [t for t in drawn_text if t.endswith("%")] == expected
    assert ["PDCD1", "GAPDH"] == [t for t in drawn_text if t in ("PDCD1", "GAPDH")]


# ----------------------------------------------------------------- marker dot plot


def test_marker_plot_finds_markers_itself_on_the_agents_default_path(adata, drawn_text):
    used, image = pl.plot_marker_exp(adata, markers=None, celltype_selection=None)
    decode_png(image)
    # Planted: IFNG, GZMB, PDCD1, CXCL13, CD274 ... go up in tumour samples.
    assert set(used) <= {"Normal", "Tumor"} and len(used.get("Tumor", [])) >= 3
    assert {"IFNG", "CD274"} <= set(used["Tumor"])
    assert any("Wilcoxon rank-sum test" in t for t in drawn_text)


def test_marker_plot_default_path_within_one_condition_groups_by_cell_type(adata):
    tumour = adata[adata.obs["condition"] == "Tumor"].copy()
    used, image = pl.plot_marker_exp(tumour, markers=None, celltype_selection=None, N_cells_per_group_min=5)
    decode_png(image)
    groups = set(tumour.obs["celltype_for_deg"].astype(str))
    assert used and set(used) <= groups
    assert {"EPCAM", "KRT18", "KRT8", "KRT19"} & set(used.get("Aneuploid Epithelial cell", []))


def test_marker_plot_with_given_markers(adata, drawn_text):
    markers = {"Tumor": ["PDCD1", "NOT_A_GENE", "CD274", "IFNG"], "Normal": ["IL7R", "PDCD1", "CCR7"],
               "Elsewhere": ["CD3E"]}
    used, image = pl.plot_marker_exp(adata, markers=markers, celltype_selection="CD8+ T cell",
                                     N_cells_per_group_min=5, N_markers_per_group_max=2, title="CD8")
    decode_png(image)
    # present genes only, each once, at most two per group; groups follow the rows first
    assert used == {"Normal": ["IL7R", "PDCD1"], "Tumor": ["CD274", "IFNG"], "Elsewhere": ["CD3E"]}
    assert "Markers: as given" in "\n".join(drawn_text)
    assert any("Cells: CD8+ T cell (obs['celltype_for_deg'], n = " in t for t in drawn_text)
    # a gene listed for three groups is dropped; the total caps the rest evenly
    common = {"A": ["CD3E", "CD4"], "B": ["CD3E", "CD8A"], "Tumor": ["CD3E", "PDCD1"]}
    used, _ = pl.plot_marker_exp(adata, markers=common, N_cells_per_group_min=5)
    assert used == {"Tumor": ["PDCD1"], "A": ["CD4"], "B": ["CD8A"]}
    used, _ = pl.plot_marker_exp(adata, markers={"Tumor": ["PDCD1", "CD274", "IFNG"], "Normal": ["IL7R"]},
                                 N_markers_total=2, N_cells_per_group_min=5)
    assert sum(map(len, used.values())) == 2 and used["Normal"] == ["IL7R"]


@pytest.mark.parametrize("options, warning", [
    pytest.param({"celltype_selection": "Neuron"}, "cell type 'Neuron' is no value of the obs columns",
                 id="unknown-cell-type"),
    pytest.param({"celltype_selection": "CD8+ T cell", "N_cells_per_group_min": 10_000},
                 "group(s) with at least 10000 cells", id="too-few-cells"),
    pytest.param({"markers": {"Tumor": ["NOT_A_GENE"]}, "celltype_selection": "B cell",
                  "N_cells_per_group_min": 1000}, "fewer than 2 group(s)", id="nothing-to-search"),
])
def test_marker_plot_failures_return_no_image_and_say_why(adata, capsys, options, warning):
    with no_plotting_leak():
        used, image = pl.plot_marker_exp(adata, **options)
    assert image is None and used == {}
    out = capsys.readouterr().out
    assert out.startswith("⚠️ WARNING: ") and warning in out


def test_marker_plot_with_one_group_left_says_nothing_can_be_compared(adata, drawn_text, capsys):
    # Given markers compare the groups; when the size cut leaves one group, a one-row
    # plot (all white under the per-gene scale) would pass for a result.
    cells = adata.obs["celltype_for_deg"] == "CD8+ T cell"
    counts = adata.obs.loc[cells, "condition"].value_counts()
    (small, n_small), (large, n_large) = sorted(counts.items(), key=lambda item: item[1])
    assert n_small < n_large
    with no_plotting_leak():
        used, image = pl.plot_marker_exp(adata, markers={"Tumor": ["PDCD1", "CD274"], "Normal": ["IL7R"]},
                                         celltype_selection="CD8+ T cell", N_cells_per_group_min=n_small + 1)
    decode_png(image, min_side=50)
    assert used == {}
    reason = (f"Nothing to compare: only {large} has at least {n_small + 1} cells of CD8+ T cell; "
              f"left out: {small} ({n_small}).")
    assert any(text.startswith(reason) for text in drawn_text)
    assert "Markers: as given" not in "\n".join(drawn_text)  # no dot plot was drawn
    assert capsys.readouterr().out.startswith("⚠️ WARNING: " + reason)


def test_marker_plot_uses_log_data_as_it_is(adata):
    logged = adata.copy()
    logged.X = logged.X.log1p()
    logged.uns["log1p"] = {"base": None}
    kept = snapshot(logged)
    used, image = pl.plot_marker_exp(logged, markers=["PDCD1", "CD274"], N_cells_per_group_min=5,
                                     standard_scale=None)
    decode_png(image)
    assert used == {"markers": ["PDCD1", "CD274"]}
    assert_unchanged(logged, kept)


# ----------------------------------------------------------------- copy number


def test_cnv_spots_are_the_planted_gain_and_loss(adata):
    work = with_cell_groups(adata)
    _, spots = pl.plot_cnv(work, **{**CNV_STYLE, "N_cells_min": 5, "show_cna_spots": True})
    assert list(spots) == ["Aneuploid Epithelial cell"]
    table = spots["Aneuploid Epithelial cell"]
    chr_pos = adata.uns["cnv"]["chr_pos"]
    assert table[["type", "start", "end"]].values.tolist() == [["gain", 10, 19], ["loss", 40, 47]]
    assert table["chrom"].tolist() == [c for c, start in chr_pos.items() if start in (10, 40)]
    assert (table["freq"] > 0.9).all()
    cells = (work.obs["cell_group"] == "Aneuploid Epithelial cell").to_numpy()
    np.testing.assert_allclose(table["mean_log2CNR"].iloc[0], work.obsm["X_cnv"][cells, 10:20].mean(), rtol=1e-5)
    # A group below N_cells_min is not screened, and a strict threshold finds nothing.
    assert pl.plot_cnv(work, N_cells_min=cells.sum() + 1)[1] == {}
    assert pl.plot_cnv(work, N_cells_min=5, Ns_min=1000)[1] == {}


def test_cnv_summary_merges_regions_across_groups(adata):
    work = with_cell_groups(adata)
    spot = lambda rows: pd.DataFrame(rows, columns=["chrom", "start", "end", "n_spots", "type", "mean_log2CNR",
                                                    "freq", "label"])
    spots = {"B cell": spot([["chr2", 10, 14, 5, "gain", 0.3, 0.5, ""], ["chr5", 40, 41, 2, "loss", -0.2, 0.4, ""]]),
             "Macrophage": spot([["chr2", 15, 19, 5, "gain", 0.3, 0.9, ""], ["chr3", 25, 26, 2, "gain", 0.2, 0.3, ""]])}
    image, ranges = pl.plot_cnv_hit(spots, work, title="summary")
    decode_png(image, min_side=50)
    assert ranges == [("chr2", 10, 19, "gain"), ("chr3", 25, 26, "gain"), ("chr5", 40, 41, "loss")]
    empty_image, empty = pl.plot_cnv_hit({}, work)
    decode_png(empty_image, min_side=50)
    assert empty == []
    with pytest.raises(TypeError, match="dict of altered spots"):
        pl.plot_cnv_hit(None, work)


def test_cnv_summary_panels_keep_their_labels_apart(adata, monkeypatch):
    # Region labels are as wide as their text; the Loss panel's labels must not print
    # over the Gain panel's squares, nor the colour bar over the Loss panel.
    boxes = {}
    original = matplotlib.figure.Figure.savefig

    def savefig(fig, *args, **kwargs):
        renderer = fig.canvas.get_renderer()
        for ax in fig.axes:
            boxes[ax.get_title() or "colour bar"] = ax.get_tightbbox(renderer)
        return original(fig, *args, **kwargs)

    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", savefig)
    spot = lambda rows: pd.DataFrame(rows, columns=["chrom", "start", "end", "n_spots", "type", "mean_log2CNR",
                                                    "freq", "label"])
    spots = {"B cell": spot([["chr12", 1200, 1399, 200, "gain", 0.3, 0.5, ""],
                             ["chr17", 10240, 10511, 272, "loss", -0.2, 0.4, ""]]),
             "Macrophage": spot([["chr19", 3300, 3412, 113, "loss", -0.3, 0.9, ""]])}
    image, _ = pl.plot_cnv_hit(spots, with_cell_groups(adata))
    decode_png(image, min_side=50)
    gain, loss, bar = boxes["Gain"], boxes["Loss"], boxes["colour bar"]
    assert gain.x1 < loss.x0 and loss.x1 < bar.x0


def test_cnv_heat_map_thins_large_matrices(adata, drawn_text):
    import anndata

    big = anndata.concat([adata] * 12, index_unique="-")  # 3600 cells
    big.uns["cnv"] = adata.uns["cnv"]
    big.obs["cell_group"] = big.obs["celltype_major"].astype(str)
    decode_png(pl.plot_cnv(big, N_cells_min=5, swap_axes=True, figsize=(8, 6))[0])
    assert any("3600 cells, evenly thinned to" in t for t in drawn_text)


# ----------------------------------------------------------------- interactions, population, DEG, GSA


def test_cci_dot_filters_ranks_and_renames(adata, drawn_text):
    # The tool's filter cuts its tables to their best gene pairs: the renderer draws
    # every row that passes the cut-offs and targets, whatever n_gene_pairs says.
    table = adata.uns["CCI"]["Tumor"]
    pl.plot_cci_dot(table, n_gene_pairs=2, target_cells=["Macrophage", "Fibroblast"], target_genes=[],
                    rename_cells={"Macrophage": "Mac", "Fibroblast": "Fib"}, swap_ax=True)
    both = table[table.cell_A.isin(["Macrophage", "Fibroblast"]) & table.cell_B.isin(["Macrophage", "Fibroblast"])
                 & (table.pval <= 0.05) & (table["mean"] >= 0.01)]
    ranked = both.groupby("gene_pair").agg(p=("pval", "min"), m=("mean", "max")).sort_values(
        ["p", "m"], ascending=[True, False]).index.tolist()
    assert len(ranked) > 2
    pairs = sorted({f"{a} \u2192 {b}" for a, b in both[["cell_A", "cell_B"]].values})
    pairs = [p.replace("Macrophage", "Mac").replace("Fibroblast", "Fib") for p in pairs]
    assert drawn_text[drawn_text.index(pairs[0]):][: len(pairs)] == pairs
    assert ranked == drawn_text[drawn_text.index(ranked[0]):][: len(ranked)]


@pytest.mark.parametrize("selection", [
    pytest.param(None, id="none"), pytest.param({}, id="empty-dict"),
    pytest.param({"A": None}, id="filtered-away"),
])
def test_cci_dot_without_interactions_draws_a_message(selection, drawn_text):
    decode_png(pl.plot_cci_dot(selection), min_side=50)
    assert drawn_text == ["No cell-cell interaction passes p <= 0.05 and mean >= 0.01"]


def test_population_bars_order_samples_by_the_sort_category(adata, drawn_text):
    _, pct = pl.get_population_per_sample(adata, "celltype_major")
    pl.plot_population_grouped(pct, sort_by=["T cell"], title="Composition")
    for group, rows in pct.groupby("Group"):
        order = rows.sort_values("T cell", ascending=False, kind="stable").index.tolist()
        start = drawn_text.index(order[0])
        assert drawn_text[start:start + len(order)] == order, group
    assert "Composition" in drawn_text and "Normal" in drawn_text and "Tumor" in drawn_text


def test_deg_panels_title_with_counts_and_skip_nothing(adata, drawn_text):
    entry = deg_entry(adata)
    stats_ = adata.uns["DEG_stat"]["CD8+ T cell"]
    pl.plot_deg(entry, title="CD8+ T cell", deg_stat_dct=stats_, show_log_pv=True, n_genes_to_show=3)
    for key, counts in stats_.items():
        assert f"{key} (UP: {counts['UP']}, DOWN: {counts['DOWN']})" in drawn_text
    top = entry["Tumor_vs_rest"].sort_values("nz_pct_score", ascending=False)["gene"].head(3).tolist()
    start = drawn_text.index(top[0])
    assert drawn_text[start:start + 3] == top
    decode_png(pl.plot_deg({}, title="B cell"), min_side=50)
    assert "B cell: no comparison has a gene with nz_pct_pval <= 0.05" in drawn_text


def test_deg_panels_draw_the_rows_given_and_say_how_they_were_cut(drawn_text):
    # As the tool hands them over: cut on pval and ranked, though every pval_adj is 1.
    ranked = pd.DataFrame({"gene": ["B", "A", "C"], "score": [3.0, 2.0, -1.0], "pval": [0.01, 0.02, 0.04],
                           "pval_adj": [1.0, 1.0, 1.0]})
    unranked = ranked.drop(columns="score").iloc[::-1]
    decode_png(pl.plot_deg({"ranked": ranked, "unranked": unranked}, reference="score", n_genes_to_show=2))
    assert drawn_text[drawn_text.index("ranked"):][:3] == ["ranked", "B", "A"]
    assert drawn_text[drawn_text.index("unranked [stored order]"):][:3] == ["unranked [stored order]", "C", "A"]
    assert drawn_text[-1] == ("Top genes by score (largest first, at most 2 per comparison) with pval <= 0.05; "
                              "[stored order]: no column score to rank by")

    drawn_text.clear()
    pl.plot_deg({"c": ranked.sort_values("pval_adj", kind="stable")}, reference="pval_adj", pval_cutoff=1.0)
    assert drawn_text[-1] == "Top genes by pval_adj (smallest first, at most 30 per comparison) with pval_adj <= 1.0"


def test_gsa_bar_returns_one_image_per_comparison(adata):
    entry = adata.uns["GSEA"]["CD8+ T cell"]
    images = pl.plot_gsa_bar(entry, pval_cutoff=0.5)
    assert list(images) == list(entry)
    for image in images.values():
        decode_png(image, min_side=50)
    nested = {"c1": {"x": entry["Tumor_vs_rest"]}, "c2": "not a table"}
    assert list(pl.plot_gsa_bar(nested, pval_cutoff=0.5)) == ["c1 | x", "c2"]
    assert list(pl.plot_gsa_bar(entry["Tumor_vs_rest"], pval_cutoff=0.5)) == ["GSA"]


def test_gsa_bar_into_the_callers_axes(adata):
    fig = matplotlib.figure.Figure()
    ax = fig.add_subplot()
    images = pl.plot_gsa_bar(adata.uns["GSEA"]["CD8+ T cell"]["Tumor_vs_rest"], pval_cutoff=0.5, Ax=ax)
    decode_png(images["GSA"], min_side=50)
    assert len(ax.patches) > 0  # the bars are in the caller's axes, which stay open
    with pytest.raises(ValueError, match="single table"):
        pl.plot_gsa_bar(adata.uns["GSEA"]["CD8+ T cell"], Ax=ax)


def test_gsa_dot_marks_direction_and_skips_what_is_not_a_table(adata, drawn_text):
    store = copy.deepcopy(adata.uns["GSEA"])
    store["Broken"] = {"Tumor_vs_rest": "not a table"}
    pl.plot_gsa_dot(store, pval_cutoff=0.5, title="GSEA")
    note = next(t for t in drawn_text if t.startswith("Gene sets with p <= 0.5"))
    assert "\u25b2 NES > 0" in note and "not tables, left out: 1" in note
    assert "CD8+ T cell | Tumor_vs_rest" in drawn_text
    decode_png(pl.plot_gsa_dot({"T": {"c": pd.DataFrame({"-log(p-val)": [0.1]}, index=["S"])}}), min_side=50)
    assert "No gene set with p <= 0.05 to draw" in drawn_text


def test_names_from_the_data_are_drawn_as_written(drawn_text):
    # Dollar signs would otherwise start math markup, and broken markup would fail.
    odd = "IL2RA$\\notacommand{$_x"
    table = pd.DataFrame({odd: [1.0, 2.0, 3.0, 9.0, 8.0, 7.0]}, index=list("abcdef"))
    decode_png(pl.plot_pct_box(table, ["A", "A", "A", "B$", "B$", "B$"], title="$\\frac{$"))
    assert odd in drawn_text


@pytest.mark.parametrize("render", [
    pytest.param(lambda ad: pl.plot_marker_exp(ad, markers={"Tumor": ["PDCD1", "CD274"], "Normal": ["IL7R"]},
                                               N_cells_per_group_min=5, swap_ax=True, figsize=(5, 4),
                                               legend=False, add_rect=False, standard_scale="obs",
                                               title="swapped")[1], id="marker-swapped"),
    pytest.param(lambda ad: pl.plot_cci_dot(ad.uns["CCI"], swap_ax=False, cmap=["white", "purple"],
                                            n_gene_pairs=None), id="cci-unswapped",
                 marks=pytest.mark.slow),
    pytest.param(lambda ad: pl.plot_gsa_dot(ad.uns["GSA_up"], pval_cutoff=0.5, swap_ax=True, figsize=(9, 4),
                                            cmap="viridis"), id="gsa-dot-swapped"),
    pytest.param(lambda ad: pl.plot_pct_box(*per_sample_detection(ad, ["CD3E", "PDCD1"]), stripplot=False,
                                            ncols=1, cmap=["tab:red", "tab:blue"]), id="box-one-column"),
    pytest.param(lambda ad: pl.plot_population_grouped(
        pl.get_population_per_sample(ad, "celltype_subset")[1], cmap="viridis", legend_ncol=2), id="population"),
])
def test_layout_options_render(render, adata):
    with no_plotting_leak():
        decode_png(render(adata))
