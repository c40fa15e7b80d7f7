"""Narrowing one stored interaction table: cells, genes (whole names, complex
members), cut-offs, and the cut to the best-ranked gene pairs."""

from __future__ import annotations

import inspect

import numpy as np
import pandas as pd
import pytest

import tulvek.plotkit as pk

COLUMNS = ["cell_A", "cell_B", "gene_A", "gene_B", "gene_pair", "cell_pair", "pval", "mean", "note"]


def cci(rows) -> pd.DataFrame:
    """rows: (cell_A, cell_B, gene_A, gene_B, pval, mean); labels follow from them."""
    records = [{"cell_A": a, "cell_B": b, "gene_A": ga, "gene_B": gb, "gene_pair": f"{ga}_{gb}",
                "cell_pair": f"{a}|{b}", "pval": p, "mean": m, "note": f"r{i}"}
               for i, (a, b, ga, gb, p, m) in enumerate(rows)]
    return pd.DataFrame.from_records(records, index=[f"id{i}" for i in range(len(rows))], columns=COLUMNS)


def pair_table(pairs, pvals=None, means=None) -> pd.DataFrame:
    """One row per gene pair label in `pairs`, all between T and B."""
    n = len(pairs)
    pvals = pvals or [0.001 * (i + 1) for i in range(n)]
    means = means or [1.0] * n
    table = cci([("T", "B", g, "R", p, m) for g, p, m in zip(pairs, pvals, means)])
    table["gene_pair"] = pairs
    table["cell_pair"] = [f"T|B{i:02d}" for i in range(n)]
    return table


def ids(table) -> list[str] | None:
    return None if table is None else list(table.index)


BASE = cci([
    ("T", "B", "CD274", "PDCD1", 0.01, 1.0),      # id0
    ("T", "Mac", "CD274", "PDCD1", 0.01, 1.0),    # id1: receiver not requested
    ("Mac", "Mac", "SPP1", "CD44", 0.001, 2.0),   # id2
    ("B", "T", "CXCL13", "CXCR5", 0.05, 0.1),     # id3: both cut-offs met exactly
    ("B", "T", "MIF", "CD74+CXCR4", 0.2, 3.0),    # id4: p too large
    ("T", "T", "CCL5", "CCR5", 0.0, 0.09),        # id5: mean too small
    ("T", "T", "CCL5", "CCR5", np.nan, 5.0),      # id6: missing p-value
])


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param({}, ["id0", "id1", "id3", "id2"], id="defaults-cut-offs-then-pair-order"),
    pytest.param({"target_cells": ["T", "B"]}, ["id0", "id3"], id="both-partners-requested"),
    pytest.param({"target_cells": ("T", "B")}, ["id0", "id1", "id3", "id2"], id="tuple-ignored"),
    pytest.param({"target_cells": []}, ["id0", "id1", "id3", "id2"], id="empty-list-ignored"),
    pytest.param({"target_genes": ["CXCR4"]}, [], id="complex-member-then-p-cut"),
    pytest.param({"target_genes": ["CXCR4"], "pval_cutoff": 0.5}, ["id4"], id="complex-member"),
    pytest.param({"target_genes": ("CXCR4",)}, ["id0", "id1", "id3", "id2"], id="gene-tuple-ignored"),
    pytest.param({"target_genes": ["PDCD1", "SPP1"], "target_cells": ["T", "B", "Mac"]},
                 ["id0", "id1", "id2"], id="genes-are-alternatives"),
    pytest.param({"pval_cutoff": 0.0, "mean_cutoff": 0.0}, ["id5"], id="p-equal-to-zero-cut-off"),
    pytest.param({"mean_cutoff": 2.0, "pval_cutoff": 1.0}, ["id4", "id2"], id="mean-cut-off-inclusive"),
])
def test_filter_selection(kwargs, expected):
    before = BASE.copy()
    out = pk._filter_cci_df(BASE, **kwargs)
    assert ids(out) == (expected or None)
    pd.testing.assert_frame_equal(BASE, before)
    if out is not None:
        assert list(out.columns) == COLUMNS
        pd.testing.assert_frame_equal(out, BASE.loc[expected])


