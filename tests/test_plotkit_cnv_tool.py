"""The copy-number heat-map tool: what it hands the plotting module's renderers, when
it adds the summary figure, the result it assembles and what it leaves alone. The
renderers run for real; they are wrapped only to record their calls."""

from __future__ import annotations

import base64
import io

import numpy as np
import pandas as pd
import pytest
from PIL import Image

import tulvek.plotkit as pk
from support.datasets import make_processed_adata
from support.spies import CallRecorder

RESULT_KEYS = ["taxo_level", "subset_n_cells", "subset_applied", "groupby_requested", "groupby_used", "Ns_min",
               "show_cna_spots", "N_cells_min", "cnv_obsm_key", "cnv_uns_key", "img_base64", "images"]
HEATMAP_KEYWORDS = ["groupby", "N_cells_min", "title", "title_fs", "title_y_pos", "label_fs", "tick_fs", "Ns_min",
                    "show_cna_spots", "figsize", "swap_axes", "var_group_rotation", "cmap", "vmax", "cnv_obsm_key",
                    "cnv_uns_key", "show_ticks", "xlabel", "xtick_rot", "xtick_ha", "show"]


@pytest.fixture(scope="module")
def _cells():
    return make_processed_adata(n_cells=200, n_genes=80, seed=6, results=False)


@pytest.fixture
def cells(_cells):
    return _cells.copy()


@pytest.fixture
def renderers(monkeypatch):
    recorder = CallRecorder(monkeypatch)
    for name in ("plot_cnv", "plot_cnv_hit", "get_abbreviations_uni"):
        recorder.wrap(pk, name)
    return recorder


def png(text):
    return Image.open(io.BytesIO(base64.b64decode(text, validate=True)))


def test_defaults_draw_all_cells_grouped_by_major_cell_type(cells, renderers):
    obs_before, x_before = cells.obs.copy(), cells.X.copy()
    result = pk.plot_cnv_heatmap(cells, show=False)
    assert list(result) == RESULT_KEYS
    assert {k: v for k, v in result.items() if k not in ("img_base64", "images")} == {
        "taxo_level": "major", "subset_n_cells": 200, "subset_applied": False,
        "groupby_requested": "not specified", "groupby_used": "celltype_major", "Ns_min": 0.5,
        "show_cna_spots": False, "N_cells_min": 100.0, "cnv_obsm_key": "X_cnv", "cnv_uns_key": "cnv"}
    assert result["images"] is result["img_base64"] and png(result["img_base64"]).format == "PNG"
    assert renderers.labels() == ["get_abbreviations_uni", "plot_cnv"]
    # the caller's matrix is never written
    pd.testing.assert_frame_equal(cells.obs, obs_before)
    assert (cells.X != x_before).nnz == 0


def test_heatmap_renderer_receives_the_working_copy_and_every_style_field(cells, renderers):
    style = pk.CNVHeatmapStyle(title="T", title_fontsize=9, title_y_pos=1.3, label_fontsize=8, tick_fontsize=7,
                               figsize=(9, 5), swap_axes=True, var_group_rotation=45, cmap="coolwarm",
                               summary_cmap="Reds", vmax=0.5, show_ticks=False, xlabel="spot", xtick_rotation=30,
                               xtick_ha="right")
    pk.plot_cnv_heatmap(cells, style=style, show=False)
    (call,) = renderers.of("plot_cnv")
    (copy,) = call.args
    assert copy is not cells and "cell_group" in copy.obs and "cell_group" not in cells.obs
    assert list(call.kwargs) == HEATMAP_KEYWORDS
    assert call.kwargs == {"groupby": "cell_group", "N_cells_min": 100.0, "title": "T", "title_fs": 9,
                           "title_y_pos": 1.3, "label_fs": 8, "tick_fs": 7, "Ns_min": 0.5, "show_cna_spots": False,
                           "figsize": (9, 5), "swap_axes": True, "var_group_rotation": 45, "cmap": "coolwarm",
                           "vmax": 0.5, "cnv_obsm_key": "X_cnv", "cnv_uns_key": "cnv", "show_ticks": False,
                           "xlabel": "spot", "xtick_rot": 30, "xtick_ha": "right", "show": False}


