"""Public names of tulvek.datakit: order, signatures, shared defaults and aliases."""

from __future__ import annotations

import inspect

import pandas as pd
import pytest

import tulvek.datakit as dk

SIGNATURES = [
    ("get_sample_to_group_dict", "(samples, conditions)"),
    ("get_sample_to_group_map", "(samples, conditions)"),
    ("get_population", "(pids, cts, sort_by=[])"),
    ("get_gene_expression", "(adata, items_to_plot=[], group_col='sample')"),
    ("cci_get_means", "(cci_df_dct, cci_idx_lst=None, cells=[], genes=[], pval_cutoff=0.05)"),
    ("get_cci_means", "(cci_df_dct, cci_idx_lst=None, cells=[], genes=[], pval_cutoff=0.05)"),
    ("cci_get_diff_interactions", "(df_cci_sample, sample_group_map, ref_group=None, pval_cutoff=0.05)"),
    ("test_group_diff", "(df_sample_by_items, sample_group_map, ref_group=None, pval_cutoff=0.05)"),
    ("cci_remove_common", "(df_dct)"),
    ("cci_get_ni_mat", "(df_dct, remove_common=True)"),
    ("get_cci_ni_mat", "(df_dct, remove_common=True)"),
    ("cpdb_get_gp_n_cp", "(idx)"),
    ("cci_get_df_to_plot", "(df_dct, pval_cutoff=0.01, mean_cutoff=1, target_cells=None)"),
    ("get_markers_from_deg",
     "(df_dct, ref_col='score', N_mkrs=30, nz_pct_test_min=0.5, nz_pct_ref_max=0.1, rem_common=True)"),
    ("filter_gsa_result", "(dct, neg_log_p_cutoff)"),
    ("get_abbreviations", "()"),
    ("get_abbreviations_uni", "()"),
    ("split_text", "(s, N_max=20)"),
    ("evaluate_performance", "(y, y_pred, labels=['Tumor', 'Normal'])"),
    ("compute_sample_div_index",
     "(adata, sample_col='sample', cluster_col='cnv_cluster', tumor_dec='ploidy_dec', "
     "ref_ind_col='cnv_ref_ind', sdi_col='sample_diversity_index', tumor_name='Aneuploid')"),
    ("get_axes", "(axes, nr, nc, j)"),
    ("_get_value_info",
     "(value, key_name=None, is_top_level_anndata_component=False, level_of_value=None, "
     "max_depth=3, n_to_show=3, limited_keys=None)"),
    ("_display_dict_or_dataframe_recursive",
     "(current_obj, current_depth, parent_prefix, max_depth=3, n_to_show=3, limited_keys=None, "
     "ss: 'str' = None)"),
    ("show_anndata_tree",
     "(obj, max_depth=3, n_to_show=3, limited_keys=None, _current_depth=0, _parent_prefix='', ss=None)"),
]


def test_functions_are_defined_in_documented_order():
    names = [name for name, _ in SIGNATURES]
    defined = [name for name in vars(dk) if name in names]
    assert defined == names
    assert dk.show_tree is dk.show_anndata_tree
    assert list(vars(dk))[-1] == "show_tree"


@pytest.mark.parametrize("name, signature", [pytest.param(n, s, id=n) for n, s in SIGNATURES])
def test_signature(name, signature):
    parameters = inspect.signature(getattr(dk, name)).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert str(inspect.signature(getattr(dk, name))) == signature


@pytest.mark.parametrize("name", ["get_population", "get_gene_expression", "filter_gsa_result",
                                  "split_text", "get_axes", "get_abbreviations",
                                  "get_abbreviations_uni"])
def test_docstring_is_the_signature_line(name):
    function = getattr(dk, name)
    assert function.__doc__ == name + str(inspect.signature(function))


def test_shared_defaults_survive_calls(adata):
    before = {name: [list(d) if isinstance(d, list) else d for d in getattr(dk, name).__defaults__]
              for name in ("get_population", "get_gene_expression", "cci_get_means",
                           "evaluate_performance")}
    identities = {name: [id(d) for d in getattr(dk, name).__defaults__] for name in before}
    dk.get_population(["a", "b"], ["x", "x"])
    dk.get_gene_expression(adata)
    dk.cci_get_means(adata.uns["CCI_sample"])
    dk.evaluate_performance(pd.Series(["Tumor", "Normal"]), pd.Series(["Tumor", "Normal"]))
    after = {name: [list(d) if isinstance(d, list) else d for d in getattr(dk, name).__defaults__]
             for name in before}
    assert after == before
    assert {name: [id(d) for d in getattr(dk, name).__defaults__] for name in before} == identities


@pytest.mark.parametrize("alias, target, args, forwarded", [
    pytest.param("get_cci_means", "cci_get_means", ("D",), ("D", None, [], [], 0.05), id="cci-means"),
    pytest.param("get_cci_means", "cci_get_means", ("D", ["i"], ["c"], ["g"], 0.2),
                 ("D", ["i"], ["c"], ["g"], 0.2), id="cci-means-all-args"),
    pytest.param("test_group_diff", "cci_get_diff_interactions", ("T", "M"), ("T", "M", None, 0.05),
                 id="group-diff"),
    pytest.param("get_cci_ni_mat", "cci_get_ni_mat", ("D",), ("D", True), id="ni-mat"),
    pytest.param("get_sample_to_group_map", "get_sample_to_group_dict", ("S", "C"), ("S", "C"),
                 id="sample-map"),
])
def test_alias_forwards_positionally_to_the_current_target(monkeypatch, alias, target, args, forwarded):
    calls = []

    def recorder(*a, **kw):
        calls.append((a, kw))
        return "result"

    monkeypatch.setattr(dk, target, recorder)
    assert getattr(dk, alias)(*args) == "result"
    assert calls == [(forwarded, {})]


def test_alias_keywords_and_defaults_match_the_target():
    table = pd.DataFrame({"i1": [1.0, 1.1, 5.0, 5.2], "i2": [1.0, 2.0, 1.5, 1.2]},
                         index=["s1", "s2", "s3", "s4"])
    groups = {"s1": "A", "s2": "A", "s3": "B", "s4": "B"}
    pd.testing.assert_frame_equal(dk.test_group_diff(df_sample_by_items=table, sample_group_map=groups),
                                  dk.cci_get_diff_interactions(table, groups, None, 0.05))


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda: dk.cpdb_get_gp_n_cp(), "cpdb_get_gp_n_cp() takes exactly 1 positional argument (0 given)",
                 id="missing"),
    pytest.param(lambda: dk.split_text("a", 3, 4), "split_text() takes at most 2 positional arguments (3 given)",
                 id="surplus"),
    pytest.param(lambda: dk.get_axes([], 1, 1, j=0, k=1), "get_axes() got an unexpected keyword",
                 id="unknown-keyword"),
    pytest.param(lambda: dk.get_abbreviations(1), "get_abbreviations() takes exactly 0 positional arguments (1 given)",
                 id="no-args-taken"),
    pytest.param(lambda: dk.get_abbreviations_uni(level="x"),
                 "get_abbreviations_uni() got an unexpected keyword", id="no-keywords-taken"),
])
def test_argument_errors_name_the_function(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()
