"""Re-running an earlier transaction with changes: the patch payload, the patch
extractor's answer turned into planner overrides, and the planned arguments."""

from __future__ import annotations

import copy
import json

import pytest

import tulvek.agentcore as ac
from tulvek.plotkit import SignifTestConfig
from support.flows import (BOX, box_maps, new_analysis, record_structured_calls, recording_tool,
                           rerun_patch, resolution)

PLANNED = {"target_genes": ["Z"], "test_cfg": {"pval_cutoff": 0.2}}


@pytest.fixture
def agent(model_service, make_agent):
    built = make_agent(**box_maps(recording_tool()))
    built.adata.uns["Pathways_DB"] = {"PW": ["C", "B"], "Other": ["Q"]}
    return built


def base_record(genes=("A", "B"), **extra):
    params = {"target_genes": list(genes), "test_cfg": {"pval_cutoff": 0.1}} if genes is not None else {}
    record = {"query": "Compare A and B in T cells", "router_res": new_analysis(plot=True),
              "plot_func": BOX, "plot_params": params, "plot_result": {"img_base64": "x"}}
    record.update(extra)
    return record


# ----------------------------------------------------------------- the payload

def test_payload_text():
    text = ac._build_patch_payload(base_router={"selected_tool": BOX}, base_user_query="기존 질문",
                                   new_user_query="add CD8A", selected_tool=BOX,
                                   base_plot_params={"target_genes": ["A"]})
    assert text == json.dumps({"base_router": {"selected_tool": BOX}, "base_user_query": "기존 질문",
                               "new_user_query": "add CD8A", "selected_tool": BOX,
                               "base_plot_params": {"target_genes": ["A"]}},
                              indent=2, ensure_ascii=False)
    assert "기존 질문" in text


def test_payload_replaces_empty_values():
    text = ac._build_patch_payload(base_router={}, base_user_query="", new_user_query="",
                                   selected_tool="")
    assert json.loads(text) == {"base_router": {}, "base_user_query": "", "new_user_query": "",
                                "selected_tool": "none", "base_plot_params": {}}
    assert list(json.loads(text)) == ["base_router", "base_user_query", "new_user_query",
                                      "selected_tool", "base_plot_params"]


@pytest.mark.parametrize("kwargs, name", [
    pytest.param({"base_router": None}, "base_router", id="router-none"),
    pytest.param({"base_user_query": 1}, "base_user_query", id="query-number"),
    pytest.param({"selected_tool": None}, "selected_tool", id="tool-none"),
])
def test_payload_argument_types(kwargs, name):
    arguments = {"base_router": {}, "base_user_query": "", "new_user_query": "", "selected_tool": "t",
                 **kwargs}
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
        ac._build_patch_payload(**arguments)


def test_payload_refuses_values_json_cannot_hold():
    with pytest.raises(TypeError):
        ac._build_patch_payload(base_router={}, base_user_query="", new_user_query="",
                                selected_tool="t", base_plot_params={"cfg": SignifTestConfig()})


# ----------------------------------------------------------------- no re-run

def test_no_rerun_returns_the_base_arguments(agent, model_service):
    base = base_record()
    calls = record_structured_calls(agent)
    model_service.queue(json_answer=rerun_patch(needs_rerun=False, pathway="PW"))
    result = agent.rerun_with_changes_flow(base_tx_full=base, new_user_query="show it again")
    assert list(result) == ["needs_rerun", "selected_tool", "final_args", "patch"]
    assert result["needs_rerun"] is False and result["selected_tool"] == BOX
    assert result["final_args"] is base["plot_params"]
    assert result["patch"]["pathway_request"]["pathway_phrase"] == "PW"
    (call,) = calls
    assert call["schema"] is ac.PATCH_SCHEMA and call["system_message"] == ac.PATCH_PROMPT
    assert call["data_context"] == agent.data_context
    assert json.loads(call["user_query"])["base_plot_params"] == base["plot_params"]
    assert json.loads(call["user_query"])["new_user_query"] == "show it again"


def test_no_rerun_without_arguments_gives_a_new_dict(agent, model_service):
    model_service.queue(json_answer=rerun_patch(needs_rerun=False))
    result = agent.rerun_with_changes_flow(base_tx_full={"query": "q"}, new_user_query="again")
    assert result["final_args"] == {} and result["selected_tool"] == "none"


# ----------------------------------------------------------------- re-run

