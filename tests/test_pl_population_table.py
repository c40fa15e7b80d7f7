"""pl.get_population_per_sample and the sample -> group map it uses: the exact tables
over many kinds of label columns, and the memory one call needs on a large obs table."""

from __future__ import annotations

import tracemalloc

import anndata as ad
import numpy as np
import pandas as pd
import pytest

import tulvek.pl as pl


def reference_group_map(obs, group_col, sample_col):
    """Sample -> group in plain pandas: distinct (sample, group) pairs of the rows without
    a missing label, in order of appearance, then ordered by the sample's text."""
    pairs = obs[[sample_col, group_col]].astype("object").dropna().drop_duplicates()
    samples = pairs[sample_col]
    repeated = samples.duplicated(keep=False)
    if repeated.any():
        clash = pairs[repeated]
        first = clash[sample_col].iloc[0]
        values = clash[clash[sample_col] == first][group_col].tolist()
        raise ValueError(f"sample '{first}' carries more than one value of '{group_col}': {values!r}")
    pairs = pairs.iloc[samples.astype(str).argsort(kind="stable").to_numpy()]
    return dict(zip(pairs[sample_col].tolist(), pairs[group_col].tolist()))


def reference_tables(adata, category_col, sort_by=None, sample_col="sample"):
    """The tables in plain pandas: both columns as Python objects, rows with a missing
    label dropped, observed (sample, category) pairs counted; categories ordered by
    sort_by, then by total count; samples by group, then by name."""
    obs = adata.obs
    pairs = obs[[sample_col, category_col]].astype("object").dropna()
    counts = pairs.groupby([sample_col, category_col]).size().unstack(fill_value=0).astype("int64")
    order = [name for name in dict.fromkeys(sort_by or []) if name in counts.columns]
    totals = counts.sum().sort_values(ascending=False, kind="stable")
    order += [name for name in totals.index if name not in order]
    counts = counts[order]

    if "condition" in obs.columns:
        mapping = reference_group_map(obs, "condition", sample_col)
        groups = pd.Series(mapping).reindex(counts.index)
    elif isinstance(adata.uns.get("lut_sample_to_cond"), dict):
        groups = pd.Series(adata.uns["lut_sample_to_cond"], dtype="object").reindex(counts.index)
    else:
        groups = pd.Series("all", index=counts.index, dtype="object")
    keys = pd.DataFrame({"g": groups.astype(str).to_numpy(), "s": counts.index.astype(str)})
    rank = keys.sort_values(["g", "s"], kind="stable").index
    counts, groups = counts.iloc[rank], groups.iloc[rank]
    counts.columns = pd.Index(list(counts.columns), dtype="object")
    counts.index.name = sample_col

    percent = counts.div(counts.sum(axis=1), axis=0) * 100.0
    percent.insert(0, "Group", groups.to_numpy())
    return counts, percent


def obs_matrix(columns: dict, uns: dict | None = None):
    obs = pd.DataFrame(columns, index=[f"c{i}" for i in range(len(next(iter(columns.values()))))])
    return ad.AnnData(obs=obs, uns=uns or {})


SAMPLES = ["S3", "S1", "S2", "S1", "S3", "S3", "S2", "S1", "S3", "S2", "S1", "S3"]
TYPES = ["T", "B", "T", "NK", "B", "B", "T", "T", "NK", "B", "B", "T"]
CONDITION = {"S1": "Tumor", "S2": "Normal", "S3": "Tumor"}


def case_categorical_unused():
    return obs_matrix({
        "sample": pd.Categorical(SAMPLES, categories=["S3", "S9", "S2", "S1"]),
        "cell": pd.Categorical(TYPES, categories=["T", "Mono", "NK", "B", "DC"]),
        "condition": pd.Categorical([CONDITION[s] for s in SAMPLES]),
    }), "cell"


def case_categorical_with_nan():
    samples = list(SAMPLES)
    types = [None if i in (1, 4) else t for i, t in enumerate(TYPES)]
    samples[6] = None
    # S2's only other cells are of one type: dropping the None rows must not lose the sample.
    return obs_matrix({
        "sample": pd.Categorical(samples, categories=["S1", "S2", "S3", "S4"]),
        "cell": pd.Categorical(types, categories=["B", "T", "NK", "unused"]),
    }, uns={"lut_sample_to_cond": dict(CONDITION, S4="Normal")}), "cell"


def case_object_with_none_and_nan():
    samples = pd.Series(SAMPLES, dtype="object")
    samples[[0, 5]] = [None, np.nan]
    types = pd.Series(TYPES, dtype="object")
    types[[2, 3, 8]] = [np.nan, None, pd.NA]  # the only NK cells but one
    return obs_matrix({"sample": samples.to_numpy(), "cell": types.to_numpy()}), "cell"


