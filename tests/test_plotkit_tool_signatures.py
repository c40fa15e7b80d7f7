"""The twelve tools as the catalogue registers them: Python-like signatures, the entry
type tests, and bodies that are not built yet."""

from __future__ import annotations

import inspect

import pytest

import tulvek.plotkit as pk
from support.catalogue_tables import TOOLS

SIGNATURES = {
    "plot_umap":
        "(adata_t, *, items_to_plot: 'Sequence[str]' = ('condition', 'celltype_major', "
        "'celltype_minor', 'ploidy_dec', 'sample'), targets: 'Optional[Dict[str, Any]]' = None, "
        "full_name: 'bool' = False, embed_cfg: 'Optional[UMAPEmbedConfig]' = None, "
        "plot_cfg: 'Optional[UMAPPlotConfig]' = None, "
        "auto_tune_subset: \"Literal['off', 'safe', 'aggressive']\" = 'off', "
        "cache_full_to_parent: 'bool' = True, force_recompute_full: 'bool' = False, "
        "show: 'bool' = True)",
    "plot_celltype_population":
        "(adata_t, *, targets: 'Optional[Dict[str, Any]]' = None, "
        "compute_cfg: 'Optional[PopulationComputeConfig]' = None, "
        "plot_cfg: 'Optional[PopulationPlotConfig]' = None, show: 'bool' = True) "
        "-> 'Optional[Dict[str, Any]]'",
    "plot_degs_gene_ranking":
        "(adata, *, target_cells: 'Sequence[str]' = (), target_genes: 'Sequence[str]' = (), "
        "compute_cfg: 'Optional[DEGComputeConfig]' = None, "
        "plot_cfg: 'Optional[DEGPlotConfig]' = None, show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_gsea_go":
        "(adata, *, target_cells: 'Sequence[str]' = None, plot_type: 'GSAPlotType' = 'bar', "
        "compute_cfg: 'Optional[GSAComputeConfig]' = None, "
        "bar_cfg: 'Optional[GSABarPlotConfig]' = None, dot_cfg: 'Optional[GSADotPlotConfig]' = None, "
        "show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_cci_dots":
        "(adata, *, target_cells: 'Sequence[str]' = (), target_genes: 'Sequence[str]' = (), "
        "compute_cfg: 'Optional[CCIComputeConfig]' = None, dot_cfg: 'Optional[CCIDotPlotConfig]' = None, "
        "rename_dict: 'Optional[dict]' = None, show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_cnv_heatmap":
        "(adata, *, targets: 'Optional[Dict[str, Any]]' = None, "
        "compute_cfg: 'Optional[CNVComputeConfig]' = None, style: 'Optional[CNVHeatmapStyle]' = None, "
        "keys: 'Optional[CNVDataKeys]' = None, rename_dict: 'Optional[dict]' = None, "
        "show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_markers_and_expression_dot":
        "(adata_t, *, target_cell: 'Optional[str]' = None, deg_key: 'str' = None, "
        "targets: 'Optional[Dict[str, Any]]' = None, title: 'Optional[str]' = None, "
        "find_cfg: 'Optional[MarkerFindConfig]' = None, plot_cfg: 'Optional[MarkerPlotConfig]' = None, "
        "show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_violin_for_gene_expression_with_signif_difference":
        "(adata_t, *, target_genes: 'Sequence[str]' = (), targets: 'Optional[Dict[str, Any]]' = None, "
        "obs_group_col: 'str' = 'condition', group_col_out: 'str' = 'Group', "
        "test_cfg: 'Optional[ViolinSignifTestConfig]' = None, "
        "select_cfg: 'Optional[GeneSelectConfig]' = None, style: 'Optional[ViolinPlotStyle]' = None, "
        "show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_box_for_gene_expression_with_signif_difference":
        "(adata_t, *, target_cells: 'Sequence[str]' = (), target_genes: 'Sequence[str]' = (), "
        "targets: 'Optional[Dict[str, Any]]' = None, obs_group_col: 'str' = 'condition', "
        "group_col_out: 'str' = 'Group', test_cfg: 'Optional[SignifTestConfig]' = None, "
        "select_cfg: 'Optional[FeatureSelectConfig]' = None, style: 'Optional[BoxPlotStyle]' = None, "
        "rename_dict: 'Optional[dict]' = None, show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_box_for_cci_with_signif_difference":
        "(adata_t, *, target_cells: 'Sequence[str]' = (), target_genes: 'Sequence[str]' = (), "
        "targets: 'Optional[Dict[str, Any]]' = None, test_cfg: 'Optional[SignifTestConfig]' = None, "
        "select_cfg: 'Optional[FeatureSelectConfig]' = None, style: 'Optional[BoxPlotStyle]' = None, "
        "rename_dict: 'Optional[dict]' = None, show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_box_for_celltype_population_with_signif_difference":
        "(adata_t, *, taxo_level: \"Literal['major', 'minor', 'subset']\" = 'minor', "
        "targets: 'Optional[Dict[str, Any]]' = None, test_cfg: 'Optional[SignifTestConfig]' = None, "
        "select_cfg: 'Optional[FeatureSelectConfig]' = None, style: 'Optional[BoxPlotStyle]' = None, "
        "rename_dict: 'Optional[dict]' = None, show: 'bool' = True) -> 'Dict[str, Any]'",
    "plot_sankey":
        "(adata_t, *, obs_columns: 'List[str]', text_fs: 'int' = 12, min_th: 'int' = 0, "
        "WH: 'Tuple[int, int]' = (600, 800), title: 'Optional[str]' = None, "
        "level_names: 'Optional[List[str]]' = None, show: 'bool' = True) -> 'Dict[str, Any]'",
}

