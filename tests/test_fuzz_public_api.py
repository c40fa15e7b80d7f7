"""Fixed-seed fuzz of the public functions with odd values, and of the twelve analysis
tools with odd datasets, in child interpreters.

A call may return or raise a Python exception. The test fails when a child dies by a
signal (the notebook's interpreter would be lost) or when C++ text reaches the user.
Every figure a call leaves open is also saved in a vector format, as a notebook's
inline backend or savefig would. The run is bounded: a fixed number of calls per shard,
and a time limit per child.
"""

from __future__ import annotations

import pathlib
import signal
import subprocess
import sys
import os

import pytest

SUPPORT = str(pathlib.Path(__file__).parent)
SEED = 20251218
SHARDS = 4
CALLS_PER_SHARD = 700
DATASET_SHARDS = 4
DATASET_CALLS_PER_SHARD = 200
CHILD_SECONDS = 40
# pybind11's casts and signature checks (ours and those of the libraries we call), and
# the C++ library's own names.
CPP_TEXT = ("Unable to cast", "incompatible function arguments", "std::", "vector::", "basic_string")

# What every child does first: the libraries, and the record of calls on a high
# descriptor of its own (a call handed True or 0 as a file may open and close
# descriptor 1 or 0).
PRELUDE = r'''
import inspect, io, json, os, random, sys, time, warnings
sys.path.insert(0, SUPPORT)
warnings.simplefilter("ignore")
import numpy as np, pandas as pd, scipy.sparse as sp, anndata as ad
from matplotlib.colors import ListedColormap
import matplotlib.pyplot as plt
import tulvek.pl, tulvek.plotkit, tulvek.deg, tulvek.datakit, tulvek.viewkit, tulvek.txlog

_fd = os.open(LOG, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
os.dup2(_fd, 100)
os.close(_fd)
log = os.fdopen(100, "w", buffering=1)
rng = random.Random(SEED * 100 + SHARD)
deadline = time.monotonic() + BUDGET

VECTOR_FORMATS = ["svg", "pdf", "eps", "ps"]

def save_open_figures(i):
    for n, number in enumerate(plt.get_fignums()):
        fmt = VECTOR_FORMATS[(i + n) % len(VECTOR_FORMATS)]
        try:
            plt.figure(number).savefig(io.BytesIO(), format=fmt)
            print(f"OUT {i} saved as {fmt}", file=log, flush=True)
        except Exception as error:
            print(f"OUT {i} saving as {fmt}: {type(error).__name__}: {str(error)[:500]!r}", file=log, flush=True)

def record(i, call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
            print(f"OUT {i} returned", file=log, flush=True)
        except Exception as error:
            print(f"OUT {i} {type(error).__name__}: {str(error)[:500]!r}", file=log, flush=True)
        save_open_figures(i)
    for warning in caught:  # what a notebook shows too
        print(f"OUT {i} warned {str(warning.message)[:500]!r}", file=log, flush=True)
    plt.close("all")

def repeated_names(adata, how):
    """The matrix with names repeated the ways count files repeat them."""
    if how == "var-few":
        names = list(adata.var_names)
        names[-3:] = [names[0]] * 3
        adata.var_names = names
    elif how == "var-all":
        adata.var_names = ["G"] * adata.n_vars
    elif how == "obs-few":
        names = list(adata.obs_names)
        names[1:3] = [names[0]] * 2
        adata.obs_names = names
    elif how == "obs-all":
        adata.obs_names = ["cell"] * adata.n_obs
    return adata
'''

