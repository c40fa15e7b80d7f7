"""Markdown renderers of the model's texts: dataset insight reports, explanations and
suggested questions, with the model's text escaped so that it cannot become live HTML."""

from __future__ import annotations

import json

import pytest

from tulvek import viewkit as vk

TITLE = "# 📊 BRENX Dataset Insight Report"
INTRO = "> 해당 데이터셋에 대해 AI가 분석한 요약 및 활용 가이드입니다.\n"
SEP = "\n" + "-" * 30


def markdown(notebook):
    return [o.data["text/markdown"] for o in notebook.outputs]


def shown_lines(notebook):
    (text,) = markdown(notebook)
    return text.split("\n")


# ----------------------------------------------------------------- render_brenx_info

def test_structured_english_report(notebook):
    vk.render_brenx_info({"capabilities": ["cnv"], "summary": ["300 cells"], "other": [1]}, "en")
    assert shown_lines(notebook) == [
        TITLE, *INTRO.split("\n"), "### 💡 Dataset Summary", "- 300 cells", *SEP.split("\n"),
        "### 🚀 Capabilities", "- ✅ cnv", *SEP.split("\n")]


@pytest.mark.parametrize("lang", ["ko", "fr", "EN", ""])
def test_structured_report_other_languages_use_korean(notebook, lang):
    insight = {"example_questions": ["q?"], "functions": ["plot_umap"], "summary": [], "capabilities": [2]}
    vk.render_brenx_info(insight, lang)
    assert markdown(notebook) == ["\n".join([
        TITLE, INTRO, "### 💡 데이터셋 요약", SEP, "### 🛠️ 제공되는 분석 함수", "- plot_umap", SEP,
        "### 🚀 분석 가능 범위", "- ✅ 2", SEP, "### ❓ 질문 예시", "- q?", SEP])]


@pytest.mark.parametrize("insight", [{}, {"x": 1}], ids=["empty", "unknown-keys"])
def test_structured_report_without_sections(notebook, insight):
    vk.render_brenx_info(insight)
    assert markdown(notebook) == [TITLE + "\n" + INTRO]


@pytest.mark.parametrize(("text", "narrative"), [
    pytest.param('\n  {"summary": ["s"]}  \n', None, id="json-object-with-spaces"),
    pytest.param('["summary"]', "\\[&quot;summary&quot;\\]", id="json-array"),
    pytest.param("{not json}", "{not json}", id="braces-not-json"),
    pytest.param("Dataset Summary: 300 cells", "Dataset Summary: 300 cells", id="prose"),
])
def test_text_input_forms(notebook, text, narrative):
    vk.render_brenx_info(text, "en")
    (shown,) = markdown(notebook)
    if narrative is None:
        assert shown == "\n".join([TITLE, INTRO, "### 💡 Dataset Summary", "- s", SEP])
    else:  # the text as written, escaped for display
        assert shown == ("# 📊 BRENX Dataset Insight\n"
                         "> AI-generated overview of the dataset and its capabilities.\n\n" + narrative)


@pytest.mark.parametrize(("lang", "subtitle"), [
    ("en", "> AI-generated overview of the dataset and its capabilities."),
    ("ko", "> 해당 데이터셋에 대한 AI 기반 요약 및 활용 가이드입니다."),
    ("fr", "> 해당 데이터셋에 대한 AI 기반 요약 및 활용 가이드입니다."),
])
def test_narrative_subtitle(notebook, lang, subtitle):
    vk.render_brenx_info("", lang)
    assert markdown(notebook) == [f"# 📊 BRENX Dataset Insight\n{subtitle}\n\n"]


@pytest.mark.parametrize(("value", "name"), [(None, "NoneType"), ([1], "list"), (b"x", "bytes")])
def test_unsupported_input(notebook, capsys, value, name):
    assert vk.render_brenx_info(value) is None
    assert capsys.readouterr().out == f"❌ Unsupported data type: <class '{name}'>\n"
    assert notebook.outputs == []


