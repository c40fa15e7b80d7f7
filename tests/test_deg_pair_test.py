"""simple_DEG_pair: the two-group Welch test, its selection, messages and errors."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from statsmodels.stats.multitest import multipletests

from support.welch_tables import EDGE_ROWS, REF, TEST, scipy_omit_pvalues, table_with_gaps
from tulvek.deg import simple_DEG_pair

COLUMNS = ["log2_FC", "mean_ref", "mean_test", "pval", "pval_adj"]
CONDITIONS = ["CTRL", "CTRL", "CTRL", "TRT", "TRT", "TRT"]
NAN = np.nan

# genes × samples (three CTRL then three TRT): what each row exercises is in its name.
ROWS = {
    "up": [1.0, 1.1, 0.9, 4.0, 4.2, 3.8],
    "down": [5.0, 5.1, 4.9, 1.0, 1.2, 0.8],
    "flat": [2.0, 2.5, 1.5, 2.1, 2.4, 1.6],
    "with_nan": [1.0, NAN, 1.2, 3.0, 3.3, NAN],
    "test_mean_zero": [2.0, 2.1, 1.9, -0.1, 0.1, 0.0],
    "negative_ratio": [1.0, 2.0, 1.5, -2.0, -1.0, -3.0],
    "std_at_floor": [0.0, 1e-8, 2e-8, 1.0, 2.0, 3.0],
    "constant_ref": [3.0, 3.0, 3.0, 1.0, 2.0, 3.0],
    "std_below_floor": [0.0, 0.5e-8, 1e-8, 1.0, 2.0, 3.0],
    "one_ref_value": [NAN, NAN, 1.0, 1.0, 2.0, 3.0],
    "one_test_value": [1.0, 2.0, 3.0, NAN, 5.0, NAN],
}
UNTESTABLE = {"constant_ref", "std_below_floor", "one_ref_value", "one_test_value"}


@pytest.fixture
def table():
    frame = pd.DataFrame.from_dict(ROWS, orient="index",
                                   columns=[f"s{i}" for i in range(1, 7)])
    frame.index.name = "gene"
    return frame


def expected_pvalues(table, ref_cols, test_cols):
    """The Welch test gene by gene, over each group's non-missing values."""
    out = {}
    for gene, row in table.iterrows():
        if gene in UNTESTABLE:
            continue
        test, ref = row[test_cols].dropna(), row[ref_cols].dropna()
        out[gene] = stats.ttest_ind(test, ref, equal_var=False).pvalue
    return pd.Series(out)


def test_tables_match_scipy_and_statsmodels(table):
    result = simple_DEG_pair(table, CONDITIONS, verbose=False)
    assert result["error"] is False and set(result) == {"error", "deg", "deg_raw"}
    raw = result["deg_raw"]
    assert list(raw.columns) == COLUMNS and raw.index.name == "gene"
    assert set(raw.index) == set(ROWS) - UNTESTABLE

    expected = expected_pvalues(table, ["s1", "s2", "s3"], ["s4", "s5", "s6"])
    np.testing.assert_allclose(raw.loc[expected.index, "pval"], expected, rtol=1e-12)
    adjusted = multipletests(expected.to_numpy(), method="fdr_bh")[1]
    np.testing.assert_allclose(raw.loc[expected.index, "pval_adj"], adjusted, rtol=1e-12)
    assert raw["pval"].is_monotonic_increasing

    means = raw.loc["with_nan"]
    assert means["mean_ref"] == pytest.approx(1.1) and means["mean_test"] == pytest.approx(3.15)
    assert means["log2_FC"] == pytest.approx(math.log2(3.15 / (1.1 + 1e-10) + 1e-10))
    assert raw.loc["test_mean_zero", "log2_FC"] == pytest.approx(math.log2(1e-10))  # about -33.22
    assert np.isnan(raw.loc["negative_ratio", "log2_FC"])

    deg = result["deg"]
    assert list(deg.columns) == COLUMNS
    chosen = raw[(raw["pval_adj"] <= 0.05) & (raw["log2_FC"].abs() >= 0.5)]
    assert set(deg.index) == set(chosen.index)
    assert list(deg.index[:3]) == ["test_mean_zero", "down", "up"]  # |log2_FC| descending
    assert deg["log2_FC"].abs().is_monotonic_decreasing
    assert "flat" not in deg.index and "negative_ratio" not in deg.index  # NaN never passes


# pandas' means and deviations of the rows with infinities say "invalid value"; their NaN is the answer.
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_pvalues_with_missing_values_equal_scipys_row_by_row_test():
    # 1 % NaN, as per-sample tables carry them, plus constant rows, rows with too few
    # values and infinities: the rule of this module tests none of those but two.
    table, conditions = table_with_gaps()
    raw = simple_DEG_pair(table, conditions, ref_condition=REF, corr_method=None, verbose=False)["deg_raw"]
    assert set(EDGE_ROWS) & set(raw.index) == {"two_values_each", "large_offset"}
    assert len(raw) == len(table) - len(EDGE_ROWS) + 2
    expected = scipy_omit_pvalues(table, conditions)
    np.testing.assert_allclose(raw["pval"], expected[raw.index], rtol=1e-12, atol=1e-15)


