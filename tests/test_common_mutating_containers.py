"""A caller's list or dict that changes while we read it never crashes the interpreter.

An item's __str__, __eq__, __hash__ or __float__ runs Python code in the middle of our
walk; here it clears (or grows) the very container being walked. Python's own code
raises or works on the references it holds, and so must ours. Each probe runs in a
child interpreter, so a use-after-free fails the test instead of killing pytest.
"""

from __future__ import annotations

import pathlib

import pytest

from support.forked_python import run_forked

SUPPORT = str(pathlib.Path(__file__).parent)

CHILD = f"""
import sys
sys.path.insert(0, {SUPPORT!r})
import numpy as np, pandas as pd
import tulvek.pl as pl, tulvek.plotkit as pk, tulvek.deg as deg, tulvek.datakit as dk
from support.datasets import make_processed_adata
from support.child_probes import outcome

class Clearing(str):
    # The first item of a list that it empties whenever Python asks it anything.
    victim = None
    def _clear(self):
        if Clearing.victim is not None:
            Clearing.victim.clear()
    def __eq__(self, other):
        self._clear(); return str.__eq__(self, other)
    def __hash__(self):
        self._clear(); return str.__hash__(self)
    def __str__(self):
        self._clear(); return str.__str__(self)
    def __lt__(self, other):
        self._clear(); return str.__lt__(self, other)

class ClearingFloat(float):
    victim = None
    def __float__(self):
        if ClearingFloat.victim is not None:
            ClearingFloat.victim.clear()
        return float.__float__(self)

def clearing_list(first, *rest):
    items = [Clearing(first), *rest]
    Clearing.victim = items
    return items

"""

LIST_CALLS = {
    "population sort_by": ("pl.plot_population_grouped(pd.DataFrame({'T': [0.5, 0.2], 'B': [0.5, 0.8], "
                           "'Group': ['x', 'y']}, index=['s1', 's2']), sort_by=clearing_list('T', 'B'), show=False)"),
    "get_cci_means genes": "pl.get_cci_means(adata, genes=clearing_list('CXCL13', 'CD274', 'SPP1'))",
    "cci box tool genes": ("pk.plot_box_for_cci_with_signif_difference(adata, "
                           "target_genes=clearing_list('CXCL13', 'CD274', 'SPP1'), show=False)"),
    "cci dot genes": ("pl.plot_cci_dot(adata.uns['CCI'] if 'CCI' in adata.uns else None, "
                      "target_genes=clearing_list('CXCL13', 'CD274', 'SPP1'), show=False)"),
    "expression mean genes": "deg.get_gene_expression_mean(adata, clearing_list('CD3D', 'CD4', 'CD8A'), 'sample')",
    "violin density values": "_values = [ClearingFloat(v) for v in range(40)]; "
                             "ClearingFloat.victim = _values; pl._violin_density(_values)",
}


@pytest.mark.slow
def test_lists_cleared_during_our_walk():
    result = run_forked(CHILD + f"""
adata = make_processed_adata(seed=0)
for name, call in {LIST_CALLS!r}.items():
    print(name, "->", outcome(lambda: exec(call)), flush=True)
""", check=False)
    lines = result.stdout.splitlines()
    assert result.returncode == 0, (
        f"child died ({result.returncode}) after {lines[-1:] or 'nothing'}:\n{result.stderr[-2000:]}")
    assert [line.split(" -> ")[0] for line in lines] == list(LIST_CALLS)
    for line in lines:
        # Working on the items as they were given is as right as a clear error;
        # pybind11's or the C++ library's text is neither.
        assert not any(text in line for text in ("Unable to cast", "std::", "vector::")), line


def test_tool_defaults_with_a_key_that_clears_the_dict():
    result = run_forked(CHILD + """
def tool(adata, *, n=3):
    return None

tools = {}

class ClearingKey(str):
    def __hash__(self):
        tools.clear(); return str.__hash__(self)
    def __eq__(self, other):
        tools.clear(); return str.__eq__(self, other)
    def __str__(self):
        tools.clear(); return "tool"

tools = {}
tools[ClearingKey("tool")] = tool  # the dict holds the only reference to this key
tools["other"] = tool
print(outcome(lambda: print(pk.build_tool_defaults_v3(tools, {}))))
""", check=False)
    assert result.returncode == 0, f"child died ({result.returncode}):\n{result.stderr[-2000:]}"
    # Both tools as they were passed in, each with its default.
    assert "{'tool': {'n': 3}, 'other': {'n': 3}}" in result.stdout


def test_a_cluster_column_list_that_grows_as_it_is_read():
    result = run_forked(CHILD + """
adata = make_processed_adata(seed=0)

class Growing(str):
    def __hash__(self):
        if len(columns) < 10_000:
            columns.append(Growing("cnv_cluster"))
        return str.__hash__(self)
    __eq__ = str.__eq__

columns = [Growing("cnv_cluster")]
print(outcome(lambda: dk.compute_sample_div_index(adata, cluster_col=columns)))
""", check=False)
    assert result.returncode == 0, f"child died ({result.returncode}):\n{result.stderr[-2000:]}"
    assert result.stdout.startswith("TypeError: compute_sample_div_index: cluster_col must name one obs column"), \
        result.stdout
