"""The embedding tool's figure and result: colour items, panels, colour limits, the
PNG image, abbreviations, display and the returned keys."""

from __future__ import annotations

import base64
import io

import matplotlib.pyplot as plt
import numpy as np
import pytest
import scanpy as sc
from PIL import Image

import tulvek.plotkit as pk
from support.datasets import make_processed_adata
from support.spies import CallRecorder

pytestmark = [
    pytest.mark.usefixtures("one_numeric_thread"),
    # scanpy's notice about its future default Leiden back end, which the full-data path keeps
    pytest.mark.filterwarnings("ignore:The `igraph` implementation of leiden:FutureWarning"),
]

RESULT_KEYS = ["subset", "cnv", "embed_key", "pca_key", "neighbors_key", "items_plotted",
               "auto_tune_subset", "used_params", "cached_full_to_parent", "img_base64", "images",
               "warnings"]
DEFAULT_ITEMS = ["condition", "celltype_major", "celltype_minor", "ploidy_dec", "sample"]


@pytest.fixture(scope="module")
def _ready():
    """A matrix whose stored embedding, graph and clusters let every call just draw."""
    adata = make_processed_adata(n_cells=120, n_genes=80, seed=2, results=False)
    pk.plot_umap(adata, items_to_plot=["sample"], show=False)
    return adata


@pytest.fixture
def ready(_ready):
    return _ready.copy()


@pytest.fixture
def scatter(monkeypatch):
    """Records what scanpy's scatter plot is given, and the panels it drew."""
    recorder = CallRecorder(monkeypatch)
    recorder.wrap(sc.pl, "embedding")
    return recorder


def panels(call):
    return [ax for ax in call.result] if isinstance(call.result, list) else [call.result]


def test_default_items_draw_five_panels_three_per_row(ready, scatter):
    result = pk.plot_umap(ready, show=False)
    assert list(result) == RESULT_KEYS
    (call,) = scatter.calls
    assert call.kwargs["color"] == DEFAULT_ITEMS and result["items_plotted"] == DEFAULT_ITEMS
    axes = panels(call)
    assert [ax.get_title() for ax in axes] == DEFAULT_ITEMS
    rows = sorted({round(ax.get_position().y0, 3) for ax in axes}, reverse=True)
    assert len(rows) == 2
    assert [sum(round(ax.get_position().y0, 3) == y for ax in axes) for y in rows] == [3, 2]
    assert result["warnings"] == [None]
    assert (result["subset"], result["cnv"], result["embed_key"], result["pca_key"], result["neighbors_key"]) == (
        None, False, "X_umap", "X_pca", "neighbors_info")


def test_scatter_plot_receives_every_plot_setting(ready, scatter):
    cfg = pk.UMAPPlotConfig(ncols=2, wspace=0.5, hspace=0.6, legend_fontsize=7, palette="tab10",
                            add_outline=False, vmax="p95", vmin=" 0.5 ")
    pk.plot_umap(ready, items_to_plot=["CD3D", "sample"], plot_cfg=cfg, show=False)
    (call,) = scatter.calls
    assert call.args[0] is not ready
    assert call.kwargs == {"basis": "X_umap", "neighbors_key": "neighbors_info", "color": ["CD3D", "sample"],
                           "wspace": 0.5, "hspace": 0.6, "legend_fontsize": 7, "ncols": 2, "palette": "tab10",
                           "add_outline": False, "vmax": "p95", "vmin": 0.5, "show": False}
    assert list(call.kwargs) == ["basis", "neighbors_key", "color", "wspace", "hspace", "legend_fontsize",
                                 "ncols", "palette", "add_outline", "vmax", "vmin", "show"]


def test_numeric_text_limits_are_cast_and_kept_in_the_callers_configuration(ready, scatter):
    cfg = pk.UMAPPlotConfig(vmax="1.5")
    pk.plot_umap(ready, items_to_plot=["CD3D"], plot_cfg=cfg, show=False)
    assert cfg.vmax == 1.5 and type(cfg.vmax) is float and cfg.vmin == 0 and type(cfg.vmin) is int
    assert scatter.calls[0].kwargs["vmax"] == 1.5
    untouched = pk.UMAPPlotConfig()
    pk.plot_umap(ready, items_to_plot=["CD3D"], plot_cfg=untouched, show=False)
    assert untouched.vmax == "p99"


def test_missing_gene_is_reported_and_others_drawn(ready, scatter):
    result = pk.plot_umap(ready, items_to_plot=["sample", "NOTAGENE", "CD3D", "condition", "NOTAGENE"], show=False)
    assert result["items_plotted"] == ["CD3D", "sample", "condition"]  # genes first
    assert result["warnings"] == ["['NOTAGENE'] not found in obs.columns or in gene names."]
    assert [ax.get_title() for ax in panels(scatter.calls[0])] == ["CD3D", "sample", "condition"]


def test_gene_colouring_uses_log_normalised_expression_of_the_copy(ready, scatter):
    raw_total = float(ready.X.sum())
    pk.plot_umap(ready, items_to_plot=["CD3D"], show=False)
    copy = scatter.calls[0].args[0]
    assert "log1p" in copy.uns and "log1p" not in ready.uns and float(ready.X.sum()) == raw_total


@pytest.mark.parametrize("items, text", [
    pytest.param(("nope", "NOTAGENE"), "('nope', 'NOTAGENE')", id="tuple"),
    pytest.param(["nope"], "['nope']", id="list"),
    pytest.param([], "[]", id="empty"),
])
def test_no_drawable_item_is_an_error_result(ready, scatter, items, text):
    result = pk.plot_umap(ready, items_to_plot=items, show=False)
    assert result == {"error": True,
                      "error_message": f"Items, {text}, not found in obs.columns or in gene names"}
    assert not scatter.calls and not plt.get_fignums()


