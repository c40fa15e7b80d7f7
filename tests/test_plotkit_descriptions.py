"""The model-facing tool descriptions (`def_` texts): source the planner reads, whose
declarations must agree with the module except where a difference is stated."""

from __future__ import annotations

import ast
import dataclasses
import inspect
import re

import pytest

import tulvek.plotkit as pk
from support.catalogue_tables import TOOLS

BOX = "def_plot_box"
BOX_GENE = "def_plot_box_for_gene_expression_with_signif_difference"
BOX_CCI = "def_plot_box_for_cci_with_signif_difference"
BOX_POP = "def_plot_box_for_celltype_population_with_signif_difference"
TEXTS = [BOX] + [f"def_{tool}" for tool in TOOLS]

# Field defaults the texts show differently from the classes: (text, class, field) -> shown.
SHOWN_DEFAULTS = {
    ("def_plot_cci_dots", "CCIDotPlotConfig", "pval_cutoff"): 0.1,
    ("def_plot_cci_dots", "CCIDotPlotConfig", "mean_cutoff"): 0.1,
    ("def_plot_degs_gene_ranking", "DEGPlotConfig", "pval_cutoff"): 0.01,
    ("def_plot_degs_gene_ranking", "DEGPlotConfig", "figsize"): (4, 2),
    ("def_plot_degs_gene_ranking", "DEGPlotConfig", "title_fontsize"): 12,
    ("def_plot_gsea_go", "GSAComputeConfig", "n_pws_to_show"): 20,
    ("def_plot_violin_for_gene_expression_with_signif_difference", "ViolinSignifTestConfig",
     "pval_cutoff"): 0.1,
}
# Declarations that show only the first fields of their class: (text, class) -> field count.
PARTIAL = {
    (BOX, "SignifTestConfig"): 2,
    (BOX_GENE, "SignifTestConfig"): 2,
    (BOX_CCI, "SignifTestConfig"): 2,
    ("def_plot_cci_dots", "CCIComputeConfig"): 2,  # its second declaration
}
# Parameter defaults of the tool headers that differ from the signature.
SHOWN_PARAMETERS = {
    ("plot_degs_gene_ranking", "target_cells"): "<required>",
    ("plot_umap", "items_to_plot"): ("condition", "celltype_major", "celltype_minor",
                                     "celltype_subset", "ploidy_dec", "sample"),
}


def norm(annotation: str) -> str:
    return ast.unparse(ast.parse(annotation, mode="eval"))


def parsed(name):
    return ast.parse(getattr(pk, name))


@pytest.mark.parametrize("name", TEXTS)
def test_declared_classes_agree_with_the_module(name):
    for node in parsed(name).body:
        if not isinstance(node, ast.ClassDef):
            continue
        assert [ast.unparse(d) for d in node.decorator_list] == ["dataclass"]
        cls = getattr(pk, node.name)
        fields = dataclasses.fields(cls)
        declared = [s for s in node.body if isinstance(s, ast.AnnAssign)]
        count = PARTIAL.get((name, node.name), len(fields))
        if len(declared) != count:  # a text may declare a class twice, once in full
            assert (name, node.name) in PARTIAL and len(declared) == len(fields)
        for stmt, field in zip(declared, fields, strict=False):
            assert stmt.target.id == field.name
            assert norm(ast.unparse(stmt.annotation)) == norm(field.type)
            if field.default is dataclasses.MISSING:
                assert stmt.value is None
                continue
            shown = ast.literal_eval(stmt.value)
            want = SHOWN_DEFAULTS.get((name, node.name, field.name), field.default)
            assert (type(shown), shown) == (type(want), want), (node.name, field.name)
        for stmt in node.body:
            if isinstance(stmt, ast.Assign):  # unannotated: a class attribute
                (target,) = stmt.targets
                assert getattr(cls, target.id) == ast.literal_eval(stmt.value)
                assert target.id not in {f.name for f in fields}


def test_class_attribute_min_nz_pct_is_shown_where_stated():
    for name in TEXTS:
        assert ("min_nz_pct = 0.2" in getattr(pk, name)) == (
            name in {BOX_POP, "def_plot_violin_for_gene_expression_with_signif_difference"}), name


def tool_header(name, tool):
    (node,) = [n for n in parsed(name).body if isinstance(n, ast.FunctionDef) and n.name == tool]
    return node


