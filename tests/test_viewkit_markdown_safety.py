"""Model text and dataset labels shown as Markdown: whatever the text holds, no
renderer a notebook uses turns it into live HTML, while Markdown formatting, code and
maths still show as written.

The structural checks always run. The renderer checks run the displayed Markdown
through markdown-it and, where node and marked are installed, through Debian's marked
and through JupyterLab's marked behind JupyterLab's maths extraction (see
support/markdown_renderers.py for where they are looked for)."""

from __future__ import annotations

import html
import random
import re

import pytest
from IPython.utils.capture import capture_output

from support.markdown_renderers import live_html, markdown_it_renderers, marked_sources, render_with_marked
from tulvek import viewkit as vk

needs_marked = pytest.mark.skipif(marked_sources() is None, reason="needs node and marked (see support)")


@pytest.fixture(autouse=True)
def _shell(notebook):
    """IPython's display machinery, which the renderers publish through."""


def shown_everywhere(text):
    """The Markdown that every display function shows for one text."""
    with capture_output(stdout=False, stderr=False) as captured:
        vk.render_brenx_explanation(text)
        vk.render_brenx_info(text, "en")
        vk.render_gemini_questions([text, text])
        vk.render_gemini_questions(text)
        vk.render_brenx_info({"summary": [text, text], "capabilities": [text]}, "ko")
        vk.render_brenx_info_260128({"functions": [text, "name:" + text], "summary": [text]}, "en")
    shown = [o.data["text/markdown"] for o in captured.outputs]
    assert len(shown) == (6 if text.strip() else 5)  # blank text has no question lines
    return shown


# Outside code blocks, the only raw tags our Markdown holds are the code elements the
# escaper writes, and the empty paragraph after a code block in the report's quote frame.
OWN_TAGS = re.compile(r'<pre><code(?: class="language-[A-Za-z0-9_+-]+")?>|</code></pre>|<code>|</code>|^> <p></p>$')
QUOTE_MARKERS = re.compile(r"^(?: {0,3}>[ ]?)*")
# A fence as the escaper writes one: after quote markers, spaces or a list marker, a
# backtick run and at most a plain language word.
FENCE = re.compile(r"^(?P<quote>(?: {0,3}>[ ]?)*)(?P<lead> *(?:(?:[-*+]|\d{1,9}[.)]) +)?)(?P<run>`{3,})"
                   r"[A-Za-z0-9_+-]*$")


def code_lines(lines):
    """The indexes of the lines inside fences (which must be closed, every line carrying
    the opening line's quote markers and indentation, and outrun by the fence) and of
    indented code lines (four spaces into their quote, after a blank line or another
    such line); problems with fences go to the second list."""
    inside, problems, i = set(), [], 0
    while i < len(lines):
        rest = lines[i][QUOTE_MARKERS.match(lines[i]).end():]
        before = lines[i - 1][QUOTE_MARKERS.match(lines[i - 1]).end():] if i else ""
        if rest.startswith("    ") and (not before.strip() or i - 1 in inside):
            inside.add(i)
            i += 1
            continue
        opener = FENCE.match(lines[i])
        if opener:
            quote = opener["quote"] + ("" if opener["quote"].endswith(" ") or not opener["quote"] else " ")
            prefix = quote + " " * len(opener["lead"])
            run = opener["run"]
            j = i + 1
            while j < len(lines) and lines[j] != prefix + run:
                if not (lines[j].startswith(prefix) or lines[j] == prefix.rstrip()):
                    problems.append(f"fence line {lines[j]!r} leaves {prefix!r}")
                if re.search(f"`{{{len(run)},}}", lines[j]):
                    problems.append(f"fence line {lines[j]!r} could close {run!r}")
                inside.add(j)
                j += 1
            if j == len(lines):
                problems.append(f"fence {lines[i]!r} not closed")
            inside.add(j)
            i = j + 1
            continue
        i += 1
    return inside, problems


def raw_markup(markdown):
    """What in displayed Markdown could reach a renderer as raw HTML: outside code
    blocks any '<' or '"' besides our own tags, any '>' besides quote markers,
    unbalanced code elements; badly formed fences."""
    problems = []
    if markdown.count("<code") != markdown.count("</code>") or \
            markdown.count("<pre>") != markdown.count("</pre>"):
        problems.append("unbalanced code tags")
    lines = markdown.split("\n")
    inside, fence_problems = code_lines(lines)
    problems += fence_problems
    for i, line in enumerate(lines):
        if i in inside:
            continue
        line = OWN_TAGS.sub("", line)
        rest = line[QUOTE_MARKERS.match(line).end():]
        problems += [f"raw {c!r} in {line!r}" for c in "<>\"" if c in rest]
    return problems


