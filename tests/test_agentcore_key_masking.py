"""The API key never leaves the agent in the clear: a model service whose error text
echoes the key, or a model answer holding it, ends in an exception of the provider's
own type whose text, arguments, attributes and chained exceptions show "***" instead,
and nothing printed or written holds the key."""

from __future__ import annotations

import traceback

import openai
import pytest
from google.genai import errors as genai_errors

from support.payloads import solid_png_b64

# One key shaped like a provider's and one that is not: the second is only found by
# its exact text.
KEYS = [
    pytest.param("sk-test-secret-0123456789abcdef", id="key-shaped"),
    pytest.param("plain.Secret~value/42", id="any-text"),
]
PROVIDERS = [
    pytest.param("gpt-5", openai.BadRequestError, id="openai"),
    pytest.param("gemini-2.5-flash", genai_errors.ClientError, id="gemini"),
]
ECHO = "Incorrect API key provided: {api_key}. You can find your key in the settings."
SCHEMA = {"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]}


def http_shown(message) -> list[str]:
    """What printing an HTTP request or response of an exception shows: its headers and,
    for a response, its body in every form and the request it answered."""
    if message is None:
        return []
    parts = [repr(dict(message.headers)), repr(message.headers.raw)]
    if hasattr(message, "status_code"):  # a response
        parts += [message.text, repr(message.content), repr(message.json())]
        try:
            parts += http_shown(message.request)
        except RuntimeError:  # a response built without a request
            pass
    return parts


def everything_shown(exception: BaseException) -> str:
    """All that a traceback, a log or a curious user could show of the exception."""
    parts = ["".join(traceback.format_exception(exception))]
    seen = set()
    pending = [exception]
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        parts += [repr(current), repr(current.args), repr(vars(current)),
                  repr(getattr(current, "object", None))]
        parts += http_shown(getattr(current, "response", None)) + http_shown(getattr(current, "request", None))
        pending += [current.__cause__, current.__context__]
    return "\n".join(parts)


def files_text(folder) -> str:
    return "\n".join(p.read_bytes().decode(errors="replace") for p in folder.rglob("*") if p.is_file())


@pytest.fixture
def run_in(workdir, capsys):
    """Runs a call that must fail with `kind`; returns (exception, all text shown or
    written)."""

    def run(call, kind):
        with pytest.raises(kind) as caught:
            call()
        out, err = capsys.readouterr()
        return caught.value, "\n".join([everything_shown(caught.value), out, err,
                                        files_text(workdir)])

    return run


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("model, kind", PROVIDERS)
@pytest.mark.parametrize("entry", ["ask_inner", "json_call", "ask", "explanation"])
def test_a_service_error_echoing_the_key_keeps_its_type_and_hides_the_key(
        model_service, make_agent, run_in, key, model, kind, entry):
    agent = make_agent(model, key=key)
    model_service.queue_error(400, ECHO)
    calls = {
        "ask_inner": lambda: agent.ask_inner("Q"),
        "json_call": lambda: agent._json_enforced_call("Q", schema=SCHEMA),
        "ask": lambda: agent.ask("Show CD8A"),
        "explanation": lambda: agent.generate_and_display_explanation(
            "q", "plot_gene_box", {}, {"img_base64": solid_png_b64()}, 0, show=False),
    }

    error, shown = run_in(calls[entry], kind)

    assert key not in shown
    assert type(error) is kind
    assert (error.status_code if kind is openai.BadRequestError else error.code) == 400
    # The rest of the message is kept.
    assert "Incorrect API key provided: ***. You can find your key in the settings." in str(error)
    assert "***" in repr(error.args)


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("model", ["gpt-5", "gemini-2.5-flash"])
def test_our_own_error_quoting_the_models_output_hides_the_key(model_service, make_agent, run_in,
                                                               key, model):
    agent = make_agent(model, key=key)
    for _ in range(2):
        model_service.queue(f"I cannot answer; my key is {key}")

    error, shown = run_in(lambda: agent._json_enforced_call("Q", schema=SCHEMA, max_retries=1),
                          RuntimeError)

    assert key not in shown
    assert type(error) is RuntimeError
    assert str(error).startswith("Failed to produce schema-valid JSON after retries. Last error: ")
    assert "\nLast output: I cannot answer; my key is ***" in str(error)


def test_errors_without_the_key_are_left_as_they_are(model_service, make_agent, run_in):
    agent = make_agent("gpt-5", key="plain.Secret~value/42")
    model_service.queue_error(400, "quota exceeded for this project")

    error, shown = run_in(lambda: agent.ask_inner("Q"), openai.BadRequestError)

    # Only the request's own key header is masked: every request carries the key.
    assert "***" not in shown.replace("'authorization': 'Bearer ***'", "").replace("b'Bearer ***'", "")
    assert error.body == {"message": "quota exceeded for this project", "type": "scripted_error",
                          "code": 400, "status": "INTERNAL"}


def test_the_providers_error_attributes_are_masked_too(model_service, make_agent, run_in):
    key = "plain.Secret~value/42"
    agent = make_agent("gemini-2.5-flash", key=key)
    model_service.queue_error(400, ECHO)

    error, _ = run_in(lambda: agent.ask_inner("Q"), genai_errors.ClientError)

    assert error.message == ECHO.format(api_key="***")
    assert error.details["error"]["message"] == ECHO.format(api_key="***")
    assert error.status == "INTERNAL"


@pytest.fixture
def key_from_environment(monkeypatch):
    """Puts the key where each client looks for it when the agent is given none."""

    def put(key):
        for name in ("OPENAI_API_KEY", "GEMINI_API_KEY"):
            monkeypatch.setenv(name, key)
        return None

    return put


@pytest.mark.parametrize("source", ["given", "environment"])
@pytest.mark.parametrize("model, kind", PROVIDERS)
def test_the_http_response_and_request_of_the_error_hide_the_key(
        model_service, make_agent, run_in, key_from_environment, source, model, kind):
    key = "plain.Secret~value/42"
    agent = make_agent(model, key=key if source == "given" else key_from_environment(key))
    model_service.queue_error(400, ECHO)

    error, shown = run_in(lambda: agent.ask_inner("Q"), kind)

    assert key not in shown
    # The request really carried the key, and the service really echoed it.
    (received,) = model_service.requests
    assert key in str(received.headers)
    # The response is still the client's own object, readable in every form.
    response = error.response
    assert type(response).__name__ == "Response" and response.status_code == 400
    assert response.json()["error"]["message"] == ECHO.format(api_key="***")
    assert response.content == response.text.encode()
    headers = dict(response.request.headers)
    assert headers.get("x-goog-api-key", "***") == "***"
    assert headers.get("authorization", "Bearer ***") == "Bearer ***"


NOT_ASCII = "a character that is not ASCII"
NOT_VISIBLE = "a space or a control character"
UNSENDABLE_KEYS = [
    pytest.param("sk-proj-ключ-0123456789", NOT_ASCII, 8, id="cyrillic"),
    pytest.param("sk-test-0123456789\u00a0", NOT_ASCII, 18, id="no-break-space"),
    pytest.param("sk-test-\u201c0123456789\u201d", NOT_ASCII, 8, id="typographic-quotes"),
    pytest.param("sk-test-0123456789\n", NOT_VISIBLE, 18, id="line-feed-read-from-a-file"),
    pytest.param("sk-test\r\n-0123456789", NOT_VISIBLE, 7, id="line-break-inside"),
    pytest.param(" sk-test-0123456789", NOT_VISIBLE, 0, id="leading-space"),
    pytest.param("sk-test-\t0123456789\x00", NOT_VISIBLE, 8, id="tab-and-nul"),
]


@pytest.mark.parametrize("key, what, position", UNSENDABLE_KEYS)
@pytest.mark.parametrize("model", ["gpt-5", "gemini-2.5-flash"])
def test_a_key_that_cannot_be_sent_is_refused_at_set_up(model_service, make_agent, adata, capsys, key, what,
                                                        position, model):
    from tulvek.agentcore import tulvek

    message = f"api_key holds {what} (at position {position})"
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")) as caught:
        tulvek(key, model, adata, tool_funcs={}, tool_defaults={}, tool_config_map={})
    assert key not in everything_shown(caught.value)

    # On an agent that is set up, nothing changes: the old key, client and data stay.
    agent = make_agent(model)
    before = (agent.api_key, agent.model_name, agent.client, agent.data_context)
    with pytest.raises(ValueError, match=what) as caught:
        agent.set_api_key(key, model, adata)
    assert key not in everything_shown(caught.value)
    assert (agent.api_key, agent.model_name, agent.client, agent.data_context) == before
    # No request was attempted, and nothing showed the key.
    assert model_service.requests == []
    out, err = capsys.readouterr()
    assert key not in out + err


@pytest.mark.parametrize("model", ["gpt-5", "gemini-2.5-flash"])
def test_a_key_from_the_environment_that_cannot_be_sent_stays_hidden(
        model_service, make_agent, run_in, key_from_environment, model):
    # The agent is given no key, so the client library takes one from the environment;
    # the transport cannot encode it into the header.
    key = "sk-proj-ключ-0123456789"
    agent = make_agent(model, key=key_from_environment(key))

    error, shown = run_in(lambda: agent.ask_inner("Q"), UnicodeEncodeError)

    assert key not in shown
    assert type(error) is UnicodeEncodeError
    assert "***" in error.object and error.args[1] == error.object
    assert "can't encode" in str(error)
    assert model_service.requests == []
