"""The two request flows on their own: a new analysis (planner, tool run, record) and
a follow-up (selection of an earlier transaction, reuse or re-run)."""

from __future__ import annotations

import ast
import copy
import json

import pytest

import tulvek.agentcore as ac
from tulvek.plotkit import BoxPlotStyle, FeatureSelectConfig, SignifTestConfig
from support.flows import agent, tool  # noqa: F401  (fixtures)
from support.flows import (BOX, IMG, box_maps, done_tokens, new_analysis,
                           record_structured_calls, recording_tool, rerun_patch, resolution, router,
                           selector, tool_result, user_request)

PLANNED = {"target_genes": ["CD3D", "PDCD1"], "test_cfg": {"pval_cutoff": 0.05}}


def fresh_record(spec, query="Compare CD3D between conditions in T cells"):
    return {"query": query, "router_res": copy.deepcopy(spec)}


# ----------------------------------------------------------------- new analysis

def test_nothing_runs_without_a_plot_or_table(agent, model_service, tool, capsys):
    spec = new_analysis(explain_general=True)
    record = fresh_record(spec)
    result = agent.processing_initial_request(spec, record, 7)
    assert result == {"error": False, "res": record, "total_usage": 7}
    assert result["res"] is record and record == fresh_record(spec)
    assert capsys.readouterr().out == "" and model_service.requests == [] and tool.calls == []


@pytest.mark.parametrize("flags", [pytest.param({"plot": True}, id="plot"),
                                   pytest.param({"table_summary": True}, id="table")])
def test_new_analysis_runs_the_tool_and_fills_the_record(agent, model_service, tool, capsys, flags):
    spec = new_analysis(**flags)
    record = fresh_record(spec)
    model_service.queue(json_answer=PLANNED, usage=(100, 23))
    result = agent.processing_initial_request(spec, record, total_usage=12.9)

    assert result == {"error": False, "res": record, "total_usage": 12 + 123}
    assert list(record) == ["query", "router_res", "plot_func", "plot_params", "plot_result",
                            "plot_code"]
    assert record["plot_func"] == BOX
    params = record["plot_params"]
    assert params["target_genes"] == ["CD3D", "PDCD1"] and params["show"] is True
    assert params["test_cfg"] == {"ref_group": None, "pval_cutoff": 0.05, "log2_FC_cutoff": 0.1}
    assert params == agent.Tool_defaults[BOX] | params  # every default present

    (call,) = tool.calls
    assert call["adata"] is agent.adata and call["show"] is False
    assert call["test_cfg"] == SignifTestConfig(pval_cutoff=0.05)
    assert call["select_cfg"] == FeatureSelectConfig() and isinstance(call["style"], BoxPlotStyle)

    # Six kept keys at most, copied: `warnings` and the rest stay behind.
    assert list(record["plot_result"]) == ["data", "img_base64", "table_summaries", "images"]
    assert record["plot_result"]["img_base64"] == IMG

    code = record["plot_code"]
    ast.parse(code)
    assert f"from tulvek import {BOX}, SignifTestConfig, FeatureSelectConfig, BoxPlotStyle" in code
    assert '"show": True' in code and "adata_t" in code

    planner_line, tool_line = capsys.readouterr().out.splitlines()
    assert planner_line.startswith("✅ Constructing parameters .. ") and done_tokens(planner_line) == 123
    assert tool_line.startswith("🛠️ Generating plots .. done (") and tool_line.endswith(")")
    assert spec == new_analysis(**flags)