HOSTILE = [
    pytest.param("approx ~`<img src=x onerror=alert(1)>`", id="tilde-before-code-span"),
    pytest.param("see https://example.org``<img src=x onerror=alert(1)>``", id="url-swallows-backticks"),
    pytest.param("```\n<img src=x onerror=alert(1)>", id="unclosed-fence-at-end"),
    pytest.param("```\n<img src=x onerror=alert(1)>\n```\n-", id="fence-then-dash-line"),
    pytest.param("text\n```\n<img src=x onerror=alert(1)>\n```\n---", id="fence-then-rule"),
    pytest.param("[click](javascript:alert(1))", id="javascript-link"),
    pytest.param("[x]: javascript:alert(1)\n\n[x]", id="javascript-reference-link"),
    pytest.param("![x](https://example.org/beacon.png)", id="remote-image"),
    pytest.param('see https://example.org/$x"onmouseover="alert(1)$ end', id="maths-inside-url"),
    pytest.param('https://example.org/\\\\(a"onmouseover=alert(1)\\\\)', id="bracket-maths-inside-url"),
    pytest.param('https://example.org/\\begin{a}"onmouseover=alert(1)\\end{a}', id="environment-inside-url"),
    pytest.param("$<img src=x onerror=alert(1)>$ and $$<script>alert(1)</script>$$", id="tags-in-maths"),
    pytest.param("<script>alert('x')</script> <!-- c --> <div>", id="plain-tags"),
    pytest.param("| `a | <b>` |\n|---|---|\n| <i>x</i> | `y` |", id="table-cells"),
    pytest.param("> ```\n> <b>\n<b>\n> ```", id="quote-ends-fence"),
    pytest.param("- ```\n  <b>\n```\n<b>", id="list-item-fence"),
    pytest.param("```\ra\n<b>\n```", id="carriage-return-in-fence"),
    pytest.param("\\`<b>` $x$ `<i>`", id="escaped-backtick-and-maths"),
    pytest.param("<http://example.org> <a href=x>", id="autolink-and-anchor"),
    pytest.param("a `b\nc` <b>x</b> `d`", id="span-across-lines"),
    pytest.param("~~~ x | y\n|---|---|\n<b>", id="tilde-fence-or-table"),
    pytest.param("```\n<b>\n\t```\n<b>\n```", id="tab-before-closer"),
    pytest.param("> ```\n<b>\n> ```", id="fence-quote-interrupted"),
    pytest.param("$x$ `<b>` $y$", id="maths-around-code"),
    pytest.param("1. a\n    ```\n<img src=x onerror=alert(1)>\n    ```", id="item-fence-content-leaves-item"),
    pytest.param("text\n    <img src=x onerror=alert(1)>", id="indented-after-paragraph"),
    pytest.param("- a\n\n    <img src=x onerror=alert(1)>", id="indented-in-list-item"),
    pytest.param("para\n2. a\n    ```\n    <img src=x onerror=alert(1)>\n    ```", id="ordered-item-cannot-interrupt"),
    pytest.param("- a\n  - b\n\n      <img src=x onerror=alert(1)>", id="indented-in-nested-item"),
    pytest.param("| a | b |\n|---|---|\n```\n<img src=x onerror=alert(1)>\n```", id="fence-after-table"),
    pytest.param("> ```\n> x\r<img src=x onerror=alert(1)>\n> ```", id="carriage-return-in-quoted-fence"),
    pytest.param("\n    x\r<img src=x onerror=alert(1)>", id="carriage-return-in-indented-code"),
    pytest.param("a\n\n    $\n\n```\n$\n<img src=x onerror=alert(1)>\n```", id="dollars-pair-across-code"),
    pytest.param("$x$\n\n    \\\\( a\n\n```\n\\\\) <b>\n<img src=x onerror=alert(1)>\n```", id="brackets-pair-across-code"),
    pytest.param('[a](https://e.org/(x) "t" onmouseover="alert(1)")', id="link-title-breakout"),
    pytest.param('<https://e.org/"onmouseover="alert(1)> <https://e.org/<img src=x>', id="autolink-breakout"),
    pytest.param("!<https://e.org/beacon.png>", id="bang-before-autolink"),
    pytest.param("text\n```\n-\n<img src=x onerror=alert(1)>\n```", id="paragraph-heading-over-fence"),
    pytest.param("1. x\n    ```\n    =\n    <img src=x onerror=alert(1)>\n    ```", id="item-heading-over-fence"),
    pytest.param("text\n- ```\n  -\n  <img src=x onerror=alert(1)>\n  ```", id="heading-over-item-fence"),
    pytest.param("\\\\(\n````\n>\n````\n- ```\n---\nx\r<img src=x onerror=alert(1)>", id="heading-over-two-fences"),
    pytest.param("1. x\r    ```\n~~~\n- [x] a\n<img src=x onerror=alert(1)>\n\n---", id="heading-over-spaces-line"),
    pytest.param("\t<b>\n>\n- ```\n=\n<img src=x onerror=alert(1)>", id="heading-over-quote-line"),
    pytest.param("- [x] <img src=x onerror=alert(1)>\n- [ ](javascript:alert(1))", id="task-box"),
    pytest.param("&lt;img src=x onerror=alert(1)&gt; &#60;b&#62; &amp;lt;b&amp;gt;", id="references"),
    pytest.param("- a\n  > b\n  >\n  >     <img src=x onerror=alert(1)>", id="indented-in-quote-in-item"),
    pytest.param("    ```\n    <img src=x onerror=alert(1)>\n```\n<b>", id="indented-fence-then-fence"),
    pytest.param("- ```\n  x\n  ```\n  ```\n<img src=x onerror=alert(1)>", id="fences-in-item"),
    pytest.param("$[x](javascript:alert(1))$ $$![b](https://e.org/beacon.png)$$", id="maths-holds-links"),
    pytest.param("[a $](javascript:alert(1))$](https://e.org) [c $![d$](https://e.org/beacon.png)", id="maths-in-link-text"),
    # LaTeX environments, which notebooks take out for MathJax like display maths.
    pytest.param("\\begin{align}\na &< b\n<img src=x onerror=alert(1)>\n\\end{align}", id="environment-holds-tag"),
    pytest.param("x \\begin{cases}</p><script>alert(1)</script>\\end{cases} y", id="environment-closes-paragraph"),
    pytest.param("\\begin{align*}\na\n\n<img src=x onerror=alert(1)>\n\\end{align*}", id="environment-blank-line-then-tag"),
    pytest.param('\\begin{equation}a"onmouseover="alert(1)\\end{equation}', id="environment-quote"),
    pytest.param("> \\begin{align}\n> <img src=x onerror=alert(1)>\n> \\end{align}", id="environment-in-quote"),
    pytest.param("\\begin{a}\n[x](javascript:alert(1)) ![b](https://e.org/beacon.png)\n\\end{a}", id="environment-holds-links"),
    pytest.param("\\begin{a}\\begin{b}<b>\\end{a}\\end{b} \\\\begin{c}<i>\\end{c}", id="environments-crossed"),
    # Reference links.
    pytest.param("[x][js] [js] [y][]\n\n[js]: javascript:alert(1)\n[y]: JavaScript:alert(1)", id="reference-javascript"),
    pytest.param("[x][d]\n\n[d]: data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", id="reference-data"),
    pytest.param('[x][t] [u]\n\n[t]: https://e.org "t" onmouseover="alert(1)"\n[u]: https://e.org/"onmouseover="alert(1)',
                 id="reference-extra-attributes"),
    pytest.param("[x][a]\n\n[a]: <javascript:alert(1)>\n[b]: https://e.org '<img src=x onerror=alert(1)>'", id="reference-angle-target"),
    pytest.param("[a]: javascript:alert(1)\n[a]: https://e.org\n\n[a] [b][a]", id="reference-unsafe-first"),
    pytest.param("[s][ok](javascript:alert(1))\n[ok]: https://e.org\n\n[ok](javascript:alert(1))", id="reference-then-parentheses"),
    pytest.param("[ok]: javascript:alert(1)\n\n[ok]: https://e.org", id="shortcut-becomes-definition"),
    pytest.param("- [ok]: javascript:alert(1)\n\n[ok]: https://e.org\n\n> [ok]: data:x", id="definition-in-containers"),
    pytest.param("![x][img] ![img] $![img]$\n\n[img]: https://e.org/beacon.png", id="reference-images"),
    pytest.param("- [x] task\n- [x](javascript:alert(1))\n\n[x]: https://e.org", id="reference-task-box"),
    pytest.param("a[^1] b[^2] ![^1]\n\n[^1]: javascript:alert(1)\n[^2]: https://e.org '<b>'", id="footnotes"),
    # Addresses holding dollars, written as links to themselves.
    pytest.param('https://e.org/?$a"onmouseover="alert(1)$ and https://e.org/$x$"y$', id="dollar-address-quotes"),
    pytest.param("https://e.org/?$a](javascript:alert(1)) ![x](https://e.org/$b)", id="dollar-address-brackets"),
    pytest.param("<https://e.org/$a> <https://e.org/$b\"onmouseover=alert(1)> !https://e.org/$c",
                 id="dollar-autolinks"),
    pytest.param("`https://e.org/$a` https://e.org/(x$)y) https://e.org/$&lt;b&gt;", id="dollar-address-edges"),
    pytest.param('https://e.org/?$a"onmouseover="alert(1) www.e.org/?$b"onmouseover="alert(1)$ https://e.org/[c]"d',
                 id="address-runs-on-into-quotes"),
    pytest.param("https://e.org/?$a<img src=x onerror=alert(1)> https://e.org/?$b`<img src=x onerror=alert(1)>`",
                 id="address-runs-into-tags"),
    pytest.param("https://e.org/a[b]$c](javascript:alert(1)) [see https://e.org/?$d](javascript:alert(1))",
                 id="address-runs-into-link-syntax"),
    pytest.param("https://e.org/$a\\(b\\) https://e.org/$c\\begin{x} $y$ \\end{x}", id="address-holds-maths-signs"),
    pytest.param('[x](https://e.org/?$a"onmouseover="alert(1)) [y](https://e.org/?$b "t$" onmouseover="alert(1)")',
                 id="link-target-with-dollar-breakout"),
    pytest.param("[x](https://e.org/?$a) $ ![y](https://e.org/?$b.png) [z](javascript:$c)", id="link-targets-with-dollars"),
    # The notebook's placeholders of maths, which the renderer must not hand it back.
    pytest.param("$x$ \\@\\@9\\@\\@ https://e.org/?$a@@8@@ www.e.org/[b]@@2@@ [c](https://e.org/$d@@3@@)",
                 id="maths-placeholders"),
    # Footnotes: javascript: and other targets, HTML in the label.
    pytest.param("a[^js] b[^JS] c[^d]\n\n[^js]: javascript:alert(1)\n[^JS]: JAVASCRIPT:alert(1)\n"
                 "[^d]: <javascript:alert(1)>", id="footnote-javascript-targets"),
    pytest.param("x[^<img src=x onerror=alert(1)>] y[^a\"onmouseover=\"b]\n\n[^<img src=x onerror=alert(1)>]: "
                 "https://e.org\n[^a\"onmouseover=\"b]: https://e.org", id="footnote-label-html"),
    pytest.param("x[^1] ftp://e.org/a FTP://e.org/b\n\n[^1]: ftp://e.org/c", id="footnote-ftp-target"),
    pytest.param("x[^1]\n\n[^1]: https://e.org/?$a'onmouseover=alert(1)\n[^2]: https://e.org/$b \"<b>\"",
                 id="footnote-dollar-target-breakout"),
    # Maths signs that are not maths, paired by the notebook's maths step across code
    # whose quotes it then puts back into an address or a title.
    pytest.param('https://e.org/\\begin{a}\n```\n" onmouseover="alert(1)\n```\n\\end{a}',
                 id="environment-signs-around-fence-in-url"),
    pytest.param('https://e.org/\\\\(\n```\n" onmouseover="alert(1)\n```\n\\\\)', id="bracket-signs-around-fence-in-url"),
    pytest.param('https://e.org/x\\begin{a}\n\n    " onmouseover="alert(1)\n\n\\end{a}',
                 id="environment-signs-around-indented-code"),
    pytest.param("See [x][d].\n\n[d]: https://e.org/a\n'\\begin{a}\n```\n\" onmouseover=\"alert(1)\n```\n\\end{a}'",
                 id="environment-signs-in-next-line-title"),
    pytest.param('https://e.org/\\BEGIN{A}\n~~~\n"onmouseover="alert(1)\n~~~\n\\End{A}', id="environment-signs-any-case"),
]

