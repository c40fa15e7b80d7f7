"""`ask` end to end: routing through the real client against the local model
service, the shortcuts, the choice between a new analysis and a follow-up, what each
path prints and returns, and how errors travel."""

from __future__ import annotations

import ast

import openai
import pytest

import tulvek.agentcore as ac
from support.flows import agent, tool  # noqa: F401  (fixtures)
from support.flows import (BOX, box_maps, done_tokens, new_analysis, record_structured_calls,
                           recording_tool, router, tool_result)

QUESTION = "T 세포에서 CD3D 발현을 조건별로 비교해줘"
PLANNED = {"target_genes": ["CD3D"]}


def earlier_record(query="earlier question"):
    return {"query": query, "router_res": new_analysis(plot=True), "plot_func": BOX,
            "plot_params": {"target_genes": ["CD3D"]}, "plot_result": tool_result()}


# ----------------------------------------------------------------- the entry point

@pytest.mark.parametrize("question", [pytest.param(None, id="none"), pytest.param(5, id="number"),
                                      pytest.param(type("Text", (str,), {})("q"), id="str-subclass")])
def test_question_must_be_text(agent, model_service, capsys, question):
    with pytest.raises(TypeError, match=r"Argument 'user_query' has incorrect type \(expected str"):
        agent.ask(question)
    assert capsys.readouterr().out == "" and model_service.requests == []


def test_auto_render_is_tested_first(agent, model_service):
    class Undecided:
        def __bool__(self):
            raise ValueError("no truth value")

    with pytest.raises(ValueError, match="no truth value"):
        agent.ask(None, auto_render=Undecided())
    with pytest.raises(TypeError, match=r"ask\(\) got an unexpected keyword argument 'render'"):
        agent.ask(QUESTION, render=True)
    assert model_service.requests == []


@pytest.mark.parametrize("call", [
    pytest.param(lambda agent: agent.ask(QUESTION), id="plain"),
    pytest.param(lambda agent: agent.ask(user_query=QUESTION), id="keyword"),
    pytest.param(lambda agent: agent.ask(QUESTION, False, True), id="positional-options"),
    pytest.param(lambda agent: agent.ask(QUESTION, auto_render=False, verbose=True), id="options"),
])
def test_options_change_nothing(agent, model_service, capsys, call):
    model_service.queue(json_answer=router(recurrent_query=True, plot=True), usage=(300, 45))
    assert call(agent) is None
    routing, warning = capsys.readouterr().out.splitlines()
    assert routing.startswith("✅ Analyzing query .. done (") and done_tokens(routing) == 345
    assert warning == "⚠️ WARNING: No transaction history found."
    (request,) = model_service.requests
    assert request.texts()[0].endswith("[USER]\n" + QUESTION)


def test_routing_call_and_its_failure(agent, model_service, capsys):
    calls = record_structured_calls(agent)
    model_service.queue_error(403, "denied")
    with pytest.raises(openai.PermissionDeniedError):
        agent.ask(QUESTION)
    assert capsys.readouterr().out == "✅ Analyzing query .. "
    (call,) = calls
    assert call["user_query"] == QUESTION and call["schema"] is ac.ROUTER_SCHEMA
    assert call["system_message"] == ac.ROUTER_PROMPT and call["data_context"] == agent.data_context
    assert call["max_retries"] == agent.max_retries


# ----------------------------------------------------------------- the flow choice

NO_HISTORY = "⚠️ WARNING: No transaction history found."


@pytest.mark.parametrize("spec", [
    pytest.param(router(tool=BOX, analysis="deg", recurrent_query=True, plot=True), id="recurrent-with-tool"),
    pytest.param(router(explain_general=True), id="no-target-general-question"),
    pytest.param(router(tool="none", celltype="B cell", plot=True), id="tool-none"),
    pytest.param(router(info=True, plot=True), id="info-without-answer"),
    pytest.param(router(extra={"info_answer": "about the data"}, plot=True), id="answer-without-info"),
])
def test_follow_up_path_with_an_empty_history(agent, model_service, tool, capsys, spec):
    model_service.queue(json_answer=spec)
    assert agent.ask(QUESTION) is None
    assert capsys.readouterr().out.splitlines()[1:] == [NO_HISTORY]
    assert tool.calls == [] and len(model_service.requests) == 1
    assert agent.last_tx == spec and len(agent.t_hist) == 0


def test_new_analysis_without_plot_or_table_returns_the_question(agent, model_service, tool, capsys):
    spec = new_analysis(args=True, code=True)
    model_service.queue(json_answer=spec)
    result = agent.ask(QUESTION)
    assert result == {"query": QUESTION}
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and lines[1].startswith("Processing time: ") and lines[1].endswith(" ")
    assert tool.calls == [] and len(agent.t_hist) == 0


def test_router_warning_is_printed_after_the_routing_line(agent, model_service, capsys):
    for warning in ("세포 타입이 모호합니다 <b>", "", None):
        extra = {} if warning is None else {"user_warning": warning}
        model_service.queue(json_answer=router(recurrent_query=True, plot=True, extra=extra))
        agent.ask(QUESTION)
        lines = capsys.readouterr().out.splitlines()
        expected = [f"⁉️ WARNING: {warning}"] if warning else []
        assert lines[1:-1] == expected and lines[-1] == NO_HISTORY


