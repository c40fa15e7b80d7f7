"""Marker genes from DEG tables, gene-set filters, classifier metrics and the
sample-diversity index."""

from __future__ import annotations

import copy
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn import metrics

import anndata as ad
import tulvek.datakit as dk


def deg_table(rows):
    """gene -> (score, nz_pct_test, nz_pct_ref)."""
    return pd.DataFrame.from_dict(rows, orient="index", columns=["score", "nz_pct_test", "nz_pct_ref"])


# ----------------------------------------------------------------- marker genes

def test_markers_filter_rank_and_cut():
    table = deg_table({
        "edge": (1.0, 0.5, 0.1),       # both bounds inclusive
        "top": (9.0, 0.9, 0.0),
        "low_test": (8.0, 0.49, 0.0),
        "high_ref": (8.0, 0.9, 0.11),
        "nan_test": (8.0, np.nan, 0.0),
        "no_score": (np.nan, 0.9, 0.0),
        "mid": (5.0, 0.6, 0.05),
    })
    saved = table.copy()
    result = dk.get_markers_from_deg({"Tumor_vs_Normal": table}, rem_common=False)
    assert result == {"Tumor": ["top", "mid", "edge", "no_score"]}
    assert dk.get_markers_from_deg({"Tumor_vs_Normal": table}, N_mkrs=2, rem_common=False) == \
        {"Tumor": ["top", "mid"]}
    pd.testing.assert_frame_equal(table, saved)


@pytest.mark.parametrize("key, group", [
    pytest.param("Tumor_vs_Normal", "Tumor", id="vs"),
    pytest.param("Normal_vs_Tumor", "Normal", id="vs-reversed"),
    pytest.param("Tumor", "Tumor", id="no-underscore"),
    pytest.param("Tumor_rest", "Tumor", id="first-underscore"),
    # a condition with "_" in its name keeps it whole (it used to be cut at the first "_")
    pytest.param("pre_treatment_vs_post_treatment", "pre_treatment", id="condition-with-underscore"),
])
def test_marker_group_of_a_key(key, group):
    assert list(dk.get_markers_from_deg({key: deg_table({"g": (1.0, 0.9, 0.0)})})) == [group]


def test_markers_of_underscored_conditions_do_not_collide():
    tables = {"pre_treatment_vs_rest": deg_table({"A": (2.0, 0.9, 0.0)}),
              "pre_surgery_vs_rest": deg_table({"B": (2.0, 0.9, 0.0)})}
    assert dk.get_markers_from_deg(tables) == {"pre_treatment": ["A"], "pre_surgery": ["B"]}


def test_markers_later_key_of_a_group_replaces_in_place():
    tables = {"A_vs_B": deg_table({"a1": (1.0, 0.9, 0.0)}),
              "C_vs_B": deg_table({"c1": (1.0, 0.9, 0.0)}),
              "A_vs_C": deg_table({"a2": (1.0, 0.9, 0.0)})}
    assert list(dk.get_markers_from_deg(tables, rem_common=False).items()) == [("A", ["a2"]), ("C", ["c1"])]


def test_markers_shared_genes_are_removed_from_every_group():
    rows = {f"g{i}": (10.0 - i, 0.9, 0.0) for i in range(6)}
    tables = {"A_vs_rest": deg_table(rows),
              "B_vs_rest": deg_table({"g0": rows["g0"], "g1": rows["g1"], "x": (1.0, 0.9, 0.0)}),
              "C_vs_rest": deg_table({"g5": (1.0, 0.9, 0.0), "g4": (0.5, 0.9, 0.0)}),
              "D_vs_rest": deg_table({"lone": (1.0, 0.9, 0.0)})}
    result = dk.get_markers_from_deg(tables, N_mkrs=4)
    # g4 and g5 rank beyond A's first four, so they stay with C.
    assert {k: sorted(v) for k, v in result.items()} == \
        {"A": ["g2", "g3"], "B": ["x"], "C": ["g4", "g5"], "D": ["lone"]}
    assert dk.get_markers_from_deg({"A_vs_rest": deg_table(rows)}, N_mkrs=3)["A"] == ["g0", "g1", "g2"]


