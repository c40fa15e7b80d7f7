"""The API key never leaves the agent in the clear: a model service whose error text
echoes the key, or a model answer holding it, ends in an exception of the provider's
own type whose text, arguments, attributes and chained exceptions show "***" instead,
and nothing printed or written holds the key."""

from __future__ import annotations

import json
import re
import time
import traceback
from urllib.parse import unquote

import httpx2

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
    """What printing an HTTP request or response of an exception shows: its address and
    headers and, for a response, its body in every form (JSON decoded), the request it
    answered and the redirects that led to it."""
    if message is None:
        return []
    parts = [repr(message), str(message.url), repr(message.url), repr(dict(message.headers)),
             repr(message.headers.raw)]
    if hasattr(message, "status_code"):  # a response
        parts += [message.reason_phrase, message.text, repr(message.content)]
        try:
            parts.append(repr(message.json()))
        except (ValueError, RecursionError):  # a body that is not JSON, or too deep to decode
            pass
        try:
            parts += http_shown(message.request)
        except RuntimeError:  # a response built without a request
            pass
        parts += [part for earlier in message.history for part in http_shown(earlier)]
        parts += http_shown(message.next_request)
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
        parts += http_shown(getattr(current, "_request", None))  # an HTTP library error's request
        pending += [current.__cause__, current.__context__]
    return "\n".join(parts)


def readable(text: str) -> str:
    """`text` with what a reader decodes at a glance decoded: JSON's \\uXXXX and \\/
    escapes and percent-encoding, in either order."""
    def unescaped(part: str) -> str:
        return re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), part).replace("\\/", "/")

    return "\n".join([text, unescaped(text), unquote(text), unquote(unescaped(text)), unescaped(unquote(text))])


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


# ----------------------------------------------------------------- bodies and addresses

ENDPOINTS = {"gpt-5": "/v1/responses", "gemini-2.5-flash": "/v1beta/models/gemini-2.5-flash:generateContent"}
DEPTH = 100  # far deeper than any walk with a depth limit went


def nested(reason, depth: int = DEPTH) -> dict:
    for _ in range(depth):
        reason = {"detail": reason}
    return reason


def error_body(message: str, details=()) -> str:
    return json.dumps({"error": {"message": message, "code": 400, "status": "INVALID_ARGUMENT",
                                 "details": list(details)}})


class DeepBody:
    """The key far down in the error body's details."""

    kinds = openai.BadRequestError, genai_errors.ClientError

    def queue(service, model, key):
        service.queue_reply(400, error_body("request refused", [nested({"reason": key})]))

    def check(error, model):
        body = error.body if model == "gpt-5" else error.details["error"]
        for details in (body["details"], error.response.json()["error"]["details"]):
            assert details == [nested({"reason": "***"})]


class EscapedBody:
    """JSON may write any character as \\uXXXX: the raw body never holds the key, the
    decoded one does."""

    kinds = openai.BadRequestError, genai_errors.ClientError

    def queue(service, model, key):
        escaped = "".join(f"\\u{ord(c):04x}" if c in "-./~" else c for c in key)
        service.queue_reply(400, error_body("Incorrect API key provided: KEY").replace("KEY", escaped))

    def check(error, model):
        assert error.response.json()["error"]["message"] == "Incorrect API key provided: ***"


def percent_encoded(key: str) -> str:
    return "".join(f"%{ord(c):02x}" for c in key)


class EscapedBodyThatIsNotJSON:
    """The escaped key in a body that does not decode as JSON (text after it): the
    clients keep the text as it came, escapes and all."""

    kinds = openai.BadRequestError, genai_errors.ClientError

    def queue(service, model, key):
        escaped = "".join(f"\\u{ord(c):04X}" if c in "-./~sp" else c for c in key)
        service.queue_reply(400, error_body("Incorrect API key provided: KEY").replace("KEY", escaped) + " and more")

    def check(error, model):
        assert "Incorrect API key provided: ***" in error.response.text


class EscapedBodyTooDeepToDecode:
    """The escaped key in a body nested deeper than any JSON decoder goes."""

    kinds = openai.BadRequestError, RecursionError

    def queue(service, model, key):
        escaped = key.replace("-", "\\u002d").replace("/", "\\/")
        service.queue_reply(400, '{"error": ' + '{"d": ' * 100_000 + f'"{escaped}"' + "}" * 100_001)

    def check(error, model):
        if model == "gpt-5":
            assert error.response.text.startswith('{"error": {"d": ')