def test_lang_must_be_text_and_sections_must_iterate(notebook):
    with pytest.raises(TypeError, match="Argument 'lang' has incorrect type"):
        vk.render_brenx_info({}, None)
    with pytest.raises(TypeError):
        vk.render_brenx_info({"summary": 5})
    assert notebook.outputs == []


# ----------------------------------------------------------------- render_brenx_info_260128

def test_table_report_korean(notebook):
    insight = {"functions": ["plot_umap: UMAP view: colored", "plain tool"],
               "example questions": ["Show UMAP"], "summary": ["s1", "s2"]}
    vk.render_brenx_info_260128(insight)
    assert markdown(notebook) == ["\n".join([
        TITLE, INTRO, "### 💡 데이터셋 요약", "- s1", "- s2", SEP,
        "### 🛠️ 제공되는 분석 함수", "| 분석 도구 | 상세 설명 |", "| :--- | :--- |",
        "| **plot_umap** | UMAP view: colored |", "| - | plain tool |", SEP,
        "### ❓ 질문 예시 (Copy & Paste)", "AI에게 아래와 같이 질문하여 즉시 분석을 시작할 수 있습니다.\n",
        "- Show UMAP", SEP])]


@pytest.mark.parametrize("lang", ["en", "fr", "", "KO"])
def test_table_report_other_languages_use_english(notebook, lang):
    insight = {"example_questions": ["a"], "example questions": ["b"], "functions": [],
               "capabilities": ["c"]}
    vk.render_brenx_info_260128(json.dumps(insight), lang)
    assert markdown(notebook) == ["\n".join([
        TITLE, INTRO, "### 🛠️ Functions/Tools provided", "| Tool | Description |", "| :--- | :--- |", SEP,
        "### 🚀 Capabilities", "- ✅ c", SEP, "### ❓ Example Questions (Copy & Paste)",
        "You can start your analysis immediately by asking the AI the following questions.\n",
        "- a", SEP])]


def test_table_report_reads_literal_notation(notebook):
    vk.render_brenx_info_260128("{'summary': ['x', None], 'flag': True}", "en")
    assert markdown(notebook) == ["\n".join([TITLE, INTRO, "### 💡 Dataset summary", "- x", "- None", SEP])]


@pytest.mark.parametrize("text", [
    pytest.param("just a sentence", id="prose"),
    pytest.param("{'a': __import__('os').getcwd()}", id="code-is-not-a-literal"),
    pytest.param("{'summary': ['" + "x" * 100_000 + "']}", id="too-long-for-literal"),
    pytest.param("{'a': " + "[" * 300 + "]" * 300 + "}", id="deep-nesting"),
])
def test_table_report_format_errors(notebook, capsys, text):
    assert vk.render_brenx_info_260128(text) is None
    assert capsys.readouterr().out == "❌ 데이터 형식에 오류가 있어 리포트를 생성할 수 없습니다.\n"
    assert notebook.outputs == []


def test_table_report_long_json_is_not_capped(notebook):
    vk.render_brenx_info_260128(json.dumps({"summary": ["x" * 150_000]}), "en")
    assert shown_lines(notebook)[4] == "- " + "x" * 150_000


def test_table_report_wrong_types(notebook, capsys):
    vk.render_brenx_info_260128(None)
    assert capsys.readouterr().out == "❌ 지원하지 않는 데이터 타입입니다: <class 'NoneType'>\n"
    with pytest.raises(TypeError):
        vk.render_brenx_info_260128("5")  # parsed to a number: no key test possible
    with pytest.raises(TypeError):
        vk.render_brenx_info_260128('["summary"]')  # a list passes the key test, then fails to index
    assert notebook.outputs == []


def test_table_report_parsed_list_without_keys(notebook):
    vk.render_brenx_info_260128("[1, 2]")
    assert markdown(notebook) == [TITLE + "\n" + INTRO]


# ----------------------------------------------------------------- explanations

HEAD = "### 💡 **Brenx AI Analysis Report**\n---\n\n"


