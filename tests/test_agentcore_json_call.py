"""The schema-enforced JSON call: contract text, extraction, cleaning, completion,
validation, repair retries with summed usage, and the fixed failure texts."""

from __future__ import annotations

import copy
import json
import subprocess

import pytest

import tulvek.agentcore as agentcore
from tulvek.agentcore import (
    LLMResult,
    _drop_nones,
    _drop_nones_keep_required,
    _ensure_required_defaults,
    _extract_json_object,
)

CONTRACT = (
    "\n\n=== OUTPUT CONTRACT (VERY IMPORTANT) ===\n"
    "You MUST return ONLY valid JSON.\n"
    "Do NOT include markdown, explanations, or extra keys.\n"
    "The JSON must conform EXACTLY to the provided JSON schema.\n"
    "If you cannot comply, internally fix your output and return only corrected JSON.\n"
    "=== END CONTRACT ===\n"
    "JSON_SCHEMA:\n"
)
RETRY_HEAD = "Your previous output did not conform to the schema.\n\n[VALIDATION_ERROR]\n"
RETRY_TAIL = ("\n\nNow regenerate ONLY the corrected JSON that conforms EXACTLY to the schema. "
              "No markdown, no extra keys.")

SCHEMA = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "description": "세포 타입 이름"},
        "count": {"type": "integer", "minimum": 0},
        "note": {"type": ["string", "null"]},
        "tags": {"type": "array", "items": {"type": "string"}},
    },
    "required": ["name", "count"],
}




def user_text(request):
    """The user text of an OpenAI request: what follows its "[USER]" label."""
    return request.texts()[0].split("[USER]\n", 1)[1]


def test_contract_literal_has_the_stated_length():
    assert len(CONTRACT) == 304


def test_first_valid_answer_returns_at_once(gemini_agent, model_service):
    model_service.queue(json_answer={"name": "T cell", "count": 3}, usage=(20, 4))
    result = gemini_agent._json_enforced_call("Which cell?", schema=SCHEMA, system_message="Route me.",
                                        data_context=" D ", max_retries=2)
    assert isinstance(result, LLMResult)
    assert result.content == {"name": "T cell", "count": 3}
    assert result.raw == {"attempts": 1} and result.provider == "gemini"
    assert result.model == "gemini-2.5-flash"
    assert list(result.usage.items()) == [("input_tokens", 20), ("output_tokens", 4),
                                          ("total_tokens", 24)]
    (request,) = model_service.requests
    schema_text = json.dumps(SCHEMA, ensure_ascii=False)
    assert "세포 타입 이름" in schema_text  # Korean stands unescaped
    assert request.texts() == [
        "Route me." + CONTRACT + schema_text + "\n[DATA CONTEXT]\nD\n\nWhich cell?"]
    assert request.body["generationConfig"] == {}  # the schema travels as text only


def test_openai_carries_the_contract_in_its_sections(gpt_agent, model_service):
    model_service.queue(json_answer={"name": "x", "count": 0})
    gpt_agent._json_enforced_call("Q", schema=SCHEMA, data_context="D")
    (text,) = model_service.requests[0].texts()
    contract = (CONTRACT + json.dumps(SCHEMA, ensure_ascii=False)).strip()
    assert text == (f"{contract}\n\n[DATA CONTEXT]\nD\n\n[ROLE]\n{contract}\n[DATA CONTEXT]\nD"
                    f"\n\n[USER]\nQ")


@pytest.mark.parametrize("answer", [
    pytest.param('```json\n{"name": "a", "count": 1}\n```', id="fence"),
    pytest.param('```json\n{"name": "a", "count": 1}\n```\nHope this helps.', id="fence-then-text"),
    pytest.param('Sure! Here it is: {"name": "a", "count": 1} -- done.', id="prose-around"),
    pytest.param('{"name": "a", "count": 1, "note": null, "tags": null}', id="optional-nulls"),
])
def test_answers_that_are_accepted(gpt_agent, model_service, answer):
    model_service.queue(answer)
    result = gpt_agent._json_enforced_call("Q", schema=SCHEMA)
    assert result.content == {"name": "a", "count": 1} and result.raw == {"attempts": 1}