@pytest.mark.parametrize("returned, message", [
    pytest.param(None, f"Returned None from {BOX}", id="none"),
    pytest.param("❌ ERROR: adata.uns['CCI'] not found.", f"❌ ERROR: adata.uns['CCI'] not found. in {BOX}",
                 id="text"),
    pytest.param({"error": True, "error_message": "No items showed significant differences"},
                 f"No items showed significant differences in {BOX}", id="error-dict"),
    pytest.param({"error": False, "error_message": "judged by the message"},
                 f"judged by the message in {BOX}", id="error-flag-not-read"),
])
def test_tool_failures_become_error_results(model_service, make_agent, capsys, returned, message):
    agent = make_agent(**box_maps(recording_tool(result=returned)))
    spec = new_analysis(plot=True)
    record = fresh_record(spec)
    model_service.queue(json_answer=PLANNED, usage=(5, 5))
    result = agent.processing_initial_request(spec, record, 1)
    assert result == {"error": True, "error_message": message, "res": record, "total_usage": 11}
    assert "plot_params" in record and "plot_result" not in record and "plot_code" not in record
    assert "⚠️ WARNING" not in capsys.readouterr().out


def test_a_failed_result_shows_its_causes_before_the_failure(model_service, make_agent, capsys):
    failed = {"error": True, "error_message": "No numeric feature columns found (excluding group column)",
              "warnings": ["'Neutrophil' is no sender or receiver of any stored interaction.",
                           "No numeric feature columns found (excluding group column)"]}
    agent = make_agent(**box_maps(recording_tool(result=failed)))
    spec = new_analysis(plot=True)
    model_service.queue(json_answer=PLANNED)
    result = agent.processing_initial_request(spec, fresh_record(spec))
    assert result["error_message"] == f"No numeric feature columns found (excluding group column) in {BOX}"
    # the failure's own text is printed once, by the caller, after its causes
    assert capsys.readouterr().out.splitlines()[2:] == [
        "⚠️ WARNING: 'Neutrophil' is no sender or receiver of any stored interaction."]


@pytest.mark.parametrize("warnings, printed", [
    pytest.param(["first", "", "third"], ["⚠️ WARNING: first", "⚠️ WARNING: third"], id="list"),
    pytest.param("one message", ["⚠️ WARNING: one message"], id="text"),
    pytest.param(("a", "b"), [], id="tuple-not-printed"),
    pytest.param([], [], id="empty"),
])
def test_tool_warnings_are_printed(model_service, make_agent, capsys, warnings, printed):
    agent = make_agent(**box_maps(recording_tool(result=tool_result(warnings=warnings,
                                                                    warning_message="kept"))))
    spec = new_analysis(plot=True)
    record = fresh_record(spec)
    model_service.queue(json_answer=PLANNED)
    assert agent.processing_initial_request(spec, record)["error"] is False
    assert capsys.readouterr().out.splitlines()[2:] == printed
    assert record["plot_result"]["warning_message"] == "kept" and "warnings" not in record["plot_result"]


def test_named_pathway_fixes_the_target_genes(agent, model_service, tool, capsys):
    agent.adata.uns["Pathways_DB"] = {"Glycolysis": ["PKM", "HK2\n", "ALDOA"]}
    calls = record_structured_calls(agent)
    spec = new_analysis(plot=True, specific_pathway=True, extra={"pathway_phrase": "glycolysis"})
    record = fresh_record(spec, "Show glycolysis genes")
    model_service.queue(json_answer=resolution("Glycolysis"), usage=(40, 10))
    model_service.queue(json_answer={**PLANNED, "target_genes": ["MODEL", "PICKED"]}, usage=(70, 30))
    result = agent.processing_initial_request(spec, record, 5)

    assert result["total_usage"] == 5 + 50 + 100
    assert record["plot_params"]["target_genes"] == ["ALDOA", "HK2", "PKM"]
    assert tool.calls[0]["target_genes"] == ["ALDOA", "HK2", "PKM"]
    resolver_call, planner_call = calls
    assert resolver_call["user_query"] == planner_call["user_query"] == "Show glycolysis genes"
    block = ac.EXTRA_CONTEXT_FOR_TARGET_GENES.format(
        pathway_phrase="glycolysis", selected_pathway="Glycolysis",
        selected_genes="['ALDOA', 'HK2', 'PKM']")
    assert planner_call["data_context"] == agent.data_context + "\n\n" + block.strip() + "\n"
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("✅ Searching for gene set .. ") and lines[1] == "🛠️ Selected PW: Glycolysis"