class PercentEncodedRedirect:
    """A redirect to an address holding the key percent-encoded, in the query and, on
    the next hop, in the path, before the answer."""

    kinds = openai.NotFoundError, genai_errors.ClientError

    def queue(service, model, key):
        service.queue_reply(307, "{}", {"Location": f"{ENDPOINTS[model]}?session={percent_encoded(key)}"})
        service.queue_reply(307, "{}", {"Location": f"{ENDPOINTS[model]}/{percent_encoded(key).upper()}"})

    def check(error, model):
        assert str(error.response.request.url).endswith("/***")
        assert len(error.response.history) == 2


class KeyInTheReasonPhrase:
    """A status line whose reason phrase echoes the key."""

    kinds = openai.BadRequestError, genai_errors.ClientError

    def queue(service, model, key):
        service.queue_reply(400, error_body("refused"), reason=f"Bad key {key}")

    def check(error, model):
        assert error.response.reason_phrase == "Bad key ***"


class RedirectLoop:
    """Every answer sends the client on to an address holding the key, until it gives up
    (OpenAI's client tries three times, 21 requests each)."""

    kinds = openai.APIConnectionError, httpx2.TooManyRedirects

    def queue(service, model, key):
        for _ in range(63):
            service.queue_reply(307, "{}", {"Location": f"{ENDPOINTS[model]}?session={key}"})

    def check(error, model):
        redirected = error.__cause__ if model == "gpt-5" else error
        assert str(redirected.request.url).endswith("?session=***")


class RedirectToAMissingPage:
    """A redirect to an address holding the key, which answers 404."""

    kinds = openai.NotFoundError, genai_errors.ClientError

    def queue(service, model, key):
        service.queue_reply(307, "{}", {"Location": f"{ENDPOINTS[model]}/{key}"})

    def check(error, model):
        assert str(error.response.request.url).endswith("/***")
        assert len(error.response.history) == 1  # the redirect itself


@pytest.mark.slow
@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("model", ["gpt-5", "gemini-2.5-flash"])
@pytest.mark.parametrize("case", [DeepBody, EscapedBody, EscapedBodyThatIsNotJSON, EscapedBodyTooDeepToDecode,
                                  RedirectLoop, RedirectToAMissingPage, PercentEncodedRedirect, KeyInTheReasonPhrase],
                         ids=["deep-body", "escaped-body", "escaped-body-not-json", "escaped-body-too-deep",
                              "redirect-loop", "redirect-to-a-missing-page", "percent-encoded-redirect",
                              "reason-phrase"])
def test_the_key_deep_in_a_body_escaped_or_in_an_address_stays_hidden(model_service, make_agent, run_in,
                                                                      key, model, case):
    # A body nested more than 16 levels deep kept the key in e.body and e.details; one
    # escaping "-" as \\u002d gave it back from e.response.json(); a redirect left it in
    # the address of the request that the chained HTTP error carries. An escaped key
    # stayed in a body that did not decode as JSON, and a percent-encoded one in the
    # redirects' Location headers and in the chained HTTP error's message; a reason
    # phrase kept it in the response.
    agent = make_agent(model, key=key)
    case.queue(model_service, model, key)
    kind = case.kinds[0] if model == "gpt-5" else case.kinds[1]

    error, shown = run_in(lambda: agent.ask_inner("Q"), kind)

    assert key not in readable(shown)
    assert type(error) is kind
    case.check(error, model)


@pytest.mark.slow
@pytest.mark.parametrize("model, kind", PROVIDERS)
def test_masking_a_large_error_body_stays_fast(model_service, make_agent, model, kind):
    # A 10 MB body of a million JSON values took close to a minute to mask (the
    # client itself reads it in half a second): every text went through Python's
    # regular expressions, three times over.
    key = "sk-test-secret-0123456789abcdef"
    body = error_body("too much", [f"v{i:07d}" for i in range(1_000_000)] + [key])
    agent = make_agent(model, key=key)

    def timed(call):
        model_service.queue_reply(400, body)
        started = time.perf_counter()
        with pytest.raises(kind) as caught:
            call()
        return time.perf_counter() - started, caught.value

    if model == "gpt-5":
        client = openai.OpenAI(api_key=key)
        bare, _ = timed(lambda: client.responses.create(model=model, input="Q"))
    else:
        from google import genai

        client = genai.Client(api_key=key)  # held: the client closes its connections when collected
        bare, _ = timed(lambda: client.models.generate_content(model=model, contents="Q"))
    masked, error = timed(lambda: agent._json_enforced_call("Q", schema=SCHEMA))

    assert masked < 5 * bare + 3
    details = error.body["details"] if model == "gpt-5" else error.details["error"]["details"]
    assert details[-1] == "***" and details[0] == "v0000000"