def test_missing_required_keys_are_completed_after_the_answered_ones(gpt_agent, model_service):
    schema = {"type": "object", "required": ["a", "b", "c"],
              "properties": {"a": {"type": "string"}, "b": {"type": ["string", "null"]},
                             "c": {"type": "string"}}}
    model_service.queue('{"c": "given", "extra": 1}')
    assert list(gpt_agent._json_enforced_call("Q", schema=schema).content.items()) == [
        ("c", "given"), ("extra", 1), ("a", ""), ("b", None)]


def test_repair_retry_sends_the_error_and_sums_usage(gpt_agent, model_service):
    model_service.queue("  not json  ", usage=(10, 1))
    model_service.queue('{"name": "ok", "count": -1}', usage=(12, 2))
    model_service.queue('{"name": "ok", "count": 2}', usage=(14, 3))
    result = gpt_agent._json_enforced_call("Original question?", schema=SCHEMA, max_retries=2)
    assert result.content == {"name": "ok", "count": 2} and result.raw == {"attempts": 3}
    assert result.usage == {"input_tokens": 36, "output_tokens": 6, "total_tokens": 42}
    first, second, third = model_service.requests
    assert user_text(first) == "Original question?"
    assert user_text(second) == (RETRY_HEAD + "JSONDecodeError: Expecting value: line 1 column 1 "
                                 "(char 0)\n\n[YOUR_PREVIOUS_OUTPUT]\nnot json" + RETRY_TAIL)
    retry = user_text(third)
    assert retry.startswith(RETRY_HEAD + "ValidationError: -1 is less than the minimum of 0")
    assert retry.endswith('\n\n[YOUR_PREVIOUS_OUTPUT]\n{"name": "ok", "count": -1}' + RETRY_TAIL)
    assert "Original question?" not in retry
    # System text and data context go with every attempt unchanged.
    assert {r.texts()[0].split("[USER]")[0] for r in model_service.requests} == {
        first.texts()[0].split("[USER]")[0]}


def test_every_attempt_failing_raises_with_the_last_error(gpt_agent, model_service):
    long_bad = json.dumps({"name": "x" * 900, "count": "many"})
    for answer in ("[]", '{"name": "a"', long_bad):
        model_service.queue(answer)
    with pytest.raises(RuntimeError) as info:
        gpt_agent._json_enforced_call("Q", schema=SCHEMA, max_retries=2)
    assert len(model_service.requests) == 3
    message = str(info.value)
    head, output = message.split("\nLast output: ")
    assert head.startswith("Failed to produce schema-valid JSON after retries. Last error: "
                           "ValidationError: 'many' is not of type 'integer'")
    assert output == long_bad[:800]


def test_top_level_array_never_passes(gpt_agent, model_service):
    model_service.queue('[{"name": "a", "count": 1}]')
    with pytest.raises(RuntimeError, match=r"Last error: TypeError: Argument 'data' has incorrect "
                                           r"type \(expected dict, got list\)"):
        gpt_agent._json_enforced_call("Q", schema=SCHEMA, max_retries=0)
    assert len(model_service.requests) == 1


def test_null_answer_is_retried_and_named(gpt_agent, model_service):
    model_service.queue("null")
    model_service.queue(json_answer={"name": "a", "count": 1})
    result = gpt_agent._json_enforced_call("Q", schema=SCHEMA, max_retries=1)
    assert result.raw == {"attempts": 2}
    assert user_text(model_service.requests[1]).startswith(RETRY_HEAD + "ValueError: ")


@pytest.mark.parametrize("agent_fixture", ["gpt_agent", "gemini_agent"])
@pytest.mark.parametrize("question, answers, sent", [
    # The model's own answer holds a lone surrogate; the repair request sends it back.
    pytest.param("Q", ["not json \ud800", '{"name": "ok", "count": 1}'], 1, id="answer-sent-back"),
    pytest.param("Which cell? \ud800", ['{"name": "ok", "count": 1}'], 0, id="question"),
])
def test_text_with_a_lone_surrogate_is_sent_as_valid_text(request, model_service, agent_fixture, question,
                                                          answers, sent):
    agent = request.getfixturevalue(agent_fixture)
    for answer in answers:
        model_service.queue(answer)
    result = agent._json_enforced_call(question, schema=SCHEMA, max_retries=1)
    assert result.content == {"name": "ok", "count": 1}
    assert len(model_service.requests) == len(answers)
    texts = "".join(model_service.requests[sent].texts())
    assert " \ufffd" in texts and "\ud800" not in texts


