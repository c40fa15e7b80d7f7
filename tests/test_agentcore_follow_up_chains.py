"""Follow-ups that build on follow-ups, through `ask`, the real OpenAI client, the
local model stand-in and the registered gene-expression box tool on the test matrix:
a follow-up that names no cell type leaves a record that still says which cell type
and plot type it is about, so a later follow-up about the same cells is served and
one about other cells is refused."""

from __future__ import annotations

import json

import pytest

import tulvek.agentcore as ac
from support.flows import (BOX, record_structured_calls, rerun_patch, router, selector,
                           user_request)

CELL_TYPE = "CD8+ T cell"
TARGETS = {"obs_col": "celltype_minor", "value": CELL_TYPE}
GENES = ["IFNG", "GZMB", "LAG3"]
ADDED = ["PDCD1", "CXCL13"]
# LAG3 is not drawn at the tools' cut-off of 0.1 (its corrected p-value is higher) and
# is drawn at 0.5, so the re-run at 0.5 draws another figure.
LAG3_LEFT_OUT = "⚠️ WARNING: 'LAG3' not drawn: not significant"
REFUSED = "⚠️ WARNING: No previous tx exists for the celltypes, "


def html_of(notebook, since=0):
    return "\n".join(output.data.get("text/html", "") for output in notebook.outputs[since:])


def first_question(agent, model_service):
    """A new analysis of CD8+ T cells, drawn as a box plot."""
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", celltype=CELL_TYPE,
                                           draw="box", plot=True))
    model_service.queue(json_answer={"targets": TARGETS, "target_genes": GENES})
    return agent.ask("Compare IFNG, GZMB and LAG3 in CD8+ T cells between Tumor and Normal.")


def adding_genes(agent, model_service, spec, question):
    """A follow-up routed as `spec` that re-runs the newest record with two more genes."""
    model_service.queue(json_answer=spec)
    model_service.queue(json_answer=selector("0", need_new_compute=True, request=user_request(
        rerun_with_changes=True, render_plot=True)))
    model_service.queue(json_answer=rerun_patch(add=ADDED))
    model_service.queue(json_answer={"targets": TARGETS, "target_genes": GENES + ADDED})
    return agent.ask(question)


def follow_up_without_a_cell_type(agent, model_service, kind):
    """A follow-up whose router names the analysis and the plot but no cell type: it
    re-runs the tool with two more genes, or shows the arguments of the same result."""
    if kind == "rerun":
        return adding_genes(agent, model_service, router(tool=BOX, analysis="deg", reference="box",
                                                         recurrent_query=True, plot=True),
                            "Add PDCD1 and CXCL13.")
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", reference="box",
                                           recurrent_query=True, args=True))
    model_service.queue(json_answer=selector("0", request=user_request(render_args=True)))
    return agent.ask("Which arguments did the box plot use?")


def cut_off_follow_up(agent, model_service, celltype):
    """A follow-up that names a cell type and asks for another cut-off."""
    genes = agent.t_hist.buf[0]["plot_params"]["target_genes"]
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", celltype=celltype,
                                           reference="box", recurrent_query=True, plot=True))
    model_service.queue(json_answer=selector("0", need_new_compute=True, request=user_request(
        rerun_with_changes=True, render_plot=True)))
    model_service.queue(json_answer=rerun_patch(set_params={"test_cfg": {"pval_cutoff": 0.5}}))
    model_service.queue(json_answer={"targets": TARGETS, "target_genes": genes,
                                     "test_cfg": {"pval_cutoff": 0.5}})
    return agent.ask(f"In the {celltype}s, use a cut-off of 0.5.")