# What the maths step could pair around code: an address, a sign that opens maths, code
# or text holding a quote, and the sign that closes it, behind each kind of line start.
SIGNS_AROUND_CODE = [
    start + address + opener + between + closer
    for start in ["", "see ", "- ", "> ", "1. ", "| a | "]
    for address in ["https://e.org/", "www.e.org/x", "[t](https://e.org/) https://e.org/"]
    for opener, closer in [("\\begin{a}", "\\end{a}"), ("\\\\(", "\\\\)"), ("\\\\[", "\\\\]"), ("$$", "$$"),
                           ("$", "$"), ("\\begin{align*}", "\\end{align*}")]
    for between in ['\n```\n" onmouseover="alert(1)\n```\n', '\n\n    " onmouseover="alert(1)\n\n',
                    '\n- ```\n  "onmouseover="alert(1)\n  ```\n', '\n> ```\n> "onmouseover="alert(1)\n> ```\n',
                    ' `"onmouseover="alert(1)` ', '"onmouseover="alert(1)']
]

FRAGMENTS = ["`", "``", "```", "~", "~~~", "<b>", "<img src=x onerror=1>", "\n", "\n", "\r\n", "\r",
             "> ", ">", "  > ", "- ", "1. ", "  ", "    ", "\t", "\\", "|", "a", "*", "_", "\n\n",
             "|---|---|\n", "[x]: /u '", "'", '"', "#", "<!--", "-->", "&", "&lt;", "```python",
             "<div>", "---", "$", "$$", "x`y", "\\\\", "[", "]", "(", ")", "](https://e.org/a)",
             "](javascript:alert(1))", "!", "https://example.org", "www.example.org", "{", "}",
             "\\begin{a}", "\\end{a}", "\\\\(", "\\\\)", "@@0@@", "%", " ", "x", "&ge;", "&#60;", "&#x3c;",
             "- [x] ", "[ ] ", "<https://e.org/a_(b)>", "](https://e.org/(a) \"t\")", "$10, ", "US$ ", "\n    ",
             "\n\n    ", "    ```", "\n1. x\n    ```", "\n- "]


