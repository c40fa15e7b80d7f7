"""Text tree view of data matrices, dicts, tables and other values."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import anndata as ad
import tulvek.datakit as dk
from support.subprocess_python import run_python

DEG_TABLE_COLUMNS = ["gene", "pval", "score", "logFC", "pval_adj", "nz_pct_test"]


def small_matrix(X):
    obs = pd.DataFrame({"sample": ["s1"] * 100, "condition": ["A"] * 100},
                       index=[f"c{i}" for i in range(100)])
    adata = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[f"g{i}" for i in range(50)]))
    adata.obsm["X_umap"] = np.zeros((100, 2), dtype=np.float32)
    adata.uns["usr_param"] = {"species": "human"}
    adata.uns["DEG"] = {"T cell": {"A_vs_B": pd.DataFrame(np.zeros((50, 6)), columns=DEG_TABLE_COLUMNS)}}
    adata.uns["log1p"] = {"base": None}
    return adata


MATRIX_TREE = """\
AnnData object with n_obs × n_vars = 100 × 50
├── X: array (shape=(100, 50), dtype=float32)
├── obs: DataFrame (100, 2), cols=['sample', 'condition'])
├── var: DataFrame (50, 0), cols=[])
├── obsm: (AxisArrays)
│    └── X_umap: array (shape=(100, 2), dtype=float32)
├── obsp: (PairwiseArrays)
│    └── (empty)
├── varm: (AxisArrays)
│    └── (empty)
├── varp: (PairwiseArrays)
│    └── (empty)
└── uns: (dict)
     ├── DEG      : (dict)
     │    └── T cell: (dict) Keys=[A_vs_B]
     └── log1p    : (dict)
          └── base: None
"""

GROUP_TREE = """\
Dictionary Structure (top-level):
├── T cell    : (dict)
│    └── A_vs_B: DataFrame (50, 6), cols=[gene, pval, score, ... ])
└── Macrophage: (dict)
     └── A_vs_B: DataFrame (50, 6), cols=[gene, pval, score, ... ])
"""


SAVED_TREE = """\
Dictionary Structure (top-level):
├── tulvek_tx: (dict)
│    └── NK/T cells?: (dict)
│         ├── query      : 'NK/T cells?'
│         ├── plot_params: (dict)
│         │    ├── T/NK: 1
│         │    └──     : 2
│         └── tables     : (dict)
│              └── t: DataFrame (1, 1), cols=['a/b'])
└── DEG      : (dict)
     └── a%2Fb: 1