def test_single_text_item_is_one_panel(ready, scatter):
    result = pk.plot_umap(ready, items_to_plot="CD3D", show=False)
    assert result["items_plotted"] == ["CD3D"] and result["warnings"] == [None]


def test_image_is_png_at_150_dpi_and_both_keys_hold_it(ready):
    result = pk.plot_umap(ready, items_to_plot=["sample", "condition"], show=False)
    assert result["images"] is result["img_base64"] and isinstance(result["img_base64"], str)
    data = base64.b64decode(result["img_base64"], validate=True)
    image = Image.open(io.BytesIO(data))
    assert image.format == "PNG"
    assert tuple(round(v) for v in image.info["dpi"]) == (150, 150)
    # cropped tight: the drawing reaches to within the 0.1-inch padding of every edge
    ink = np.argwhere(np.asarray(image.convert("L")) < 250)
    (top, left), (bottom, right) = ink.min(axis=0), ink.max(axis=0)
    height, width = image.size[1], image.size[0]
    assert max(top, left, height - 1 - bottom, width - 1 - right) <= 30  # 0.2 inch


def test_full_name_switches_abbreviations(ready, scatter):
    pk.plot_umap(ready, items_to_plot=["celltype_major"], show=False)
    pk.plot_umap(ready, items_to_plot=["celltype_major"], full_name=True, show=False)
    short, full = (call.args[0].obs["celltype_major"] for call in scatter.calls)
    assert {"Epi", "Fib", "Myeloid"} <= set(short) and "Epithelial cell" not in set(short)
    assert {"Epithelial cell", "Fibroblast", "Myeloid cell"} <= set(full)
    assert "Epithelial cell" in set(ready.obs["celltype_major"])  # the caller keeps full names


@pytest.mark.parametrize("show", [False, True])
def test_figure_is_closed_and_shown_only_when_asked(ready, monkeypatch, show):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(plt.get_fignums()))
    result = pk.plot_umap(ready, items_to_plot=["sample"], show=show)
    assert len(shown) == int(show) and (not show or shown[0])
    assert not plt.get_fignums() and result["img_base64"]


def test_figure_size_stays_the_process_default(ready):
    pk.plot_umap(ready, items_to_plot=["sample"], plot_cfg=pk.UMAPPlotConfig(figsize=(8, 6)), show=False)
    later = plt.figure()
    assert tuple(later.get_size_inches()) == (8.0, 6.0)


def test_plot_errors_propagate_and_leave_no_figure(ready):
    with pytest.raises(ValueError):
        pk.plot_umap(ready, items_to_plot=["CD3D"], plot_cfg=pk.UMAPPlotConfig(vmax="p1000"), show=False)
    assert not plt.get_fignums()


def test_unhashable_item_is_refused(ready):
    with pytest.raises(TypeError):
        pk.plot_umap(ready, items_to_plot=[["sample"]], show=False)


@pytest.fixture
def saved_layout(monkeypatch):
    """Where each legend and panel is in the figure when it is saved (pixels)."""
    layout = {}
    original = plt.savefig

    def savefig(*args, **kwargs):
        fig = plt.gcf()
        renderer = fig.canvas.get_renderer()
        layout["figure"] = fig.bbox
        layout["legends"] = {ax.get_title(): ax.get_legend().get_window_extent(renderer)
                             for ax in fig.axes if ax.get_legend() is not None}
        layout["axes"] = {ax.get_title() or f"colour bar {i}": ax.get_window_extent(renderer)
                          for i, ax in enumerate(fig.axes)}
        return original(*args, **kwargs)

    monkeypatch.setattr(plt, "savefig", savefig)
    return layout


@pytest.mark.parametrize("full_name", [False, True])
def test_legends_lie_in_the_figure_clear_of_other_panels(saved_layout, full_name):
    """Long cell-type names (scanpy's bundled PBMC cells) at the default spacing."""
    from support.datasets import processed_from_pbmc

    adata = processed_from_pbmc()
    pk.plot_umap(adata, items_to_plot=["CD79A", "celltype_major", "celltype_minor", "condition"],
                 full_name=full_name, show=False)
    figure, legends, axes = saved_layout["figure"], saved_layout["legends"], saved_layout["axes"]
    assert set(legends) == {"celltype_major", "celltype_minor", "condition"}
    for title, legend in legends.items():
        assert figure.x0 <= legend.x0 and legend.x1 <= figure.x1 and figure.y0 <= legend.y0 <= legend.y1 <= figure.y1
        covered = [other for other, box in axes.items() if other != title and legend.overlaps(box)]
        assert not covered, (title, covered)


def test_real_expression_gives_clusters_that_follow_cell_types():
    """scanpy's bundled PBMC cells in the processed layout."""
    from support.datasets import processed_from_pbmc

    adata = processed_from_pbmc()
    del adata.obsm["X_umap"], adata.obsm["X_pca"]
    result = pk.plot_umap(adata, items_to_plot=["celltype_major", "cluster", "CD79A"], show=False)
    assert result["items_plotted"] == ["CD79A", "celltype_major", "cluster"]
    table = (adata.obs.groupby("cluster", observed=True)["celltype_major"]
             .agg(lambda s: s.value_counts(normalize=True).iloc[0]))
    weights = adata.obs["cluster"].value_counts(normalize=True)
    assert float((table * weights.reindex(table.index)).sum()) > 0.7  # clusters are mostly pure
    assert Image.open(io.BytesIO(base64.b64decode(result["img_base64"]))).format == "PNG"
