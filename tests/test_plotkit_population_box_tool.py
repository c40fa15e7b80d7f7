"""The population proportion box tool: per-sample cell-type shares handed to the
significance box engine, the engine's result completed with the tool's keys, the
subset selector and the tool's own errors."""

from __future__ import annotations

import pandas as pd
import pytest

import tulvek.plotkit as pk
from support.datasets import make_processed_adata
from support.images import assert_unchanged, decode_png, snapshot
from support.spies import CallRecorder

TOOL = pk.plot_box_for_celltype_population_with_signif_difference
ENGINE_KEYS = ["table_summaries", "sample_means", "features_plotted", "warnings", "img_base64", "images"]
TOOL_KEYS = ["data", "df_cnt", "df_pct", "subset", "taxo_level"]


@pytest.fixture(scope="module")
def _ten_samples():
    # Ten samples give the engine enough per-group values to find differences.
    return make_processed_adata(n_cells=600, n_samples=10, results=False)


@pytest.fixture
def cohort(_ten_samples):
    return _ten_samples.copy()


@pytest.fixture
def calls(monkeypatch):
    """Records the calls of pl's table operation and of the box engine; both run."""
    recorder = CallRecorder(monkeypatch)
    for name in ("get_population_per_sample", "plot_box_with_signif_from_df"):
        recorder.wrap(pk, name)
    return recorder


def test_proportions_of_all_cells_are_tested_and_drawn(cohort, calls):
    before = snapshot(cohort)
    result = TOOL(cohort, show=False)
    assert list(result) == ENGINE_KEYS + TOOL_KEYS
    assert result["data"] == "population box" and result["subset"] is None and result["taxo_level"] == "minor"
    assert "error" not in result
    assert result["images"] is result["img_base64"]
    decode_png(result["img_base64"])
    counts, shares = result["df_cnt"], result["df_pct"]
    assert int(counts.to_numpy().sum()) == cohort.n_obs
    expected = pd.crosstab(cohort.obs["sample"], cohort.obs["celltype_minor"])
    assert counts.loc[expected.index, expected.columns].to_numpy().tolist() == expected.to_numpy().tolist()
    assert shares.loc["S1", "Group"] == "Normal" and shares.loc["S2", "Group"] == "Tumor"
    assert set(result["features_plotted"]) <= set(shares.columns) - {"Group"}
    # pl got the copy of the cells and the level's column, nothing else
    (matrix, column), kwargs = calls.arguments_of("get_population_per_sample")[0]
    assert matrix is not cohort and matrix.n_obs == cohort.n_obs and column == "celltype_minor" and kwargs == {}
    assert_unchanged(cohort, before)


def test_engine_call_with_default_configurations(cohort, calls):
    result = TOOL(cohort, taxo_level="major", rename_dict={"T cell": "T"}, show=0)
    (args, kwargs), = calls.arguments_of("plot_box_with_signif_from_df")
    assert args == (result["df_pct"],) and args[0] is result["df_pct"]
    assert list(kwargs) == ["group_col", "test_cfg", "select_cfg", "style", "ylabel", "rename_dict", "rename_key",
                            "pval_col", "show"]
    assert kwargs["test_cfg"] == pk.SignifTestConfig() and kwargs["style"] == pk.BoxPlotStyle()
    assert kwargs["select_cfg"] == pk.FeatureSelectConfig(max_n_items_to_plot=8, items_to_plot=(),
                                                          target_keywords=(), keyword_match="exact")
    assert {k: kwargs[k] for k in ("group_col", "ylabel", "rename_dict", "rename_key", "pval_col", "show")} == {
        "group_col": "Group", "ylabel": "Celltype proportion", "rename_dict": {"T cell": "T"},
        "rename_key": "celltype_minor", "pval_col": "pval", "show": False}
    assert kwargs["show"] is False
    (_, column), _ = calls.arguments_of("get_population_per_sample")[0]
    assert column == "celltype_major" and result["taxo_level"] == "major"


def test_given_configurations_reach_the_engine_unchanged(cohort, calls):
    test_cfg = pk.SignifTestConfig(ref_group="Normal", pval_cutoff=1.0)
    select_cfg = pk.FeatureSelectConfig(items_to_plot=["B cell", "Monocyte"])
    style = pk.BoxPlotStyle(ncols=2)
    result = TOOL(cohort, test_cfg=test_cfg, select_cfg=select_cfg, style=style, show=False)
    (_, kwargs), = calls.arguments_of("plot_box_with_signif_from_df")
    assert kwargs["test_cfg"] is test_cfg and kwargs["select_cfg"] is select_cfg and kwargs["style"] is style
    assert select_cfg.keyword_match == "contains"
    assert list(result["features_plotted"]) == ["B cell", "Monocyte"]