def test_markers_match_a_straightforward_filter(adata):
    tables = adata.uns["DEG"]["Macrophage"]
    result = dk.get_markers_from_deg(tables, "nz_pct_score", 10, 0.3, 0.6, False)
    for key, table in tables.items():
        kept = table[(table["nz_pct_test"] >= 0.3) & (table["nz_pct_ref"] <= 0.6)]
        expected = kept.sort_values("nz_pct_score", ascending=False).index[:10].tolist()
        assert result[key.split("_vs_")[0]] == expected


def test_markers_missing_score_column_prints_and_returns_none(capsys):
    tables = {"A_vs_B": deg_table({"g": (1.0, 0.9, 0.0)}),
              "C_vs_B": pd.DataFrame({"logFC": [1.0]}, index=["g"])}
    assert dk.get_markers_from_deg(tables, ref_col="logFC") is None
    assert capsys.readouterr().out == "ERROR: logFC not found in column name of DEG results.\n"


@pytest.mark.parametrize("tables, error", [
    pytest.param({"A_vs_B": pd.DataFrame({"score": [1.0], "nz_pct_ref": [0.0]}, index=["g"])}, KeyError,
                 id="no-detection-column"),
    pytest.param({5: deg_table({"g": (1.0, 0.9, 0.0)})}, AttributeError, id="key-not-text"),
    pytest.param(None, AttributeError, id="none"),
])
def test_markers_errors(tables, error):
    with pytest.raises(error):
        dk.get_markers_from_deg(tables)


def test_markers_of_nothing():
    assert dk.get_markers_from_deg({}) == {}
    assert dk.get_markers_from_deg({"A_vs_B": deg_table({"g": (1.0, 0.1, 0.5)})}) == {"A": []}


# ----------------------------------------------------------------- gene-set filter

def test_gene_set_filter():
    up = pd.DataFrame({"-log(p-val)": [3.0, np.nan, 1.3, 0.2], "NES": [2.0, 1.0, 1.5, 0.1]},
                      index=["P1", "P2", "P3", "P4"])
    down = pd.DataFrame({"-log(p-val)": [0.1], "NES": [-1.0]}, index=["P5"])
    source = {"up": up, "down": down}
    saved = copy.deepcopy(source)
    result = dk.filter_gsa_result(source, 1.3)
    assert list(result) == ["up", "down"]
    assert list(result["up"].index) == ["P1", "P3"]  # cutoff inclusive, NaN dropped, order kept
    assert result["down"].empty and list(result["down"].columns) == ["-log(p-val)", "NES"]
    assert dk.filter_gsa_result({}, 1) == {}
    for key in source:
        pd.testing.assert_frame_equal(source[key], saved[key])


def test_gene_set_filter_of_stored_results(adata):
    tables = adata.uns["GSEA"]["Macrophage"]
    result = dk.filter_gsa_result(tables, 0.5)
    for key, table in tables.items():
        pd.testing.assert_frame_equal(result[key], table[table["-log(p-val)"] >= 0.5])


@pytest.mark.parametrize("source, error", [
    pytest.param(None, AttributeError, id="none"),
    pytest.param({"a": pd.DataFrame({"pval": [0.1]})}, KeyError, id="no-column"),
])
def test_gene_set_filter_errors(source, error):
    with pytest.raises(error):
        dk.filter_gsa_result(source, 1)


# ----------------------------------------------------------------- classifier metrics

SMALL_EXAMPLE = {"Accuracy": 0.75, "F1": 0.767, "F1 (Tumor)": 0.8, "Precision (Tumor)": 1.0,
          "Recall (Tumor)": 0.667, "FPR (Tumor)": 0.0, "F1 (Normal)": 0.667,
          "Precision (Normal)": 0.5, "Recall (Normal)": 1.0, "FPR (Normal)": 0.333}


