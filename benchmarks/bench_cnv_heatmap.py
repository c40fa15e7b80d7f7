"""Peak extra memory and time of the copy-number heat map, against the size of the
copy-number matrix it draws.

    python benchmarks/bench_cnv_heatmap.py                  # 200,000 cells, 300 spots, 2,000 genes
    python benchmarks/bench_cnv_heatmap.py --cells 50000    # another number of cells
    python benchmarks/bench_cnv_heatmap.py --genes 20000    # a larger expression matrix beside it

The matrix is the counting tools' benchmark matrix (CSR float32 counts with about 7%
stored values, 12 samples of two conditions, ten cell types), with the columns the
copy-number tool reads: major cell types, ploidy calls (the epithelial cells of
tumour samples are aneuploid), `sample_for_deg` and `condition_for_deg`; obsm
`X_cnv` holds float32 log2 ratios over 300 spots of 22 chromosomes, noise with a
planted gain and loss in the aneuploid cells, and uns `cnv` the chromosome starts.

Cases:
- default: `plot_cnv_heatmap(adata, show=False)`: every cell, grouped by major cell type.
- sample-summary: grouped by sample, CNA spots framed and the summary figure drawn.
- selection: the epithelial cells only (a copy of about a fifth of the cells).

Every measurement runs in a fresh interpreter that builds the matrix, runs the case
once on a small matrix (imports, first-use set-up), then measures one call: the
peak resident memory above the level before the call (VmHWM, reset through
/proc/self/clear_refs) and its time, then a second call under tracemalloc for the
peak of the memory allocated during the call. The ratios divide both peaks by the
bytes of the copy-number matrix. This is not a timed test; the processes run one
after the other.
"""

from __future__ import annotations

import argparse
import json
import os

import numpy as np

from bench_counting_tools import make_adata
from measuring import measure, mib, run_in_fresh_process

os.environ.setdefault("MPLBACKEND", "Agg")

N_SPOTS = 300
N_CHROMOSOMES = 22
MAJOR_OF_TYPE = ["T cell", "T cell", "B cell", "Myeloid cell", "Myeloid cell", "Fibroblast",
                 "Endothelial cell", "Epithelial cell", "Epithelial cell", "NK cell"]
GAIN, LOSS = slice(30, 60), slice(200, 230)
CASES = ["default", "sample-summary", "selection"]


def make_cnv_adata(n_cells: int, n_genes: int, seed: int = 0):
    import pandas as pd

    adata = make_adata(n_cells, n_genes, seed=seed)
    obs = adata.obs
    type_codes = obs["celltype_minor"].cat.codes.to_numpy()
    obs["celltype_major"] = pd.Categorical(np.array(MAJOR_OF_TYPE)[type_codes])
    aneuploid = (obs["celltype_major"] == "Epithelial cell").to_numpy() & (obs["condition"] == "Tumor").to_numpy()
    obs["ploidy_dec"] = np.where(aneuploid, "Aneuploid", "Diploid")
    obs["sample_for_deg"] = obs["sample"].astype(str)
    obs["condition_for_deg"] = obs["condition"].astype(str)

    rng = np.random.default_rng(seed + 1)
    cnv = np.empty((n_cells, N_SPOTS), dtype=np.float32)
    block = 20_000
    for lo in range(0, n_cells, block):
        hi = min(n_cells, lo + block)
        cnv[lo:hi] = rng.normal(0.0, 0.05, size=(hi - lo, N_SPOTS))
    cnv[aneuploid, GAIN] += 0.3
    cnv[aneuploid, LOSS] -= 0.3
    adata.obsm["X_cnv"] = cnv
    step = N_SPOTS // N_CHROMOSOMES
    adata.uns["cnv"] = {"chr_pos": {f"chr{k + 1}": k * step for k in range(N_CHROMOSOMES)}}
    return adata


def run_case(case: str, adata):
    import tulvek.plotkit as pk

    if case == "default":
        return pk.plot_cnv_heatmap(adata, show=False)
    if case == "sample-summary":
        cfg = pk.CNVComputeConfig(groupby="sample", show_cna_summary=True)
        return pk.plot_cnv_heatmap(adata, compute_cfg=cfg, show=False)
    cfg = pk.CNVComputeConfig(taxo_level="major", target_cells=["Epithelial cell"])
    return pk.plot_cnv_heatmap(adata, compute_cfg=cfg, show=False)


def worker(case: str, n_cells: int, n_genes: int) -> None:
    run_case(case, make_cnv_adata(3_000, 100, seed=1))  # imports and first use
    adata = make_cnv_adata(n_cells, n_genes)
    result = measure(lambda: run_case(case, adata))
    X = adata.X
    result["cnv_bytes"] = adata.obsm["X_cnv"].nbytes
    result["x_bytes"] = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    print(json.dumps(result))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", nargs=3, metavar=("CASE", "CELLS", "GENES"))
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--cases", nargs="+", default=CASES, choices=CASES)
    options = parser.parse_args()
    if options.worker:
        case, cells, genes = options.worker
        worker(case, int(cells), int(genes))
        return

    print(f"{options.cells:,} cells, {N_SPOTS} spots, {options.genes:,} genes\n")
    print(f"{'case':15} {'X_cnv':>13} {'X':>13} | {'seconds':>8} | {'resident':>13} {'/X_cnv':>7} "
          f"| {'traced':>13} {'/X_cnv':>7}")
    for case in options.cases:
        r = run_in_fresh_process(__file__, [case, str(options.cells), str(options.genes)])
        print(f"{case:15} {mib(r['cnv_bytes'])} {mib(r['x_bytes'])} | {r['seconds']:8.2f} | "
              f"{mib(r['peak_rss'])} {r['peak_rss'] / r['cnv_bytes']:7.2f} | "
              f"{mib(r['peak_traced'])} {r['peak_traced'] / r['cnv_bytes']:7.2f}")


if __name__ == "__main__":
    main()
