"""The embedding tool's computation: what the full-data path computes, caches into the
caller's matrix and reuses, what the subset path computes on its own copy, and the
key namespaces. scanpy runs for real; its functions are wrapped only to record calls."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scanpy as sc
import scipy.sparse as sp

import tulvek.plotkit as pk
from support.datasets import make_processed_adata
from support.spies import CallRecorder

pytestmark = [
    pytest.mark.usefixtures("one_numeric_thread"),
    # scanpy's notice about its future default Leiden back end, which the full-data path keeps
    pytest.mark.filterwarnings("ignore:The `igraph` implementation of leiden:FutureWarning"),
]

GRAPH = ["neighbor_graph_distance", "neighbor_graph_connectivity"]


@pytest.fixture(scope="module")
def _bare():
    adata = make_processed_adata(n_cells=150, n_genes=80, seed=1, results=False)
    del adata.obsm["X_pca"], adata.obsm["X_umap"]
    return adata


@pytest.fixture
def bare(_bare):
    """A matrix without any entry of the expression namespace."""
    return _bare.copy()


@pytest.fixture(scope="module")
def _computed(_bare):
    adata = _bare.copy()
    pk.plot_umap(adata, items_to_plot=["sample"], show=False)
    return adata


@pytest.fixture
def computed(_computed):
    """A matrix after a first default call: components, graph, embedding, clusters."""
    return _computed.copy()


@pytest.fixture
def calls(monkeypatch):
    recorder = CallRecorder(monkeypatch)
    for owner, name in [(sc.pp, "highly_variable_genes"), (sc.tl, "pca"), (sc.pp, "neighbors"),
                        (sc.tl, "umap"), (sc.tl, "tsne"), (sc.tl, "leiden"), (sc.pl, "embedding")]:
        recorder.wrap(owner, name)
    return recorder


def run(adata, **kwargs):
    kwargs.setdefault("items_to_plot", ["sample"])
    return pk.plot_umap(adata, show=False, **kwargs)


def dense(matrix):
    return matrix.toarray() if sp.issparse(matrix) else np.asarray(matrix)


def snapshot(adata):
    return {"obsm": sorted(adata.obsm), "obsp": sorted(adata.obsp), "uns": sorted(adata.uns),
            "obs": adata.obs.copy(), "X": dense(adata.X).copy()}


def assert_unchanged(adata, before):
    after = snapshot(adata)
    assert {k: after[k] for k in ("obsm", "obsp", "uns")} == {k: before[k] for k in ("obsm", "obsp", "uns")}
    pd.testing.assert_frame_equal(after["obs"], before["obs"])
    np.testing.assert_array_equal(after["X"], before["X"])


def drawn(calls):
    """The working copy that the scatter plot received."""
    (call,) = calls.of("embedding")
    return call.args[0]


# ----------------------------------------------------------------- full-data path

def test_first_call_caches_everything_and_a_second_call_computes_nothing(bare, calls):
    raw = dense(bare.X).copy()
    result = run(bare)
    assert calls.labels() == ["highly_variable_genes", "pca", "pca", "neighbors", "umap", "leiden", "embedding"]
    first_pca, second_pca = calls.of("pca")
    assert first_pca.kwargs == {"n_comps": 15, "mask_var": "variable_genes"}
    assert second_pca.kwargs["n_comps"] == 15  # the highly variable genes after the failed attempt
    assert calls.of("neighbors")[0].kwargs == {"n_neighbors": 11, "n_pcs": 15, "use_rep": "X_pca",
                                                "key_added": "neighbors_info"}
    assert calls.of("leiden")[0].args[0] is bare
    assert calls.of("leiden")[0].kwargs == {"resolution": 1.0, "key_added": "cluster",
                                             "neighbors_key": "neighbors_info"}

    assert bare.obsm["X_pca"].shape == (150, 15) and bare.obsm["X_umap"].shape == (150, 2)
    assert sorted(bare.obsp) == sorted(GRAPH)  # only under their final names
    entry = bare.uns["neighbors_info"]
    assert (entry["distances_key"], entry["connectivities_key"]) == tuple(GRAPH)
    assert bare.obs["cluster"].nunique() > 1
    # the caller's expression stays raw: normalising happened on the working copy
    assert "log1p" not in bare.uns
    np.testing.assert_array_equal(dense(bare.X), raw)
    assert result["used_params"] == {"n_pcs": 15, "n_neighbors": 11, "clustering_res": 1.0}
    assert result["subset"] is None and result["cached_full_to_parent"] is True

    coords, clusters = bare.obsm["X_umap"].copy(), bare.obs["cluster"].copy()
    calls.clear()
    run(bare)
    assert calls.labels() == ["embedding"]
    np.testing.assert_array_equal(bare.obsm["X_umap"], coords)
    pd.testing.assert_series_equal(bare.obs["cluster"], clusters)


def test_stored_components_are_used_whatever_their_number(bare, calls):
    components = np.random.default_rng(0).normal(size=(bare.n_obs, 50)).astype(np.float32)
    bare.obsm["X_pca"] = components
    run(bare, embed_cfg=pk.UMAPEmbedConfig(n_pcs=15))
    assert not calls.of("pca") and not calls.of("highly_variable_genes")
    assert calls.of("neighbors")[0].kwargs["n_pcs"] == 50
    np.testing.assert_array_equal(bare.obsm["X_pca"], components)


def test_present_components_are_found_in_a_var_mask_first(bare, calls):
    bare.var["variable_genes"] = np.arange(bare.n_vars) % 2 == 0
    run(bare)
    (pca,) = calls.of("pca")
    assert pca.kwargs["mask_var"] == "variable_genes"


@pytest.mark.parametrize("force", [False, True], ids=["embedding-missing", "forced"])
def test_stored_graph_is_reused(computed, calls, force):
    graph = {key: computed.obsp[key].copy() for key in GRAPH}
    computed.obsm["X_umap"] = np.zeros((computed.n_obs, 2), dtype=np.float32)
    if not force:
        del computed.obsm["X_umap"]
    computed.obs["cluster"] = pd.Categorical(["c0"] * computed.n_obs)
    run(computed, force_recompute_full=force, embed_cfg=pk.UMAPEmbedConfig(n_pcs=5, n_neighbors=30))
    assert calls.labels() == ["umap", "embedding"]  # no components, graph or clusters
    (umap,) = calls.of("umap")
    np.testing.assert_array_equal(computed.obsm["X_umap"], umap.result.obsm["X_umap"])
    assert np.abs(computed.obsm["X_umap"]).sum() > 0
    for key in GRAPH:
        assert (computed.obsp[key] != graph[key]).nnz == 0
    assert set(computed.obs["cluster"]) == {"c0"}  # the cluster column is written once


def test_graph_with_a_missing_matrix_is_recomputed_and_overwritten(computed, calls):
    del computed.obsp["neighbor_graph_distance"]
    computed.obsp["neighbor_graph_connectivity"] = sp.csr_matrix((computed.n_obs, computed.n_obs))
    del computed.obsm["X_umap"]
    run(computed)
    assert calls.labels() == ["neighbors", "umap", "embedding"]
    assert computed.obsp["neighbor_graph_connectivity"].nnz > 0
    assert computed.obsp["neighbor_graph_distance"].nnz > 0


def test_graph_written_by_someone_else_serves_as_it_is(computed, calls):
    entry = computed.uns["neighbors_info"]
    computed.obsp["their_dist"] = computed.obsp.pop("neighbor_graph_distance")
    computed.obsp["their_conn"] = computed.obsp.pop("neighbor_graph_connectivity")
    entry["distances_key"], entry["connectivities_key"] = "their_dist", "their_conn"
    del computed.obsm["X_umap"]
    del computed.obs["cluster"]
    run(computed)
    assert calls.labels() == ["umap", "leiden", "embedding"]
    assert sorted(computed.obsp) == ["their_conn", "their_dist"] and "cluster" in computed.obs


def test_without_caching_the_callers_matrix_is_unchanged(bare, calls):
    before = snapshot(bare)
    result = run(bare, cache_full_to_parent=False)
    assert_unchanged(bare, before)
    copy = drawn(calls)
    assert copy.obsm["X_umap"].shape == (150, 2) and copy.obs["cluster"].nunique() > 1
    assert calls.of("leiden")[0].args[0] is not bare
    assert result["cached_full_to_parent"] is False


def test_without_caching_a_reused_embedding_still_gets_its_cluster_column(computed, calls):
    del computed.obs["cluster"]
    run(computed, cache_full_to_parent=0)
    assert calls.labels() == ["leiden", "embedding"]
    assert calls.of("leiden")[0].args[0] is computed and "cluster" in computed.obs


@pytest.mark.parametrize("cache", [True, False], ids=["cached", "not-cached"])
def test_embedding_stored_without_its_graph_still_gets_clusters(bare, calls, cache):
    # The pipeline's usual layout: a stored UMAP, no graph, no cluster column.
    coords = np.random.default_rng(1).normal(size=(bare.n_obs, 2)).astype(np.float32)
    bare.obsm["X_umap"] = coords
    run(bare, cache_full_to_parent=cache)
    assert not calls.of("umap")
    np.testing.assert_array_equal(bare.obsm["X_umap"], coords)
    assert bare.obs["cluster"].nunique() > 1
    assert drawn(calls).obs["cluster"].equals(bare.obs["cluster"])
    if cache:
        assert sorted(bare.obsp) == sorted(GRAPH) and "X_pca" in bare.obsm
    else:
        assert not list(bare.obsp) and "neighbors_info" not in bare.uns and "X_pca" not in bare.obsm


def test_tsne_after_umap_reuses_components_and_graph(computed, calls):
    umap = computed.obsm["X_umap"].copy()
    result = run(computed, embed_cfg=pk.UMAPEmbedConfig(use_coord="tsne"))
    assert calls.labels() == ["tsne", "embedding"]
    assert calls.of("tsne")[0].kwargs == {"use_rep": "X_pca", "copy": True}
    assert computed.obsm["X_tsne"].shape == (150, 2) and result["embed_key"] == "X_tsne"
    np.testing.assert_array_equal(computed.obsm["X_umap"], umap)
    assert calls.of("embedding")[0].kwargs["basis"] == "X_tsne"


def test_other_coordinate_text_computes_umap_under_its_own_key(computed, calls):
    result = run(computed, embed_cfg=pk.UMAPEmbedConfig(use_coord="draw"))
    assert calls.labels() == ["umap", "embedding"] and result["embed_key"] == "X_draw"
    assert computed.obsm["X_draw"].shape == (150, 2)


def test_coordinate_kind_must_be_text(bare):
    with pytest.raises(TypeError, match=r"Argument 'use_coord' has incorrect type \(expected str, got NoneType\)"):
        run(bare, embed_cfg=pk.UMAPEmbedConfig(use_coord=None))


def test_failure_keeps_what_was_already_cached(bare, monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("layout failed")

    monkeypatch.setattr(sc.tl, "umap", broken)
    with pytest.raises(RuntimeError, match="layout failed"):
        run(bare)
    assert "X_pca" in bare.obsm and sorted(bare.obsp) == sorted(GRAPH) and "X_umap" not in bare.obsm


# ----------------------------------------------------------------- copy-number namespace

def test_copy_number_namespace(bare, calls):
    del bare.obs["cnv_cluster"]
    before_pca = bare.obsm["X_cnv_pca"].copy()
    result = run(bare, embed_cfg=pk.UMAPEmbedConfig(cnv=True))
    assert calls.labels() == ["neighbors", "umap", "leiden", "embedding"]  # stored components only
    assert calls.of("neighbors")[0].kwargs == {"n_neighbors": 11, "n_pcs": 10, "use_rep": "X_cnv_pca",
                                                "key_added": "cnv_neighbors_info"}
    assert calls.of("leiden")[0].kwargs["resolution"] == 4.0
    assert sorted(bare.obsp) == ["cnv_neighbor_graph_connectivity", "cnv_neighbor_graph_distance"]
    assert bare.obsm["X_cnv_umap"].shape == (150, 2) and "cnv_cluster" in bare.obs
    assert "X_pca" not in bare.obsm and "cluster" not in bare.obs
    np.testing.assert_array_equal(bare.obsm["X_cnv_pca"], before_pca)
    assert (result["cnv"], result["pca_key"], result["embed_key"], result["neighbors_key"]) == (
        True, "X_cnv_pca", "X_cnv_umap", "cnv_neighbors_info")
    assert result["used_params"]["clustering_res"] == 4.0


def test_copy_number_cluster_column_of_the_pipeline_is_kept(bare, calls):
    clusters = bare.obs["cnv_cluster"].copy()
    run(bare, embed_cfg=pk.UMAPEmbedConfig(cnv=True, clustering_res=0.5))
    assert not calls.of("leiden")
    pd.testing.assert_series_equal(bare.obs["cnv_cluster"], clusters)


@pytest.mark.parametrize("targets", [None, {"obs_col": "celltype_major", "value": "T cell"}],
                         ids=["full-data", "subset"])
def test_copy_number_namespace_needs_stored_components(bare, calls, targets):
    del bare.obsm["X_cnv_pca"]
    before = snapshot(bare)
    with pytest.raises(KeyError, match=r"X_cnv_pca"):
        run(bare, targets=targets, embed_cfg=pk.UMAPEmbedConfig(cnv=True))
    assert not calls.calls
    assert_unchanged(bare, before)


# ----------------------------------------------------------------- subset path

@pytest.mark.parametrize("mode", ["off", "safe", "aggressive"])
def test_subset_is_computed_afresh_and_never_cached(computed, calls, mode):
    computed.obs["cluster"] = pd.Categorical(["c0"] * computed.n_obs)
    before = snapshot(computed)
    targets = {"obs_col": "celltype_major", "value": "T cell"}
    n_selected = int((computed.obs["celltype_major"] == "T cell").sum())
    n_pcs, n_neighbors = pk._auto_tune_subset_params(n_selected, n_pcs=15, n_neighbors=11, mode=mode)

    result = run(computed, targets=targets, auto_tune_subset=mode)
    assert_unchanged(computed, before)
    assert calls.labels() == ["highly_variable_genes", "pca", "pca", "neighbors", "umap", "leiden", "embedding"]
    assert calls.of("pca")[-1].kwargs["n_comps"] == n_pcs
    assert calls.of("neighbors")[0].kwargs["n_neighbors"] == n_neighbors
    leiden = calls.of("leiden")[0]
    assert leiden.args[0] is not computed
    assert leiden.kwargs == {"resolution": 1.0, "key_added": "cluster", "neighbors_key": "neighbors_info",
                             "flavor": "igraph", "n_iterations": 2}
    copy = drawn(calls)
    assert copy.n_obs == n_selected and set(copy.obs["celltype_major"]) == {"T cell"}
    assert "c0" not in set(copy.obs["cluster"])  # the inherited column is replaced
    assert copy.obsm["X_pca"].shape[1] == n_pcs
    assert result["subset"] == targets and result["subset"] is not targets
    assert result["used_params"] == {"n_pcs": n_pcs, "n_neighbors": n_neighbors, "clustering_res": 1.0}
    assert result["cached_full_to_parent"] is False and result["auto_tune_subset"] == mode


def test_subset_selector_echo_keeps_the_callers_values(computed):
    computed.obs["batch"] = np.where(np.arange(computed.n_obs) % 2 == 0, 1, 2)
    result = run(computed, targets={"obs_col": "batch", "value": 1, "note": "x"})
    assert result["subset"] == {"obs_col": "batch", "value": 1}


@pytest.mark.parametrize("targets", [
    pytest.param({"obs_col": "sample", "value": "S99"}, id="value-no-cell-has"),
    pytest.param({"obs_col": "nope", "value": "S1"}, id="missing-column"),
    pytest.param({"obs_col": "sample"}, id="no-value"),
    pytest.param(["sample", "S1"], id="list"),
])
def test_unusable_selector_returns_the_message(bare, calls, targets):
    before = snapshot(bare)
    result = run(bare, targets=targets)
    assert result == f"❌ERROR: targets {targets} seems not properly defined."
    assert not calls.calls
    assert_unchanged(bare, before)


# ----------------------------------------------------------------- rare populations

# scanpy's note that a few cells have fewer gene dispersions than n_top_genes asks for
HVG_NOTE = "ignore:`n_top_genes`.*number of normalized dispersions:UserWarning"


def pick_first(adata, n):
    """A selector for the first `n` cells."""
    adata.obs["pick"] = np.where(np.arange(adata.n_obs) < n, "yes", "no")
    return {"obs_col": "pick", "value": "yes"}


@pytest.mark.parametrize("n_cells, mode, used", [
    pytest.param(13, "off", (12, 11), id="components-below-the-cell-count"),
    pytest.param(10, "off", (9, 6), id="neighbours-beyond-the-cell-count"),
    pytest.param(10, "aggressive", (9, 5), id="tuned-counts-capped-too"),
    pytest.param(40, "safe", (10, 6), id="enough-cells-unchanged"),
])
@pytest.mark.filterwarnings(HVG_NOTE)
def test_small_subset_uses_what_its_cells_allow(bare, calls, n_cells, mode, used):
    targets = pick_first(bare, n_cells)
    result = run(bare, targets=targets, auto_tune_subset=mode)
    n_pcs, n_neighbors = used
    assert result["used_params"] == {"n_pcs": n_pcs, "n_neighbors": n_neighbors, "clustering_res": 1.0}
    assert calls.of("pca")[-1].kwargs["n_comps"] == n_pcs
    assert calls.of("neighbors")[0].kwargs["n_neighbors"] == n_neighbors
    assert drawn(calls).obsm["X_umap"].shape == (n_cells, 2)


@pytest.fixture(scope="module")
def _pbmc():
    from support.datasets import processed_from_pbmc

    return processed_from_pbmc()


@pytest.mark.parametrize("use_coord", ["umap", "tsne"])
@pytest.mark.filterwarnings(HVG_NOTE)
def test_rare_population_of_real_cells_is_embedded(_pbmc, calls, use_coord):
    pbmc = _pbmc.copy()
    before = snapshot(pbmc)
    targets = {"obs_col": "celltype_minor", "value": "CD34+"}  # 13 progenitor cells
    result = run(pbmc, targets=targets, embed_cfg=pk.UMAPEmbedConfig(use_coord=use_coord))
    assert result["used_params"] == {"n_pcs": 12, "n_neighbors": 11, "clustering_res": 1.0}
    copy = drawn(calls)
    assert copy.n_obs == 13 and copy.obsm[f"X_{use_coord}"].shape == (13, 2)
    assert np.isfinite(copy.obsm[f"X_{use_coord}"]).all()
    # points no larger than scanpy draws them for 120 cells, not 120000 / 13
    assert calls.of("embedding")[0].kwargs["size"] == 1000.0
    assert_unchanged(pbmc, before)


def test_too_few_cells_for_an_embedding_is_an_error_result(_pbmc, calls):
    pbmc = _pbmc.copy()
    before = snapshot(pbmc)
    targets = {"obs_col": "celltype_minor", "value": "CD4+ CD45RA+ CD25- Naive T"}  # 8 cells
    result = run(pbmc, targets=targets)
    assert result == {"error": True,
                      "error_message": f"Only 8 cells match targets {targets}: an embedding of a cell subset "
                                       "needs at least 10 cells."}
    assert not calls.calls
    assert_unchanged(pbmc, before)


# ----------------------------------------------------------------- configuration objects

@pytest.mark.parametrize("embed_cfg", [None, {}, pk.UMAPEmbedConfig()], ids=["none", "empty-dict", "defaults"])
def test_missing_configuration_means_the_class_defaults(bare, calls, embed_cfg):
    result = run(bare, embed_cfg=embed_cfg, plot_cfg=None if embed_cfg is None else {})
    assert result["used_params"] == {"n_pcs": 15, "n_neighbors": 11, "clustering_res": 1.0}
    assert (result["embed_key"], result["pca_key"], result["cnv"]) == ("X_umap", "X_pca", False)
    assert calls.labels() == ["highly_variable_genes", "pca", "pca", "neighbors", "umap", "leiden", "embedding"]
    assert calls.of("embedding")[0].kwargs["ncols"] == 3