@pytest.mark.parametrize("column, value, subset", [
    pytest.param("condition", "Tumor", {"obs_col": "condition", "value": "Tumor"}, id="condition"),
    pytest.param(7, "Tumor", {"obs_col": "7", "value": "Tumor"}, id="number-column-as-text"),
])
def test_selector_restricts_the_cells(cohort, column, value, subset):
    cohort.obs["7"] = cohort.obs["condition"]
    before = snapshot(cohort)
    result = TOOL(cohort, targets={"obs_col": column, "value": value}, show=False)
    assert result["subset"] == subset
    tumour = cohort.obs["condition"] == "Tumor"
    assert int(result["df_cnt"].to_numpy().sum()) == int(tumour.sum())
    assert set(result["df_cnt"].index) == set(cohort.obs.loc[tumour, "sample"])
    # one group only: the engine's own error dict, completed like a success
    assert result["error"] is True and list(result)[-5:] == TOOL_KEYS
    assert_unchanged(cohort, before)


def own_error(message):
    return {"error": True, "error_message": message, "warnings": [message]}


@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"targets": {"obs_col": "condition", "value": "Healthy"}},
                 "Invalid targets: {'obs_col': 'condition', 'value': 'Healthy'}", id="absent-value"),
    pytest.param({"targets": {"obs_col": "site", "value": "lung"}},
                 "Invalid targets: {'obs_col': 'site', 'value': 'lung'}", id="missing-column"),
    pytest.param({"taxo_level": "ploidy"}, "'celltype_ploidy' not found in adata.obs", id="ploidy-level"),
    pytest.param({"taxo_level": 5}, "'celltype_5' not found in adata.obs", id="level-not-text"),
])
def test_input_problems_give_the_tool_error_dict(cohort, kwargs, message, notebook):
    before = snapshot(cohort)
    result = TOOL(cohort, show=True, **kwargs)
    assert result == own_error(message)
    assert list(result) == ["error", "error_message", "warnings"]
    assert notebook.outputs == []
    assert_unchanged(cohort, before)


@pytest.mark.parametrize("kwargs, error, message", [
    pytest.param({"targets": {}}, ValueError, "targets must be a dict with keys {'obs_col','value'}", id="empty"),
    pytest.param({"targets": {"obs_col": "condition"}}, ValueError,
                 "targets must be a dict with keys {'obs_col','value'}", id="without-value"),
    pytest.param({"targets": ["condition", "Tumor"]}, TypeError,
                 "Argument 'targets' has incorrect type (expected dict, got list)", id="list"),
    pytest.param({"rename_dict": ("a", "b")}, TypeError,
                 "Argument 'rename_dict' has incorrect type (expected dict, got tuple)", id="rename-tuple"),
])
def test_malformed_arguments_raise(cohort, kwargs, error, message):
    with pytest.raises(error) as caught:
        TOOL(cohort, show=False, **kwargs)
    assert str(caught.value) == message


def test_engine_error_dict_comes_back_completed():
    # Three samples per group: no cell type differs enough.
    adata = make_processed_adata(n_cells=300, results=False)
    result = TOOL(adata, show=False)
    assert list(result) == ["error", "error_message", "df_res", "groups", "warnings"] + TOOL_KEYS
    assert result["error_message"] == "No items showed significant differences"
    assert result["warnings"][-1] == "No items showed significant differences"
    assert result["data"] == "population box" and result["subset"] is None
    assert isinstance(result["df_pct"], pd.DataFrame) and "Group" in result["df_pct"]


def test_engine_answer_that_is_not_a_dict_is_handed_back(cohort, monkeypatch):
    monkeypatch.setattr(pk, "plot_box_with_signif_from_df", lambda df, **kwargs: "drawn")
    result = TOOL(cohort, show=False)
    assert result == {"error": True, "error_message": "The box engine returned str instead of a result dict",
                      "out": "drawn"}


def test_engine_exception_on_an_empty_table_propagates(cohort, monkeypatch):
    empty = pd.DataFrame(columns=["Group", "B cell"])
    monkeypatch.setattr(pk, "get_population_per_sample", lambda adata, column: (empty, empty))
    with pytest.raises(ValueError, match=r"^df is empty\.$"):
        TOOL(cohort, show=False)


def test_show_draws_through_the_engine(cohort, notebook):
    result = TOOL(cohort, show=True)
    assert "error" not in result and len(notebook.outputs) == 1
