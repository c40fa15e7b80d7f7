"""From the stored enrichment results to the rows that are drawn: the choice of store,
the comparison lookup that tolerates stores without one, and the table filter."""

from __future__ import annotations

import inspect
import math

import numpy as np
import pandas as pd
import pytest

import tulvek.plotkit as pk

CUT = -math.log10(0.05)


class Uns:
    """A data matrix reduced to the keys of its unstructured store."""

    def __init__(self, *keys):
        self.uns = {k: {} for k in keys}


@pytest.mark.parametrize("keys, gsa_mode, use_ref, expected", [
    pytest.param(("GSEA", "GSEA_vs_ref"), "gsea", True, "GSEA_vs_ref", id="gsea-ref-present"),
    pytest.param(("GSEA",), "gsea", True, "GSEA", id="gsea-ref-absent-falls-back"),
    pytest.param(("GSEA_vs_ref",), "gsea", False, "GSEA", id="gsea-no-ref-even-if-only-ref-exists"),
    pytest.param((), "gsea", 1, "GSEA", id="plain-store-not-tested"),
    pytest.param(("GSA_vs_ref_up",), "go", "yes", "GSA_vs_ref_up", id="go-ref-truthy"),
    pytest.param(("GSA_vs_ref_up", "GSEA_vs_ref"), "gsa", 0, "GSA_up", id="gsa-no-ref"),
    pytest.param(("GSEA_vs_ref", "GSA_vs_ref_up"), "GSEA", True, "GSA_vs_ref_up", id="capitals-are-another-mode"),
    pytest.param(("GSA_vs_ref_up",), None, True, "GSA_vs_ref_up", id="any-other-mode"),
])
def test_select_gsa_item(keys, gsa_mode, use_ref, expected):
    assert pk._select_gsa_item(Uns(*keys), gsa_mode=gsa_mode, use_ref=use_ref) == expected


@pytest.mark.parametrize("kwargs, missing", [
    pytest.param({"use_ref": True}, "gsa_mode", id="no-mode"),
    pytest.param({"gsa_mode": "gsea"}, "use_ref", id="no-use-ref"),
])
def test_select_gsa_item_needs_both_keywords(kwargs, missing):
    with pytest.raises(TypeError, match=rf"_select_gsa_item\(\) needs keyword-only argument {missing}"):
        pk._select_gsa_item(Uns(), **kwargs)
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        pk._select_gsa_item(Uns(), "gsea", True)


def test_safe_get_nested():
    table = pd.DataFrame({"-log(p-val)": [2.0], "NES": [1.5]})
    entry = {"Tumor_vs_rest": table}
    assert pk._safe_get_nested(entry, None) is entry
    assert pk._safe_get_nested(entry, "Tumor_vs_rest") is table
    assert pk._safe_get_nested(entry, "Normal_vs_rest") is entry  # missing key: the whole entry
    assert pk._safe_get_nested(table, "Tumor_vs_rest") is table
    assert pk._safe_get_nested(table, "NES").equals(table["NES"])  # a column name picks the column
    assert pk._safe_get_nested(5, "x") == 5  # not subscriptable
    assert pk._safe_get_nested(entry, ["unhashable"]) is entry
    assert pk._safe_get_nested(obj=entry, comp_item=None) is entry


def test_filter_gsea_signature():
    assert str(inspect.signature(pk._filter_gsea)) == (
        "(gsea_df, N_max_to_show=30, pval_cutoff=0.05, nes_cutoff=0, sort_by='-log(p-val)', ascending=False)")


def gsea(nlp, nes=None, **extra) -> pd.DataFrame:
    columns = {"-log(p-val)": nlp}
    if nes is not None:
        columns["NES"] = nes
    columns.update(extra)
    return pd.DataFrame(columns, index=[f"SET{i}" for i in range(len(nlp))])


@pytest.mark.parametrize("table, kwargs, expected", [
    pytest.param(gsea([CUT, CUT - 1e-9, np.nan, 3.0]), {}, ["SET3", "SET0"],
                 id="p-cut-off-inclusive-missing-fails"),
    pytest.param(gsea([2.0, 2.0, 2.0, 2.0, 2.0], nes=[-1.2, 1.0, 0.9, np.nan, -0.99]), {"nes_cutoff": 1},
                 ["SET0", "SET1"], id="abs-nes-cut-off-inclusive"),
    pytest.param(gsea([2.0, 3.0], nes=[np.nan, 0.0]), {}, ["SET1"], id="missing-nes-fails-at-zero"),
    pytest.param(gsea([2.0, 5.0, 1.0, 4.0]), {"pval_cutoff": 0.05}, ["SET1", "SET3", "SET0"],
                 id="no-nes-p-value-alone"),
    pytest.param(gsea([2.0, 5.0, 3.0, 5.0], nes=[1.0, -2.0, 3.0, 2.5]), {"sort_by": ["-log(p-val)", "NES"]},
                 ["SET3", "SET1", "SET2", "SET0"], id="list-sorts-by-p-then-nes"),
    pytest.param(gsea([2.0, 5.0, 3.0], pval=[0.01, 1e-5, 1e-3]), {"sort_by": "pval", "ascending": True},
                 ["SET1", "SET2", "SET0"], id="ascending"),
    pytest.param(gsea([2.0, 5.0, 3.0], nes=[1.5, -3.0, 2.0]), {"sort_by": "NES"}, ["SET2", "SET0", "SET1"],
                 id="signed-nes-descending"),
    pytest.param(gsea([0.5, 1.0]), {}, [], id="nothing-passes"),
])
def test_filter_gsea_keeps_orders_and_cuts(table, kwargs, expected):
    before = table.copy()
    out = pk._filter_gsea(table, **kwargs)
    assert list(out.index) == expected
    assert list(out.columns) == list(table.columns)
    assert out is not table
    pd.testing.assert_frame_equal(table, before)
    if expected:
        pd.testing.assert_frame_equal(out, table.loc[expected])


@pytest.mark.parametrize("ascending, n_pass, n_max, expected_values", [
    pytest.param(False, 45, 30, list(range(44, 14, -1)), id="largest-30-of-45"),
    pytest.param(True, 45, 30, list(range(0, 30)), id="smallest-30-of-45"),
    pytest.param(False, 10, 30, list(range(9, -1, -1)), id="all-10-sorted"),
])
def test_filter_gsea_cut_to_n(ascending, n_pass, n_max, expected_values):
    rng = np.random.default_rng(3)
    order = rng.permutation(n_pass)
    table = gsea([2.0] * n_pass + [0.1] * 5, score=list(order) + [100] * 5)
    out = pk._filter_gsea(table, n_max, 0.05, 0, "score", ascending)
    assert list(out["score"]) == expected_values


@pytest.mark.parametrize("table, kwargs", [
    pytest.param(pd.DataFrame({"pval": [0.01]}), {}, id="no-log-p-column"),
    pytest.param(gsea([2.0]), {"sort_by": ["-log(p-val)", "NES"]}, id="no-nes-in-sort-list"),
    pytest.param(gsea([2.0]), {"sort_by": "FDR q-val"}, id="no-sort-column"),
])
def test_filter_gsea_missing_columns_raise_key_error(table, kwargs):
    with pytest.raises(KeyError):
        pk._filter_gsea(table, **kwargs)
