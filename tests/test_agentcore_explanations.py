"""Model explanations of a tool result (its images sent to the model) and of a
general question, through the real OpenAI and Gemini clients against the local
model service; the explanation's Word document and its download link."""

from __future__ import annotations

import base64
import io
import re

import docx
import openai
import pytest

from support.payloads import solid_png_b64
from support.result_records import KOREAN_QUERY, TOOL, document_images, document_texts, linked_document
from tulvek import agentcore
from tulvek.agentcore import LLMResult, tulvek

PNG_A = solid_png_b64(50, 30, (200, 0, 0))
PNG_B = solid_png_b64(30, 50, (0, 0, 200))
PROGRESS = "✅ Generating an explanation .. "
DONE = re.compile(re.escape(PROGRESS) + r"done \(\d+\.\d\d, (\d+)\)\n")
ARGS = {"genes": ["CD3E"], "log": True, "ref_group": None, "cutoff": 0.05}
ANSWER = "# **CD3E**\n\n- Higher in tumour.\n<script>alert('x')</script>"


def result_prompt(agent, question=KOREAN_QUERY, tool=TOOL, args=ARGS):
    return agentcore.EXPLAIN_RESULT_PROMPT.format(
        data_context=agent.data_context, user_query=question, target_tool=tool, ai_args=str(args)).strip()


def sent_images(request):
    """The images a request carried, as standard base64 (Gemini's client sends the
    URL-safe alphabet)."""
    return [image.split("base64,", 1)[-1].replace("-", "+").replace("_", "/")
            for image in request.images()]


def html_outputs(notebook):
    return [output.data["text/html"] for output in notebook.outputs if "text/html" in output.data]


# ----------------------------------------------------------------- explain_analysis_result

@pytest.mark.parametrize("agent_fixture", ["gpt_agent", "gemini_agent"])
def test_result_explanation_sends_prompt_and_only_the_payloads_text_images(
        agent_fixture, request, model_service, capsys):
    agent = request.getfixturevalue(agent_fixture)
    model_service.queue(ANSWER, usage=(30, 12))
    payload = {"first": PNG_A, "none": None, "nested": [PNG_B], "second": PNG_B}
    answer = agent.explain_analysis_result(TOOL, ARGS, payload, KOREAN_QUERY)

    (sent,) = model_service.requests
    assert sent_images(sent) == [PNG_A, PNG_B]
    text = "\n".join(sent.texts())
    assert result_prompt(agent) in text
    # Python's text form of the arguments, not JSON.
    assert "{'genes': ['CD3E'], 'log': True, 'ref_group': None, 'cutoff': 0.05}" in text
    assert agent.data_context.strip() and agent.data_context.strip() in text
    assert isinstance(answer, LLMResult) and answer.content.startswith("# **CD3E**")
    match = DONE.fullmatch(capsys.readouterr().out)
    assert match and match.group(1) == "42"


def test_result_explanation_keeps_list_order_and_skips_non_text(gpt_agent, model_service):
    model_service.queue("ok")
    gpt_agent.explain_analysis_result(TOOL, {}, [PNG_B, 3, None, PNG_A], "q")
    assert sent_images(model_service.requests[0]) == [PNG_B, PNG_A]


@pytest.mark.parametrize("payload", [
    pytest.param(None, id="none"),
    pytest.param((PNG_A,), id="tuple"),
    pytest.param(7, id="number"),
    pytest.param([], id="empty-list"),
    pytest.param([None, 5, [PNG_A]], id="list-without-text"),
    pytest.param({"a": None, "b": [PNG_A], "c": {"d": PNG_A}}, id="dict-without-text"),
])
def test_result_explanation_without_images_makes_no_call(payload, gpt_agent, model_service, capsys):
    assert gpt_agent.explain_analysis_result(TOOL, ARGS, payload, "q") is None
    assert model_service.requests == []
    assert capsys.readouterr().out == ""


def test_result_explanation_reads_the_current_data_context(gpt_agent, model_service, adata):
    gpt_agent.data_context = "[a freshly attached dataset]"
    model_service.queue("ok")
    gpt_agent.explain_analysis_result(TOOL, ARGS, PNG_A, "q")
    assert "[a freshly attached dataset]" in "\n".join(model_service.requests[0].texts())


def test_failed_model_call_propagates_after_the_progress_text(gpt_agent, model_service, capsys, api_key):
    model_service.queue_error(400, "bad request")
    with pytest.raises(openai.BadRequestError, match="bad request"):
        gpt_agent.explain_analysis_result(TOOL, ARGS, PNG_A, "q")
    out = capsys.readouterr().out
    assert out == PROGRESS and api_key not in out


# ----------------------------------------------------------------- explain_in_general_sense

@pytest.mark.parametrize("agent_fixture", ["gpt_agent", "gemini_agent"])
def test_general_explanation(agent_fixture, request, model_service, capsys):
    agent = request.getfixturevalue(agent_fixture)
    model_service.queue("CD3E is a T-cell receptor component.", usage=(5, 5))
    answer = agent.explain_in_general_sense("What is CD3E?")
    (sent,) = model_service.requests
    prompt = agentcore.EXPLAIN_GENERAL_PROMPT.format(
        user_query="What is CD3E?", data_context=agent.data_context).strip()
    assert prompt in "\n".join(sent.texts())
    assert sent.images() == []
    assert answer.content == "CD3E is a T-cell receptor component."
    assert DONE.fullmatch(capsys.readouterr().out).group(1) == "10"


