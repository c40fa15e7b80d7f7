"""tulvek.pl's per-sample statistics and tables, checked against pandas and SciPy."""

from __future__ import annotations

import copy
import itertools

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from statsmodels.stats.multitest import multipletests

import tulvek.pl as pl
from support.images import assert_unchanged, snapshot

# ----------------------------------------------------------------- Welch marks


@pytest.fixture
def per_sample():
    rng = np.random.default_rng(7)
    index = [f"S{i}" for i in range(1, 10)]
    df = pd.DataFrame({"up": rng.normal(0, 1, 9), "flat": rng.normal(0, 1, 9),
                       "gappy": rng.normal(0, 1, 9)}, index=index)
    df.loc[["S1", "S2", "S3"], "up"] += 3
    df.loc["S4", "gappy"] = np.nan
    groups = pd.Series(["A"] * 3 + ["B"] * 3 + ["C"] * 3, index=index)
    return df, groups


def _scipy_p(df, groups, feature, g1, g2):
    a = df.loc[groups == g1, feature].dropna()
    b = df.loc[groups == g2, feature].dropna()
    return stats.ttest_ind(a, b, equal_var=False).pvalue


def test_welch_marks_all_pairs_match_scipy_and_bh_within_each_feature(per_sample):
    df, groups = per_sample
    marks = pl._welch_marks(df, groups)
    assert list(marks.columns) == ["feature", "group1", "group2", "n1", "n2", "mean1", "mean2",
                                   "pval", "pval_adj"]
    assert len(marks) == 3 * 3
    for feature, rows in marks.groupby("feature", sort=False):
        expected = [_scipy_p(df, groups, feature, g1, g2)
                    for g1, g2 in itertools.combinations("ABC", 2)]
        assert [(r.group1, r.group2) for r in rows.itertuples()] == list(itertools.combinations("ABC", 2))
        np.testing.assert_allclose(rows["pval"], expected, rtol=1e-10)
        np.testing.assert_allclose(rows["pval_adj"], multipletests(expected, method="fdr_bh")[1], rtol=1e-10)
    gappy_b = marks[(marks.feature == "gappy") & (marks.group1 == "A") & (marks.group2 == "B")].iloc[0]
    assert (gappy_b.n1, gappy_b.n2) == (3, 2)  # the missing value is left out
    assert gappy_b.mean2 == pytest.approx(df.loc[["S5", "S6"], "gappy"].mean())


def test_welch_marks_against_a_reference_and_one_comparison_is_not_adjusted(per_sample):
    df, groups = per_sample
    vs_ref = pl._welch_marks(df, groups, annot_ref="B")
    assert set(zip(vs_ref.group1, vs_ref.group2)) == {("B", "A"), ("B", "C")}
    two = pl._welch_marks(df[groups != "C"], groups[groups != "C"])
    np.testing.assert_array_equal(two["pval"], two["pval_adj"])
    np.testing.assert_allclose(two["pval"], [_scipy_p(df, groups, f, "A", "B") for f in df.columns])
    # A reference that is no group falls back to all pairs.
    assert len(pl._welch_marks(df, groups, annot_ref="Z")) == 9


def test_welch_marks_without_enough_samples_give_no_p_value():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0]}, index=["a", "b", "c"])
    marks = pl._welch_marks(df, ["A", "A", "B"])  # one sample in B
    assert marks["pval"].isna().all()


def test_welch_marks_align_a_series_by_index_and_refuse_a_wrong_length(per_sample):
    df, groups = per_sample
    shuffled = groups.sample(frac=1.0, random_state=1)
    pd.testing.assert_frame_equal(pl._welch_marks(df, shuffled), pl._welch_marks(df, groups))
    with pytest.raises(ValueError, match="one label per row"):
        pl._welch_marks(df, ["A", "B"])


