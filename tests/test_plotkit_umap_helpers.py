"""The embedding tool's helpers: key namespaces, the working copy, colour-limit casting,
subset parameter tuning, colour items, the log-normalised state and abbreviations."""

from __future__ import annotations

import inspect

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import tulvek.plotkit as pk
from support.datasets import make_processed_adata

EXPRESSION_KEYS = ["X_pca", "X_umap", "neighbors_info", "neighbor_graph_distance",
                   "neighbor_graph_connectivity", "cluster"]
CNV_TSNE_KEYS = ["X_cnv_pca", "X_cnv_tsne", "cnv_neighbors_info", "cnv_neighbor_graph_distance",
                 "cnv_neighbor_graph_connectivity", "cnv_cluster"]
KEY_NAMES = ["pca_key", "embed_key", "neighbors_key", "distances_key", "connectivities_key",
             "cluster_key"]


@pytest.fixture(scope="module")
def small():
    return make_processed_adata(n_cells=80, n_genes=120, seed=3)


# ----------------------------------------------------------------- signatures

@pytest.mark.parametrize("name, signature", [
    pytest.param("_keys_for", "(cnv: 'bool', use_coord: 'str') -> 'Dict[str, str]'", id="keys"),
    pytest.param("_ensure_log1p_state", "(adata) -> 'None'", id="log1p"),
    pytest.param("_auto_tune_subset_params",
                 "(n_obs: 'int', *, n_pcs: 'int', n_neighbors: 'int', "
                 "mode: \"Literal['off', 'safe', 'aggressive']\" = 'safe') -> 'Tuple[int, int]'", id="tune"),
    pytest.param("_subset_adata_umap", "(adata_t, targets: 'Optional[Dict[str, Any]]') -> 'Optional[Any]'",
                 id="subset"),
    pytest.param("_abbrev_celltypes_inplace", "(adata, full_name: 'bool') -> 'None'", id="abbrev"),
    pytest.param("_final_items_to_plot", "(adata, items_to_plot: 'Sequence[str]') -> 'List[str]'", id="items"),
    pytest.param("_maybe_cast_numeric_str", "(x)", id="cast"),
])
def test_helper_signatures(name, signature):
    function = getattr(pk, name)
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "tulvek.plotkit" and function.__doc__.strip()


# ----------------------------------------------------------------- key namespaces

@pytest.mark.parametrize("cnv, use_coord, expected", [
    pytest.param(False, "umap", EXPRESSION_KEYS, id="expression-umap"),
    pytest.param(True, "tsne", CNV_TSNE_KEYS, id="cnv-tsne"),
    pytest.param(1, "umap", ["X_cnv_pca", "X_cnv_umap"] + CNV_TSNE_KEYS[2:], id="truth-value"),
    pytest.param(None, "draw", ["X_pca", "X_draw"] + EXPRESSION_KEYS[2:], id="any-coordinate-text"),
])
def test_keys_for_namespaces(cnv, use_coord, expected):
    keys = pk._keys_for(cnv, use_coord)
    assert list(keys) == KEY_NAMES and list(keys.values()) == expected
    assert pk._keys_for(cnv, use_coord) is not keys  # a new dict per call


@pytest.mark.parametrize("use_coord, got", [pytest.param(None, "NoneType", id="none"),
                                             pytest.param(2, "int", id="int")])
def test_keys_for_needs_text_coordinates(use_coord, got):
    with pytest.raises(TypeError) as caught:
        pk._keys_for(False, use_coord)
    assert str(caught.value) == f"Argument 'use_coord' has incorrect type (expected str, got {got})"


# ----------------------------------------------------------------- colour limits

class Text(str):
    pass