@pytest.mark.parametrize("extra, resolver_called", [
    pytest.param({"pathway_phrase": "nothing known"}, True, id="no-entry"),
    pytest.param({"pathway_phrase": ""}, False, id="empty-phrase"),
    pytest.param({}, False, id="no-phrase"),
])
def test_pathway_flag_without_genes_plans_plainly(agent, model_service, extra, resolver_called):
    calls = record_structured_calls(agent)
    spec = new_analysis(plot=True, specific_pathway=True, extra=extra)
    if resolver_called:
        model_service.queue(json_answer=resolution("Nothing"))
    model_service.queue(json_answer=PLANNED)
    result = agent.processing_initial_request(spec, fresh_record(spec))
    assert result["error"] is False and len(calls) == 1 + resolver_called
    assert calls[-1]["data_context"] == agent.data_context
    assert result["res"]["plot_params"]["target_genes"] == ["CD3D", "PDCD1"]


def test_planner_failure_is_an_error_result(agent, model_service, tool, capsys):
    model_service.queue_error(403, "denied")
    spec = new_analysis(plot=True)
    record = fresh_record(spec)
    result = agent.processing_initial_request(spec, record, 3)
    assert result["error"] is True and result["total_usage"] == 3
    assert result["error_message"] == (f"No arguments could be planned for {BOX} "
                                       "(the planner gave no result; see the message above).")
    assert record["plot_func"] == BOX and "plot_params" not in record and tool.calls == []
    assert "❌ generate_parameters failed for tool=" in capsys.readouterr().out


def test_group_keys_the_class_lacks_do_not_stop_the_run(agent, model_service, tool, capsys):
    spec = new_analysis(plot=True)
    model_service.queue(json_answer={"test_cfg": {"min_nz_pct": 0.4, "alpha": 0.05}})
    assert agent.processing_initial_request(spec, fresh_record(spec))["error"] is False
    assert tool.calls[0]["test_cfg"].min_nz_pct == 0.4
    assert "⚠️ WARNING: test_cfg: SignifTestConfig takes no ['alpha']; ignored." in capsys.readouterr().out


def test_empty_arguments_give_no_snippet(model_service, make_agent):
    maps = box_maps(recording_tool())
    maps["tool_defaults"] = {}
    agent = make_agent(**maps)
    spec = new_analysis(plot=True)
    record = fresh_record(spec)
    model_service.queue(json_answer={})
    agent.processing_initial_request(spec, record)
    assert record["plot_params"] == {} and "plot_result" in record and "plot_code" not in record


def test_errors_of_the_flow_propagate(model_service, make_agent, capsys):
    agent = make_agent(**box_maps(recording_tool(raises=ValueError("tool broke"))))
    spec = new_analysis(plot=True)
    model_service.queue(json_answer=PLANNED)
    with pytest.raises(ValueError, match="tool broke"):
        agent.processing_initial_request(spec, fresh_record(spec))
    assert capsys.readouterr().out.endswith("🛠️ Generating plots .. ")

    unknown = router(tool="plot_nothing", analysis="deg", plot=True)
    with pytest.raises(KeyError, match="plot_nothing"):
        agent.processing_initial_request(unknown, fresh_record(unknown))
    assert model_service.pending() == 0 and len(model_service.requests) == 1

    agent.Tool_funcs = {}
    model_service.queue(json_answer=PLANNED)
    record = fresh_record(spec)
    with pytest.raises(KeyError, match=BOX):
        agent.processing_initial_request(spec, record)
    assert "plot_params" in record


