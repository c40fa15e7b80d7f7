"""Repeated gene or cell names in a data matrix called on directly from a notebook.

Gene symbols repeat in many count files (scanpy only warns), and only the agent's set-up
makes the names unique. A function that looks genes up by name refuses repeated var
names at once, with a ValueError that names some of them and the fix; it used to fail
in pandas ("Reindexing only valid with uniquely valued Index objects") or, with every
name equal, to allocate gigabytes in a merge until the kernel was killed. Functions that
never read gene names, and every function with repeated cell names (cells are chosen by
obs columns, masks and positions, never by name), give the result of the same matrix
with unique names. Those calls run in one child with an address-space limit, so a merge
that grows with the square of the repeats fails as a MemoryError there. The embedding
tool also looks genes up in the raw matrix, whose names set-up leaves as they are.
"""

from __future__ import annotations

import json
import pathlib

import pandas as pd
import pytest

from support.forked_python import run_forked

TESTS = pathlib.Path(__file__).parent
EXAMPLES = TESTS.parent / "examples"

# One child runs every case (the module's fixture, for about two minutes), on one worker.
pytestmark = [pytest.mark.slow, pytest.mark.xdist_group("repeated_names")]

# Functions that look genes up by name, and the others that take a data matrix.
BY_GENE_NAME = [
    "plot_box_for_gene_expression_with_signif_difference",
    "plot_violin_for_gene_expression_with_signif_difference",
    "plot_markers_and_expression_dot",
    "plot_umap",
    "pl.plot_marker_exp",
    "deg.get_gene_expression_mean",
    "datakit.get_gene_expression",
]
NOT_BY_GENE_NAME = [
    "plot_box_for_cci_with_signif_difference",
    "plot_box_for_celltype_population_with_signif_difference",
    "plot_cci_dots",
    "plot_celltype_population",
    "plot_cnv_heatmap",
    "plot_degs_gene_ranking",
    "plot_gsea_go",
    "plot_sankey",
    "pl.get_cci_means",
    "pl.get_population_per_sample",
    "pl.get_sample_to_group_map",
    "pl.plot_cnv",
    "pl.plot_cnv_hit",
    "datakit.compute_sample_div_index",
    "datakit.show_tree",
]