# The smallest call that passes every entry test of the tool.
MINIMAL = {name: {} for name in TOOLS} | {"plot_sankey": {"obs_columns": ["a", "b"]}}
# Tools whose bodies are built; they have tests of their own.
# Tools whose bodies are built; the others say they are not available yet.
BUILT = {"plot_degs_gene_ranking", "plot_gsea_go", "plot_cci_dots", "plot_umap", "plot_cnv_heatmap",
         "plot_box_for_gene_expression_with_signif_difference", "plot_box_for_cci_with_signif_difference",
         "plot_violin_for_gene_expression_with_signif_difference", "plot_markers_and_expression_dot"}
PENDING = [name for name in TOOLS if name not in BUILT]


@pytest.mark.parametrize("name", TOOLS)
def test_signature_as_inspect_reads_it(name):
    tool = getattr(pk, name)
    assert str(inspect.signature(tool)) == SIGNATURES[name]
    assert (tool.__name__, tool.__qualname__, tool.__module__) == (name, name, "tulvek.plotkit")
    assert tool.__doc__.strip()
    # the data matrix is the only positional parameter
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        tool(object(), (), **MINIMAL[name])


def reaches_body(tool, kwargs):
    """Calls the tool on a stand-in data matrix: a body not built yet raises
    NotImplementedError naming it; a built one fails on the stand-in or returns,
    but never with the entry test's argument error."""
    if tool not in BUILT:
        with pytest.raises(NotImplementedError, match=tool):
            getattr(pk, tool)(object(), **kwargs)
        return
    try:
        getattr(pk, tool)(object(), **kwargs)
    except Exception as error:  # noqa: BLE001 - any failure inside the body will do
        assert "has incorrect type" not in str(error) and "argument" not in str(error)


@pytest.mark.parametrize("name", PENDING)
def test_tool_body_not_built_names_the_tool(name):
    with pytest.raises(NotImplementedError, match=rf"^{name} is not available yet$"):
        getattr(pk, name)(object(), **MINIMAL[name])