@pytest.mark.parametrize("kwargs, printed", [
    pytest.param({"target_cells": ["NK", "B"]}, "WARNING: no CCIs found for target cells: ['NK', 'B']\n",
                 id="cells"),
    pytest.param({"target_genes": ["CXCL8"]}, "WARNING: no CCIs found for target genes: ['CXCL8']\n",
                 id="genes"),
    pytest.param({"target_cells": ["T"], "target_genes": ["SPP1"]},
                 "WARNING: no CCIs found for target genes: ['SPP1']\n", id="genes-after-cells"),
    pytest.param({"pval_cutoff": 1e-9}, "", id="cut-offs-are-silent"),
])
def test_an_empty_result_is_none(kwargs, printed, capsys):
    assert pk._filter_cci_df(BASE, n_gene_pairs=5, **kwargs) is None
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("kwargs, printed", [
    pytest.param({}, "", id="no-target"),
    pytest.param({"target_genes": ["SPP1"]}, "WARNING: no CCIs found for target genes: ['SPP1']\n",
                 id="genes-only"),
    pytest.param({"target_cells": ["T"]}, "WARNING: no CCIs found for target cells: ['T']\n", id="cells"),
])
def test_a_table_without_rows_warns_only_of_the_filters_asked_for(kwargs, printed, capsys):
    assert pk._filter_cci_df(BASE.iloc[:0], **kwargs) is None
    assert capsys.readouterr().out == printed


def test_gene_names_match_whole_and_literally():
    table = cci([
        ("T", "B", "CXCL8", "CXCR1", 0.01, 1.0),        # id0
        ("T", "B", "CXCL8A", "PRCXCL8", 0.01, 1.0),     # id1: partial names only
        ("T", "B", "ITGA4+ITGB1", "VCAM1", 0.01, 1.0),  # id2
        ("T", "B", "ITGB1BP1", "X", 0.01, 1.0),         # id3
        ("T", "B", "HLAxE", "A1B", 0.01, 1.0),          # id4: regex meta characters must not match
        ("T", "B", "HLA-E", "A.B", 0.01, 1.0),          # id5
        ("T", "B", None, 7, 0.01, 1.0),                 # id6: no text
    ])
    subset = pk.get_subset_from_cci_result_df
    assert ids(subset(table, ["CXCL8"])) == ["id0"]
    assert ids(subset(table, ["ITGB1"])) == ["id2"]
    assert ids(subset(table, ["HLA-E"])) == ["id5"]
    assert ids(subset(table, ["A.B", "ITGA4"])) == ["id2", "id5"]
    assert ids(subset(table, ["7"])) == []
    assert ids(subset(table, ["cxcl8"])) == []  # case-sensitive
    # another pair of columns
    assert ids(subset(table, ["T"], colA="cell_A", colB="cell_B")) == ids(table)
    assert ids(subset(table, ["T"])) == []
    out = subset(table, ["CXCL8"])
    out.loc["id0", "gene_A"] = "changed"
    assert table.loc["id0", "gene_A"] == "CXCL8"


def test_an_empty_gene_list_matches_only_edge_plus_signs():
    table = cci([("T", "B", "", "X", 0.01, 1.0), ("T", "B", "+A", "X", 0.01, 1.0), ("T", "B", "A++B", "X", 0.01, 1.0),
                 ("T", "B", "A+", "X", 0.01, 1.0), ("T", "B", "A+B", "X", 0.01, 1.0)])
    assert ids(pk.get_subset_from_cci_result_df(table, [])) == ["id0", "id1", "id2", "id3"]


def test_gene_filter_failures():
    with pytest.raises(TypeError):
        pk.get_subset_from_cci_result_df(BASE, [5])
    with pytest.raises(TypeError):
        pk._filter_cci_df(BASE, target_genes=["PDCD1", b"SPP1"])
    with pytest.raises(KeyError):
        pk.get_subset_from_cci_result_df(BASE, ["PDCD1"], colA="ligand")


@pytest.mark.parametrize("column", ["cell_A", "cell_B", "gene_pair", "cell_pair", "pval", "mean", "gene_B"])
def test_a_missing_column_raises_key_error(column):
    kwargs = {"target_cells": ["T", "B"], "target_genes": ["PDCD1"], "n_gene_pairs": 0}
    with pytest.raises(KeyError):
        pk._filter_cci_df(BASE.drop(columns=column), **kwargs)