def test_selected_cell_types_are_grouped_by_sample(cells, renderers):
    compute = pk.CNVComputeConfig(taxo_level="minor", target_cells=["Macrophage", "Monocyte"])
    result = pk.plot_cnv_heatmap(cells, compute_cfg=compute, show=False)
    n_selected = int(cells.obs["celltype_minor"].isin(["Macrophage", "Monocyte"]).sum())
    assert (result["taxo_level"], result["subset_applied"], result["subset_n_cells"]) == ("minor", True, n_selected)
    assert result["groupby_used"] == "sample_for_deg" and result["show_cna_spots"] is False
    copy = renderers.of("plot_cnv")[0].args[0]
    assert set(copy.obs["celltype_minor"]) == {"Macrophage", "Monocyte"}
    assert list(copy.obs["cell_group"]) == list(copy.obs["sample_for_deg"])


def test_sample_grouping_passes_the_renderers_values_unconverted(cells, renderers):
    result = pk.plot_cnv_heatmap(cells, compute_cfg=pk.CNVComputeConfig(groupby="sample"), show=False)
    kwargs = renderers.of("plot_cnv")[0].kwargs
    assert kwargs["Ns_min"] == 4 and type(kwargs["Ns_min"]) is int and kwargs["show_cna_spots"] is True
    assert result["Ns_min"] == 4.0 and type(result["Ns_min"]) is float
    expected = cells.obs["sample_for_deg"].value_counts().mean() / 4.0
    assert result["N_cells_min"] == pytest.approx(expected) and kwargs["N_cells_min"] == result["N_cells_min"]


@pytest.mark.parametrize("targets, level, warned", [
    pytest.param({"taxo_level": "minor"}, "minor", False, id="level-hint"),
    pytest.param({"obs_col": "sample", "value": "S1"}, "major", True, id="selector-selects-nothing"),
    pytest.param({"taxo_level": "minor", "obs_col": "sample", "value": "S1"}, "minor", True,
                 id="level-hint-with-selector"),
    pytest.param(pk.ObsFilter(obs_col="sample", value="S1"), "major", True, id="obs-filter"),
])
def test_targets_only_hint_the_level(cells, renderers, targets, level, warned):
    compute = pk.CNVComputeConfig(target_cells=["Macrophage"])
    result = pk.plot_cnv_heatmap(cells, targets=targets, compute_cfg=compute, show=False)
    assert result["taxo_level"] == level
    # a selector that is not applied is said so, with what selects cells here instead
    if warned:
        (warning,) = result["warnings"]
        assert warning.startswith(f"targets {targets} does not select cells in the copy-number heat map")
        assert "compute_cfg.target_cells" in warning and "compute_cfg.groupby" in warning
    else:
        assert list(result) == RESULT_KEYS
    # "Macrophage" is a minor type: only the minor level finds it
    assert result["subset_applied"] is (level == "minor")
    assert result["subset_n_cells"] == (int((cells.obs["celltype_minor"] == "Macrophage").sum())
                                        if level == "minor" else cells.n_obs)


def test_cell_types_that_match_nothing_keep_all_cells(cells):
    result = pk.plot_cnv_heatmap(cells, compute_cfg=pk.CNVComputeConfig(target_cells=["Hepatocyte"]), show=False)
    assert (result["subset_applied"], result["subset_n_cells"], result["groupby_used"]) == (False, 200, "celltype_major")


# ----------------------------------------------------------------- summary figure

SUMMARY_HIT = ["title", "title_fs", "label_fs", "tick_fs", "wspace", "dpi", "ylabel", "bin_size", "cmap", "show"]