@pytest.mark.parametrize("tool", TOOLS)
def test_tool_header_agrees_with_the_signature(tool):
    node = tool_header(f"def_{tool}", tool)
    signature = inspect.signature(getattr(pk, tool))
    params = [p for p in signature.parameters.values() if p.name != "show" or tool == "plot_sankey"]
    assert [a.arg for a in node.args.args] == [params[0].name]
    assert [a.arg for a in node.args.kwonlyargs] == [p.name for p in params[1:]]
    for arg, default, param in zip(node.args.kwonlyargs, node.args.kw_defaults, params[1:]):
        assert norm(ast.unparse(arg.annotation)) == norm(param.annotation)
        shown = "<required>" if default is None else ast.literal_eval(default)
        want = "<required>" if param.default is inspect.Parameter.empty else param.default
        assert shown == SHOWN_PARAMETERS.get((tool, param.name), want), param.name
    if signature.return_annotation is inspect.Signature.empty:
        assert node.returns is None
    else:
        assert norm(ast.unparse(node.returns)) == norm(signature.return_annotation)


def test_box_texts_share_one_preamble_and_sections():
    head, *sections = re.split(r"(?<=\n)(?=\n\n# =+\n# Wrapper)", pk.def_plot_box)
    assert len(sections) == 3
    assert pk.def_plot_box_for_gene_expression_with_signif_difference == head + sections[0]
    assert pk.def_plot_box_for_cci_with_signif_difference == head + sections[1]
    line = "    pval_cutoff: float = 0.1\n"
    assert head.count(line) == 1
    extended = head.replace(line, line + "    log2_FC_cutoff: float = 0.1\n    min_nz_pct = 0.2\n")
    assert pk.def_plot_box_for_celltype_population_with_signif_difference == extended + sections[2]


# Keys of each text's closing result, in order (an outline that the model sees).
RESULT_KEYS = {
    "plot_cci_dots": ["condition", "requested_cells", "expanded_cells", "requested_genes",
                      "used_cci_source", "warnings", "img_base64"],
    "plot_cnv_heatmap": ["taxo_level", "subset_n_cells", "subset_applied", "groupby_requested",
                         "groupby_used", "Ns_min", "show_cna_spots", "N_cells_min", "cnv_obsm_key",
                         "cnv_uns_key", "img_base64"],
    "plot_degs_gene_ranking": ["deg_mode", "taxo_level", "requested_cells", "plotted_cells",
                               "missing_cells", "cells_without_deg", "img_base64", "warnings"],
    "plot_gsea_go": ["gsa_item", "gsa_mode", "use_ref", "taxo_level", "comp_item", "plot_type",
                     "requested_cells", "plotted_cells", "missing_cells", "cells_without_gsa",
                     "warnings", "img_base64", "ax"],
    "plot_markers_and_expression_dot": ["target_cell", "markers", "df_deg_dct_updated",
                                        "markers_used_for_plot", "subset", "title", "warnings"],
    "plot_celltype_population": ["category_col", "taxo_level", "subset", "sorted_by",
                                 "Cell counts per sample", "Cell percentages per sample",
                                 "img_base64", "images"],
    "plot_umap": ["subset", "cnv", "embed_key", "pca_key", "neighbors_key", "items_plotted",
                  "auto_tune_subset", "used_params", "cached_full_to_parent", "img_base64", "images"],
    "plot_violin_for_gene_expression_with_signif_difference": [
        "subset", "genes_plotted", "df_test", "warnings", "img_base64"],
    "plot_sankey": ["data", "html_base64", "img_base64", "WH", "warnings", "meta"],
    "plot_box_for_gene_expression_with_signif_difference": ["data", "df_raw", "subset"],
    "plot_box_for_cci_with_signif_difference": ["data", "df_raw", "subset"],
    "plot_box_for_celltype_population_with_signif_difference": ["data", "df_raw", "subset"],
}


@pytest.mark.parametrize("tool", TOOLS)
def test_result_outline(tool):
    body = ast.Module(body=tool_header(f"def_{tool}", tool).body, type_ignores=[])
    dicts = [n for n in ast.walk(body) if isinstance(n, ast.Dict) and len(n.keys) > 2]
    added = [ast.literal_eval(n.slice) for n in ast.walk(body)
             if isinstance(n, ast.Subscript) and isinstance(n.ctx, ast.Store)]
    keys = [ast.literal_eval(k) for k in dicts[0].keys] if dicts else added
    assert keys == RESULT_KEYS[tool]
    if tool == "plot_umap":
        used = [n for n in dicts if [ast.literal_eval(k) for k in n.keys][0] == "n_pcs"]
        assert [ast.literal_eval(k) for k in used[0].keys] == ["n_pcs", "n_neighbors", "clustering_res"]