@pytest.mark.parametrize("p, star, simple", [
    pytest.param(0.2, "ns", "p = 0.2", id="ns"),
    pytest.param(0.0500001, "ns", "p = 0.05", id="just-above"),
    pytest.param(0.05, "*", "p = 0.05", id="0.05"),
    pytest.param(0.01, "**", "p = 0.01", id="0.01"),
    pytest.param(0.0123, "*", "p = 0.012", id="two-digits"),
    pytest.param(0.001, "***", "p = 0.001", id="0.001"),
    pytest.param(1e-4, "****", "p = 0.0001", id="1e-4"),
    pytest.param(3e-9, "****", "p < 1e-4", id="tiny"),
    pytest.param(float("nan"), "n/a", "n/a", id="missing"),
])
def test_significance_marks(p, star, simple):
    assert pl._significance_mark(p, "star") == star
    assert pl._significance_mark(p, "simple") == simple


# ----------------------------------------------------------------- sample -> group


def test_sample_to_group_map(adata):
    mapping = pl.get_sample_to_group_map(adata, group_col="condition", sample_col="sample")
    expected = adata.obs.groupby("sample", observed=True)["condition"].first().astype(str).to_dict()
    assert mapping == expected and list(mapping) == sorted(expected)
    # Any obs column can be the group.
    assert set(pl.get_sample_to_group_map(adata, group_col="sample_for_deg").values()) == set(expected)


@pytest.mark.parametrize("group_col, sample_col, error, message", [
    pytest.param("nope", "sample", KeyError, "no column 'nope'", id="no-group-col"),
    pytest.param("condition", "nope", KeyError, "no column 'nope'", id="no-sample-col"),
    pytest.param("celltype_major", "sample", ValueError, "sample 'S1' carries more than one value",
                 id="two-groups-in-a-sample"),
])
def test_sample_to_group_map_errors(adata, group_col, sample_col, error, message):
    with pytest.raises(error, match=message):
        pl.get_sample_to_group_map(adata, group_col=group_col, sample_col=sample_col)


# ----------------------------------------------------------------- population


def test_population_counts_and_percentages(adata):
    before = snapshot(adata)
    counts, pct = pl.get_population_per_sample(adata, "celltype_minor")
    crosstab = pd.crosstab(adata.obs["sample"].astype(str), adata.obs["celltype_minor"].astype(str))
    crosstab = crosstab.loc[:, crosstab.sum() > 0]
    pd.testing.assert_frame_equal(counts.sort_index(axis=0).sort_index(axis=1), crosstab.sort_index(axis=1),
                                  check_names=False, check_dtype=False, check_index_type=False,
                                  check_column_type=False)
    assert pct.columns[0] == "Group" and list(pct.columns[1:]) == list(counts.columns)
    np.testing.assert_allclose(pct.drop(columns="Group").sum(axis=1), 100.0)
    np.testing.assert_allclose(pct.drop(columns="Group"), counts.div(counts.sum(axis=1), axis=0) * 100)
    conditions = adata.obs.groupby("sample", observed=True)["condition"].first().astype(str)
    assert pct["Group"].to_dict() == conditions.loc[pct.index].to_dict()
    # Samples come grouped: all Normal ones before all Tumor ones.
    assert list(pct["Group"]) == sorted(pct["Group"])
    # Columns: the largest category first when nothing is asked for.
    totals = counts.sum()
    assert totals.iloc[0] == totals.max()
    assert_unchanged(adata, before)


def test_population_sort_by_subset_and_missing_condition(adata):
    counts, _ = pl.get_population_per_sample(adata, "celltype_major", sort_by=["B cell", "Not a type"],
                                             sample_col="sample")
    assert counts.columns[0] == "B cell"
    tumour = adata[adata.obs["condition"] == "Tumor"].copy()
    counts_t, pct_t = pl.get_population_per_sample(tumour, "celltype_minor")
    assert set(pct_t["Group"]) == {"Tumor"}
    assert (counts_t.sum() > 0).all()  # types without cells in the subset are left out
    assert "Aneuploid Epithelial cell" in counts_t.columns
    # Without a condition column the pipeline's sample table gives the groups.
    no_condition = adata.copy()
    del no_condition.obs["condition"]
    _, pct_n = pl.get_population_per_sample(no_condition, "celltype_major")
    assert pct_n["Group"].to_dict() == {s: adata.uns["lut_sample_to_cond"][s] for s in pct_n.index}


