"""One conversation with the agent on the package's own tool registry: a new analysis
that runs the real gene-expression box tool, a follow-up that asks for its code, a
request to save it, the .h5ad round trip and the report of the saved results. The
real OpenAI client talks to the local model stand-in."""

from __future__ import annotations

import ast
import base64
import io

import anndata
import docx
import pytest

from support.flows import BOX, new_analysis, router

QUESTION = "종양과 정상 조직에서 T 세포의 IFNG, GZMB 발현을 비교해줘"
GENES = ["IFNG", "GZMB", "IL7R"]
EXPLANATION = "IFNG and GZMB are higher in tumour T cells."


def html_of(notebook):
    return "\n".join(output.data.get("text/html", "") for output in notebook.outputs)


def markdown_of(notebook):
    return "\n".join(output.data.get("text/markdown", "") for output in notebook.outputs)


def called_keywords(snippet):
    """The keyword dict literal of the tool call in a snippet, as names and sources."""
    call = next(node for node in ast.walk(ast.parse(snippet)) if isinstance(node, ast.Call)
                and getattr(node.func, "id", None) == BOX)
    (spread,) = call.keywords
    return {key.value: ast.unparse(value) for key, value in zip(spread.value.keys, spread.value.values)}


@pytest.mark.slow
def test_new_analysis_follow_up_save_and_report(model_service, make_agent, adata, notebook, shell,
                                               tmp_path, capsys):
    agent = make_agent(tool_funcs=None, tool_defaults=None, tool_config_map=None)

    # A new analysis: routed, planned, run by the registered tool, shown and explained.
    model_service.queue(json_answer=new_analysis(plot=True, code=True, explain_data=True,
                                                 celltype="T cell"))
    model_service.queue(json_answer={"target_cells": ["T cell"], "target_genes": GENES})
    model_service.queue(EXPLANATION)
    first = agent.ask(QUESTION)

    assert first["plot_func"] == BOX and first["plot_params"]["target_genes"] == GENES
    figure = first["plot_result"]["img_base64"]
    assert base64.b64decode(figure).startswith(b"\x89PNG")
    assert set(first["plot_result"]["table_summaries"]) == {"Normal_vs_others", "Tumor_vs_others"}
    assert first["explanation"] == EXPLANATION
    keywords = called_keywords(first["plot_code"])
    assert ast.literal_eval(keywords["target_genes"]) == GENES
    assert keywords["test_cfg"].startswith("SignifTestConfig(")
    assert [text for text, _ in shell.placed] == [first["plot_code"]]
    assert "<img" in html_of(notebook) and EXPLANATION in markdown_of(notebook)
    assert len(agent.t_hist) == 1

    # A follow-up without a target reuses the newest result and places its code again.
    model_service.queue(json_answer=router(recurrent_query=True, code=True))
    second = agent.ask("show me the code")
    assert second["plot_code"] == first["plot_code"]
    assert [text for text, _ in shell.placed] == [first["plot_code"]] * 2
    assert len(agent.t_hist) == 1

    # "Save that result" stores the newest record under its question.
    model_service.queue(json_answer=router(recurrent_query=True, save=True))
    agent.ask("save that result")
    assert list(agent.adata.uns["tulvek_tx"]) == [QUESTION]
    capsys.readouterr()

    # The saved result survives the file and makes a Word report.
    path = tmp_path / "with_results.h5ad"
    agent.write_h5ad(str(path))
    back = anndata.read_h5ad(path)
    saved = back.uns["tulvek_tx"][QUESTION]
    assert saved["query"] == QUESTION and saved["explanation"] == EXPLANATION
    assert saved["plot_result"]["img_base64"] == figure
    assert list(saved["plot_params"]["target_genes"]) == GENES

    from tulvek.agentcore import generate_tulvek_report

    shown_before = len(notebook.outputs)
    generate_tulvek_report(back)
    link = "".join(output.data.get("text/html", "") for output in notebook.outputs[shown_before:])
    assert "download=" in link
    encoded = link.split("base64,", 1)[1].split('"', 1)[0]
    report = docx.Document(io.BytesIO(base64.b64decode(encoded)))
    text = "\n".join(paragraph.text for paragraph in report.paragraphs)
    assert "Section 1" in text and EXPLANATION in text
    assert report.inline_shapes, "the report holds the saved figure"
