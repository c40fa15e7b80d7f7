"""The condition-specific marker dot tool: when the marker search runs, its
warnings and messages, the two pl calls, the result and its failure forms."""

from __future__ import annotations

import pytest

import tulvek.plotkit as pk
from support.images import assert_unchanged, decode_png, snapshot

TOOL = pk.plot_markers_and_expression_dot
# The fixture has about 30 cells per condition in one cell type.
SMALL_GROUPS = pk.MarkerPlotConfig(N_cells_per_group_min=10)
CELL = "CD8+ T cell"
# What the drawn markers are when the stored ones could not be used: pl's search on the cells.
FROM_CELLS = ("the markers drawn were found from the plotted cells (Wilcoxon rank-sum test of each group against "
              "the rest), not taken from the stored DEG table.")
# Without a search the skip warnings say it all: nothing stored stood to be replaced.
SKIPPED = ["adata.uns['None'] not found",
           f"Specified target_cell, {CELL}, switched to None and Marker finding skipped"]


@pytest.fixture
def calls(monkeypatch):
    """Records the calls of pl's marker search and dot plot (looked up in the tool
    module at call time); both still run."""
    seen = {"find": [], "plot": []}
    real_find, real_plot = pk.find_condition_specific_markers, pk.plot_marker_exp

    def find(*args, **kwargs):
        seen["find"].append((args, kwargs))
        return real_find(*args, **kwargs)

    def plot(*args, **kwargs):
        seen["plot"].append((args, kwargs))
        return real_plot(*args, **kwargs)

    monkeypatch.setattr(pk, "find_condition_specific_markers", find)
    monkeypatch.setattr(pk, "plot_marker_exp", plot)
    return seen


def test_search_and_plot(adata_any, calls, capsys):
    before = snapshot(adata_any)
    find = pk.MarkerFindConfig(surfaceome_only=False, fc_cutoff=2.0)
    result = TOOL(adata_any, target_cell=CELL, deg_key="DEG", find_cfg=find, plot_cfg=SMALL_GROUPS, show=False)
    assert capsys.readouterr().out == "Finding markers .. "
    assert list(result) == ["data", "target_cell", "markers", "table_summaries", "markers_used_for_plot", "subset",
                            "title", "warnings", "img_base64", "images"]
    assert (result["data"], result["target_cell"], result["subset"]) == ("markers", CELL, None)
    assert result["title"] == f"{CELL} marker expression pattern" and result["warnings"] == []
    assert result["images"] is result["img_base64"]
    decode_png(result["img_base64"])
    assert {"IFNG", "GZMB"} <= set(result["markers"]["Tumor"])
    assert set(result["table_summaries"]) == set(adata_any.uns["DEG"][CELL])
    assert_unchanged(adata_any, before)  # the updated tables went to the result only

    (find_args, find_kwargs), = calls["find"]
    assert find_args[0] is adata_any.uns["DEG"][CELL]
    assert find_kwargs == {"score_col": "nz_pct_score", "n_markers_max": 50, "score_cutoff": 0.25,
                           "pval_cutoff": 0.05, "nz_pct_fc_cutoff": 2.0, "surfaceome_only": False, "verbose": False}
    (plot_args, plot_kwargs), = calls["plot"]
    assert plot_args[0] is not adata_any and plot_args[0].shape == adata_any.shape
    assert list(plot_kwargs) == ["markers", "celltype_selection", "N_cells_per_group_min", "N_markers_per_group_max",
                                 "N_markers_total", "title", "title_y_pos", "title_fs", "text_fs",
                                 "var_group_height", "var_group_rotation", "standard_scale", "nz_frac_max",
                                 "nz_frac_cutoff", "rem_mkrs_common_in_N_groups_or_more", "legend", "figsize",
                                 "swap_ax", "add_rect", "cmap", "linewidth", "linecolor", "show"]
    assert plot_kwargs["markers"] is result["markers"] and plot_kwargs["celltype_selection"] == CELL
    assert plot_kwargs["N_cells_per_group_min"] == 10 and plot_kwargs["linewidth"] == 2
    assert plot_kwargs["show"] is False and plot_kwargs["title"] == result["title"]


def test_show_completes_the_progress_line(adata, notebook, capsys):
    result = TOOL(adata, target_cell=CELL, deg_key="DEG", title="Mine", plot_cfg=SMALL_GROUPS, show=True)
    assert capsys.readouterr().out == "Finding markers .. done. \n"
    assert result["title"] == "Mine"
    (output,) = notebook.outputs
    assert "image/png" in output.data


def test_agent_default_path_skips_the_search_and_still_draws(adata, calls):
    before = snapshot(adata)
    result = TOOL(adata, target_cell=CELL, plot_cfg=SMALL_GROUPS, show=False)
    assert result["warnings"] == SKIPPED
    assert (result["target_cell"], result["markers"], result["table_summaries"], result["title"]) == (None,) * 4
    assert calls["find"] == []
    assert calls["plot"][0][1]["markers"] is None and calls["plot"][0][1]["celltype_selection"] is None
    decode_png(result["img_base64"])
    assert result["markers_used_for_plot"]  # markers found by the renderer from the cells
    assert_unchanged(adata, before)


