"""Sample maps, population tables and per-group detection fractions."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import anndata as ad
import tulvek.datakit as dk

# ----------------------------------------------------------------- sample maps


def test_sample_to_group_dict_sorted_first_occurrence():
    samples = pd.Series(["S2", "S1", "S2", "S10"], dtype="category")
    conditions = ["Tumor", "Normal", "Other", "Normal"]
    with pytest.warns(UserWarning, match=r"more than one condition: 'S2' \(Tumor, Other\);"):
        result = dk.get_sample_to_group_dict(samples, conditions)
    assert list(result.items()) == [("S1", "Normal"), ("S10", "Normal"), ("S2", "Tumor")]
    with pytest.warns(UserWarning, match="'S2'"):
        assert dk.get_sample_to_group_map(samples, conditions) == result


@pytest.mark.parametrize("conditions, expected", [
    pytest.param([np.nan, "Normal", "Tumor", None], {"S1": "Normal", "S2": "Tumor"}, id="first-cell-nan"),
    pytest.param(pd.Series([None, None, "Tumor", "Tumor"], dtype="category"), {"S1": None, "S2": "Tumor"},
                 id="all-missing-categorical"),
])
def test_sample_takes_its_first_present_condition(conditions, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = dk.get_sample_to_group_dict(["S1", "S1", "S2", "S2"], conditions)
    assert list(result) == ["S1", "S2"]
    for sample, condition in expected.items():  # None: missing in every cell
        assert pd.isna(result[sample]) if condition is None else result[sample] == condition


def test_sample_to_group_map_of_the_processed_layout(adata):
    assert dk.get_sample_to_group_map(adata.obs["sample"], adata.obs["condition"]) == \
        adata.uns["lut_sample_to_cond"]


@pytest.mark.parametrize("samples, conditions, error", [
    pytest.param(["a", "b"], ["x"], ValueError, id="length-mismatch"),
    pytest.param(["a", 1], ["x", "y"], TypeError, id="unorderable-samples"),
])
def test_sample_to_group_dict_errors(samples, conditions, error):
    with pytest.raises(error):
        dk.get_sample_to_group_dict(samples, conditions)


# ----------------------------------------------------------------- population

PIDS = ["S2", "S2", "S2", "S1", "S1"]
CTS = ["T", "B", "T", "T", "T"]


def test_population_counts_and_percentages():
    counts, percent = dk.get_population(PIDS, CTS)
    expected = pd.DataFrame([[0, 2], [1, 2]], index=["S1", "S2"], columns=["B", "T"])
    pd.testing.assert_frame_equal(counts, expected, check_dtype=False, check_index_type=False,
                                  check_column_type=False)
    assert counts.dtypes.map(pd.api.types.is_integer_dtype).all()
    np.testing.assert_allclose(percent.to_numpy(), [[0.0, 100.0], [100 / 3, 200 / 3]])
    assert percent.dtypes.eq("float64").all()
    assert counts.index.name is None and counts.columns.name is None
    assert list(percent.index) == ["S1", "S2"] and list(percent.columns) == ["B", "T"]


def test_population_matches_a_crosstab(adata):
    counts, percent = dk.get_population(adata.obs["sample"], adata.obs["celltype_minor"])
    obs = adata.obs.astype(str)
    expected = pd.crosstab(obs["sample"], obs["celltype_minor"])
    np.testing.assert_array_equal(counts.to_numpy(), expected.to_numpy())
    assert list(counts.index) == list(expected.index)
    assert list(counts.columns) == list(expected.columns)
    np.testing.assert_allclose(percent.sum(axis=1), 100.0)


def test_population_sorts_numbers_by_value():
    counts, _ = dk.get_population(np.array([10, 2, 10]), ["x", "x", "y"])
    assert list(counts.index) == [2, 10]
    assert counts.loc[10].tolist() == [1, 1]


def test_population_of_one_sample_and_of_no_cells():
    _, percent = dk.get_population(["only"], ["T"])
    assert percent.loc["only"].sum() == 100.0
    counts, percent = dk.get_population([], [])
    assert counts.empty and percent.empty


@pytest.mark.parametrize("sort_by, order", [
    pytest.param([], ["S1", "S2", "S3"], id="empty-list"),
    pytest.param("", ["S1", "S2", "S3"], id="empty-text"),
    pytest.param("B", ["S2", "S3", "S1"], id="one-type"),
    pytest.param(["T", "B"], ["S1", "S3", "S2"], id="two-types"),
])
def test_population_sort_by_orders_percentages_only(sort_by, order):
    pids = ["S1", "S1", "S2", "S2", "S2", "S3", "S3"]
    cts = ["B", "B", "B", "T", "T", "B", "T"]
    counts, percent = dk.get_population(pids, cts, sort_by)
    assert list(percent.index) == order
    assert list(counts.index) == ["S1", "S2", "S3"]


@pytest.mark.parametrize("pids, cts, sort_by, error", [
    pytest.param(["a", "b"], ["x"], [], ValueError, id="length-mismatch"),
    pytest.param(["a", 1], ["x", "x"], [], TypeError, id="mixed-samples"),
    pytest.param(["a", "b"], ["x", None], [], TypeError, id="missing-type"),
    pytest.param(["a"], ["x"], "y", KeyError, id="unknown-sort-column"),
    pytest.param(["a"], ["x"], None, TypeError, id="sort-by-none"),
])
def test_population_errors(pids, cts, sort_by, error):
    with pytest.raises(error):
        dk.get_population(pids, cts, sort_by)


# ----------------------------------------------------------------- detection fractions

def _reference_detection(adata, genes=None, group_col="sample"):
    """The straightforward computation on a dense copy."""
    X = adata.X.toarray() if sp.issparse(adata.X) else np.asarray(adata.X)
    table = pd.DataFrame(X > 0, columns=list(adata.var_names))
    if genes:
        table = table[list(genes)]
    groups = adata.obs[group_col].astype(object).to_numpy()
    return table.groupby(groups).mean().astype(float)


def _assert_same_values(result, expected):
    np.testing.assert_allclose(result.to_numpy(), expected.to_numpy(), rtol=0, atol=1e-12)
    assert list(result.index) == list(expected.index)
    assert list(result.columns) == list(expected.columns)


@pytest.mark.parametrize("genes, group_col", [
    pytest.param(None, "sample", id="all-genes-none"),
    pytest.param([], "celltype_minor", id="all-genes-empty"),
    pytest.param(["MKI67", "CD3D", "ACTB", "CD3D"], "condition", id="listed-with-repeat"),
    pytest.param("every gene, reversed", "celltype_subset", id="listed-many"),
])
def test_detection_matches_the_dense_computation(adata_any, genes, group_col):
    if genes == "every gene, reversed":
        genes = list(adata_any.var_names[::-1])
    result = dk.get_gene_expression(adata_any, genes, group_col)
    _assert_same_values(result, _reference_detection(adata_any, genes, group_col))
    assert result.dtypes.eq("float64").all()
    if not genes:
        assert result.columns.equals(adata_any.var_names)


@pytest.mark.parametrize("layout", [
    pytest.param(lambda X: X.tocsc(), id="csc"),
    pytest.param(sp.csr_array, id="csr-array"),
    pytest.param(lambda X: sp.csc_array(X), id="csc-array"),
    pytest.param(lambda X: X.toarray(), id="dense"),
    pytest.param(lambda X: np.asfortranarray(X.toarray().astype(np.float64)), id="dense-fortran"),
])
def test_detection_is_the_same_for_every_storage(adata, layout):
    expected = dk.get_gene_expression(adata, ["CD3D", "EPCAM", "GENE0001"], "celltype_major")
    stored = layout(adata.X)
    other = ad.AnnData(X=stored, obs=adata.obs, var=adata.var)
    pd.testing.assert_frame_equal(dk.get_gene_expression(other, ["CD3D", "EPCAM", "GENE0001"],
                                                         "celltype_major"), expected)
    pd.testing.assert_frame_equal(dk.get_gene_expression(other), dk.get_gene_expression(adata))


def test_detection_threshold_is_strictly_positive():
    # Stored zeros, negatives and NaN are not detections.
    X = sp.csr_matrix((np.array([0.0, -1.0, 2.0, np.nan, 0.5], dtype=np.float32),
                       np.array([0, 0, 1, 0, 1]), np.array([0, 2, 3, 5])), shape=(3, 3))
    obs = pd.DataFrame({"g": pd.Categorical(["b", "a", "b"], categories=["b", "a"])},
                       index=["c1", "c2", "c3"])
    data = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=["x", "y", "z"]))
    result = dk.get_gene_expression(data, group_col="g")
    # Rows follow the values, not the category order.
    assert list(result.index) == ["a", "b"]
    np.testing.assert_array_equal(result.to_numpy(), [[0.0, 1.0, 0.0], [0.0, 0.5, 0.0]])
    pd.testing.assert_frame_equal(dk.get_gene_expression(ad.AnnData(X=X.toarray(), obs=obs,
                                                                     var=data.var), group_col="g"),
                                  result)


@pytest.mark.parametrize("column", [
    pytest.param(lambda v: v, id="float"),
    pytest.param(lambda v: pd.Categorical(v), id="categorical"),
])
@pytest.mark.parametrize("storage", [pytest.param(sp.csr_matrix, id="sparse"), pytest.param(np.asarray, id="dense")])
def test_detection_of_a_missing_group_value_selects_no_cell(column, storage):
    # Unlabelled cells belong to no group: the NaN row equals no cell, so it has no
    # fractions, and the labelled groups keep their own.
    X = np.array([[1, 0], [0, 1], [1, 1], [1, 1], [0, 0]], dtype=np.float32)
    obs = pd.DataFrame({"g": column([2.0, 1.0, np.nan, np.nan, 1.0])}, index=list("abcde"))
    result = dk.get_gene_expression(ad.AnnData(X=storage(X), obs=obs), group_col="g")
    assert result.index[:2].tolist() == [1.0, 2.0] and np.isnan(result.index[2])
    np.testing.assert_array_equal(result.to_numpy(), [[0.0, 0.5], [1.0, 0.0], [np.nan, np.nan]])


def test_detection_across_several_blocks():
    # More stored entries (and dense elements) than one block holds, so the
    # blocks' partial counts must add up.
    rng = np.random.default_rng(3)
    n_cells, n_genes, per_row = 12000, 800, 720
    columns = np.sort(np.argsort(rng.random((n_cells, n_genes)), axis=1)[:, :per_row], axis=1)
    data = rng.normal(size=n_cells * per_row).astype(np.float32)
    X = sp.csr_matrix((data, columns.ravel(), np.arange(0, n_cells * per_row + 1, per_row)),
                      shape=(n_cells, n_genes))
    groups = rng.choice(["g1", "g2", "g3"], size=n_cells)
    obs = pd.DataFrame({"sample": groups}, index=[f"c{i}" for i in range(n_cells)])
    var = pd.DataFrame(index=[f"G{j}" for j in range(n_genes)])
    positive = X > 0
    expected = np.vstack([np.asarray(positive[groups == g].mean(axis=0)).ravel()
                          for g in ("g1", "g2", "g3")])
    listed = ["G5", "G799", "G0", "G5"]  # few genes against long rows: looked up per row
    for stored in (X, X.tocsc(), X.toarray()):
        data = ad.AnnData(X=stored, obs=obs, var=var)
        np.testing.assert_allclose(dk.get_gene_expression(data).to_numpy(), expected, rtol=0, atol=1e-12)
        np.testing.assert_allclose(dk.get_gene_expression(data, listed).to_numpy(),
                                   expected[:, [5, 799, 0, 5]], rtol=0, atol=1e-12)


def test_detection_of_unsorted_and_repeated_entries():
    # Entries stored twice add up before the "> 0" test, as in a dense view.
    X = sp.csr_matrix((np.array([1.0, -3.0, 2.0, 5.0, -1.0, 0.5] * 10, dtype=np.float32),
                       np.array([3, 0, 0, 1, 2, 2] * 10),
                       np.arange(0, 61, 6)), shape=(10, 4))
    assert not X.has_canonical_format
    obs = pd.DataFrame({"sample": ["a", "b"] * 5}, index=[f"c{i}" for i in range(10)])
    data = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=["w", "x", "y", "z"]))
    result = dk.get_gene_expression(data)
    np.testing.assert_array_equal(result.to_numpy(), [[0.0, 1.0, 0.0, 1.0]] * 2)
    assert not X.has_canonical_format  # the caller's matrix is left as it was
    long_rows = sp.csr_matrix(np.tile(np.arange(-20.0, 20.0), (4, 1))[:, ::-1])
    unsorted = sp.csr_matrix((long_rows.data, long_rows.indices, long_rows.indptr), shape=long_rows.shape)
    unsorted.indices = unsorted.indices.reshape(4, -1)[:, ::-1].ravel().copy()
    unsorted.data = unsorted.data.reshape(4, -1)[:, ::-1].ravel().copy()
    unsorted.has_sorted_indices = False
    obs = pd.DataFrame({"sample": ["a"] * 4}, index=list("pqrs"))
    var = pd.DataFrame(index=[f"g{j}" for j in range(40)])
    result = dk.get_gene_expression(ad.AnnData(X=unsorted, obs=obs, var=var), ["g0", "g39"])
    np.testing.assert_array_equal(result.to_numpy(), [[1.0, 0.0]])


class _NoDensify(sp.csr_matrix):
    def toarray(self, *args, **kwargs):
        raise AssertionError("X was densified")

    todense = toarray


def test_detection_never_densifies_a_sparse_x(adata):
    expected = dk.get_gene_expression(adata)
    guarded = ad.AnnData(X=_NoDensify(adata.X), obs=adata.obs, var=adata.var)
    pd.testing.assert_frame_equal(dk.get_gene_expression(guarded), expected)
    before = adata.X.copy()
    dk.get_gene_expression(adata, ["CD3D"])
    assert (adata.X != before).nnz == 0


@pytest.mark.parametrize("kwargs, error, match", [
    pytest.param({"group_col": "nope"}, KeyError, "nope", id="unknown-group-column"),
    pytest.param({"items_to_plot": ["CD3D", "NOT_A_GENE"]}, KeyError, "NOT_A_GENE", id="unknown-gene"),
    pytest.param({"items_to_plot": "CD3D"}, TypeError, "collection", id="single-text"),
])
def test_detection_errors(adata, kwargs, error, match):
    with pytest.raises(error, match=match):
        dk.get_gene_expression(adata, **kwargs)


@pytest.mark.parametrize("make", [
    pytest.param(lambda d, i, p: sp.csr_matrix((d, i, p), shape=(2, 3)), id="csr-column-out-of-range"),
    pytest.param(lambda d, i, p: sp.csc_matrix((d, i, p[:2].tolist() + [2, 2]), shape=(2, 3)),
                 id="csc-row-out-of-range"),
])
def test_detection_refuses_a_malformed_sparse_matrix(make):
    X = make(np.array([1.0, 2.0], dtype=np.float32), np.array([0, 7]), np.array([0, 1, 2]))
    obs = pd.DataFrame({"sample": ["a", "b"]}, index=["x", "y"])
    data = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=["g1", "g2", "g3"]))
    with pytest.raises(ValueError, match=r"adata\.X is a damaged (CSR|CSC) sparse matrix of shape \(2, 3\)"):
        dk.get_gene_expression(data)