# ----------------------------------------------------------------- top gene pairs

@pytest.mark.parametrize("pairs, n, kept", [
    pytest.param(["A", "A", "B", "A", "C"], 2, 4, id="n2-stops-at-the-third-pair"),
    pytest.param(["A", "B", "C", "D"], 1, 2, id="n1-stop-at-two-not-stepped-back"),
    pytest.param(["A", "B", "C"], 0, 1, id="n0-best-row-alone"),
    pytest.param(["A", "B", "A", "B", "A"], 2, 5, id="few-pairs-every-row"),
    pytest.param(["A", "B", "C", "C", "D", "E"], 3, 4, id="n3-stops-at-fifth"),
    pytest.param(["A", "B", "C", "D"], True, 2, id="true-counts-as-one"),
    pytest.param(["A", "B", "C", "D"], np.int64(2), 2, id="numpy-integer"),
])
def test_the_cut_keeps_the_best_ranked_gene_pairs(pairs, n, kept):
    table = pair_table(pairs)  # ranked as given: p-values increase down the list
    shuffled = table.sample(frac=1.0, random_state=4)
    out = pk._filter_cci_df(shuffled, n_gene_pairs=n)
    assert list(out.index) == list(table.index[:kept])
    assert "neg_mean" not in out.columns


@pytest.mark.parametrize("n", [None, 80.0, "3", 2.0])
def test_no_cut_without_an_integer(n):
    table = pair_table(["C", "A", "B", "A"])
    out = pk._filter_cci_df(table, n_gene_pairs=n)
    # first ordering: gene pair, then cell pair
    assert list(out["gene_pair"]) == ["A", "A", "B", "C"]
    assert list(out["cell_pair"]) == ["T|B01", "T|B03", "T|B02", "T|B00"]


def test_at_most_n_rows_are_not_cut_and_keep_the_first_ordering():
    table = pair_table(["B", "A", "C"], pvals=[0.001, 0.04, 0.002])
    assert list(pk._filter_cci_df(table, n_gene_pairs=3)["gene_pair"]) == ["A", "B", "C"]


def test_ranking_ties():
    # equal p-values: larger mean first; equal p and mean: the gene-pair, cell-pair order
    table = pair_table(["D", "C", "B", "A", "E"], pvals=[0.01, 0.01, 0.01, 0.01, 0.001],
                       means=[2.0, 1.0, 1.0, 1.0, 0.5])
    table.loc["id2", "cell_pair"] = "T|A"  # B's cell pair sorts before the others
    out = pk._filter_cci_df(table, n_gene_pairs=10)
    assert list(out["gene_pair"]) == ["A", "B", "C", "D", "E"]  # fewer rows than N: first ordering
    out = pk._filter_cci_df(table, n_gene_pairs=4)
    assert list(out["gene_pair"]) == ["E", "D", "A", "B"]
    out = pk._filter_cci_df(pd.concat([table, table.rename(index=lambda i: i + "x")]), n_gene_pairs=4)
    assert list(out.index) == ["id4", "id4x", "id0", "id0x", "id3", "id3x", "id2", "id2x"]


def test_a_working_column_name_in_the_input_survives():
    table = pair_table(["A", "B", "C"])
    table["neg_mean"] = ["kept", "as", "is"]
    out = pk._filter_cci_df(table, n_gene_pairs=1)
    assert list(out["neg_mean"]) == ["kept", "as"]
    assert list(out.columns) == list(table.columns)


def test_signatures_and_defaults():
    assert str(inspect.signature(pk._filter_cci_df)) == (
        "(cci_df, n_gene_pairs=None, target_cells=None, target_genes=None, pval_cutoff=0.05, mean_cutoff=0.1)")
    assert pk._filter_cci_df.__defaults__ == (None, None, None, 0.05, 0.1)
    assert pk.get_subset_from_cci_result_df.__defaults__ == ("gene_A", "gene_B")
    table = cci([("T", "B", "A", "B", 0.05, 0.1), ("T", "B", "A", "C", 0.05, 0.099)])
    assert ids(pk._filter_cci_df(table)) == ["id0"]