@pytest.mark.parametrize("value, expected", [
    pytest.param(" 1.5 ", 1.5, id="blanks-around-number"),
    pytest.param("1e3", 1000.0, id="exponent"),
    pytest.param("-inf", float("-inf"), id="infinity"),
    pytest.param("p99", "p99", id="percentile"),
    pytest.param("  p99 ", "p99", id="percentile-stripped"),
    pytest.param("", "", id="empty"),
    pytest.param(Text(" 2 "), 2.0, id="text-subclass"),
    pytest.param(Text(" p1 "), "p1", id="text-subclass-not-number"),
])
def test_maybe_cast_numeric_str_texts(value, expected):
    result = pk._maybe_cast_numeric_str(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [None, 0, 2.5, [1, 2], b"1.5"],
                         ids=["none", "int", "float", "list", "bytes"])
def test_maybe_cast_numeric_str_passes_other_values_unchanged(value):
    assert pk._maybe_cast_numeric_str(value) is value


# ----------------------------------------------------------------- subset tuning

TUNING = [  # n_obs, safe, aggressive
    (0, (10, 6), (12, 5)), (42, (10, 6), (12, 5)), (43, (10, 7), (12, 5)),
    (47, (10, 7), (12, 5)), (100, (10, 10), (12, 8)), (200, (10, 14), (12, 11)),
    (307, (10, 18), (12, 14)), (329, (10, 18), (12, 15)), (500, (10, 18), (12, 15)),
    (660, (11, 18), (12, 15)), (1000, (16, 18), (12, 15)), (1040, (17, 18), (13, 15)),
    (2100, (35, 18), (26, 15)), (2400, (35, 18), (30, 15)), (10**6, (35, 18), (30, 15)),
]


@pytest.mark.parametrize("n_obs, safe, aggressive", [pytest.param(*row, id=str(row[0])) for row in TUNING])
def test_auto_tune_table(n_obs, safe, aggressive):
    # the configured counts have no influence outside "off"
    assert pk._auto_tune_subset_params(n_obs, n_pcs=99, n_neighbors=1, mode="safe") == safe
    result = pk._auto_tune_subset_params(n_obs, n_pcs=3, n_neighbors=77, mode="aggressive")
    assert result == aggressive and type(result) is tuple and all(type(v) is int for v in result)


@pytest.mark.parametrize("mode", ["Safe", "OFF", "", None, "aggressive", 0],
                         ids=["capital-safe", "capital-off", "empty", "none", "aggressive", "number"])
def test_auto_tune_other_modes_are_aggressive(mode):
    assert pk._auto_tune_subset_params(1000, n_pcs=15, n_neighbors=11, mode=mode) == (12, 15)


def test_auto_tune_off_keeps_the_configured_pair():
    assert pk._auto_tune_subset_params(20, n_pcs=15, n_neighbors=11, mode="off") == (15, 11)
    assert pk._auto_tune_subset_params(20.9, n_pcs=15.7, n_neighbors=-3.2, mode="off") == (15, -3)
    assert pk._auto_tune_subset_params(500, n_pcs=15, n_neighbors=11) == (10, 18)  # default "safe"


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: pk._auto_tune_subset_params(500), "needs keyword-only argument n_pcs", id="no-pcs"),
    pytest.param(lambda: pk._auto_tune_subset_params(500, n_pcs=15),
                 "needs keyword-only argument n_neighbors", id="no-neighbours"),
    pytest.param(lambda: pk._auto_tune_subset_params("500", n_pcs=15, n_neighbors=11),
                 r"Argument 'n_obs' has incorrect type \(expected int, got str\)", id="text-count"),
    pytest.param(lambda: pk._auto_tune_subset_params(500, n_pcs=None, n_neighbors=11),
                 r"Argument 'n_pcs' has incorrect type \(expected int, got NoneType\)", id="none-pcs"),
    pytest.param(lambda: pk._auto_tune_subset_params(500, 15, n_neighbors=11),
                 r"takes exactly 1 positional argument \(2 given\)", id="positional-pcs"),
])
def test_auto_tune_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_auto_tune_refuses_a_negative_count():
    with pytest.raises(ValueError, match="n_obs"):
        pk._auto_tune_subset_params(-4, n_pcs=15, n_neighbors=11, mode="safe")


# ----------------------------------------------------------------- working copy

