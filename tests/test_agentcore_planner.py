"""The planner: one schema-enforced call for a tool's arguments, with overrides and
extra context, and its failures printed instead of raised."""

from __future__ import annotations

import json

import pytest

import tulvek.agentcore as ac
from support.flows import BOX, done_tokens, record_structured_calls

ANSWER = {"target_genes": ["Z"], "test_cfg": {"pval_cutoff": 0.05}}


@pytest.fixture
def calls(gpt_agent):
    return record_structured_calls(gpt_agent)


def test_planner_call_and_progress_line(gpt_agent, model_service, calls, capsys):
    model_service.queue(json_answer=ANSWER, usage=(30, 12))
    result = gpt_agent.generate_parameters(BOX, "Compare CD3D between conditions")
    assert isinstance(result, ac.LLMResult)
    assert result.content == ANSWER and result.usage["total_tokens"] == 42

    (call,) = calls
    assert call["user_query"] == "Compare CD3D between conditions"
    assert call["schema"] is ac.FUNC_ARGS_SCHEMA_REGISTRY[BOX]
    assert call["system_message"] == ac.FUNC_ARGS_FETCH_PROMPT.format(
        function_definition=ac.FUNCTION_DEF_REGISTRY[BOX])
    assert call["data_context"] == gpt_agent.data_context
    assert call["max_retries"] == gpt_agent.max_retries
    (text,) = model_service.requests[0].texts()
    assert json.dumps(ac.FUNC_ARGS_SCHEMA_REGISTRY[BOX], ensure_ascii=False) in text

    (line,) = capsys.readouterr().out.splitlines()
    assert line.startswith("✅ Constructing parameters .. done (") and done_tokens(line) == 42


@pytest.mark.parametrize("overrides, expected", [
    pytest.param({"target_genes": ["A", "B"], "test_cfg": {"ref_group": "Normal"}},
                 {"target_genes": ["A", "B"], "test_cfg": {"pval_cutoff": 0.05, "ref_group": "Normal"}},
                 id="override-wins-nested-merges"),
    pytest.param({"targets": {"obs_col": "condition", "value": "Tumor"}},
                 {**ANSWER, "targets": {"obs_col": "condition", "value": "Tumor"}}, id="added-key"),
    pytest.param([("target_genes", ["A"])], ANSWER, id="list-ignored"),
    pytest.param(None, ANSWER, id="none"),
])
def test_overrides_are_merged_over_the_answer(gpt_agent, model_service, overrides, expected):
    model_service.queue(json_answer=ANSWER)
    result = gpt_agent.generate_parameters(BOX, "q", extra_overrides=overrides)
    assert result.content == expected


@pytest.mark.parametrize("extra, suffix", [
    pytest.param("  [BLOCK]\nline  ", "\n\n[BLOCK]\nline\n", id="stripped-block"),
    pytest.param("   ", "\n\n\n", id="blanks-are-truthy"),
    pytest.param("", "", id="empty"),
    pytest.param(None, "", id="none"),
])
def test_extra_context_extends_the_data_context(gpt_agent, model_service, calls, extra, suffix):
    model_service.queue(json_answer=ANSWER)
    gpt_agent.generate_parameters(BOX, "q", extra_context=extra)
    assert calls[0]["data_context"] == gpt_agent.data_context + suffix


def test_unknown_tool_prints_both_lines_and_gives_none(gpt_agent, model_service, capsys):
    assert gpt_agent.generate_parameters("plot_nothing", "q") is None
    out, err = capsys.readouterr()
    assert out.splitlines() == [
        "Tool name plot_nothing not available. (KeyError: 'plot_nothing')",
        "❌ generate_parameters failed for tool=plot_nothing: KeyError: 'plot_nothing'"]
    assert err.strip().endswith("KeyError: 'plot_nothing'") and model_service.requests == []


@pytest.mark.parametrize("answer, error", [
    pytest.param("no json here", "JSONDecodeError: Expecting value", id="no-json"),
    # Nested far deeper than any argument schema.
    pytest.param('{"target_genes": ' + "[" * 900 + "]" * 900 + "}",
                 "ValueError: the answer is nested deeper than 100 levels", id="nested-900"),
])
def test_answer_that_never_validates(gpt_agent, model_service, capsys, answer, error):
    for _ in range(gpt_agent.max_retries + 1):
        model_service.queue(answer)
    assert gpt_agent.generate_parameters(BOX, "q") is None
    out, err = capsys.readouterr()
    # The open progress line is completed by the failure; the tool exists, so nothing
    # claims it is not available.
    assert out.startswith(f"✅ Constructing parameters .. ❌ generate_parameters failed for tool={BOX}: "
                          "RuntimeError: Failed to produce schema-valid JSON after retries. "
                          f"Last error: {error}")
    assert "not available" not in out
    assert err.startswith("RuntimeError: Failed to produce schema-valid JSON")
    assert len(model_service.requests) == gpt_agent.max_retries + 1


def test_provider_error_is_printed_with_the_key_masked(gpt_agent, model_service, api_key, capsys):
    model_service.queue_error(403, f"key {api_key} refused")
    assert gpt_agent.generate_parameters(BOX, "q") is None
    out, err = capsys.readouterr()
    assert "PermissionDeniedError" in out and "refused" in out
    assert api_key not in out and api_key not in err


def test_no_schema_for_the_tool(gpt_agent, model_service, monkeypatch, capsys):
    monkeypatch.setattr(ac, "FUNC_ARGS_SCHEMA_REGISTRY", {BOX: None})
    assert gpt_agent.generate_parameters(BOX, "q") is None
    assert capsys.readouterr().out == f"❌ No schema for tool: {BOX}\n"
    assert model_service.requests == []


def test_interrupts_and_a_missing_context_propagate(gpt_agent):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    gpt_agent._json_enforced_call = interrupted
    with pytest.raises(KeyboardInterrupt):
        gpt_agent.generate_parameters(BOX, "q")
    with pytest.raises(AttributeError, match="data_context"):
        ac.tulvek.__new__(ac.tulvek).generate_parameters(BOX, "q")


def test_positional_extras_are_refused(gpt_agent):
    with pytest.raises(TypeError, match=r"takes exactly 3 positional arguments \(4 given\)"):
        gpt_agent.generate_parameters(BOX, "q", {"a": 1})
