"""The language-model gateway: one call through the real OpenAI and Gemini clients
against the local model service, request shapes, usage and errors."""

from __future__ import annotations

import base64
import binascii
import dataclasses
import types

import pytest

from tulvek.agentcore import LLMResult, tulvek

PNG = base64.b64encode(b"\x89PNG\r\n\x1a\nfirst").decode()
JPEG = base64.b64encode(b"\xff\xd8\xffsecond").decode()




@pytest.fixture
def bare():
    """An agent object without set-up, for the helpers that read nothing of it."""
    return tulvek.__new__(tulvek)


# ----------------------------------------------------------------- OpenAI path

def test_openai_request_shape_and_result(gpt_agent, model_service, api_key):
    model_service.queue("  The answer.  ", usage=(40, 2))
    result = gpt_agent.ask_inner("  What is X?  ", system_message="Be brief.", data_context=" ctx line\n",
                           images_base64=[PNG, "", None, JPEG], extra_text_parts=["| a |", None])
    (request,) = model_service.requests
    assert request.provider == "openai" and set(request.body) == {"model", "input"}
    assert request.body["model"] == "gpt-5"
    assert [m["role"] for m in request.body["input"]] == ["user"]
    assert request.texts() == [
        "Be brief.\n\n[DATA CONTEXT]\nctx line\n\n[ROLE]\nBe brief.[DATA CONTEXT]\nctx line"
        "\n\n[USER]\nWhat is X?\n\n| a |\n\nNone"]
    assert request.images() == ["data:image/png;base64," + PNG, "data:image/png;base64," + JPEG]
    assert request.headers["authorization"] == "Bearer " + api_key
    assert isinstance(result, LLMResult)
    assert result.content == "The answer." and result.provider == "openai"
    assert result.model == "gpt-5" and result.raw.output_text == "  The answer.  "
    assert list(result.usage.items()) == [("input_tokens", 40), ("output_tokens", 2),
                                          ("total_tokens", 42)]


def test_openai_bare_label_and_declared_mime(gpt_agent, model_service):
    model_service.queue("ok")
    gpt_agent.ask_inner("Q", extra_text_parts="", image_mime="image/jpeg", images_base64=[JPEG])
    (request,) = model_service.requests
    assert request.texts() == ["[ROLE]\n[DATA CONTEXT]\n\n[USER]\nQ"]
    assert request.images() == ["data:image/jpeg;base64," + JPEG]


@pytest.mark.parametrize("answer, content", [
    pytest.param('{"a": [1, 2]}', {"a": [1, 2]}, id="object"),
    pytest.param(" [1, 2] ", [1, 2], id="array"),
    pytest.param('"text"', "text", id="json-text"),
])
def test_openai_schema_parses_the_answer(gpt_agent, model_service, answer, content):
    model_service.queue(answer)
    result = gpt_agent.ask_inner("Q", schema={})
    assert result.content == content
    # The schema switches on parsing only; it is never sent.
    assert set(model_service.requests[0].body) == {"model", "input"}


@pytest.mark.parametrize("answer, tail", [
    pytest.param("", "\nfirst500=", id="empty"),
    pytest.param('```json\n{"a": 1}\n```', '\nfirst500=```json\n{"a": 1}\n```', id="fenced"),
    pytest.param("x" * 700, "\nfirst500=" + "x" * 500, id="long"),
])
def test_openai_answer_that_is_not_json(gpt_agent, model_service, answer, tail):
    model_service.queue(answer)
    with pytest.raises(RuntimeError) as info:
        gpt_agent.ask_inner("Q", schema={"type": "object"})
    message = str(info.value)
    assert message.startswith("GPT did not return valid JSON.\nerror=Expecting value: line 1")
    assert message.endswith(tail)
    assert type(info.value.__cause__).__name__ == "JSONDecodeError"


def test_openai_http_error_is_the_clients(gpt_agent, model_service, capsys):
    import openai

    model_service.queue_error(403, "denied")
    with pytest.raises(openai.PermissionDeniedError):
        gpt_agent.ask_inner("Q")
    assert len(model_service.requests) == 1 and capsys.readouterr().out == ""


# ----------------------------------------------------------------- Gemini path