@pytest.mark.parametrize("name, phrases", [
    pytest.param(BOX, ["# Wrapper 1) Gene expression (sample-mean) box plot",
                       "# Wrapper 2) CCI (sample-mean) box plot",
                       "# Wrapper 3) Celltype population (per-sample proportion) box plot",
                       'ylabel="Gene expression (sample mean)"', 'ylabel="CCI sample mean"',
                       'ylabel="Celltype proportion"', 'rename_key="celltype_minor"',
                       '    "Some Code"\n', "Short description:", "Parameters", "Returns", "Examples",
                       'ObsFilter(obs_col="condition", value="Tumor")'], id="box"),
    pytest.param("def_plot_cci_dots", [
        "Short description: Plot Cell-Cell Interaction (CCI) dot plot for selected cell types/genes.",
        '"CCI[condition]"', '"CCI"', "CCI_sample", "celltype_minor", "get_abbreviations",
        '"Some Code"'], id="cci"),
    pytest.param("def_plot_cnv_heatmap", [
        "Short description: Plot CNV heatmap (log2 CNR) grouped by a derived `cell_group` column.",
        "if groupby is sample/condition -> use *_for_deg, show CNA spots, Ns_min=4",
        '{"taxo_level": "minor"}', "# Main\n", "defaults that depend on the grouping",
        "Raw obs column names are also allowed"], id="cnv"),
    pytest.param("def_plot_degs_gene_ranking", [
        "Short description: Plot DEG results (gene ranking) for one or more target cell types.",
        "Tool-schema friendly wrapper around `brenxviz.plot_deg`.", "Expected AnnData structure",
        "DEG_stat", "DEG_vs_ref_stat", "# Main function"], id="deg"),
    pytest.param("def_plot_gsea_go", [
        "Short description: Plot GSEA/GO(GSA) results (in bar plots or dot plot) for one or more "
        "target cell types.", '"GSA_item for cell"', 'comp_item="Tumor_vs_Normal"', "pval_cutoff=1e-4",
        'cmap="Reds"', "n_pws_to_show=25", "# Main function"], id="gsa"),
    pytest.param("def_plot_markers_and_expression_dot", [
        "Short description: Dot plot showing marker expression patterns, e.g., subset markers or "
        "condition-specific markers for a given cell type.",
        "# Wrapper: find condition-specific markers + plot expression", '""" Some Code"""',
        "find_condition_specific_markers(df_deg, ...)",
        "plot_marker_exp(adata, markers=..., celltype_selection=..., ...)",
        '{"obs_col":"condition","value":"Tumor"}', "{target_cell} marker expression pattern",
        'Default "DEG"', "# selection / sampling", "# aesthetics / layout", "# filtering",
        "# rendering", "Subset selector for AnnData based on obs column equality."], id="marker"),
    pytest.param("def_plot_sankey", [
        "Tool-friendly Sankey plot from AnnData.obs columns.", "Parameters (LLM-facing)",
        '["celltype_major", "celltype_minor", "celltype_subset"]', "display_base64_auto",
        "sankey_to_base64_html(fig)", "int(fs * 1.1)", "margin=dict(t=90)", "start=1",
        "iframe_size="], id="sankey"),
    pytest.param("def_plot_celltype_population", [
        "Short description: Plot per-sample celltype population (counts and percentages) as "
        "grouped bars.", '{"obs_col": "condition", "value": "Tumor"}', '""" Some Code"""',
        '"ploidy" -> "ploidy_dec"'], id="population"),
    pytest.param("def_plot_umap", [
        "Short description: UMAP/t-SNE visualization, either based on gene-expression (X, default) "
        "or based on CNV (X_cnv).", "force_recompute_full", "highly variable genes",
        '""" Some Code"""', "or None for invalid targets"], id="umap"),
    pytest.param("def_plot_violin_for_gene_expression_with_signif_difference", [
        "Short description: Violin plots of gene expression across groups, for user-selected genes "
        "(target_genes) or statistically different genes (based on sample-mean testing).",
        'ObsFilter(obs_col="celltype_minor", value="Macrophage")', "test_group_diff",
        "get_gene_expression_mean", "# core layout", "# violin aesthetics", "# labeling",
        "# coloring", '{"obs_col":"celltype_minor","value":"Macrophage"}', 'ref_group="Normal"',
        "max_n_genes_to_plot=6", '""" Some Code"""'], id="violin"),
])
def test_fixed_phrases(name, phrases):
    text = getattr(pk, name)
    missing = [p for p in phrases if p not in text]
    assert not missing


def test_only_the_sankey_text_offers_show():
    for name in TEXTS:
        shows = "show: bool" in getattr(pk, name)
        assert shows == (name == "def_plot_sankey"), name
