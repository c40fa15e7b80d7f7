"""The significance box engine: which features are tested and drawn, the result and
error forms, and the renderer call."""

from __future__ import annotations

import base64
import inspect

import pandas as pd
import pytest

import tulvek.plotkit as pk
from tulvek.deg import simple_DEG
from support.images import decode_png

ENGINE = pk.plot_box_with_signif_from_df


def signal_table(group_col: str = "Group") -> pd.DataFrame:
    """Eight samples in groups A and B. CXCL9 and CXCL10 go up in B, IL7R down;
    `flat` has the same values in both groups; `tiny` differs with a tiny p-value
    but a fold change below 0.1."""
    return pd.DataFrame({
        "CXCL9": [1.0, 1.1, 0.9, 1.0, 3.0, 3.2, 2.9, 3.1],
        group_col: ["A"] * 4 + ["B"] * 4,
        "CXCL10": [2.0, 2.2, 1.9, 2.1, 4.0, 4.1, 3.8, 4.2],
        "IL7R": [4.0, 4.2, 3.9, 4.1, 1.0, 1.2, 0.9, 1.1],
        "flat": [1.0, 2.0, 3.0, 4.0, 1.0, 2.0, 3.0, 4.0],
        "tiny": [1.0, 1.001, 0.999, 1.0, 1.05, 1.051, 1.049, 1.05],
    }, index=[f"s{i}" for i in range(1, 9)])


SIGNIFICANT = {"CXCL9", "CXCL10", "IL7R"}
# Why `flat` is never drawn: the same values in both groups.
FLAT = "not significant (pval_adj 1 > cutoff 0.1)"


@pytest.fixture
def pct_box_calls(monkeypatch):
    """Records each call of pl's box renderer (looked up in the tool module at call
    time) and lets it draw."""
    calls = []
    real = pk.plot_pct_box

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(pk, "plot_pct_box", recorder)
    return calls


def test_signature():
    assert str(inspect.signature(ENGINE)) == (
        "(df: 'pd.DataFrame', *, group_col: 'str' = 'Group', test_cfg: 'Optional[SignifTestConfig]' = None, "
        "select_cfg: 'Optional[FeatureSelectConfig]' = None, style: 'Optional[BoxPlotStyle]' = None, "
        "ylabel: 'str' = 'Value', rename_dict: 'Optional[dict]' = None, rename_key: 'str' = 'celltype_minor', "
        "show: 'bool' = True, pval_col: 'str' = 'pval_adj') -> 'Dict[str, Any]'")
    assert ENGINE.__doc__.startswith("Test every feature")


def test_result_tables_figure_and_renderer_call(pct_box_calls):
    df = signal_table()
    before = df.copy()
    style = pk.BoxPlotStyle(ncols=2, figsize=(3.0, 2.5), dpi=90, annot_fmt="star", wspace=0.4, hspace=0.5,
                            group_order=["B", "A"], title="Chemokines")
    result = ENGINE(df, style=style, ylabel="Detection", show=False)

    assert list(result) == ["table_summaries", "sample_means", "features_plotted", "warnings", "img_base64",
                            "images"]
    assert result["images"] is result["img_base64"]
    decode_png(result["img_base64"])
    assert result["warnings"] == []
    assert list(result["table_summaries"]) == ["A_vs_others", "B_vs_others"]
    for table in result["table_summaries"].values():
        assert set(table.index) == SIGNIFICANT
        assert list(table.columns) == ["log2_FC", "mean_ref", "mean_test", "pval", "pval_adj"]
    # sample_means: the group column, then every candidate, in the summary's row order
    means = result["sample_means"]
    assert means.columns[0] == "Group" and set(means.columns[1:]) == SIGNIFICANT
    assert means["Group"].tolist() == df["Group"].tolist()
    pd.testing.assert_frame_equal(means.drop(columns="Group"), df[list(means.columns[1:])])
    assert result["features_plotted"] == list(means.columns[1:])
    pd.testing.assert_frame_equal(df, before)

    (args, kwargs), = pct_box_calls
    pd.testing.assert_frame_equal(args[0], df[result["features_plotted"]])
    assert args[1].tolist() == df["Group"].tolist()
    assert list(kwargs) == ["ylabel", "ncols", "figsize", "dpi", "group_order", "rename_cells", "title",
                            "title_y_pos", "title_fs", "label_fs", "tick_fs", "xtick_rot", "xtick_ha",
                            "annot_ref", "annot_fmt", "annot_fs", "ws_hs", "stripplot", "stripplot_ms", "cmap",
                            "show"]
    assert kwargs["ylabel"] == "Detection" and kwargs["ncols"] == 2 and kwargs["dpi"] == 90
    assert kwargs["ws_hs"] == (0.4, 0.5) and kwargs["annot_fmt"] == "star" and kwargs["group_order"] == ["B", "A"]
    assert kwargs["title_fs"] == 12 and kwargs["stripplot_ms"] == 5 and kwargs["show"] is False
    assert kwargs["rename_cells"] == pk.get_abbreviations_uni()


