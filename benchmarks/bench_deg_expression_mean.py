"""Time and peak extra memory of tulvek.deg.get_gene_expression_mean against the
straightforward dense computation, on a synthetic sparse data matrix.

    python benchmarks/bench_deg_expression_mean.py                  # 50k cells × 20k genes
    python benchmarks/bench_deg_expression_mean.py --large          # 1M cells, tulvek only
    python benchmarks/bench_deg_expression_mean.py --large 500000   # a smaller large run

The matrix is CSR float32 with a fixed share of stored values per cell (5% by
default) at random column phases, cells spread over 12 samples of two conditions.

Every measurement runs in a fresh interpreter that builds the matrix, warms the
code up on a tiny matrix, then calls the function twice:
- time and peak extra RSS: wall time of the call, and the kernel's resident-set
  high-water mark (VmHWM, reset through /proc/self/clear_refs just before the
  call) minus the resident set before it: all memory the call touched, native
  buffers included;
- peak extra traced memory: tracemalloc's peak above what was allocated before
  the call (Python objects and numpy/pandas buffers, which register with it).

The straightforward path densifies the selection with `to_df()`, then takes
per-sample boolean masks for detection fractions, or a `groupby` mean for means.
"""

from __future__ import annotations

import argparse
import json

import numpy as np

from measuring import against_matrix_row, measure, ratio_row, run_in_fresh_process, timing_row


def five_genes(n_genes: int) -> list[str]:
    return [f"G{j:05d}" for j in np.linspace(7, n_genes - 1, 5).astype(int)]


# ----------------------------------------------------------------- data

def make_adata(n_cells: int, n_genes: int, density: float, n_samples: int, seed: int = 0):
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    stride = max(1, round(1 / density))
    per_cell = n_genes // stride
    nnz = n_cells * per_cell
    index_dtype = np.int32 if nnz < np.iinfo(np.int32).max else np.int64
    data = np.empty(nnz, dtype=np.float32)
    indices = np.empty(nnz, dtype=index_dtype)
    steps = (np.arange(per_cell, dtype=index_dtype) * stride)[None, :]
    chunk = max(1, 50_000_000 // max(per_cell, 1))
    for lo in range(0, n_cells, chunk):
        hi = min(n_cells, lo + chunk)
        phase = rng.integers(0, stride, size=(hi - lo, 1), dtype=index_dtype)
        indices[lo * per_cell:hi * per_cell] = (phase + steps).ravel()
        data[lo * per_cell:hi * per_cell] = rng.exponential(1.0, size=(hi - lo) * per_cell).astype(np.float32)
    indptr = np.arange(0, nnz + 1, per_cell, dtype=index_dtype)
    X = sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))
    samples = np.array([f"S{i:02d}" for i in range(1, n_samples + 1)])
    sample_of_cell = samples[rng.integers(0, n_samples, size=n_cells)]
    obs = pd.DataFrame({"sample": pd.Categorical(sample_of_cell),
                        "condition": pd.Categorical(np.where(np.isin(sample_of_cell, samples[::2]),
                                                             "Normal", "Tumor"))},
                       index=pd.RangeIndex(n_cells).astype(str))
    var = pd.DataFrame(index=[f"G{j:05d}" for j in range(n_genes)])
    return ad.AnnData(X=X, obs=obs, var=var)


def matrix_bytes(adata) -> int:
    X = adata.X
    return X.data.nbytes + X.indices.nbytes + X.indptr.nbytes


# ----------------------------------------------------------------- the two paths

def straightforward(adata, genes=None, group_col="sample", nz_pct=True, min_nz_pct=0.2):
    import pandas as pd

    table = (adata[:, genes] if genes else adata).to_df()
    sample_of_cell = adata.obs[group_col]
    samples = sorted(sample_of_cell.unique().tolist())
    first = adata.obs.groupby(group_col, observed=True)["condition"].first().to_dict()
    if nz_pct:
        values = pd.DataFrame(index=samples, columns=table.columns)
        for position, sample in enumerate(samples):
            values.iloc[position] = (table[(sample_of_cell == sample).to_numpy()] > 0).mean().to_numpy()
        values = values.astype(float)
    else:
        values = table.groupby(sample_of_cell.to_numpy()).mean()
    values.insert(0, "Group", [first[s] for s in values.index])
    if nz_pct:
        best = values.groupby("Group").mean(numeric_only=True).max(axis=0)
        values = values[["Group", *best.index[best >= min_nz_pct]]]
    return values


def tulvek_path(adata, genes=None, nz_pct=True):
    from tulvek.deg import get_gene_expression_mean

    return get_gene_expression_mean(adata, genes=genes or [], nz_pct=nz_pct)


# ----------------------------------------------------------------- measurement

def worker(args) -> None:
    adata = make_adata(args.cells, args.genes, args.density, args.samples)
    genes = five_genes(args.genes) if args.gene_set == "five" else None
    nz_pct = args.mode == "detection"
    path = tulvek_path if args.path == "tulvek" else straightforward
    path(make_adata(200, 50, 0.1, 4), None, nz_pct=nz_pct)  # imports and first-call costs
    result = measure(lambda: path(adata, genes, nz_pct=nz_pct))
    result["x_bytes"] = matrix_bytes(adata)
    print(json.dumps(result))


def run_worker(path, mode, gene_set, cells, genes, density, samples) -> dict:
    return run_in_fresh_process(__file__, [path, mode, gene_set, "--cells", str(cells), "--genes", str(genes),
                                 "--density", str(density), "--samples", str(samples)])


def compare(args) -> None:
    print(f"{args.cells:,} cells × {args.genes:,} genes, {args.density:.0%} stored, {args.samples} samples")
    print(f"{'mode':10} {'genes':6} {'path':16} {'time':>9} {'peak RSS':>14} {'peak traced':>14}")
    for mode in args.modes:
        for gene_set in ("all", "five"):
            rows = {}
            for path in ("straightforward", "tulvek"):
                rows[path] = r = run_worker(path, mode, gene_set, args.cells, args.genes, args.density,
                                            args.samples)
                print(f"{mode:10} {gene_set:6} {path:16} {timing_row(r)}", flush=True)
            new, old = rows["tulvek"], rows["straightforward"]
            print(f"{'':10} {'':6} {'ratio':16} {ratio_row(new, old)}", flush=True)


def large(args) -> None:
    print(f"{args.large:,} cells × {args.genes:,} genes, {args.density:.0%} stored, {args.samples} samples "
          "(tulvek only: the dense table would not fit)")
    print(f"{'mode':10} {'genes':6} {'time':>9} {'peak RSS':>14} {'peak traced':>14} {'X':>14} "
          f"{'RSS / X':>8} {'traced / X':>10}")
    for mode in args.modes:
        for gene_set in ("all", "five"):
            r = run_worker("tulvek", mode, gene_set, args.large, args.genes, args.density, args.samples)
            print(f"{mode:10} {gene_set:6} {against_matrix_row(r)}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--density", type=float, default=0.05)
    parser.add_argument("--samples", type=int, default=12)
    parser.add_argument("--modes", type=lambda s: s.split(","), default=["detection", "mean"],
                        help="comma-separated: detection, mean")
    parser.add_argument("--large", type=int, nargs="?", const=1_000_000, default=None,
                        help="run only tulvek on this many cells (default 1,000,000)")
    parser.add_argument("--worker", nargs=3, metavar=("PATH", "MODE", "GENES"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        args.path, args.mode, args.gene_set = args.worker
        worker(args)
    elif args.large:
        large(args)
    else:
        compare(args)


if __name__ == "__main__":
    main()