def test_signature_defaults_are_exact_values():
    sankey = inspect.signature(pk.plot_sankey).parameters
    assert sankey["WH"].default == (600, 800) and all(type(v) is int for v in sankey["WH"].default)
    umap = inspect.signature(pk.plot_umap).parameters["items_to_plot"].default
    assert type(umap) is tuple and "celltype_subset" not in umap
    assert pk.plot_gsea_go.__kwdefaults__["target_cells"] is None
    assert pk.plot_sankey.__kwdefaults__ == {"text_fs": 12, "min_th": 0, "WH": (600, 800),
                                             "title": None, "level_names": None, "show": True}
    assert pk.plot_umap.__annotations__.get("return") is None


def test_violin_docstring_opens_with_its_purpose():
    doc = pk.plot_violin_for_gene_expression_with_signif_difference.__doc__
    assert doc.startswith("Violin plots of log1p-normalised gene expression across groups")
    assert "sample-mean testing" in doc.split("\n\n")[0]


BOX_GENE = "plot_box_for_gene_expression_with_signif_difference"
BOX_CCI = "plot_box_for_cci_with_signif_difference"
BOX_POP = "plot_box_for_celltype_population_with_signif_difference"
VIOLIN = "plot_violin_for_gene_expression_with_signif_difference"
MARKER = "plot_markers_and_expression_dot"


@pytest.mark.parametrize("tool, kwargs, argument, expected, got", [
    pytest.param(BOX_GENE, {"obs_group_col": None}, "obs_group_col", "str", "NoneType", id="box-group-none"),
    pytest.param(BOX_GENE, {"group_col_out": 3}, "group_col_out", "str", "int", id="box-group-out-int"),
    pytest.param(BOX_GENE, {"targets": ["condition", "Tumor"]}, "targets", "dict", "list", id="box-targets-list"),
    pytest.param(BOX_GENE, {"rename_dict": "abbrev"}, "rename_dict", "dict", "str", id="box-rename-str"),
    pytest.param(BOX_CCI, {"targets": ("a", "b")}, "targets", "dict", "tuple", id="cci-box-targets"),
    pytest.param(BOX_CCI, {"rename_dict": []}, "rename_dict", "dict", "list", id="cci-box-rename"),
    pytest.param(BOX_POP, {"targets": "condition"}, "targets", "dict", "str", id="pop-box-targets"),
    pytest.param(MARKER, {"deg_key": 5}, "deg_key", "str", "int", id="marker-deg-key"),
    pytest.param(VIOLIN, {"obs_group_col": None}, "obs_group_col", "str", "NoneType", id="violin-none"),
    pytest.param(VIOLIN, {"obs_group_col": 3}, "obs_group_col", "str", "int", id="violin-int"),
    pytest.param(VIOLIN, {"group_col_out": b"G"}, "group_col_out", "str", "bytes", id="violin-bytes"),
    pytest.param("plot_sankey", {"obs_columns": ["a", "b"], "text_fs": "12"}, "text_fs", "int", "str", id="sankey-text"),
    pytest.param("plot_sankey", {"obs_columns": ["a", "b"], "min_th": None}, "min_th", "int", "NoneType", id="sankey-none"),
])
def test_entry_type_test_names_the_argument(tool, kwargs, argument, expected, got):
    message = f"Argument '{argument}' has incorrect type (expected {expected}, got {got})"
    with pytest.raises(TypeError) as caught:
        getattr(pk, tool)(object(), **kwargs)
    assert str(caught.value) == message


def test_dict_subclass_is_refused_for_a_type_tested_dict():
    class Selector(dict):
        pass

    with pytest.raises(TypeError, match=r"Argument 'targets' has incorrect type \(expected dict, got Selector\)"):
        pk.plot_box_for_gene_expression_with_signif_difference(object(), targets=Selector())


