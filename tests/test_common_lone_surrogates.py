"""Text holding a lone surrogate never shows pybind11's cast text.

`json.loads('"\\ud800"')` gives such a string, so model JSON can carry one. Text that
is only shown keeps everything else, with U+FFFD in place of the surrogate; a name or
an option value raises Python's own UnicodeEncodeError (a ValueError).
"""

from __future__ import annotations

import json

import numpy as np
import pandas as pd
import pytest

import tulvek.datakit as dk
import tulvek.deg as deg
import tulvek.pl as pl
import tulvek.plotkit as pk
import tulvek.viewkit as vk

LONE = json.loads('"before \\ud800 after"')


def shown_by(call, capsys):
    """Everything the call put in front of the user: published outputs and printed text."""
    from IPython.utils.capture import capture_output

    with capture_output(stdout=False, stderr=False) as captured:
        call()
    published = [str(value) for output in captured.outputs for value in output.data.values()]
    return "\n".join(published) + capsys.readouterr().out


@pytest.mark.parametrize("call", [
    pytest.param(lambda: vk.render_brenx_explanation(LONE), id="explanation"),
    pytest.param(lambda: vk.render_gemini_questions([LONE, "second"]), id="questions-list"),
    pytest.param(lambda: vk.render_gemini_questions(LONE), id="questions-text"),
    pytest.param(lambda: vk.render_brenx_info(LONE), id="info"),
    pytest.param(lambda: vk.show_user_warning_big(LONE), id="warning-html"),
    pytest.param(lambda: vk.show_user_warning_big(LONE, use_html=False), id="warning-plain"),
])
def test_shown_text_keeps_the_rest_with_a_replacement(call, notebook, capsys):
    text = shown_by(call, capsys)
    assert "before \ufffd after" in text
    assert "\ud800" not in text


@pytest.mark.parametrize("call", [
    pytest.param(lambda: vk.display_img_base64(LONE), id="image"),
    pytest.param(lambda: vk.display_img_base64([LONE]), id="image-list"),
    pytest.param(lambda: vk.display_base64_auto(LONE), id="auto"),
    pytest.param(lambda: vk.display_img_base64_with_copy_button(LONE), id="copy-button"),
])
def test_a_damaged_image_payload_is_no_cast_error(call, notebook, capsys):
    try:
        text = shown_by(call, capsys)
    except Exception as error:  # a clear refusal is fine; pybind11's text is not
        assert "Unable to cast" not in str(error)
        assert isinstance(error, (ValueError, TypeError)), error
    else:
        assert "Unable to cast" not in text and "\ud800" not in text


def test_a_keyword_whose_name_holds_a_surrogate():
    with pytest.raises(UnicodeEncodeError):
        pl.plot_population_grouped(None, **{json.loads('"x\\udc80"'): 1})


def test_option_values_that_name_something(adata):
    with pytest.raises(UnicodeEncodeError):
        pk.plot_umap(adata, embed_cfg=pk.UMAPEmbedConfig(use_coord=LONE), show=False)
    with pytest.raises(UnicodeEncodeError):
        pk.plot_degs_gene_ranking(adata, plot_cfg=pk.DEGPlotConfig(sort_by=LONE), show=False)


# ----------------------------------------------------------------- labels in the data

# A condition as a damaged .h5ad or a model's JSON can hold it.
LABEL = json.loads('"Tumor \\ud800"')
SHOWN_LABEL = "Tumor \ufffd"


@pytest.fixture(scope="module")
def _two_condition_cells():
    from support.datasets import make_processed_adata

    adata = make_processed_adata(n_cells=120, n_genes=60, results=False)
    conditions = adata.obs["condition"].astype(object)
    conditions.iloc[0] = LABEL  # sample S1 (condition Normal) now holds two conditions
    adata.obs["condition"] = conditions
    return adata


@pytest.fixture
def two_condition_cells(_two_condition_cells):
    return _two_condition_cells.copy()


