"""`ask` end to end: routing through the real client against the local model
service, the shortcuts, the choice between a new analysis and a follow-up, what each
path prints and returns, and how errors travel."""

from __future__ import annotations

import ast
import base64
import io

import docx
import openai
import pytest

import tulvek.agentcore as ac
from support.flows import agent, tool  # noqa: F401  (fixtures)
from support.flows import (BOX, box_maps, done_tokens, new_analysis,
                           record_structured_calls, recording_tool, rerun_patch, router, selector,
                           tool_result, user_request)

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
    # A warning is shown as one line without the blanks around it; a blank one, which
    # would leave the prefix alone on its line, is not shown.
    for warning, shown in (("세포 타입이 모호합니다 <b>", "세포 타입이 모호합니다 <b>"), ("", None),
                           (None, None), (" ", None), ("\n\t", None),
                           ("\nCell type not found. ", "Cell type not found.")):
        extra = {} if warning is None else {"user_warning": warning}
        model_service.queue(json_answer=router(recurrent_query=True, plot=True, extra=extra))
        agent.ask(QUESTION)
        lines = capsys.readouterr().out.splitlines()
        expected = [f"⁉️ WARNING: {shown}"] if shown else []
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


# ----------------------------------------------------------------- presentation: new analysis

def html_of(notebook):
    return "\n".join(output.data.get("text/html", "") for output in notebook.outputs)


def next_inputs(shell):
    """The code snippets placed into the next notebook cell (and clears them)."""
    placed = [text for text, _ in shell.placed]
    shell.placed.clear()
    return placed


def test_new_analysis_shows_the_figure_and_keeps_the_record(agent, model_service, notebook, capsys):
    model_service.queue(json_answer=new_analysis(plot=True, args=True), usage=(100, 0))
    model_service.queue(json_answer=PLANNED, usage=(20, 0))
    result = agent.ask(QUESTION)

    assert list(result) == ["query", "plot_func", "plot_params", "plot_result", "plot_code"]
    assert result["query"] == QUESTION and result["plot_params"]["target_genes"] == ["CD3D"]
    assert "<img" in html_of(notebook)  # the merged figure
    assert "target_genes" in html_of(notebook)  # the argument table
    (kept,) = agent.t_hist.buf
    assert kept["router_res"]["flags"]["plot"] is True and kept["plot_result"] == result["plot_result"]
    assert kept is not result and kept["plot_params"] is not result["plot_params"]
    assert capsys.readouterr().out.splitlines()[-1].startswith("Processing time: ")


def test_figure_missing_offers_the_code_and_is_not_kept(model_service, make_agent, shell, capsys):
    agent = make_agent(**box_maps(recording_tool(result={"data": "genes", "warnings": []})))
    agent.t_hist.add(earlier_record("saved instead"))
    model_service.queue(json_answer=new_analysis(plot=True, code=True, save=True))
    model_service.queue(json_answer=PLANNED)
    model_service.queue("an explanation written while saving")
    result = agent.ask(QUESTION)
    assert "⚠️ WARNING: Image not available." in capsys.readouterr().out
    assert next_inputs(shell) == [result["plot_code"], result["plot_code"]]
    assert len(agent.t_hist) == 1 and agent.t_hist.buf[0]["query"] == "saved instead"
    assert "saved instead" in agent.adata.uns["tulvek_tx"]


def test_html_figure_counts_as_a_figure(model_service, make_agent, notebook):
    html = base64.b64encode(b"<html><body>sankey</body></html>").decode()
    agent = make_agent(**box_maps(recording_tool(
        result={"data": "Sankey diagram", "img_base64": None, "html_base64": html})))
    model_service.queue(json_answer=new_analysis(plot=True))
    model_service.queue(json_answer=PLANNED)
    agent.ask(QUESTION)
    assert "<iframe" in html_of(notebook) and 'width="800"' in html_of(notebook)
    assert len(agent.t_hist) == 1


def test_explained_result_carries_the_explanation_and_the_total(agent, model_service, notebook):
    model_service.queue(json_answer=new_analysis(plot=True, explain_data=True), usage=(100, 0))
    model_service.queue(json_answer=PLANNED, usage=(20, 0))
    model_service.queue("CD3D is higher in tumour T cells.", usage=(30, 5))
    result = agent.ask(QUESTION)
    assert result["explanation"] == "CD3D is higher in tumour T cells."
    assert result["total_usage"] == 155
    assert model_service.requests[-1].images()  # the figure went to the model
    assert agent.t_hist.buf[0]["explanation"] == result["explanation"]
    assert result["report"].getvalue()[:2] == b"PK"  # a Word document


