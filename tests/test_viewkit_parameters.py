"""The parameter table: flattening nested arguments, value texts, ordering, the styled
view (escaped cells and caption) and its display."""

from __future__ import annotations

import dataclasses
from collections import OrderedDict
from typing import Optional, Tuple

import pandas as pd
import pytest

from tulvek import viewkit as vk


@dataclasses.dataclass
class Inner:
    alpha: float = 0.5


@dataclasses.dataclass
class Style:
    figsize: Tuple[float, float] = (6, 4)
    inner: Inner = dataclasses.field(default_factory=Inner)
    title: Optional[str] = None


EXAMPLE = {"mode": "box", "genes": ["A1", "B2"], "style": {"figsize": (6, 4), "palette": {"T": "red"}}}


# ----------------------------------------------------------------- flattening

@pytest.mark.parametrize(("args", "kwargs", "rows"), [
    pytest.param(EXAMPLE, {}, [("General", "mode", "box"), ("General", "genes", ["A1", "B2"]),
                               ("style", "figsize", (6, 4)), ("style.palette", "T", "red")], id="example"),
    pytest.param({"General": {"a": 1, "sub": {"b": 2}}}, {},
                 [("General", "a", 1), ("sub", "b", 2)], id="root-named-dict"),
    pytest.param({"cfg": {"General": {"a": 1}, "x": {"y": {"z": 3}}}}, {},
                 [("cfg.General", "a", 1), ("cfg.x.y", "z", 3)], id="deep-categories"),
    pytest.param({"cfg": {"x": {"y": 1}}}, {"sep": "/"}, [("cfg/x", "y", 1)], id="separator"),
    pytest.param({"a": {}, "b": {"c": {}}, "d": 1}, {}, [("General", "d", 1)], id="empty-dicts-vanish"),
    pytest.param({"style": Style()}, {},
                 [("style", "figsize", (6, 4)), ("style.inner", "alpha", 0.5), ("style", "title", None)],
                 id="dataclass-fields-in-order"),
    pytest.param({"cfg": {1: {"x": 2}}, "k": {3: 4}}, {"category_root": "Top"},
                 [("cfg.1", "x", 2), ("k", 3, 4)], id="deeper-keys-by-text"),
    pytest.param({"p": 1}, {"category_root": "Root"}, [("Root", "p", 1)], id="root-name"),
    pytest.param({None: {"x": 1}}, {}, [(None, "x", 1)], id="none-key-names-category"),
])
def test_flatten(args, kwargs, rows):
    assert vk._flatten_args(args, **kwargs) == rows


@pytest.mark.parametrize("args", [{1: {"x": 1}}, {"General": {2: {"x": 1}}}], ids=["top", "under-root"])
def test_category_keys_must_be_text(args):
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        vk._flatten_args(args)


def test_flatten_argument_checks():
    with pytest.raises(TypeError, match="Argument 'args' has incorrect type"):
        vk._flatten_args(OrderedDict(a=1))
    with pytest.raises(TypeError, match="Argument 'sep' has incorrect type"):
        vk._flatten_args({}, sep=None)
    with pytest.raises(TypeError):
        vk._flatten_args({}, "Root")  # category_root is keyword-only
    with pytest.raises(TypeError, match="asdict"):
        vk._flatten_args({"cls": Style})  # a dataclass type, not an instance


# ----------------------------------------------------------------- value texts

@pytest.mark.parametrize(("value", "maxlen", "text"), [
    pytest.param(None, 140, "None", id="none"),
    pytest.param((6, 4), 140, "[6, 4]", id="tuple-as-list"),
    pytest.param(["a", 1], 140, "['a', 1]", id="list"),
    pytest.param({3}, 140, "[3]", id="set-as-list"),
    pytest.param(frozenset({3}), 140, "frozenset({3})", id="frozenset-own-form"),
    pytest.param({"k": 1}, 140, "{'k': 1}", id="dict"),
    pytest.param(Inner(), 140, "Inner(alpha=0.5)", id="dataclass"),
    pytest.param(1e-05, 140, "1e-05", id="float"),
    pytest.param(True, 140, "True", id="bool"),
    pytest.param("x" * 10, 10, "x" * 10, id="exact-length-whole"),
    pytest.param("x" * 11, 10, "xxxxxxx...", id="one-over-cut"),
    pytest.param("한국어텍스트", 5, "한국...", id="code-points"),
    pytest.param("abcdef", 3, "...", id="maxlen-3"),
    pytest.param(None, 2, "Non...", id="maxlen-2-counts-back"),
    pytest.param("abcdef", 0, "abc...", id="maxlen-0"),
    pytest.param("abcdef", 120.9, "abcdef", id="float-maxlen"),
])
def test_val_to_str(value, maxlen, text):
    assert vk._val_to_str(value, maxlen) == text


def test_val_to_str_default_bound_and_type_check():
    assert vk._val_to_str("y" * 141) == "y" * 137 + "..."
    with pytest.raises(TypeError, match="Argument 'maxlen' has incorrect type"):
        vk._val_to_str("x", maxlen="10")


# ----------------------------------------------------------------- the table

def test_table_order_and_labels():
    table, styler = vk.display_analysis_parameters("plot_umap", EXAMPLE, show=False)
    assert list(table.columns) == ["Category", "Parameter", "Value"]
    assert table.values.tolist() == [["General", "genes", "['A1', 'B2']"], ["General", "mode", "box"],
                                     ["style", "figsize", "[6, 4]"], ["style.palette", "T", "red"]]
    assert table.index.tolist() == [1, 0, 2, 3]
    assert styler.data is table and styler.caption == "plot_umap parameters"


