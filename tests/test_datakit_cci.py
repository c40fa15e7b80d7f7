"""CellPhoneDB helpers: identifier split, shared interactions, mean and plot tables,
group tests of per-sample values and interaction-count matrices."""

from __future__ import annotations

import copy
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import tulvek.datakit as dk
from support.welch_tables import REF, scipy_omit_pvalues, table_with_gaps


def cci_table(rows):
    """A CCITable from (id, pval, mean) rows; partner columns from the id."""
    records = []
    for idx, pval, mean in rows:
        gene_pair, cell_pair = idx.split("--")[:2]
        records.append({"gene_A": gene_pair.split("_")[0], "gene_B": gene_pair.split("_")[1],
                        "cell_A": cell_pair.split("|")[0], "cell_B": cell_pair.split("|")[1],
                        "pval": pval, "mean": mean, "note": f"n:{idx}"})
    return pd.DataFrame(records, index=pd.Index([r[0] for r in rows], dtype=object),
                        columns=["gene_A", "gene_B", "cell_A", "cell_B", "pval", "mean", "note"])


I1 = "CXCL12_CXCR4--Fibroblast|T cell"
I2 = "CD274_PDCD1--Macrophage|T cell"
I3 = "ITGA4+ITGB1_VCAM1--Endothelial|Macrophage"
I4 = "SPP1_CD44--Macrophage|Fibroblast"


@pytest.fixture
def tables():
    return {
        "S1": cci_table([(I1, 0.01, 1.0), (I2, 0.5, 2.0), (I3, 0.05, 3.0)]),
        "S2": cci_table([(I2, 0.01, 4.0), (I4, 0.2, 5.0)]),
        "S3": cci_table([(I4, 0.9, 6.0)]),
    }


# ----------------------------------------------------------------- identifier split

@pytest.mark.parametrize("idx, parts", [
    pytest.param(I1, ("CXCL12_CXCR4", "Fibroblast|T cell", "CXCL12", "CXCR4", "Fibroblast", "T cell"),
                 id="plain"),
    pytest.param(I3, ("ITGA4+ITGB1_VCAM1", "Endothelial|Macrophage", "ITGA4+ITGB1", "VCAM1",
                      "Endothelial", "Macrophage"), id="complex-keeps-plus"),
    pytest.param("A_B_C--x|y|z--w", ("A_B_C", "x|y|z", "A", "B", "x", "y"), id="extra-pieces-ignored"),
    pytest.param(" A_ --|y", (" A_ ", "|y", " A", " ", "", "y"), id="blanks-and-empty-pieces"),
])
def test_split_interaction_id(idx, parts):
    assert dk.cpdb_get_gp_n_cp(idx) == parts


@pytest.mark.parametrize("idx, error", [
    pytest.param("A_B-x|y", IndexError, id="no-double-dash"),
    pytest.param("A--x|y", IndexError, id="no-gene-separator"),
    pytest.param("A_B--x", IndexError, id="no-cell-separator"),
    pytest.param(5, AttributeError, id="not-text"),
])
def test_split_interaction_id_errors(idx, error):
    with pytest.raises(error):
        dk.cpdb_get_gp_n_cp(idx)


# ----------------------------------------------------------------- shared interactions

def test_remove_common_keeps_each_tables_order_and_repeats():
    s1 = cci_table([(I4, 0.1, 1.0), (I1, 0.1, 1.0), (I3, 0.1, 1.0), (I2, 0.1, 1.0), (I4, 0.3, 2.0)])
    s2 = cci_table([(I1, 0.1, 1.0), (I2, 0.1, 1.0)])
    s3 = cci_table([(I2, 0.1, 1.0), (I1, 0.1, 1.0), (I3, 0.1, 1.0)])
    source = {"s1": s1, "s2": s2, "s3": s3}
    saved = copy.deepcopy(source)
    result = dk.cci_remove_common(source)
    assert list(result) == ["s1", "s2", "s3"]
    # The table's sort survives (it used to follow an unordered set).
    assert list(result["s1"].index) == [I4, I3, I4]
    assert result["s1"]["mean"].tolist() == [1.0, 1.0, 2.0]
    assert result["s2"].empty and list(result["s2"].columns) == list(s2.columns)
    assert list(result["s3"].index) == [I3]
    for key in source:
        pd.testing.assert_frame_equal(source[key], saved[key])


