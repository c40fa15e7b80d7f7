"""A colormap object with no colours, or an `N` that is no whole number, is refused.

Renderers hand out a group's colour as `cmap(i % cmap.N)`; an empty ListedColormap
made that a division by zero in C++ (the interpreter died of SIGFPE), and an `N` of
2.5 or "5" surfaced as pybind11's cast text. Each probe runs in a child interpreter.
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
from matplotlib.colors import ListedColormap
import tulvek.pl as pl

class OddMap:
    # Quacks like a matplotlib colormap, with a chosen N.
    def __init__(self, n):
        self.N = n
    def resampled(self, n):
        return self
    def __call__(self, i):
        return (0.0, 0.0, 0.0, 1.0)

population = pd.DataFrame({{"T": [0.5, 0.2], "B": [0.5, 0.8], "Group": ["x", "y"]}}, index=["s1", "s2"])
per_sample = pd.DataFrame({{"f": np.arange(6.0)}}, index=list("abcdef"))
groups = pd.Series(list("xxxyyy"), index=per_sample.index)
cells = pd.DataFrame({{"G": np.arange(10.0), "grp": list("ab" * 5)}})
CALLS = {{
    "population": lambda cmap: pl.plot_population_grouped(population, cmap=cmap, show=False),
    "violin": lambda cmap: pl.plot_violin(cells, genes_lst=["G"], group_col="grp", cmap=cmap, show=False),
    "box": lambda cmap: pl.plot_pct_box(per_sample, groups, cmap=cmap, show=False),
}}

def outcome(call, cmap):
    try:
        call(cmap)
        return "returned"
    except Exception as error:
        return f"{{type(error).__name__}}: {{error}}"
"""


@pytest.mark.parametrize("cmap, expected", [
    pytest.param("ListedColormap([])", "ValueError: cmap: the colormap has no colours (N=0)", id="empty"),
    pytest.param("OddMap(0)", "ValueError: cmap: the colormap has no colours (N=0)", id="zero"),
    pytest.param("OddMap(-3)", "ValueError: cmap: the colormap has no colours (N=-3)", id="negative"),
    pytest.param("OddMap(2.5)", "TypeError: cmap: a colormap's N must be a whole number of colours, got float 2.5",
                 id="float"),
    pytest.param("OddMap('5')", "TypeError: cmap: a colormap's N must be a whole number of colours, got str '5'",
                 id="text"),
    pytest.param("OddMap(True)", "TypeError: cmap: a colormap's N must be a whole number", id="bool"),
    pytest.param("OddMap(2**70)", "ValueError: cmap: the colormap has N=1180591620717411303424 colours, more than",
                 id="huge"),
])
def test_every_renderer_refuses_the_colormap(cmap, expected):
    result = run_forked(CHILD + f"""
for name, call in CALLS.items():
    print(name, "->", outcome(call, {cmap}), flush=True)
""", check=False)
    assert result.returncode == 0, f"child died ({result.returncode}):\n{result.stdout}\n{result.stderr[-2000:]}"
    lines = result.stdout.splitlines()
    assert [line.split(" -> ")[0] for line in lines] == ["population", "violin", "box"]
    for line in lines:
        assert line.split(" -> ")[1].startswith(expected), line


def test_a_colormap_with_colours_still_draws():
    result = run_forked(CHILD + """
for name, call in CALLS.items():
    print(name, "->", outcome(call, ListedColormap(["red", "blue"])), outcome(call, OddMap(np.int64(3))))
""", check=False)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [f"{name} -> returned returned" for name in ("population", "violin", "box")]


def test_the_population_tool_refuses_an_empty_colormap_in_its_style():
    # The tools take their colours from the style dataclasses; the same check applies.
    result = run_forked(CHILD + """
from support.datasets import make_processed_adata
import tulvek.plotkit as pk
adata = make_processed_adata(seed=0)
empty = ListedColormap([])
print(outcome(lambda cmap: pk.plot_celltype_population(
    adata, plot_cfg=pk.PopulationPlotConfig(cmap=cmap), show=False), empty))
""", check=False)
    assert result.returncode == 0, f"child died ({result.returncode}):\n{result.stdout}\n{result.stderr[-2000:]}"
    lines = result.stdout.splitlines()
    assert len(lines) == 1
    for line in lines:
        assert line.startswith("ValueError: cmap: the colormap has no colours (N=0)"), line