@pytest.mark.parametrize(("text", "body"), [
    pytest.param("A sentence.\n\n  - item *x*", "> A sentence.\n>\n>   - item *x*", id="example"),
    pytest.param("", ">", id="empty"),
    pytest.param("\n\n  first\n\n\n\nlast  \n\n", "> first\n>\n>\n>\n> last", id="trimmed-whole-only"),
    pytest.param("a\r\n\r\nb\r\n c", "> a\r\n>\n> b\r\n>  c", id="carriage-returns"),
    pytest.param("a\n \t \nb", "> a\n>\n> b", id="whitespace-line"),
])
def test_explanation_report(notebook, text, body):
    returned = vk.render_brenx_explanation(text)
    assert returned == HEAD + body
    assert markdown(notebook) == [returned]


def test_explanation_argument_errors(notebook):
    with pytest.raises(AttributeError):
        vk.render_brenx_explanation(None)
    with pytest.raises(TypeError):
        vk.render_brenx_explanation()
    with pytest.raises(TypeError):
        vk.render_brenx_explanation("a", "b")
    with pytest.raises(TypeError):
        vk.render_brenx_explanation(text="a")
    assert vk.render_brenx_explanation(ai_text="ok") == HEAD + "> ok"
    assert len(notebook.outputs) == 1


QHEAD = "### 🤖 **Brenx AI Assistant Question**\n---\n"


@pytest.mark.parametrize(("data", "body"), [
    pytest.param("What is A?\n\n   What is B?  ", "> **Q1.** What is A?\n>\n> **Q2.** What is B?\n>\n",
                 id="text-lines"),
    pytest.param(["", "Q"], "> **Q1.** \n>\n> **Q2.** Q\n>\n", id="list-used-as-is"),
    pytest.param([" spaced ", 7], "> **Q1.**  spaced \n>\n> **Q2.** 7\n>\n", id="list-elements-untrimmed"),
    pytest.param(("a?", "b?"), "> ('a?', 'b?')", id="tuple-unnumbered"),
    pytest.param({"k": "v"}, "> {'k': 'v'}", id="dict-unnumbered"),
])
def test_question_block(notebook, data, body):
    assert vk.render_gemini_questions(data) is None
    assert markdown(notebook) == [QHEAD + body + "\n---"]


def test_twelve_questions_are_numbered_through(notebook):
    vk.render_gemini_questions([f"q{i}" for i in range(12)])
    (text,) = markdown(notebook)
    assert "> **Q12.** q11\n>\n\n---" in text and text.count("**Q") == 12


@pytest.mark.parametrize("data", [None, "", " \n \n", [], ()], ids=["none", "empty", "blank", "list", "tuple"])
def test_no_questions_show_nothing(notebook, data):
    assert vk.render_gemini_questions(data) is None
    assert notebook.outputs == []


def test_questions_without_length(notebook):
    with pytest.raises(TypeError):
        vk.render_gemini_questions(5)
    assert notebook.outputs == []


# ----------------------------------------------------------------- escaping at display

SCRIPT = "<script>alert('x')</script>"
SCRIPT_ESC = "&lt;script&gt;alert('x')&lt;/script&gt;"


