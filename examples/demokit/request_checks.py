"""Request bodies checked the way the real model services check them.

Each body is validated against the request types the official SDKs define:
openai's Responses create parameters (TypedDicts) and google-genai's content and
configuration models (pydantic). A field the service does not know, a value of the
wrong type or a malformed image part gives a list of problems, which the local
service answers with HTTP 400, as the real service would.
"""

from __future__ import annotations

import copy
import functools
import json
import threading
from typing import Any, Callable

import pydantic
from pydantic_core import SchemaValidator

_MAX_LISTED = 5
_BUILD_LOCK = threading.Lock()  # a warm-up thread and a request may ask at once


def _strict_schema(node: Any) -> Any:
    """The core schema of an SDK TypedDict, tightened to what the service accepts: no
    unknown keys in any object, and iterables (lazily checked by pydantic) checked as
    lists, so that a bad item fails now and not when somebody iterates."""
    if isinstance(node, dict):
        if node.get("type") == "typed-dict":
            node["extra_behavior"] = "forbid"
        elif node.get("type") == "generator":
            node["type"] = "list"
        for value in node.values():
            _strict_schema(value)
    elif isinstance(node, list):
        for value in node:
            _strict_schema(value)
    return node


def _openai_validator() -> Callable[[Any], Any]:
    with _BUILD_LOCK:
        return _build_openai_validator()


def _gemini_body_model() -> type[pydantic.BaseModel]:
    with _BUILD_LOCK:
        return _build_gemini_body_model()


@functools.cache
def _build_openai_validator() -> Callable[[Any], Any]:
    from openai.types.responses.response_create_params import ResponseCreateParamsNonStreaming

    schema = copy.deepcopy(pydantic.TypeAdapter(ResponseCreateParamsNonStreaming).core_schema)
    return SchemaValidator(_strict_schema(schema)).validate_python


@functools.cache
def _build_gemini_body_model() -> type[pydantic.BaseModel]:
    from google.genai import types
    from pydantic.alias_generators import to_camel

    class GenerateContentBody(pydantic.BaseModel):
        """The JSON body of models/{model}:generateContent, built from the SDK's types."""

        model_config = pydantic.ConfigDict(extra="forbid", alias_generator=to_camel,
                                           populate_by_name=True)

        contents: list[types.Content]
        system_instruction: types.Content | None = None
        generation_config: types.GenerationConfig | None = None
        safety_settings: list[types.SafetySetting] | None = None
        tools: list[types.Tool] | None = None
        tool_config: types.ToolConfig | None = None
        cached_content: str | None = None

    return GenerateContentBody


def _problems(error: pydantic.ValidationError) -> list[str]:
    # A union reports a failure per member: the deepest ones come from the member the
    # body came closest to, and say best what is wrong. Generated union labels
    # ("list[union[...]]") are left out of the location.
    errors = sorted(error.errors(include_url=False), key=lambda e: -len(e["loc"]))

    def where(loc: tuple) -> str:
        return ".".join(str(part) for part in loc if "[" not in str(part)) or "(body)"

    listed = [f"{where(e['loc'])}: {e['msg']}" for e in errors[:_MAX_LISTED]]
    if len(errors) > _MAX_LISTED:
        listed.append(f"... and {len(errors) - _MAX_LISTED} more")
    return listed


def openai_request_problems(body: Any) -> list[str]:
    """What the Responses API would refuse in a `POST /v1/responses` body (empty: none)."""
    if not isinstance(body, dict):
        return ["(body): the request body must be a JSON object"]
    if body.get("stream"):
        return ["stream: streaming answers are not served here"]
    try:
        _openai_validator()(body)
    except pydantic.ValidationError as error:
        return _problems(error)
    return []


def gemini_request_problems(raw: bytes) -> list[str]:
    """What generateContent would refuse in a raw JSON body (empty: none). Validated
    from the JSON text, so that inline image data must be base64 as on the wire."""
    try:
        body = json.loads(raw or b"{}")
    except json.JSONDecodeError as error:
        return [f"(body): not JSON ({error})"]
    if not isinstance(body, dict):
        return ["(body): the request body must be a JSON object"]
    try:
        _gemini_body_model().model_validate_json(raw)
    except pydantic.ValidationError as error:
        return _problems(error)
    return []


def warm_up_request_checks() -> None:
    """Builds both checks now (a first use builds them), so that the first request
    does not wait for them."""
    openai_request_problems({"model": "m", "input": "x"})
    gemini_request_problems(b'{"contents": [{"parts": [{"text": "x"}]}]}')