"""


def test_saved_transactions_show_their_keys_as_given():
    # The store keeps keys escaped for the .h5ad writer ("NK/T" as "NK%2FT"); other
    # stored results are shown as they are.
    uns = {"tulvek_tx": {"NK%2FT cells?": {"query": "NK/T cells?", "plot_params": {"T%2FNK": 1, "%": 2},
                                           "tables": {"t": pd.DataFrame({"a%2Fb": [1]})}}},
           "DEG": {"a%2Fb": 1}}
    assert dk.show_tree(uns, max_depth=4) == SAVED_TREE
    adata = small_matrix(np.zeros((100, 50), dtype=np.float32))
    adata.uns["tulvek_tx"] = uns["tulvek_tx"]
    assert "     └── tulvek_tx: (dict)\n          └── NK/T cells?: (dict) Keys=[query, plot_params, tables]\n" \
        in dk.show_tree(adata)


class _NoDensify(sp.csr_matrix):
    def toarray(self, *args, **kwargs):
        raise AssertionError("X was densified")

    todense = toarray


@pytest.mark.parametrize("make_x", [
    pytest.param(lambda: np.zeros((100, 50), dtype=np.float32), id="dense"),
    pytest.param(lambda: sp.csr_matrix((100, 50), dtype=np.float32), id="sparse"),
    pytest.param(lambda: _NoDensify((100, 50), dtype=np.float32), id="sparse-never-densified"),
])
def test_tree_of_a_data_matrix(make_x):
    assert dk.show_tree(small_matrix(make_x())) == MATRIX_TREE


def test_tree_of_a_result_group():
    group = {name: {"A_vs_B": pd.DataFrame(np.zeros((50, 6)), columns=DEG_TABLE_COLUMNS)}
             for name in ("T cell", "Macrophage")}
    assert dk.show_tree(group) == GROUP_TREE


def test_processed_matrix_hides_the_default_keys(adata_any):
    text = dk.show_tree(adata_any)
    assert text.startswith("AnnData object with n_obs × n_vars = 300 × 150\n")
    for hidden in ("usr_param", "Pathways_DB", "cnv", "DEG_stat", "lut_sample_to_cond",
                   "analysis_parameters"):
        assert f" {hidden} " not in text and f" {hidden}:" not in text
    assert "     ├── DEG " in text and "(dict) Keys=[" in text
    assert all(line.endswith("\n") or not line for line in text.splitlines(keepends=True))


@pytest.mark.parametrize("obj, kwargs, expected", [
    pytest.param({}, {}, "Dictionary Structure (top-level):\n└── (empty)\n", id="empty-dict"),
    pytest.param({"log": 1, "cnv": {"a": 1}}, {}, "Dictionary Structure (top-level):\n", id="all-hidden"),
    pytest.param({"a": {"x": 1}, "log": 2}, {},
                 "Dictionary Structure (top-level):\n└── a  : (dict)\n     └── x: 1\n",
                 id="hidden-key-after-the-last-visible-one"),
    pytest.param({"b": 1, "Celltype_marker_DB": 2}, {},
                 "Dictionary Structure (top-level):\n└── b                 : 1\n",
                 id="hidden-key-sets-the-width"),
    pytest.param({"a": 1}, {"max_depth": 0}, "Dictionary Structure (top-level):\n", id="max-depth-0"),
    pytest.param({"a": {"x": 1, "y": 2, "z": 3, "w": 4}, "bb": {}, 3: "t"}, {"max_depth": 1},
                 "Dictionary Structure (top-level):\n├── a : (dict) Keys=[x, y, z, ... ]\n"
                 "├── bb: (dict) (empty dictionary at max depth)\n└── 3 : 't'\n", id="max-depth-1"),
    pytest.param({"a": {"b": {"c": {"d": 1}}}}, {},
                 "Dictionary Structure (top-level):\n└── a: (dict)\n     └── b: (dict)\n"
                 "          └── c: (dict) Keys=[d]\n", id="three-levels"),
    pytest.param({"a": {"b": 1}}, {"limited_keys": ["b"]},
                 "Dictionary Structure (top-level):\n└── a: (dict)\n", id="own-hidden-keys"),
    pytest.param(pd.DataFrame(columns=["a", "b", "c"]), {"n_to_show": 1},
                 "DataFrame Structure (top-level): shape=(0, 3), columns=['a', 'b', 'c']\n",
                 id="table-three-columns"),
    pytest.param(pd.DataFrame(np.zeros((10, 5)), columns=list("abcde")), {"n_to_show": 9},
                 "DataFrame Structure (top-level): shape=(10, 5), columns=['a', 'b', 'c', '...']\n",
                 id="table-five-columns"),
    pytest.param(5, {}, "Object Type: int\nValue Info: 5\n", id="number"),
    pytest.param([1, 2], {}, "Object Type: list\nValue Info: (list)\n", id="list"),
    pytest.param({"a": 1}, {"_parent_prefix": ">>", "ss": "before\n"},
                 "before\nDictionary Structure (top-level):\n>>└── a: 1\n", id="prefix-and-text-so-far"),
])
def test_tree_of_values(obj, kwargs, expected):
    assert dk.show_tree(obj, **kwargs) == expected


@pytest.mark.parametrize("obj", [
    pytest.param(pd.DataFrame({"a": [1]}), id="table"),
    pytest.param(5, id="number"),
    pytest.param(ad.AnnData(np.zeros((2, 2))), id="data-matrix"),
])
def test_below_the_top_only_dicts_add_lines(obj):
    assert dk.show_anndata_tree(obj, _current_depth=1, ss="kept\n") == "kept\n"


def test_nested_dict_below_the_top_is_walked():
    assert dk.show_anndata_tree({"k": 1}, 3, 3, [], 1, "  ") == "  └── k: 1\n"


@pytest.mark.parametrize("max_depth", [0, 1])
def test_data_matrix_at_shallow_depth(max_depth):
    lines = dk.show_tree(small_matrix(np.zeros((100, 50), dtype=np.float32)), max_depth).splitlines()
    assert len(lines) == 9
    assert lines[-1] == "└── uns: (dict) Keys=[usr_param, DEG, log1p]"
    assert lines[4] == "├── obsm: (AxisArrays)"


def test_data_matrix_at_depth_two_lists_entries_without_expanding():
    text = dk.show_tree(small_matrix(np.zeros((100, 50), dtype=np.float32)), 2)
    assert text.endswith("└── uns: (dict)\n     ├── DEG      : (dict) Keys=[T cell]\n"
                         "     └── log1p    : (dict) Keys=[base]\n")


def test_hidden_component_keeps_its_line_and_expansion():
    text = dk.show_tree(small_matrix(np.zeros((100, 50), dtype=np.float32)), limited_keys=("X", "uns"))
    assert "├── X: \n" in text
    # With the given collection usr_param is visible again.
    assert text.endswith("└── uns: \n"
                         "     ├── usr_param: (dict)\n"
                         "     │    └── species: 'human'\n"
                         "     ├── DEG      : (dict)\n"
                         "     │    └── T cell: (dict) Keys=[A_vs_B]\n"
                         "     └── log1p    : (dict)\n"
                         "          └── base: None\n")


@pytest.mark.parametrize("value, kwargs, expected", [
    pytest.param("x" * 79, {}, "'" + "x" * 79 + "'", id="text-79"),
    pytest.param("x" * 80, {}, "(str)", id="text-80"),
    pytest.param("a\nb", {}, "'a\nb'", id="line-break-not-escaped"),
    pytest.param(np.arange(4), {}, "[0 1 2 3]", id="array-4"),
    pytest.param(np.arange(5), {}, "array (shape=(5,), dtype=int64)", id="array-5"),
    pytest.param(np.float32(1.5), {}, "1.5", id="array-scalar"),
    pytest.param(sp.csr_matrix((3, 4)), {}, "array (shape=(3, 4), dtype=float64)", id="sparse"),
    pytest.param(pd.DataFrame(columns=["a", "b", "c"]), {}, "DataFrame (0, 3), cols=['a', 'b', 'c'])",
                 id="table-at-n-to-show"),
    pytest.param(pd.DataFrame(columns=["a", "b", "c", "d"]), {}, "DataFrame (0, 4), cols=[a, b, c, ... ])",
                 id="table-above-n-to-show"),
    pytest.param(pd.DataFrame(np.zeros((1, 5))), {"n_to_show": 2}, "DataFrame (1, 5), cols=[0, 1, ... ])",
                 id="table-number-labels"),
    pytest.param({"a": 1}, {}, "(dict)", id="dict-without-level"),
    pytest.param({"a": 1}, {"level_of_value": 2}, "(dict)", id="dict-above-max-depth"),
    pytest.param({}, {"level_of_value": 3}, "(dict) (empty dictionary at max depth)", id="dict-empty"),
    pytest.param({1: 1, 2: 2}, {"level_of_value": 4}, "(dict) Keys=[1, 2]", id="dict-few-keys"),
    pytest.param(dict.fromkeys("abcd"), {"level_of_value": 3}, "(dict) Keys=[a, b, c, ... ]",
                 id="dict-many-keys"),
    pytest.param(None, {}, "None", id="none"),
    pytest.param(True, {}, "True", id="bool"),
    pytest.param(0.05, {}, "0.05", id="float"),
    pytest.param((1,), {}, "(tuple)", id="tuple"),
    pytest.param(1, {"key_name": "log", "limited_keys": ["log"]}, "", id="hidden-key"),
    pytest.param(1, {"key_name": "", "limited_keys": None}, "1", id="falsy-key-not-tested"),
])
def test_value_summary(value, kwargs, expected):
    assert dk._get_value_info(value, **kwargs) == expected


@pytest.mark.parametrize("call, expected", [
    pytest.param(lambda: dk._display_dict_or_dataframe_recursive({"a": 1}, 0, "  ", limited_keys=[]),
                 "  └── a: 1\n", id="entries"),
    pytest.param(lambda: dk._display_dict_or_dataframe_recursive({}, 0, "", ss="s\n"),
                 "s\n└── (empty)\n", id="empty"),
    pytest.param(lambda: dk._display_dict_or_dataframe_recursive({"a": 1}, 3, "", ss="s"), "s",
                 id="at-max-depth"),
    pytest.param(lambda: dk._display_dict_or_dataframe_recursive([1], 0, "", ss="s"), "s",
                 id="not-a-mapping"),
])
def test_walker(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, error, match", [
    pytest.param(lambda: dk._display_dict_or_dataframe_recursive({}, 0, "", ss=5), TypeError,
                 r"Argument 'ss' has incorrect type \(expected str, got int\)", id="ss-type"),
    pytest.param(lambda: dk._display_dict_or_dataframe_recursive({"a": 1}, 0, ""), TypeError,
                 "NoneType", id="no-hidden-key-collection"),
    pytest.param(lambda: dk._get_value_info(1, key_name="a"), TypeError, "NoneType",
                 id="summary-without-collection"),
    pytest.param(lambda: dk.show_tree({"a": 1}, limited_keys=3), TypeError, "int",
                 id="number-as-collection"),
])
def test_tree_errors(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.slow
def test_tree_without_anndata_raises_name_error():
    result = run_python("""
        import sys
        sys.modules['anndata'] = None
        import tulvek.datakit as dk
        try:
            dk.show_tree({'a': 1})
        except NameError as error:
            print('NameError', error)
    """)
    assert result.stdout.splitlines()[-1] == "NameError name 'anndata' is not defined"
