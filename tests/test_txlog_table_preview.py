"""Preview of the first result table of a stored tool result."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from support.tx_records import deg_table
from tulvek.txlog import summarize_table_from_plot_res as summarize

KEYS = ["which_df", "shape", "columns_shown", "head", "note"]


def frame(n_rows, n_cols, labels=None):
    labels = labels if labels is not None else [f"c{i}" for i in range(n_cols)]
    return pd.DataFrame(np.arange(n_rows * n_cols).reshape(n_rows, n_cols), columns=labels)


def preview(*args, **kwargs):
    result = summarize(*args, **kwargs)
    assert list(result) == KEYS
    return result


@pytest.mark.parametrize("plot_res", [
    pytest.param({}, id="empty"),
    pytest.param({"df_res": None, "df_matrix": None, "df_raw": None, "img_base64": "x"}, id="all-none"),
])
def test_no_table(plot_res):
    assert preview(plot_res) == {"which_df": None, "shape": None, "columns_shown": [], "head": None,
                                 "note": "No table found in plot_res."}


def test_first_present_table_is_cut_to_the_limits():
    table = frame(50, 30)
    result = preview({"df_res": None, "df_matrix": table, "df_raw": frame(2, 2)})
    assert result["which_df"] == "df_matrix" and result["shape"] == (50, 30)
    assert result["columns_shown"] == [f"c{i}" for i in range(12)]
    pd.testing.assert_frame_equal(result["head"], table.iloc[:20, :12])
    assert result["note"] == "Columns truncated to max_cols=12. Rows truncated to max_rows=20."


def test_small_table_is_shown_whole_and_not_changed():
    table = frame(5, 3)
    plot_res = {"df_res": table}
    result = preview(plot_res)
    assert result["shape"] == (5, 3) and result["columns_shown"] == ["c0", "c1", "c2"]
    pd.testing.assert_frame_equal(result["head"], table)
    assert result["head"] is not table and plot_res == {"df_res": table}
    assert result["note"] == "No truncation applied."


def test_keywords_put_matching_columns_first():
    table = deg_table(10)
    result = preview({"df_res": table}, col_priority_keywords=["PVAL", "fc", None, ""])
    assert result["columns_shown"] == ["pval_adj", "log2_FC", "gene", "mean_ref"]
    assert list(result["head"].columns) == ["pval_adj", "log2_FC", "gene", "mean_ref"]
    assert result["note"] == "Columns prioritized by keywords: 2 matched."
    assert list(table.columns) == ["gene", "pval_adj", "log2_FC", "mean_ref"]


@pytest.mark.parametrize("kwargs, columns, note", [
    pytest.param({"col_priority_keywords": ["xyz"]}, ["gene", "pval_adj", "log2_FC", "mean_ref"],
                 "No truncation applied.", id="no-hit-keeps-order"),
    pytest.param({"col_priority_keywords": []}, ["gene", "pval_adj", "log2_FC", "mean_ref"],
                 "No truncation applied.", id="empty-keywords"),
    pytest.param({"col_priority_keywords": "m"}, ["mean_ref", "gene", "pval_adj", "log2_FC"],
                 "Columns prioritized by keywords: 1 matched.", id="text-is-split-into-letters"),
    pytest.param({"col_priority_keywords": ["mean"], "max_cols": 2, "max_rows": 3}, ["mean_ref", "gene"],
                 "Columns prioritized by keywords: 1 matched. Columns truncated to max_cols=2. "
                 "Rows truncated to max_rows=3.", id="all-notes"),
    pytest.param({"max_cols": 0}, [], "Columns truncated to max_cols=0.", id="max-cols-zero"),
    pytest.param({"max_cols": -1}, ["gene", "pval_adj", "log2_FC"], "Columns truncated to max_cols=-1.",
                 id="negative-max-cols"),
    pytest.param({"max_cols": 4.7, "max_rows": 10.2}, ["gene", "pval_adj", "log2_FC", "mean_ref"],
                 "No truncation applied.", id="exact-limits-after-truncation"),
])
def test_columns_and_notes(kwargs, columns, note):
    result = preview({"df_res": deg_table(10)}, **kwargs)
    assert result["columns_shown"] == columns and result["note"] == note


def test_head_rows_follow_slice_rules():
    result = preview({"df_res": frame(10, 2)}, max_rows=-3)
    assert len(result["head"]) == 7
    assert result["note"] == "Rows truncated to max_rows=-3."


def test_non_text_labels_and_keywords():
    table = frame(3, 3, labels=[10, 2, "x20"])
    result = preview({"df_res": table}, col_priority_keywords=[2])
    assert result["columns_shown"] == ["2", "x20", "10"]
    assert list(result["head"].columns) == [2, "x20", 10]


def test_other_entries_and_preference():
    raw, res = frame(2, 1), frame(3, 1)
    assert preview({"df_raw": raw, "df_res": res}, prefer=("df_raw", "df_res"))["which_df"] == "df_raw"
    assert preview({"df_raw": raw, "df_res": res})["which_df"] == "df_res"
    assert preview({"mine": raw}, prefer=["mine"])["shape"] == (2, 1)


@pytest.mark.parametrize("value, key", [
    pytest.param("not a table", "df_res", id="text"),
    pytest.param([1, 2], "df_res", id="list"),
    pytest.param(type("Flat", (), {"shape": (3,), "columns": ["a"]})(), "df_res", id="shape-of-one"),
    pytest.param(type("NoCols", (), {"shape": (3, 1)})(), "df_res", id="no-columns"),
])
def test_entry_that_is_not_table_like(value, key):
    assert preview({key: value}) == {
        "which_df": key, "shape": None, "columns_shown": [], "head": None,
        "note": f"{key} is not a DataFrame-like object."}


def test_table_like_without_indexers_has_no_head():
    class Bare:
        shape = (30, 2)
        columns = ["a", "b"]

    assert preview({"df_res": Bare()}) == {
        "which_df": "df_res", "shape": (30, 2), "columns_shown": ["a", "b"], "head": None,
        "note": "Rows truncated to max_rows=20."}


def test_head_falls_back_to_rows_first():
    class RowsFirst:
        """Selecting by label works only on the cropped rows."""
        shape = (4, 2)
        columns = ["a", "b"]

        def __init__(self, cropped=False):
            self.cropped = cropped
            outer = self

            class Loc:
                def __getitem__(self, key):
                    if not outer.cropped:
                        raise KeyError("rows first")
                    return ("selected", key[1])

            class ILoc:
                def __getitem__(self, key):
                    return RowsFirst(cropped=True)

            self.loc, self.iloc = Loc(), ILoc()

    assert preview({"df_res": RowsFirst()})["head"] == ("selected", ["a", "b"])


@pytest.mark.parametrize("args, kwargs, error, message", [
    pytest.param((None,), {}, TypeError, r"'plot_res' has incorrect type \(expected dict, got NoneType",
                 id="plot_res-none"),
    pytest.param(({},), {"max_rows": "5"}, TypeError, r"'max_rows' has incorrect type \(expected int",
                 id="rows-text"),
    pytest.param((None,), {"max_cols": None}, TypeError, r"'max_cols' has incorrect type",
                 id="limits-checked-before-plot_res"),
    pytest.param(({"df_res": 1},), {"prefer": [["df_res"]]}, TypeError, "unhashable", id="unhashable-key"),
    pytest.param(({"df_res": frame(2, 2)},), {"col_priority_keywords": pd.Series([1, 2])}, ValueError,
                 "ambiguous", id="keywords-without-truth-value"),
])
def test_failures(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        summarize(*args, **kwargs)


def test_interrupts_are_not_swallowed():
    class Stuck:
        @property
        def shape(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        summarize({"df_res": Stuck()})
