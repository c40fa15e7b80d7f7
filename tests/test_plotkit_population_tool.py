"""The population bar tool and its helpers: subset selectors in their accepted forms,
taxonomy levels, the most abundant category, what the tool hands to pl's table and
bar operations, its result and its error dicts."""

from __future__ import annotations

import collections

import numpy as np
import pandas as pd
import pytest

import tulvek.plotkit as pk
from support.images import assert_unchanged, decode_png, snapshot
from support.spies import CallRecorder


# ----------------------------------------------------------------- helpers

@pytest.mark.parametrize("level, column", [
    pytest.param("major", "celltype_major", id="major"),
    pytest.param("minor", "celltype_minor", id="minor"),
    pytest.param("subset", "celltype_subset", id="subset"),
    pytest.param("ploidy", "ploidy_dec", id="ploidy"),
])
def test_category_column_of_each_level(level, column):
    assert pk._category_col_from_taxo(level) == column
    assert pk._category_col_from_taxo(taxo_level=level) == column


@pytest.mark.parametrize("level", ["auto", "Major", None, 3])
def test_unknown_level_is_a_value_error(level):
    with pytest.raises(ValueError) as caught:
        pk._category_col_from_taxo(level)
    assert str(caught.value) == f"Unknown taxo_level: {level}"


class Selector(dict):
    pass


Pair = collections.namedtuple("Pair", "column value")


@pytest.mark.parametrize("targets, expected", [
    pytest.param(None, None, id="none"),
    pytest.param({"obs_col": "condition", "value": "Tumor", "extra": 1},
                 {"obs_col": "condition", "value": "Tumor"}, id="dict"),
    pytest.param(Selector(obs_col="condition", value=3), {"obs_col": "condition", "value": 3}, id="dict-subclass"),
    pytest.param(["condition", "Tumor"], {"obs_col": "condition", "value": "Tumor"}, id="list"),
    pytest.param(("condition", None), {"obs_col": "condition", "value": None}, id="tuple"),
    pytest.param(Pair(5, "x"), {"obs_col": "5", "value": "x"}, id="namedtuple-number-column"),
])
def test_selector_forms(targets, expected):
    assert pk._normalize_targets(targets) == expected


@pytest.mark.parametrize("targets", [
    pytest.param({"obs_col": "condition"}, id="dict-without-value"),
    pytest.param({}, id="empty-dict"),
    pytest.param(["condition", "Tumor", "x"], id="three-items"),
    pytest.param(("condition",), id="one-item"),
    pytest.param("condition", id="text"),
    pytest.param(7, id="number"),
    pytest.param(pk.ObsFilter(obs_col="condition", value="Tumor"), id="obs-filter"),
])
def test_invalid_selectors_keep_the_raw_value(targets):
    normalized = pk._normalize_targets(targets)
    assert list(normalized) == ["__invalid__", "raw"] and normalized["__invalid__"] is True
    assert normalized["raw"] is targets


def test_subset_copies_the_selected_cells(adata):
    before = snapshot(adata)
    whole = pk._subset_adata_pop(adata, None)
    assert whole is not adata and whole.shape == adata.shape and whole.obs.equals(adata.obs)
    whole.obs["condition"] = "changed"
    tumour = pk._subset_adata_pop(adata, ["condition", "Tumor"])
    expected = adata.obs_names[adata.obs["condition"] == "Tumor"]
    assert list(tumour.obs_names) == list(expected) and tumour.n_vars == adata.n_vars
    assert not tumour.is_view
    assert_unchanged(adata, before)


@pytest.mark.parametrize("targets", [
    pytest.param({"obs_col": "condition"}, id="invalid"),
    pytest.param({"obs_col": "no_such_column", "value": "Tumor"}, id="missing-column"),
    pytest.param({"obs_col": "condition", "value": "Healthy"}, id="absent-value"),
])
def test_subset_gives_none_when_nothing_applies(adata, targets):
    before = snapshot(adata)
    assert pk._subset_adata_pop(adata, targets) is None
    assert_unchanged(adata, before)


def test_subset_looks_a_number_column_up_by_its_text(adata):
    adata.obs["5"] = np.where(adata.obs["condition"] == "Tumor", 1, 2)
    picked = pk._subset_adata_pop(adata, (5, 1))
    assert picked.n_obs == int((adata.obs["condition"] == "Tumor").sum())


@pytest.mark.parametrize("table, expected", [
    pytest.param(pd.DataFrame({"Group": ["a", "b"], "x": [10.0, 20.0], "y": [40.0, 0.0]}), "y", id="largest-total"),
    pytest.param(pd.DataFrame({"x": [1.0, 2.0], "y": [2.0, 1.0], "z": [0.5, 0.5]}), "x", id="tie-first-wins"),
    pytest.param(pd.DataFrame({"x": [np.nan, 1.0], "y": [0.5, 0.4]}), "x", id="missing-count-as-nothing"),
    pytest.param(pd.DataFrame({7: [1.0], 8: [2.0]}), 8, id="label-unchanged"),
    pytest.param(pd.DataFrame({"Group": ["a"], "name": ["b"]}), None, id="no-numeric-column"),
])
def test_most_abundant_category(table, expected):
    picked = pk._pick_most_abundant_category(table)
    assert picked == expected and type(picked) is type(expected)