def test_summary_figure_when_asked_and_spots_were_found(cells, renderers):
    compute = pk.CNVComputeConfig(show_cna_spots=True, show_cna_summary=True, n_cells_min_default=5)
    style = pk.CNVHeatmapStyle(summary_cmap="Greens", title_fontsize=10, label_fontsize=9, tick_fontsize=8)
    result = pk.plot_cnv_heatmap(cells, compute_cfg=compute, style=style, show=False)
    heatmap_call, = renderers.of("plot_cnv")
    hit_call, = renderers.of("plot_cnv_hit")
    spots = heatmap_call.result[1]
    assert spots  # the planted gain and loss of the aneuploid cells
    assert hit_call.args[0] is spots and hit_call.args[1] is heatmap_call.args[0]
    assert list(hit_call.kwargs) == SUMMARY_HIT
    assert hit_call.kwargs == {"title": None, "title_fs": 10, "label_fs": 9, "tick_fs": 8, "wspace": 0.1, "dpi": 80,
                               "ylabel": "Cytogenetic band", "bin_size": 0.22, "cmap": "Greens", "show": False}
    payload = result["img_base64"]
    assert result["images"] is payload and list(payload) == ["CNV_heatmap", "CNA_spots_summary"]
    assert payload["CNV_heatmap"] == heatmap_call.result[0]
    assert payload["CNA_spots_summary"] == hit_call.result[0]
    assert all(png(image).format == "PNG" for image in payload.values())


@pytest.mark.parametrize("fields", [
    pytest.param({"show_cna_summary": True}, id="spots-switched-off"),
    pytest.param({"show_cna_summary": True, "show_cna_spots": True}, id="no-spots-found"),
    pytest.param({"show_cna_spots": True, "n_cells_min_default": 5}, id="summary-not-asked"),
])
def test_no_summary_figure(cells, renderers, fields):
    result = pk.plot_cnv_heatmap(cells, compute_cfg=pk.CNVComputeConfig(**fields), show=False)
    assert not renderers.of("plot_cnv_hit") and isinstance(result["img_base64"], str)
    if fields.get("show_cna_spots") and "n_cells_min_default" not in fields:
        assert not renderers.of("plot_cnv")[0].result[1]  # groups under 100 cells: no spots


# ----------------------------------------------------------------- abbreviation table

def test_failing_abbreviation_table_leaves_full_names(cells, renderers, monkeypatch, capsys):
    def broken():
        raise RuntimeError("no table")

    monkeypatch.setattr(pk, "get_abbreviations_uni", broken)
    result = pk.plot_cnv_heatmap(cells, show=False)
    groups = set(renderers.of("plot_cnv")[0].args[0].obs["cell_group"])
    assert "Epithelial cell" in groups and "Aneuploid Tumor Epithelial cell" in groups
    assert capsys.readouterr().out == "" and isinstance(result["img_base64"], str)


def test_given_table_is_used_as_it_is(cells, renderers):
    pk.plot_cnv_heatmap(cells, rename_dict={}, show=False)
    assert not renderers.of("get_abbreviations_uni")
    assert "Fibroblast" in set(renderers.of("plot_cnv")[0].args[0].obs["cell_group"])
    pk.plot_cnv_heatmap(cells, rename_dict={"Fibroblast": "FB"}, show=False)
    assert "FB" in set(renderers.of("plot_cnv")[1].args[0].obs["cell_group"])


def test_table_that_is_not_a_dict_is_refused(cells):
    with pytest.raises(TypeError, match=r"Argument 'rename_dict' has incorrect type \(expected dict, got list\)"):
        pk.plot_cnv_heatmap(cells, rename_dict=[], show=False)


# ----------------------------------------------------------------- configuration and keys