def test_candidates_are_those_significant_in_some_comparison():
    # Against a reference only the B comparison exists; p-values on the raw column.
    result = ENGINE(signal_table(), test_cfg=pk.SignifTestConfig(ref_group="A"), pval_col="pval", show=False)
    assert list(result["table_summaries"]) == ["B_vs_others"]
    assert set(result["sample_means"].columns[1:]) == SIGNIFICANT


def test_significance_bounds_are_inclusive_and_fold_change_cut_off_is_fixed():
    df = signal_table()
    _, every = simple_DEG(df.drop(columns="Group").T, df["Group"], logFC_cutoff=0.1, verbose=False)
    p_il7r = float(every["A_vs_others"].loc["IL7R", "pval"])
    at_bound = ENGINE(df, test_cfg=pk.SignifTestConfig(pval_cutoff=p_il7r), pval_col="pval",
                      select_cfg=pk.FeatureSelectConfig(items_to_plot=["IL7R"]), show=False)
    assert at_bound["features_plotted"] == ["IL7R"]
    below = ENGINE(df, test_cfg=pk.SignifTestConfig(pval_cutoff=p_il7r * (1 - 1e-9)), pval_col="pval",
                   select_cfg=pk.FeatureSelectConfig(items_to_plot=["IL7R"]), show=False)
    assert below["error_message"] == "No items showed significant differences"
    # `tiny` has a tiny p-value but |log2 FC| < 0.1: never a candidate, whatever the
    # configuration's own fold-change cut-off says.
    loose = ENGINE(df, test_cfg=pk.SignifTestConfig(pval_cutoff=1.0, log2_FC_cutoff=0.0),
                   select_cfg=pk.FeatureSelectConfig(max_n_items_to_plot=1), show=False)
    assert "tiny" not in loose["sample_means"].columns
    assert "flat" not in loose["sample_means"].columns


# `plotted` gives the expected selection from the candidates (in summary-row order).
@pytest.mark.parametrize("select, plotted, warnings", [
    pytest.param(dict(items_to_plot=["IL7R", "flat", "CXCL9", "IL7R"]), lambda c: ["IL7R", "CXCL9"],
                 [f"item 'flat' not found in test results: {FLAT}."], id="items-in-their-order-each-once"),
    pytest.param(dict(items_to_plot=["CXCL9"], target_keywords=["IL7R"]), lambda c: ["CXCL9"], [],
                 id="items-before-keywords"),
    pytest.param(dict(target_keywords=["CXCL"], keyword_match="contains"),
                 lambda c: [x for x in c if "CXCL" in x], [], id="contains"),
    pytest.param(dict(target_keywords=["IL7R", "CXCL9", "flat"], keyword_match="exact"),
                 lambda c: [x for x in c if x in {"IL7R", "CXCL9"}], [f"'flat' not drawn: {FLAT}."],
                 id="exact-in-candidate-order"),
    pytest.param(dict(target_keywords=["cxcl9"], keyword_match="exact", max_n_items_to_plot=2),
                 lambda c: c[:2], ["'cxcl9' not drawn: not in the data."], id="exact-is-case-sensitive-then-top-n"),
    pytest.param(dict(target_keywords=["NOPE"], keyword_match="contains", max_n_items_to_plot=8),
                 lambda c: c, ["'NOPE' not drawn: not in the data."], id="no-keyword-match-is-said-then-falls-back"),
    pytest.param(dict(max_n_items_to_plot=1), lambda c: c[:1], [], id="top-n"),
])
def test_selection_precedence(select, plotted, warnings):
    result = ENGINE(signal_table(), select_cfg=pk.FeatureSelectConfig(**select), show=False)
    candidates = list(result["sample_means"].columns[1:])
    assert set(candidates) == SIGNIFICANT
    assert result["features_plotted"] == plotted(candidates)
    assert result["warnings"] == warnings


