"""Nested field access, text normalisation and similarity, set overlaps; module load."""

from __future__ import annotations

import difflib
import re

import pytest

import tulvek.txlog as txlog
from tulvek.txlog import _as_set, _cap_intersection, _get, _norm, _sim


def test_module_binds_its_names_in_load_order():
    names = [k for k in vars(txlog) if not k.startswith("__")]
    assert names == ["re", "SequenceMatcher", "_get", "_norm", "_sim", "_as_set",
                     "_cap_intersection", "has_artifact", "summarize_table_from_plot_res",
                     "score_and_report", "infer_prefer_order_from_query", "transaction_history"]
    assert txlog.re is re and txlog.SequenceMatcher is difflib.SequenceMatcher
    methods = [k for k in vars(txlog.transaction_history) if not k.startswith("__")]
    assert methods == ["add", "pop", "fetch_best", "fetch_last_any", "fetch_last",
                       "fetch_last_by_target_analysis", "select_best_previous",
                       "fetch_best_item_with_payload"]
    assert txlog.transaction_history.__bases__ == (object,)


NESTED = {"a": {"b": 1, "n": None}, "top": None, 0: "zero"}


@pytest.mark.parametrize("args, kwargs, expected", [
    pytest.param((NESTED, "a", "b"), {}, 1, id="two-levels"),
    pytest.param((NESTED, "a", "n"), {}, None, id="stored-none-last"),
    pytest.param((NESTED, "top", "b"), {"default": 5}, 5, id="none-on-the-path"),
    pytest.param((NESTED, "top"), {"default": 5}, None, id="none-is-a-value"),
    pytest.param((NESTED, "a", "missing"), {"default": "d"}, "d", id="missing-key"),
    pytest.param((NESTED, 0), {}, "zero", id="non-text-key"),
    pytest.param((42,), {}, 42, id="no-keys-gives-d"),
    pytest.param((["x"], 0), {"default": "d"}, "d", id="list-is-not-a-dict"),
    pytest.param(({"a": {"b": [1]}}, "a", "b", 0), {}, None, id="list-on-the-path"),
])
def test_get(args, kwargs, expected):
    assert _get(*args, **kwargs) == expected


def test_get_returns_the_stored_object_and_reads_dict_subclasses():
    class Sub(dict):
        pass

    inner = [1, 2]
    record = Sub(a=Sub(b=inner))
    assert _get(record, "a", "b") is inner
    with pytest.raises(TypeError, match="unhashable"):
        _get({"a": 1}, ["a"])


@pytest.mark.parametrize("text, expected", [
    pytest.param("  Hello\t  WORLD  ", "hello world", id="case-and-runs"),
    pytest.param("   \n\t ", "", id="blanks-only"),
    pytest.param("", "", id="empty"),
    pytest.param("CD8+ T 세포,\u00a0Élan!", "cd8+ t 세포, élan!", id="unicode"),
    pytest.param("a\u2003\u2003b", "a b", id="unicode-whitespace"),
])
def test_norm(text, expected):
    assert _norm(text) == expected


@pytest.mark.parametrize("a, b, expected", [
    pytest.param("Show  the UMAP", "show the umap", 1.0, id="same-after-normalising"),
    pytest.param("", "anything", 0.0, id="empty-first"),
    pytest.param("   ", "anything", 0.0, id="blank-second-after-norm"),
    pytest.param("", "", 0.0, id="both-empty"),
    pytest.param("abc", "xyz", 0.0, id="nothing-common"),
    pytest.param("abcd", "abxy", 0.5, id="half"),
])
def test_sim_values(a, b, expected):
    assert _sim(a, b) == pytest.approx(expected)
    assert type(_sim(a, b)) is float


def test_sim_is_the_sequence_matchers_ratio_in_argument_order():
    long_text = "a" * 150 + "b" * 60  # long enough for the matcher's junk heuristic
    other = "b" * 60 + "a" * 10
    for a, b in [("abcd", "bcda"), (other, long_text), (long_text, other)]:
        assert _sim(a, b) == difflib.SequenceMatcher(None, a, b).ratio()
    assert _sim(other, long_text) != _sim(long_text, other)


def test_sim_calls_the_modules_sequence_matcher(monkeypatch):
    seen = []

    class Spy(difflib.SequenceMatcher):
        def __init__(self, isjunk, a, b):
            seen.append((isjunk, a, b))
            super().__init__(isjunk, a, b)

    monkeypatch.setattr(txlog, "SequenceMatcher", Spy)
    assert _sim(" Foo  Bar", "foo baz") == pytest.approx(12 / 14)
    assert seen == [(None, "foo bar", "foo baz")]


@pytest.mark.parametrize("func, args, name", [
    pytest.param(_sim, (None, "x"), "a", id="sim-a-none"),
    pytest.param(_sim, ("x", 3), "b", id="sim-b-int"),
    pytest.param(_norm, (b"x",), "s", id="norm-bytes"),
])
def test_text_parameters_are_checked(func, args, name):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected str"):
        func(*args)


class Tag:
    def __str__(self):
        return "tag"


@pytest.mark.parametrize("value, expected", [
    pytest.param(None, set(), id="none"),
    pytest.param(["CD8", None, 1], {"CD8", "1"}, id="list-skips-none"),
    pytest.param(("x", "x"), {"x"}, id="tuple-duplicates"),
    pytest.param({"a", Tag()}, {"a", "tag"}, id="set-str-of-elements"),
    pytest.param("CD8", {"CD8"}, id="text-not-split"),
    pytest.param("", {""}, id="empty-text"),
    pytest.param(frozenset({"a", "b"}), {str(frozenset({"a", "b"}))}, id="frozenset-is-one-value"),
    pytest.param({"k": 1}, {"{'k': 1}"}, id="dict-is-one-value"),
    pytest.param(7, {"7"}, id="number"),
    pytest.param(["T", "t"], {"T", "t"}, id="case-kept"),
])
def test_as_set(value, expected):
    result = _as_set(value)
    assert type(result) is set and result == expected


def test_as_set_accepts_subclasses_and_returns_a_new_set():
    class Names(list):
        pass

    source = {"a"}
    assert _as_set(Names(["a", None])) == {"a"}
    result = _as_set(source)
    assert result == source and result is not source


@pytest.mark.parametrize("a, b, kwargs, expected", [
    pytest.param({"x", "y"}, {"y", "z"}, {}, 1.0, id="one-common"),
    pytest.param(set("abcdefgh"), set("abcdefgh"), {}, 6.0, id="capped-at-six"),
    pytest.param(set("abc"), set("abc"), {"cap": 0}, 0.0, id="cap-zero"),
    pytest.param(set("abc"), set("xyz"), {"cap": -2}, -2.0, id="negative-cap"),
    pytest.param(set("abcd"), set("abcd"), {"cap": 2.5}, 2.5, id="float-cap"),
    pytest.param(set(), set(), {}, 0.0, id="empty"),
])
def test_cap_intersection(a, b, kwargs, expected):
    result = _cap_intersection(a, b, **kwargs)
    assert result == expected and type(result) is float


def test_cap_intersection_needs_the_intersection_operator():
    with pytest.raises(TypeError):
        _cap_intersection(["a"], ["a"])