def test_gemini_request_shape_and_result(gemini_agent, model_service, api_key):
    model_service.queue("raw answer \n", usage=(5, 3))
    result = gemini_agent.ask_inner(" Q? ", system_message="Sys.", data_context="D\n",
                              images_base64=["data:image/jpeg;base64," + JPEG, f"  {PNG}  "],
                              extra_text_parts=["", "  ", None, 42, " kept "])
    (request,) = model_service.requests
    assert request.provider == "gemini" and request.model == "gemini-2.5-flash"
    assert request.texts() == ["Sys.[DATA CONTEXT]\nD\n\nQ?", "42", " kept "]
    parts = request.body["contents"][0]["parts"]
    inline = [part["inlineData"] for part in parts if "inlineData" in part]
    # The client sends the bytes in the URL-safe base64 alphabet.
    decoded = [base64.urlsafe_b64decode(part["data"]) for part in inline]
    assert decoded == [b"\xff\xd8\xffsecond", b"\x89PNG\r\n\x1a\nfirst"]
    assert {part["mime_type"] for part in inline} == {"image/png"}  # the call's MIME type
    assert request.body["generationConfig"] == {}
    assert request.headers["x-goog-api-key"] == api_key
    assert result.content == "raw answer \n" and result.provider == "gemini"
    assert result.model == "gemini-2.5-flash"
    assert list(result.usage.items()) == [("input_tokens", 5), ("output_tokens", 3),
                                          ("total_tokens", 8)]


def test_gemini_schema_asks_for_json_and_keeps_the_text(gemini_agent, model_service):
    model_service.queue('{"a": "x"}')
    model_service.queue("{}")
    schema = {"type": "object", "properties": {"a": {"type": "string"}}}
    result = gemini_agent.ask_inner("Q", schema=schema)
    gemini_agent.ask_inner("Q", schema={})
    first, second = (request.body["generationConfig"] for request in model_service.requests)
    assert first["responseMimeType"] == "application/json" and "responseSchema" in first
    assert second["responseMimeType"] == "application/json"
    assert result.content == '{"a": "x"}'
    assert model_service.requests[0].texts() == ["[DATA CONTEXT]\n\nQ"]


def test_gemini_bad_image_fails_before_any_request(gemini_agent, model_service, capsys):
    with pytest.raises(binascii.Error):
        gemini_agent.ask_inner("Q", images_base64=["abcde"])
    assert model_service.requests == [] and capsys.readouterr().out == ""


def test_gemini_failure_prints_masked_diagnostics_and_reraises(gemini_agent, model_service,
                                                              capsys, api_key):
    from google.genai import errors

    model_service.queue_error(403, f"key {api_key} refused")
    with pytest.raises(errors.ClientError) as info:
        gemini_agent.ask_inner("Q", schema={"type": "object", "properties": {}})
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert lines[0].startswith("❌ _ask_gemini error: ClientError 403")
    assert lines[1:] == ["---- schema keys ----", "['type', 'properties']",
                         "---- resp.text (if any) ----"]
    assert "Traceback (most recent call last)" in err and "ClientError" in err
    assert api_key not in out and api_key not in err and "***" in out
    assert info.value.code == 403


def test_gemini_failure_after_the_answer_shows_its_text(gemini_agent, model_service, capsys):
    model_service.queue("x" * 600)

    def broken_usage(resp):
        raise ValueError("unreadable usage")
    gemini_agent._norm_usage_gemini = broken_usage
    with pytest.raises(ValueError, match="unreadable usage"):
        gemini_agent.ask_inner("Q")
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["❌ _ask_gemini error: ValueError unreadable usage", "---- schema keys ----",
                     "---- resp.text (if any) ----", "x" * 500]


# ----------------------------------------------------------------- SDK properties that raise

def raising_property(error):
    def read(self):
        raise error
    return property(read)


@pytest.mark.parametrize("attribute", ["output_text", "usage"])
@pytest.mark.parametrize("error", [
    pytest.param(RuntimeError("reader broke"), id="runtime-error"),
    pytest.param(KeyboardInterrupt(), id="interrupt"),
])
def test_openai_response_reader_errors_propagate(gpt_agent, model_service, monkeypatch, attribute, error):
    # Only AttributeError means "no such attribute"; anything else is the caller's to see.
    from openai.types.responses import Response

    model_service.queue("answer")
    monkeypatch.setattr(Response, attribute, raising_property(error), raising=False)
    with pytest.raises(type(error)) as info:
        gpt_agent.ask_inner("Q")
    assert info.value is error


def test_openai_missing_answer_attribute_reads_as_empty(gpt_agent, model_service, monkeypatch):
    from openai.types.responses import Response

    model_service.queue("answer")
    monkeypatch.setattr(Response, "output_text", raising_property(AttributeError("output_text")))
    assert gpt_agent.ask_inner("Q").content == ""