def test_no_selector_gives_an_independent_full_copy(small):
    copy = pk._subset_adata_umap(small, None)
    assert copy is not small and copy.shape == small.shape
    assert set(copy.obsm) == set(small.obsm) and set(copy.uns) == set(small.uns)
    copy.obs["added"] = 1
    copy.obsm["X_added"] = np.zeros((copy.n_obs, 2))
    copy.X.data[:] = 12345.0
    assert "added" not in small.obs and "X_added" not in small.obsm
    assert not (small.X.data == 12345.0).any()


def test_selector_keeps_exactly_the_matching_cells(small):
    value = str(small.obs["sample"].iloc[0])
    copy = pk._subset_adata_umap(small, {"obs_col": "sample", "value": value, "extra": 1})
    expected = small.obs_names[small.obs["sample"] == value]
    assert list(copy.obs_names) == list(expected) and copy.n_vars == small.n_vars
    assert (copy.obs["sample"] == value).all()


class Selector(dict):
    pass


@pytest.mark.parametrize("targets", [
    pytest.param({}, id="empty-dict"),
    pytest.param({"obs_col": "sample"}, id="no-value"),
    pytest.param({"value": "S1"}, id="no-column"),
    pytest.param(pk.ObsFilter(obs_col="sample", value="S1"), id="obs-filter-object"),
    pytest.param(["sample", "S1"], id="list"),
    pytest.param({"obs_col": "sample", "value": "S99"}, id="value-no-cell-has"),
    pytest.param({"obs_col": "no_such_column", "value": "S1"}, id="missing-column"),
])
def test_unusable_selector_gives_none(small, targets):
    assert pk._subset_adata_umap(small, targets) is None


def test_selector_value_is_compared_without_conversion():
    adata = make_processed_adata(n_cells=40, n_genes=110, seed=4, results=False)
    adata.obs["batch"] = np.where(np.arange(adata.n_obs) < 10, 3, 4)
    adata.obs["5"] = np.where(np.arange(adata.n_obs) < 7, "yes", "no")
    assert pk._subset_adata_umap(adata, {"obs_col": "batch", "value": "3"}) is None
    assert pk._subset_adata_umap(adata, {"obs_col": "batch", "value": 3}).n_obs == 10
    # a non-text column name is looked up by its text form
    assert pk._subset_adata_umap(adata, Selector(obs_col=5, value="yes")).n_obs == 7


def test_unused_category_selects_nothing():
    adata = make_processed_adata(n_cells=40, n_genes=110, seed=4, results=False)
    adata.obs["sample"] = adata.obs["sample"].cat.add_categories(["S_empty"])
    assert pk._subset_adata_umap(adata, {"obs_col": "sample", "value": "S_empty"}) is None


# ----------------------------------------------------------------- log-normalised state

def _dense(matrix):
    return matrix.toarray() if sp.issparse(matrix) else np.asarray(matrix)


def test_ensure_log1p_normalises_once(adata_any):
    raw = _dense(adata_any.X).copy()
    assert pk._ensure_log1p_state(adata_any) is None
    logged = _dense(adata_any.X)
    assert "log1p" in adata_any.uns
    np.testing.assert_allclose(np.expm1(logged).sum(axis=1), 1e4, rtol=1e-3)
    np.testing.assert_allclose(logged, np.log1p(raw / raw.sum(axis=1, keepdims=True) * 1e4), rtol=1e-4)
    pk._ensure_log1p_state(adata_any)
    np.testing.assert_array_equal(_dense(adata_any.X), logged)


def test_marker_alone_decides(adata):
    raw = _dense(adata.X).copy()
    adata.uns["log1p"] = {"base": None}
    pk._ensure_log1p_state(adata)
    np.testing.assert_array_equal(_dense(adata.X), raw)  # a raw matrix with the marker stays raw


# ----------------------------------------------------------------- colour items

