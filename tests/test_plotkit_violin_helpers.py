"""The violin tool's gene selection from its test summary and the coercion of its
test options."""

from __future__ import annotations

import inspect
from types import SimpleNamespace

import pandas as pd
import pytest

import tulvek.plotkit as pk

select = pk._select_features_from_dfres


def rows(*labels):
    return pd.DataFrame({"Tumor_vs_others": [0.01] * len(labels)}, index=list(labels))


@pytest.mark.parametrize("labels, config, expected", [
    pytest.param(("A", "B"), dict(genes_to_plot=("B", "A", "B", "Z")), ["B", "A", "B"], id="list-keeps-order-and-repeats"),
    pytest.param(("A", "B"), dict(genes_to_plot=("Z",), target_keywords=("A",)), [], id="list-without-match-stops"),
    pytest.param(("CD4", "CD8A"), dict(target_keywords=("CD8A", "CD4", "CD8A", "XYZ")), ["CD8A", "CD4"],
                 id="exact-in-keyword-order-once"),
    pytest.param(("CD4", "XCD2", "ACTB"), dict(target_keywords=("CD",), keyword_match="contains"), ["CD4", "XCD2"],
                 id="contains-in-row-order"),
    pytest.param(("ACD", "CDA"), dict(target_keywords=("A", "CD"), keyword_match="contains"), ["ACD", "CDA"],
                 id="contains-each-row-once"),
    pytest.param(("CD4", "XCD2"), dict(target_keywords=("CD",), keyword_match="Exact"), ["CD4", "XCD2"],
                 id="any-other-match-value-is-substring"),
    pytest.param(("CD4",), dict(target_keywords=("cd4",)), [], id="exact-case-sensitive"),
    pytest.param(("CD4",), dict(target_keywords=("cd",), keyword_match="contains"), [], id="contains-case-sensitive"),
    pytest.param(("A", "B", "C"), dict(), ["A", "B", "C"], id="top-n-all-rows"),
    pytest.param(("A", "B", "C"), dict(max_n_genes_to_plot=2), ["A", "B"], id="top-n-first-rows"),
    pytest.param(("A", "B", "C"), dict(max_n_genes_to_plot=0), [], id="top-n-zero"),
    pytest.param((7, "B"), dict(target_keywords=("7",)), ["7"], id="labels-compared-as-text"),
    pytest.param((7, "B"), dict(target_keywords=(7,)), [], id="a-number-never-matches-text"),
])
def test_selection_levels(labels, config, expected):
    cfg = pk.GeneSelectConfig(**config)
    before = pk.GeneSelectConfig(**config)
    assert select(rows(*labels), select_cfg=cfg) == expected
    assert cfg == before


def test_select_cfg_is_a_required_keyword():
    assert str(inspect.signature(select)) == \
        "(df_res: 'pd.DataFrame', *, select_cfg: 'GeneSelectConfig') -> 'Sequence[str]'"
    with pytest.raises(TypeError, match="needs keyword-only argument select_cfg"):
        select(rows("A"))
    with pytest.raises(AttributeError):
        select(rows("A"), select_cfg=SimpleNamespace(genes_to_plot=()))


@pytest.mark.parametrize("given, ref_group, cutoff", [
    pytest.param(None, None, 0.01, id="none-class-defaults"),
    pytest.param({}, None, 0.1, id="empty-dict"),
    pytest.param({"ref_group": "Normal"}, "Normal", 0.1, id="dict-without-cutoff"),
    pytest.param({"pval_cutoff": "0.05", "other": 1}, None, 0.05, id="dict-text-cutoff"),
    pytest.param(SimpleNamespace(ref_group="Tumor", pval_cutoff=1, extra=True), "Tumor", 1.0, id="look-alike"),
    pytest.param(pk.SignifTestConfig(ref_group="Normal", pval_cutoff=0.2), "Normal", 0.2, id="box-config-look-alike"),
])
def test_coerce_test_cfg(given, ref_group, cutoff):
    cfg = pk._coerce_test_cfg(given)
    assert type(cfg) is pk.ViolinSignifTestConfig
    assert (cfg.ref_group, cfg.pval_cutoff, cfg.log2_FC_cutoff) == (ref_group, cutoff, 0.1)
    assert type(cfg.pval_cutoff) is float and cfg.min_nz_pct == 0.2


def test_coerce_returns_an_instance_itself():
    cfg = pk.ViolinSignifTestConfig(pval_cutoff=0.3)
    assert pk._coerce_test_cfg(cfg) is cfg


@pytest.mark.parametrize("given, error, message", [
    pytest.param([0.1], TypeError, "test_cfg must be None, dict, or ViolinSignifTestConfig-like. Got: <class 'list'>",
                 id="list"),
    pytest.param("0.1", TypeError, "test_cfg must be None, dict, or ViolinSignifTestConfig-like. Got: <class 'str'>",
                 id="text"),
    pytest.param(SimpleNamespace(ref_group=None), TypeError, "Got: <class 'types.SimpleNamespace'>",
                 id="half-look-alike"),
    pytest.param({"pval_cutoff": "small"}, ValueError, "could not convert string to float", id="bad-number"),
])
def test_coerce_refuses(given, error, message):
    with pytest.raises(error) as caught:
        pk._coerce_test_cfg(given)
    assert message in str(caught.value)
