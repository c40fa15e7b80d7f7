"""Time and peak extra memory of the gene-expression box tool and the violin tool
against the straightforward path, on a synthetic sparse data matrix.

    python benchmarks/bench_signif_tools.py                  # 50k cells × 20k genes, both paths
    python benchmarks/bench_signif_tools.py --large          # 1M cells, tulvek only
    python benchmarks/bench_signif_tools.py --large 500000   # a smaller large run
    python benchmarks/bench_signif_tools.py --scaling        # violin at 20k and 200k cells, and the box tool

The matrix is CSR float32 with 5% stored values per cell, cells spread over 12
samples of two conditions. Each cell stores every 20th gene from a random phase;
tumour cells take phase 0 six times as often, so the five requested genes (all
at phase 0) are detected in about 5% of normal and 30% of tumour cells: they
pass the detection filter, test significant and are drawn.

The straightforward path is what the tools would do without their shortcut:
copy the data matrix, `sc.pp.normalize_total` + `sc.pp.log1p` on the copy, a dense
per-sample table of the five genes (`to_df()` and per-sample masks), then the same
test, selection and figure (the box engine, or simple_DEG + plot_violin on the
copy's `to_df()` of the drawn genes). Both paths are measured twice: with the
figure, and with the renderer replaced by one that returns "" ("data only"), which
isolates the data work the shortcut is about.

The scaling run times both tools with the figure, and the violin tool also
"data only", at two cell counts on the same genes: drawing violins must grow far
less than the cell count, and the violin tool must stay close to the box tool on
the same matrix.

Every measurement runs in a fresh interpreter that builds the matrix, warms the
code up on a tiny matrix, then calls the path twice (see bench_deg_expression_mean.py
for the two memory figures: peak extra RSS from VmHWM, and tracemalloc's peak).
"""

from __future__ import annotations

import argparse
import json

import numpy as np

from measuring import against_matrix_row, measure, ratio_row, run_in_fresh_process, timing_row

STRIDE = 20          # every 20th gene per cell: 5% stored
TUMOUR_PHASE0 = 0.3  # share of tumour cells storing the phase-0 genes


