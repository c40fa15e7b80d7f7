"""The embedding tool against the same scanpy steps called directly, and what a second
call with the cache computes.

    python benchmarks/bench_umap_tool.py            # 100,000 cells x 2,000 genes
    python benchmarks/bench_umap_tool.py 20000      # another number of cells

The matrix is the tests' processed-dataset generator at that size (sparse counts,
stored principal components that carry the cell-type structure), without a stored
embedding, so a first call computes what such a matrix needs: the neighbour graph on
the stored components, UMAP coordinates and Leiden clusters, then the figure.

- direct: `sc.pp.neighbors` (the tool's keywords), `sc.tl.umap`, `sc.tl.leiden` on a
  copy of the matrix, then the figure the tool draws (`sc.pl.embedding` of the five
  default items, PNG at 150 dpi).
- tool: `plot_umap(adata, show=False)` with its defaults. Each scanpy function it
  calls is wrapped and timed, so its own steps (working copies, graph renames, cache
  writes, abbreviations, item selection, encoding) are the call's time outside them.
- second call: the same call again; every computation that scanpy could be asked
  for (highly variable genes, PCA, neighbours, UMAP, t-SNE, Leiden) is counted.

Numba compiles scanpy's, umap-learn's and pynndescent's kernels on first use; one
warm-up round on 5,000 cells (above the exact-search limit) runs first. Both paths
use every core.
"""

from __future__ import annotations

import argparse
import io
import os
import pathlib
import sys
import time
from collections import Counter, defaultdict

os.environ.setdefault("MPLBACKEND", "Agg")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

ITEMS = ["condition", "celltype_major", "celltype_minor", "ploidy_dec", "sample"]
COMPUTATIONS = [("pp", "highly_variable_genes"), ("tl", "pca"), ("pp", "neighbors"),
                ("tl", "umap"), ("tl", "tsne"), ("tl", "leiden")]


def make_matrix(n_cells: int):
    from support.datasets import make_large_processed_adata

    adata = make_large_processed_adata(n_cells, 2_000, results=False)
    del adata.obsm["X_umap"]
    return adata


class Spy:
    """Wraps scanpy functions (and pyplot's savefig) in place: counts calls, adds up time."""

    def __init__(self):
        import matplotlib.pyplot as plt
        import scanpy as sc

        self.calls: Counter = Counter()
        self.seconds: dict = defaultdict(float)
        self._restore = []
        for namespace, name in [*COMPUTATIONS, ("pl", "embedding")]:
            self._wrap(getattr(sc, namespace), name, f"{namespace}.{name}")
        self._wrap(plt, "savefig", "savefig")

    def _wrap(self, owner, name, label):
        real = getattr(owner, name)

        def timed(*args, **kwargs):
            self.calls[label] += 1
            start = time.perf_counter()
            try:
                return real(*args, **kwargs)
            finally:
                self.seconds[label] += time.perf_counter() - start

        setattr(owner, name, timed)
        self._restore.append((owner, name, real))

    def restore(self):
        for owner, name, real in self._restore:
            setattr(owner, name, real)


def direct(adata) -> dict:
    """The tool's computation and figure as a scanpy user writes them."""
    import matplotlib.pyplot as plt
    import scanpy as sc

    seconds = {}
    work = adata.copy()
    start = time.perf_counter()
    sc.pp.neighbors(work, n_neighbors=11, n_pcs=work.obsm["X_pca"].shape[1], use_rep="X_pca")
    seconds["neighbours"] = time.perf_counter() - start
    start = time.perf_counter()
    sc.tl.umap(work)
    seconds["umap"] = time.perf_counter() - start
    start = time.perf_counter()
    sc.tl.leiden(work, resolution=1.0, key_added="cluster")
    seconds["leiden"] = time.perf_counter() - start
    start = time.perf_counter()
    plt.rcParams["figure.figsize"] = (4, 4)
    sc.pl.embedding(work, basis="X_umap", color=ITEMS, wspace=0.3, hspace=0.3, legend_fontsize=10,
                    ncols=3, palette="Spectral", add_outline=True, vmax="p99", vmin=0, show=False)
    buffer = io.BytesIO()
    plt.savefig(buffer, format="png", dpi=150, bbox_inches="tight")
    plt.close("all")
    seconds["figure"] = time.perf_counter() - start
    return seconds


def tool(adata) -> tuple[float, Spy]:
    import tulvek.plotkit as pk

    spy = Spy()
    try:
        start = time.perf_counter()
        result = pk.plot_umap(adata, show=False)
        total = time.perf_counter() - start
    finally:
        spy.restore()
    assert isinstance(result, dict) and result["img_base64"], result
    return total, spy


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n_cells", nargs="?", type=int, default=100_000)
    args = parser.parse_args()
    import warnings

    warnings.filterwarnings("ignore", category=FutureWarning)

    warm = make_matrix(5_000)
    direct(warm)
    tool(warm)

    start = time.perf_counter()
    adata = make_matrix(args.n_cells)
    print(f"matrix: {adata.n_obs:,} cells x {adata.n_vars:,} genes, {adata.X.nnz:,} stored values, "
          f"{adata.obsm['X_pca'].shape[1]} stored components (built in {time.perf_counter() - start:.0f}s)")

    steps = direct(adata)
    compute = steps["neighbours"] + steps["umap"] + steps["leiden"]
    print("\ndirect scanpy calls")
    for name, seconds in steps.items():
        print(f"  {name:<12} {seconds:8.2f}s")
    print(f"  {'compute':<12} {compute:8.2f}s   (neighbours + UMAP + Leiden)")
    print(f"  {'all':<12} {compute + steps['figure']:8.2f}s")

    total, spy = tool(adata)
    in_scanpy = sum(spy.seconds.values())
    figure = spy.seconds["pl.embedding"] + spy.seconds["savefig"]
    own = total - in_scanpy
    print("\nplot_umap, first call (computes and caches)")
    for label in sorted(spy.seconds):
        print(f"  {label:<22} {spy.calls[label]:2d} call(s) {spy.seconds[label]:8.2f}s")
    print(f"  {'total':<22}           {total:8.2f}s")
    # Against the scanpy compute of the same call too: a shared machine's load can
    # change between the two paths, never within one call.
    print(f"  {'own steps':<22}           {own:8.2f}s = {own / compute:6.1%} of the direct compute, "
          f"{own / (in_scanpy - figure):6.1%} of the call's own compute")
    print(f"  tool / direct: compute {(in_scanpy - figure) / compute:6.3f}x, "
          f"whole call {total / (compute + steps['figure']):6.3f}x")

    second, spy = tool(adata)
    counted = {f"{ns}.{name}": spy.calls[f"{ns}.{name}"] for ns, name in COMPUTATIONS}
    print("\nplot_umap, second call (cache)")
    print(f"  total {second:.2f}s; computations called: {counted}")
    if any(counted.values()):
        raise SystemExit("the second call computed again")


if __name__ == "__main__":
    main()