def test_ordering_is_stable_case_sensitive_and_root_first():
    args = {"alpha": {"p": 1}, "Zeta": {"p": 2}, "z": 0, "a": 1}
    table, _ = vk.display_analysis_parameters("t", args, show=False)
    assert table["Category"].tolist() == ["General", "General", "Zeta", "alpha"]
    assert table["Parameter"].tolist() == ["a", "z", "p", "p"]
    # Two rows equal in all keys keep their flattening order.
    table, _ = vk.display_analysis_parameters("t", {"General": {"a": 1, "b": 0}, "a": 2, "b": 3},
                                              show=False)
    assert table.index.tolist() == [0, 2, 1, 3]
    assert table["Value"].tolist() == ["1", "2", "0", "3"]


@pytest.mark.parametrize(("args", "values"), [
    pytest.param({"a": 10, "b": 0.5}, ["10.0", "0.5"], id="floats-widen-ints"),
    pytest.param({"a": 10, "b": None}, ["10.0", "nan"], id="none-among-numbers"),
    pytest.param({"a": 10, "b": None, "c": "x"}, ["10", "None", "x"], id="text-keeps-types"),
    pytest.param({"a": 10, "b": True}, ["10", "True"], id="bool-keeps-types"),
])
def test_value_column_follows_pandas_inference(args, values):
    table, _ = vk.display_analysis_parameters("t", args, show=False)
    assert table["Value"].tolist() == values


def test_value_bound_and_argument_checks():
    table, _ = vk.display_analysis_parameters("t", {"v": "x" * 200}, max_value_len=120.9, show=False)
    assert table["Value"][0] == "x" * 117 + "..."
    table, _ = vk.display_analysis_parameters("t", {"v": "x" * 161}, show=False)
    assert len(table["Value"][0]) == 160
    for kwargs, name in [({"max_value_len": "5"}, "max_value_len"), ({"title": 3}, "title")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            vk.display_analysis_parameters("t", {}, **kwargs)
    with pytest.raises(TypeError, match="Argument 'full_args' has incorrect type"):
        vk.display_analysis_parameters("t", OrderedDict())
    with pytest.raises(TypeError, match="Argument 'tool_name' has incorrect type"):
        vk.display_analysis_parameters(None, {})
    with pytest.raises(TypeError):
        vk.display_analysis_parameters("t", {}, "title")  # title is keyword-only


def test_empty_arguments_give_an_empty_table(notebook):
    table, styler = vk.display_analysis_parameters("t", {}, show=False)
    assert table.empty and list(table.columns) == ["Category", "Parameter", "Value"]
    assert "__cat_rank" not in styler.to_html()
    assert notebook.outputs == []
    vk.display_analysis_parameters("t", {"e": {}}, title="")
    (out,) = notebook.outputs
    html = out.data["text/html"]
    assert "<caption>t parameters</caption>" in html and "<td" not in html


def test_styled_view_rules():
    _, styler = vk.display_analysis_parameters("t", {"a": 1, "c": {"b": 2}}, title="My args", show=False)
    html = styler.to_html()
    assert "<caption>My args</caption>" in html
    assert styler.table_styles == [
        {"selector": "caption", "props": [("font-size", "16px"), ("font-weight", "600"),
                                          ("text-align", "left"), ("margin-bottom", "2px")]},
        {"selector": "th", "props": [("font-size", "14px"), ("text-align", "left"),
                                     ("border-bottom", "1px solid #ddd")]},
        {"selector": "td", "props": [("font-size", "14px"), ("border-bottom", "1px solid #f0f0f0"),
                                     ("vertical-align", "top")]},
    ]
    assert "font-weight: 600;" in html and "row0_col0, #T_" in html.replace("\n", " ")
    assert 'class="row_heading' not in html  # index hidden


def test_cells_and_caption_are_escaped(notebook):
    args = {"title": "<script>alert(1)</script>", "<b>k</b>": 1, "cfg": {"x": "a & b"}}
    vk.display_analysis_parameters("<img src=x onerror=alert(2)>", args)
    (out,) = notebook.outputs
    html = out.data["text/html"]
    assert "<script>" not in html and "<img" not in html and "<b>k" not in html
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in html
    assert "<caption>&lt;img src=x onerror=alert(2)&gt; parameters</caption>" in html
    assert "&lt;b&gt;k&lt;/b&gt;" in html and "a &amp; b" in html


def test_display_failure_falls_back_to_the_plain_table(monkeypatch, capsys):
    import IPython.display

    shown = []

    def picky(obj, *args, **kwargs):
        if not isinstance(obj, pd.DataFrame):
            raise RuntimeError("styling unsupported")
        shown.append(obj)

    monkeypatch.setattr(IPython.display, "display", picky)
    assert vk.display_analysis_parameters("tool", {"a": 1}, title="<T>") is None
    assert capsys.readouterr().out == "<T>\n"
    (table,) = shown
    assert table.values.tolist() == [["General", "a", "1"]]


def test_show_false_displays_and_prints_nothing(notebook, capsys):
    result = vk.display_analysis_parameters("t", EXAMPLE, show=False)
    assert isinstance(result, tuple) and len(result) == 2
    assert notebook.outputs == [] and capsys.readouterr().out == ""