def test_gemini_answer_reader_error_gets_diagnostics_and_is_reraised(gemini_agent, model_service,
                                                                   monkeypatch, capsys):
    from google.genai.types import GenerateContentResponse

    model_service.queue("answer")
    error = RuntimeError("reader broke")
    monkeypatch.setattr(GenerateContentResponse, "text", raising_property(error))
    with pytest.raises(RuntimeError) as info:
        gemini_agent.ask_inner("Q")
    assert info.value is error
    # The answer text cannot be read for the diagnostics either: nothing under its header.
    assert capsys.readouterr().out.splitlines() == [
        "❌ _ask_gemini error: RuntimeError reader broke", "---- schema keys ----",
        "---- resp.text (if any) ----"]


def test_gemini_interrupt_while_reading_the_answer_propagates(gemini_agent, model_service,
                                                             monkeypatch, capsys):
    from google.genai.types import GenerateContentResponse

    model_service.queue("answer")
    monkeypatch.setattr(GenerateContentResponse, "text", raising_property(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        gemini_agent.ask_inner("Q")
    assert capsys.readouterr().out == ""


def test_gemini_missing_answer_attribute_falls_back_to_the_response_text(gemini_agent, model_service,
                                                                        monkeypatch):
    from google.genai.types import GenerateContentResponse

    model_service.queue("answer")
    monkeypatch.setattr(GenerateContentResponse, "text", raising_property(AttributeError("text")))
    result = gemini_agent.ask_inner("Q")
    assert result.content == str(result.raw) and "answer" in result.content


@pytest.mark.parametrize("method, value", [
    pytest.param("_norm_usage_openai", "input_tokens", id="openai-usage"),
    pytest.param("_norm_usage_gemini", "usage_metadata", id="gemini-metadata"),
])
@pytest.mark.parametrize("error", [RuntimeError("count broke"), KeyboardInterrupt()],
                         ids=["runtime-error", "interrupt"])
def test_usage_readers_let_property_errors_through(bare, method, value, error):
    carrier = type("Carrier", (), {value: raising_property(error)})()
    with pytest.raises(type(error)):
        getattr(bare, method)(carrier)


# ----------------------------------------------------------------- dispatch

@pytest.mark.parametrize("model, provider", [
    pytest.param("gemini-2.5-flash", "gemini", id="gemini"),
    pytest.param("gemini", "gemini", id="bare-gemini"),
    pytest.param("Gemini-2.5", "openai", id="capital-G"),
    pytest.param("models/gemini-x", "openai", id="gemini-later"),
    pytest.param("gpt-5", "openai", id="gpt"),
])
def test_model_identifier_chooses_the_path(model_service, make_agent, model, provider):
    agent = make_agent(model)
    model_service.queue("ok")
    assert agent.ask_inner("Q").provider == provider
    assert model_service.requests[0].provider == provider


@pytest.mark.parametrize("kwargs, name, expected", [
    pytest.param({"user_query": 5}, "user_query", "str", id="query"),
    pytest.param({"user_query": "q", "schema": []}, "schema", "dict", id="schema"),
    pytest.param({"user_query": "q", "system_message": None}, "system_message", "str", id="system"),
    pytest.param({"user_query": "q", "data_context": b"x"}, "data_context", "str", id="context"),
    pytest.param({"user_query": "q", "image_mime": None}, "image_mime", "str", id="mime"),
])
def test_argument_types_are_checked_before_any_request(gpt_agent, model_service, kwargs, name, expected):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected {expected}"):
        gpt_agent.ask_inner(**kwargs)
    assert model_service.requests == []


# ----------------------------------------------------------------- request helpers

@pytest.mark.parametrize("system, context, role", [
    pytest.param("", "[DATA CONTEXT]\n", "[DATA CONTEXT]", id="both-empty"),
    pytest.param("Answer.", "[DATA CONTEXT]\none line", "Answer.[DATA CONTEXT]\none line",
                 id="runs-together"),
    pytest.param("  Sys\n", "ctx  \n", "Sys\nctx", id="trimmed"),
])
def test_combine_role(bare, system, context, role):
    assert bare._combine_role(system, context) == role


@pytest.mark.parametrize("query, role, prompt", [
    pytest.param(" Q ", "", "Q", id="no-role"),
    pytest.param("", " R ", "R\n\n", id="empty-question"),
    pytest.param("\nQ", "R\n", "R\n\nQ", id="both"),
])
def test_build_prompt(bare, query, role, prompt):
    assert bare._build_prompt(query, role) == prompt


@pytest.mark.parametrize("images, expected", [
    pytest.param(["", None, f"  {PNG}\n", "data:image/jpeg;base64," + JPEG, "data:nothing-here"],
                 [PNG, JPEG, "data:nothing-here"], id="mixed"),
    pytest.param([None, None], None, id="only-none"),
    pytest.param(["   "], [""], id="spaces-stay-empty"),
    pytest.param([], None, id="empty-list"),
    pytest.param(None, None, id="none"),
])
def test_normalize_images(bare, images, expected):
    assert bare._normalize_images(images) == expected


@pytest.mark.parametrize("parts, expected", [
    pytest.param("", [""], id="single-empty-text"),
    pytest.param(" a ", [" a "], id="single-text"),
    pytest.param([None, None], None, id="only-none"),
    pytest.param([], None, id="empty-list"),
    pytest.param(None, None, id="none"),
    pytest.param([3, None, "b"], ["3", "b"], id="converted"),
    pytest.param(("x" for _ in range(2)), ["x", "x"], id="any-iterable"),
])
def test_normalize_text_parts(bare, parts, expected):
    assert bare._normalize_text_parts(parts) == expected


# ----------------------------------------------------------------- usage

ORDER = ["input_tokens", "output_tokens", "total_tokens"]


def usage_object(**fields):
    return types.SimpleNamespace(**fields)


@pytest.mark.parametrize("usage, expected", [
    pytest.param(None, (0, 0, 0), id="none"),
    pytest.param({"prompt_tokens": 5, "completion_tokens": 7}, (5, 7, 12), id="older-names"),
    pytest.param({"input_tokens": 0, "prompt_tokens": 5}, (5, 0, 5), id="dict-zero-falls-back"),
    pytest.param(usage_object(input_tokens=None, prompt_tokens=5, output_tokens=2), (0, 2, 2),
                 id="object-present-name-wins"),
    pytest.param(usage_object(prompt_tokens=4, completion_tokens=1), (4, 1, 5),
                 id="object-older-names"),
    pytest.param({"input_tokens": 3, "output_tokens": 4, "total_tokens": 0}, (3, 4, 7),
                 id="zero-total"),
    pytest.param(usage_object(input_tokens=3.7, output_tokens="4", total_tokens=9), (3, 4, 9),
                 id="converted"),
])
def test_norm_usage_openai(bare, usage, expected):
    result = bare._norm_usage_openai(usage)
    assert list(result) == ORDER and tuple(result.values()) == expected
    assert all(type(value) is int for value in result.values())


def test_norm_usage_openai_refuses_unconvertible_counts(bare):
    with pytest.raises(ValueError):
        bare._norm_usage_openai({"input_tokens": "many"})


@pytest.mark.parametrize("response, expected", [
    pytest.param(usage_object(usage_metadata=usage_object(
        prompt_token_count=3, candidates_token_count=4, total_token_count=0)), (3, 4, 0),
        id="zero-total-is-a-value"),
    pytest.param(usage_object(usage_metadata=usage_object(
        prompt_token_count=3, candidates_token_count=4)), (3, 4, 7), id="no-total"),
    pytest.param({"usageMetadata": {"promptTokenCount": 2, "candidatesTokenCount": 5}}, (2, 5, 7),
                 id="dict-camel-case"),
    pytest.param(usage_object(usage_metadata=usage_object(
        prompt_token_count=None, promptTokenCount=9, output_token_count=1)), (9, 1, 10),
        id="none-falls-through"),
    pytest.param(usage_object(usage_metadata=None, usageMetadata={"inputTokenCount": 6}),
                 (6, 0, 6), id="second-attribute"),
    pytest.param(usage_object(), (0, 0, 0), id="no-metadata"),
    pytest.param({}, (0, 0, 0), id="empty-dict"),
])
def test_norm_usage_gemini(bare, response, expected):
    result = bare._norm_usage_gemini(response)
    assert list(result) == ORDER and tuple(result.values()) == expected


# ----------------------------------------------------------------- result type

def test_llm_result_is_a_plain_dataclass():
    fields = dataclasses.fields(LLMResult)
    assert [f.name for f in fields] == ["content", "usage", "raw", "provider", "model"]
    assert [f.default for f in fields[2:]] == [None, "", ""]
    result = LLMResult("text", {"total_tokens": 1})
    assert result == LLMResult(content="text", usage={"total_tokens": 1}, raw=None)
    result.content = {"parsed": True}  # callers replace the content after a call
    assert result.content == {"parsed": True} and result != LLMResult("text", {})
    with pytest.raises(TypeError):
        LLMResult("only content")
