"""Model text reads as the model wrote it: for benign texts, what a notebook shows of
our escaped Markdown is what it would show of the raw text. The only difference
allowed is HTML written in the text, which we show as text.

"Visible" is the rendered HTML's text content (whitespace runs folded, the way a
reader sees them) and, separately and exactly, the content of each code block. A
"\\$" that MathJax shows as a dollar and the TeX macros \\lt and \\gt that it shows as
'<' and '>' count as what they show."""

from __future__ import annotations

import html
import html.parser
import random
import re
import urllib.parse

import pytest
from IPython.utils.capture import capture_output

from support.markdown_renderers import live_html, markdown_it_renderers, marked_sources, render_with_marked
from tulvek import viewkit as vk

needs_marked = pytest.mark.skipif(marked_sources() is None, reason="needs node and marked (see support)")
needs_jupyterlab = pytest.mark.skipif(not (marked_sources() or {}).get("jupyterlab"),
                                      reason="needs node and JupyterLab")


@pytest.fixture(autouse=True)
def _shell(notebook):
    """IPython's display machinery, which the renderers publish through."""


BENIGN = {
    "indented-code": 'Subset the cells:\n\n    sub = adata[adata.obs["celltype"] == "CD8+ T"]\n'
                     '    if n < 3 and fc > 1: print("few cells & high FC")\n\nThen plot them.',
    "indented-code-first": '    x = a[1] * b_2 & "c"\n\nthat was code',
    "list-fence-indented-4": '1. Subset the cells:\n    ```python\n    sub = adata[adata.obs["x"] == "B"]\n'
                             '    ```\n2. Plot:\n    ```python\n    sc.pl.umap(sub, color="leiden")\n    ```\n3. Done',
    "list-fence-indented-3": "1. Step:\n   ```r\n   y <- 2\n   ```\n2. Next",
    "bullet-fence-indented-4": "- First:\n    ```bash\n    ls *.h5ad | wc -l\n    ```\n- Second",
    "link-with-parentheses": "See [T cells](https://en.wikipedia.org/wiki/T_cell_(disambiguation)) for more.",
    "link-with-title": 'Use [scanpy](https://scanpy.readthedocs.io "Scanpy docs") for this.',
    "autolink": "Data from <https://www.ncbi.nlm.nih.gov/> and <http://example.org/a_b?x=1&y=2>.",
    "task-list": "- [x] Quality control\n- [ ] Clustering\n- [X] Annotation",
    "fenced-python": 'Code:\n```python\nif a < b and c > d:\n    print("<ok> & `x`")\n```\nafter',
    "fence-holding-backticks": "````markdown\n```python\nx = 1\n```\n````",
    "tilde-fence": "~~~\nx <- c(1, 2) # [a] *b*\n~~~",
    "fence-in-quote": "> ```python\n> x = {'a': 1}\n> ```\n> quoted",
    "fence-with-blank-lines": "```python\na = 1\n\n\nb = [2]\n```",
    "currency": "It costs $10, or US$ 20, and $1,000.50 in total.",
    "entities": "padj &le; 0.05 and log2FC &ge; 1,&nbsp;n &#8805; 3 &#x2264; 5; AT&amp;T",
    "lists": "Findings:\n\n- **CD8 T**: high *GZMB*\n  - nested item\n- Cluster 5 & 6\n\n1. first\n2. second",
    "table": "| gene | log2FC | padj |\n|---|---:|---|\n| GZMB | 2.1 | $<10^{-5}$ |\n| `CD8A` | 1.5 | 0.01 |",
    "maths": "The test gives $p < 0.05$ and $$\\sum_i x_i > 1$$ with $A_{ij}$.",
    "korean": "## 요약\nCD8 T 세포에서 **GZMB** 발현이 높습니다 (log2FC > 1, p < 0.05).",
    "prose-comparisons": "a < b, c > d, x <= y & z >= w; 3<5 and \"quoted\" text -> done",
    "inline-code": "Call `sc.tl.rank_genes_groups(adata, 'leiden')` then `adata.uns[\"x\"]`.",
    "emphasis-and-rules": "# Title\n**bold** and _it_ ~~gone~~\n\n---\nend",
    "reference-links": "See [scanpy][sc] and [GSEA][], or the [Seurat guide] [1].\n\n"
                       "[sc]: https://scanpy.readthedocs.io \"Scanpy docs\"\n"
                       "[gsea]: https://www.gsea-msigdb.org/gsea/index.jsp\n"
                       "  [Seurat  Guide]: https://satijalab.org/seurat/articles/pbmc3k_tutorial 'Seurat PBMC tutorial'\n"
                       "[1]: https://doi.org/10.1038/s41586-019-1049-y",
    "reference-definition-in-paragraph": "See [scanpy][sc].\n[sc]: https://scanpy.readthedocs.io",
    "reference-in-list": "- Tools: [scanpy][sc], [CellPhoneDB][]\n- Done\n\n[sc]: https://scanpy.readthedocs.io\n"
                         "[cellphonedb]: https://www.cellphonedb.org/",
    "environment-one-line": "The sign is \\begin{cases} 1 & x > 0 \\\\ -1 & x < 0 \\end{cases} per cell.",
    "address-with-dollar": "Query the API at https://api.example.org/genes?$filter=symbol and read the result.",
    "footnote": "Clustering follows the *scanpy* tutorial[^1].\n\n[^1]: https://scanpy-tutorials.readthedocs.io/",
    "code-then-paragraph": "Normalise first:\n```python\nsc.pp.normalize_total(adata)\n```\nThen cluster the cells.",
    "link-with-dollar": "See [the API](https://api.example.org/genes?$filter=symbol) for details.",
    "www-address-with-dollar": "Query www.example.org/genes?$filter=symbol now.",
    "address-with-brackets": "Arrays: https://e.org/?a[]=1&b[]=2 here.",
    "address-in-code": "Call `curl https://e.org/q?$top=5` or:\n```\ncurl https://e.org/q?$top=5\n```\nthen.",
    "footnotes": "[^1]: https://e.org/1\n\nSeen after[^1], before[^b-2] and with a dollar[^3].\n\n"
                 "[^b-2]: https://e.org/2 \"Second\"\n[^3]: https://e.org/t?$x=1",
}