def test_characters_xml_cannot_hold_still_give_a_report_and_a_kept_record(agent, model_service,
                                                                          notebook):
    # A stray control character in the question or the answer used to fail the Word
    # document inside `ask`: the figure was shown, the record never kept.
    question = QUESTION + "\x1b"
    answer = "CD3D is\x0bhigher\x00 in tumour T cells."
    model_service.queue(json_answer=new_analysis(plot=True, explain_data=True))
    model_service.queue(json_answer=PLANNED)
    model_service.queue(answer)
    result = agent.ask(question)
    assert result["query"] == question and result["explanation"] == answer  # raw text kept
    assert agent.t_hist.buf[0]["explanation"] == answer
    document = docx.Document(io.BytesIO(result["report"].getvalue()))
    assert [p.text for p in document.paragraphs if p.text] == [
        "💡 " + QUESTION + "\ufffd", "[Analysis Visualization Results]...",
        "CD3D is\ufffdhigher\ufffd in tumour T cells."]


def test_empty_explanation_is_kept_as_text(agent, model_service, notebook):
    # Only an answer without text (None) writes nothing; an empty text is an answer.
    model_service.queue(json_answer=new_analysis(plot=True, explain_data=True))
    model_service.queue(json_answer=PLANNED)
    model_service.queue("")
    result = agent.ask(QUESTION)
    assert result["explanation"] == "" and "total_usage" in result
    assert len(agent.t_hist) == 1


def test_general_question_is_answered_and_not_kept(agent, model_service, notebook, tool, capsys):
    model_service.queue(json_answer=new_analysis(explain_general=True, explain_data=True),
                        usage=(10, 0))
    model_service.queue("T cells are lymphocytes <b>.", usage=(10, 0))
    result = agent.ask(QUESTION)
    assert result == {"query": QUESTION} and tool.calls == [] and len(agent.t_hist) == 0
    link = html_of(notebook)
    assert "📂 Click here to download the report" in link and QUESTION + ".docx" in link
    assert "✅ Generating an explanation .. " in capsys.readouterr().out


def test_report_request_without_saved_transactions(agent, model_service, capsys):
    model_service.queue(json_answer=new_analysis(reportgen=True))
    agent.ask(QUESTION)
    assert "ℹ️ INFO: No transaction(s) found." in capsys.readouterr().out


# ----------------------------------------------------------------- presentation: shortcuts

def test_tree_shortcut(agent, model_service, capsys):
    spec = router(tree=True, plot=True)
    model_service.queue(json_answer=spec)
    assert agent.ask(QUESTION) is None
    out = capsys.readouterr().out
    assert "Processing time" not in out and len(out.splitlines()) > 1
    assert agent.last_tx == spec and len(agent.t_hist) == 0


def test_dataset_information_shortcut(agent, model_service, notebook, capsys):
    model_service.queue(json_answer=router(info=True, extra={"info_answer": "A lung dataset."}))
    assert agent.ask("이 데이터셋은 뭐야?") is None
    assert any("A lung dataset." in output.data.get("text/markdown", "")
               for output in notebook.outputs)
    assert "Processing time" not in capsys.readouterr().out


# ----------------------------------------------------------------- presentation: follow-ups

def test_follow_up_on_the_newest_record_moves_a_copy_to_the_front(agent, model_service, notebook):
    first, second = earlier_record("older"), earlier_record("newer")
    agent.t_hist.add(first)
    agent.t_hist.add(second)
    spec = router(recurrent_query=True, plot=True)
    model_service.queue(json_answer=spec)
    result = agent.ask("show it again")
    assert result["query"] == "newer" and "router_res" not in result
    assert [r["query"] for r in agent.t_hist.buf] == ["newer", "older"]
    # The follow-up's router answer, with the plot type and tool of the record it
    # reused, which it named none of.
    assert agent.t_hist.buf[0] is not second
    assert agent.t_hist.buf[0]["router_res"] == {**spec, "plot_type_to_draw": "box", "selected_tool": BOX}
    assert "<img" in html_of(notebook)


def test_selected_record_is_replaced_at_the_front(agent, model_service, notebook):
    for query in ("oldest", "middle", "newest"):
        agent.t_hist.add(earlier_record(query))
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", recurrent_query=True, plot=True))
    model_service.queue(json_answer=selector("2", request=user_request(render_plot=True)))
    result = agent.ask("the oldest box plot again")
    assert result["query"] == "oldest"
    assert [r["query"] for r in agent.t_hist.buf] == ["oldest", "newest", "middle"]


def test_rerun_replaces_the_record_it_was_built_on(agent, model_service, tool, capsys):
    for query in ("Compare CD3D", "newest"):
        agent.t_hist.add(earlier_record(query))
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", recurrent_query=True, plot=True))
    model_service.queue(json_answer=selector("1", need_new_compute=True,
                                             request=user_request(rerun_with_changes=True)))
    model_service.queue(json_answer=rerun_patch(add=["PDCD1"]))
    model_service.queue(json_answer={})
    result = agent.ask("PDCD1도 추가해줘")
    assert result["query"] == "Compare CD3D"
    assert result["plot_params"]["target_genes"] == ["CD3D", "PDCD1"]
    assert [r["query"] for r in agent.t_hist.buf] == ["Compare CD3D", "newest"]
    assert agent.t_hist.buf[0]["plot_params"]["target_genes"] == ["CD3D", "PDCD1"]
    assert f"🔁 RERUN: {BOX}" in capsys.readouterr().out