@pytest.mark.parametrize("agent_fixture", ["gpt_agent", "gemini_agent"])
def test_a_failure_shows_a_last_answer_holding_a_lone_surrogate_as_text(request, model_service, agent_fixture):
    agent = request.getfixturevalue(agent_fixture)
    model_service.queue("still not json \ud800")
    with pytest.raises(RuntimeError) as caught:
        agent._json_enforced_call("Q", schema=SCHEMA, max_retries=0)
    assert str(caught.value).endswith("Last output: still not json \ufffd")


def test_negative_retries_make_no_call(gpt_agent, model_service):
    with pytest.raises(RuntimeError, match=r"^Failed to produce schema-valid JSON after retries\. "
                                           r"Last error: .*\nLast output: $"):
        gpt_agent._json_enforced_call("Q", schema=SCHEMA, max_retries=-1)
    assert model_service.requests == []


def test_gateway_error_is_not_retried(gpt_agent, model_service):
    import openai

    model_service.queue_error(400, "bad request")
    model_service.queue(json_answer={"name": "a", "count": 1})
    with pytest.raises(openai.BadRequestError):
        gpt_agent._json_enforced_call("Q", schema=SCHEMA, max_retries=3)
    assert len(model_service.requests) == 1


def test_missing_validator_refuses_before_any_call(gpt_agent, model_service, monkeypatch):
    monkeypatch.setattr(agentcore, "jsonschema_validate", None)
    with pytest.raises(ImportError, match="jsonschema"):
        gpt_agent._json_enforced_call("Q", schema=SCHEMA)
    assert model_service.requests == []


def test_usage_of_each_attempt_is_added_key_by_key(make_agent):
    # A gateway whose usage lacks a key and carries an extra one.
    agent = make_agent("gpt-5")
    answers = iter([LLMResult("oops", {"input_tokens": 4, "total_tokens": 4, "cost": 9}),
                    LLMResult('{"name": "a", "count": 1}', {"output_tokens": 2}, None, "p", "m")])
    agent.ask_inner = lambda *args, **kwargs: next(answers)
    result = agent._json_enforced_call("Q", schema=SCHEMA, max_retries=1)
    assert list(result.usage.items()) == [("input_tokens", 4), ("output_tokens", 2),
                                          ("total_tokens", 4)]
    assert (result.provider, result.model) == ("p", "m")