# Renderers that leave a bare address as text (markdown-it without its link detection):
# where ours makes a link of an address, it is the address linked to itself.
LEAVE_BARE_ADDRESSES = {"commonmark", "gfm-like"}

# Texts whose raw form some renderer mangles (JupyterLab pairs dollars across code
# blocks; Debian's marked takes a paragraph and a fence for a heading up to a "-" line):
# ours shows their code blocks as written everywhere.
CODE_AS_WRITTEN = {
    'Shell:\n```bash\necho "$HOME" | wc -c\n```\nand R:\n\n    df$col <- 1\n\nend':
        ['echo "$HOME" | wc -c', "df$col <- 1"],
    "Output:\n```\n---\nname\n====\n```\n- item": ["---\nname\n===="],
    "1. Fit:\n    ```r\n    fit <- lm(y ~ x, data = d)\n    -\n    ```\n2. Done": ["fit <- lm(y ~ x, data = d)\n-"],
}

MONEY = ["It costs $10, or US$ 20.", "Budget: $1,000.50; later $3.", "A$ 5 and US$7 per sample."]


def shown_markdown(call, text):
    with capture_output(stdout=False, stderr=False) as captured:
        call(text)
    return captured.outputs[0].data["text/markdown"]


def explanation_pair(text):
    """Our explanation report, and the same report made of the raw text."""
    ours = shown_markdown(vk.render_brenx_explanation, text)
    head = ours.split("\n\n", 1)[0]
    body = "\n".join("> " + line if line.strip() else ">" for line in text.strip().split("\n"))
    return ours, head + "\n\n" + body


def narrative_pair(text):
    """Our free-text insight report, and the same report made of the raw text."""
    ours = shown_markdown(lambda t: vk.render_brenx_info(t, "en"), text)
    return ours, ours.split("\n\n", 1)[0] + "\n\n" + text


