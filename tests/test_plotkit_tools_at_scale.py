"""Every tool of the registry on a data matrix of the size users have (20,000 cells,
2,000 genes, sparse, processed-dataset layout), as the agent calls them: a result
without error and a figure that decodes. Paths that depend on size never show on the
small matrices of the other tests: scanpy's neighbour search, for one, leaves its
exact method at about 4,096 cells."""

from __future__ import annotations

import numpy as np
import pytest

import tulvek.plotkit as pk
from support.images import decode_png
from support.plotly_page import decode_page, figure_from_page

pytestmark = [
    pytest.mark.slow,
    # scanpy's notice about its future default Leiden back end, which the full-data path keeps
    pytest.mark.filterwarnings("ignore:The `igraph` implementation of leiden:FutureWarning"),
    # UMAP's spectral start on the matrix's well-separated cell types
    pytest.mark.filterwarnings("ignore:Graph is not fully connected:UserWarning"),
]

TUMOUR_GENES = ["IFNG", "GZMB", "PDCD1", "CD274", "MKI67"]

# What a user would ask of each tool; only the keywords that the question fixes.
CASES = [
    pytest.param("plot_umap", {}, id="umap"),
    pytest.param("plot_celltype_population", {}, id="population"),
    pytest.param("plot_degs_gene_ranking", {"target_cells": ["CD8+ T cell", "Macrophage"]},
                 id="deg-ranking"),
    pytest.param("plot_gsea_go", {"target_cells": ["CD8+ T cell"]}, id="gsea"),
    pytest.param("plot_cci_dots", {}, id="cci"),
    pytest.param("plot_cnv_heatmap", {}, id="cnv"),
    pytest.param("plot_markers_and_expression_dot", {"target_cell": "CD8+ T cell", "deg_key": "DEG"},
                 id="markers"),
    pytest.param("plot_violin_for_gene_expression_with_signif_difference",
                 {"target_genes": TUMOUR_GENES}, id="violin"),
    pytest.param("plot_box_for_gene_expression_with_signif_difference",
                 {"target_genes": TUMOUR_GENES}, id="gene-box"),
    pytest.param("plot_box_for_cci_with_signif_difference",
                 {"test_cfg": pk.SignifTestConfig(pval_cutoff=1.0)}, id="cci-box"),
    # Proportions are not planted to differ: a cut-off of 1 draws them all the same.
    pytest.param("plot_box_for_celltype_population_with_signif_difference",
                 {"test_cfg": pk.SignifTestConfig(pval_cutoff=1.0)}, id="population-box"),
    pytest.param("plot_sankey", {"obs_columns": ["celltype_major", "celltype_minor", "condition"]},
                 id="sankey"),
]


def images_of(result) -> list:
    images = result["img_base64"]
    if isinstance(images, dict):
        return list(images.values())
    return images if isinstance(images, list) else [images]


def assert_drawn(result):
    """A result without error, with at least one figure, each a decodable image."""
    assert isinstance(result, dict), result  # a plain text result is the tool's error
    assert not result.get("error"), result.get("error_message")
    if result.get("html_base64") is not None:  # the Sankey diagram is an HTML page
        assert figure_from_page(decode_page(result["html_base64"]))["data"]
        return
    images = images_of(result)
    assert images
    for image in images:
        decode_png(image)


def test_cases_cover_every_registered_tool():
    assert {case.values[0] for case in CASES} == set(pk.TOOL_FUNCS)


@pytest.mark.parametrize(("tool", "kwargs"), CASES)
def test_tool_at_realistic_size(adata_large, tool, kwargs):
    assert adata_large.n_obs >= 20_000 and adata_large.n_vars >= 2_000
    assert_drawn(pk.TOOL_FUNCS[tool](adata_large, show=False, **kwargs))


# ----------------------------------------------------------------- the embedding tool

def test_stored_embedding_gets_its_graph_and_clusters(adata_large):
    """The layout stores an embedding without a graph: the first call builds the graph
    on the stored components, for the clusters."""
    stored = adata_large.obsm["X_umap"].copy()
    assert_drawn(pk.plot_umap(adata_large, items_to_plot=["celltype_minor"], show=False))
    np.testing.assert_array_equal(adata_large.obsm["X_umap"], stored)
    graph = adata_large.obsp["neighbor_graph_connectivity"]
    assert graph.shape == (adata_large.n_obs,) * 2
    assert (np.diff(graph.indptr) > 0).all()  # every cell has neighbours
    assert adata_large.obs["cluster"].nunique() > 1


def test_umap_computed_at_realistic_size(adata_large):
    del adata_large.obsm["X_umap"]
    assert_drawn(pk.plot_umap(adata_large, items_to_plot=["celltype_major"], show=False))
    coordinates = adata_large.obsm["X_umap"]
    assert coordinates.shape == (adata_large.n_obs, 2) and np.isfinite(coordinates).all()


def test_subset_of_thousands_of_cells_in_tsne(adata_large):
    """A subset large enough for the approximate neighbour search: components, graph,
    t-SNE coordinates and clusters all computed afresh on it. (t-SNE runs on one
    thread by scanpy's default; on all 20,000 cells it would take minutes.)"""
    targets = {"obs_col": "celltype_major", "value": "T cell"}
    assert (adata_large.obs["celltype_major"] == "T cell").sum() > 5_000
    result = pk.plot_umap(adata_large, targets=targets, items_to_plot=["celltype_minor"],
                          embed_cfg=pk.UMAPEmbedConfig(use_coord="tsne"), auto_tune_subset="safe",
                          show=False)
    assert_drawn(result)
    assert result["subset"] == targets and result["embed_key"] == "X_tsne"
