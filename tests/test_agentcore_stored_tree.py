"""The agent's tree shortcut: the whole data matrix, or the stored result groups of
one analysis domain, each printed after its key."""

from __future__ import annotations

import pytest

from tulvek.datakit import show_tree

ALL_GROUPS = ("DEG", "DEG_vs_ref", "GSA_up", "GSA_vs_ref_up", "GSEA", "GSEA_vs_ref", "CCI", "CCI_sample")


def groups_block(uns, *keys):
    return "".join(f"{key}:\n{show_tree(uns[key])}\n" for key in keys)


@pytest.mark.parametrize("target, shown", [
    pytest.param("deg", ("DEG", "DEG_vs_ref"), id="deg"),
    pytest.param("go", ("GSA_up", "GSA_vs_ref_up"), id="go"),
    pytest.param("gsea", ("GSEA",), id="gsea-without-vs-ref"),
    pytest.param("cci", ("CCI", "CCI_sample"), id="cci"),
])
def test_domain_groups_in_order(target, shown, gpt_agent, capsys):
    uns = gpt_agent.adata.uns
    assert set(ALL_GROUPS) <= set(uns)
    gpt_agent.show_tree_partial({"tree_target": target})
    out = capsys.readouterr().out
    assert out == groups_block(uns, *shown)
    assert out.endswith("\n\n")


def test_only_present_groups_are_shown(gpt_agent, capsys):
    del gpt_agent.adata.uns["DEG"]
    gpt_agent.show_tree_partial({"tree_target": "deg"})
    out = capsys.readouterr().out
    assert out == groups_block(gpt_agent.adata.uns, "DEG_vs_ref")
    assert not out.startswith("DEG:")


@pytest.mark.parametrize("spec", [
    pytest.param({"tree_target": "not_specified"}, id="not-specified"),
    pytest.param({"flags": {"tree": True}}, id="no-tree-target"),
])
def test_whole_matrix_without_label(spec, gpt_agent, capsys):
    gpt_agent.show_tree_partial(spec)
    assert capsys.readouterr().out == show_tree(gpt_agent.adata) + "\n"


@pytest.mark.parametrize("target", ["DEG", "none", "", None, "tree"], ids=repr)
def test_other_targets_print_nothing(target, gpt_agent, capsys):
    assert gpt_agent.show_tree_partial({"tree_target": target}) is None
    assert capsys.readouterr().out == ""


def test_domain_without_any_group_prints_nothing(gpt_agent, capsys):
    for key in ("CCI", "CCI_sample"):
        del gpt_agent.adata.uns[key]
    gpt_agent.show_tree_partial({"tree_target": "cci"})
    assert capsys.readouterr().out == ""


def test_spec_must_be_subscriptable(gpt_agent):
    with pytest.raises(TypeError):
        gpt_agent.show_tree_partial(5)
