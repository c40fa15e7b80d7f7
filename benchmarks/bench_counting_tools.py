"""Peak extra memory of the tools that count cells or read stored tables, against the
straightforward pandas path for the same result, at two gene counts.

    python benchmarks/bench_counting_tools.py                     # 200k cells at 2,000 and 20,000 genes
    python benchmarks/bench_counting_tools.py --cells 50000       # another number of cells
    python benchmarks/bench_counting_tools.py --genes 2000 5000   # other gene counts

The tools: the population bars (`plot_celltype_population`), the population
proportion box tool and the interaction-mean box tool
(`plot_box_for_cci_with_signif_difference`). None of them needs the expression
values, so their memory must not follow the expression matrix: at 200k cells it
weighs 0.2 GiB with 2,000 genes and 2.2 GiB with 20,000.

The matrix is CSR float32 with about 7% stored values (every 14th gene from a
random phase per cell), cells spread over 12 samples of two conditions and ten cell
types whose shares differ by sample; uns holds the sample -> condition table and a
per-sample interaction table (20 gene pairs between every two cell types).

The straightforward paths compute the same tables from what the result depends on
and draw the same figure with the same renderer:
- population bars: `pd.crosstab` of sample and cell type, row percentages, the
  sample's condition as "Group", then pl's `plot_population_grouped` with the
  tool's default figure settings, sorted by the most abundant type;
- population box: the same percentages, then the box engine with the tool's settings;
- interaction box: the stored per-sample tables concatenated, filtered by p-value and
  cell type and pivoted to samples x interactions, then the box engine.

Every measurement runs in a fresh interpreter that builds the matrix, runs the path
once on a small matrix (imports, first-use compilation), then measures one call:
the peak resident memory above the level before the call (VmHWM, reset through
/proc/self/clear_refs), then a second call under tracemalloc for the peak of the
memory allocated during the call. Resident memory misses what reuses memory freed
earlier in the process, so below a few MiB the traced peak is the figure to read.
This is not a timed test; each process holds one matrix, and the processes run
one after the other.
"""

from __future__ import annotations

import argparse
import json
import os
import time
import tracemalloc

import numpy as np

from measuring import mib, reset_high_water_mark, resident_kib, run_in_fresh_process

os.environ.setdefault("MPLBACKEND", "Agg")

STRIDE = 14  # every 14th gene per cell: 7.1% stored
N_SAMPLES = 12
CELL_TYPES = [f"Type{k}" for k in range(10)]
GENE_PAIRS = [f"L{k}_R{k}" for k in range(20)]
CCI_CELLS = ["Type0", "Type1"]
TOOLS = ["population", "population-box", "cci-box"]


# ----------------------------------------------------------------- data

