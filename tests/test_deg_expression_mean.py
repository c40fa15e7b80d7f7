"""get_gene_expression_mean: per-sample detection fractions and means from sparse or dense X."""

from __future__ import annotations

import inspect
import tracemalloc

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import tulvek.deg as deg
from tulvek.deg import get_gene_expression_mean

GENES = ["CD3D", "GZMB", "ACTB", "GENE0001", "CD274"]


def straightforward(adata, genes=None, group_col="sample", nz_pct=True, min_nz_pct=0.2):
    """The dense computation: the whole selection as a table, grouped by sample."""
    table = (adata[:, genes] if genes else adata).to_df().astype("float64")
    samples = adata.obs[group_col].astype(object).to_numpy()
    first = (adata.obs.assign(_s=samples).dropna(subset="_s").groupby("_s")["condition"]
             .first().astype(object).to_dict())
    values = (table > 0).groupby(samples).mean() if nz_pct else table.groupby(samples).mean()
    values.index.name = None if nz_pct else "Group"
    values.insert(0, "Group", [first[s] for s in values.index])
    if nz_pct:
        best = values.groupby("Group").mean(numeric_only=True).max(axis=0)
        values = values[["Group", *best.index[best >= min_nz_pct]]]
    return values


def with_awkward_values(adata):
    """Negative values and explicitly stored zeros: neither counts as detected."""
    if sp.issparse(adata.X):
        adata.X.data[::7] *= -1
        adata.X.data[3::11] = 0.0
    else:
        adata.X[:, ::3] *= -1
    return adata


@pytest.fixture(params=["csr", "csc", "dense"])
def matrix(request, adata):
    if request.param == "csc":
        adata.X = adata.X.tocsc()
    elif request.param == "dense":
        adata.X = adata.X.toarray()
    return with_awkward_values(adata)


@pytest.fixture(params=["one-block", "many-blocks"])
def blocks(request, monkeypatch):
    if request.param == "many-blocks":
        monkeypatch.setattr(deg, "_BLOCK_VALUES", 97)  # blocks of a few rows or genes


@pytest.mark.parametrize("nz_pct", [True, False], ids=["detection", "mean"])
@pytest.mark.parametrize("genes", [[], None, GENES], ids=["empty-list", "none", "named"])
def test_matches_the_dense_computation(matrix, blocks, genes, nz_pct):
    result = get_gene_expression_mean(matrix, genes=genes, nz_pct=nz_pct)
    expected = straightforward(matrix, genes, nz_pct=nz_pct)
    pd.testing.assert_frame_equal(result, expected, rtol=1e-12)
    assert all(dtype == np.float64 for dtype in result.dtypes.iloc[1:])
    if not nz_pct:
        assert list(result.columns[1:]) == (GENES if genes else list(matrix.var_names))


def test_sparse_and_dense_matrices_agree(adata):
    dense = adata.copy()
    dense.X = adata.X.toarray()
    for nz_pct in (True, False):
        pd.testing.assert_frame_equal(get_gene_expression_mean(adata, nz_pct=nz_pct, min_nz_pct=0.1),
                                      get_gene_expression_mean(dense, nz_pct=nz_pct, min_nz_pct=0.1),
                                      rtol=1e-12)


@pytest.mark.parametrize("nz_pct", [True, False], ids=["detection", "mean"])
def test_missing_values_are_skipped_like_a_table_mean(adata_any, nz_pct):
    if sp.issparse(adata_any.X):
        adata_any.X.data[::5] = np.nan
    else:
        adata_any.X[::4, ::3] = np.nan
    result = get_gene_expression_mean(adata_any, genes=GENES, nz_pct=nz_pct, min_nz_pct=0)
    pd.testing.assert_frame_equal(result, straightforward(adata_any, GENES, nz_pct=nz_pct, min_nz_pct=0),
                                  rtol=1e-12)
    assert not result[GENES].isna().any().any()


@pytest.mark.parametrize("nz_pct", [True, False], ids=["detection", "mean"])
def test_only_observed_samples_get_rows(adata, nz_pct):
    subset = adata[adata.obs["sample"] != "S3"].copy()
    # A subset keeps the full category list, as an obs column often does.
    subset.obs["sample"] = subset.obs["sample"].cat.set_categories([f"S{i}" for i in range(1, 7)])
    result = get_gene_expression_mean(subset, genes=GENES, nz_pct=nz_pct, min_nz_pct=0)
    assert list(result.index) == ["S1", "S2", "S4", "S5", "S6"]
    assert not result.isna().any().any()
    assert result["Group"].tolist() == ["Normal", "Tumor", "Tumor", "Normal", "Tumor"]


def test_cells_without_a_sample_belong_to_no_row(adata):
    adata.obs["sample"] = adata.obs["sample"].astype(object)
    adata.obs.iloc[::10, adata.obs.columns.get_loc("sample")] = None
    result = get_gene_expression_mean(adata, genes=GENES, nz_pct=False)
    pd.testing.assert_frame_equal(result, straightforward(adata, GENES, nz_pct=False), rtol=1e-12)