def test_real_box_tool_takes_the_planned_arguments(model_service, make_agent):
    """The registered gene-expression box tool, with the tool module's own maps: the
    model's `min_nz_pct` reaches the tool, its stray keys and a data-matrix keyword do not."""
    agent = make_agent(tool_funcs=None, tool_defaults=None, tool_config_map=None)
    spec = new_analysis(plot=True)
    answer = {"target_genes": ["IFNG", "GZMB", "PDCD1", "ACTB"], "adata_t": "not a matrix",
              "targets": {"obs_col": "celltype_major", "value": "T cell"},
              "test_cfg": {"pval_cutoff": 0.5, "min_nz_pct": 0.0, "alpha": 0.05}}
    model_service.queue(json_answer=answer)
    record = fresh_record(spec)
    assert agent.processing_initial_request(spec, record)["error"] is False
    assert record["plot_result"]["data"] and record["plot_result"]["img_base64"].startswith("iVBOR")
    assert set(record["plot_result"]) <= {"data", "img_base64", "table_summaries", "images"}
    assert '"adata_t"' not in record["plot_code"] and '"alpha"' not in record["plot_code"]
    ast.parse(record["plot_code"])

    # The same request with a detection threshold no gene passes.
    model_service.queue(json_answer={**answer, "test_cfg": {"pval_cutoff": 0.5, "min_nz_pct": 0.99}})
    result = agent.processing_initial_request(spec, fresh_record(spec))
    assert result["error_message"] == f"No items showed significant differences in {BOX}"


# ----------------------------------------------------------------- follow-up: shortcut

@pytest.mark.parametrize("flags, expected", [
    pytest.param({"plot": True, "args": True, "code": False, "save": True},
                 dict(render_plot=True, render_args=True, save=True), id="all-flags"),
    pytest.param({"explain_data": True, "table_summary": True},
                 dict(explain=True, render_table=True), id="optional-flags-absent"),
])
@pytest.mark.parametrize("select_only", [False, True])
def test_no_target_means_the_newest_transaction(agent, model_service, capsys, flags, expected,
                                                select_only):
    spec = router(recurrent_query=True, **flags)
    record = fresh_record(spec, "show it again")
    result = agent.processing_recurrent_request(None, record, 40.5, select_tx_only=select_only)
    assert result == {"error": False, "res": record, "total_usage": 40, "selected_tx_id": 0,
                      "user_req": user_request(**expected)}
    assert capsys.readouterr().out == "" and model_service.requests == []


def test_shortcut_shows_the_request_when_verbose(agent, notebook):
    spec = router(recurrent_query=True, plot=True)
    agent.processing_recurrent_request(spec, fresh_record(spec), verbose=True)
    (output,) = notebook.outputs
    assert "'render_plot': True" in output.data["text/plain"]


def test_follow_up_reads_the_router_result_of_the_record(agent):
    with pytest.raises(KeyError, match="router_res"):
        agent.processing_recurrent_request(router(plot=True), {"query": "q"})


# ----------------------------------------------------------------- follow-up: selector

def stored(query, genes=("CD3D",), **router_fields):
    """A record as a new analysis leaves it in the history."""
    spec = new_analysis(plot=True, **router_fields)
    return {"query": query, "router_res": spec, "plot_func": BOX,
            "plot_params": {"target_genes": list(genes), "test_cfg": {"pval_cutoff": 0.1}},
            "plot_result": {"data": "genes", "img_base64": IMG}, "plot_code": "result = ..."}


def fill_history(agent, *records):
    """Adds the records so that the first one given ends up newest (position 0)."""
    for record in reversed(records):
        agent.t_hist.add(record)
    return list(agent.t_hist.buf)


def targeted_follow_up(query="그 그림 다시 보여줘", **flags):
    spec = router(tool=BOX, analysis="deg", reference="box", recurrent_query=True,
                  **({"plot": True} | flags))
    return spec, fresh_record(spec, query)