@pytest.mark.parametrize("call", [
    pytest.param(lambda a: pk.plot_box_for_gene_expression_with_signif_difference(
        a, target_genes=["CD3E", "CD8A"], show=False), id="gene-box-tool"),
    pytest.param(lambda a: pk.plot_violin_for_gene_expression_with_signif_difference(
        a, target_genes=["CD3E", "CD8A"], show=False), id="violin-tool"),
    pytest.param(lambda a: deg.get_sample_to_group_dict(a.obs["sample"], a.obs["condition"]), id="deg-sample-map"),
    pytest.param(lambda a: dk.get_sample_to_group_dict(a.obs["sample"], a.obs["condition"]),
                 id="datakit-sample-map"),
])
def test_the_warning_about_two_conditions_shows_a_surrogate_label(two_condition_cells, call):
    with pytest.warns(UserWarning, match="samples whose cells hold more than one condition") as caught:
        call(two_condition_cells)
    messages = [str(w.message) for w in caught if "more than one condition" in str(w.message)]
    assert f"'S1' ({SHOWN_LABEL}, Normal)" in messages[0]


def _relabelled(column, old, new):
    from support.datasets import make_processed_adata

    adata = make_processed_adata(n_cells=200, n_genes=150, seed=1)
    adata.obs[column] = adata.obs[column].cat.rename_categories({old: new})
    return adata


# Every figure whose text shows these labels: ticks, legends, band and panel titles.
ALL_DRAWN = pk.SignifTestConfig(pval_cutoff=1.0)
GENES = ["CD3E", "CD8A", "GZMB", "IFNG"]


@pytest.mark.parametrize("column, old, tool, kwargs", [
    pytest.param("condition", "Tumor", "plot_celltype_population", {}, id="population-condition"),
    pytest.param("sample", "S1", "plot_celltype_population", {}, id="population-sample"),
    pytest.param("celltype_minor", "B cell", "plot_celltype_population", {}, id="population-cell-type"),
    pytest.param("condition", "Tumor", "plot_box_for_celltype_population_with_signif_difference",
                 {"test_cfg": ALL_DRAWN}, id="population-box"),
    pytest.param("condition", "Tumor", "plot_box_for_gene_expression_with_signif_difference",
                 {"target_genes": GENES, "test_cfg": ALL_DRAWN}, id="gene-box"),
    pytest.param("condition", "Tumor", "plot_violin_for_gene_expression_with_signif_difference",
                 {"target_genes": GENES, "test_cfg": pk.ViolinSignifTestConfig(pval_cutoff=1.0, log2_FC_cutoff=0.0)},
                 id="violin"),
    pytest.param("condition", "Tumor", "plot_cnv_heatmap", {}, id="cnv"),
    pytest.param("condition", "Tumor", "plot_cnv_heatmap", {"compute_cfg": pk.CNVComputeConfig(
        show_cna_spots=True, show_cna_summary=True, n_cells_min_default=5)}, id="cnv-with-summary"),
    pytest.param("condition", "Tumor", "plot_markers_and_expression_dot", {"target_cell": "T cell"}, id="markers"),
    pytest.param("celltype_major", "B cell", "plot_umap", {"items_to_plot": ["celltype_major"]}, id="umap",
                 marks=pytest.mark.slow),
])
@pytest.mark.filterwarnings("ignore:The `igraph` implementation of leiden:FutureWarning")
def test_labels_holding_a_surrogate_are_drawn(column, old, tool, kwargs):
    from support.images import decode_png

    result = pk.TOOL_FUNCS[tool](_relabelled(column, old, old + LABEL[-1]), show=False, **kwargs)
    assert not result.get("error"), result.get("error_message")
    images = result["img_base64"]
    if "compute_cfg" in kwargs:  # the summary's group names are measured to place its panels
        assert list(images) == ["CNV_heatmap", "CNA_spots_summary"]
    for image in images.values() if isinstance(images, dict) else [images]:
        decode_png(image)


