"""Reading a plotly figure back out of the HTML page that a tool returns as base64."""

from __future__ import annotations

import base64
import json
from html.parser import HTMLParser


def decode_page(payload: str) -> str:
    """The page text of a base64 HTML payload (standard alphabet, padded, no line breaks)."""
    assert isinstance(payload, str)
    raw = base64.b64decode(payload, validate=True)
    assert base64.b64encode(raw).decode("ascii") == payload, "not canonical base64"
    return raw.decode("utf-8")


def figure_from_page(page: str) -> dict:
    """The figure's data and layout, as plotly wrote them into the page's
    ``Plotly.newPlot(id, data, layout, config)`` call."""
    marker = "Plotly.newPlot("
    assert page.count(marker) == 1, "expected one figure in the page"
    pos = page.index(marker) + len(marker)
    decoder = json.JSONDecoder()
    values = []
    for _ in range(3):
        while page[pos] in " \t\r\n,":
            pos += 1
        value, pos = decoder.raw_decode(page, pos)
        values.append(value)
    _, data, layout = values
    return {"data": data, "layout": layout}


class _Tags(HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags: list[str] = []
        self.script_sources: list[str | None] = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "script":
            self.script_sources.append(dict(attrs).get("src"))


def page_tags(page: str) -> tuple[list[str], list[str | None]]:
    """The start tags of the page, in order, and the src of each script element."""
    parser = _Tags()
    parser.feed(page)
    parser.close()
    return parser.tags, parser.script_sources