def tiny(counts: dict[str, list[float]]):
    """Samples a and b (condition X, 10 and 100 cells) and c (condition Y, 5 cells)."""
    sizes = {"a": 10, "b": 100, "c": 5}
    samples = [s for s, n in sizes.items() for _ in range(n)]
    obs = pd.DataFrame({"sample": samples,
                        "condition": ["X" if s in "ab" else "Y" for s in samples]},
                       index=[f"c{i}" for i in range(len(samples))])
    X = np.zeros((len(samples), len(counts)))
    for j, detected in enumerate(counts.values()):
        start = 0
        for (sample, n), k in zip(sizes.items(), detected):
            X[start:start + int(k), j] = 1.5
            start += n
    return ad.AnnData(X=sp.csr_matrix(X), obs=obs, var=pd.DataFrame(index=list(counts)))


DETECTED = {"half": [5, 0, 0],        # X averages 0.5 and 0.0 (by sample, not by cell)
            "edge": [2, 20, 1],       # 0.2 in every sample
            "below": [1, 28, 0],      # X averages 0.19
            "none": [0, 0, 0]}


@pytest.mark.parametrize("threshold, kept", [
    pytest.param(0.2, ["half", "edge"], id="default-inclusive"),
    pytest.param(0.25, ["half"], id="samples-weigh-the-same"),
    pytest.param(0.3, [], id="none-pass"),
    pytest.param(0.0, ["half", "edge", "below", "none"], id="zero-keeps-all"),
])
def test_detection_filter(threshold, kept):
    result = get_gene_expression_mean(tiny(DETECTED), min_nz_pct=threshold)
    assert list(result.columns) == ["Group", *kept]
    assert result["Group"].tolist() == ["X", "X", "Y"] and result.index.name is None
    if "half" in kept:
        assert result["half"].tolist() == [0.5, 0.0, 0.0]


def test_mean_mode_keeps_every_gene_and_names_the_index():
    result = get_gene_expression_mean(tiny(DETECTED), nz_pct=False, min_nz_pct=0.9)
    assert list(result.columns) == ["Group", "half", "edge", "below", "none"]
    assert result.index.name == "Group" and list(result.index) == ["a", "b", "c"]
    assert result.loc["a", "half"] == pytest.approx(0.75) and result.loc["b", "below"] == pytest.approx(0.42)


def test_data_matrix_and_default_are_left_alone(adata):
    before = adata.copy()
    obs_columns = list(adata.obs.columns)
    get_gene_expression_mean(adata, nz_pct=False)
    get_gene_expression_mean(adata, GENES)
    assert list(adata.obs.columns) == obs_columns
    assert (adata.X != before.X).nnz == 0
    pd.testing.assert_frame_equal(adata.obs, before.obs)
    assert inspect.signature(get_gene_expression_mean).parameters["genes"].default == []


@pytest.mark.parametrize("change, kwargs", [
    pytest.param(lambda a: a.obs.pop("condition"), {"genes": GENES},
                 id="no-condition-column"),
    pytest.param(lambda a: None, {"group_col": "donor"}, id="no-sample-column"),
    pytest.param(lambda a: None, {"genes": ["CD3D", "NOT_A_GENE"]}, id="unknown-gene"),
])
def test_key_errors(adata, change, kwargs):
    change(adata)
    with pytest.raises(KeyError):
        get_gene_expression_mean(adata, **kwargs)


def test_sparse_matrix_is_never_densified():
    rng = np.random.default_rng(1)
    n_cells, n_genes = 20_000, 1_000
    X = sp.random(n_cells, n_genes, density=0.02, format="csr", dtype=np.float32, random_state=rng)
    obs = pd.DataFrame({"sample": rng.choice([f"S{i}" for i in range(12)], n_cells)},
                       index=[f"c{i}" for i in range(n_cells)])
    obs["condition"] = np.where(obs["sample"].isin(["S0", "S1", "S2"]), "N", "T")
    adata = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[f"g{j}" for j in range(n_genes)]))
    dense_bytes = n_cells * n_genes * 4
    tracemalloc.start()
    try:
        for nz_pct in (True, False):
            tracemalloc.reset_peak()
            base = tracemalloc.get_traced_memory()[0]
            get_gene_expression_mean(adata, nz_pct=nz_pct)
            assert tracemalloc.get_traced_memory()[1] - base < dense_bytes / 8
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("nz_pct", [True, False], ids=["detection", "mean"])
def test_a_sample_whose_first_cell_lacks_a_condition_keeps_its_own(nz_pct):
    # Sample a's first cell has no condition; a used to get the group NaN and fall
    # among "others" in the box and violin tools' tests.
    adata = tiny({"half": [5, 0, 0], "edge": [2, 20, 1]})
    adata.obs["condition"] = adata.obs["condition"].astype(object)
    adata.obs.iloc[0, adata.obs.columns.get_loc("condition")] = np.nan
    result = get_gene_expression_mean(adata, nz_pct=nz_pct, min_nz_pct=0)
    assert result["Group"].tolist() == ["X", "X", "Y"]