@pytest.mark.slow
@pytest.mark.parametrize("kind", ["rerun", "reuse"])
def test_second_follow_up_about_the_same_cells(model_service, make_agent, notebook, capsys, kind):
    agent = make_agent(tool_funcs=None, tool_defaults=None, tool_config_map=None)
    first = first_question(agent, model_service)
    assert first["plot_params"]["test_cfg"]["pval_cutoff"] == 0.1
    assert LAG3_LEFT_OUT in capsys.readouterr().out
    second = follow_up_without_a_cell_type(agent, model_service, kind)
    expected_genes = GENES + ADDED if kind == "rerun" else GENES
    assert second["plot_params"]["target_genes"] == expected_genes

    # The kept record keeps the analysis's cell type and plot type; its other router
    # fields are the follow-up's own.
    kept = agent.t_hist.buf[0]["router_res"]
    assert kept["target_celltype"] == CELL_TYPE and kept["plot_type_to_draw"] == "box"
    assert kept["reference_plot_type"] == "box" and kept["flags"]["recurrent_query"] is True
    (summary,) = ac.summarize_transactions(agent.t_hist.buf)
    assert summary["target_celltype"] == CELL_TYPE and summary["plot_type_to_draw"] == "box"

    calls = record_structured_calls(agent)
    shown_before = len(notebook.outputs)
    capsys.readouterr()
    third = cut_off_follow_up(agent, model_service, CELL_TYPE)
    out = capsys.readouterr().out

    assert third is not None and REFUSED not in out
    assert f"🔁 RERUN: {BOX}" in out and "Processing time: " in out.splitlines()[-1]
    assert third["query"] == first["query"]
    assert third["plot_params"]["test_cfg"]["pval_cutoff"] == 0.5
    assert third["plot_params"]["target_genes"] == expected_genes
    assert third["plot_params"]["targets"] == TARGETS
    assert LAG3_LEFT_OUT not in out
    assert third["plot_result"]["img_base64"] != second["plot_result"]["img_base64"]
    assert "<img" in html_of(notebook, shown_before)
    # The re-run replaced the record it was built on.
    assert len(agent.t_hist) == 1
    assert agent.t_hist.buf[0]["plot_params"]["test_cfg"]["pval_cutoff"] == 0.5

    # What the selector was shown for the third question.
    (selection,) = [call for call in calls if call["schema"] is ac.PREV_TX_SELECTION_SCHEMA_DICT]
    payload = json.loads(selection["user_query"])
    (candidate,) = payload["candidates"]
    assert candidate["target_celltype"] == CELL_TYPE and candidate["plot_type_to_draw"] == "box"


@pytest.mark.slow
def test_second_follow_up_about_other_cells_is_refused(model_service, make_agent, capsys):
    agent = make_agent(tool_funcs=None, tool_defaults=None, tool_config_map=None)
    first_question(agent, model_service)
    follow_up_without_a_cell_type(agent, model_service, "rerun")
    kept = agent.t_hist.buf[0]
    capsys.readouterr()

    assert cut_off_follow_up(agent, model_service, "B cell") is None
    assert capsys.readouterr().out.splitlines()[-1] == REFUSED + "B cell"
    assert agent.t_hist.buf == [kept]
    assert kept["plot_params"]["target_genes"] == GENES + ADDED
    assert kept["plot_params"]["test_cfg"]["pval_cutoff"] == 0.1


@pytest.mark.slow
@pytest.mark.parametrize("model", ["gpt-5", "gemini-2.5-flash"])
def test_rerun_after_a_follow_up_that_names_no_tool(model_service, make_agent, capsys, model):
    # "Which arguments?" names no tool, plot type or cell type (the router's own rule:
    # no plot asked for, no tool); the record it leaves keeps the box tool, so a later
    # "add two genes" still re-runs the box tool on the same cells.
    agent = make_agent(model, tool_funcs=None, tool_defaults=None, tool_config_map=None)
    first = first_question(agent, model_service)
    model_service.queue(json_answer=router(analysis="deg", recurrent_query=True, args=True))
    model_service.queue(json_answer=selector("0", request=user_request(render_args=True)))
    assert agent.ask("어떤 인자를 썼어?")["plot_params"] == first["plot_params"]
    kept = agent.t_hist.buf[0]["router_res"]
    assert (kept["selected_tool"], kept["plot_type_to_draw"], kept["target_celltype"]) == (
        BOX, "box", CELL_TYPE)
    (summary,) = ac.summarize_transactions(agent.t_hist.buf)
    assert summary["selected_tool"] == BOX
    capsys.readouterr()

    third = adding_genes(agent, model_service, router(tool=BOX, analysis="deg", draw="box",
                                                      recurrent_query=True, plot=True),
                         "PDCD1과 CXCL13도 추가해줘.")
    out = capsys.readouterr().out
    assert third is not None, out
    assert f"🔁 RERUN: {BOX}" in out and "Processing time: " in out.splitlines()[-1]
    assert third["plot_func"] == BOX and third["plot_params"]["target_genes"] == GENES + ADDED
    assert third["plot_params"]["targets"] == TARGETS
    assert model_service.pending() == 0