def test_no_target_cell_is_one_warning_and_no_output(adata, capsys):
    result = TOOL(adata, deg_key="DEG", plot_cfg=SMALL_GROUPS, show=False)
    assert result["warnings"] == ["target_cell is None. Marker finding was skipped."]
    assert capsys.readouterr().out == ""


def test_stored_markers_that_all_fail_the_search_are_replaced_with_a_warning(adata, calls):
    # No stored gene reaches this score: the dot plot falls back to markers found from the cells.
    result = TOOL(adata, target_cell=CELL, deg_key="DEG", find_cfg=pk.MarkerFindConfig(score_cutoff=1e9),
                  plot_cfg=SMALL_GROUPS, show=False)
    assert not any(result["markers"].values()) and result["markers_used_for_plot"]
    assert result["warnings"] == ["No gene of the stored DEG table passed the marker search (find_cfg cut-offs and "
                                  "surfaceome_only); " + FROM_CELLS]
    decode_png(result["img_base64"])


def test_stored_markers_that_cannot_be_drawn_are_replaced_with_a_warning(adata, monkeypatch):
    # A stored table computed over more genes than the matrix holds names genes the plot cannot draw.
    monkeypatch.setattr(pk, "find_condition_specific_markers",
                        lambda table, **kwargs: ({"Tumor": ["NOT_IN_THE_MATRIX"]}, table))
    result = TOOL(adata, target_cell=CELL, deg_key="DEG", plot_cfg=SMALL_GROUPS, show=False)
    assert "NOT_IN_THE_MATRIX" not in sum(map(list, result["markers_used_for_plot"].values()), [])
    assert result["warnings"] == ["None of the markers found in the stored DEG table could be drawn (not among the "
                                  "plotted genes, or shared by too many groups); " + FROM_CELLS]


@pytest.mark.parametrize("store, available", [
    pytest.param({k: {} for k in "ABCDEF"}, "['A', 'B', 'C', 'D', 'E']...", id="six-keys"),
    pytest.param({"A": {}, "B": {}}, "['A', 'B']...", id="two-keys"),
])
def test_cell_type_missing_from_the_store(store, available, adata, calls):
    adata.uns["DEG_test"] = store
    result = TOOL(adata, target_cell="Neuron", deg_key="DEG_test", plot_cfg=SMALL_GROUPS, show=False)
    assert result["warnings"] == [
        "adata.uns['DEG_test']['Neuron'] not found. Available: " + available,
        "Specified target_cell, Neuron, switched to None and Marker finding skipped"]
    assert result["target_cell"] is None and calls["find"] == []


@pytest.mark.parametrize("targets", [
    pytest.param({"obs_col": "condition"}, id="no-value"),
    pytest.param(["condition", "Tumor"], id="list"),
    pytest.param("condition", id="text"),
])
def test_malformed_selector_raises_before_the_search(targets, adata, calls):
    with pytest.raises(ValueError, match=r"^targets must be a dict with keys \{'obs_col','value'\}$"):
        TOOL(adata, target_cell=CELL, deg_key="DEG", targets=targets, show=False)
    assert calls["find"] == []


def test_selector_that_matches_no_cell_returns_text_after_the_search(adata, calls):
    targets = {"obs_col": "condition", "value": "Metastasis"}
    result = TOOL(adata, target_cell=CELL, deg_key="DEG", targets=targets, show=False)
    assert result == "❌ ERROR: targets {'obs_col': 'condition', 'value': 'Metastasis'} seems not properly defined."
    assert len(calls["find"]) == 1 and calls["plot"] == []


def test_selector_restricts_the_plotted_cells(adata, calls):
    targets = {"obs_col": "celltype_major", "value": "T cell"}
    result = TOOL(adata, target_cell=CELL, deg_key="DEG", targets=targets, plot_cfg=SMALL_GROUPS, show=False)
    assert result["subset"] == targets
    plotted = calls["plot"][0][0][0]
    assert set(plotted.obs["celltype_major"]) == {"T cell"}


def test_no_image_is_the_error_dict(adata):
    result = TOOL(adata, target_cell=CELL, deg_key="DEG", plot_cfg=pk.MarkerPlotConfig(N_cells_per_group_min=10**6),
                  show=False)
    assert result == {"data": "markers", "error": True, "error_message": "plot_marker_exp returned none"}


def test_empty_configurations_are_the_class_defaults(adata, calls):
    TOOL(adata, target_cell=CELL, deg_key="DEG", find_cfg={}, plot_cfg={}, show=False)
    assert calls["find"][0][1]["score_col"] == "nz_pct_score"
    assert calls["plot"][0][1]["N_cells_per_group_min"] == 40