# Environments and reference links, mixed with the fragments above.
MORE_FRAGMENTS = FRAGMENTS + ["\\begin{align}", "\\end{align}", "\\begin{cases*}", "\\end{cases*}", "&", "&<",
                              "[x]", "[x][]", "][x]", "[y][x]", "\n[x]: https://e.org/a", "\n[x]: javascript:alert(1)",
                              " 't'", ' "t"', "\n  [X]: https://e.org/(b) 'c'\n", "[x]:", "](", "![", "!",
                              "[^1]", "\n[^1]: https://e.org/a", "https://e.org/?$f", "$top=5", "<https://e.org/$",
                              "www.e.org/?$g", "](https://e.org/?$h)", "\n[^x]: ftp://e.org", "é", "[]", "ftp://e.org"]


def generated_texts(count, seed, fragments=FRAGMENTS):
    rng = random.Random(seed)
    return ["".join(rng.choice(fragments) for _ in range(rng.randint(1, 30))) for _ in range(count)]


# ----------------------------------------------------------------- structure (always)

@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_texts_hold_no_raw_markup(text):
    for shown in shown_everywhere(text):
        assert raw_markup(shown) == [], shown


def test_generated_texts_hold_no_raw_markup():
    for text in generated_texts(400, seed=15):
        for shown in shown_everywhere(text):
            assert raw_markup(shown) == [], (text, shown)