def test_without_missing_values_the_pvalues_are_scipys_whole_table_test_exactly():
    table, conditions = table_with_gaps(nan_share=0)
    raw = simple_DEG_pair(table, conditions, ref_condition=REF, corr_method=None, verbose=False)["deg_raw"]
    labels = np.asarray(conditions)
    values = table.to_numpy()
    expected = stats.ttest_ind(values[:, labels == TEST], values[:, labels == REF], axis=1, equal_var=False)
    np.testing.assert_array_equal(raw["pval"].reindex(table.index), expected.pvalue)


def test_inputs_are_not_changed_and_tables_are_independent(table):
    before = table.copy()
    conditions = pd.Series(CONDITIONS, index=list("abcdef"))  # index unlike the columns
    kept = conditions.copy()
    result = simple_DEG_pair(table, conditions, verbose=False)
    pd.testing.assert_frame_equal(table, before)
    pd.testing.assert_series_equal(conditions, kept)
    pd.testing.assert_frame_equal(result["deg_raw"],
                                  simple_DEG_pair(table, CONDITIONS, verbose=False)["deg_raw"])
    result["deg"].loc["up", "pval"] = -1.0
    assert result["deg_raw"].loc["up", "pval"] > 0


def test_cut_offs_are_inclusive(table):
    raw = simple_DEG_pair(table, CONDITIONS, verbose=False)["deg_raw"]
    gene = raw.loc["down"]
    exact = simple_DEG_pair(table, CONDITIONS, pval_cutoff=gene["pval_adj"],
                            logFC_cutoff=abs(gene["log2_FC"]), verbose=False)["deg"]
    assert "down" in exact.index
    stricter_p = simple_DEG_pair(table, CONDITIONS, pval_cutoff=np.nextafter(gene["pval_adj"], 0),
                                 logFC_cutoff=abs(gene["log2_FC"]), verbose=False)["deg"]
    stricter_fc = simple_DEG_pair(table, CONDITIONS, pval_cutoff=gene["pval_adj"],
                                  logFC_cutoff=np.nextafter(abs(gene["log2_FC"]), np.inf),
                                  verbose=False)["deg"]
    assert "down" not in stricter_p.index and "down" not in stricter_fc.index


def test_cut_off_column_and_correction_choice(table):
    on_raw = simple_DEG_pair(table, CONDITIONS, pval_cutoff=0.01, pval_ref_col="pval",
                             verbose=False)
    raw = on_raw["deg_raw"]
    chosen = raw[(raw["pval"] <= 0.01) & (raw["log2_FC"].abs() >= 0.5)].index
    assert set(on_raw["deg"].index) == set(chosen) and len(chosen) > 0
    assert (raw["pval_adj"] >= raw["pval"]).all() and (raw["pval_adj"] > raw["pval"]).any()

    uncorrected = simple_DEG_pair(table, CONDITIONS, corr_method=None, verbose=False)["deg_raw"]
    pd.testing.assert_series_equal(uncorrected["pval_adj"], uncorrected["pval"], check_names=False)
    bonferroni = simple_DEG_pair(table, CONDITIONS, corr_method="bonferroni", verbose=False)
    n = len(bonferroni["deg_raw"])
    np.testing.assert_allclose(bonferroni["deg_raw"]["pval_adj"],
                               np.minimum(1, bonferroni["deg_raw"]["pval"] * n))


def test_test_method_does_not_change_the_computation(table):
    tables = [simple_DEG_pair(table, CONDITIONS, test_method=name, verbose=False)
              for name in ("ols", "ttest", "welch", "anything")]
    for other in tables[1:]:
        pd.testing.assert_frame_equal(other["deg"], tables[0]["deg"])
        pd.testing.assert_frame_equal(other["deg_raw"], tables[0]["deg_raw"])


def test_reference_is_first_sample_label_and_note_joins_summary(table, capsys):
    swapped = CONDITIONS[::-1]  # TRT first: TRT becomes the reference
    result = simple_DEG_pair(table[table.columns[::-1]], swapped)
    up, down = (result["deg"]["log2_FC"] > 0).sum(), (result["deg"]["log2_FC"] < 0).sum()
    assert capsys.readouterr().out == (
        f"INFO: reference condition = 'TRT'Significant DEGs (CTRL vs TRT) = {len(result['deg'])} "
        f"(up {up}, down {down}) genes.\n")
    assert result["deg_raw"].loc["up", "mean_ref"] == pytest.approx(4.0)

    simple_DEG_pair(table, CONDITIONS, ref_condition="CTRL", pval_cutoff=1e-12)
    assert capsys.readouterr().out == "Significant DEGs (TRT vs CTRL) = 0 (up 0, down 0) genes.\n"
    simple_DEG_pair(table, CONDITIONS, verbose=None)
    assert capsys.readouterr().out == ""