# ----------------------------------------------------------------- the tool

@pytest.fixture
def pl_calls(monkeypatch):
    """Records the tool's calls of pl's two operations; the real functions run."""
    recorder = CallRecorder(monkeypatch)
    for name in ("get_population_per_sample", "plot_population_grouped"):
        recorder.wrap(pk, name)
    return recorder


def test_population_of_all_cells(adata, pl_calls):
    before = snapshot(adata)
    result = pk.plot_celltype_population(adata, show=False)
    assert list(result) == ["data", "target_cell", "table_summaries", "taxo_level", "img_base64", "images"]
    assert result["data"] == "population" and result["target_cell"] is None and result["taxo_level"] == "minor"
    assert result["images"] is result["img_base64"]
    decode_png(result["img_base64"])
    counts, percent = result["table_summaries"]["counts"], result["table_summaries"]["percentile"]
    assert list(result["table_summaries"]) == ["counts", "percentile"]
    expected = pd.crosstab(adata.obs["sample"], adata.obs["celltype_minor"])
    assert counts.loc[expected.index, expected.columns].to_numpy().tolist() == expected.to_numpy().tolist()
    assert np.allclose(percent.drop(columns="Group").sum(axis=1), 100.0)
    # pl received a copy of the cells, never the caller's matrix.
    (matrix, column), _ = pl_calls.arguments_of("get_population_per_sample")[0]
    assert matrix is not adata and matrix.n_obs == adata.n_obs and column == "celltype_minor"
    assert_unchanged(adata, before)


@pytest.mark.parametrize("targets", [
    pytest.param({"obs_col": "condition", "value": "Tumor"}, id="dict"),
    pytest.param(["condition", "Tumor"], id="list"),
    pytest.param(("condition", "Tumor"), id="tuple"),
])
def test_selector_forms_count_the_same_cells(adata, targets):
    result = pk.plot_celltype_population(adata, targets=targets, show=False)
    assert result["target_cell"] == "Tumor"
    counts = result["table_summaries"]["counts"]
    assert int(counts.to_numpy().sum()) == int((adata.obs["condition"] == "Tumor").sum())
    assert set(counts.index) == set(adata.obs.loc[adata.obs["condition"] == "Tumor", "sample"])


def cfg(**fields):
    return pk.PopulationComputeConfig(**fields)


@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"targets": {"obs_col": "condition"}},
                 "targets {'obs_col': 'condition'} seems not properly defined", id="dict-without-value"),
    pytest.param({"targets": ["condition", "Tumor", "x"]},
                 "targets ['condition', 'Tumor', 'x'] seems not properly defined", id="three-items"),
    pytest.param({"targets": "condition"}, "targets condition seems not properly defined", id="text"),
    pytest.param({"targets": {}}, "targets {} seems not properly defined", id="empty-dict"),
    pytest.param({"targets": {"obs_col": "condition", "value": "Healthy"}},
                 "targets {'obs_col': 'condition', 'value': 'Healthy'} seems not properly defined",
                 id="absent-value"),
    pytest.param({"compute_cfg": cfg(taxo_level="auto")}, "Unknown taxo_level: auto", id="level-auto"),
    pytest.param({"compute_cfg": cfg(sample_col="patient")}, "sample_col 'patient' not in adata.obs",
                 id="sample-column"),
    pytest.param({"compute_cfg": cfg(taxo_level="ploidy")}, "❌ERROR: category_col 'ploidy_dec' not in adata.obs",
                 id="category-column"),
])
def test_input_problems_give_the_error_dict(kwargs, message, notebook):
    from support.datasets import make_processed_adata

    adata = make_processed_adata(n_cells=120, tumor=False, results=False)
    before = snapshot(adata)
    result = pk.plot_celltype_population(adata, show=True, **kwargs)
    assert result == {"error": True, "data": "population", "error_message": message}
    assert list(result) == ["error", "data", "error_message"]
    assert notebook.outputs == [] and notebook.stdout == ""
    assert_unchanged(adata, before)


def test_sort_order_handed_to_pl(adata, pl_calls):
    result = pk.plot_celltype_population(
        adata, compute_cfg=cfg(taxo_level="major", sort_by=("T cell", "Myeloid cell")), show=False)
    assert result["taxo_level"] == "major"
    (_, get_kwargs), = pl_calls.arguments_of("get_population_per_sample")
    assert get_kwargs == {"sort_by": ["T cell", "Myeloid cell"], "sample_col": "sample"}
    (plot_args, plot_kwargs), = pl_calls.arguments_of("plot_population_grouped")
    assert plot_args[0] is result["table_summaries"]["percentile"]
    assert plot_kwargs["sort_by"] == ["T cell", "Myeloid cell"]
    assert plot_kwargs["sort_by"] is not get_kwargs["sort_by"]