CHILD = PRELUDE + r'''

# Modules whose functions touch only their arguments (no model service, no downloads).
MODULES = [tulvek.pl, tulvek.plotkit, tulvek.deg, tulvek.datakit, tulvek.viewkit, tulvek.txlog]
SKIP = {"display"}

def small_adata():
    rng = np.random.default_rng(0)
    X = sp.random(12, 5, density=0.5, format="csr", random_state=0, dtype="float32")
    obs = pd.DataFrame({"sample": list("abcd") * 3, "condition": list("xy") * 6,
                        "celltype_major": ["T", "B", "T"] * 4}, index=[f"c{i}" for i in range(12)])
    adata = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[f"G{j}" for j in range(5)]))
    adata.obsm["X_cnv"] = rng.normal(size=(12, 6))
    return adata

def repeated_adata(how):
    return repeated_names(small_adata(), how)

def deg_table():
    return pd.DataFrame({"logFC": [2.0, -3.0, 0.1], "pval_adj": [1e-5, 1e-6, 0.5]},
                        index=["G1", json.loads('"G\\ud800"'), "G3"])

def deg_tables():
    return {json.loads('"T \\ud800"'): deg_table()}

def damaged_adata():
    adata = small_adata()
    m = sp.csr_matrix(adata.obsm["X_cnv"])
    m.indices[2] = -1
    adata.obsm["X_cnv"] = m
    return adata

class Clearing(str):
    victim = None
    def __eq__(self, other):
        if Clearing.victim is not None: Clearing.victim.clear()
        return str.__eq__(self, other)
    __hash__ = str.__hash__

def clearing_list():
    items = [Clearing("G1"), "G2", "G3"]
    Clearing.victim = items
    return items

class OddMap:
    N = 0
    def resampled(self, n): return self
    def __call__(self, i): return (0, 0, 0, 1)

VALUES = [
    lambda: None, lambda: 0, lambda: -1, lambda: 2**70, lambda: float("nan"), lambda: float("inf"),
    lambda: True, lambda: "", lambda: json.loads('"\\ud800"'), lambda: "x" * 10_000, lambda: b"\x00",
    lambda: [], lambda: [None], lambda: {}, lambda: {"a": None}, lambda: (1,), lambda: object(),
    lambda: np.array([]), lambda: np.full((2, 2), np.nan), lambda: pd.DataFrame(), lambda: pd.Series([], dtype=float),
    lambda: ListedColormap([]), lambda: OddMap(), lambda: clearing_list(), lambda: small_adata(),
    lambda: damaged_adata(), lambda: {json.loads('"\\udc80"'): 1}, lambda: [json.loads('"\\ud800"')],
    lambda: repeated_adata("var-few"), lambda: repeated_adata("var-all"), lambda: repeated_adata("obs-all"),
    lambda: deg_table(), lambda: deg_tables(),
]

def functions():
    found = []
    for module in MODULES:
        for name in sorted(dir(module)):
            if name.startswith("__") or name in SKIP:
                continue
            f = getattr(module, name)
            if callable(f) and not isinstance(f, type) and not inspect.ismodule(f):
                found.append((f"{module.__name__.split('.')[-1]}.{name}", f))
    return found

def parameters(f):
    try:
        return list(inspect.signature(f).parameters.values())
    except (TypeError, ValueError):
        return []

# The functions that leave their figure open in pyplot, with the table they draw (it
# names a gene with a lone surrogate): half of their calls get it, and odd values for
# a few of their options, so that their figures are drawn and saved in vector formats.
DRAWN = {"deg.plot_volcano": deg_table, "deg.plot_deg": deg_tables}

found = functions()
for i in range(CALLS):
    if time.monotonic() > deadline:
        break
    label, f = rng.choice(found)
    args, kwargs, shown = [], {}, []
    drawn = label in DRAWN and rng.random() < 0.5
    for n, p in enumerate(parameters(f)):
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        if drawn and n == 0:
            args.append(DRAWN[label]())
            shown.append(f"{p.name}=drawn")
            continue
        if p.default is not p.empty and rng.random() < (0.85 if drawn else 0.6):
            continue
        pick = rng.randrange(len(VALUES))
        value = VALUES[pick]()
        if p.kind == p.POSITIONAL_ONLY or (p.kind == p.POSITIONAL_OR_KEYWORD and p.default is p.empty):
            args.append(value)
        else:
            kwargs[p.name] = value
        shown.append(f"{p.name}=#{pick}")
    if "show" in {p.name for p in parameters(f)}:
        kwargs["show"] = False
    print(f"CALL {i} {label}({', '.join(shown)})", file=log, flush=True)
    record(i, lambda: f(*args, **kwargs))
'''