def test_items_genes_first_then_columns_unknown_dropped(adata):
    raw = _dense(adata.X).copy()
    items = ("CD3D", "sample", "MS4A1", "neither", "condition")
    result = pk._final_items_to_plot(adata, items)
    assert result == ["CD3D", "MS4A1", "sample", "condition"] and type(result) is list
    assert "log1p" in adata.uns and not np.allclose(_dense(adata.X), raw)


def test_items_without_genes_leave_expression_untouched(adata):
    raw = _dense(adata.X).copy()
    assert pk._final_items_to_plot(adata, ["sample", "sample", "nope"]) == ["sample", "sample"]
    assert pk._final_items_to_plot(adata, []) == []
    assert "log1p" not in adata.uns
    np.testing.assert_array_equal(_dense(adata.X), raw)


def test_column_named_like_a_gene_counts_as_column(adata):
    raw = _dense(adata.X).copy()
    adata.obs["CD3D"] = "label"
    assert pk._final_items_to_plot(adata, ["CD3D"]) == ["CD3D"]
    np.testing.assert_array_equal(_dense(adata.X), raw)


def test_gene_with_marker_present_does_not_transform_again(adata):
    pk._ensure_log1p_state(adata)
    logged = _dense(adata.X).copy()
    pk._final_items_to_plot(adata, ["CD3D"])
    np.testing.assert_array_equal(_dense(adata.X), logged)


def test_boolean_column_becomes_text(adata):
    assert adata.obs["tumor_origin_ind"].dtype == bool
    result = pk._final_items_to_plot(adata, ["tumor_origin_ind", "tumor_origin_ind"])
    assert result == ["tumor_origin_ind", "tumor_origin_ind"]
    assert set(adata.obs["tumor_origin_ind"]) == {"True", "False"}


def test_single_text_is_one_item(adata):
    assert pk._final_items_to_plot(adata, "CD3D") == ["CD3D"]


def test_unhashable_item_is_refused(adata):
    with pytest.raises(TypeError):
        pk._final_items_to_plot(adata, [["sample"]])


# ----------------------------------------------------------------- abbreviations

def test_full_name_keeps_columns_as_they_are(adata):
    before = adata.obs[["celltype_major", "celltype_minor", "celltype_subset"]].copy()
    assert pk._abbrev_celltypes_inplace(adata, full_name=True) is None
    pd.testing.assert_frame_equal(adata.obs[before.columns], before)
    assert isinstance(adata.obs["celltype_major"].dtype, pd.CategoricalDtype)


def test_abbreviation_replaces_whole_values_and_makes_text(adata):
    adata.obs["celltype_minor"] = adata.obs["celltype_minor"].astype(str)
    adata.obs.loc[adata.obs_names[:2], "celltype_minor"] = ["Epithelial cell like", "T cell"]
    del adata.obs["celltype_subset"]
    ploidy = adata.obs["ploidy_dec"].copy()
    pk._abbrev_celltypes_inplace(adata, False)
    major = adata.obs["celltype_major"]
    assert not isinstance(major.dtype, pd.CategoricalDtype)
    assert set(major) == {"T cell", "B cell", "Myeloid", "Epi", "Fib"}
    minor = adata.obs["celltype_minor"]
    assert list(minor.iloc[:2]) == ["Epithelial cell like", "T cell"]
    assert {"Epi (Aneup)", "Epi (Dip)", "Mac"} <= set(minor)
    assert "CD4+ T cell" in set(minor)  # a name outside the table stays in full
    pd.testing.assert_series_equal(adata.obs["ploidy_dec"], ploidy)


def test_abbreviation_table_is_fetched_on_every_call(adata, monkeypatch):
    calls = []

    def table():
        calls.append(1)
        return {"B cell": "Bc"}

    monkeypatch.setattr(pk, "get_abbreviations_uni", table)
    bare = adata[:, :0].copy()
    bare.obs = bare.obs[["sample"]]
    pk._abbrev_celltypes_inplace(bare, False)
    pk._abbrev_celltypes_inplace(adata, False)
    assert len(calls) == 2 and "Bc" in set(adata.obs["celltype_major"])