def test_a_title_holding_a_surrogate_is_drawn_in_every_kind_of_figure(notebook):
    import matplotlib

    from support.images import decode_png

    pl_figure = pl.plot_population_grouped(
        pd.DataFrame({"Group": ["N", "T"], "B cell": [40.0, 60.0]}, index=["S1", "S2"]), title=LABEL)
    decode_png(pl_figure)
    with matplotlib.rc_context({"backend": "agg"}):  # pyplot's own figures, as in a notebook
        deg.plot_volcano(pd.DataFrame({"logFC": [2.0, -1.5], "pval_adj": [0.001, 0.02]}, index=["A", LABEL]),
                         title=LABEL)


def _expression_by_sample():
    samples = [f"S{i}" for i in range(6)]
    table = pd.DataFrame(np.arange(24, dtype=float).reshape(4, 6) % 5, index=["G1", "G2", "G3", "G4"],
                         columns=samples)
    return table, [LABEL, "Normal"] * 3


def _deg_tables():
    table = pd.DataFrame({"nz_pct_score": [0.9, 0.8], "nz_pct_pval": [0.001, 0.002], "nz_pct_test": [0.9, 0.8],
                          "nz_pct_ref": [0.1, 0.1]}, index=["CD3E", "CD8A"])
    return {LABEL + "_vs_others": table}


@pytest.mark.parametrize("call, check", [
    pytest.param(lambda: deg.simple_DEG(*_expression_by_sample(), pval_cutoff=1.0, logFC_cutoff=0.0, verbose=False),
                 lambda out: LABEL + "_vs_others" in out[1], id="deg-comparison-key"),
    pytest.param(lambda: pl.find_condition_specific_markers(_deg_tables(), surfaceome_only=False),
                 lambda out: list(out[0]) == [LABEL], id="marker-group"),
    pytest.param(lambda: dk.evaluate_performance([LABEL, "Normal"], [LABEL, "Normal"], labels=[LABEL, "Normal"]),
                 lambda out: f"F1 ({LABEL})" in out, id="metric-names"),
])
def test_a_surrogate_label_that_names_a_result_keeps_it_exactly(call, check):
    assert check(call())


def _tree_of_labels():
    import anndata as ad

    adata = ad.AnnData(np.zeros((2, 1)), obs=pd.DataFrame({"condition": [LABEL, "Normal"]}, index=["c0", "c1"]))
    adata.uns[LABEL] = {"note": LABEL}
    return dk.show_anndata_tree(adata)


def _two_conditions_in_one_sample():
    import anndata as ad

    obs = pd.DataFrame({"sample": [LABEL, LABEL], "condition": ["Tumor", "Normal"]}, index=["c0", "c1"])
    return pl.get_sample_to_group_map(ad.AnnData(np.zeros((2, 1)), obs=obs))


@pytest.mark.parametrize("call, error", [
    pytest.param(_tree_of_labels, None, id="tree-view"),
    pytest.param(lambda: deg.simple_DEG_pair(*_expression_by_sample(), verbose=True), None, id="printed-reference"),
    pytest.param(_two_conditions_in_one_sample, ValueError, id="sample-map-error"),
])
def test_a_surrogate_label_in_shown_text_is_replaced(call, error, capsys):
    if error is None:
        returned = call()
        shown = capsys.readouterr().out + (returned if isinstance(returned, str) else "")
    else:
        with pytest.raises(error) as caught:
            call()
        shown = str(caught.value)
    assert SHOWN_LABEL in shown and "\ud800" not in shown


def test_a_model_text_printed_by_ask_is_replaced(gpt_agent, model_service, capsys):
    from demokit.answers import router

    model_service.queue(json_answer=router(recurrent_query=True, plot=True, extra={"user_warning": LONE}))
    gpt_agent.ask("Compare GZMB")
    assert "⁉️ WARNING: before \ufffd after" in capsys.readouterr().out.splitlines()


def test_router_fields_shown_by_ask_are_replaced(gpt_agent, model_service, notebook):
    from demokit.answers import router

    gpt_agent.rem_router = False
    model_service.queue(json_answer=router(recurrent_query=True, plot=True, celltype=LONE))
    gpt_agent.ask("Compare GZMB")
    shown = [output.data["text/plain"] for output in notebook.outputs]
    assert "target_celltype: before \ufffd after" in shown