def case_str_dtype():
    return obs_matrix({"sample": pd.array(SAMPLES, dtype="str"),
                       "cell": pd.array([t.lower() for t in TYPES], dtype="str"),
                       "condition": pd.array([CONDITION[s] for s in SAMPLES], dtype="str")}), "cell"


def case_numeric_labels():
    samples = [int(s[1:]) * 10 for s in SAMPLES]
    types = np.array([{"T": 2.5, "B": 0.5, "NK": 11.0}[t] for t in TYPES])
    types[[0, 7]] = np.nan
    return obs_matrix({"sample": samples, "cell": types},
                      uns={"lut_sample_to_cond": {10: "B", 20: "A", 30: "A"}}), "cell"


def case_bool_sample_and_nullable_int_category():
    types = pd.array([len(t) for t in TYPES], dtype="Int64")
    types[3] = pd.NA
    return obs_matrix({"sample": [s == "S1" for s in SAMPLES], "cell": types}), "cell"


def case_numeric_category_codes_of_a_categorical():
    return obs_matrix({"sample": pd.Categorical(SAMPLES),
                       "cell": pd.Categorical([len(t) for t in TYPES], categories=[3, 2, 1, 7])}), "cell"


def case_mixed_object_labels():
    samples = pd.Series([3, "S1", 2.5, "S1", 3, 3, 2.5, "a", 3, 2.5, "S1", 3], dtype="object")
    return obs_matrix({"sample": samples.to_numpy(), "cell": pd.Categorical(TYPES)}), "cell"


def case_one_sample_one_type():
    return obs_matrix({"sample": ["only"] * 4, "cell": pd.Categorical(["X"] * 4, categories=["Y", "X"])}), "cell"


def case_other_sample_column():
    adata, _ = case_categorical_unused()
    adata.obs["donor"] = pd.Categorical([s.replace("S", "D") for s in SAMPLES], categories=["D1", "D2", "D3", "D0"])
    del adata.obs["condition"]
    return adata, "cell"


CASES = {
    "categorical-unused-categories": case_categorical_unused,
    "categorical-with-nan": case_categorical_with_nan,
    "object-none-nan-na": case_object_with_none_and_nan,
    "str-dtype": case_str_dtype,
    "numeric-labels": case_numeric_labels,
    "bool-and-nullable-int": case_bool_sample_and_nullable_int_category,
    "categorical-of-numbers": case_numeric_category_codes_of_a_categorical,
    "mixed-object-labels": case_mixed_object_labels,
    "one-sample-one-type": case_one_sample_one_type,
    "other-sample-column": case_other_sample_column,
}


def assert_same_table(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True, check_index_type=True,
                                  check_column_type=True, check_names=True)
    # Equal labels of different Python types (1 and 1.0, numpy and Python ints) must not slip through.
    assert [type(x) for x in got.index] == [type(x) for x in expected.index]
    assert [type(x) for x in got.columns] == [type(x) for x in expected.columns]
    assert list(got.dtypes) == list(expected.dtypes)


@pytest.mark.parametrize("make", list(CASES.values()), ids=list(CASES))
@pytest.mark.parametrize("sort_by", [None, "first-present", "absent-and-repeated"])
def test_population_tables_match_plain_pandas(make, sort_by):
    adata, category_col = make()
    sample_col = "donor" if "donor" in adata.obs.columns else "sample"
    expected_counts, _ = reference_tables(adata, category_col, sample_col=sample_col)
    names = list(expected_counts.columns)
    wanted = {None: None, "first-present": names[::-1][:2],
              "absent-and-repeated": ["not a label", names[-1], names[-1]]}[sort_by]
    before = adata.obs.copy()
    counts, percent = pl.get_population_per_sample(adata, category_col, sort_by=wanted, sample_col=sample_col)
    exp_counts, exp_percent = reference_tables(adata, category_col, sort_by=wanted, sample_col=sample_col)
    assert_same_table(counts, exp_counts)
    assert_same_table(percent, exp_percent)
    pd.testing.assert_frame_equal(adata.obs, before)


def test_population_tables_by_hand():
    """The categorical case written out: unused categories and cells without a label
    leave no row or column; equal totals keep the labels' sorted order (X before Y),
    not the order of the categories (Y before X)."""
    adata = obs_matrix({
        "sample": pd.Categorical(["b", "a", "b", "a", None, "b", "a", "b"], categories=["z", "b", "a"]),
        "cell": pd.Categorical(["Y", "X", "X", "Y", "W", None, "X", "Y"], categories=["W", "Y", "X", "V"]),
    })
    counts, percent = pl.get_population_per_sample(adata, "cell")
    expected = pd.DataFrame([[2, 1], [1, 2]], index=pd.Index(["a", "b"], dtype="str", name="sample"),
                            columns=pd.Index(["X", "Y"], dtype="object"), dtype="int64")
    pd.testing.assert_frame_equal(counts, expected, check_index_type=True, check_column_type=True)
    assert list(percent.columns) == ["Group", "X", "Y"] and list(percent["Group"]) == ["all", "all"]
    np.testing.assert_allclose(percent[["X", "Y"]].to_numpy(), [[200 / 3, 100 / 3], [100 / 3, 200 / 3]])