@pytest.mark.parametrize("source, expected", [
    pytest.param({}, {}, id="empty"),
    pytest.param({"only": cci_table([(I1, 0.1, 1.0)])}, {"only": []}, id="one-table-is-all-common"),
    pytest.param({"a": cci_table([(I1, 0.1, 1.0), (I2, 0.1, 1.0)]),
                  "b": cci_table([(I2, 0.1, 1.0), (I1, 0.1, 1.0)])}, {"a": [], "b": []},
                 id="identical-labels"),
])
def test_remove_common_cases(source, expected):
    assert {k: list(v.index) for k, v in dk.cci_remove_common(source).items()} == expected


@pytest.mark.parametrize("source", [pytest.param(None, id="none"),
                                    pytest.param({"a": [1, 2]}, id="value-without-index")])
def test_remove_common_errors(source):
    with pytest.raises(AttributeError):
        dk.cci_remove_common(source)


# ----------------------------------------------------------------- mean table

def test_means_of_derived_interactions(tables):
    means = dk.cci_get_means(tables)
    assert list(means.index) == ["S1", "S2", "S3"]
    # Selected where p <= 0.05 in some table (I3 at exactly 0.05); values whatever the p-value.
    assert set(means.columns) == {I1, I2, I3}
    assert means.loc["S1", I2] == 2.0 and means.loc["S2", I2] == 4.0
    assert np.isnan(means.loc["S2", I1]) and means.loc["S3"].isna().all()
    assert means.dtypes.eq("float64").all()


@pytest.mark.parametrize("kwargs, columns", [
    pytest.param({"cells": ["Macrophage"]}, {I2, I3}, id="cell-as-sender-or-receiver"),
    pytest.param({"genes": ["VCAM1", "CXCL12"]}, {I1, I3}, id="gene-either-partner"),
    pytest.param({"genes": ["ITGB1"]}, set(), id="complex-member-is-not-the-complex"),
    pytest.param({"genes": ["ITGA4+ITGB1"]}, {I3}, id="whole-complex"),
    pytest.param({"cells": ["T cell"], "genes": ["CD274"]}, {I2}, id="both-filters"),
    pytest.param({"pval_cutoff": 0.2}, {I1, I2, I3, I4}, id="cutoff"),
])
def test_means_filters_choose_columns(tables, kwargs, columns):
    assert set(dk.cci_get_means(tables, **kwargs).columns) == columns


def test_means_of_given_interactions(tables):
    wanted = [I4, "X_Y--a|b", I1]
    means = dk.cci_get_means(tables, wanted, ["nobody"], ["nothing"], 0.0)
    assert list(means.columns) == wanted
    assert means["X_Y--a|b"].isna().all()
    assert means[I4].tolist()[1:] == [5.0, 6.0]
    empty = dk.cci_get_means({}, wanted)
    assert empty.shape == (0, 3) and list(empty.columns) == wanted


def test_means_single_table_keeps_row_order_and_inputs_are_unchanged(tables):
    saved = copy.deepcopy(tables)
    cells = ["T cell"]
    means = dk.cci_get_means({"S1": tables["S1"]}, pval_cutoff=1)
    assert list(means.columns) == [I1, I2, I3]
    dk.cci_get_means(tables, cells=cells)
    assert cells == ["T cell"]
    for key in tables:
        pd.testing.assert_frame_equal(tables[key], saved[key])
    assert dk.cci_get_means({}).empty


