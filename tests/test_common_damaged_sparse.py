"""A damaged sparse X (as a corrupt .h5ad can hold) gives a clear ValueError, never a crash.

scipy trusts a CSR/CSC matrix's index pointers and indices; a pointer out of order or
an index beyond the shape makes its C++ code read out of bounds. The functions that
index X check its structure first. The probes run in a child interpreter, so a crash
fails the test instead of killing pytest.
"""

from __future__ import annotations

import pathlib

import pytest

from support.forked_python import run_forked

MATRIX = """
import numpy as np, pandas as pd, scipy.sparse as sp, anndata as ad
from support.child_probes import damage as damage_matrix, outcome

def damaged_adata(fmt, damage):
    n_cells, n_genes = 40, 12
    X = sp.random(n_cells, n_genes, density=0.5, format=fmt, random_state=0, dtype="float32") * 5
    damage_matrix(X, damage)
    obs = pd.DataFrame({"sample": [f"s{i % 4}" for i in range(n_cells)],
                        "condition": ["A" if i % 4 < 2 else "B" for i in range(n_cells)]},
                       index=[f"c{i}" for i in range(n_cells)])
    return ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[f"G{j}" for j in range(n_genes)]))

"""

CALLS = {
    "get_gene_expression, all genes": "datakit.get_gene_expression(adata, [], 'sample')",
    "get_gene_expression, listed genes": "datakit.get_gene_expression(adata, ['G1', 'G2'], 'sample')",
    "get_gene_expression_mean, all genes": "deg.get_gene_expression_mean(adata, [], 'sample')",
    "get_gene_expression_mean, listed genes": "deg.get_gene_expression_mean(adata, ['G1', 'G2'], 'sample')",
    "gene box tool": ("plotkit.plot_box_for_gene_expression_with_signif_difference("
                      "adata, target_genes=['G1', 'G2'], show=False)"),
    "violin tool": ("plotkit.plot_violin_for_gene_expression_with_signif_difference("
                    "adata, target_genes=['G1', 'G2'], show=False)"),
}

DAMAGES = ["index-beyond-shape", "negative-index", "pointer-beyond-entries", "pointers-decrease"]

CHILD = MATRIX + f"""
import tulvek.datakit as datakit, tulvek.deg as deg, tulvek.plotkit as plotkit

for fmt in ("csr", "csc"):
    for damage in {DAMAGES!r}:
        for name, call in {CALLS!r}.items():
            adata = damaged_adata(fmt, damage)
            print(f"{{fmt}} | {{damage}} | {{name}} -> {{outcome(lambda: eval(call))}}", flush=True)
"""


def test_damaged_matrices_give_value_error_on_every_path():
    result = run_forked(CHILD, check=False)
    lines = result.stdout.splitlines()
    assert result.returncode == 0, (
        f"child died ({result.returncode}) after {lines[-1:] or 'nothing'}:\n{result.stderr[-2000:]}")
    assert len(lines) == 2 * len(DAMAGES) * len(CALLS)
    for line in lines:
        probe, _, outcome = line.partition(" -> ")
        fmt = probe.split(" | ")[0].upper()
        # Listed and all-genes paths agree: the same error, whatever is asked for.
        assert outcome.startswith(f"ValueError: adata.X is a damaged {fmt} sparse matrix of shape (40, 12): "), line


@pytest.mark.parametrize("fmt, damage, problem", [
    pytest.param("csr", "index-beyond-shape", "column indices must lie in [0, 12), found 1000000", id="csr-index"),
    pytest.param("csc", "negative-index", "row indices must lie in [0, 40), found -1", id="csc-negative"),
    pytest.param("csr", "pointer-beyond-entries", "its index pointers decrease", id="pointer-jump"),
    pytest.param("csc", "pointers-decrease", "its index pointers decrease", id="pointers-swapped"),
])
def test_the_error_says_what_is_wrong(fmt, damage, problem):
    result = run_forked(MATRIX + f"""
import tulvek.datakit as datakit
print(outcome(lambda: datakit.get_gene_expression(damaged_adata({fmt!r}, {damage!r}), [], "sample")))
""", check=False)
    assert result.returncode == 0, result.stderr[-2000:]
    assert problem in result.stdout
    assert "The file it was read from may be corrupt." in result.stdout


def test_marker_tool_on_the_processed_layout():
    # The marker plot reaches X only after finding groups and markers, which the small
    # matrix above does not offer.
    support = str(pathlib.Path(__file__).parent)
    result = run_forked(MATRIX + f"""
import sys
sys.path.insert(0, {support!r})
from support.datasets import make_processed_adata
import tulvek.plotkit as plotkit

adata = make_processed_adata(seed=0)
adata.X.indices[5] = 10**7
print(outcome(lambda: plotkit.plot_markers_and_expression_dot(adata, show=False)))
""", check=False)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("ValueError: adata.X is a damaged CSR sparse matrix of shape (")
    assert "column indices must lie in [0, " in result.stdout


def test_a_damaged_h5ad_file_is_refused(tmp_path):
    # The form users meet: a file whose stored indices were damaged on disk.
    result = run_forked(MATRIX + f"""
import h5py
import tulvek.deg as deg

path = {str(tmp_path / "damaged.h5ad")!r}
damaged_adata("csr", "intact").write_h5ad(path)
with h5py.File(path, "r+") as f:
    f["X/indices"][7] = 999
adata = ad.read_h5ad(path)
print(outcome(lambda: deg.get_gene_expression_mean(adata, ["G1"], "sample")))
""", check=False)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith(
        "ValueError: adata.X is a damaged CSR sparse matrix of shape (40, 12): "
        "column indices must lie in [0, 12), found 999.")
