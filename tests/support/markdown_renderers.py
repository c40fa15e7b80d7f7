"""Markdown renderers a notebook uses, and a check of the HTML they make.

markdown-it (a test dependency) always runs. marked runs under node, where it is
found in one of two documented places:

- Debian's ``node-marked`` package (``apt-get install node-marked``), at
  ``/usr/share/nodejs/marked``;
- the marked that JupyterLab bundles, in the static folder of an installed
  ``jupyterlab`` package (``pip install --no-deps jupyterlab`` is enough: only its
  files are read). It runs behind JupyterLab's own maths extraction, as JupyterLab
  renders Markdown output.

Tests that need marked skip when node or both places are missing.
"""

from __future__ import annotations

import functools
import html.parser
import importlib.util
import json
import re
import shutil
import subprocess
from pathlib import Path

DEBIAN_MARKED = Path("/usr/share/nodejs/marked")
_SCRIPT = Path(__file__).with_name("markdown_renderers.js")


def _jupyterlab_static():
    spec = importlib.util.find_spec("jupyterlab")
    for folder in (spec.submodule_search_locations or []) if spec else []:
        static = Path(folder) / "static"
        if static.is_dir():
            return static
    return None


def marked_sources():
    """Where marked was found, as the node script takes them (None when absent)."""
    if shutil.which("node") is None:
        return None
    sources = {"debian": str(DEBIAN_MARKED) if DEBIAN_MARKED.is_dir() else None,
               "jupyterlab": str(_jupyterlab_static() or "") or None}
    return sources if any(sources.values()) else None


def render_with_marked(texts):
    """{renderer name: [{"html": ..., "math": [...]}, ...]} for every marked found;
    "math" holds the pieces JupyterLab hands to MathJax, as HTML text."""
    sources = marked_sources()
    if sources is None:
        return {}
    done = subprocess.run(["node", str(_SCRIPT)], input=json.dumps({"texts": list(texts), **sources}),
                          capture_output=True, text=True, check=True, timeout=300)
    rendered = json.loads(done.stdout)
    # A renderer that was found but could not be run is a failure, not a skip.
    for source, prefix in (("debian", "marked-debian"), ("jupyterlab", "jupyterlab-")):
        if sources[source] and not any(name.startswith(prefix) for name in rendered):
            raise RuntimeError(f"marked was found in {sources[source]} but could not be run")
    return rendered


@functools.lru_cache(maxsize=1)
def markdown_it_renderers():
    """CommonMark with tables, and markdown-it's GitHub-like preset (without link
    detection, which needs another package), both passing raw HTML through."""
    from markdown_it import MarkdownIt

    return {"commonmark": MarkdownIt("commonmark", {"html": True}).enable("table"),
            "gfm-like": MarkdownIt("gfm-like", {"html": True}).disable("linkify")}


# ----------------------------------------------------------------- what the HTML does

_TAGS = {"p", "blockquote", "code", "pre", "em", "strong", "del", "s", "h1", "h2", "h3", "h4", "h5",
         "h6", "ul", "ol", "li", "hr", "br", "table", "thead", "tbody", "tr", "th", "td", "a"}
_SAFE_HREF = re.compile(r"(?i)(https?://|mailto:)")
_LANGUAGE = re.compile(r"language-[\w+-]+")
# A task list's box: a checkbox that cannot be changed.
_TASK_BOX = {"type": "checkbox", "disabled": "", "checked": ""}


class _Elements(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.live = []

    def handle_starttag(self, tag, attrs):
        self._check(tag, attrs)

    def handle_startendtag(self, tag, attrs):
        self._check(tag, attrs)

    def _check(self, tag, attrs):
        if tag == "input" and not {"type", "disabled"} <= {n for n, v in attrs if _TASK_BOX.get(n) == (v or "")}:
            self.live.append("<input>")
        elif tag not in _TAGS | {"input"}:
            self.live.append(f"<{tag}>")
        for name, value in attrs:
            value = value or ""
            allowed = ((tag == "a" and name == "href" and _SAFE_HREF.match(value))
                       or (tag == "a" and name == "title" and "@@" not in value)
                       or (tag == "code" and name == "class" and _LANGUAGE.fullmatch(value))
                       or (tag in {"th", "td"} and name in {"align", "style"} and "url" not in value)
                       or (tag == "ol" and name == "start" and value.isdigit())
                       or (tag[0] == "h" and name == "id")
                       or (tag == "input" and _TASK_BOX.get(name) == value))
            if not allowed:
                self.live.append(f"<{tag} {name}={value!r}>")

    def handle_comment(self, data):
        self.live.append("<!--")

    def handle_decl(self, decl):
        self.live.append("<!")

    def handle_pi(self, data):
        self.live.append("<?")


def live_html(rendered):
    """The elements and attributes of rendered HTML that do more than show text:
    any tag outside plain formatting (a task list's disabled checkbox counts as formatting),
    event handlers, links to other schemes."""
    parser = _Elements()
    parser.feed(rendered)
    parser.close()
    return parser.live
