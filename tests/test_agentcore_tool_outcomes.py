"""What the agent keeps of a real tool run, through `ask` with the package's own
registry and the local model stand-in: the code snippet repeats the run exactly when
pasted into a cell, and a tool's failure result is reported as the failure it is."""

from __future__ import annotations

import math

import pytest

from support.flows import BOX, new_analysis, router
from support.images import assert_same_value, decode_png

QUESTION = "Compare IFNG, GZMB and FOXP3 between tumour and normal T cells"
GENES = ["IFNG", "GZMB", "IL7R", "CXCL13", "PDCD1", "CCR7", "FOXP3", "LAG3"]


@pytest.fixture
def registry_agent(model_service, make_agent):
    """An agent on the package's own tool functions, defaults and configuration map."""
    return make_agent(tool_funcs=None, tool_defaults=None, tool_config_map=None)


def run_snippet_as_a_user(snippet, adata):
    """Executes the snippet the way a notebook cell does, with the data matrix bound
    to the snippet's variable name; returns what the call returned."""
    cell = {"adata_t": adata}
    exec(compile(snippet, "<notebook cell>", "exec"), cell)
    return cell["result"]


@pytest.mark.parametrize("test_cfg", [
    # A class constant of the configuration, set on the instance: FOXP3 drops out of
    # the tested genes at 0.6, so the default 0.2 would test a different gene set.
    pytest.param({"min_nz_pct": 0.6}, id="attribute-beyond-the-fields"),
    # No p-value cut-off at all; its repr "inf" names nothing in a fresh cell.
    pytest.param({"pval_cutoff": math.inf}, id="infinite-cut-off", marks=pytest.mark.slow),
])
def test_the_snippet_repeats_the_agents_run(registry_agent, model_service, adata, notebook, test_cfg):
    model_service.queue(json_answer=new_analysis(plot=True, celltype="T cell"))
    model_service.queue(json_answer={"targets": {"obs_col": "celltype_major", "value": "T cell"},
                                     "target_genes": GENES, "test_cfg": test_cfg})
    record = registry_agent.ask(QUESTION)
    assert record["plot_func"] == BOX

    again = run_snippet_as_a_user(record["plot_code"], adata.copy())

    kept = record["plot_result"]
    assert list(again["table_summaries"]) == list(kept["table_summaries"])
    for comparison, table in kept["table_summaries"].items():
        assert_same_value(table, again["table_summaries"][comparison])
    decode_png(again["img_base64"])
    # the snippet shows its figure as a direct call does
    assert [o for o in notebook.outputs if "image/png" in o.data]


def test_the_setting_beyond_the_fields_changes_the_run(registry_agent, model_service, adata):
    # Guards the case above: with the class default the gene set differs.
    model_service.queue(json_answer=new_analysis(plot=True, celltype="T cell"))
    model_service.queue(json_answer={"targets": {"obs_col": "celltype_major", "value": "T cell"},
                                     "target_genes": GENES, "test_cfg": {"min_nz_pct": 0.6}})
    record = registry_agent.ask(QUESTION)
    tested = set(next(iter(record["plot_result"]["table_summaries"].values())).index)
    assert "FOXP3" not in tested
    assert "test_cfg.min_nz_pct = 0.6" in record["plot_code"]

    from tulvek import plot_box_for_gene_expression_with_signif_difference as box

    default = box(adata.copy(), targets={"obs_col": "celltype_major", "value": "T cell"},
                  target_genes=GENES, show=False)
    assert "FOXP3" in set(next(iter(default["table_summaries"].values())).index)


def test_a_low_resolution_from_the_model_draws(registry_agent, model_service, adata):
    # 50 dpi is a resolution a model asks for; every font of the figure still draws,
    # at half the pixels of the default 100 dpi.
    model_service.queue(json_answer=new_analysis(plot=True, celltype="T cell"))
    model_service.queue(json_answer={"targets": {"obs_col": "celltype_major", "value": "T cell"},
                                     "target_genes": GENES, "style": {"dpi": 50}})
    record = registry_agent.ask(QUESTION)
    assert "dpi=50," in record["plot_code"]
    low = decode_png(record["plot_result"]["img_base64"], min_side=40)

    from tulvek import plot_box_for_gene_expression_with_signif_difference as box

    default = box(adata.copy(), targets={"obs_col": "celltype_major", "value": "T cell"},
                  target_genes=GENES, show=False)
    assert low.size[0] == pytest.approx(decode_png(default["img_base64"]).size[0] / 2, rel=0.1)


def test_a_failed_sankey_is_reported_as_a_failure(registry_agent, model_service, capsys):
    model_service.queue(json_answer=router(tool="plot_sankey", analysis="sankey", draw="sankey",
                                           plot=True, explain_data=True))
    model_service.queue(json_answer={"obs_columns": ["celltype_major", "no_such_column"]})
    model_service.queue("An explanation of a figure that was never drawn.")

    assert registry_agent.ask("Show how major cell types flow into the no_such_column labels") is None

    out = capsys.readouterr().out
    assert "⚠️ WARNING: obs_columns not found in adata.obs: ['no_such_column'] in plot_sankey" in out
    assert len(registry_agent.t_hist) == 0  # nothing kept as an analysis
    assert model_service.pending() == 1  # and nothing explained


GZMB_UNTESTABLE = ("⚠️ WARNING: 'GZMB' not drawn: could not be tested "
                   "(its values do not vary within group 'Tumor').")


def test_the_agent_shows_why_a_requested_gene_is_not_drawn(model_service, capsys):
    # The demo's first question, on its data with GZMB expressed by every cytotoxic CD8+
    # T cell of the Tumor samples: its per-sample values do not vary there, so it cannot
    # be tested.
    from demokit.conversation import PLANNED_ARGUMENTS, QUESTIONS
    from demokit.processed_layout import processed_from_pbmc
    from tulvek.agentcore import tulvek

    adata = processed_from_pbmc()
    obs = adata.obs
    tumor_cd8 = ((obs["celltype_minor"] == "CD8+ Cytotoxic T") & (obs["condition"] == "Tumor")).to_numpy()
    counts = adata.X.tolil()
    counts[tumor_cd8.nonzero()[0], adata.var_names.get_loc("GZMB")] = 5.0
    adata.X = counts.tocsr()
    agent = tulvek("sk-test-secret-0123456789abcdef", "gpt-5", adata)
    model_service.queue(json_answer=new_analysis(plot=True, celltype="CD8+ T cell"))
    model_service.queue(json_answer=PLANNED_ARGUMENTS)

    record = agent.ask(QUESTIONS["new"])

    tables = record["plot_result"]["table_summaries"]
    assert [list(table.index) for table in tables.values()] == [["PRF1"]] * 2
    assert GZMB_UNTESTABLE in capsys.readouterr().out.splitlines()