@pytest.mark.parametrize("base_genes, patch, expected", [
    pytest.param(["A"], rerun_patch(add=["B", "B", "A"]), ["A", "B"], id="add-once"),
    pytest.param(["A", "B"], rerun_patch(replace_all=[], add=["X"]), [], id="replace-all-empty"),
    pytest.param(["A", "B"], rerun_patch(replace_all=["Y", "Y"], remove=["Y"]), ["Y", "Y"],
                 id="replace-all-verbatim"),
    pytest.param(["A", "B"], rerun_patch(remove=["Q", "a"]), ["A", "B"], id="remove-absent-or-case"),
    pytest.param(["A", "B"], rerun_patch(add=["C"], remove=["C"]), ["A", "B"], id="added-and-removed"),
    pytest.param(["A", "B"], rerun_patch(pathway="PW"), ["A", "B", "C"], id="pathway-appended"),
    pytest.param(["A", "B"], rerun_patch(pathway="PW", replace_existing=True), ["B", "C"],
                 id="pathway-replaces"),
    pytest.param(["A", "B"], rerun_patch(pathway="PW", replace_existing=True, add=["D"]),
                 ["B", "C", "D"], id="pathway-then-add"),
    pytest.param(["A", "B"], rerun_patch(pathway="PW", add=["D"], set_params={"target_genes": ["Q"]}),
                 ["Q"], id="parameter-wins"),
    pytest.param(None, rerun_patch(), ["Z"], id="no-genes-planner-stays"),
    pytest.param(["A"], rerun_patch(remove=["A"]), ["Z"], id="emptied-leaves-planner"),
    pytest.param(None, rerun_patch(pathway="PW", requested=True, replace_existing=False),
                 ["B", "C"], id="pathway-without-base"),
])
def test_target_gene_precedence(agent, model_service, base_genes, patch, expected):
    model_service.queue(json_answer=patch)
    if patch["pathway_request"]["pathway_phrase"]:
        model_service.queue(json_answer=resolution("PW"))
    model_service.queue(json_answer=PLANNED)
    base = base_record(genes=base_genes)
    before = copy.deepcopy(base)
    result = agent.rerun_with_changes_flow(base_tx_full=base, new_user_query="change genes")
    assert result["needs_rerun"] is True
    assert list(result) == ["needs_rerun", "selected_tool", "final_args", "exec_args", "patch"]
    assert result["final_args"]["target_genes"] == expected
    assert result["exec_args"]["target_genes"] == expected
    assert base == before and model_service.pending() == 0


def test_planner_gets_both_requests_and_the_pathway_context(agent, model_service, capsys):
    calls = record_structured_calls(agent)
    model_service.queue(json_answer=rerun_patch(pathway="PW", set_params={"test_cfg": {"ref_group": "Normal"}}),
                        usage=(10, 10))
    model_service.queue(json_answer=resolution("PW"), usage=(10, 10))
    model_service.queue(json_answer=PLANNED, usage=(10, 10))
    result = agent.rerun_with_changes_flow(base_tx_full=base_record(), new_user_query="PW 유전자 추가",
                                           verbose=False)
    patch_call, resolver_call, planner_call = calls
    assert resolver_call["user_query"] == "PW 유전자 추가"
    assert planner_call["user_query"] == (
        "BASE_REQUEST (baseline context, keep unless explicitly changed):\nCompare A and B in T cells"
        "\n\nCHANGE_REQUEST (apply modifications to the base):\nPW 유전자 추가\n")
    block = ac.EXTRA_CONTEXT_FOR_TARGET_GENES.format(pathway_phrase="PW", selected_pathway="PW",
                                                     selected_genes="['B', 'C']")
    assert planner_call["data_context"] == agent.data_context + "\n\n" + block.strip() + "\n"
    # Defaults, then the planner, then the overrides.
    assert result["final_args"]["test_cfg"] == {"ref_group": "Normal", "pval_cutoff": 0.2,
                                                "log2_FC_cutoff": 0.1}
    assert result["exec_args"]["test_cfg"] == SignifTestConfig(ref_group="Normal", pval_cutoff=0.2)
    assert result["final_args"]["show"] is True
    assert "usage" not in result and "total_usage" not in result
    out = capsys.readouterr().out
    assert "✅ Searching for gene set .. " in out and "✅ Constructing parameters .. " in out