def test_no_significant_gene_gives_empty_deg(table):
    result = simple_DEG_pair(table, CONDITIONS, logFC_cutoff=100, verbose=False)
    assert result["error"] is False
    assert result["deg"].empty and list(result["deg"].columns) == COLUMNS
    assert len(result["deg_raw"]) == len(ROWS) - len(UNTESTABLE)


@pytest.mark.parametrize("conditions, kwargs, message", [
    pytest.param(["A", "A", "B", "B", "C", "C"], {}, "simple_DEG_pair supports ***exactly 2 groups***. "
                 "Received groups: ['A', 'B', 'C']", id="three-groups"),
    pytest.param(["A"] * 6, {}, "simple_DEG_pair supports ***exactly 2 groups***. Received groups: ['A']",
                 id="one-group"),
    pytest.param(["A", "A", "B", "B", "C", "C"], {"ref_condition": "Z"},
                 "simple_DEG_pair supports ***exactly 2 groups***. Received groups: ['A', 'B', 'C']",
                 id="group-count-wins-over-reference"),
    pytest.param(CONDITIONS, {"ref_condition": "Z"},
                 "simple_DEG_pair ref_condition 'Z' must be in ['CTRL', 'TRT']", id="unknown-reference"),
    pytest.param(["CTRL", "TRT", "TRT", "TRT", "TRT", "TRT"], {"ref_condition": "CTRL"},
                 "simple_DEG_pair need >=2 samples per group. ref=1, test=5", id="one-reference-sample"),
    pytest.param(["CTRL", "CTRL", "TRT", "CTRL", "CTRL", "CTRL"], {"ref_condition": "CTRL"},
                 "simple_DEG_pair need >=2 samples per group. ref=5, test=1", id="one-test-sample"),
])
def test_returned_failures(table, capsys, conditions, kwargs, message):
    result = simple_DEG_pair(table, conditions, verbose=True, **kwargs)
    assert result == {"error": True, "error_message": message}
    assert capsys.readouterr().out == ""


def test_no_testable_gene(table, capsys):
    untestable = table.loc[sorted(UNTESTABLE)]
    result = simple_DEG_pair(untestable, CONDITIONS)
    assert result == {"error": True,
                      "error_message": "No valid p-values in simple_DEG_pair. Returning empty DEG result."}
    # The reference note was already out when the test found nothing to test.
    assert capsys.readouterr().out == "INFO: reference condition = 'CTRL'"


def test_missing_label_is_a_group_of_its_own(table):
    labels = ["CTRL", "CTRL", "CTRL", None, None, None]
    result = simple_DEG_pair(table, labels, ref_condition="CTRL", verbose=False)
    expected = simple_DEG_pair(table, CONDITIONS, ref_condition="CTRL", verbose=False)
    pd.testing.assert_frame_equal(result["deg_raw"], expected["deg_raw"])


@pytest.mark.parametrize("call, error, match", [
    pytest.param(lambda t: simple_DEG_pair(t, pd.Series([1, 1, 1, 2, 2, 2], dtype=object)), TypeError,
                 r"^Expected str, got int$", id="default-reference-not-text"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS, ref_condition=1), TypeError,
                 r"Argument 'ref_condition' has incorrect type \(expected str, got int\)", id="reference-type"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS, test_method=None), TypeError,
                 r"Argument 'test_method'", id="test-method-none"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS, corr_method=3), TypeError,
                 r"Argument 'corr_method' has incorrect type \(expected str, got int\)", id="corr-method-type"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS, pval_ref_col=None), TypeError,
                 r"Argument 'pval_ref_col'", id="cut-off-column-none"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS, pval_cutoff="0.05"), TypeError,
                 r"Argument 'pval_cutoff'", id="cut-off-not-a-number"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS, None, 0.05, 0.5, "ols", "fdr_bh", "pval_adj", True, 1),
                 TypeError, r"simple_DEG_pair\(\) takes at most 9 positional arguments \(10 given\)", id="too-many"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS, alpha=1), TypeError,
                 r"unexpected keyword argument 'alpha'", id="unknown-keyword"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS[:5]), ValueError, r"Length of values \(5\)",
                 id="short-condition-list"),
    pytest.param(lambda t: simple_DEG_pair(t, pd.Series(CONDITIONS + ["TRT"])), IndexError, r"out-of-bounds",
                 id="condition-past-the-last-column"),
    pytest.param(lambda t: simple_DEG_pair(t, CONDITIONS, corr_method="no-such-method"), ValueError,
                 r"method not recognized", id="unknown-correction"),
    pytest.param(lambda t: simple_DEG_pair(t.astype(object).assign(s1="x"), CONDITIONS), ValueError,
                 r"could not convert", id="text-value"),
])
def test_raised_errors(table, call, error, match):
    with pytest.raises(error, match=match):
        call(table)


def test_number_arguments_accept_integers_and_verbose_any_truth(table, capsys):
    result = simple_DEG_pair(table, CONDITIONS, "CTRL", 1, 0, "ols", None, "pval", [])
    raw = result["deg_raw"]
    # Every gene has p <= 1 and |log2_FC| >= 0, except the NaN fold change.
    assert set(result["deg"].index) == set(raw.index) - {"negative_ratio"}
    assert capsys.readouterr().out == ""