def test_follow_up_for_another_cell_type(agent, model_service, capsys):
    agent.t_hist.add(earlier_record())
    model_service.queue(json_answer=router(tool=BOX, celltype="B cell", recurrent_query=True, plot=True))
    model_service.queue(json_answer=selector("0"))
    assert agent.ask("same for B cells") is None
    assert capsys.readouterr().out.splitlines()[-1] == (
        "⚠️ WARNING: No previous tx exists for the celltypes, B cell")


VIOLIN = "plot_violin_for_gene_expression_with_signif_difference"


@pytest.mark.parametrize("draw, tool, kept", [
    pytest.param("none", "none", {"plot_type_to_draw": "box", "selected_tool": BOX}, id="named-none"),
    pytest.param("violin", VIOLIN, {}, id="named")])
def test_kept_follow_up_takes_the_earlier_cell_plot_type_and_tool_only_where_it_names_none(
        agent, model_service, draw, tool, kept):
    base = earlier_record()
    base["router_res"]["target_celltype"] = "T cell"
    agent.t_hist.add(base)
    spec = router(tool=tool, analysis="deg", draw=draw, recurrent_query=True, plot=True)
    model_service.queue(json_answer=spec)
    model_service.queue(json_answer=selector("0"))
    agent.ask("that plot again")
    assert agent.t_hist.buf[0]["router_res"] == {**spec, "target_celltype": "T cell", **kept}
    assert base["router_res"] == new_analysis(plot=True) | {"target_celltype": "T cell"}


def test_follow_up_explanation_is_written_into_the_earlier_record(agent, model_service, notebook):
    base = earlier_record()
    agent.t_hist.add(base)
    model_service.queue(json_answer=router(recurrent_query=True, explain_data=True))
    model_service.queue("An explanation.")
    result = agent.ask("explain that")
    assert base["explanation"] == "An explanation." == result["explanation"]
    assert agent.t_hist.buf[0]["explanation"] == "An explanation."


@pytest.mark.parametrize("warning", [pytest.param("Which plot? <i>unclear</i>", id="one-line"),
                                     pytest.param("\nWhich plot? <i>unclear</i>\n", id="line-breaks-around")])
def test_selector_without_a_match_shows_its_warning(agent, model_service, notebook, capsys, warning):
    agent.t_hist.add(earlier_record())
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", recurrent_query=True, plot=True))
    model_service.queue(json_answer=selector("-1", warning=warning))
    assert agent.ask("that plot") is None
    # The model's own words on the warning's line, never the prefix alone.
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == "⚠️ WARNING: Which plot? <i>unclear</i>" and lines[-2].startswith("✅ ")
    assert "&lt;i&gt;unclear&lt;/i&gt;" in html_of(notebook)
    assert len(agent.t_hist) == 1


NO_MATCH = "No earlier result matches this request. Please ask again and name the analysis."


@pytest.mark.parametrize("tx_id", [pytest.param("1", id="beyond-the-history"),
                                   pytest.param(None, id="null")])
@pytest.mark.parametrize("warning", [pytest.param("", id="empty"), pytest.param(" \n", id="blank"),
                                     pytest.param(None, id="absent")])
def test_selector_without_a_match_and_without_a_warning(agent, model_service, notebook, capsys,
                                                        tx_id, warning):
    agent.t_hist.add(earlier_record())
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", recurrent_query=True, plot=True))
    model_service.queue(json_answer=selector(tx_id, warning=warning))
    assert agent.ask("that plot") is None
    assert capsys.readouterr().out.splitlines()[-1] == "⚠️ WARNING: " + NO_MATCH
    assert NO_MATCH in html_of(notebook)
    assert len(agent.t_hist) == 1


def test_failed_selector_call_is_reported(agent, model_service, capsys):
    agent.t_hist.add(earlier_record())
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", recurrent_query=True, plot=True))
    model_service.queue_error(403, "denied")
    assert agent.ask("that plot") is None
    # The selector's progress line has no line end, so the error completes it.
    assert capsys.readouterr().out.splitlines()[-1] == (
        "✅ Looking up previous requests .. "
        "❌ ERROR: Failed to produce valid response. Please try again.")


def test_interrupt_during_a_rerun_reaches_the_caller(model_service, make_agent):
    agent = make_agent(**box_maps(recording_tool(raises=KeyboardInterrupt())))
    agent.t_hist.add(earlier_record())
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", recurrent_query=True, plot=True))
    model_service.queue(json_answer=selector("0", need_new_compute=True,
                                             request=user_request(rerun_with_changes=True)))
    model_service.queue(json_answer=rerun_patch(add=["X"]))
    model_service.queue(json_answer={})
    with pytest.raises(KeyboardInterrupt):
        agent.ask("add X")