@pytest.mark.parametrize("resolved", [
    pytest.param(resolution("PW", clarify=True), id="needs-clarification"),
    pytest.param(resolution("pw"), id="name-not-in-the-database"),
])
@pytest.mark.parametrize("replace", [True, False])
def test_a_pathway_that_gives_no_genes_leaves_the_genes_as_they_were(agent, model_service, resolved, replace):
    calls = record_structured_calls(agent)
    model_service.queue(json_answer=rerun_patch(pathway="PW", replace_existing=replace))
    model_service.queue(json_answer=resolved)
    model_service.queue(json_answer={"test_cfg": {"pval_cutoff": 0.2}})
    result = agent.rerun_with_changes_flow(base_tx_full=base_record(), new_user_query="use PW genes")
    # neither emptied nor told to the planner as a final gene set
    assert result["final_args"]["target_genes"] == ["A", "B"]
    assert calls[-1]["data_context"] == agent.data_context


@pytest.mark.parametrize("phrase", [pytest.param(None, id="null"), pytest.param("", id="empty")])
def test_pathway_request_without_a_phrase(agent, model_service, phrase):
    calls = record_structured_calls(agent)
    model_service.queue(json_answer=rerun_patch(pathway=phrase, requested=True))
    model_service.queue(json_answer=PLANNED)
    result = agent.rerun_with_changes_flow(base_tx_full=base_record(), new_user_query="q")
    assert len(calls) == 2 and calls[1]["data_context"] == agent.data_context
    assert result["final_args"]["target_genes"] == ["A", "B"]


@pytest.mark.parametrize("unset, set_params, expected_cfg, expected_genes", [
    pytest.param(["test_cfg.pval_cutoff"], {}, {"ref_group": None, "pval_cutoff": 0.1,
                                                "log2_FC_cutoff": 0.1}, ["A", "B"], id="nested-field"),
    pytest.param(["test_cfg"], {}, {"ref_group": None, "pval_cutoff": 0.1, "log2_FC_cutoff": 0.1},
                 ["A", "B"], id="whole-group"),
    pytest.param(["test_cfg.pval_cutoff"], {"test_cfg": {"pval_cutoff": 0.3}},
                 {"ref_group": None, "pval_cutoff": 0.3, "log2_FC_cutoff": 0.1}, ["A", "B"],
                 id="set-wins"),
    pytest.param(["target_genes"], {}, {"ref_group": None, "pval_cutoff": 0.2, "log2_FC_cutoff": 0.1},
                 ["A", "B"], id="explicit-genes-win"),
])
def test_unset_returns_parameters_to_their_defaults(agent, model_service, unset, set_params,
                                                    expected_cfg, expected_genes):
    model_service.queue(json_answer=rerun_patch(unset=unset, set_params=set_params))
    model_service.queue(json_answer=PLANNED)
    result = agent.rerun_with_changes_flow(base_tx_full=base_record(), new_user_query="reset")
    assert result["final_args"]["test_cfg"] == expected_cfg
    assert result["final_args"]["target_genes"] == expected_genes


def test_unset_names_go_back_to_the_defaults_without_base_genes(agent, model_service):
    model_service.queue(json_answer=rerun_patch(unset=["target_genes"]))
    model_service.queue(json_answer=PLANNED)
    result = agent.rerun_with_changes_flow(base_tx_full=base_record(genes=None), new_user_query="q")
    assert result["final_args"]["target_genes"] == ()


def test_planner_failure_gives_an_error_result(agent, model_service, capsys):
    base = {"query": "q", "plot_params": {"target_genes": ["A"]}}  # no router result: tool "none"
    model_service.queue(json_answer=rerun_patch(add=["B"]))
    result = agent.rerun_with_changes_flow(base_tx_full=base, new_user_query="add B")
    assert result["needs_rerun"] is True and result["error"] is True
    assert result["selected_tool"] == "none" and "exec_args" not in result
    assert "No arguments could be planned for none" in result["error_message"]
    assert "Tool name none not available. (KeyError: 'none')" in capsys.readouterr().out


def test_failures_propagate(agent, model_service):
    with pytest.raises(TypeError, match=r"Argument 'new_user_query' has incorrect type"):
        agent.rerun_with_changes_flow(base_tx_full=base_record(), new_user_query=None)
    assert model_service.requests == []
    for _ in range(agent.max_retries + 1):
        model_service.queue("not a patch")
    with pytest.raises(RuntimeError, match="Failed to produce schema-valid JSON"):
        agent.rerun_with_changes_flow(base_tx_full=base_record(), new_user_query="q")
    del agent.adata.uns["Pathways_DB"]
    model_service.queue(json_answer=rerun_patch(pathway="PW"))
    with pytest.raises(KeyError, match="Pathways_DB"):
        agent.rerun_with_changes_flow(base_tx_full=base_record(), new_user_query="q")
