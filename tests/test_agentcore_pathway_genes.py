"""Pathway gene selection: the model picks a name from the dataset's pathway
database, the genes come from the database."""

from __future__ import annotations

import numpy as np
import pytest

import tulvek.agentcore as ac
from support.flows import box_maps, done_tokens, new_analysis, record_structured_calls, recording_tool, resolution

DATABASE = {
    "Glycolysis": ["CD4\n", "BRCA1", "ACTB\n\n", "actb"],
    "TP53 signalling": ["TP53", "MDM2", "TP53"],
    "면역 반응": np.array(["IFNG\n", "STAT1"]),
}


@pytest.fixture
def agent(gpt_agent):
    gpt_agent.adata.uns["Pathways_DB"] = dict(DATABASE)
    return gpt_agent


@pytest.mark.parametrize("name, genes", [
    pytest.param("Glycolysis", ["ACTB", "BRCA1", "CD4", "actb"], id="cleaned-and-sorted"),
    pytest.param("TP53 signalling", ["MDM2", "TP53", "TP53"], id="duplicates-stay"),
    pytest.param("면역 반응", ["IFNG", "STAT1"], id="array-entry"),
])
def test_genes_come_from_the_database(agent, model_service, capsys, name, genes):
    model_service.queue(json_answer=resolution(name), usage=(200, 50))
    selected, pathway, total = agent.gene_selection_from_pathway_db("Show glycolysis genes",
                                                                    "glycolysis", 100)
    assert selected == genes and all(type(g) is str for g in selected)
    assert pathway == name and total == 350
    first, second, *rest = capsys.readouterr().out.splitlines()
    assert first.startswith("✅ Searching for gene set .. done (") and first.endswith("). ")
    assert done_tokens(first) == 250
    assert second == f"🛠️ Selected PW: {name}"
    assert rest == absent_line(agent.adata, name, genes)


def absent_line(adata, name, genes):
    """The one line naming the pathway's genes that are not in the data, if any."""
    distinct = list(dict.fromkeys(genes))
    absent = [g for g in distinct if g not in set(adata.var_names)]
    if not absent:
        return []
    return [f"⚠️ WARNING: {len(absent)} of the {len(distinct)} genes of {name} are not in the data: "
            + ", ".join(absent)]


def test_genes_absent_from_the_data_are_named_once(agent, model_service, capsys):
    present = list(agent.adata.var_names[:2])
    agent.adata.uns["Pathways_DB"] = {"Mixed": [present[1], "NOPE2", present[0], "NOPE1\n", "NOPE2"]}
    model_service.queue(json_answer=resolution("Mixed"))
    selected, _, _ = agent.gene_selection_from_pathway_db("q", "mixed")
    assert selected == sorted([present[1], "NOPE2", present[0], "NOPE1", "NOPE2"])  # passed on as stored
    assert capsys.readouterr().out.splitlines()[2:] == [
        "⚠️ WARNING: 2 of the 4 genes of Mixed are not in the data: NOPE1, NOPE2"]


def test_the_request_offers_every_name_in_order(agent, model_service):
    recorded = record_structured_calls(agent)
    model_service.queue(json_answer=resolution("Glycolysis"))
    agent.gene_selection_from_pathway_db("그 경로 유전자를 보여줘", "glyco-lysis")
    (kwargs,) = recorded
    assert kwargs["user_query"] == "그 경로 유전자를 보여줘"
    assert kwargs["schema"] is ac.PATHWAY_RESOLVER_SCHEMA_MIN
    assert kwargs["system_message"] == ac.PATHWAY_RESOLVER_PROMPT_MIN.format(
        user_phrase="glyco-lysis",
        candidate_pathways_json='["Glycolysis", "TP53 signalling", "면역 반응"]')
    assert kwargs["data_context"] == agent.data_context
    assert kwargs["max_retries"] == agent.max_retries