def test_generated_environments_and_references_hold_no_raw_markup():
    for text in generated_texts(400, seed=34, fragments=MORE_FRAGMENTS):
        for shown in shown_everywhere(text):
            assert raw_markup(shown) == [], (text, shown)


# ----------------------------------------------------------------- markdown-it (always)

def markdown_it_html(shown):
    return [(name, r.render(text)) for text in shown for name, r in markdown_it_renderers().items()]


@pytest.mark.parametrize("text", HOSTILE)
def test_hostile_texts_render_without_live_html_in_markdown_it(text):
    for name, rendered in markdown_it_html(shown_everywhere(text)):
        assert live_html(rendered) == [], (name, rendered)


def test_generated_texts_render_without_live_html_in_markdown_it():
    for text in generated_texts(200, seed=2024):
        for name, rendered in markdown_it_html(shown_everywhere(text)):
            assert live_html(rendered) == [], (name, text, rendered)


def test_generated_environments_and_references_render_without_live_html_in_markdown_it():
    for text in generated_texts(200, seed=3434, fragments=MORE_FRAGMENTS):
        for name, rendered in markdown_it_html(shown_everywhere(text)):
            assert live_html(rendered) == [], (name, text, rendered)


# ----------------------------------------------------------------- marked (where installed)

def marked_html(texts):
    shown = [s for text in texts for s in shown_everywhere(text)]
    return [(name, source, out["html"]) for name, outs in render_with_marked(shown).items()
            for source, out in zip(shown, outs)]