@pytest.mark.parametrize("tool, kwargs", [
    pytest.param(BOX_GENE, {"targets": None, "rename_dict": None, "target_cells": "x",
                            "test_cfg": {"any": "thing"}, "show": None}, id="box-untested-and-none"),
    pytest.param(BOX_GENE, {"targets": {"obs_col": "condition", "value": "Tumor"},
                            "rename_dict": {}}, id="box-dicts"),
    pytest.param(BOX_POP, {"taxo_level": 5}, id="pop-box-taxo-untested"),
    pytest.param(MARKER, {"deg_key": None}, id="marker-deg-key-none"),
    pytest.param(MARKER, {"deg_key": "DEG", "targets": ["a", "b"], "target_cell": 1}, id="marker-untested"),
    pytest.param("plot_sankey", {"obs_columns": "x", "text_fs": 12.9, "min_th": True, "WH": None}, id="sankey-numbers"),
    pytest.param(VIOLIN, {"targets": "x", "test_cfg": "x"}, id="violin-untested"),
])
def test_values_outside_the_entry_tests_reach_the_body(tool, kwargs):
    reaches_body(tool, kwargs)


@pytest.mark.parametrize("tool, kwargs, error", [
    pytest.param("plot_cci_dots", {"rename_dict": "x", "target_cells": None}, "'NoneType' object is not iterable",
                 id="cci-untested"),
    pytest.param("plot_gsea_go", {"plot_type": "line", "show": [], "target_cells": 5},
                 "object of type 'int' has no len()", id="gsa-untested"),
    pytest.param("plot_degs_gene_ranking", {"target_cells": 5, "target_genes": None},
                 "object of type 'int' has no len()", id="deg-untested"),
])
def test_values_outside_the_entry_tests_reach_a_built_body(adata, tool, kwargs, error):
    # the body's own use of the value fails, not the entry test
    with pytest.raises(TypeError) as caught:
        getattr(pk, tool)(adata, **kwargs)
    assert str(caught.value) == error


def test_built_tools_take_their_untested_values_into_the_body():
    # an unusable selector is the embedding tool's own message, not an entry error
    assert pk.plot_umap(object(), auto_tune_subset="weird", targets=[1], full_name=None) == (
        "❌ERROR: targets [1] seems not properly defined.")
    # the level hint is read; the missing data matrix fails only at the cell selection
    with pytest.raises(AttributeError, match="obs"):
        pk.plot_cnv_heatmap(object(), targets={"taxo_level": "minor"}, rename_dict=1)


def test_sankey_needs_obs_columns_before_any_work():
    with pytest.raises(TypeError, match=r"plot_sankey\(\) needs keyword-only argument obs_columns"):
        pk.plot_sankey(object())


def test_unknown_keyword_is_refused():
    with pytest.raises(TypeError, match=r"plot_umap\(\) got an unexpected keyword argument 'colour'"):
        pk.plot_umap(object(), colour="red")


@pytest.mark.parametrize("name, signature", [
    ("find_tumor_origin_celltype", "(adata)"),
    ("_select_cci_object", "(adata, condition: 'Optional[str]', aggregation_level: 'Optional[str]') -> 'Any'"),
    ("_expand_target_cells_with_ploidy",
     "(adata, target_cells: 'Sequence[str]', *, enabled: 'bool') -> 'list[str]'"),
    ("_get_cell_rename_map", "(rename_dict: 'Optional[dict]') -> 'Optional[dict]'"),
    ("get_subset_from_cci_result_df", "(cci_res_df, target_genes, colA='gene_A', colB='gene_B')"),
    ("_infer_taxo_level", "(adata, taxo_level: 'Optional[str]') -> 'Optional[str]'"),
    ("_select_gsa_item", "(adata, *, gsa_mode: 'GSAMode', use_ref: 'bool') -> 'GSASource'"),
    ("_safe_get_nested", "(obj: 'Any', comp_item: 'Optional[str]') -> 'Any'"),
])
def test_stored_result_helper_signatures(name, signature):
    helper = getattr(pk, name)
    assert str(inspect.signature(helper)) == signature
    assert (helper.__name__, helper.__module__) == (name, "tulvek.plotkit")
    assert helper.__doc__.strip()