def test_population_errors(adata):
    with pytest.raises(KeyError, match="no column 'ploidy'"):
        pl.get_population_per_sample(adata, "ploidy")
    mixed = adata.copy()
    mixed.obs["condition"] = mixed.obs["condition"].astype(str)
    mixed.obs.iloc[0, mixed.obs.columns.get_loc("condition")] = "Other"
    with pytest.raises(ValueError, match="carries more than one value of 'condition'"):
        pl.get_population_per_sample(mixed, "celltype_major")


# ----------------------------------------------------------------- interaction means


def test_cci_means_are_the_per_sample_table_values(adata):
    before = snapshot(adata)
    table = pl.get_cci_means(adata, cci_idx_lst=None, cells=[], genes=[], pval_cutoff=0.05)
    store = adata.uns["CCI_sample"]
    assert table.columns[0] == "Group"
    assert list(table.index) == sorted(store)
    assert table["Group"].to_dict() == adata.uns["lut_sample_to_cond"]
    expected_ids = sorted(set().union(*(t.index[t["pval"] <= 0.05] for t in store.values())))
    assert list(table.columns[1:]) == expected_ids
    for sample, cci in store.items():
        row = table.loc[sample, expected_ids]
        present = row.index.isin(cci.index)
        np.testing.assert_allclose(row[present], cci.loc[row.index[present], "mean"])
        assert row[~present].isna().all()  # not in that sample's results: missing, not zero
    assert_unchanged(adata, before)


def test_cci_means_filters(adata):
    store = adata.uns["CCI_sample"]
    by_cell = pl.get_cci_means(adata, cells=["Macrophage"], genes=[], pval_cutoff=0.05)
    for cci_id in by_cell.columns[1:]:
        assert "Macrophage" in cci_id.split("--")[1].split("|")
    # A complex member matches: CXCR4 is in "CD74+CXCR4"; the text "CD7" matches nothing.
    by_gene = pl.get_cci_means(adata, genes=["CXCR4"], pval_cutoff=1.0)
    assert by_gene.shape[1] > 1 and all(c.startswith("MIF_CD74+CXCR4") for c in by_gene.columns[1:])
    assert pl.get_cci_means(adata, genes=["CD7"], pval_cutoff=1.0).shape[1] == 1
    chosen = list(store["S1"].index[:2]) + ["not-an-interaction"]
    picked = pl.get_cci_means(adata, cci_idx_lst=chosen, cells=["ignored"], pval_cutoff=0.0)
    assert list(picked.columns[1:]) == chosen and picked["not-an-interaction"].isna().all()


def test_cci_means_follow_the_cells_given_and_report_missing_results(adata):
    subset = adata[adata.obs["sample"].isin(["S1", "S2", "S3"])].copy()
    assert list(pl.get_cci_means(subset).index) == ["S1", "S2", "S3"]
    del subset.uns["CCI_sample"]
    with pytest.raises(KeyError, match=r"CCI_sample.*not found"):
        pl.get_cci_means(subset)
    broken = adata.copy()
    broken.uns["CCI_sample"] = {s: t.drop(columns="pval") for s, t in adata.uns["CCI_sample"].items()}
    with pytest.raises(KeyError, match=r"lacks the column\(s\) \['pval'\]"):
        pl.get_cci_means(broken)


# ----------------------------------------------------------------- marker search


def _expected_markers(table, *, score_cutoff=0.25, pval_cutoff=0.05, fc=1.5, surface=True, n_max=50):
    keep = ((table["nz_pct_score"] >= score_cutoff) & (table["nz_pct_pval"] <= pval_cutoff)
            & (table["nz_pct_test"] / table["nz_pct_ref"] >= fc))
    if surface:
        keep &= table["gene"].str.upper().isin(pl.SURFACE_MARKERS)
    return list(table[keep].sort_values("nz_pct_score", ascending=False)["gene"].head(n_max))


