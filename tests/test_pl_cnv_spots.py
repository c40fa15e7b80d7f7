"""The copy-number heat map's altered spots against numpy, straight from the matrix:
the threshold is `Ns_min` times the standard deviation of all values (np.nanstd in
float64), group means and each cell's share leave missing values out, and a spot
where a group has no value belongs to no run. The matrix spans several of the row
blocks the statistics are read in, in float32 and float64, dense and sparse."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import anndata as ad
import tulvek.pl as pl

N_CELLS, N_SPOTS = 12_000, 300  # 3.6 million values: four blocks
GAIN = np.arange(10, 20)   # planted in group A
LOSS = np.arange(200, 210)  # planted in group B, stronger than the gain
EMPTY_SPOT = 100           # no value at all in group B, with missing values


def make_matrix(dtype, sparse, missing):
    rng = np.random.default_rng(3)
    groups = np.where(rng.random(N_CELLS) < 0.3, "A", "B")
    x = rng.normal(0.0, 0.1, size=(N_CELLS, N_SPOTS))
    x[np.ix_(groups == "A", GAIN)] += 0.6
    x[np.ix_(groups == "B", LOSS)] -= 0.8
    if sparse:
        x[rng.random(x.shape) < 0.6] = 0.0
    if missing:
        x[rng.random(x.shape) < 0.01] = np.nan
        x[groups == "B", EMPTY_SPOT] = np.nan
    x = x.astype(dtype)
    adata = ad.AnnData(obs=pd.DataFrame({"cell_group": groups}, index=[f"c{i}" for i in range(N_CELLS)]))
    adata.obsm["X_cnv"] = sp.csr_matrix(x) if sparse else x
    adata.uns["cnv"] = {"chr_pos": {"chr1": 0, "chr2": 150}}
    return adata, x.astype(np.float64), groups


def nan_mean(values, axis):
    """The mean of the values present; NaN where there is none."""
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.nansum(values, axis=axis) / (~np.isnan(values)).sum(axis=axis)


def runs(table, kind):
    part = table[table["type"] == kind]
    return list(zip(part["start"], part["end"]))


CASES = [
    pytest.param(np.float32, False, True, id="float32-dense-missing"),
    pytest.param(np.float64, False, True, id="float64-dense-missing"),
    pytest.param(np.float32, True, True, id="float32-sparse-missing"),
    pytest.param(np.float32, False, False, id="float32-dense-complete"),
]


@pytest.mark.slow
@pytest.mark.parametrize("dtype, sparse, missing", CASES)
def test_altered_spots_follow_the_standard_deviation_of_all_values(dtype, sparse, missing):
    adata, x, groups = make_matrix(dtype, sparse, missing)
    sd = np.nanstd(x)
    means = {g: nan_mean(x[groups == g], axis=0) for g in ("A", "B")}
    weakest = GAIN[np.argmin(means["A"][GAIN])]
    at_weakest = means["A"][weakest] / sd  # Ns_min that puts the threshold on the weakest gained spot

    _, below = pl.plot_cnv(adata, N_cells_min=10, Ns_min=at_weakest * (1 - 1e-5))
    _, above = pl.plot_cnv(adata, N_cells_min=10, Ns_min=at_weakest * (1 + 1e-5))
    assert sorted(below) == sorted(above) == ["A", "B"]
    assert runs(below["A"], "gain") == [(10, 19)] and runs(below["A"], "loss") == []
    assert runs(below["B"], "gain") == [] and runs(below["B"], "loss") == [(200, 209)]
    # Just above, the weakest spot leaves the run and nothing else changes.
    gained = {k for start, end in runs(above["A"], "gain") for k in range(start, end + 1)}
    assert gained == set(GAIN) - {weakest}
    assert runs(above["B"], "loss") == [(200, 209)]

    threshold = at_weakest * (1 - 1e-5) * sd
    for group, table in below.items():
        cells = x[groups == group]
        for row in table.itertuples():
            spots = slice(row.start, row.end + 1)
            sign = 1.0 if row.type == "gain" else -1.0
            np.testing.assert_allclose(row.mean_log2CNR, means[group][spots].mean(), rtol=1e-9)
            own_means = nan_mean(cells[:, spots], axis=1)
            # A cell without any value in the run counts as not altered.
            share = np.mean(np.nan_to_num(sign * own_means, nan=-np.inf) >= threshold)
            assert row.freq == pytest.approx(share, abs=1e-12)


def test_a_missing_value_alters_no_spot():
    # One missing value in one cell used to make its spot a gain and a loss at once.
    adata, _, groups = make_matrix(np.float32, False, False)
    x = adata.obsm["X_cnv"]
    x[np.flatnonzero(groups == "A")[0], 150] = np.nan
    _, spots = pl.plot_cnv(adata, N_cells_min=10, Ns_min=3)
    assert runs(spots["A"], "gain") == [(10, 19)] and runs(spots["A"], "loss") == []
    assert runs(spots["B"], "loss") == [(200, 209)] and runs(spots["B"], "gain") == []


def test_only_missing_values_give_no_spots():
    adata, _, _ = make_matrix(np.float32, False, False)
    adata.obsm["X_cnv"] = np.full((N_CELLS, 4), np.nan, dtype=np.float32)
    adata.uns["cnv"] = {}
    image, spots = pl.plot_cnv(adata, N_cells_min=10, show_cna_spots=True)
    assert spots == {} and isinstance(image, str)


def test_an_infinite_value_leaves_the_deviation_undefined_and_alters_no_spot():
    # The deviation of values one of which is infinite is not a number (np.nanstd), so
    # no spot is beyond it; it used to come out as 0, making every spot of every group
    # a gain or a loss.
    adata, x, _ = make_matrix(np.float32, False, False)
    adata.obsm["X_cnv"][5, 150] = -np.inf
    x[5, 150] = -np.inf
    with np.errstate(invalid="ignore"):
        assert np.isnan(np.nanstd(x))
    _, spots = pl.plot_cnv(adata, N_cells_min=10, Ns_min=0.5)
    assert spots == {}


@pytest.mark.parametrize("sparse", [False, True])
def test_a_group_mean_of_zero_is_neither_a_gain_nor_a_loss(sparse):
    # All values 0: the deviation is 0, and so is every threshold.
    adata, _, _ = make_matrix(np.float32, sparse, False)
    zeros = np.zeros((N_CELLS, N_SPOTS), dtype=np.float32)
    adata.obsm["X_cnv"] = sp.csr_matrix(zeros) if sparse else zeros
    _, spots = pl.plot_cnv(adata, N_cells_min=10, Ns_min=1)
    assert spots == {}


def test_with_a_threshold_of_zero_each_spot_goes_by_the_sign_of_its_mean():
    adata, x, groups = make_matrix(np.float32, False, False)
    silent = np.arange(120, 130)  # every value 0 in group A
    rows_a = np.flatnonzero(groups == "A")
    adata.obsm["X_cnv"][np.ix_(rows_a, silent)] = 0.0
    x[np.ix_(rows_a, silent)] = 0.0
    _, spots = pl.plot_cnv(adata, N_cells_min=10, Ns_min=0)
    mean_a = x[rows_a].mean(axis=0)
    gained = {k for start, end in runs(spots["A"], "gain") for k in range(start, end + 1)}
    lost = {k for start, end in runs(spots["A"], "loss") for k in range(start, end + 1)}
    assert gained == set(np.flatnonzero(mean_a > 0)) and lost == set(np.flatnonzero(mean_a < 0))
    assert not gained & set(silent) and not lost & set(silent)
    # A cell whose own mean over a run is 0 is not altered either.
    for row in spots["A"].itertuples():
        sign = 1.0 if row.type == "gain" else -1.0
        own = sign * x[rows_a, row.start:row.end + 1].mean(axis=1)
        assert row.freq == pytest.approx(np.mean(own > 0), abs=1e-12)