@pytest.mark.parametrize("source, kwargs, error", [
    pytest.param({"s": cci_table([(I1, 0.1, 1.0)])}, {"cells": None}, TypeError, id="cells-none"),
    pytest.param({"s": cci_table([(I1, 0.1, 1.0)]).drop(columns="mean")}, {}, KeyError, id="no-mean"),
    pytest.param(None, {}, AttributeError, id="no-dict"),
])
def test_means_errors(source, kwargs, error):
    with pytest.raises(error):
        dk.cci_get_means(source, **kwargs)


# ----------------------------------------------------------------- plot tables

def _union_messages(notebook):
    return [o.data["text/plain"] for o in notebook.outputs]


def test_plot_tables(tables, notebook):
    tables["S2"].loc[I2, "gene_A"] = "stale"  # replaced by the id's own partner
    result = dk.cci_get_df_to_plot(tables, pval_cutoff=0.05, mean_cutoff=3.0)
    assert _union_messages(notebook) == ["'Union of Interactions: 2'"]
    assert list(result) == ["S1", "S2", "S3"]
    rows = list(result["S1"].index)
    assert set(rows) == {I3, I2}  # I2 passes in S2 only; I3 exactly at both cut-offs
    for table in result.values():
        assert list(table.index) == rows
        assert list(table.columns) == ["gene_A", "gene_B", "cell_A", "cell_B", "pval", "mean", "note",
                                       "gene_pair", "cell_pair"]
        assert table.loc[I3, "gene_A"] == "ITGA4+ITGB1" and table.loc[I2, "cell_pair"] == "Macrophage|T cell"
    s1, s3 = result["S1"], result["S3"]
    assert (s1.loc[I2, "mean"], s1.loc[I2, "pval"], s1.loc[I2, "note"]) == (2.0, 0.5, f"n:{I2}")
    assert s3.loc[I2, ["mean", "pval"]].tolist() == [0, 1] and pd.isna(s3.loc[I2, "note"])
    assert result["S2"].loc[I2, "gene_A"] == "CD274"


@pytest.mark.parametrize("target_cells, count", [
    pytest.param(None, 4, id="none"),
    pytest.param(["Fibroblast"], 2, id="list"),
    pytest.param(("Fibroblast",), 4, id="tuple-does-not-filter"),
    pytest.param("Fibroblast", 4, id="text-does-not-filter"),
    pytest.param([], 0, id="empty-list-selects-nothing"),
])
def test_plot_tables_cell_filter(tables, notebook, target_cells, count):
    result = dk.cci_get_df_to_plot(tables, 1, 0, target_cells)
    assert _union_messages(notebook) == [f"'Union of Interactions: {count}'"]
    assert all(len(t) == count for t in result.values())
    if count == 0:
        assert list(result["S1"].columns)[:7] == list(tables["S1"].columns)
        assert "cell_pair" in result["S1"].columns


def test_plot_tables_edge_cases(notebook):
    assert dk.cci_get_df_to_plot({}) == {}
    source = {"s": cci_table([("A_B_C--x|y", 0.0, 2.0)])}
    saved = copy.deepcopy(source)
    table = dk.cci_get_df_to_plot(source)["s"]
    assert table.loc["A_B_C--x|y", ["gene_pair", "gene_A", "gene_B"]].tolist() == ["A_B_C", "A", "B"]
    pd.testing.assert_frame_equal(source["s"], saved["s"])
    with pytest.raises(IndexError):
        dk.cci_get_df_to_plot({"s": pd.DataFrame({"pval": [0.0], "mean": [2.0]}, index=["bad-id"])})
    assert _union_messages(notebook) == ["'Union of Interactions: 0'", "'Union of Interactions: 1'",
                                         "'Union of Interactions: 1'"]


# ----------------------------------------------------------------- group tests

