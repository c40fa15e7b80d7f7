"""A local stand-in of the two language-model services, for the tests and the demo.

A real HTTP server on 127.0.0.1 answers the OpenAI Responses endpoint
(``POST /v1/responses``) and the Gemini endpoint
(``POST /v1beta/models/{model}:generateContent``) with scripted answers, in the
order they were queued, and records every request it receives. Every request body
is first checked against the official SDKs' request types (`request_checks`): one the
real service would refuse gets the same HTTP 400, and is kept in `rejected()`. The
real `openai` and `google-genai` clients reach it through their base-URL settings
(``OPENAI_BASE_URL`` and ``GOOGLE_GEMINI_BASE_URL``), which the tests' `model_service`
fixture and the demo set.
"""

from __future__ import annotations

import json
import re
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

from .request_checks import gemini_request_problems, openai_request_problems, warm_up_request_checks

_GEMINI_PATH = re.compile(r"^/(v1beta|v1)/models/(?P<model>[^:/]+):generateContent$")


@dataclass
class ScriptedAnswer:
    text: str | None = None
    status: int = 200
    usage: tuple[int, int] = (11, 7)  # input and output tokens
    error: str = "scripted failure"
    raw: str | None = None  # a reply sent as given (queue_reply)
    headers: dict[str, str] = field(default_factory=dict)
    reason: str | None = None  # the status line's reason phrase (the standard one when None)


@dataclass
class ReceivedRequest:
    provider: str          # "openai" or "gemini"
    path: str
    headers: dict[str, str]
    body: dict[str, Any]
    problems: list[str] = field(default_factory=list)  # why the real service would refuse it

    @property
    def model(self) -> str:
        if self.provider == "openai":
            return self.body.get("model", "")
        match = _GEMINI_PATH.match(self.path)
        return match.group("model") if match else ""

    def texts(self) -> list[str]:
        """Every text part of the request, in order."""
        if self.provider == "openai":
            return [part["text"] for message in self.body.get("input", [])
                    for part in message.get("content", []) if part.get("type") == "input_text"]
        return [part["text"] for content in self.body.get("contents", [])
                for part in content.get("parts", []) if "text" in part]

    def images(self) -> list[str]:
        """Image parts: data URLs (OpenAI) or base64 inline data (Gemini)."""
        if self.provider == "openai":
            return [part["image_url"] for message in self.body.get("input", [])
                    for part in message.get("content", []) if part.get("type") == "input_image"]
        return [part["inlineData"]["data"] for content in self.body.get("contents", [])
                for part in content.get("parts", []) if "inlineData" in part]


@dataclass
class ModelService:
    host: str
    port: int
    answers: list[ScriptedAnswer] = field(default_factory=list)
    requests: list[ReceivedRequest] = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)

    @property
    def openai_base_url(self) -> str:
        return f"http://{self.host}:{self.port}/v1"

    @property
    def gemini_base_url(self) -> str:
        return f"http://{self.host}:{self.port}/"

    def queue(self, text: str | None = None, *, json_answer: Any = None, status: int = 200,
              usage: tuple[int, int] = (11, 7)) -> None:
        """Queue one answer: a text, a JSON value (sent as its text) or an HTTP error."""
        if json_answer is not None:
            text = json.dumps(json_answer, ensure_ascii=False)
        with self.lock:
            self.answers.append(ScriptedAnswer(text=text, status=status, usage=usage))

    def queue_error(self, status: int, message: str = "scripted failure") -> None:
        """Queue one HTTP error. "{api_key}" in `message` becomes the key the request
        carried, as a service's "incorrect API key" error echoes it."""
        with self.lock:
            self.answers.append(ScriptedAnswer(status=status, error=message))

    def queue_reply(self, status: int, body: str, headers: dict[str, str] | None = None,
                    reason: str | None = None) -> None:
        """Queue one reply sent as given: `body` as the response's JSON text, with
        `headers` added (a redirect's "Location", say) and `reason` as the status
        line's reason phrase."""
        with self.lock:
            self.answers.append(ScriptedAnswer(status=status, raw=body, headers=dict(headers or {}),
                                               reason=reason))

    def reset(self) -> None:
        with self.lock:
            self.answers.clear()
            self.requests.clear()

    def pending(self) -> int:
        with self.lock:
            return len(self.answers)

    def rejected(self) -> list[ReceivedRequest]:
        """The requests refused with HTTP 400 because the real service would refuse them."""
        with self.lock:
            return [request for request in self.requests if request.problems]

    # -- called by the handler
    def _refuse(self, request: ReceivedRequest) -> None:
        with self.lock:
            self.requests.append(request)

    # -- called by the handler
    def _next(self, request: ReceivedRequest) -> ScriptedAnswer | None:
        with self.lock:
            self.requests.append(request)
            return self.answers.pop(0) if self.answers else None