@pytest.mark.parametrize("options", [
    pytest.param({}, id="defaults"),
    pytest.param({"surfaceome_only": False}, id="all-genes"),
    pytest.param({"surfaceome_only": False, "n_markers_max": 2}, id="capped"),
    pytest.param({"surfaceome_only": False, "nz_pct_fc_cutoff": 4.0, "score_cutoff": 3.0}, id="strict"),
])
def test_condition_markers_meet_every_criterion(adata, options):
    deg = adata.uns["DEG"]["CD8+ T cell"]
    kept = copy.deepcopy(deg)
    markers, tables = pl.find_condition_specific_markers(deg, score_col="nz_pct_score", pval_cutoff=0.05,
                                                         verbose=False, **options)
    expected = {key.rsplit("_vs_", 1)[0]: _expected_markers(
        table, score_cutoff=options.get("score_cutoff", 0.25), fc=options.get("nz_pct_fc_cutoff", 1.5),
        surface=options.get("surfaceome_only", True), n_max=options.get("n_markers_max", 50))
        for key, table in deg.items()}
    assert markers == expected
    assert list(tables) == list(deg)
    for key, table in tables.items():
        assert list(table["gene"]) == expected[key.rsplit("_vs_", 1)[0]]
        assert {"nz_pct_fc", "is_surface"} <= set(table.columns)
    for key in deg:  # the caller's stored tables are untouched
        pd.testing.assert_frame_equal(deg[key], kept[key])


def test_condition_markers_find_the_planted_surface_genes(adata):
    markers, _ = pl.find_condition_specific_markers(adata.uns["DEG"]["CD8+ T cell"])
    # PD-1 and PD-L1 are planted up in tumour T cells and are on the surface list;
    # IFNG and GZMB go up as well but are secreted.
    assert {"PDCD1", "CD274"} <= set(markers["Tumor"])
    assert not {"IFNG", "GZMB"} & set(markers["Tumor"])


def test_surface_list_is_packaged_data():
    assert {"CD3E", "PTPRC", "EPCAM", "PDCD1", "CD274", "HLA-A"} <= pl.SURFACE_MARKERS
    assert not {"GAPDH", "ACTB", "MKI67", "IFNG"} & pl.SURFACE_MARKERS
    assert all(gene == gene.upper() and gene.strip() == gene for gene in pl.SURFACE_MARKERS)


def test_condition_markers_other_score_column_and_verbose(adata, capsys):
    deg = adata.uns["DEG"]["Macrophage"]
    markers, tables = pl.find_condition_specific_markers(deg, score_col="score", score_cutoff=2.0,
                                                         nz_pct_fc_cutoff=0.0, surfaceome_only=False,
                                                         verbose=True)
    for key, table in deg.items():
        expected = table[(table["score"] >= 2.0) & (table["pval"] <= 0.05)].sort_values("score", ascending=False)
        assert list(tables[key]["gene"]) == list(expected["gene"])
    printed = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in printed] == list(deg)
    assert printed[1].startswith(f"Tumor_vs_rest: {len(markers['Tumor'])} marker(s)")


@pytest.mark.parametrize("deg, error, message", [
    pytest.param([], TypeError, "must be a dict", id="not-a-dict"),
    pytest.param({"A_vs_rest": "table"}, TypeError, "must be a pandas DataFrame", id="not-a-table"),
    pytest.param({"A_vs_rest": pd.DataFrame({"gene": ["X"], "nz_pct_score": [1.0]})}, KeyError,
                 "lacks the column", id="missing-columns"),
])
def test_condition_marker_errors(deg, error, message):
    with pytest.raises(error, match=message):
        pl.find_condition_specific_markers(deg)