@pytest.mark.parametrize(("text", "body"), [
    pytest.param(f"Result {SCRIPT} & more > less", f"> Result {SCRIPT_ESC} &amp; more &gt; less",
                 id="script-and-entities"),
    pytest.param("use `obs['x'] < 5` here", "> use <code>obs&#91;&#39;x&#39;&#93; &lt; 5</code> here",
                 id="code-span-as-element"),
    pytest.param("``a`<b>`` `", "> <code>a&#96;&lt;b&gt;</code> &#96;", id="double-backtick-span-stray-backtick"),
    pytest.param("` *x* `", "> <code>&#42;x&#42;</code>", id="span-padding-and-no-emphasis-inside"),
    # A code block that something follows has an empty paragraph after it: inside the
    # quote a notebook gives the block no margin, and the paragraph's is the gap.
    pytest.param("```python\nif a < b:\n    print('<ok>')\n```\nafter <b>",
                 "> ```python\n> if a < b:\n>     print('<ok>')\n> ```\n> <p></p>\n>\n> after &lt;b&gt;",
                 id="fence-as-written"),
    pytest.param("```\n```\nx", "> ```\n> ```\n> <p></p>\n>\n> x", id="empty-block"),
    pytest.param("~~~~\n<x>\n~~~\n~~~~~\n<y>", "> ```\n> <x>\n> ~~~\n> ```\n> <p></p>\n>\n> &lt;y&gt;",
                 id="tilde-fence-needs-long-enough-closer"),
    pytest.param("```\n<x>", "> ```\n> <x>\n> ```", id="unclosed-fence-runs-to-the-end"),
    pytest.param('```<i> "q"\nx\n```', "> ```\n> x\n> ```", id="odd-info-string-dropped"),
    pytest.param("> quoted <i>\n> > nested", "> > quoted &lt;i&gt;\n> > > nested", id="quote-lines-kept"),
    pytest.param("> ```\n> <x>\n<y>", "> > ```\n> > <x>\n> > ```\n> &lt;y&gt;",
                 id="quote-end-ends-its-fence"),
    pytest.param("a `b\nc` <img src=x onerror=1> `<d>`",
                 "> a &#96;b\n> c&#96; &lt;img src=x onerror=1&gt; <code>&lt;d&gt;</code>",
                 id="span-across-lines-not-code"),
    pytest.param("\\`<x>`", "> &#96;&lt;x&gt;&#96;", id="escaped-backtick-opens-nothing"),
    # An escaped backslash becomes a reference: two backslashes before "(" would be a
    # maths sign for the notebook.
    pytest.param("\\\\`<x>`", "> &#92;<code>&lt;x&gt;</code>", id="escaped-backslash-then-span"),
    pytest.param("\\<b> \\& \\* \\[", "> &lt;b&gt; &amp; \\* \\[", id="backslash-escapes"),
    pytest.param("| `a | <img>` |", "> | <code>a &#124; &lt;img&gt;</code> |", id="pipe-inside-code"),
    pytest.param("  ```\n<x>\n  ```\n<y>", "> ```\n> <x>\n> ```\n> <p></p>\n>\n> &lt;y&gt;",
                 id="leading-spaces-trimmed"),
    pytest.param("a\n ```\n <x>\n```", "> a\n>  ```\n>  <x>\n>  ```", id="indented-fence-keeps-its-indentation"),
    pytest.param("- ```\n<x>\n```\n<y>\n```", "> - ```\n>   <x>\n>   ```\n> &lt;y&gt;\n> ```\n> ```",
                 id="list-item-fence-keeps-its-lines-in-the-item"),
    pytest.param("```\n<x>\n\t```\n<y>\n```\n<z>",
                 "> ````\n> <x>\n> \t```\n> <y>\n> ````\n> <p></p>\n>\n> &lt;z&gt;",
                 id="tab-before-closer-is-content"),
    pytest.param("```\ra\n<x>\n```", "> ```\n> a\n> <x>\n> ```",
                 id="carriage-return-ends-the-opening-line"),
    pytest.param("[x](javascript:alert(1)) ![i](https://e.org/i.png) [ok](https://e.org/a_b?c=1&d=2)",
                 "> \\[x\\](javascript:alert(1)) \\![i](https://e.org/i.png) [ok](https://e.org/a_b?c=1&d=2)",
                 id="only-http-links-no-images"),
    pytest.param('[a "q"](https://e.org/"x") ~~gone~~ ~~~', "> \\[a &quot;q&quot;\\](https://e.org/&quot;x&quot;)"
                 " ~~gone~~ &#126;&#126;&#126;", id="quotes-and-tildes"),
])
def test_explanation_escaping(notebook, text, body):
    assert vk.render_brenx_explanation(text) == HEAD + body