def per_sample_table(seed=0, n_items=12):
    rng = np.random.default_rng(seed)
    samples = [f"s{i}" for i in range(9)]
    groups = dict(zip(samples, ["A"] * 3 + ["B"] * 3 + ["C"] * 3))
    values = rng.normal(size=(9, n_items))
    values[6:, :4] += 4.0            # C differs on the first items
    values[3:6, 2:4] += 4.0          # B too on two of them
    values[rng.random(values.shape) < 0.15] = np.nan
    values[0:3, 5] = [1.0, np.nan, np.nan]   # A has one value for item 5
    table = pd.DataFrame(values, index=samples, columns=[f"i{j}" for j in range(n_items)])
    return table, groups


def scipy_pvalue(a, b):
    a, b = a[~np.isnan(a)], b[~np.isnan(b)]
    if len(a) < 2 or len(b) < 2:
        return 1.0
    p = stats.ttest_ind(a, b, equal_var=False).pvalue
    return 1.0 if np.isnan(p) else p


@pytest.mark.parametrize("ref_group, columns", [
    pytest.param(None, ["B_vs_A", "C_vs_A", "C_vs_B"], id="all-pairs"),
    pytest.param("B", ["A_vs_B", "C_vs_B"], id="reference"),
])
def test_group_tests_match_scipy(ref_group, columns):
    table, groups = per_sample_table()
    saved_table, saved_groups = table.copy(), dict(groups)
    result = dk.cci_get_diff_interactions(table, groups, ref_group, pval_cutoff=1)
    assert list(result.columns) == columns
    assert set(result.index) == set(table.columns) and result.index.name is None
    labels = pd.Series(groups)
    for column in columns:
        first, second = column.split("_vs_")
        for item in table.columns:
            expected = scipy_pvalue(table.loc[labels == first, item].to_numpy(),
                                    table.loc[labels == second, item].to_numpy())
            assert result.loc[item, column] == pytest.approx(expected, rel=1e-9, abs=1e-300)
    # A holds a single value of i5: no p-value, so 1.
    assert [result.loc["i5", c] for c in columns if "A" in c.split("_vs_")] == [1.0] * (2 if ref_group is None else 1)
    pd.testing.assert_frame_equal(table, saved_table)
    assert groups == saved_groups


def test_group_tests_filter_and_rank():
    table, groups = per_sample_table()
    everything = dk.cci_get_diff_interactions(table, groups, None, 1)
    result = dk.cci_get_diff_interactions(table, groups)
    assert (result.min(axis=1) <= 0.05).all()
    kept = everything[everything.min(axis=1) <= 0.05]
    assert set(result.index) == set(kept.index)
    n_significant = (result <= 0.05).sum(axis=1).to_numpy()
    assert (np.diff(n_significant) <= 0).all()
    evidence = (-np.log10(result)).sum(axis=1).to_numpy()
    for k in np.unique(n_significant):
        assert (np.diff(evidence[n_significant == k]) <= 1e-12).all()


def test_group_tests_with_missing_values_equal_scipys_row_by_row_test():
    # Every item is kept (cut-off 1): NaN spread at random, constant items, items with
    # fewer than two values in a group and infinities; no p-value counts as 1.
    table, conditions = table_with_gaps()
    result = dk.cci_get_diff_interactions(table.T, dict(zip(table.columns, conditions)), REF, pval_cutoff=1)
    assert list(result.columns) == ["TRT_vs_CTRL"] and len(result) == len(table)
    expected = scipy_omit_pvalues(table, conditions)
    assert set(expected.index[expected.isna()]) == {  # SciPy has no p-value for these
        "constant_both", "one_ref_value", "no_test_value", "inf_in_test", "both_infs_in_ref", "inf_and_nan"}
    np.testing.assert_allclose(result["TRT_vs_CTRL"].reindex(table.index), expected.fillna(1.0),
                               rtol=1e-12, atol=1e-15)