def five_genes(n_genes: int) -> list[str]:
    columns = (np.linspace(1, n_genes // STRIDE - 1, 5).astype(int)) * STRIDE
    return [f"G{j:05d}" for j in columns]


# ----------------------------------------------------------------- data

def make_adata(n_cells: int, n_genes: int, n_samples: int, seed: int = 0):
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    samples = np.array([f"S{i:02d}" for i in range(1, n_samples + 1)])
    sample_of_cell = samples[rng.integers(0, n_samples, size=n_cells)]
    tumour = np.isin(sample_of_cell, samples[1::2])
    per_cell = n_genes // STRIDE
    nnz = n_cells * per_cell
    index_dtype = np.int32 if nnz < np.iinfo(np.int32).max else np.int64
    data = np.empty(nnz, dtype=np.float32)
    indices = np.empty(nnz, dtype=index_dtype)
    steps = (np.arange(per_cell, dtype=index_dtype) * STRIDE)[None, :]
    chunk = max(1, 50_000_000 // max(per_cell, 1))
    for lo in range(0, n_cells, chunk):
        hi = min(n_cells, lo + chunk)
        phase = rng.integers(1, STRIDE, size=(hi - lo, 1), dtype=index_dtype)
        phase[rng.random(hi - lo) < np.where(tumour[lo:hi], TUMOUR_PHASE0, 1 / STRIDE)] = 0
        indices[lo * per_cell:hi * per_cell] = (phase + steps).ravel()
        data[lo * per_cell:hi * per_cell] = rng.exponential(1.0, size=(hi - lo) * per_cell).astype(np.float32)
    indptr = np.arange(0, nnz + 1, per_cell, dtype=index_dtype)
    X = sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))
    obs = pd.DataFrame({"sample": pd.Categorical(sample_of_cell),
                        "condition": pd.Categorical(np.where(tumour, "Tumor", "Normal"))},
                       index=pd.RangeIndex(n_cells).astype(str))
    var = pd.DataFrame(index=[f"G{j:05d}" for j in range(n_genes)])
    return ad.AnnData(X=X, obs=obs, var=var)


def matrix_bytes(adata) -> int:
    X = adata.X
    return X.data.nbytes + X.indices.nbytes + X.indptr.nbytes


# ----------------------------------------------------------------- the paths

def normalised_copy(adata):
    import scanpy as sc

    work = adata.copy()
    sc.pp.normalize_total(work, target_sum=1e4)
    sc.pp.log1p(work)
    return work


def dense_detection_table(work, genes, min_nz_pct=0.2):
    """Per-sample detection fractions of `genes` from a dense cells × genes table."""
    import pandas as pd

    table = work[:, genes].to_df()
    sample_of_cell = work.obs["sample"]
    samples = sorted(sample_of_cell.unique().tolist())
    first = work.obs.groupby("sample", observed=True)["condition"].first().to_dict()
    values = pd.DataFrame([(table[(sample_of_cell == s).to_numpy()] > 0).mean().to_numpy() for s in samples],
                          index=samples, columns=table.columns, dtype=float)
    values.insert(0, "Group", [first[s] for s in samples])
    best = values.groupby("Group").mean(numeric_only=True).max(axis=0)
    return values[["Group", *best.index[best >= min_nz_pct]]]


def box_straightforward(adata, genes):
    import tulvek.plotkit as pk

    table = dense_detection_table(normalised_copy(adata), genes)
    return pk.plot_box_with_signif_from_df(table, group_col="Group", ylabel="Gene expression (sample mean)",
                                           show=False)


def box_tulvek(adata, genes):
    import tulvek.plotkit as pk

    return pk.plot_box_for_gene_expression_with_signif_difference(adata, target_genes=genes, show=False)


VIOLIN_TEST = {"pval_cutoff": 0.05}


def violin_straightforward(adata, genes):
    import tulvek.plotkit as pk

    work = normalised_copy(adata)
    table = dense_detection_table(work, genes)
    significant, _ = pk.simple_DEG(table.drop(columns="Group").T, table["Group"], pval_cutoff=0.05,
                                   logFC_cutoff=0.5, verbose=False)
    summary = pk.get_deg_summary(significant)
    selected = pk._select_features_from_dfres(summary, select_cfg=pk.GeneSelectConfig(target_keywords=tuple(genes)))
    plot_table = work[:, selected].to_df()
    plot_table["Group"] = work.obs["condition"].astype(str).to_numpy()
    return pk.plot_violin(plot_table, genes_lst=selected, group_col="Group", show=False)


def violin_tulvek(adata, genes):
    import tulvek.plotkit as pk

    return pk.plot_violin_for_gene_expression_with_signif_difference(adata, target_genes=genes, test_cfg=VIOLIN_TEST,
                                                                     show=False)


PATHS = {("box", "straightforward"): box_straightforward, ("box", "tulvek"): box_tulvek,
         ("violin", "straightforward"): violin_straightforward, ("violin", "tulvek"): violin_tulvek}


def check(tool, result) -> None:
    """Both paths must reach the figure: the planted genes are significant."""
    if tool == "box":
        assert "error" not in result and len(result["features_plotted"]) == 5, result.get("error_message")
    elif isinstance(result, dict):
        assert "error" not in result and len(result["genes_plotted"]) == 5, result.get("error_message")


# ----------------------------------------------------------------- measurement

def worker(args) -> None:
    import tulvek.plotkit as pk

    if args.figure == "data-only":
        for name in ("plot_pct_box", "plot_violin"):
            setattr(pk, name, lambda *a, **k: "")  # the tools look the renderer up at call time
    adata = make_adata(args.cells, args.genes, args.samples)
    genes = five_genes(args.genes)
    path = PATHS[(args.tool, args.path)]
    small = make_adata(2000, 400, args.samples)
    path(small, five_genes(400))  # imports and first-call costs
    check(args.tool, path(adata, genes))
    result = measure(lambda: path(adata, genes))
    result["x_bytes"] = matrix_bytes(adata)
    print(json.dumps(result))


def run_worker(tool, path, figure, cells, genes, samples) -> dict:
    return run_in_fresh_process(__file__, [tool, path, figure, "--cells", str(cells), "--genes", str(genes),
                                 "--samples", str(samples)])


def compare(args) -> None:
    print(f"{args.cells:,} cells × {args.genes:,} genes, 5% stored, {args.samples} samples, 5 genes")
    print(f"{'tool':7} {'figure':10} {'path':16} {'time':>9} {'peak RSS':>14} {'peak traced':>14}")
    for tool in args.tools:
        for figure in ("with", "data-only"):
            rows = {}
            for path in ("straightforward", "tulvek"):
                rows[path] = r = run_worker(tool, path, figure, args.cells, args.genes, args.samples)
                print(f"{tool:7} {figure:10} {path:16} {timing_row(r)}", flush=True)
            new, old = rows["tulvek"], rows["straightforward"]
            print(f"{'':7} {'':10} {'ratio':16} {ratio_row(new, old)}", flush=True)


def large(args) -> None:
    print(f"{args.large:,} cells × {args.genes:,} genes, 5% stored, {args.samples} samples, 5 genes "
          "(tulvek only)")
    print(f"{'tool':7} {'figure':10} {'time':>9} {'peak RSS':>14} {'peak traced':>14} {'X':>14} "
          f"{'RSS / X':>8} {'traced / X':>10}")
    for tool in args.tools:
        for figure in ("with", "data-only"):
            r = run_worker(tool, "tulvek", figure, args.large, args.genes, args.samples)
            print(f"{tool:7} {figure:10} {against_matrix_row(r)}", flush=True)


def scaling(args) -> None:
    small, big = args.scaling
    print(f"{small:,} and {big:,} cells × {args.genes:,} genes, 5% stored, {args.samples} samples, 5 genes "
          "(tulvek only)")
    print(f"{'tool':7} {'figure':10} {'cells':>9} {'time':>9} {'peak RSS':>14} {'peak traced':>14}")
    runs = [(tool, "with") for tool in args.tools] + [(tool, "data-only") for tool in args.tools if tool == "violin"]
    seconds = {}
    for cells in (small, big):
        for tool, figure in runs:
            r = run_worker(tool, "tulvek", figure, cells, args.genes, args.samples)
            seconds[(tool, figure, cells)] = r["seconds"]
            print(f"{tool:7} {figure:10} {cells:>9,} {timing_row(r)}", flush=True)
    for tool, figure in runs:
        growth = seconds[(tool, figure, big)] / seconds[(tool, figure, small)]
        print(f"{tool:7} {figure:10} {big // small}x the cells: {growth:6.2f}x the time")
    if {"box", "violin"} <= set(args.tools):
        ratio = seconds[("violin", "with", big)] / seconds[("box", "with", big)]
        print(f"violin / box at {big:,} cells, with the figure: {ratio:6.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=50_000)
    parser.add_argument("--genes", type=int, default=20_000)
    parser.add_argument("--samples", type=int, default=12)
    parser.add_argument("--tools", type=lambda s: s.split(","), default=["box", "violin"],
                        help="comma-separated: box, violin")
    parser.add_argument("--large", type=int, nargs="?", const=1_000_000, default=None,
                        help="run only tulvek on this many cells (default 1,000,000)")
    parser.add_argument("--scaling", type=lambda s: [int(n) for n in s.split(",")], nargs="?",
                        const=[20_000, 200_000], default=None,
                        help="two comma-separated cell counts (default 20000,200000)")
    parser.add_argument("--worker", nargs=3, metavar=("TOOL", "PATH", "FIGURE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        args.tool, args.path, args.figure = args.worker
        worker(args)
    elif args.large:
        large(args)
    elif args.scaling:
        scaling(args)
    else:
        compare(args)


if __name__ == "__main__":
    main()