def test_empty_sort_order_draws_by_the_most_abundant_category(adata, pl_calls):
    sort_by = []
    pk.plot_celltype_population(adata, compute_cfg=cfg(sort_by=sort_by), show=False)
    (_, get_kwargs), = pl_calls.arguments_of("get_population_per_sample")
    (plot_args, plot_kwargs), = pl_calls.arguments_of("plot_population_grouped")
    assert get_kwargs["sort_by"] == [] and get_kwargs["sort_by"] is not sort_by
    top = plot_args[0].drop(columns="Group").sum().idxmax()
    assert plot_kwargs["sort_by"] == [top]
    assert sort_by == []


def test_plot_options_reach_pl_under_its_keywords(adata, pl_calls):
    style = pk.PopulationPlotConfig(bar_width=0.4, title="Composition", title_fontsize=15, title_y_pos=1.3,
                                    label_fontsize=9, tick_fontsize=8, xtick_rotation=30, xtick_ha="center",
                                    legend_fontsize=7, legend_loc="upper left", legend_bbox_to_anchor=(1.0, 1.0),
                                    legend_ncol=2, cmap="Set2", wspace=0.5, hspace=0.4, figsize=(6, 2.5), dpi=80)
    result = pk.plot_celltype_population(adata, plot_cfg=style, show=0)
    (_, kwargs), = pl_calls.arguments_of("plot_population_grouped")
    assert kwargs == {"sort_by": kwargs["sort_by"], "bar_width": 0.4, "title": "Composition", "title_fs": 15,
                      "title_y_pos": 1.3, "label_fs": 9, "tick_fs": 8, "xtick_rot": 30, "xtick_ha": "center",
                      "legend_fs": 7, "legend_loc": "upper left", "bbox_to_anchor": (1.0, 1.0), "legend_ncol": 2,
                      "cmap": "Set2", "figsize": (6, 2.5), "dpi": 80, "wspace": 0.5, "hspace": 0.4, "show": False}
    assert list(kwargs)[1:4] == ["bar_width", "title", "title_fs"] and list(kwargs)[-1] == "show"
    assert kwargs["show"] is False
    image = decode_png(result["img_base64"])
    assert image.size[0] == pytest.approx(6 * 80, rel=0.35)


@pytest.mark.parametrize("show, outputs", [pytest.param(True, 1, id="shown"), pytest.param(0, 0, id="quiet")])
def test_show_is_handed_to_pl(adata, show, outputs, notebook):
    result = pk.plot_celltype_population(adata, show=show)
    assert len(notebook.outputs) == outputs
    assert "error" not in result


def test_table_without_numeric_columns_gives_an_empty_sort_order(adata, monkeypatch):
    drawn = []
    monkeypatch.setattr(pk, "get_population_per_sample",
                        lambda *a, **k: (pd.DataFrame({"n": [1]}), pd.DataFrame({"Group": ["g"]})))
    monkeypatch.setattr(pk, "plot_population_grouped", lambda df, **k: drawn.append(k["sort_by"]) or "image")
    result = pk.plot_celltype_population(adata, show=False)
    assert drawn == [[]] and result["img_base64"] == "image" and result["images"] == "image"


@pytest.mark.parametrize("tables, error, match", [
    pytest.param((1, 2, 3), ValueError, r"too many values to unpack \(expected 2\)", id="three"),
    pytest.param((1,), ValueError, r"not enough values to unpack \(expected 2, got 1\)", id="one"),
    pytest.param(None, TypeError, r"cannot unpack non-iterable NoneType object", id="none"),
])
def test_pl_table_result_must_unpack_into_two(adata, monkeypatch, tables, error, match):
    monkeypatch.setattr(pk, "get_population_per_sample", lambda *a, **k: tables)
    with pytest.raises(error, match=match):
        pk.plot_celltype_population(adata, show=False)


def test_configuration_without_the_fields_propagates(adata):
    with pytest.raises(AttributeError):
        pk.plot_celltype_population(adata, compute_cfg=object(), show=False)
    with pytest.raises(AttributeError):
        pk.plot_celltype_population(adata, plot_cfg=pk.PopulationComputeConfig(), show=False)


def test_exceptions_inside_pl_propagate(adata):
    # A sample in two conditions has no single group for the bars.
    first = adata.obs_names[adata.obs["sample"] == "S1"][0]
    adata.obs.loc[first, "condition"] = "Tumor"
    with pytest.raises(ValueError, match="S1"):
        pk.plot_celltype_population(adata, show=False)
