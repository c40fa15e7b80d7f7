"""Benchmark of the population and detection helpers of tulvek.datakit.

Builds a synthetic data matrix (default 50k cells × 20k genes, 5% stored entries,
CSR float32) and compares each helper with the straightforward pandas computation
of the same table: wall time (best of --repeats) and peak extra memory while the
call runs (tracemalloc, which sees numpy, pandas and scipy buffers). The results
of both are checked to agree.

    python benchmarks/bench_datakit.py                  # 50k cells
    python benchmarks/bench_datakit.py --cells 1000000  # large run; dense baselines skipped

A pandas baseline that would densify more than --dense-limit GB is skipped.
"""

from __future__ import annotations

import argparse
import gc
import time
import tracemalloc

import numpy as np
import pandas as pd
import scipy.sparse as sp

import anndata as ad
import tulvek.datakit as dk


def synthetic_matrix(n_cells: int, n_genes: int, density: float, seed: int = 0) -> ad.AnnData:
    """Every row stores one entry in each of `per_row` equal column bins, so rows are
    sorted and duplicate-free without a per-row sort; built in row chunks."""
    rng = np.random.default_rng(seed)
    per_row = max(1, int(round(n_genes * density)))
    width = n_genes // per_row
    indices = np.empty(n_cells * per_row, dtype=np.int32)
    data = np.empty(n_cells * per_row, dtype=np.float32)
    base = (np.arange(per_row, dtype=np.int32) * width)[None, :]
    chunk = max(1, 2_000_000 // per_row)
    for start in range(0, n_cells, chunk):
        stop = min(n_cells, start + chunk)
        lo, hi = start * per_row, stop * per_row
        indices[lo:hi] = (base + rng.integers(0, width, size=(stop - start, per_row), dtype=np.int32)).ravel()
        data[lo:hi] = rng.integers(1, 8, size=hi - lo).astype(np.float32)
    indptr = np.arange(0, n_cells * per_row + 1, per_row, dtype=np.int64)
    X = sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))
    samples = pd.Categorical.from_codes(rng.integers(0, 16, n_cells), [f"S{i:02d}" for i in range(16)])
    types = pd.Categorical.from_codes(rng.integers(0, 24, n_cells), [f"type {i:02d}" for i in range(24)])
    obs = pd.DataFrame({"sample": samples, "celltype": types},
                       index=pd.RangeIndex(n_cells).astype(str))
    var = pd.DataFrame(index=[f"G{j:05d}" for j in range(n_genes)])
    return ad.AnnData(X=X, obs=obs, var=var)


def x_bytes(adata) -> int:
    X = adata.X
    return X.data.nbytes + X.indices.nbytes + X.indptr.nbytes


# ----------------------------------------------------------------- the two sides

def ours_population(adata):
    return dk.get_population(adata.obs["sample"], adata.obs["celltype"])


def pandas_population(adata):
    counts = pd.crosstab(adata.obs["sample"], adata.obs["celltype"])
    return counts, counts.div(counts.sum(axis=1), axis=0) * 100


def ours_expression(adata, genes):
    return dk.get_gene_expression(adata, genes)


def pandas_expression(adata, genes):
    table = adata[:, genes].to_df() if genes else adata.to_df()
    return (table > 0).groupby(adata.obs["sample"], observed=True).mean()


# ----------------------------------------------------------------- measurement

def best_time(fn, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def peak_extra(fn) -> int:
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    base = tracemalloc.get_traced_memory()[0]
    result = fn()
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    del result
    return peak


def check_equal(ours, theirs) -> None:
    if isinstance(ours, tuple):
        for a, b in zip(ours, theirs):
            check_equal(a, b)
        return
    np.testing.assert_allclose(ours.to_numpy(dtype=float), theirs.to_numpy(dtype=float), atol=1e-12)
    assert [str(i) for i in ours.index] == [str(i) for i in theirs.index]
    assert [str(c) for c in ours.columns] == [str(c) for c in theirs.columns]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--density", type=float, default=0.05)
    parser.add_argument("--n-listed", type=int, default=50, help="genes asked for in the listed case")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dense-limit", type=float, default=1.0,
                        help="skip pandas baselines that densify more than this many GB")
    args = parser.parse_args()

    t0 = time.perf_counter()
    adata = synthetic_matrix(args.cells, args.genes, args.density)
    size = x_bytes(adata)
    print(f"X: {args.cells} cells × {args.genes} genes, {adata.X.nnz} stored entries, "
          f"{size / 2**20:.0f} MiB (built in {time.perf_counter() - t0:.1f} s)")
    listed = list(adata.var_names[:: max(1, args.genes // args.n_listed)][: args.n_listed])
    dense_gb = args.cells * args.genes * 5 / 2**30  # float32 table + boolean mask

    cases = [
        ("population", lambda: ours_population(adata), lambda: pandas_population(adata), True),
        (f"expression, {len(listed)} genes", lambda: ours_expression(adata, listed),
         lambda: pandas_expression(adata, listed), True),
        ("expression, all genes", lambda: ours_expression(adata, []),
         lambda: pandas_expression(adata, []), dense_gb <= args.dense_limit),
    ]
    header = f"{'case':<24}{'time':>9}{'pandas':>9}{'ratio':>7}{'peak MiB':>10}{'pandas':>9}{'ratio':>7}{'peak/X':>8}"
    print(header)
    print("-" * len(header))
    for name, ours, theirs, with_baseline in cases:
        ours_time = best_time(ours, args.repeats)
        ours_peak = peak_extra(ours)
        row = f"{name:<24}{ours_time:>8.3f}s"
        if with_baseline:
            check_equal(ours(), theirs())
            their_time = best_time(theirs, max(1, args.repeats - 1))
            their_peak = peak_extra(theirs)
            row += (f"{their_time:>8.3f}s{ours_time / their_time:>7.2f}{ours_peak / 2**20:>10.1f}"
                    f"{their_peak / 2**20:>9.1f}{ours_peak / their_peak:>7.3f}")
        else:
            row += f"{'-':>9}{'-':>7}{ours_peak / 2**20:>10.1f}{'-':>9}{'-':>7}"
        row += f"{ours_peak / size:>8.3f}"
        print(row, flush=True)


if __name__ == "__main__":
    main()