@pytest.mark.parametrize("answer, warning", [
    pytest.param(resolution("glycolysis"), "⚠️ WARNING: Pathway, glycolysis, not in the pathways list.",
                 id="case-differs"),
    pytest.param(resolution("Glycolysis", clarify=True),
                 "⚠️ WARNING: 어느 경로인가요? (the pathway phrase 'glycolysis' is unclear; no pathway genes "
                 "are used)", id="needs-clarification"),
    pytest.param({**resolution("Glycolysis", clarify=True), "clarifying_question": "어느 경로인가요?\n1) 해당과정\r\n2) 당신생"},
                 "⚠️ WARNING: 어느 경로인가요? 1) 해당과정 2) 당신생 (the pathway phrase 'glycolysis' is unclear; no "
                 "pathway genes are used)", id="a-question-of-several-lines-on-one"),
    pytest.param({**resolution("Glycolysis", clarify=True), "clarifying_question": " "},
                 "⚠️ WARNING: The pathway phrase 'glycolysis' is unclear; no pathway genes are used.",
                 id="needs-clarification-without-a-question"),
])
def test_no_genes_without_an_exact_unambiguous_name(agent, model_service, capsys, answer, warning):
    model_service.queue(json_answer=answer)
    selected, pathway, _ = agent.gene_selection_from_pathway_db("q", "glycolysis")
    assert selected == [] and pathway == answer["selected_pathway"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[2:] == [warning]


def test_empty_database_still_asks_once(agent, model_service, capsys):
    agent.adata.uns["Pathways_DB"] = {}
    model_service.queue(json_answer=resolution("Anything"), usage=(5, 5))
    assert agent.gene_selection_from_pathway_db("q", "p", 1) == ([], "Anything", 11)
    assert len(model_service.requests) == 1
    assert "⚠️ WARNING: Pathway, Anything, not in the pathways list." in capsys.readouterr().out


def test_missing_database_raises_after_the_progress_text(agent, model_service, capsys):
    del agent.adata.uns["Pathways_DB"]
    with pytest.raises(KeyError, match="Pathways_DB"):
        agent.gene_selection_from_pathway_db("q", "p")
    assert capsys.readouterr().out == "✅ Searching for gene set .. "
    assert model_service.requests == []


@pytest.mark.parametrize("args, name", [
    pytest.param(("q", None), "pathway_phrase", id="phrase-none"),
    pytest.param((5, "p"), "user_query", id="query-number"),
    pytest.param(("q", "p", "many"), "total_usage", id="total-text"),
])
def test_argument_types_before_anything_is_printed(agent, model_service, capsys, args, name):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
        agent.gene_selection_from_pathway_db(*args)
    assert capsys.readouterr().out == "" and model_service.requests == []


def test_entry_that_is_not_text_fails(agent, model_service):
    agent.adata.uns["Pathways_DB"] = {"Bad": [1, 2]}
    model_service.queue(json_answer=resolution("Bad"))
    with pytest.raises(AttributeError):
        agent.gene_selection_from_pathway_db("q", "bad")


def test_total_is_truncated(agent, model_service):
    model_service.queue(json_answer=resolution("TP53 signalling"), usage=(1, 1))
    assert agent.gene_selection_from_pathway_db("q", "p53", 12.9)[2] == 14


def test_a_clarifying_question_is_shown_and_the_request_goes_on(model_service, make_agent, capsys):
    tool = recording_tool()
    agent = make_agent(**box_maps(tool))
    agent.adata.uns["Pathways_DB"] = dict(DATABASE)
    spec = new_analysis(plot=True, specific_pathway=True, extra={"pathway_phrase": "sugar"})
    record = {"query": "Show sugar pathway genes", "router_res": spec}
    model_service.queue(json_answer=resolution("Glycolysis", clarify=True))
    model_service.queue(json_answer={"target_genes": ["CD3D"]})
    result = agent.processing_initial_request(spec, record)
    assert result["error"] is False and tool.calls[0]["target_genes"] == ["CD3D"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[1:3] == ["🛠️ Selected PW: Glycolysis",
                          "⚠️ WARNING: 어느 경로인가요? (the pathway phrase 'sugar' is unclear; no pathway genes are used)"]
    assert lines[3].startswith("✅ Constructing parameters .. ")