class _FixedPvalues:
    """Stands in for SciPy's t-tests: hands out the given p-value columns in turn."""

    def __init__(self, columns):
        self.columns = [np.asarray(c, dtype=float) for c in columns]

    def __call__(self, *args, **kwargs):
        return SimpleNamespace(pvalue=self.columns.pop(0))


@pytest.mark.parametrize("pvalues, cutoff, order", [
    # more significant comparisons first, whatever their size
    pytest.param([[1e-10, 0.01], [0.9, 0.5], [0.9, 0.04]], 0.05, ["i1", "i0"], id="count-first"),
    # product of p-values underflows to 0 for both; the sum of -log10 p still tells them apart
    pytest.param([[1e-200, 1e-300], [1e-200, 1e-300], [1e-200, 1e-300]], 0.05, ["i1", "i0"],
                 id="no-underflow-tie"),
    # equal on both keys: input order
    # (0.06, 0.25, 0.7) and (0.03, 0.5, 0.7): equal products whose -log10 sums differ in the last bit
    pytest.param([[0.06, 0.03, 0.03], [0.25, 0.5, 0.5], [0.7, 0.7, 0.7]], 0.07, ["i0", "i1", "i2"],
                 id="equal-products-keep-input-order"),
    pytest.param([[0.05, 0.06], [0.7, 0.5], [0.9, 0.5]], 0.05, ["i0"], id="cutoff-inclusive"),
    pytest.param([[0.0, 0.001], [0.9, 0.0], [0.9, 0.9]], 0.05, ["i1", "i0"], id="zero-p-first"),
])
def test_group_tests_ranking(monkeypatch, pvalues, cutoff, order):
    n_items = len(pvalues[0])
    table = pd.DataFrame(np.arange(9.0 * n_items).reshape(9, n_items),
                         index=[f"s{i}" for i in range(9)], columns=[f"i{j}" for j in range(n_items)])
    groups = dict(zip(table.index, ["A"] * 3 + ["B"] * 3 + ["C"] * 3))
    fixed = _FixedPvalues(pvalues)
    monkeypatch.setattr(stats, "ttest_ind", fixed)
    monkeypatch.setattr(stats, "ttest_ind_from_stats", fixed)
    result = dk.cci_get_diff_interactions(table, groups, None, cutoff)
    assert list(result.index) == order
    for item in order:
        assert result.loc[item].tolist() == [column[int(item[1:])] for column in pvalues]


def test_group_tests_without_comparisons_or_passing_items():
    table, groups = per_sample_table()
    assert dk.cci_get_diff_interactions(table, groups, "D").shape == (0, 0)
    single = {s: "A" for s in groups}
    assert dk.cci_get_diff_interactions(table, single).shape == (0, 0)
    assert dk.cci_get_diff_interactions(table, single, "A").shape == (0, 0)
    none_pass = dk.cci_get_diff_interactions(table, groups, None, 0.0)
    assert none_pass.empty and list(none_pass.columns) == ["B_vs_A", "C_vs_A", "C_vs_B"]


def test_group_tests_mapping_forms():
    table, groups = per_sample_table()
    numeric = {s: {"A": 1, "B": 2, "C": 10}[g] for s, g in groups.items()}
    assert list(dk.cci_get_diff_interactions(table, numeric, None, 1).columns) == \
        ["2_vs_1", "10_vs_1", "10_vs_2"]
    series = pd.Series({**groups, "extra": "Z"})
    pd.testing.assert_frame_equal(dk.cci_get_diff_interactions(table, series),
                                  dk.cci_get_diff_interactions(table, groups))


@pytest.mark.parametrize("mutate, error", [
    pytest.param(lambda t, g: (t, {k: v for k, v in g.items() if k != "s4"}), KeyError, id="sample-not-mapped"),
    pytest.param(lambda t, g: (t, {**g, "s0": 1}), TypeError, id="unorderable-groups"),
    pytest.param(lambda t, g: (t.assign(i0="text"), g), ValueError, id="non-numeric-item"),
])
def test_group_tests_errors(mutate, error):
    table, groups = mutate(*per_sample_table())
    with pytest.raises(error):
        dk.cci_get_diff_interactions(table, groups)


