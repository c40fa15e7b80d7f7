"""Checks of the router's answer and the follow-up's UserRequest."""

from __future__ import annotations

import copy

import pytest

import tulvek.agentcore as ac
from support.flows import router, user_request


@pytest.fixture
def bare():
    """An agent without set-up: these checks read nothing of it."""
    return ac.tulvek.__new__(ac.tulvek)


# ----------------------------------------------------------------- _check_any_valid

@pytest.mark.parametrize("mapping, keys, expected", [
    pytest.param({"a": None, "b": "none", "c": "x"}, "abc", "x", id="first-given"),
    pytest.param({"a": 0, "b": 0.0}, "ab", "DEFAULT", id="zero-is-not-given"),
    pytest.param({"a": False, "b": ""}, "ab", "DEFAULT", id="false-and-empty"),
    pytest.param({"a": "None"}, "a", "None", id="capital-None-is-given"),
    pytest.param({"a": " "}, "a", " ", id="blank-is-given"),
    pytest.param({"a": " none"}, "a", " none", id="spacing-not-normalised"),
    pytest.param({"a": [], "b": "x"}, "ab", [], id="empty-list-stops-the-search"),
    pytest.param({"a": True}, "a", True, id="true"),
    pytest.param({"z": "x"}, "ab", "DEFAULT", id="absent-keys"),
    pytest.param({"a": "x"}, "", "DEFAULT", id="no-keys"),
])
def test_check_any_valid(mapping, keys, expected):
    assert ac._check_any_valid(mapping, list(keys), "DEFAULT") == expected


def test_check_any_valid_returns_the_stored_object_and_defaults_to_none():
    stored = {"k": 1}
    assert ac._check_any_valid({"a": stored}, ["a"]) is stored
    assert ac._check_any_valid(d={}, keys=("a",)) is None


# ----------------------------------------------------------------- the two checks

@pytest.mark.parametrize("fields, expected", [
    pytest.param({}, False, id="all-none"),
    pytest.param({"tool": "plot_umap"}, True, id="tool-only"),
    pytest.param({"celltype": "B cell"}, True, id="celltype-only"),
    pytest.param({"analysis": "None"}, True, id="capital-None"),
    pytest.param({"draw": [], "tool": "plot_umap"}, False, id="empty-list-first"),
    pytest.param({"draw": "", "reference": False, "analysis": None}, False, id="blank-values"),
])
def test_check_router_res_validity(bare, fields, expected):
    answer = router(**fields)
    assert bare.check_router_res_validity(answer) is expected


@pytest.mark.parametrize("flags, expected", [
    pytest.param({"explain_data": True}, True, id="explain-data"),
    pytest.param({}, False, id="all-false-or-absent"),
    pytest.param({"args": True}, True, id="args"),
    pytest.param({"code": "false"}, True, id="text-false-is-set"),
    pytest.param({"plot": False, "code": False, "args": False}, False, id="optional-false"),
])
def test_check_router_res_flags(bare, flags, expected):
    assert bare.check_router_res_flags(router(**flags)) is expected


def test_check_errors(bare):
    with pytest.raises(KeyError, match="flags"):
        bare.check_router_res_flags({"selected_tool": "plot_umap"})
    with pytest.raises(TypeError):
        bare.check_router_res_flags({"flags": None})
    for check in (bare.check_router_res_flags, bare.check_router_res_validity):
        with pytest.raises(TypeError, match=r"Argument 'router_res' has incorrect type \(expected dict, got list\)"):
            check([])


# ----------------------------------------------------------------- UserRequest

ALL_FALSE = user_request()


@pytest.mark.parametrize("given, expected", [
    pytest.param(None, ALL_FALSE, id="none"),
    pytest.param({}, ALL_FALSE, id="empty-mapping"),
    pytest.param([], ALL_FALSE, id="empty-list"),
    pytest.param({"render_plot": 1, "save": "no", "extra": True},
                 user_request(render_plot=True, save=True), id="truth-values-and-extra-key"),
    pytest.param({"explain": 0, "render_table": []}, ALL_FALSE, id="falsy-values"),
    pytest.param(user_request(rerun_with_changes=True, render_args=True, explain_more_detail=True),
                 user_request(rerun_with_changes=True, render_args=True, explain_more_detail=True),
                 id="complete-answer"),
])
def test_normalize_user_request(given, expected):
    before = copy.deepcopy(given)
    first = ac._normalize_user_request(given)
    assert first == expected and len(first) == 8
    assert all(type(value) is bool for value in first.values())
    second = ac._normalize_user_request(given)
    first["render_plot"] = "changed"
    assert second == expected and given == before


@pytest.mark.parametrize("given", [pytest.param(["render_plot"], id="list"),
                                   pytest.param("render_plot", id="text")])
def test_normalize_refuses_a_truthy_non_mapping(given):
    with pytest.raises(AttributeError):
        ac._normalize_user_request(given)


@pytest.mark.parametrize("record, shown", [
    pytest.param({"query": "q", "plot_result": None}, {"render_plot", "render_args"}, id="result-none"),
    pytest.param({"query": "q", "plot_result": {"img_base64": "x"}}, {"render_plot", "render_args"},
                 id="figure"),
    pytest.param({"plot_result": {"table_summaries": {"a": 1}}},
                 {"render_plot", "render_args", "render_table"}, id="tables"),
    pytest.param({"plot_result": {"table_summaries": None}}, {"render_plot", "render_args"},
                 id="tables-none"),
    pytest.param({"query": "q", "plot_code": "x = 1"}, set(), id="no-result"),
])
def test_default_user_request_for_reuse(record, shown):
    assert ac._default_user_request_for_reuse(record) == user_request(**dict.fromkeys(shown, True))


def test_default_user_request_needs_a_mapping():
    with pytest.raises(TypeError):
        ac._default_user_request_for_reuse(None)