class _Visible(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.text, self.code, self._in_pre = [], [], 0
        self.links, self._in_a = [], False  # [href, title, text] of every link

    # Tags that start a line of their own, which a reader sees as a break.
    BLOCKS = {"p", "pre", "li", "ul", "ol", "blockquote", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "table",
              "tr", "td", "th"}

    def handle_starttag(self, tag, attrs):
        if tag in self.BLOCKS:
            self.text.append(" ")
        if tag == "pre":
            self._in_pre += 1
            self.code.append("")
        elif tag == "input":  # a task list's box
            self.text.append("[x]" if any(name == "checked" for name, _ in attrs) else "[ ]")
        elif tag == "a":
            self.links.append([dict(attrs).get("href"), dict(attrs).get("title"), ""])
            self._in_a = True

    def handle_endtag(self, tag):
        if tag in self.BLOCKS:
            self.text.append(" ")
        if tag == "pre":
            self._in_pre -= 1
        elif tag == "a":
            self._in_a = False

    def handle_data(self, data):
        self.text.append(data)
        if self._in_pre:
            self.code[-1] += data
        if self._in_a:
            self.links[-1][2] += as_mathjax_shows(data)


def as_mathjax_shows(text):
    # The escaper puts a space between a macro and a letter after it.
    return re.sub(r"\\(lt|gt)(?![A-Za-z])(?: (?=[A-Za-z]))?", lambda m: "<" if m.group(1) == "lt" else ">",
                  text.replace("\\$", "$"))


def _parsed(rendered):
    parser = _Visible()
    parser.feed(rendered)
    parser.close()
    return parser


def visible(rendered):
    parser = _parsed(rendered)
    text = re.sub(r"\s+", " ", as_mathjax_shows("".join(parser.text))).strip()
    return text, parser.code


def visible_links(rendered):
    """Every link as (address, title, text)."""
    return [tuple(link) for link in _parsed(rendered).links]


def links_read_alike(renderer, ours, raw):
    """The links of the raw text, in order, their targets read as characters; a renderer
    that shows bare addresses as text may show ours linked, each to itself (a "www."
    address to its http address)."""
    ours, raw = ([(urllib.parse.unquote(href or ""), *rest) for href, *rest in links] for links in (ours, raw))
    extra_allowed = renderer in LEAVE_BARE_ADDRESSES
    return [link for link in ours if not (extra_allowed and link not in raw and
                                          link[0] in (link[2], "http://" + link[2]))] == raw


def renderings(pairs):
    """{renderer: [(ours, raw) rendered HTML]} under marked (Debian's and JupyterLab's)
    and markdown-it."""
    flat = [s for pair in pairs for s in pair]
    out = {name: [o["html"] for o in outs] for name, outs in render_with_marked(flat).items()}
    out.update({name: [r.render(s) for s in flat] for name, r in markdown_it_renderers().items()})
    return {name: list(zip(htmls[0::2], htmls[1::2])) for name, htmls in out.items()}


@needs_marked
@pytest.mark.parametrize("pair_of", [explanation_pair, narrative_pair], ids=["explanation", "narrative"])
def test_benign_texts_read_as_written(pair_of):
    pairs = [pair_of(text) for text in BENIGN.values()]
    failures = []
    for name, rendered in renderings(pairs).items():
        for case, (ours, raw), (shown, _) in zip(BENIGN, rendered, pairs):
            assert live_html(ours) == [], (name, case, ours)
            if visible(ours) != visible(raw) or not links_read_alike(name, visible_links(ours), visible_links(raw)):
                failures.append((name, case, shown, visible(ours), visible(raw),
                                 visible_links(ours), visible_links(raw)))
    assert failures == []


@needs_marked
def test_code_shows_as_written_where_raw_text_would_not():
    pairs = [explanation_pair(text) for text in CODE_AS_WRITTEN]
    for name, rendered in renderings(pairs).items():
        for (text, code), (ours, _) in zip(CODE_AS_WRITTEN.items(), rendered):
            assert [c.removesuffix("\n") for c in visible(ours)[1]] == code, (name, text, ours)
            assert live_html(ours) == []


def test_code_blocks_reach_the_renderer_as_markdown_fences():
    """A fence is highlighted by the notebook; a raw <pre><code> element is not."""
    shown = shown_markdown(vk.render_brenx_explanation, BENIGN["list-fence-indented-4"])
    assert "<pre>" not in shown and "<code" not in shown
    assert re.findall(r"^> +(`{3,})python$", shown, re.M) == ["```", "```"], shown
    shown = shown_markdown(vk.render_brenx_explanation, BENIGN["fence-holding-backticks"])
    assert re.search(r"^> (`{4,})markdown\n> ```python\n> x = 1\n> ```\n> \1$", shown, re.M), shown


@needs_marked
def test_unclosed_fence_runs_to_the_end_as_code():
    """Renderers disagree about a fence that never closes; ours always closes."""
    shown = shown_markdown(vk.render_brenx_explanation, "```\nx < y\n\ny > z")
    for name, (ours, _) in [(n, r[0]) for n, r in renderings([(shown, "")]).items()]:
        assert visible(ours) == ("💡 Brenx AI Analysis Report x < y y > z", ["x < y\n\ny > z\n"]), name


def test_fence_outruns_every_backtick_run_inside():
    shown = shown_markdown(vk.render_brenx_explanation, "```\na ````` b\n```")
    assert re.search(r"^> (`{6,})\n> a ````` b\n> \1$", shown, re.M), shown


@needs_jupyterlab
def test_amounts_of_money_are_not_maths_in_jupyterlab():
    shown = [shown_markdown(vk.render_brenx_explanation, text) for text in MONEY]
    for name, outs in render_with_marked(shown).items():
        if not name.startswith("jupyterlab"):
            continue
        for text, out in zip(MONEY, outs):
            assert out["math"] == [], (name, text, out["math"])
            assert text in as_mathjax_shows(html.unescape(re.sub(r"<[^>]+>", "", out["html"]))), (name, out)


# LaTeX environments written without dollars over several lines. Notebooks take them
# out for MathJax before Markdown, like display maths; in the report's quote frame the
# raw text would carry quote markers into the formula, so ours is compared with the
# raw text outside any frame.
ENVIRONMENTS = {
    "align-alone": "\\begin{align}\ny_{ig} &= \\mu_g + \\beta x_i \\\\\n\\sigma^2 &< 1\n\\end{align}",
    "equation-in-paragraph": "We fit\n\\begin{equation*}\ny_i = \\beta_0 + \\beta_1 x_i, \\quad x_i > 0\n"
                             "\\end{equation*}\nfor every cell with $n > 3$.",
    "cases-in-list-item": "- The indicator:\n  \\begin{cases}\n  1 & \\text{if } p < 0.05 \\\\\n"
                          "  0 & \\text{otherwise}\n  \\end{cases}\n- Next",
    "starred-after-blank-line": "Fold change:\n\n\\begin{align*}\n\\log_2 \\mathrm{FC} &= \\log_2 \\frac{\\mu_A}{\\mu_B} "
                                "\\\\\n&> 1\n\\end{align*}\n\nso $|\\mathrm{FC}| > 2$.",
}


def unframed_pairs(text):
    """Our explanation and narrative report, each with the raw text under its heading,
    outside the quote frame."""
    ours = [shown_markdown(vk.render_brenx_explanation, text),
            shown_markdown(lambda t: vk.render_brenx_info(t, "en"), text)]
    return [(shown, shown.split("\n\n", 1)[0] + "\n\n" + text) for shown in ours]


def formula_as_typeset(piece):
    """A piece handed to MathJax as MathJax reads it, line breaks and spacing aside."""
    return re.sub(r"\s+", " ", as_mathjax_shows(html.unescape(piece))).strip()


@needs_marked
def test_environments_read_as_written():
    pairs = [pair for text in ENVIRONMENTS.values() for pair in unframed_pairs(text)]
    cases = [case for case in ENVIRONMENTS for _ in range(2)]
    for name, rendered in renderings(pairs).items():
        for case, (ours, raw), (shown, _) in zip(cases, rendered, pairs):
            assert live_html(ours) == [], (name, case, ours)
            assert visible(ours) == visible(raw), (name, case, shown)


@needs_jupyterlab
def test_environments_reach_mathjax_as_written_in_jupyterlab():
    """The whole environment, body as written (no entities of ours, no quote markers),
    is one piece for MathJax, just as the raw text's environment is."""
    texts = list(ENVIRONMENTS.values())
    pairs = [pair for text in texts for pair in unframed_pairs(text)]
    shown = [ours for ours, _ in pairs]
    for name, outs in render_with_marked(shown + texts).items():
        if not name.startswith("jupyterlab"):
            continue
        ours, raw = outs[:len(shown)], outs[len(shown):]
        for k, out in enumerate(ours):
            text = texts[k // 2]
            expected = [formula_as_typeset(m) for m in raw[k // 2]["math"]]
            assert any(m.startswith("\\begin{") for m in expected), (name, text)
            assert [formula_as_typeset(m) for m in out["math"]] == expected, (name, shown[k])
            # JupyterLab escapes a piece once itself; ours joins an environment's lines.
            assert not any("&amp;" in html.unescape(m) or "\n" in m for m in out["math"]), (name, out["math"])


def test_environment_is_one_line_of_the_quote_frame():
    shown = shown_markdown(vk.render_brenx_explanation, ENVIRONMENTS["align-alone"])
    assert shown.split("\n")[3:] == [
        "> \\begin{align} y_{ig} &= \\mu_g + \\beta x_i \\\\ \\sigma^2 &\\lt 1 \\end{align}"], shown


# References whose definition has another target read as text, as inline links with
# other targets do.
REFERENCES_AS_TEXT = [
    "Open [the page][js].\n\n[js]: javascript:alert(1)",
    "An [image][d] here.\n\n[d]: data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==",
    "See [docs].\n\n[docs]: https://e.org/a \"t\" onmouseover=\"alert(1)\"",
    "Go [home][].\n\n[home]: /index.html",
    "See the tutorial[^1].\n\n[^1]: javascript:alert(1)",
]


@needs_marked
def test_references_to_other_targets_read_as_text():
    pairs = [(shown_markdown(lambda t: vk.render_brenx_info(t, "en"), text), "") for text in REFERENCES_AS_TEXT]
    for name, rendered in renderings(pairs).items():
        for text, (ours, _) in zip(REFERENCES_AS_TEXT, rendered):
            body = visible(ours)[0].split("capabilities. ", 1)[1]
            assert body == re.sub(r"\s+", " ", text), (name, ours)
            # A bare http(s) address may still be linked as itself.
            assert all(shows == href for href, _, shows in visible_links(ours)), (name, ours)


# Addresses holding a dollar (or a bracket, which the escaper also writes with a
# backslash, or ending in a '&'), linked by the renderer as they are written: the link's text and target
# are the address, and none of its dollars reaches the maths step (the raw text's two
# dollars in one address become maths in JupyterLab). A link or a reference whose
# target holds a dollar stays one. Each link is an address linked to itself, or its
# (target, text).
ADDRESSES = {
    "Query the API at https://api.example.org/genes?$filter=symbol and read the result.":
        (["https://api.example.org/genes?$filter=symbol"], []),
    "Page through https://api.example.org/genes?$filter=symbol&$top=5 then stop.":
        (["https://api.example.org/genes?$filter=symbol&$top=5"], []),
    "See https://api.example.org/genes?$select=name, where $p < 0.05$ holds.":
        (["https://api.example.org/genes?$select=name"], ["$p \\lt 0.05$"]),
    "The table is at <https://api.example.org/genes?$select=name_(full)>, the page at <https://e.org/wiki/유전자>.":
        (["https://api.example.org/genes?$select=name_(full)", "https://e.org/wiki/유전자"], []),
    "Path https://e.org/a$b/c, fragment https://e.org/page#sec$1, end https://e.org/page$. Then https://e.org/p$5 costs.":
        (["https://e.org/a$b/c", "https://e.org/page#sec$1", "https://e.org/page$", "https://e.org/p$5"], []),
    "(see https://e.org/q?$top=5). After it $5 and $6.": (["https://e.org/q?$top=5"], []),
    "- https://e.org/q?$top=5\n- https://e.org/$a/$b\n\n> https://e.org/q?$skip=2":
        (["https://e.org/q?$top=5", "https://e.org/$a/$b", "https://e.org/q?$skip=2"], []),
    "| api | address |\n|---|---|\n| genes | https://e.org/q?$top=5 |": (["https://e.org/q?$top=5"], []),
    "$x$ and https://e.org/q?$top=5 and $y$": (["https://e.org/q?$top=5"], ["$x$", "$y$"]),
    "Query www.example.org/genes?$filter=symbol now.":
        ([("http://www.example.org/genes?$filter=symbol", "www.example.org/genes?$filter=symbol")], []),
    "Korean https://e.org/x?$q=유전자 and https://e.org/x?$z。 and https://e.org/x?$y\\z end":
        (["https://e.org/x?$q=유전자", "https://e.org/x?$z。", "https://e.org/x?$y\\z"], []),
    "An empty last parameter: https://e.org/?a=1& and no more.": (["https://e.org/?a=1&"], []),
    "Wide spaces end them: https://e.org/x?$a\u3000다음, https://e.org/y?$b\u00a0end.":
        (["https://e.org/x?$a", "https://e.org/y?$b"], []),
    "PHP arrays https://e.org/?a[]=1&b[]=2 and a page https://e.org/wiki/Foo_[bar] and www.e.org/a[1]":
        (["https://e.org/?a[]=1&b[]=2", "https://e.org/wiki/Foo_[bar]", ("http://www.e.org/a[1]", "www.e.org/a[1]")],
         []),
    "See [the API](https://api.example.org/genes?$filter=symbol) for details.":
        ([("https://api.example.org/genes?$filter=symbol", "the API")], []),
    "A [b $x$ c](https://e.org/?$q) and [see https://e.org/?$a](https://e.org/b).":
        ([("https://e.org/?$q", "b $x$ c"), ("https://e.org/b", "see https://e.org/?$a")], ["$x$"]),
    "See [the API][api] and the tutorial[^1].\n\n[api]: https://api.example.org/genes?$filter=symbol\n"
    "[^1]: https://e.org/t?$x=1 'Tutorial'":
        ([("https://api.example.org/genes?$filter=symbol", "the API"), ("https://e.org/t?$x=1", "^1")], []),
}


def as_linked(link):
    return (link, None, link) if isinstance(link, str) else (link[0], None, link[1])


def read_links(rendered):
    """The links of rendered HTML, their targets as characters (renderers write the
    non-ASCII ones and some punctuation of a target as %-codes)."""
    return [(urllib.parse.unquote(href), title, text) for href, title, text in visible_links(rendered)]


@needs_marked
def test_addresses_keep_their_characters():
    shown = [shown_markdown(vk.render_brenx_explanation, text) for text in ADDRESSES]
    for name, rendered in renderings([(s, "") for s in shown]).items():
        for (text, (links, _)), (ours, _) in zip(ADDRESSES.items(), rendered):
            assert [link[::2] for link in read_links(ours)] == [as_linked(link)[::2] for link in links], \
                (name, text, ours)
            assert live_html(ours) == [], (name, ours)
    for name, outs in render_with_marked(shown).items():
        if name.startswith("jupyterlab"):
            for (text, (_, formulas)), out in zip(ADDRESSES.items(), outs):
                assert [html.unescape(m) for m in out["math"]] == formulas, (name, text, out["math"])


def generated_addresses(count, seed):
    """Texts holding an address with one dollar among punctuation that the renderer's
    automatic link gives back or keeps, brackets and characters beyond ASCII."""
    rng = random.Random(seed)
    pieces = list("ab1$&;.,:!?*_'~()-/=%#@+[]|é") + ["(x)", ";;", "..", "))", "&lt;", "[]", "。", "유"]
    texts = []
    for _ in range(count):
        start = rng.choice(["https://e.org/", "www.e.org/"])
        address = start + "".join(rng.choice(pieces) for _ in range(rng.randint(1, 8))).replace("$", "")
        cut = rng.randint(len(start), len(address))
        texts.append("see " + address[:cut] + "$" + address[cut:] + rng.choice(["", " end", ".", "). x", "; y"]))
    return texts


@needs_jupyterlab
def test_addresses_are_linked_as_far_as_the_notebook_links_them():
    texts = generated_addresses(300, seed=41)
    shown = [shown_markdown(lambda t: vk.render_brenx_info(t, "en"), text) for text in texts]
    for name, outs in render_with_marked(shown + texts).items():
        if not name.startswith("jupyterlab"):
            continue
        for text, ours, raw in zip(texts, outs[:len(texts)], outs[len(texts):]):
            assert visible_links(ours["html"]) == visible_links(raw["html"]), (name, text, ours["html"])
            assert ours["math"] == [] and live_html(ours["html"]) == [], (name, text)


# JupyterLab's stylesheet for rendered Markdown, as far as vertical space goes: margins
# (top, bottom) in em. A code block is given a margin only as a direct child of the
# output; inside a block quote it has none.
MARGINS = {"p": (0, 1), "ul": (0, 1), "ol": (0, 1), "table": (0, 1), "blockquote": (1, 1), "hr": (1, 1),
           "h1": (1, 0.5), "h2": (1, 0.5), "h3": (1, 0.5), "h4": (1, 0.5), "h5": (1, 0.5), "h6": (1, 0.5)}
ROOT_PRE_MARGIN = 1.5
CODE_FOLLOWED = {
    "paragraph": "Normalise first:\n```python\nsc.pp.normalize_total(adata)\n```\nThen cluster the cells.",
    "paragraph-after-blank": "Run:\n\n```\nsc.tl.leiden(adata)\n```\n\nThen plot.",
    "list": "```r\nlibrary(Seurat)\n```\n- then cluster\n- then plot",
    "another-block": "```\nfirst()\n```\n```\nsecond()\n```\nend",
    "indented-code": "Run:\n\n    sc.tl.umap(adata)\nThen plot.",
    "block-with-dollars": "Shell:\n```bash\necho \"$HOME\"\n```\nDone.",
}


class _Blocks(html.parser.HTMLParser):
    """Rendered HTML as a tree of [tag, children, has_text] nodes."""

    VOID = {"br", "hr", "img", "input"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = ["", [], False]
        self._open = [self.root]

    def handle_starttag(self, tag, attrs):
        node = [tag, [], False]
        self._open[-1][1].append(node)
        if tag not in self.VOID:
            self._open.append(node)

    def handle_endtag(self, tag):
        if any(node[0] == tag for node in self._open[1:]):
            while self._open.pop()[0] != tag:
                pass

    def handle_data(self, data):
        if data.strip():
            for node in self._open:
                node[2] = True


def gaps_below_code(rendered):
    """The space, in em, that JupyterLab leaves below every code block that something
    follows, adjoining margins collapsed (through empty elements too)."""
    parser = _Blocks()
    parser.feed(rendered)
    gaps = []

    def walk(node, depth):
        children = node[1]
        for k, child in enumerate(children):
            if child[0] == "pre":
                margins = [ROOT_PRE_MARGIN if depth == 0 else 0]
                for after in children[k + 1:]:
                    top, bottom = MARGINS.get(after[0], (0, 0))
                    margins.append(top)
                    if after[2] or after[0] == "pre":
                        gaps.append(max(margins))
                        break
                    margins.append(bottom)  # an empty element's margins collapse through it
            walk(child, depth + 1)

    walk(parser.root, 0)
    return gaps


@needs_marked
def test_code_blocks_in_the_quote_frame_keep_a_gap_below():
    """As the model's own Markdown a code block stands apart from what follows; in the
    report's quote frame it still does."""
    pairs = [unframed_pairs(text)[0] for text in CODE_FOLLOWED.values()]
    for name, rendered in renderings(pairs).items():
        for case, (ours, raw) in zip(CODE_FOLLOWED, rendered):
            assert gaps_below_code(raw) and min(gaps_below_code(raw)) == ROOT_PRE_MARGIN, (name, case, raw)
            assert len(gaps_below_code(ours)) == len(gaps_below_code(raw)), (name, case, ours)
            assert min(gaps_below_code(ours)) >= 1, (name, case, ours)
            assert visible(ours)[1] == visible(raw)[1] and live_html(ours) == [], (name, case, ours)
