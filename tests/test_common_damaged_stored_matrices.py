"""Damaged sparse matrices beyond X (obsm, layers, obsp) and an X whose index pointers
are not 1-D give a clear ValueError before scipy, scanpy or numba touch them.

Each probe runs in a child interpreter: scipy trusts the structure and reads out of
bounds, so today's failure is a dead interpreter, not an exception.
"""

from __future__ import annotations

import pathlib

import pytest

from support.forked_python import run_forked

SUPPORT = str(pathlib.Path(__file__).parent)

CHILD = f"""
import sys
sys.path.insert(0, {SUPPORT!r})
import numpy as np, scipy.sparse as sp
import tulvek.pl as pl, tulvek.plotkit as pk
from support.datasets import make_processed_adata
from support.child_probes import damage as damage_matrix, outcome

def damage(matrix, how):
    m = sp.csr_matrix(matrix, dtype="float32", copy=True)
    m.sort_indices()
    return damage_matrix(m, how)

base = make_processed_adata(seed=0)
"""

from support.child_probes import DAMAGES


def test_a_damaged_copy_number_matrix():
    result = run_forked(CHILD + f"""
for how in {DAMAGES!r}:
    adata = base.copy()
    adata.obsm["X_cnv"] = damage(adata.obsm["X_cnv"], how)
    print(how, "tool ->", outcome(lambda: pk.plot_cnv_heatmap(adata, show=False)), flush=True)
    print(how, "pl ->", outcome(lambda: pl.plot_cnv(adata, groupby="celltype_major", show=False)), flush=True)
""", check=False)
    lines = result.stdout.splitlines()
    assert result.returncode == 0, (
        f"child died ({result.returncode}) after {lines[-1:] or 'nothing'}:\n{result.stderr[-2000:]}")
    assert len(lines) == 2 * len(DAMAGES)
    for line in lines:
        assert "ValueError: adata.obsm['X_cnv'] is a damaged CSR sparse matrix of shape" in line, line


@pytest.mark.parametrize("store, key", [("layers", "counts"), ("obsp", "distances"), ("obsm", "X_pca")])
def test_the_embedding_tool_checks_every_store(store, key):
    result = run_forked(CHILD + f"""
adata = base.copy()
n = adata.n_obs
shape = {{"layers": adata.shape, "obsp": (n, n), "obsm": (n, 5)}}[{store!r}]
getattr(adata, {store!r})[{key!r}] = damage(sp.random(*shape, density=0.3, random_state=0), "negative-index")
print(outcome(lambda: pk.plot_umap(adata, show=False)))
""", check=False)
    assert result.returncode == 0, f"child died ({result.returncode}):\n{result.stderr[-2000:]}"
    assert result.stdout.startswith(
        f"ValueError: adata.{store}['{key}'] is a damaged CSR sparse matrix of shape"), result.stdout
    assert "indices must lie in [0, " in result.stdout


def test_an_x_with_two_dimensional_index_pointers():
    result = run_forked(CHILD + """
import anndata as ad
X = sp.random(30, 8, density=0.5, format="csr", random_state=0, dtype="float32")
X.indptr = X.indptr.reshape(-1, 1)
adata = ad.AnnData(X=X)
print(outcome(lambda: pk._ensure_log1p_state(adata)))
""", check=False)
    assert result.returncode == 0, f"child died ({result.returncode}):\n{result.stderr[-2000:]}"
    assert result.stdout.startswith("ValueError: adata.X is a damaged CSR sparse matrix of shape (30, 8): "
                                    "its data, indices and index pointers must be 1-D arrays"), result.stdout