@pytest.mark.parametrize("columns", [
    pytest.param({"sample": pd.Categorical(["a", None]), "cell": pd.Categorical([None, "X"])}, id="no-complete-row"),
    pytest.param({"sample": pd.Series([], dtype="object"), "cell": pd.Series([], dtype="object")}, id="no-cell"),
])
def test_population_without_any_complete_row_matches_plain_pandas(columns):
    adata = ad.AnnData(obs=pd.DataFrame(columns, index=[f"c{i}" for i in range(len(columns["sample"]))]))
    expected_counts, expected_percent = reference_tables(adata, "cell")
    counts, percent = pl.get_population_per_sample(adata, "cell")
    assert counts.empty
    assert_same_table(counts, expected_counts)
    assert_same_table(percent, expected_percent)


def test_population_sample_and_category_from_one_column_is_an_error():
    adata, _ = case_categorical_unused()
    with pytest.raises(ValueError):
        pl.get_population_per_sample(adata, "sample", sample_col="sample")


GROUP_CASES = {
    "categorical": ({"sample": pd.Categorical(["S2", "S1", "S2", None, "S3"], categories=["S3", "S1", "S2", "S0"]),
                     "condition": pd.Categorical(["B", "A", "B", "A", None], categories=["B", "C", "A"])}, None),
    "object-with-missing": ({"sample": np.array(["S2", None, "S2", "S1", np.nan], dtype=object),
                             "condition": np.array(["B", "A", None, "A", "C"], dtype=object)}, None),
    # 1 and "1" print alike: their order is that of first appearance.
    "labels-that-print-alike": ({"sample": np.array(["1", 1, 2.5, 1, "1"], dtype=object),
                                 "condition": np.array(["x", "y", "x", "y", "x"], dtype=object)}, None),
    "numbers": ({"sample": [30, 10, 20, 10, 30], "condition": [0.5, 1.5, 0.5, 1.5, 0.5]}, None),
    "two-groups-in-a-sample": ({"sample": pd.Categorical(["S1", "S2", "S2", "S1", "S2"]),
                                "condition": ["A", "B", "B", "C", "D"]},
                               "sample 'S1' carries more than one value of 'condition': ['A', 'C']"),
}


@pytest.mark.parametrize("columns, error", list(GROUP_CASES.values()), ids=list(GROUP_CASES))
def test_sample_to_group_map_matches_plain_pandas(columns, error):
    adata = obs_matrix(columns)
    if error:
        with pytest.raises(ValueError) as expected:
            reference_group_map(adata.obs, "condition", "sample")
        assert str(expected.value) == error
        with pytest.raises(ValueError) as got:
            pl.get_sample_to_group_map(adata, group_col="condition", sample_col="sample")
        assert str(got.value) == error
        return
    expected = reference_group_map(adata.obs, "condition", "sample")
    got = pl.get_sample_to_group_map(adata, group_col="condition", sample_col="sample")
    assert list(got.items()) == list(expected.items())
    assert [(type(k), type(v)) for k, v in got.items()] == [(type(k), type(v)) for k, v in expected.items()]


def test_population_table_needs_less_memory_than_a_crosstab():
    """200k cells in categorical columns: one call may not allocate more at its peak
    than pandas' crosstab of the same two columns."""
    rng = np.random.default_rng(3)
    n = 200_000
    samples = [f"S{i:02d}" for i in range(12)]
    sample = pd.Categorical(np.array(samples)[rng.integers(0, 12, n)])
    adata = obs_matrix({
        "sample": sample,
        "condition": pd.Categorical(np.where(sample.codes % 2 == 0, "Normal", "Tumor")),
        "celltype": pd.Categorical(np.array([f"Type{k}" for k in range(10)])[rng.integers(0, 10, n)]),
    })
    obs = adata.obs

    def traced_peak(run):
        run()  # first use outside the measurement
        tracemalloc.start()
        try:
            base = tracemalloc.get_traced_memory()[0]
            run()
            return tracemalloc.get_traced_memory()[1] - base
        finally:
            tracemalloc.stop()

    crosstab = traced_peak(lambda: pd.crosstab(obs["sample"], obs["celltype"]))
    ours = traced_peak(lambda: pl.get_population_per_sample(adata, "celltype"))
    assert ours <= crosstab, f"{ours / 2**20:.1f} MiB against {crosstab / 2**20:.1f} MiB for pd.crosstab"