def test_selector_sees_the_router_result_and_candidates_not_the_question(agent, model_service,
                                                                         capsys):
    fill_history(agent, *(stored(f"question {i}") for i in range(12)))
    calls = record_structured_calls(agent)
    spec, record = targeted_follow_up("그 박스 플롯 다시")
    model_service.queue(json_answer=selector("0"), usage=(1500, 500))
    result = agent.processing_recurrent_request(spec, record, 100)

    assert result == {"error": False, "res": record, "total_usage": 2100, "selected_tx_id": "0",
                      "user_req": ac._normalize_user_request(user_request(render_plot=True))}
    (call,) = calls
    payload = json.loads(call["user_query"])
    assert payload["current_router"] == spec and len(payload["candidates"]) == 10
    assert "그 박스 플롯 다시" not in call["user_query"]
    assert call["schema"] is ac.PREV_TX_SELECTION_SCHEMA_DICT
    assert call["system_message"] == ac.PREV_TX_SELECTION_PROMPT.format(
        schema_text=ac.schema_dict_to_prompt_text(ac.PREV_TX_SELECTION_SCHEMA_DICT))
    (line,) = capsys.readouterr().out.splitlines()
    assert line.startswith("✅ Looking up previous requests .. done (") and done_tokens(line) == 2000


@pytest.mark.parametrize("tx_id", [pytest.param("7", id="beyond"), pytest.param(None, id="null"),
                                   pytest.param("-1", id="negative"),
                                   pytest.param("-5", id="negative-whole-length"),
                                   pytest.param("first", id="text")])
def test_no_record_for_an_identifier_outside_the_history(agent, model_service, notebook, tx_id):
    fill_history(agent, *(stored(f"q{i}") for i in range(5)))
    spec, record = targeted_follow_up()
    warning = "Which <script>alert(1)</script> plot do you mean?"
    model_service.queue(json_answer=selector(tx_id, warning=warning), usage=(3, 3))
    result = agent.processing_recurrent_request(spec, record, 0)
    assert result == {"error": True, "error_message": warning, "res": record, "total_usage": 6,
                      "selected_tx_id": tx_id, "user_req": None}
    html = "".join(output.data.get("text/html", "") for output in notebook.outputs)
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in html and "<script>" not in html


@pytest.mark.parametrize("warning", [pytest.param(None, id="absent"), pytest.param("", id="empty")])
def test_no_record_without_a_warning_says_what_happened(agent, model_service, notebook, warning):
    fill_history(agent, stored("q"))
    spec, record = targeted_follow_up()
    model_service.queue(json_answer=selector("3", warning=warning))
    result = agent.processing_recurrent_request(spec, record)
    sentence = "No earlier result matches this request. Please ask again and name the analysis."
    assert result["error"] is True and result["error_message"] == sentence
    (banner,) = notebook.outputs
    assert sentence in banner.data["text/html"]


def test_saving_whose_selector_finds_nothing_says_what_happened(agent, model_service, capsys):
    fill_history(agent, stored("q"))
    spec, record = targeted_follow_up("save the UMAP")
    model_service.queue(json_answer=selector(None, warning=""))
    agent.save_transaction(spec, record)
    assert capsys.readouterr().out.splitlines()[-1] == (
        "No earlier result matches this request. Please ask again and name the analysis.")
    assert "tulvek_tx" not in agent.adata.uns


def test_selection_only_stops_after_the_lookup(agent, model_service):
    fill_history(agent, stored("q0"), stored("q1"))
    spec, record = targeted_follow_up()
    model_service.queue(json_answer=selector("1", need_new_compute=True,
                                             request=user_request(rerun_with_changes=True)))
    result = agent.processing_recurrent_request(spec, record, select_tx_only=True)
    assert result["error"] is False and result["selected_tx_id"] == "1"
    assert result["user_req"] is None and len(model_service.requests) == 1


@pytest.mark.parametrize("need_new_compute, request_", [
    pytest.param(True, user_request(render_plot=True), id="compute-without-rerun"),
    pytest.param(False, user_request(rerun_with_changes=True), id="rerun-without-compute"),
])
def test_reuse_unless_both_ask_for_a_rerun(agent, model_service, tool, need_new_compute, request_):
    fill_history(agent, stored("q0"))
    spec, record = targeted_follow_up()
    before = copy.deepcopy(record)
    model_service.queue(json_answer=selector("0", need_new_compute=need_new_compute, request=request_))
    result = agent.processing_recurrent_request(spec, record)
    assert result["error"] is False and result["user_req"] == ac._normalize_user_request(request_)
    assert record == before and tool.calls == [] and len(model_service.requests) == 1