# ----------------------------------------------------------------- generate_and_display_explanation

@pytest.mark.parametrize("show", [False, None, 0], ids=repr)
def test_explanation_without_display_still_builds_the_document(show, gpt_agent, model_service, notebook,
                                                                capsys):
    model_service.queue(ANSWER, usage=(100, 23))
    text, document, total = gpt_agent.generate_and_display_explanation(
        KOREAN_QUERY, TOOL, ARGS, {"img_base64": PNG_A, "data": "DEG"}, 7, show=show)

    assert sent_images(model_service.requests[0]) == [PNG_A]
    assert text == ANSWER.strip() and total == 130
    assert notebook.outputs == []
    assert DONE.fullmatch(capsys.readouterr().out)
    opened = docx.Document(io.BytesIO(document.getvalue()))
    assert document_texts(opened)[0] == "💡 " + KOREAN_QUERY
    # The document keeps the model's raw text.
    assert "<script>alert('x')</script>" in document_texts(opened)
    assert document_images(opened) == [base64.b64decode(PNG_A)]


@pytest.mark.parametrize("plot_result, printed", [
    pytest.param(None, "❌ ERROR: Contents not available.\n", id="none"),
    pytest.param("text result", "❌ ERROR: Contents not available.\n", id="text"),
    pytest.param({"img_base64": None, "html_base64": "PGh0bWw+"}, "", id="sankey"),
    pytest.param({"data": "DEG"}, "", id="no-images-entry"),
    pytest.param({"img_base64": []}, "", id="empty-list"),
    pytest.param({"img_base64": {"a": None, "b": [PNG_A]}}, "", id="dict-without-text"),
])
def test_nothing_to_explain(plot_result, printed, gpt_agent, model_service, notebook, capsys):
    result = gpt_agent.generate_and_display_explanation("q", TOOL, ARGS, plot_result, 5)
    assert result == (None, None, 5)
    assert model_service.requests == [] and notebook.outputs == []
    assert capsys.readouterr().out == printed


class AnswerWithoutText(tulvek):
    """A provider answer with no text at all, which neither stand-in path produces."""

    def ask_inner(self, user_query, **kwargs):
        return LLMResult(None, {"input_tokens": 9, "output_tokens": 0, "total_tokens": 9}, None,
                         "openai", self.model_name)


def test_answer_without_text_counts_tokens_and_builds_nothing(adata, notebook):
    agent = AnswerWithoutText("sk-test", "gpt-5", adata, tool_funcs={}, tool_defaults={},
                              tool_config_map={})
    result = agent.generate_and_display_explanation("q", TOOL, ARGS, {"img_base64": PNG_A}, 5)
    assert result == (None, None, 14)
    assert notebook.outputs == []


def test_explanation_with_display_renders_escaped_and_links_the_document(gpt_agent, model_service, notebook,
                                                                         capsys):
    model_service.queue(ANSWER)
    question = "CD3E: tumour vs normal? <b>"
    text, document, total = gpt_agent.generate_and_display_explanation(
        question, TOOL, ARGS, {"img_base64": {"a": PNG_A, "b": None, "c": [PNG_B]}}, 0)

    assert sent_images(model_service.requests[0]) == [PNG_A]
    html = "\n".join(html_outputs(notebook))
    markdown = "\n".join(output.data.get("text/markdown", "") for output in notebook.outputs)
    shown = html + markdown
    assert "alert(" in shown and "<script>" not in shown
    (link,) = [chunk for chunk in html_outputs(notebook) if "download=" in chunk]
    assert 'download="CD3E: tumour vs normal? &lt;b&gt;.docx"' in link
    assert "Click here to download the report" in link
    assert document_texts(linked_document(link))[0] == "💡 " + question
    assert capsys.readouterr().out.endswith("\n \n")
    assert len(document_images(docx.Document(io.BytesIO(document.getvalue())))) == 1


# ----------------------------------------------------------------- display_explanation

def test_display_explanation_title_must_be_text(gpt_agent, notebook, capsys):
    with pytest.raises(TypeError, match=r"Argument 'title' has incorrect type \(expected str, got int\)"):
        gpt_agent.display_explanation("text", PNG_A, 5)
    assert notebook.outputs == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("images, title, linked", [
    pytest.param(PNG_A, "CD3E report", True, id="image-and-title"),
    pytest.param(PNG_A, None, False, id="no-title"),
    pytest.param(None, "CD3E report", False, id="no-image"),
])
def test_display_explanation(images, title, linked, gpt_agent, notebook):
    assert gpt_agent.display_explanation("Line <script>x</script>", images, title) is None
    links = [chunk for chunk in html_outputs(notebook) if "download=" in chunk]
    assert len(links) == int(linked)
    if linked:
        assert 'download="CD3E report.docx"' in links[0]
        assert document_images(linked_document(links[0])) == [base64.b64decode(PNG_A)]
    shown = "\n".join(str(output.data) for output in notebook.outputs)
    assert "<script>" not in shown