# ----------------------------------------------------------------- count matrices

def test_count_matrices():
    common = (I1, 0.9, 1.0)
    s1 = cci_table([("A_B--Mac|T", 0.0, 1.0), ("C_D--Mac|T", 0.9, 1.0), ("E_F--T|Mac", 0.0, 1.0), common])
    s2 = cci_table([common, ("G_H--B|Mac", 0.0, 1.0)])
    source = {"s2": s2, "s1": s1}
    saved = copy.deepcopy(source)
    result = dk.cci_get_ni_mat(source)
    assert list(result) == ["s2", "s1"]
    # Fibroblast and T cell take part only in the shared interaction.
    assert list(result["s1"].index) == list(result["s1"].columns) == ["B", "Mac", "T"]
    assert result["s1"].loc["Mac", "T"] == 2 and result["s1"].loc["T", "Mac"] == 1
    assert result["s1"].loc["B"].sum() == 0
    assert result["s2"].to_numpy().sum() == 1 and result["s2"].loc["B", "Mac"] == 1
    kept = dk.cci_get_ni_mat(source, False)
    assert list(kept["s1"].index) == ["B", "Fibroblast", "Mac", "T", "T cell"]
    assert kept["s1"].loc["Fibroblast", "T cell"] == 1 and kept["s1"].to_numpy().sum() == len(s1)
    for key in source:
        pd.testing.assert_frame_equal(source[key], saved[key])


def test_count_matrices_match_crosstabs(adata):
    source = adata.uns["CCI_sample"]
    result = dk.cci_get_ni_mat(source, remove_common=0)
    cell_types = sorted({c for t in source.values() for c in (*t["cell_A"], *t["cell_B"])})
    for key, table in source.items():
        expected = pd.crosstab(table["cell_A"], table["cell_B"]).reindex(
            index=cell_types, columns=cell_types, fill_value=0)
        np.testing.assert_array_equal(result[key].to_numpy(), expected.to_numpy())
        assert list(result[key].index) == cell_types
    reduced = dk.cci_remove_common(source)
    for key, matrix in dk.cci_get_ni_mat(source).items():
        assert matrix.to_numpy().sum() == len(reduced[key])


@pytest.mark.parametrize("remove_common, shape, total", [
    pytest.param(True, (0, 0), 0, id="alone-everything-is-common"),
    pytest.param(False, (2, 2), 3, id="kept"),
])
def test_count_matrices_single_sample(remove_common, shape, total):
    table = cci_table([("A_B--x|y", 0.1, 1.0), ("C_D--x|y", 0.1, 1.0), ("E_F--y|y", 0.1, 1.0)])
    matrix = dk.cci_get_ni_mat({"only": table}, remove_common)["only"]
    assert matrix.shape == shape and matrix.to_numpy().sum() == total


@pytest.mark.parametrize("source, error", [
    pytest.param(None, AttributeError, id="none"),
    pytest.param({"s": cci_table([(I1, 0.1, 1.0)]).drop(columns="cell_B")}, KeyError, id="no-cell-b"),
    pytest.param({"s": pd.DataFrame({"cell_A": ["a", 1], "cell_B": ["b", "c"]}, index=["p", "q"])},
                 TypeError, id="unorderable-cell-types"),
])
def test_count_matrices_errors(source, error):
    with pytest.raises(error):
        dk.cci_get_ni_mat(source, False)


def test_count_matrices_of_nothing():
    assert dk.cci_get_ni_mat({}) == {}
    twins = {"a": cci_table([(I1, 0.1, 1.0)]), "b": cci_table([(I1, 0.2, 2.0)])}
    assert all(m.shape == (0, 0) for m in dk.cci_get_ni_mat(twins).values())