def _openai_body(answer: ScriptedAnswer, model: str, serial: int) -> dict[str, Any]:
    n_in, n_out = answer.usage
    return {
        "id": f"resp_{serial}", "object": "response", "created_at": 0, "model": model,
        "status": "completed", "parallel_tool_calls": True, "tool_choice": "auto", "tools": [],
        "output": [{
            "type": "message", "id": f"msg_{serial}", "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": answer.text or "", "annotations": []}],
        }],
        "usage": {"input_tokens": n_in, "output_tokens": n_out, "total_tokens": n_in + n_out,
                  "input_tokens_details": {"cached_tokens": 0},
                  "output_tokens_details": {"reasoning_tokens": 0}},
    }


def _gemini_body(answer: ScriptedAnswer, model: str) -> dict[str, Any]:
    n_in, n_out = answer.usage
    return {
        "candidates": [{"content": {"role": "model", "parts": [{"text": answer.text or ""}]},
                        "finishReason": "STOP", "index": 0}],
        "usageMetadata": {"promptTokenCount": n_in, "candidatesTokenCount": n_out,
                          "totalTokenCount": n_in + n_out},
        "modelVersion": model,
    }


def _request_key(headers: dict[str, str]) -> str:
    """The API key a request carried (Gemini's header, or OpenAI's bearer token)."""
    return headers.get("x-goog-api-key") or headers.get("authorization", "").removeprefix("Bearer ")


def _handler(service: ModelService):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):  # keep test output quiet
            pass

        def _reply(self, status: int, payload: dict[str, Any]) -> None:
            self._send(status, json.dumps(payload).encode())

        def _send(self, status: int, data: bytes, headers: dict[str, str] | None = None,
                  reason: str | None = None) -> None:
            self.send_response(status, reason)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            try:
                body = json.loads(raw or b"{}")
            except json.JSONDecodeError:
                body = {"_unparsed": raw.decode(errors="replace")}
            path = self.path.split("?", 1)[0]
            if path == "/v1/responses":
                provider = "openai"
            elif _GEMINI_PATH.match(path):
                provider = "gemini"
            else:
                self._reply(404, {"error": {"message": f"unknown endpoint {path}"}})
                return
            request = ReceivedRequest(provider, path, {k.lower(): v for k, v in self.headers.items()}, body)
            request.problems = (openai_request_problems(body) if provider == "openai"
                                else gemini_request_problems(raw))
            if request.problems:
                # Refused as the real service refuses it; the scripted answer stays queued.
                service._refuse(request)
                self._reply(400, {"error": {"message": "Invalid request body: " + "; ".join(request.problems),
                                            "type": "invalid_request_error", "code": 400,
                                            "status": "INVALID_ARGUMENT"}})
                return
            answer = service._next(request)
            if answer is None:
                # 400 is not retried by the clients, so a missing script fails fast.
                self._reply(400, {"error": {"message": "no scripted answer left",
                                            "type": "invalid_request_error", "code": 400,
                                            "status": "INVALID_ARGUMENT"}})
                return
            if answer.raw is not None:
                self._send(answer.status, answer.raw.encode(), answer.headers, answer.reason)
                return
            if answer.status != 200:
                message = answer.error.replace("{api_key}", _request_key(request.headers))
                self._reply(answer.status, {"error": {"message": message,
                                                      "type": "scripted_error",
                                                      "code": answer.status,
                                                      "status": "INTERNAL"}})
                return
            if provider == "openai":
                self._reply(200, _openai_body(answer, request.model, len(service.requests)))
            else:
                self._reply(200, _gemini_body(answer, request.model))

    return Handler


class RunningModelService:
    """Starts the server in a daemon thread; use as a context manager."""

    def __init__(self, host: str = "127.0.0.1"):
        self._server = ThreadingHTTPServer((host, 0), None)  # handler set below
        self.service = ModelService(host, self._server.server_address[1])
        self._server.RequestHandlerClass = _handler(self.service)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self) -> ModelService:
        # The request checks are built once per process and take a while: build them
        # while the caller gets on with its set-up.
        threading.Thread(target=warm_up_request_checks, daemon=True).start()
        self._thread.start()
        return self.service

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()