PROBE = r"""
import base64, hashlib, io, contextlib, json, re, resource, sys, warnings
sys.path[:0] = [TESTS, EXAMPLES]
warnings.simplefilter("ignore")
import pandas as pd
from support.datasets import make_processed_adata
import tulvek.datakit as dk, tulvek.deg as deg, tulvek.pl as pl, tulvek.plotkit as pk

GENES = ["CD3E", "CD8A", "GZMB", "IFNG"]
T_CELLS = {"obs_col": "celltype_major", "value": "T cell"}
TOOL_ARGS = {
    "plot_markers_and_expression_dot": {"target_cell": "T cell"},
    "plot_violin_for_gene_expression_with_signif_difference": {
        "target_genes": GENES, "targets": T_CELLS,
        "test_cfg": pk.ViolinSignifTestConfig(pval_cutoff=1.0, log2_FC_cutoff=0.0)},
    "plot_box_for_gene_expression_with_signif_difference": {
        "target_genes": GENES, "test_cfg": pk.SignifTestConfig(pval_cutoff=1.0)},
    "plot_umap": {"items_to_plot": ["celltype_major", "CD3E"]},
    "plot_sankey": {"obs_columns": ["celltype_major", "celltype_minor", "celltype_subset"]},
    "plot_celltype_population": {"targets": {"obs_col": "condition", "value": "Tumor"}},
}
CALLS = {name: (lambda tool, kwargs: lambda a: tool(a, show=False, **kwargs))(tool, TOOL_ARGS.get(name, {}))
         for name, tool in pk.TOOL_FUNCS.items()}
CALLS.update({
    "pl.plot_marker_exp": lambda a: pl.plot_marker_exp(a, markers={"T cell": GENES}, show=False),
    "pl.get_cci_means": lambda a: pl.get_cci_means(a),
    "pl.get_population_per_sample": lambda a: pl.get_population_per_sample(a, "celltype_major"),
    "pl.get_sample_to_group_map": lambda a: pl.get_sample_to_group_map(a),
    "pl.plot_cnv": lambda a: pl.plot_cnv(a, N_cells_min=5, show=False),
    "pl.plot_cnv_hit": lambda a: pl.plot_cnv_hit(pl.plot_cnv(a, N_cells_min=5, show=False)[1], a, show=False),
    "deg.get_gene_expression_mean": lambda a: deg.get_gene_expression_mean(a, genes=GENES),
    "datakit.get_gene_expression": lambda a: dk.get_gene_expression(a, items_to_plot=GENES),
    "datakit.compute_sample_div_index": lambda a: dk.compute_sample_div_index(a),
    "datakit.show_tree": lambda a: dk.show_tree(a),
})

# 800 genes: with every name equal, the merge of the marker search needed 7.6 GiB.
BASE = make_processed_adata(n_cells=160, n_genes=800, seed=3)

def renamed(how):
    adata = BASE.copy()
    if how == "var-few":  # two symbols, one of them a gene the calls ask for, five times each
        names = list(adata.var_names)
        names[-10:] = ["CD3E", "GENE0001"] * 5
        adata.var_names = names
    elif how == "var-all":
        adata.var_names = ["G"] * adata.n_vars
    elif how == "obs-few":
        names = list(adata.obs_names)
        names[5] = names[7] = names[4]
        adata.obs_names = names
    elif how == "obs-all":
        adata.obs_names = ["cell"] * adata.n_obs
    return adata

UUID = re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")

def plain(value):
    # What a result shows, in a form to compare: images and pages (a page's element ids
    # are random), tables as text.
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items() if k != "html_base64"} | (
            {"html": UUID.sub(b"", base64.b64decode(value["html_base64"])).decode()}
            if isinstance(value.get("html_base64"), str) else {})
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return value.to_csv()
    return repr(value)

def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

outcomes = {}
for how in ["unique", "var-few", "var-all", "obs-few", "obs-all"]:
    if how == "var-few":
        # Room for ordinary work, not for a merge of gigabytes; set after the calls on
        # unique names, which compile scanpy's numba code (LLVM aborts when it runs out).
        limit = vm_size() + 2 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for name, call in CALLS.items():
        adata = renamed(how)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                shown = plain(call(adata))
            outcome = {"error": None, "digest": hashlib.sha256(json.dumps(shown).encode()).hexdigest()}
        except Exception as error:
            outcome = {"error": type(error).__name__, "message": str(error)}
        outcomes[f"{name} {how}"] = outcome
print()
print("OUTCOMES", json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def outcomes():
    code = f"TESTS = {str(TESTS)!r}\nEXAMPLES = {str(EXAMPLES)!r}\n" + PROBE
    done = run_forked(code, timeout=900)
    return json.loads(done.stdout.rsplit("\nOUTCOMES ", 1)[1])


def test_every_function_that_takes_a_data_matrix_is_probed(outcomes):
    import tulvek.plotkit as pk

    probed = {key.rsplit(" ", 1)[0] for key in outcomes}
    assert probed == set(BY_GENE_NAME) | set(NOT_BY_GENE_NAME)
    assert set(pk.TOOL_FUNCS) <= probed
    for name in probed:
        assert outcomes[f"{name} unique"]["error"] is None, outcomes[f"{name} unique"]


@pytest.mark.parametrize("name", BY_GENE_NAME)
@pytest.mark.parametrize("how, listed", [
    pytest.param("var-few", "'CD3E', 'GENE0001'", id="a-few-repeated"),
    pytest.param("var-all", "'G'", id="all-equal"),
])
def test_repeated_gene_names_are_refused_with_the_fix(outcomes, name, how, listed):
    outcome = outcomes[f"{name} {how}"]
    assert outcome == {"error": "ValueError", "message":
                       f"adata.var_names holds repeated names ({listed}); make them unique first "
                       "with adata.var_names_make_unique()"}


@pytest.mark.parametrize("name", NOT_BY_GENE_NAME)
@pytest.mark.parametrize("how", ["var-few", "var-all"])
def test_functions_that_never_read_gene_names_ignore_repeats(outcomes, name, how):
    assert outcomes[f"{name} {how}"] == outcomes[f"{name} unique"]


@pytest.mark.parametrize("name", BY_GENE_NAME + NOT_BY_GENE_NAME)
@pytest.mark.parametrize("how", ["obs-few", "obs-all"])
def test_repeated_cell_names_give_the_result_of_unique_ones(outcomes, name, how):
    assert outcomes[f"{name} {how}"] == outcomes[f"{name} unique"]


# ----------------------------------------------------------- the raw matrix's names

def _with_raw(adata, repeated, *, made_unique=False):
    """`adata` with a raw matrix whose last two var names are `repeated` (which also
    names an earlier gene), or those names made unique as anndata makes them. The
    matrix's own names stay unique, as the agent's set-up leaves them: it never
    touches the raw matrix."""
    import anndata

    raw = adata.copy()
    names = list(raw.var_names)
    names[-2:] = [repeated, repeated]
    raw.var_names = anndata.utils.make_index_unique(pd.Index(names)) if made_unique else names
    adata.raw = raw
    return adata


def test_the_embedding_tool_refuses_a_gene_the_raw_matrix_repeats(adata):
    # scanpy colours a gene by the raw matrix when there is one: a repeated raw name
    # failed there with an IndexError (or a KeyError with every name equal).
    import tulvek.plotkit as pk

    with pytest.raises(ValueError) as refused:
        pk.plot_umap(_with_raw(adata, "CD3E"), items_to_plot=["celltype_major", "CD3E"], show=False)
    assert str(refused.value) == (
        "adata.raw.var_names holds repeated names ('CD3E'); make them unique first with "
        "raw = adata.raw.to_adata(); raw.var_names_make_unique(); adata.raw = raw")


@pytest.mark.filterwarnings("ignore:The `igraph` implementation of leiden:FutureWarning")
@pytest.mark.parametrize("items", [
    pytest.param(["celltype_major"], id="cell-annotations"),
    pytest.param(["CD8A"], id="a-gene-it-does-not-repeat"),
])
def test_the_embedding_tool_draws_what_the_raw_matrix_does_not_repeat(adata, items):
    import tulvek.plotkit as pk

    repeating = pk.plot_umap(_with_raw(adata.copy(), "CD3E"), items_to_plot=items, show=False)
    unique = pk.plot_umap(_with_raw(adata.copy(), "CD3E", made_unique=True), items_to_plot=items, show=False)
    assert repeating["img_base64"] == unique["img_base64"]


def test_after_the_agents_set_up_a_repeated_raw_name_is_refused_clearly(adata):
    import tulvek.agentcore as ac

    adata = _with_raw(adata, "CD3E")
    adata.var_names = list(adata.raw.var_names)  # the count file's own symbols
    agent = ac.tulvek("sk-test", "gpt-5", adata)
    assert agent.adata.var_names.is_unique and not agent.adata.raw.var_names.is_unique
    with pytest.raises(ValueError, match=r"^adata\.raw\.var_names holds repeated names \('CD3E'\)"):
        agent.Tool_funcs["plot_umap"](agent.adata, items_to_plot=["CD3E"], show=False)
