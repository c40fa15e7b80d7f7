"""get_deg_summary and the sample-to-group maps."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

import tulvek.deg as deg
from tulvek.deg import get_deg_summary, get_sample_to_group_dict, get_sample_to_group_map


def deg_table(pvals: dict[str, float], raw_factor: float = 0.5) -> pd.DataFrame:
    genes = list(pvals)
    adjusted = np.array(list(pvals.values()), dtype=float)
    return pd.DataFrame({"log2_FC": np.ones(len(genes)), "pval": adjusted * raw_factor,
                         "pval_adj": adjusted}, index=genes)


@pytest.fixture
def comparisons():
    return {
        "A_vs_others": deg_table({"GZMB": 0.2, "CD3D": 0.03, "TIE1": 0.01}),
        "B_vs_others": deg_table({"IL7R": 0.01, "CD3D": 0.5, "AAA1": 0.01, "NANG": np.nan}),
    }


def test_rows_are_ordered_by_smallest_value_then_label(comparisons):
    summary = get_deg_summary(comparisons)
    # Smallest p-value first; AAA1, IL7R and TIE1 tie at 0.01 and go by label;
    # the row without any value comes last.
    assert list(summary.index) == ["AAA1", "IL7R", "TIE1", "CD3D", "GZMB", "NANG"]
    assert list(summary.columns) == ["A_vs_others", "B_vs_others"]
    assert summary.loc["CD3D"].tolist() == [0.03, 0.5]
    assert summary.loc["GZMB"].tolist() == [0.2, 1.0]     # absent from B: 1.0
    assert summary.loc["IL7R"].tolist() == [1.0, 0.01]
    assert summary.loc["NANG", "A_vs_others"] == 1.0
    assert np.isnan(summary.loc["NANG", "B_vs_others"])   # a missing value stays missing
    assert all(dtype == np.float64 for dtype in summary.dtypes)


def test_order_does_not_depend_on_insertion_order(comparisons):
    reversed_tables = {key: table.iloc[::-1] for key, table in comparisons.items()}
    assert list(get_deg_summary(reversed_tables).index) == list(get_deg_summary(comparisons).index)


def test_other_column_and_inputs_unchanged(comparisons):
    kept = {key: table.copy() for key, table in comparisons.items()}
    summary = get_deg_summary(comparisons, col="pval")
    assert summary.loc["CD3D"].tolist() == [0.015, 0.25]
    assert list(summary.index)[:3] == ["AAA1", "IL7R", "TIE1"]
    for key, table in comparisons.items():
        pd.testing.assert_frame_equal(table, kept[key])


def test_results_of_simple_deg_summarise_by_comparison_key():
    rng = np.random.default_rng(3)
    values = rng.normal(5, 0.2, size=(30, 6))
    values[:4, 3:] += 2
    table = pd.DataFrame(values, index=[f"G{i:02d}" for i in range(30)])
    significant, _ = deg.simple_DEG(table, ["N"] * 3 + ["T"] * 3, verbose=False)
    summary = get_deg_summary(significant)
    assert list(summary.columns) == ["N_vs_others", "T_vs_others"]
    assert sorted(summary.index) == sorted(significant["T_vs_others"].index)
    assert summary.min(axis=1).is_monotonic_increasing


@pytest.mark.parametrize("tables, col, error", [
    pytest.param({"A": deg_table({"X": 0.1})}, "score", KeyError, id="missing-column"),
    pytest.param(None, "pval_adj", AttributeError, id="none"),
    pytest.param({"A": pd.Series([0.1], index=["X"])}, "pval_adj", KeyError, id="series"),
    pytest.param({"A": pd.DataFrame({"pval_adj": ["low"]}, index=["X"])}, "pval_adj", ValueError,
                 id="text-values"),
])
def test_summary_errors(tables, col, error):
    with pytest.raises(error):
        get_deg_summary(tables, col)


def test_empty_dictionary_gives_empty_table():
    summary = get_deg_summary({})
    assert summary.shape == (0, 0)


@pytest.mark.parametrize("function", [get_sample_to_group_dict, get_sample_to_group_map])
@pytest.mark.parametrize("samples, conditions, expected", [
    pytest.param(["s2", "s1", "s2"], ["B", "A", "B"], {"s1": "A", "s2": "B"}, id="first-occurrence"),
    pytest.param([], [], {}, id="empty"),
    # A cell without a condition says nothing about its sample.
    pytest.param(["s1", "s1", "s2"], [np.nan, "Normal", "Tumor"], {"s1": "Normal", "s2": "Tumor"},
                 id="first-cell-nan"),
    pytest.param(["s1", "s1", "s2"], [None, "Normal", "Tumor"], {"s1": "Normal", "s2": "Tumor"},
                 id="first-cell-none"),
    pytest.param(pd.Series(["b", "a", "b"]), pd.Series([None, "N", "T"], dtype="category"),
                 {"a": "N", "b": "T"}, id="categorical-with-missing"),
    pytest.param(["s1", "s1"], [None, None], {"s1": None}, id="all-missing"),
    pytest.param(np.array([3, 1, 3, 2]), np.array(["x", "y", "x", "w"]), {1: "y", 2: "w", 3: "x"},
                 id="numeric-samples"),
    pytest.param(pd.Series(["P2", "P1", "P1"], dtype="category"), pd.Series(["T", "N", "N"]),
                 {"P1": "N", "P2": "T"}, id="categorical"),
])
def test_sample_to_group_maps(function, samples, conditions, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = function(samples, conditions)
    assert result == expected
    assert list(result) == sorted(expected)


@pytest.mark.parametrize("function", [get_sample_to_group_dict, get_sample_to_group_map])
def test_samples_with_two_conditions_keep_the_first_and_are_named(function):
    samples = ["s2", "s1", "s2", "s3", "s3", "s4", "s4"]
    conditions = ["B", "A", "C", "X", np.nan, None, "Y"]
    with pytest.warns(UserWarning, match=r"more than one condition: 's2' \(B, C\);") as caught:
        result = function(samples, conditions)
    assert result == {"s1": "A", "s2": "B", "s3": "X", "s4": "Y"}
    assert len(caught) == 1 and "s3" not in str(caught[0].message)


def test_map_looks_the_dict_function_up_at_each_call(monkeypatch):
    monkeypatch.setattr(deg, "get_sample_to_group_dict", lambda samples, conditions: {"seen": len(samples)})
    assert get_sample_to_group_map(["a", "b"], ["x", "y"]) == {"seen": 2}


def test_map_on_the_observation_columns(adata):
    mapping = get_sample_to_group_dict(adata.obs["sample"], adata.obs["condition"])
    expected = adata.obs.groupby("sample", observed=True)["condition"].first().astype(str).to_dict()
    assert mapping == expected and list(mapping) == sorted(expected)


@pytest.mark.parametrize("samples, conditions, error", [
    pytest.param(["a", "b"], ["x"], IndexError, id="longer-samples"),
    pytest.param(["a"], ["x", "y"], IndexError, id="longer-conditions"),
    pytest.param(pd.Series(["a", 1]), ["x", "y"], TypeError, id="unorderable"),
])
def test_map_errors(samples, conditions, error):
    with pytest.raises(error):
        get_sample_to_group_dict(samples, conditions)