# The twelve tools on the processed layout with its observation columns made odd the
# ways real datasets are: never annotated (all missing, in each missing form), a single
# level, categories no cell uses, mixed types (a label with a lone surrogate among them);
# with 0 or 1 cell or 0 genes; and with repeated gene or cell names.
DATASET_CHILD = PRELUDE + r'''
from support.datasets import make_processed_adata

BASE = make_processed_adata(n_cells=60, n_genes=60, n_samples=4, seed=SEED % 1000)
CELLTYPES = ["celltype_major", "celltype_minor", "celltype_subset"]
COLUMNS = {"condition": ["condition"], "sample": ["sample"], "celltype": CELLTYPES}
STATES = ["as-is", "all-missing", "single-level", "unused-categories", "mixed-types"]
SHAPES = ["as-is", "0 cells", "1 cell", "0 genes"]
NAMES = ["unique", "var-few", "var-all", "obs-few", "obs-all"]
# Arguments that reach each tool's real work on the intact dataset.
ARGS = {
    "plot_markers_and_expression_dot": {"target_cell": "T cell"},
    "plot_violin_for_gene_expression_with_signif_difference": {"target_genes": ["CD3E", "CD8A", "GZMB"]},
    "plot_box_for_gene_expression_with_signif_difference": {"target_genes": ["CD3E", "CD8A", "GZMB"]},
    "plot_sankey": {"obs_columns": CELLTYPES},
}

def odd_column(values, state):
    n = len(values)
    if state == "all-missing":
        kind = rng.choice(["none", "nan", "categorical"])
        if kind == "none":
            return pd.Series([None] * n, index=values.index, dtype="object")
        if kind == "nan":
            return pd.Series(np.nan, index=values.index)
        return pd.Series(pd.Categorical([None] * n, categories=["Normal", "Tumor"]), index=values.index)
    if state == "single-level":
        return pd.Series(pd.Categorical(["only"] * n), index=values.index)
    if state == "unused-categories":
        present = list(dict.fromkeys(values.astype(object).dropna()))
        labels = values.astype(object).where(np.arange(n) % 3 != 0, None)
        return pd.Series(pd.Categorical(labels, categories=present + ["unused", "never seen"]), index=values.index)
    mixed = [1, "a", None, 2.5, True, np.nan, "Tumor", json.loads('"Tumor \\ud800"')]
    return pd.Series([rng.choice(mixed) for _ in range(n)], index=values.index, dtype="object")

def odd_dataset(states, shape, names):
    adata = repeated_names(BASE.copy(), names)
    for group, state in states.items():
        for column in COLUMNS[group]:
            if state != "as-is":
                adata.obs[column] = odd_column(adata.obs[column], state)
    if shape == "0 cells":
        adata = adata[:0].copy()
    elif shape == "1 cell":
        adata = adata[:1].copy()
    elif shape == "0 genes":
        adata = adata[:, []].copy()
    return adata

tools = sorted(tulvek.plotkit.TOOL_FUNCS.items())
for i in range(CALLS):
    if time.monotonic() > deadline:
        break
    name, tool = rng.choice(tools)
    states = {group: rng.choice(STATES) for group in COLUMNS}
    shape = rng.choice(SHAPES)
    names = rng.choice(NAMES)
    kwargs = dict(ARGS.get(name, {}), show=False)
    if "targets" in inspect.signature(tool).parameters and rng.random() < 0.3:
        kwargs["targets"] = {"obs_col": "condition", "value": "Tumor"}
    described = ", ".join(f"{group}={state}" for group, state in states.items())
    print(f"CALL {i} {name}({described}, shape={shape}, names={names}, targets={'targets' in kwargs})",
          file=log, flush=True)
    adata = odd_dataset(states, shape, names)
    record(i, lambda: tool(adata, **kwargs))
'''


def run_shard(child, shard, calls, tmp_path):
    """Runs one shard in a child interpreter and fails on a signal or on C++ text."""
    log = tmp_path / "calls.log"
    code = (f"LOG = {str(log)!r}\nSUPPORT = {SUPPORT!r}\nSEED = {SEED}\nSHARD = {shard}\nCALLS = {calls}\n"
            f"BUDGET = {CHILD_SECONDS}\n" + child)
    env = dict(os.environ, MPLBACKEND="Agg", PYTHONDONTWRITEBYTECODE="1", PYTHONFAULTHANDLER="1")
    try:
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                                cwd=tmp_path, stdin=subprocess.DEVNULL, timeout=CHILD_SECONDS + 120)
    except subprocess.TimeoutExpired:
        pytest.fail(f"shard {shard} hung after {log.read_text().splitlines()[-1:]}")
    lines = log.read_text().splitlines()
    calls = [line for line in lines if line.startswith("CALL ")]
    assert calls, result.stderr[-2000:]
    if result.returncode < 0:
        pytest.fail(f"child died by {signal.Signals(-result.returncode).name} in {calls[-1]}\n"
                    f"{result.stderr[-3000:]}")
    assert result.returncode == 0, result.stderr[-3000:]
    leaks = [f"{previous} -> {line}" for previous, line in zip(lines, lines[1:])
             if line.startswith("OUT ") and any(text in line for text in CPP_TEXT)]
    leaks += [line for line in (result.stdout + result.stderr).splitlines() if any(text in line for text in CPP_TEXT)]
    assert not leaks, "C++ text reached the user:\n" + "\n".join(leaks[:20])


@pytest.mark.slow
@pytest.mark.parametrize("shard", range(SHARDS))
def test_odd_values_never_kill_the_interpreter_or_show_cpp_text(shard, tmp_path):
    run_shard(CHILD, shard, CALLS_PER_SHARD, tmp_path)


@pytest.mark.slow
@pytest.mark.parametrize("shard", range(DATASET_SHARDS))
def test_odd_datasets_never_kill_the_interpreter_or_show_cpp_text(shard, tmp_path):
    run_shard(DATASET_CHILD, shard, DATASET_CALLS_PER_SHARD, tmp_path)