def test_items_that_are_all_not_significant_give_the_error_without_fallback():
    df = signal_table()
    result = ENGINE(df, select_cfg=pk.FeatureSelectConfig(items_to_plot=["flat", "tiny"]), show=False)
    assert list(result) == ["error", "error_message", "df_res", "groups", "warnings"]
    assert result["error"] is True and result["error_message"] == "No items showed significant differences"
    flat, tiny, failure = result["warnings"]
    assert flat == f"item 'flat' not found in test results: {FLAT}."
    assert tiny.startswith("item 'tiny' not found in test results: not significant (|log2 fold change| ")
    assert failure == "No items showed significant differences"
    assert set(result["df_res"].index) == SIGNIFICANT
    assert result["groups"].tolist() == df["Group"].tolist()


def test_one_group_only_gives_the_error_with_an_empty_summary():
    df = signal_table().assign(Group="A")
    result = ENGINE(df, show=False)
    assert result["error_message"] == "No items showed significant differences"
    assert result["df_res"].shape == (0, 0)
    assert result["warnings"] == ["No items showed significant differences"]


def test_another_group_column_name_heads_sample_means():
    result = ENGINE(signal_table("condition"), group_col="condition",
                    select_cfg=pk.FeatureSelectConfig(max_n_items_to_plot=1), show=False)
    assert result["sample_means"].columns[0] == "condition"


@pytest.mark.parametrize("df, kwargs, error, message", [
    pytest.param(None, {}, ValueError, "df is empty.", id="none"),
    pytest.param(signal_table().iloc[:0], {}, ValueError, "df is empty.", id="no-rows"),
    pytest.param(signal_table(), {"test_cfg": pk.SignifTestConfig(ref_group="Z")}, ValueError,
                 "ref_condition 'Z' must be in ['A', 'B']", id="unknown-reference"),
    pytest.param(signal_table().assign(CXCL9="high"), {}, ValueError, "could not convert", id="text-values"),
    pytest.param(signal_table(), {"group_col": None}, TypeError,
                 "Argument 'group_col' has incorrect type (expected str, got NoneType)", id="group-col-none"),
    pytest.param(signal_table(), {"ylabel": 3}, TypeError,
                 "Argument 'ylabel' has incorrect type (expected str, got int)", id="ylabel-int"),
    pytest.param(signal_table(), {"rename_dict": [("a", "b")]}, TypeError,
                 "Argument 'rename_dict' has incorrect type (expected dict, got list)", id="rename-list"),
    pytest.param(signal_table(), {"pval_col": None}, TypeError,
                 "Argument 'pval_col' has incorrect type (expected str, got NoneType)", id="pval-col-none"),
])
def test_raised_errors(df, kwargs, error, message):
    with pytest.raises(error) as caught:
        ENGINE(df, show=False, **kwargs)
    assert message in str(caught.value)


@pytest.mark.parametrize("df, message", [
    pytest.param(signal_table("condition"), "'Group' column not found. Available: "
                 "['CXCL9', 'condition', 'CXCL10', 'IL7R', 'flat', 'tiny']", id="no-group-column"),
    pytest.param(pd.DataFrame({1: [1.0, 2.0], 2: [3.0, 4.0]}), "'Group' column not found. Available: ['1', '2']",
                 id="names-quoted-as-text"),
    pytest.param(signal_table()[["Group"]], "No numeric feature columns found (excluding group column)",
                 id="only-the-group-column"),
])
def test_error_results_without_warnings(df, message):
    assert ENGINE(df, show=False) == {"error": True, "error_message": message}


def test_show_draws_into_the_notebook_and_changes_nothing_else(notebook):
    df = signal_table()
    select = pk.FeatureSelectConfig(items_to_plot=["IL7R"])
    quiet = ENGINE(df, select_cfg=select, show=False, rename_dict={"IL7R": "x"}, rename_key="other")
    assert notebook.outputs == []
    shown = ENGINE(df, select_cfg=select, show=True)
    assert list(shown) == list(quiet)
    assert shown["features_plotted"] == quiet["features_plotted"] == ["IL7R"]
    (output,) = notebook.outputs
    assert base64.b64decode(output.data["image/png"]) == base64.b64decode(shown["img_base64"])
