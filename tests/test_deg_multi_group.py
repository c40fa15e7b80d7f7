"""simple_DEG: one-vs-rest and one-vs-reference comparisons, keys, banners, errors."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import tulvek.deg as deg
from tulvek.deg import simple_DEG, simple_DEG_pair


def expression(labels, seed=0, n_genes=40):
    """Genes × samples; the first five genes rise in the second distinct group."""
    rng = np.random.default_rng(seed)
    values = rng.normal(5.0, 0.2, size=(n_genes, len(labels)))
    groups = list(pd.unique(pd.Series(labels)))
    if len(groups) > 1:
        values[:5, [i for i, g in enumerate(labels) if g == groups[1]]] += 3.0
    return pd.DataFrame(values, index=[f"G{i}" for i in range(n_genes)],
                        columns=[f"s{i}" for i in range(len(labels))])


LABELS = ["A", "A", "A", "B", "B", "B", "C", "C", "C"]


def assert_same_tables(left, right):
    assert list(left) == list(right)
    for key in left:
        pd.testing.assert_frame_equal(left[key], right[key])


def test_one_vs_rest_pools_the_other_groups(capsys):
    table = expression(LABELS)
    significant, everything = simple_DEG(table, LABELS)
    assert list(significant) == list(everything) == ["A_vs_others", "B_vs_others", "C_vs_others"]
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "### MODE: one-vs-rest ###"
    assert out[2] == "Significant DEGs (B vs others) = 5 (up 5, down 0) genes."

    for group in ("A", "B", "C"):
        relabelled = [g if g == group else "others" for g in LABELS]
        pair = simple_DEG_pair(table, relabelled, ref_condition="others", verbose=False)
        pd.testing.assert_frame_equal(significant[f"{group}_vs_others"], pair["deg"])
        pd.testing.assert_frame_equal(everything[f"{group}_vs_others"], pair["deg_raw"])
    assert set(significant["B_vs_others"].index) == {f"G{i}" for i in range(5)}


def test_one_vs_reference_uses_only_the_two_groups(capsys):
    labels = ["A", "A", "A", "CTRL", "CTRL", "CTRL", "B", "B", "B"]
    table = expression(labels)
    significant, everything = simple_DEG(table, labels, ref_condition="CTRL")
    assert list(significant) == list(everything) == ["A_vs_others", "B_vs_others"]
    out = capsys.readouterr().out.splitlines()
    assert out == ["### MODE: one-vs-reference (CTRL) ###",
                   "Significant DEGs (A vs CTRL) = %d (up %d, down %d) genes." % (
                       len(significant["A_vs_others"]), (significant["A_vs_others"]["log2_FC"] > 0).sum(),
                       (significant["A_vs_others"]["log2_FC"] < 0).sum()),
                   out[2]]
    assert out[2].startswith("Significant DEGs (B vs CTRL) = ")

    subset = table[["s0", "s1", "s2", "s3", "s4", "s5"]]
    pair = simple_DEG_pair(subset, labels[:6], ref_condition="CTRL", verbose=False)
    pd.testing.assert_frame_equal(everything["A_vs_others"], pair["deg_raw"])
    # CTRL carries the planted rise, so A is lower than its reference there.
    assert (everything["A_vs_others"].loc["G0", "log2_FC"] < 0)


@pytest.mark.parametrize("labels, ref, keys", [
    pytest.param(["A"] * 6, None, [], id="single-group"),
    pytest.param(["A", "A", "others", "others", "B", "B"], None, ["A_vs_others", "B_vs_others"],
                 id="group-named-others"),
    pytest.param(["A", "A", "A", "B", "C", "C"], None, ["A_vs_others", "C_vs_others"],
                 id="one-sample-group-left-out"),
    pytest.param([1, 1, 2, 2, 3, 3], None, ["1_vs_others", "2_vs_others", "3_vs_others"],
                 id="numeric-labels"),
    pytest.param(["A", "A", "R", "R", "B"], "R", ["A_vs_others"], id="too-few-left-out"),
])
def test_comparison_keys(labels, ref, keys, capsys):
    table = expression(labels)
    significant, everything = simple_DEG(table, labels, ref_condition=ref, verbose=False)
    assert list(significant) == list(everything) == keys
    assert capsys.readouterr().out == ""


def test_group_named_others_joins_the_pooled_rest():
    labels = ["A", "A", "others", "others", "B", "B"]
    table = expression(labels)
    _, everything = simple_DEG(table, labels, verbose=False)
    pooled = simple_DEG_pair(table, ["A", "A", "others", "others", "others", "others"],
                             ref_condition="others", verbose=False)
    pd.testing.assert_frame_equal(everything["A_vs_others"], pooled["deg_raw"])


def test_condition_series_is_matched_by_position_and_inputs_kept():
    table = expression(LABELS)
    before = table.copy()
    series = pd.Series(LABELS, index=list("zyxwvutsr"))
    assert_same_tables(simple_DEG(table, series, verbose=False)[1],
                       simple_DEG(table, LABELS, verbose=False)[1])
    pd.testing.assert_frame_equal(table, before)
    assert list(series.index) == list("zyxwvutsr") and list(series) == LABELS


def test_categorical_labels_from_an_observation_column():
    table = expression(LABELS)
    categorical = pd.Series(LABELS, dtype="category")
    for ref in (None, "A"):
        assert_same_tables(simple_DEG(table, categorical, ref_condition=ref, verbose=False)[1],
                           simple_DEG(table, LABELS, ref_condition=ref, verbose=False)[1])


def test_arguments_reach_every_comparison(monkeypatch):
    calls = []

    def recorder(table, labels, **kwargs):
        calls.append((list(table.columns), labels, kwargs))
        return {"error": True, "error_message": "recorded"}

    monkeypatch.setattr(deg, "simple_DEG_pair", recorder)
    labels = ["A", "A", "R", "R", "B", "B"]
    assert simple_DEG(expression(labels), labels, "R", 1, 2, "ttest", "holm", "pval", 0) == ({}, {})
    expected = {"ref_condition": "R", "pval_cutoff": 1.0, "logFC_cutoff": 2.0, "test_method": "ttest",
                "corr_method": "holm", "pval_ref_col": "pval", "verbose": False}
    assert calls == [(["s0", "s1", "s2", "s3"], ["A", "A", "R", "R"], expected),
                     (["s2", "s3", "s4", "s5"], ["R", "R", "B", "B"], expected)]
    assert all(type(kwargs["pval_cutoff"]) is float for _, _, kwargs in calls)


def test_unknown_reference_raises_after_the_banner(capsys):
    with pytest.raises(ValueError, match=r"^ref_condition 'Z' must be in \['A', 'B', 'C'\]$"):
        simple_DEG(expression(LABELS), LABELS, ref_condition="Z")
    assert capsys.readouterr().out == "### MODE: one-vs-reference (Z) ###\n"


@pytest.mark.parametrize("kwargs, name", [
    pytest.param({"ref_condition": 1}, "ref_condition", id="numeric-reference"),
    pytest.param({"corr_method": None}, "corr_method", id="no-correction-refused"),
    pytest.param({"test_method": None}, "test_method", id="test-method-none"),
    pytest.param({"pval_ref_col": b"pval"}, "pval_ref_col", id="bytes-column"),
])
def test_argument_types_are_checked_before_any_work(kwargs, name, capsys):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        simple_DEG(expression(LABELS), LABELS, **kwargs)
    assert capsys.readouterr().out == ""


def test_short_condition_series_fails_in_reference_mode():
    with pytest.raises(IndexError):
        simple_DEG(expression(LABELS), pd.Series(LABELS[:-1]), ref_condition="A", verbose=False)