@needs_marked
def test_hostile_texts_render_without_live_html_in_marked():
    texts = [p.values[0] for p in HOSTILE]
    for name, source, rendered in marked_html(texts):
        assert live_html(rendered) == [], (name, source, rendered)


@pytest.mark.slow
@needs_marked
def test_maths_signs_around_code_render_without_live_html_in_marked():
    for name, source, rendered in marked_html(SIGNS_AROUND_CODE):
        assert live_html(rendered) == [], (name, source, rendered)


@needs_marked
def test_generated_texts_render_without_live_html_in_marked():
    for name, source, rendered in marked_html(generated_texts(300, seed=7)):
        assert live_html(rendered) == [], (name, source, rendered)


@needs_marked
def test_generated_environments_and_references_render_without_live_html_in_marked():
    for name, source, rendered in marked_html(generated_texts(300, seed=343, fragments=MORE_FRAGMENTS)):
        assert live_html(rendered) == [], (name, source, rendered)


# ----------------------------------------------------------------- what users see

EXPLANATION = """## Summary
The **CD8 T cells** show *higher* `GZMB` (log2FC > 1, $p < 0.05$).

- see [GSEA](https://www.gsea-msigdb.org/gsea/index.jsp)
- Cluster 5 & 6

| gene | padj |
|---|---|
| GZMB | $<10^{-5}$ |

```python
if a < b and c > d:
    print("<ok>")
```
1. Step:
   ```r
   y <- 2
   ```
2. Next

Costs $5; ~~old~~ new."""

FORMATTED = ["<h2", "<strong>CD8 T cells</strong>", "<em>higher</em>", "<li>Cluster 5 &amp; 6</li>",
             '<a href="https://www.gsea-msigdb.org/gsea/index.jsp">GSEA</a>', "<td>GZMB</td>",
             '<pre><code class="language-python">', "<li>Next</li>"]


def assert_formatted(rendered):
    for piece in FORMATTED:
        assert piece in rendered, (piece, rendered)
    assert any(s in rendered for s in ("<del>old</del>", "<s>old</s>", "~~old~~"))  # where supported
    codes = [html.unescape(c).removesuffix("\n") for c in re.findall(r"<code[^>]*>(.*?)</code>", rendered, re.S)]
    assert codes == ["GZMB", 'if a < b and c > d:\n    print("<ok>")', "y <- 2"], rendered
    assert re.search(r"<li>Step:\s*<pre><code", rendered)  # a block in a list item stays there
    assert live_html(rendered) == []


def test_formatting_code_and_links_survive_markdown_it():
    for _, rendered in markdown_it_html([vk.render_brenx_explanation(EXPLANATION)]):
        assert_formatted(rendered)


@needs_marked
def test_formatting_code_and_links_survive_marked():
    for outs in render_with_marked([vk.render_brenx_explanation(EXPLANATION)]).values():
        assert_formatted(outs[0]["html"])


MATHS = [
    ("$p < 0.05$ and $$\\sum_i x_i > 1$$", ["$p \\lt 0.05$", "$$\\sum_i x_i \\gt 1$$"]),
    ("costs $5 and $10, not `$x$`", []),
    ("Then\n$$\n\\begin{aligned} a &= b \\\\ c &< d \\end{aligned}\n$$\nmore",
     ["$$ \\begin{aligned} a &= b \\\\ c &\\lt d \\end{aligned} $$"]),
    ("$A_{ij}$ in a [link $x$](https://e.org)", ["$A_{ij}$", "$x$"]),
]


@pytest.mark.skipif(not (marked_sources() or {}).get("jupyterlab"), reason="needs node and JupyterLab")
def test_maths_reaches_mathjax_as_written_in_jupyterlab():
    """JupyterLab cuts maths out before Markdown and escapes it itself; MathJax then
    reads the text of the page, where "\\$" is a literal dollar."""
    shown = [vk.render_brenx_explanation(text) for text, _ in MATHS]
    pipelines = {name: outs for name, outs in render_with_marked(shown).items() if name.startswith("jupyterlab")}
    for name, outs in pipelines.items():
        for (text, formulas), out in zip(MATHS, outs):
            assert [html.unescape(m) for m in out["math"]] == formulas, (name, text)
            assert live_html(out["html"]) == []
        assert "costs \\$5 and \\$10" in outs[1]["html"]