def test_empty_dicts_mean_the_class_defaults(cells, renderers):
    result = pk.plot_cnv_heatmap(cells, compute_cfg={}, style={}, keys={}, show=False)
    assert (result["groupby_used"], result["cnv_obsm_key"], result["cnv_uns_key"]) == ("celltype_major", "X_cnv", "cnv")
    assert renderers.of("plot_cnv")[0].kwargs["title"] == "log2(CNR)"


@pytest.mark.parametrize("argument", ["compute_cfg", "style", "keys"])
def test_configuration_dict_is_not_converted(cells, argument):
    with pytest.raises(AttributeError):
        pk.plot_cnv_heatmap(cells, **{argument: {"anything": 1}}, show=False)


def test_other_data_keys_are_passed_and_echoed(cells, renderers):
    cells.obsm["X_cnv_alt"] = cells.obsm.pop("X_cnv")
    cells.uns["cnv_alt"] = cells.uns.pop("cnv")
    result = pk.plot_cnv_heatmap(cells, keys=pk.CNVDataKeys(cnv_obsm_key="X_cnv_alt", cnv_uns_key="cnv_alt"),
                                 show=False)
    assert (result["cnv_obsm_key"], result["cnv_uns_key"]) == ("X_cnv_alt", "cnv_alt")
    kwargs = renderers.of("plot_cnv")[0].kwargs
    assert (kwargs["cnv_obsm_key"], kwargs["cnv_uns_key"]) == ("X_cnv_alt", "cnv_alt")


def test_missing_copy_number_data_is_the_renderers_error(cells):
    del cells.obsm["X_cnv"]
    with pytest.raises(KeyError):
        pk.plot_cnv_heatmap(cells, show=False)


def test_level_that_is_no_text_fails_in_the_selection_check(cells):
    with pytest.raises(TypeError, match=r"Argument 'taxo_level' has incorrect type \(expected str, got NoneType\)"):
        pk.plot_cnv_heatmap(cells, compute_cfg=pk.CNVComputeConfig(taxo_level=None), show=False)


@pytest.mark.parametrize("returned, error, message", [
    pytest.param(("img",), ValueError, r"not enough values to unpack \(expected 2, got 1\)", id="one"),
    pytest.param(("img", {}, "extra"), ValueError, r"too many values to unpack \(expected 2\)", id="three"),
    pytest.param(None, TypeError, r"cannot unpack non-iterable NoneType object", id="none"),
])
def test_renderer_result_must_be_a_pair(cells, monkeypatch, returned, error, message):
    monkeypatch.setattr(pk, "plot_cnv", lambda *args, **kwargs: returned)
    with pytest.raises(error, match=message):
        pk.plot_cnv_heatmap(cells, show=False)


def test_show_only_travels_to_the_renderer(cells, renderers, notebook):
    shown = pk.plot_cnv_heatmap(cells, show=True)
    hidden = pk.plot_cnv_heatmap(cells, show=0)
    assert list(shown) == list(hidden) == RESULT_KEYS
    assert [call.kwargs["show"] for call in renderers.of("plot_cnv")] == [True, False]
    assert len(notebook.outputs) == 1 and "image/png" in notebook.outputs[0].data


def test_heatmap_groups_follow_the_planted_copy_number_changes(cells, renderers):
    """The aneuploid group carries the planted gain and loss; the renderer finds them."""
    compute = pk.CNVComputeConfig(show_cna_spots=True, n_cells_min_default=5)
    pk.plot_cnv_heatmap(cells, compute_cfg=compute, show=False)
    copy, spots = renderers.of("plot_cnv")[0].args[0], renderers.of("plot_cnv")[0].result[1]
    aneuploid_group = "Aneuploid Tumor Epi"
    assert aneuploid_group in set(copy.obs["cell_group"]) and aneuploid_group in spots
    kinds = set(spots[aneuploid_group]["type"])
    assert kinds == {"gain", "loss"}
    assert np.isclose(copy.obsm["X_cnv"], cells.obsm["X_cnv"]).all()