@pytest.mark.parametrize("wrap", [
    pytest.param(np.array, id="arrays"),
    pytest.param(pd.Series, id="series"),
    pytest.param(list, id="lists"),
])
def test_metrics_of_a_small_example(wrap):
    result = dk.evaluate_performance(wrap(["Tumor", "Tumor", "Tumor", "Normal"]),
                                     wrap(["Tumor", "Tumor", "Normal", "Normal"]))
    assert list(result.items()) == list(SMALL_EXAMPLE.items())
    assert all(isinstance(v, np.floating) for v in result.values())


@pytest.mark.parametrize("y, y_pred, labels, expected", [
    pytest.param(["Tumor", "Tumor", "Normal", "Normal"], ["Tumor", "Normal", "Normal", "Normal"],
                 ["Tumor", "Normal"], {"Accuracy": 0.75, "F1 (Tumor)": 0.667, "F1 (Normal)": 0.8, "F1": 0.733},
                 id="second-example"),
    pytest.param(["Tumor", "Normal"], ["Tumor", "Normal"], ["Tumor", "Normal"],
                 {"Accuracy": 1.0, "F1": 1.0, "Precision (Normal)": 1.0, "FPR (Tumor)": 0.0,
                  "FPR (Normal)": 0.0}, id="perfect"),
    pytest.param(["Tumor", "Other", "Normal"], ["Tumor", "Tumor", "Other"], ["Tumor", "Normal"],
                 {"Accuracy": 1 / 3, "FPR (Tumor)": 0.5, "Recall (Normal)": 0.0, "Precision (Tumor)": 0.5},
                 id="unlisted-labels"),
])
def test_metrics_cases(y, y_pred, labels, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = dk.evaluate_performance(np.array(y), np.array(y_pred), labels)
    for key, value in expected.items():
        assert result[key] == pytest.approx(round(value, 3)), key
    assert not any("Other" in key for key in result)


def test_metrics_match_scikit_learn():
    rng = np.random.default_rng(7)
    y = rng.choice(["Tumor", "Normal", "Other"], size=500, p=[0.5, 0.3, 0.2])
    y_pred = np.where(rng.random(500) < 0.7, y, rng.choice(["Tumor", "Normal", "Other"], size=500))
    result = dk.evaluate_performance(y, y_pred, ["Tumor", "Normal"])
    precision, recall, f1, _ = metrics.precision_recall_fscore_support(y, y_pred, labels=["Tumor", "Normal"],
                                                                          average=None)
    weighted = metrics.f1_score(y, y_pred, labels=["Tumor", "Normal"], average="weighted")
    assert result["Accuracy"] == round(metrics.accuracy_score(y, y_pred), 3)
    assert result["F1"] == round(weighted, 3)
    for i, label in enumerate(["Tumor", "Normal"]):
        negatives = y != label
        fpr = np.sum((y_pred == label) & negatives) / np.sum(negatives)
        assert [result[f"{k} ({label})"] for k in ("F1", "Precision", "Recall", "FPR")] == \
            [round(f1[i], 3), round(precision[i], 3), round(recall[i], 3), round(fpr, 3)]


def test_metrics_key_order_for_one_class():
    result = dk.evaluate_performance(np.array(["a", "b"]), np.array(["a", "a"]), ["a"])
    assert list(result) == ["Accuracy", "F1", "F1 (a)", "Precision (a)", "Recall (a)", "FPR (a)"]


def test_metrics_zero_denominators_give_nan():
    # A tumour-only sample predicted perfectly: Normal is in neither `y` nor `y_pred`,
    # so its scores are undefined, but it weighs 0 and the weighted F1 is perfect.
    with pytest.warns(RuntimeWarning):
        result = dk.evaluate_performance(np.array(["Tumor", "Tumor"]), np.array(["Tumor", "Tumor"]))
    assert result["Precision (Tumor)"] == 1.0 and np.isnan(result["FPR (Tumor)"])
    assert np.isnan(result["Precision (Normal)"]) and np.isnan(result["Recall (Normal)"])
    assert np.isnan(result["F1 (Normal)"]) and result["F1"] == 1.0
    with pytest.warns(RuntimeWarning):
        assert np.isnan(dk.evaluate_performance(np.array([]), np.array([]))["Accuracy"])


@pytest.mark.parametrize("y, y_pred, expected", [
    pytest.param(["Tumor", "Normal", "Normal"], ["Normal", "Tumor", "Normal"],
                 {"F1 (Tumor)": 0.0, "F1 (Normal)": 0.5, "F1": 0.333}, id="class-missed-and-wrongly-called"),
    pytest.param(["Tumor", "Tumor", "Normal"], ["Normal", "Normal", "Normal"],
                 {"F1 (Tumor)": 0.0, "F1 (Normal)": 0.5, "F1": 0.167}, id="class-never-predicted"),
    pytest.param(["Normal", "Normal"], ["Tumor", "Normal"],
                 {"F1 (Tumor)": 0.0, "F1 (Normal)": 0.667, "F1": 0.667}, id="predicted-class-absent-from-y"),
])
def test_metrics_f1_without_true_positive_is_zero(y, y_pred, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = dk.evaluate_performance(np.array(y), np.array(y_pred))
    assert {key: result[key] for key in expected} == expected
    # scikit-learn's convention for the same case: 0 where nothing was predicted right,
    # classes weighted by their true instances
    weighted = metrics.f1_score(y, y_pred, labels=["Tumor", "Normal"], average="weighted", zero_division=0)
    assert result["F1"] == round(weighted, 3)


def test_metrics_weighted_f1_is_nan_only_when_no_class_is_defined():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        result = dk.evaluate_performance(np.array(["Other"]), np.array(["Other"]))
    assert np.isnan(result["F1 (Tumor)"]) and np.isnan(result["F1 (Normal)"]) and np.isnan(result["F1"])


@pytest.mark.parametrize("y, y_pred", [
    pytest.param(np.array(["Tumor", "Normal"]), np.array(["Tumor"] * 3), id="lengths"),
    pytest.param(pd.Series(["Tumor"]), pd.Series(["Tumor"], index=[7]), id="series-index"),
])
def test_metrics_misaligned_inputs(y, y_pred):
    with pytest.raises(ValueError):
        dk.evaluate_performance(y, y_pred)


# ----------------------------------------------------------------- sample-diversity index

def matrix_of(cells):
    """cells: list of (cluster, sample, ploidy, reference)."""
    obs = pd.DataFrame(cells, columns=["cnv_cluster", "sample", "ploidy_dec", "cnv_ref_ind"],
                       index=[f"c{i}" for i in range(len(cells))])
    return ad.AnnData(X=np.zeros((len(cells), 1), dtype=np.float32), obs=obs)


def spread(cluster, counts):
    return [(cluster, f"s{i}", "Diploid", False) for i, n in enumerate(counts) for _ in range(n)]


def test_diversity_index_values_and_per_cell_rounding():
    data = matrix_of(spread("a", [4]) + spread("b", [2, 2]) + spread("c", [1, 1, 1, 1])
                     + spread("d", [2, 1, 1]) + spread("e", [8] + [1] * 8))
    table = dk.compute_sample_div_index(data)
    assert list(table.columns) == ["Tumor_pct", "N_samples", "sample_diversity_index", "Ref_pct", "Tumor"]
    assert table["N_samples"].tolist() == [1, 2, 4, 3, 9]
    np.testing.assert_allclose(table["sample_diversity_index"], [0.0, 1.0, 2.0, 1.5, 2.5], atol=1e-12)
    per_cell = data.obs.groupby("cnv_cluster")["sample_diversity_index"].first()
    # 1.5 -> 2 and 2.5 -> 2: halves go to the even number.
    assert per_cell.tolist() == ["0", "1", "2", "2", "2"]
    assert all(isinstance(v, str) for v in data.obs["sample_diversity_index"])


def test_diversity_percentages_truncate():
    cells = ([("x", "s", "Aneuploid", True)] * 2 + [("x", "s", "Diploid", False)]
             + [("y", "s", "Aneuploid", True)] * 199 + [("y", "s", "Diploid", False)] * 200
             + [("z", "s", "Aneuploid", False)] * 2 + [("z", "s", "Diploid", True)] * 2)
    table = dk.compute_sample_div_index(matrix_of(cells))
    assert table["Tumor_pct"].tolist() == [66, 49, 50]
    assert table["Ref_pct"].tolist() == [66, 49, 50]
    assert table.loc["x", "Tumor"] and not table.loc["y", "Tumor"] and table.loc["z", "Tumor"]


def test_diversity_labels_sort_as_text_and_columns_are_configurable():
    data = matrix_of(spread("2", [1, 1]) + spread("10", [3]))
    data.obs["flag"] = data.obs["ploidy_dec"]
    table = dk.compute_sample_div_index(data, "sample", "cnv_cluster", "flag", "cnv_ref_ind", "sdi", "Diploid")
    assert list(table.index) == ["10", "2"]
    assert table["Tumor_pct"].tolist() == [100, 100]
    assert "sdi" in data.obs and "sample_diversity_index" not in data.obs
    assert "sample_diversity_index" in table.columns
    data.obs["cnv_cluster"] = "2"
    dk.compute_sample_div_index(data, sdi_col="sdi")
    assert set(data.obs["sdi"]) == {"1"}  # a second call replaces the whole column


def test_diversity_unobserved_and_missing_samples_are_not_counted():
    data = matrix_of(spread("a", [2, 2]) + [("a", None, "Diploid", False)])
    data.obs["sample"] = pd.Categorical(data.obs["sample"], categories=["s0", "s1", "s9"])
    table = dk.compute_sample_div_index(data)
    assert table.loc["a", "N_samples"] == 2 and table.loc["a", "sample_diversity_index"] == 1.0


def test_diversity_matches_a_straightforward_computation(adata_any):
    obs = adata_any.obs
    obs["cnv_cluster"] = np.array(["0", "1", "2"])[np.arange(adata_any.n_obs) % 3]
    table = dk.compute_sample_div_index(adata_any)
    for cluster, cells in obs.groupby("cnv_cluster", observed=True):
        counts = cells["sample"].value_counts()
        counts = counts[counts > 0]
        row = table.loc[cluster]
        assert row["sample_diversity_index"] == pytest.approx(stats.entropy(counts, base=2))
        assert row["N_samples"] == len(counts)
        assert row["Tumor_pct"] == int(100 * (cells["ploidy_dec"] == "Aneuploid").sum() / len(cells))
        assert row["Ref_pct"] == int(100 * cells["cnv_ref_ind"].sum() / len(cells))


def test_diversity_of_no_cells():
    table = dk.compute_sample_div_index(matrix_of([]))
    assert table.empty
    assert list(table.columns) == ["Tumor_pct", "N_samples", "sample_diversity_index", "Tumor"]


@pytest.mark.parametrize("change, error", [
    pytest.param(lambda obs: obs.drop(columns="cnv_ref_ind"), KeyError, id="missing-column"),
    pytest.param(lambda obs: obs.assign(cnv_cluster=["a", None, "a", "a"]), ValueError,
                 id="cell-without-cluster"),
])
def test_diversity_errors_leave_obs_unchanged(change, error):
    data = matrix_of(spread("a", [2, 2]))
    data.obs = change(data.obs)
    before = data.obs.copy()
    with pytest.raises(error):
        dk.compute_sample_div_index(data)
    pd.testing.assert_frame_equal(data.obs, before)