# Maths reaches the notebook's maths step as written: only '<' and '>' become \lt and
# \gt. A dollar that is not maths is written so that both Markdown and MathJax show a
# dollar.
@pytest.mark.parametrize(("text", "body"), [
    pytest.param("$p < 0.05$", "> $p \\lt 0.05$", id="inline"),
    pytest.param("$a<b>c$ & $x$", "> $a\\lt b\\gt c$ &amp; $x$", id="macro-spaced-before-letters"),
    pytest.param("$A \\& B_{i}$, $a_1 * b_2$", "> $A \\& B_{i}$, $a_1 * b_2$", id="tex-kept-as-written"),
    pytest.param("costs $5 and $10", "> costs \\\\$5 and \\\\$10", id="currency-is-not-maths"),
    pytest.param("cost $5 and `<a>`", "> cost \\\\$5 and <code>&lt;a&gt;</code>", id="lone-dollar-keeps-code"),
    pytest.param("$x$ `$y$` $z$", "> $x$ <code>&#36;y&#36;</code> $z$", id="code-wins-over-maths"),
    pytest.param("$ x $\n$x$5\n\\$x$", "> \\\\$ x \\\\$\n> \\\\$x\\\\$5\n> \\\\$x\\\\$", id="unpaired-forms"),
    pytest.param('${a$ $a"b$ $a`b$', "> \\\\${a\\\\$ \\\\$a&quot;b\\\\$ \\\\$a&#96;b\\\\$",
                 id="unbalanced-braces-quotes-backticks"),
    pytest.param("Then\n$$\na < b\n$$\nmore", "> Then\n> $$ a \\lt b $$\n> more", id="display-lines-joined"),
    pytest.param("$$ a \\\\ b $$", "> $$ a \\\\ b $$", id="display-one-line"),
    pytest.param("$$\na\n\nb\n$$", "> \\\\$\\\\$\n> a\n>\n> b\n> \\\\$\\\\$", id="display-stops-at-blank-line"),
    pytest.param("$$\na % c\nb\n$$", "> \\\\$\\\\$\n> a % c\n> b\n> \\\\$\\\\$", id="comment-keeps-lines-apart"),
    pytest.param("> $$\n> a\n> $$", "> > \\\\$\\\\$\n> > a\n> > \\\\$\\\\$", id="quoted-display-stays-on-its-line"),
    pytest.param("$$a$b$$", "> \\\\$\\\\$a\\\\$b\\\\$\\\\$", id="single-dollar-inside-display"),
])
def test_explanation_maths(notebook, text, body):
    assert vk.render_brenx_explanation(text) == HEAD + body


def test_narrative_report_escapes_model_text(notebook):
    text = f"## Summary\n{SCRIPT}\n> note <b>\n```\n<kept>\n```\n`a < b` $x<1$"
    vk.render_brenx_info(text, "en")
    (shown,) = markdown(notebook)
    assert shown.endswith(f"## Summary\n{SCRIPT_ESC}\n> note &lt;b&gt;\n```\n<kept>\n```\n"
                          "<code>a &lt; b</code> $x\\lt1$")
    assert "<script" not in shown


def test_structured_reports_escape_elements_and_table_cells(notebook):
    evil = {"summary": [SCRIPT], "functions": [f"<b>tool</b>: {SCRIPT}", "```\n<img onerror=1>"],
            "capabilities": ["`a < b` <i>"], "example_questions": ["> <u>q</u> $5"]}
    vk.render_brenx_info(evil, "en")
    vk.render_brenx_info_260128(evil, "en")
    first, second = markdown(notebook)
    assert f"- {SCRIPT_ESC}" in first.split("\n") and "- ✅ <code>a &lt; b</code> &lt;i&gt;" in first.split("\n")
    assert "- &gt; &lt;u&gt;q&lt;/u&gt; \\\\$5" in first.split("\n")
    assert f"| **&lt;b&gt;tool&lt;/b&gt;** | {SCRIPT_ESC} |" in second.split("\n")
    # A list element is inline text: no fenced block in it.
    assert "| - | &#96;&#96;&#96;\n&lt;img onerror=1&gt; |" in second
    for text in (first, second):
        assert "<script" not in text and "<img" not in text and "<b>" not in text


def test_questions_escape_model_text(notebook):
    vk.render_gemini_questions(f"Why {SCRIPT}?\n`x <- 1` fine?")
    (text,) = markdown(notebook)
    assert f"> **Q1.** Why {SCRIPT_ESC}?" in text and "> **Q2.** <code>x &lt;&#45; 1</code> fine?" in text
    vk.render_gemini_questions(("<i>",))
    assert markdown(notebook)[1] == QHEAD + "> ('&lt;i&gt;',)\n---"