@pytest.mark.parametrize("kwargs, name", [
    pytest.param({"schema": None}, "schema", id="schema-none"),
    pytest.param({"schema": SCHEMA, "max_retries": "2"}, "max_retries", id="retries-text"),
    pytest.param({"schema": SCHEMA, "system_message": 1}, "system_message", id="system"),
])
def test_argument_types(gpt_agent, model_service, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        gpt_agent._json_enforced_call("Q", **kwargs)
    assert model_service.requests == []


def test_schema_is_keyword_only_and_required(gpt_agent):
    with pytest.raises(TypeError, match=r"_json_enforced_call\(\) needs keyword-only argument schema"):
        gpt_agent._json_enforced_call("Q")


# ----------------------------------------------------------------- extraction

@pytest.mark.parametrize("text, extracted", [
    pytest.param('  {"a": 1}  ', '{"a": 1}', id="plain"),
    pytest.param('```json\n{"a": 1}\n```', '{"a": 1}', id="fence-json"),
    pytest.param('```\n[1, 2]\n```', "[1, 2]", id="fence-no-tag"),
    pytest.param('```json-v2 {"a": 1}```', '{"a": 1}', id="tag-with-hyphen"),
    pytest.param('```json\n{"a": 1}\n```\nbye', '{"a": 1}', id="text-after-fence"),
    pytest.param('Here: {"a": 1} ok', '{"a": 1}', id="prose"),
    pytest.param('see [note] then {"a": 1} ok', "[note]", id="bracket-first"),
    pytest.param('{"a": [1]} then [2]', '{"a": [1]}', id="brace-first"),
    pytest.param('{"a": 1} and {"b": 2} end', '{"a": 1} and {"b": 2}', id="two-objects"),
    pytest.param("no json here", "no json here", id="nothing"),
    pytest.param("", "", id="empty"),
])
def test_extract_json_object(text, extracted):
    assert _extract_json_object(text) == extracted


def test_extract_requires_text():
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str, got NoneType"):
        _extract_json_object(None)


# ----------------------------------------------------------------- cleaning and completion

NESTED = {
    "type": "object",
    "required": ["keep"],
    "properties": {
        "keep": {"type": ["string", "null"]},
        "inner": {"type": "object", "required": ["x"], "properties": {"x": {}, "y": {}}},
        "rows": {"type": "array", "items": {"type": "object", "required": ["r"]}},
        "free": {"anyOf": [{"type": "object", "required": ["z"]}]},
    },
}


def test_drop_nones_keep_required_follows_the_schema():
    data = {"keep": None, "drop": None, "inner": {"x": None, "y": None},
            "rows": [{"r": None, "s": None}, None], "free": {"z": None, "w": 1}}
    original = copy.deepcopy(data)
    cleaned = _drop_nones_keep_required(data, NESTED)
    assert cleaned == {"keep": None, "inner": {"x": None}, "rows": [{"r": None}, None],
                       "free": {"w": 1}}
    assert list(cleaned) == ["keep", "inner", "rows", "free"]
    assert data == original  # the input is never modified
    assert _drop_nones_keep_required([None, {"a": None}], {}) == [None, {}]
    assert _drop_nones_keep_required("text", {}) == "text"


@pytest.mark.parametrize("data, schema", [
    pytest.param({"a": 1}, {"properties": {"a": True}}, id="property-schema-not-dict"),
    pytest.param([1], {"items": [{"type": "integer"}]}, id="items-not-dict"),
])
def test_drop_nones_keep_required_needs_dict_sub_schemas(data, schema):
    with pytest.raises(TypeError, match="Argument 'schema' has incorrect type"):
        _drop_nones_keep_required(data, schema)
    # A None value or an empty list never reaches the sub-schema.
    empty = {"a": None} if isinstance(data, dict) else []
    assert _drop_nones_keep_required(empty, schema) == ({} if isinstance(data, dict) else [])


def test_drop_nones_schema_free():
    data = {"a": None, "b": [None, {"c": None, "d": 1}], "e": {"f": None}}
    assert _drop_nones(data) == {"b": [None, {"d": 1}], "e": {}}
    assert _drop_nones(5) == 5


@pytest.mark.parametrize("prop, value", [
    pytest.param({"type": "array"}, [], id="array"),
    pytest.param({"type": "object"}, {}, id="object"),
    pytest.param({"type": ["integer", "null"]}, None, id="nullable"),
    pytest.param({"type": ["integer", "string"]}, None, id="type-list"),
    pytest.param({"type": "string"}, "", id="string"),
    pytest.param({"type": "boolean"}, False, id="boolean"),
    pytest.param({"type": "number"}, 0.0, id="number"),
    pytest.param({"type": "integer"}, 0, id="integer"),
    pytest.param({"type": "null"}, None, id="other-type"),
    pytest.param({}, None, id="no-type"),
    pytest.param(None, None, id="no-property-schema"),
])
def test_ensure_required_defaults(prop, value):
    schema = {"required": ["k"], "properties": {} if prop is None else {"k": prop}}
    data = {"present": None}
    assert _ensure_required_defaults(data, schema) is data
    assert data == {"present": None, "k": value} and type(data["k"]) is type(value)


def test_ensure_required_defaults_top_level_only():
    data = {"nested": {}, "kept": None}
    schema = {"required": ["nested", "kept"],
              "properties": {"nested": {"type": "object", "required": ["deep"]}}}
    assert _ensure_required_defaults(data, schema) == {"nested": {}, "kept": None}
    with pytest.raises(TypeError, match=r"Argument 'data' has incorrect type \(expected dict, got list"):
        _ensure_required_defaults([], schema)


# ----------------------------------------------------------------- errors without a message

def unprintable_validator(failures):
    """The validator, whose first `failures` errors cannot give their message (as when
    printing the failing part of an answer goes past the recursion limit)."""
    import jsonschema

    class ValidationError(jsonschema.ValidationError):
        def __str__(self):
            raise RecursionError("maximum recursion depth exceeded while getting the repr of an object")

    calls = []

    def validate(*, instance, schema):
        calls.append(instance)
        if len(calls) <= failures:
            raise ValidationError("not shown")
        jsonschema.validate(instance=instance, schema=schema)

    return validate


NOTE = "ValidationError: (the message could not be built: RecursionError)"


@pytest.mark.parametrize("agent_fixture", ["gpt_agent", "gemini_agent"])
def test_an_answer_whose_error_message_cannot_be_built_is_retried(request, model_service, monkeypatch,
                                                                  agent_fixture):
    from demokit.answers import router

    agent = request.getfixturevalue(agent_fixture)
    monkeypatch.setattr(agentcore, "jsonschema_validate", unprintable_validator(failures=2))
    answer = json.dumps(router(plot=True))
    for _ in range(agent.max_retries + 1):
        model_service.queue(answer)
    with pytest.raises(RuntimeError) as caught:
        agent.ask("Compare CD3D between conditions")
    assert caught.type is RuntimeError and len(model_service.requests) == agent.max_retries + 1 == 2
    head, output = str(caught.value).split("\nLast output: ")
    assert head == "Failed to produce schema-valid JSON after retries. Last error: " + NOTE
    assert output == answer
    # The second attempt received the repair text in place of the question.
    retry = "".join(model_service.requests[1].texts())
    assert RETRY_HEAD + NOTE + "\n\n[YOUR_PREVIOUS_OUTPUT]\n" + answer + RETRY_TAIL in retry
    assert "Compare CD3D" not in retry


def test_a_repaired_answer_after_an_unprintable_error_is_returned(gpt_agent, model_service, monkeypatch):
    monkeypatch.setattr(agentcore, "jsonschema_validate", unprintable_validator(failures=1))
    model_service.queue(json_answer={"name": "a", "count": -1})
    model_service.queue(json_answer={"name": "a", "count": 1})
    result = gpt_agent._json_enforced_call("Q", schema=SCHEMA, max_retries=1)
    assert result.content == {"name": "a", "count": 1} and result.raw == {"attempts": 2}
    assert user_text(model_service.requests[1]).startswith(RETRY_HEAD + NOTE + "\n\n")


# ----------------------------------------------------------------- answers nested too deep

TOO_DEEP = "ValueError: the answer is nested deeper than 100 levels"


def nested(depth, kind):
    """A JSON value nested `depth` levels: lists in lists, or objects in objects."""
    if kind == "array":
        return "[" * depth + "]" * depth
    return '{"a": ' * (depth - 1) + "{}" + "}" * (depth - 1)


@pytest.mark.parametrize("kind", ["array", "object"])
@pytest.mark.parametrize("agent_fixture", ["gpt_agent", "gemini_agent"])
def test_a_valid_answer_nested_past_any_schema_fails_its_attempt(request, model_service, agent_fixture,
                                                                 kind):
    # The router's schema takes extra members, so this answer validates; carried on, it
    # would stop the request in the first copy of the router's result.
    from demokit.answers import router

    agent = request.getfixturevalue(agent_fixture)
    answer = json.dumps(router(plot=True)).replace("{", '{"note": ' + nested(600, kind) + ", ", 1)
    for _ in range(agent.max_retries + 1):
        model_service.queue(answer)
    with pytest.raises(RuntimeError) as caught:
        agent.ask("Compare CD3D between conditions")
    assert caught.type is RuntimeError  # not its subclass RecursionError
    head, output = str(caught.value).split("\nLast output: ")
    assert head == "Failed to produce schema-valid JSON after retries. Last error: " + TOO_DEEP
    assert output == answer[:800] and len(model_service.requests) == 2
    retry = "".join(model_service.requests[1].texts())
    assert RETRY_HEAD + TOO_DEEP + "\n\n[YOUR_PREVIOUS_OUTPUT]\n" + answer + RETRY_TAIL in retry
    assert "Compare CD3D" not in retry


FREE_FORM = {"type": "object", "properties": {"set": {"type": "object"}}, "required": ["set"]}


@pytest.mark.parametrize("depth, passes", [pytest.param(100, True, id="100-levels"),
                                           pytest.param(101, False, id="101-levels")])
@pytest.mark.parametrize("kind", ["array", "object"])
def test_the_deepest_answer_that_passes(gpt_agent, model_service, depth, passes, kind):
    # The answer's own object is the first level.
    answer = '{"set": {"v": ' + nested(depth - 2, kind) + "}}"
    model_service.queue(answer)
    model_service.queue(json_answer={"set": {}})
    result = gpt_agent._json_enforced_call("Q", schema=FREE_FORM, max_retries=1)
    assert result.content == (json.loads(answer) if passes else {"set": {}})
    assert result.raw == {"attempts": 1 if passes else 2}
    if not passes:
        assert user_text(model_service.requests[1]).startswith(RETRY_HEAD + TOO_DEEP + "\n\n")


def test_a_follow_up_whose_patch_nests_too_deep_ends_with_the_flow_error(model_service, make_agent, capsys):
    # The patch's `set` is a free-form object, so the schema alone would let this through.
    from support.flows import BOX, box_maps, recording_tool, rerun_patch, router, selector, user_request

    tool = recording_tool()
    agent = make_agent(**box_maps(tool))
    for query in ("q1", "q0"):
        agent.t_hist.add({"query": query, "router_res": router(tool=BOX, analysis="deg", plot=True),
                          "plot_func": BOX, "plot_params": {"target_genes": ["CD3D"]},
                          "plot_result": {"data": "genes"}})
    patch = json.dumps(rerun_patch(add=["PDCD1"])).replace('"set": {', '"set": {"style": ' + nested(600, "object"), 1)
    model_service.queue(json_answer=router(tool=BOX, analysis="deg", reference="box", recurrent_query=True, plot=True))
    model_service.queue(json_answer=selector("1", need_new_compute=True,
                                             request=user_request(rerun_with_changes=True, render_plot=True)))
    model_service.queue(patch)
    model_service.queue(patch)
    assert agent.ask("PDCD1도 추가해줘") is None
    assert capsys.readouterr().out.splitlines()[-1] == "❌ ERROR: Failed to produce valid response. Please try again."
    assert tool.calls == [] and model_service.pending() == 0
    assert user_text(model_service.requests[3]).startswith(RETRY_HEAD + TOO_DEEP + "\n\n")


# ----------------------------------------------------------------- extraction at any length

def extracted_by_the_pattern(text):
    """What `_extract_json_object` must return, computed with the regular expressions
    that define it."""
    import re

    text = text.strip()
    if text.startswith("```"):
        text = re.sub(r"^```[A-Za-z0-9_\-]*\s*", "", text)
        text = re.sub(r"\s*```$", "", text).strip()
    if (text.startswith("{") and text.endswith("}")) or (text.startswith("[") and text.endswith("]")):
        return text
    match = re.search(r"(\{.*\}|\[.*\])", text, re.S)
    return match.group(1).strip() if match else text


def test_extraction_follows_its_pattern_on_any_text():
    import random

    rng = random.Random(7)
    pieces = ["{", "}", "[", "]", "```", "```json", " ", "\n", "\u3000", "a", '"k": 1', ","]
    texts = ["".join(rng.choice(pieces) for _ in range(rng.randint(0, 14))) for _ in range(4000)]
    for text in texts:
        assert _extract_json_object(text) == extracted_by_the_pattern(text), repr(text)


# Answer texts (as code for the child) and what the extraction leaves of them.
LONG_ANSWERS = {
    # A model cut off in the middle of a deep answer: openings with no closing at all,
    # so the text stays as it is.
    "unclosed-objects": ('''"{\\"kind\\": \\"plan\\", " + "{\\"a\\": " * 200_000''',
                         '{"kind": "plan", ' + '{"a": ' * 199_999 + '{"a":'),
    "unclosed-lists": ('''"Here it is: " + "[" * 1_000_000''', "Here it is: " + "[" * 1_000_000),
    # A fenced, indented answer: one long run of blanks before its last line.
    "fenced-long-blanks": ('''"```json\\n[1," + " " * 1_000_000 + "2]\\n```"''',
                           "[1," + " " * 1_000_000 + "2]"),
}


@pytest.mark.slow
def test_extraction_of_long_answers_takes_linear_time():
    from support.forked_python import run_forked

    # Linear work takes milliseconds; searching again from every opening took hours.
    # A child process, so that a search that never ends cannot hold up the run.
    code = "import json, tulvek.agentcore as ac\nprint(json.dumps([ac._extract_json_object(text) for text in [{}]]))"
    code = code.format(", ".join(text for text, _ in LONG_ANSWERS.values()))
    try:
        extracted = json.loads(run_forked(code, timeout=60).stdout)
    except subprocess.TimeoutExpired:
        pytest.fail("the long answers were not extracted within 60 s")
    assert dict(zip(LONG_ANSWERS, extracted)) == {name: expected for name, (_, expected) in LONG_ANSWERS.items()}
