"""The copy-number heat map's memory: beyond what the drawing itself takes (the same at
any number of cells), one call holds at most about one extra copy of the copy-number
matrix, whatever the size of the expression matrix beside it. Measured with
tracemalloc in a child process, so that nothing else of the test run counts."""

from __future__ import annotations

import json

import pytest

from support.forked_python import run_forked

N_CELLS = 60_000

CHILD = """
N_CELLS = {n_cells}
import gc, json, tracemalloc
import numpy as np, pandas as pd, anndata as ad
import tulvek.plotkit as pk

def matrix(n_cells):
    rng = np.random.default_rng(0)
    major = np.array(["T cell", "B cell", "Epithelial cell", "Fibroblast"])[rng.integers(0, 4, n_cells)]
    condition = np.where(rng.random(n_cells) < 0.5, "Tumor", "Normal")
    obs = pd.DataFrame({"celltype_major": pd.Categorical(major), "condition": pd.Categorical(condition),
                        "ploidy_dec": np.where((major == "Epithelial cell") & (condition == "Tumor"),
                                               "Aneuploid", "Diploid")},
                       index=pd.Index([f"c{i}" for i in range(n_cells)]))
    # 2,000 genes of zeros: untouched pages cost nothing until something copies them.
    adata = ad.AnnData(X=np.zeros((n_cells, 2_000), np.float32), obs=obs)
    adata.obsm["X_cnv"] = rng.normal(0.0, 0.05, size=(n_cells, 300)).astype(np.float32)
    adata.uns["cnv"] = {"chr_pos": {f"chr{k + 1}": 15 * k for k in range(20)}}
    return adata

def peak(adata, **options):
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    pk.plot_cnv_heatmap(adata, show=False, **options)
    extra = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    return extra

# The drawing shows at most 3,000 rows, so its own cost is that of 3,000 drawn cells.
small, small_for_selection = matrix(3_000), matrix(12_000)
pk.plot_cnv_heatmap(small, show=False)  # first use
large = matrix(N_CELLS)
selection = dict(compute_cfg=pk.CNVComputeConfig(target_cells=["Epithelial cell"]))
print(json.dumps({"drawing": peak(small), "all": peak(large),
                  "drawing_selection": peak(small_for_selection, **selection),
                  "selection": peak(large, **selection), "cnv": large.obsm["X_cnv"].nbytes,
                  "share": float((large.obs["celltype_major"] == "Epithelial cell").mean())}))
"""


@pytest.mark.slow
def test_one_call_holds_at_most_one_copy_of_the_copy_number_matrix():
    result = json.loads(run_forked(CHILD.replace("{n_cells}", str(N_CELLS))).stdout.strip().splitlines()[-1])
    cnv = result["cnv"]
    # Beyond the drawing, all cells: the working copy of the matrix (1x) and blocks of rows.
    beyond = (result["all"] - result["drawing"]) / cnv
    assert beyond < 1.3, f"{beyond:.2f} copies of the copy-number matrix held beyond the drawing"
    # A selection copies only the selected cells' rows.
    beyond = (result["selection"] - result["drawing_selection"]) / cnv
    assert beyond < result["share"] + 0.3, f"{beyond:.2f} copies for a selection of {result['share']:.2f}"
