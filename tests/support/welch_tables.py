"""Gene × sample tables for the Welch tests of deg and datakit: missing values spread
at random, plus the rows a vectorised test gets wrong most easily, and SciPy's own
answer for them (ttest_ind with nan_policy="omit", which tests row by row when a
NaN is present)."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
from scipy import stats

REF, TEST = "CTRL", "TRT"
N_PER_GROUP = 6
NAN, INF = np.nan, np.inf

# Planted rows, reference samples first, then test samples.
EDGE_ROWS = {
    "constant_both": [2.0] * 12,
    "constant_tenth": [0.1] * 12,                       # a mean that is not exact in binary
    "constant_ref": [3.0] * 6 + [1.0, 2.0, 3.0, 2.5, 1.5, 2.2],
    "constant_with_nan": [4.0, NAN, 4.0, 4.0, NAN, 4.0, 1.0, 2.0, NAN, 3.0, 2.0, 1.0],
    "one_ref_value": [NAN] * 5 + [1.0] + [1.0, 2.0, 3.0, 2.0, 1.0, 3.0],
    "no_test_value": [1.0, 2.0, 3.0, 2.0, 1.0, 3.0] + [NAN] * 6,
    "two_values_each": [1.0, NAN, NAN, 2.0, NAN, NAN, NAN, 5.0, NAN, 7.0, NAN, NAN],
    "inf_in_test": [1.0, 2.0, 3.0, 2.0, 1.0, 3.0, 4.0, INF, 5.0, 6.0, 4.0, 5.0],
    "both_infs_in_ref": [INF, -INF, 3.0, 2.0, 1.0, 3.0, 4.0, 5.0, 6.0, 5.0, 4.0, 6.0],
    "inf_and_nan": [1.0, NAN, 3.0, 2.0, 1.0, 3.0, -INF, 5.0, NAN, 6.0, 4.0, 5.0],
    "large_offset": [1e6 + v for v in (0.1, 0.2, 0.3, 0.2, 0.1, 0.3, 0.5, 0.6, 0.7, 0.6, 0.5, 0.7)],
}


def table_with_gaps(n_genes: int = 400, nan_share: float = 0.01, seed: int = 0):
    """(genes × samples table, condition labels): random genes with about
    `nan_share` missing values, a third of them shifted in the test group, then
    EDGE_ROWS; `nan_share=0` gives a table without NaN and without the edge rows."""
    rng = np.random.default_rng(seed)
    values = rng.normal(2.0, 1.0, size=(n_genes, 2 * N_PER_GROUP))
    values[: n_genes // 3, N_PER_GROUP:] += rng.uniform(0.5, 3.0, size=(n_genes // 3, 1))
    values[rng.random(values.shape) < nan_share] = np.nan
    index = [f"g{i}" for i in range(n_genes)]
    if nan_share > 0:
        values = np.vstack([values, np.array(list(EDGE_ROWS.values()))])
        index += list(EDGE_ROWS)
    samples = [f"s{i}" for i in range(2 * N_PER_GROUP)]
    conditions = [REF] * N_PER_GROUP + [TEST] * N_PER_GROUP
    return pd.DataFrame(values, index=pd.Index(index, name="gene"), columns=samples), conditions


def scipy_omit_pvalues(table: pd.DataFrame, conditions) -> pd.Series:
    """Two-sided Welch p-value of every row, test group first, as SciPy gives it."""
    labels = np.asarray(conditions)
    test = table.to_numpy()[:, labels == TEST]
    ref = table.to_numpy()[:, labels == REF]
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")  # small-sample and precision notes on the edge rows
        result = stats.ttest_ind(test, ref, axis=1, equal_var=False, nan_policy="omit")
    return pd.Series(np.asarray(result.pvalue, dtype=float), index=table.index)