def test_router_fields_are_shown_while_rem_router_is_off(agent, model_service, notebook):
    agent.rem_router = False
    spec = new_analysis(args=False)
    model_service.queue(json_answer=spec)
    result = agent.ask(QUESTION)
    texts = [output.data["text/plain"] for output in notebook.outputs]
    assert ast.literal_eval(texts[0]) == spec["flags"]
    assert texts[1:] == ["query_item: none", "target_analysis: deg", "target_celltype: none",
                         "plot_type_to_draw: box", "reference_plot_type: none", f"selected_tool: {BOX}",
                         "tree_target: not_specified"]
    assert all(set(output.data) == {"text/plain"} for output in notebook.outputs)
    # The returned copy keeps the router answer while rem_router is off.
    assert result == {"query": QUESTION, "router_res": spec}


# ----------------------------------------------------------------- new analysis: errors

def test_tool_error_result_ends_the_request(model_service, make_agent, capsys):
    agent = make_agent(**box_maps(recording_tool(result={"error": True, "error_message": "no genes"})))
    model_service.queue(json_answer=new_analysis(plot=True))
    model_service.queue(json_answer=PLANNED)
    assert agent.ask(QUESTION) is None
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == f"⚠️ WARNING: no genes in {BOX}"
    assert not any(line.startswith("Processing time") for line in lines)
    assert len(agent.t_hist) == 0 and agent.last_tx["selected_tool"] == BOX


def test_planner_failure_ends_the_request_with_a_message(agent, model_service, tool, capsys):
    model_service.queue(json_answer=new_analysis(plot=True))
    model_service.queue_error(403, "denied")
    assert agent.ask(QUESTION) is None
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"⚠️ WARNING: No arguments could be planned for {BOX} "
        "(the planner gave no result; see the message above).")
    assert tool.calls == []


def test_exceptions_of_a_new_analysis_reach_the_caller(model_service, make_agent):
    agent = make_agent(**box_maps(recording_tool(raises=ValueError("tool broke"))))
    model_service.queue(json_answer=new_analysis(table_summary=True))
    model_service.queue(json_answer=PLANNED)
    with pytest.raises(ValueError, match="tool broke"):
        agent.ask(QUESTION)
    model_service.queue(json_answer=new_analysis(plot=True, specific_pathway=True,
                                                 extra={"pathway_phrase": "glycolysis"}))
    del agent.adata.uns["Pathways_DB"]
    with pytest.raises(KeyError, match="Pathways_DB"):
        agent.ask(QUESTION)


# ----------------------------------------------------------------- follow-up: guarded part

@pytest.fixture
def with_history(agent):
    agent.t_hist.add(earlier_record())
    return agent


def test_follow_up_that_asks_for_nothing_goes_to_the_finish(with_history, model_service, capsys):
    agent = with_history
    before = list(agent.t_hist.buf)
    model_service.queue(json_answer=router(recurrent_query=True, explain_general=True, save=False))
    assert agent.ask(QUESTION) == {"query": QUESTION}
    assert capsys.readouterr().out.splitlines()[1].startswith("Processing time: ")
    assert agent.t_hist.buf == before


@pytest.mark.parametrize("failure", [pytest.param(ValueError("broken"), id="ordinary"),
                                     pytest.param(RuntimeError("model"), id="runtime")])
def test_follow_up_errors_are_reported(with_history, model_service, capsys, failure):
    agent = with_history

    def failing(*args, **kwargs):
        raise failure

    agent.processing_recurrent_request = failing
    model_service.queue(json_answer=router(recurrent_query=True, plot=True))
    assert agent.ask(QUESTION) is None
    assert capsys.readouterr().out.splitlines()[-1] == (
        "❌ ERROR: Failed to produce valid response. Please try again.")


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_get_through_the_follow_up_guard(with_history, model_service, interrupt):
    agent = with_history

    def interrupted(*args, **kwargs):
        raise interrupt

    agent.processing_recurrent_request = interrupted
    model_service.queue(json_answer=router(recurrent_query=True, plot=True))
    with pytest.raises(interrupt):
        agent.ask(QUESTION)


def test_follow_up_error_result_ends_the_request(with_history, model_service, capsys):
    agent = with_history
    seen = {}

    def flow(router_spec, res_to_save, **kwargs):
        seen.update(kwargs, record=dict(res_to_save))
        return {"error": True, "error_message": "nothing fits", "res": res_to_save,
                "total_usage": kwargs["total_usage"]}

    agent.processing_recurrent_request = flow
    model_service.queue(json_answer=router(recurrent_query=True, plot=True), usage=(60, 6))
    assert agent.ask(QUESTION) is None
    assert capsys.readouterr().out.splitlines()[-1] == "⚠️ WARNING: nothing fits"
    assert seen["total_usage"] == 66 and seen["verbose"] is False and seen["select_tx_only"] is False
    assert list(seen["record"]) == ["query", "router_res"]