def make_adata(n_cells: int, n_genes: int, seed: int = 0):
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp

    rng = np.random.default_rng(seed)
    samples = [f"S{i:02d}" for i in range(1, N_SAMPLES + 1)]
    lut = {s: ("Normal" if i % 2 == 0 else "Tumor") for i, s in enumerate(samples)}
    sample_of_cell = np.array(samples)[rng.integers(0, N_SAMPLES, size=n_cells)]
    # Each sample has its own mix of cell types.
    mix = rng.dirichlet(np.ones(len(CELL_TYPES)), size=N_SAMPLES)
    codes = np.searchsorted(samples, sample_of_cell)
    type_of_cell = np.array(CELL_TYPES)[
        (rng.random(n_cells)[:, None] > np.cumsum(mix[codes], axis=1)).sum(axis=1).clip(0, len(CELL_TYPES) - 1)]

    per_cell = n_genes // STRIDE
    nnz = n_cells * per_cell
    data = np.ones(nnz, dtype=np.float32)
    indices = np.empty(nnz, dtype=np.int32)
    steps = (np.arange(per_cell, dtype=np.int32) * STRIDE)[None, :]
    chunk = max(1, 20_000_000 // max(per_cell, 1))
    for lo in range(0, n_cells, chunk):
        hi = min(n_cells, lo + chunk)
        phase = rng.integers(0, STRIDE, size=(hi - lo, 1), dtype=np.int32)
        indices[lo * per_cell:hi * per_cell] = (phase + steps).ravel()
    indptr = np.arange(0, nnz + 1, per_cell, dtype=np.int64 if nnz >= 2**31 else np.int32)
    X = sp.csr_matrix((data, indices, indptr), shape=(n_cells, n_genes))

    obs = pd.DataFrame({"sample": pd.Categorical(sample_of_cell),
                        "condition": pd.Categorical([lut[s] for s in sample_of_cell]),
                        "celltype_minor": pd.Categorical(type_of_cell)},
                       index=pd.RangeIndex(n_cells).astype(str))
    var = pd.DataFrame(index=[f"G{j:05d}" for j in range(n_genes)])
    uns = {"lut_sample_to_cond": lut, "CCI_sample": {s: interaction_table(rng) for s in samples}}
    return ad.AnnData(X=X, obs=obs, var=var, uns=uns)


def interaction_table(rng):
    import pandas as pd

    rows = [(g, a, b) for g in GENE_PAIRS for a in CELL_TYPES for b in CELL_TYPES]
    genes = [g.split("_") for g, _, _ in rows]
    return pd.DataFrame({"gene_A": [g[0] for g in genes], "gene_B": [g[1] for g in genes],
                         "cell_A": [a for _, a, _ in rows], "cell_B": [b for _, _, b in rows],
                         "pval": rng.choice([0.0, 0.01, 0.2, 0.6, 1.0], size=len(rows)),
                         "mean": rng.exponential(1.0, size=len(rows))},
                        index=[f"{g}--{a}|{b}" for g, a, b in rows])


def matrix_bytes(adata) -> int:
    X = adata.X
    return X.data.nbytes + X.indices.nbytes + X.indptr.nbytes


# ----------------------------------------------------------------- the paths

def settings():
    import tulvek.plotkit as pk

    return {
        "every": pk.SignifTestConfig(pval_cutoff=1.0),
        "loose": pk.SignifTestConfig(pval_cutoff=0.5),
        "exact": pk.FeatureSelectConfig(max_n_items_to_plot=8, items_to_plot=(), target_keywords=(),
                                        keyword_match="exact"),
        "contains": pk.FeatureSelectConfig(max_n_items_to_plot=8, items_to_plot=(), target_keywords=[],
                                           keyword_match="contains"),
    }


# PopulationPlotConfig field -> keyword of plot_population_grouped (the tool's defaults).
BAR_KEYWORDS = {"bar_width": "bar_width", "title": "title", "title_fontsize": "title_fs",
                "title_y_pos": "title_y_pos", "label_fontsize": "label_fs", "tick_fontsize": "tick_fs",
                "xtick_rotation": "xtick_rot", "xtick_ha": "xtick_ha", "legend_fontsize": "legend_fs",
                "legend_loc": "legend_loc", "legend_bbox_to_anchor": "bbox_to_anchor",
                "legend_ncol": "legend_ncol", "cmap": "cmap", "figsize": "figsize", "dpi": "dpi",
                "wspace": "wspace", "hspace": "hspace"}


def crosstab_percentages(adata):
    import pandas as pd

    obs = adata.obs
    counts = pd.crosstab(obs["sample"], obs["celltype_minor"])
    percent = counts.div(counts.sum(axis=1), axis=0) * 100.0
    lut = adata.uns["lut_sample_to_cond"]
    percent.insert(0, "Group", [lut[s] for s in percent.index])
    return counts, percent


def population_straightforward(adata):
    import tulvek.pl as pl
    import tulvek.plotkit as pk

    _, percent = crosstab_percentages(adata)
    top = percent.drop(columns="Group").sum().idxmax()
    cfg = pk.PopulationPlotConfig()
    return pl.plot_population_grouped(percent, sort_by=[top], show=False,
                                      **{kw: getattr(cfg, field) for field, kw in BAR_KEYWORDS.items()})


def population_tool(adata):
    import tulvek.plotkit as pk

    return pk.plot_celltype_population(adata, show=False)


def population_box_straightforward(adata):
    import tulvek.plotkit as pk

    s = settings()
    _, percent = crosstab_percentages(adata)
    return pk.plot_box_with_signif_from_df(percent, group_col="Group", test_cfg=s["every"], select_cfg=s["exact"],
                                           ylabel="Celltype proportion", pval_col="pval", show=False)


def population_box_tool(adata):
    import tulvek.plotkit as pk

    return pk.plot_box_for_celltype_population_with_signif_difference(adata, test_cfg=settings()["every"],
                                                                      show=False)


def cci_straightforward(adata):
    import pandas as pd
    import tulvek.plotkit as pk

    s = settings()
    store, lut = adata.uns["CCI_sample"], adata.uns["lut_sample_to_cond"]
    samples = sorted(store)
    long = pd.concat({k: store[k][["pval", "mean", "cell_A", "cell_B"]] for k in samples},
                     names=["sample", "id"]).reset_index()
    keep = (long["pval"] <= 0.5) & (long["cell_A"].isin(CCI_CELLS) | long["cell_B"].isin(CCI_CELLS))
    ids = sorted(long.loc[keep, "id"].unique())
    wide = long.pivot_table(index="sample", columns="id", values="mean", aggfunc="mean")
    wide = wide.reindex(index=samples, columns=ids)
    wide.insert(0, "Group", [lut[k] for k in samples])
    return pk.plot_box_with_signif_from_df(wide, group_col="Group", test_cfg=s["loose"], select_cfg=s["contains"],
                                           ylabel="CCI sample mean", pval_col="pval", show=False)


def cci_tool(adata):
    import tulvek.plotkit as pk

    return pk.plot_box_for_cci_with_signif_difference(adata, target_cells=CCI_CELLS, test_cfg=settings()["loose"],
                                                      show=False)


PATHS = {
    ("population", "straightforward"): population_straightforward,
    ("population", "tool"): population_tool,
    ("population-box", "straightforward"): population_box_straightforward,
    ("population-box", "tool"): population_box_tool,
    ("cci-box", "straightforward"): cci_straightforward,
    ("cci-box", "tool"): cci_tool,
}


# ----------------------------------------------------------------- runs

def worker(tool: str, path: str, n_cells: int, n_genes: int) -> None:
    import gc

    run = PATHS[(tool, path)]
    run(make_adata(2_000, 100, seed=1))  # imports and first use
    adata = make_adata(n_cells, n_genes)
    gc.collect()
    before = resident_kib("VmRSS")
    reset_high_water_mark()
    start = time.perf_counter()
    result = run(adata)
    seconds = time.perf_counter() - start
    peak = (resident_kib("VmHWM") - before) * 1024
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    run(adata)
    traced = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    failed = isinstance(result, dict) and result.get("error")
    print(json.dumps({"seconds": seconds, "peak_rss": peak, "peak_traced": traced, "x_bytes": matrix_bytes(adata),
                      "error": result.get("error_message") if failed else None}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--worker", nargs=4, metavar=("TOOL", "PATH", "CELLS", "GENES"))
    parser.add_argument("--cells", type=int, default=200_000)
    parser.add_argument("--genes", type=int, nargs="+", default=[2_000, 20_000])
    options = parser.parse_args()
    if options.worker:
        tool, path, cells, genes = options.worker
        worker(tool, path, int(cells), int(genes))
        return

    results = {}
    print(f"{options.cells:,} cells; peak extra resident memory of one call\n")
    print(f"{'tool':15} {'genes':>7} {'X':>13} | resident: {'tool':>13} {'straight':>13} {'ratio':>7} "
          f"| traced: {'tool':>13} {'straight':>13} {'ratio':>7} {'tool/X':>7} | {'s tool':>7} {'s straight':>10}")
    for tool in TOOLS:
        for genes in options.genes:
            row = {path: run_in_fresh_process(__file__, [tool, path, str(options.cells), str(genes)])
                   for path in ("tool", "straightforward")}
            for path, r in row.items():
                if r["error"]:
                    print(f"  note: {tool} {path} returned the error {r['error']!r}")
            results[(tool, genes)] = row
            t, s = row["tool"], row["straightforward"]
            print(f"{tool:15} {genes:7,} {mib(t['x_bytes'])} | {'':9} {mib(t['peak_rss'])} {mib(s['peak_rss'])} "
                  f"{t['peak_rss'] / max(s['peak_rss'], 1):6.2f}x | {'':7} {mib(t['peak_traced'])} "
                  f"{mib(s['peak_traced'])} {t['peak_traced'] / max(s['peak_traced'], 1):6.2f}x "
                  f"{t['peak_traced'] / t['x_bytes']:7.4f} | {t['seconds']:7.2f} {s['seconds']:10.2f}")
    low, high = min(options.genes), max(options.genes)
    if low != high:
        print(f"\ngrowth of the tool's peaks from {low:,} to {high:,} genes (X grows "
              f"{results[(TOOLS[0], high)]['tool']['x_bytes'] / results[(TOOLS[0], low)]['tool']['x_bytes']:.1f}x)")
        for tool in TOOLS:
            a, b = results[(tool, low)]["tool"], results[(tool, high)]["tool"]
            print(f"  {tool:15} resident {mib(a['peak_rss'])} -> {mib(b['peak_rss'])} "
                  f"{b['peak_rss'] / max(a['peak_rss'], 1):6.2f}x; traced {mib(a['peak_traced'])} -> "
                  f"{mib(b['peak_traced'])} {b['peak_traced'] / max(a['peak_traced'], 1):6.2f}x")


if __name__ == "__main__":
    main()