def rerun_selection():
    return selector("1", need_new_compute=True,
                    request=user_request(rerun_with_changes=True, render_plot=True))


def test_patch_without_rerun_reuses_the_record(agent, model_service, tool):
    fill_history(agent, stored("q0"), stored("q1"))
    spec, record = targeted_follow_up()
    before = copy.deepcopy(record)
    model_service.queue(json_answer=rerun_selection(), usage=(10, 0))
    model_service.queue(json_answer=rerun_patch(needs_rerun=False), usage=(999, 0))
    result = agent.processing_recurrent_request(spec, record, 1)
    assert result["error"] is False and result["total_usage"] == 11
    assert record == before and tool.calls == []


def test_rerun_writes_the_new_run_under_the_earlier_question(agent, model_service, tool, capsys):
    history = fill_history(agent, stored("newest"), stored("Compare CD3D in T cells"))
    spec, record = targeted_follow_up("PDCD1도 추가해줘")
    model_service.queue(json_answer=rerun_selection(), usage=(200, 0))
    model_service.queue(json_answer=rerun_patch(add=["PDCD1"]), usage=(1000, 0))
    model_service.queue(json_answer={"test_cfg": {"pval_cutoff": 0.05}}, usage=(1000, 0))
    result = agent.processing_recurrent_request(spec, record, 50, verbose=False)

    # Only the selector's tokens count.
    assert result["error"] is False and result["total_usage"] == 250
    assert result["selected_tx_id"] == "1"
    assert record["query"] == "Compare CD3D in T cells" and record["router_res"] == spec
    assert record["plot_func"] == BOX
    assert record["plot_params"]["target_genes"] == ["CD3D", "PDCD1"]
    assert record["plot_result"]["img_base64"] == IMG and "plot_code" in record
    assert tool.calls[0]["target_genes"] == ["CD3D", "PDCD1"] and tool.calls[0]["show"] is False
    assert agent.t_hist.buf == history  # the history is the caller's to change
    lines = capsys.readouterr().out.splitlines()
    assert f"🔁 RERUN: {BOX}" in lines
    assert lines[-1].startswith("🛠️ Generating plots .. done (")


@pytest.mark.parametrize("returned, message", [
    pytest.param(None, f"Returned None from {BOX}", id="none"),
    pytest.param({"error_message": "no significant genes"}, f"no significant genes in {BOX}", id="error"),
])
def test_failed_rerun_leaves_the_record(model_service, make_agent, returned, message):
    agent = make_agent(**box_maps(recording_tool(result=returned)))
    fill_history(agent, stored("q0"), stored("q1"))
    spec, record = targeted_follow_up()
    before = copy.deepcopy(record)
    for answer in (rerun_selection(), rerun_patch(add=["X"]), {}):
        model_service.queue(json_answer=answer)
    result = agent.processing_recurrent_request(spec, record)
    assert result["error"] is True and result["error_message"] == message
    assert result["user_req"]["rerun_with_changes"] is True and record == before


def test_rerun_whose_planning_fails(agent, model_service, tool):
    fill_history(agent, stored("q0"), stored("q1"))
    spec, record = targeted_follow_up()
    model_service.queue(json_answer=rerun_selection())
    model_service.queue(json_answer=rerun_patch(add=["X"]))
    model_service.queue_error(403, "denied")
    result = agent.processing_recurrent_request(spec, record)
    assert result["error"] is True and "No arguments could be planned" in result["error_message"]
    assert tool.calls == []


def test_selector_answer_is_shown_when_verbose(agent, model_service, notebook):
    fill_history(agent, stored("q0"))
    spec, record = targeted_follow_up()
    model_service.queue(json_answer=selector("0"))
    agent.processing_recurrent_request(spec, record, verbose=True)
    assert any("'selected_tx_id': '0'" in output.data["text/plain"] for output in notebook.outputs)
