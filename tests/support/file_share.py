"""A local stand-in of the file-sharing service's direct-download endpoint.

A real HTTP server on 127.0.0.1 answers ``GET /uc?export=download&id=<file id>``
with the bytes published under that identifier and 404 for anything else (a file
published with `cut_after` announces its full length, sends that many bytes and
drops the connection, as an interrupted transfer does), and
records every request's raw path and its decoded query. The `file_share` fixture
points `tulvek.intake.DOWNLOAD_ENDPOINT` at it, so the real gdown downloads from it.
"""

from __future__ import annotations

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class RunningFileShare:
    def __init__(self) -> None:
        self.files: dict[str, bytes] = {}
        self.cut_after: dict[str, int] = {}
        self.requests: list[str] = []
        share = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - http.server's naming
                share.requests.append(self.path)
                parts = urlsplit(self.path)
                query = parse_qs(parts.query)
                file_ids = query.get("id", [])
                body = None
                if parts.path == "/uc" and query.get("export") == ["download"] and len(file_ids) == 1:
                    body = share.files.get(file_ids[0])
                if body is None:
                    self.send_error(404, "No such file")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                cut = share.cut_after.get(file_ids[0])
                if cut is None:
                    self.wfile.write(body)
                    return
                self.wfile.write(body[:cut])
                self.wfile.flush()
                self.close_connection = True

            def log_message(self, *args):
                pass

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def endpoint(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/uc"

    def publish(self, file_id: str, content: bytes, *, cut_after: int | None = None) -> None:
        self.files[file_id] = content
        if cut_after is not None:
            self.cut_after[file_id] = cut_after

    def requested_ids(self) -> list[str]:
        """The `id` query value of every request, in order."""
        return [parse_qs(urlsplit(path).query).get("id", [""])[0] for path in self.requests]

    def reset(self) -> None:
        self.files.clear()
        self.cut_after.clear()
        self.requests.clear()

    def __enter__(self) -> "RunningFileShare":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()
