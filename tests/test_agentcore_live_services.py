"""The gateway against the real model services: what the package sends must be what
OpenAI's Responses API and Gemini accept. Opt in with --internet-tests; each test
needs its service's key (OPENAI_API_KEY, GEMINI_API_KEY) and is skipped without it.
The models are the package's defaults unless TULVEK_LIVE_OPENAI_MODEL or
TULVEK_LIVE_GEMINI_MODEL name others."""

from __future__ import annotations

import base64
import io
import json
import os

import pytest

pytestmark = [pytest.mark.internet, pytest.mark.slow]

SERVICES = {
    "openai": ("OPENAI_API_KEY", "TULVEK_LIVE_OPENAI_MODEL", "gpt-5"),
    "gemini": ("GEMINI_API_KEY", "TULVEK_LIVE_GEMINI_MODEL", "gemini-2.5-flash"),
}
ANSWER_SCHEMA = {"type": "object", "properties": {"answer": {"type": "integer"}},
                 "required": ["answer"]}


@pytest.fixture(params=sorted(SERVICES))
def live_agent(request, make_agent, monkeypatch):
    key_name, model_name, default_model = SERVICES[request.param]
    key = os.environ.get(key_name)
    if not key:
        pytest.skip(f"{key_name} is not set")
    # The real endpoints, whatever a local stand-in set up earlier.
    for name in ("OPENAI_BASE_URL", "GOOGLE_GEMINI_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    return make_agent(os.environ.get(model_name, default_model), key=key)


def _red_square_png() -> str:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure = plt.figure(figsize=(1, 1), dpi=64)
    figure.patch.set_facecolor("#ff0000")
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", facecolor="#ff0000")
    plt.close(figure)
    return base64.b64encode(buffer.getvalue()).decode()


def test_plain_answer(live_agent):
    result = live_agent.ask_inner("Reply with the single word pong, in lower case, nothing else.")
    assert "pong" in result.content.lower()
    assert result.usage["input_tokens"] > 0 and result.usage["output_tokens"] > 0


def test_json_answer(live_agent):
    result = live_agent.ask_inner('What is 2 + 3? Answer as JSON: {"answer": <integer>}.',
                                  schema=ANSWER_SCHEMA)
    # The OpenAI path parses the answer; the Gemini path hands back the JSON text.
    content = json.loads(result.content) if isinstance(result.content, str) else result.content
    assert content == {"answer": 5}


def test_image_answer(live_agent):
    result = live_agent.ask_inner("What colour fills this image? Reply with one word.",
                                  images_base64=[_red_square_png()])
    assert "red" in result.content.lower()
