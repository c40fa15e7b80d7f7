"""Tool defaults derived from the signatures and the configuration classes."""

from __future__ import annotations

import copy
import dataclasses
import inspect

import pytest

import tulvek.plotkit as pk
from support.catalogue_tables import field_defaults as fields

BOX_CFGS = {"test_cfg": fields("SignifTestConfig"), "select_cfg": fields("FeatureSelectConfig"),
            "style": fields("BoxPlotStyle")}

EXPECTED = {
    "plot_umap": {
        "items_to_plot": ("condition", "celltype_major", "celltype_minor", "ploidy_dec", "sample"),
        "targets": None, "full_name": False,
        "embed_cfg": fields("UMAPEmbedConfig"), "plot_cfg": fields("UMAPPlotConfig"),
        "auto_tune_subset": "off", "cache_full_to_parent": True, "force_recompute_full": False,
        "show": True},
    "plot_celltype_population": {
        "targets": None, "compute_cfg": fields("PopulationComputeConfig"),
        "plot_cfg": fields("PopulationPlotConfig"), "show": True},
    "plot_degs_gene_ranking": {
        "target_cells": (), "target_genes": (), "compute_cfg": fields("DEGComputeConfig"),
        "plot_cfg": fields("DEGPlotConfig"), "show": True},
    "plot_gsea_go": {
        "target_cells": None, "plot_type": "bar", "compute_cfg": fields("GSAComputeConfig"),
        "bar_cfg": fields("GSABarPlotConfig"), "dot_cfg": fields("GSADotPlotConfig"), "show": True},
    "plot_cci_dots": {
        "target_cells": (), "target_genes": (), "compute_cfg": fields("CCIComputeConfig"),
        "dot_cfg": fields("CCIDotPlotConfig"), "rename_dict": None, "show": True},
    "plot_cnv_heatmap": {
        "targets": None, "compute_cfg": fields("CNVComputeConfig"),
        "style": fields("CNVHeatmapStyle"), "keys": {"cnv_obsm_key": "X_cnv", "cnv_uns_key": "cnv"},
        "rename_dict": None, "show": True},
    "plot_markers_and_expression_dot": {
        "target_cell": None, "deg_key": None, "targets": None, "title": None,
        "find_cfg": fields("MarkerFindConfig"), "plot_cfg": fields("MarkerPlotConfig"), "show": True},
    "plot_violin_for_gene_expression_with_signif_difference": {
        "target_genes": (), "targets": None, "obs_group_col": "condition", "group_col_out": "Group",
        "test_cfg": fields("ViolinSignifTestConfig"), "select_cfg": fields("GeneSelectConfig"),
        "style": fields("ViolinPlotStyle"), "show": True},
    "plot_box_for_gene_expression_with_signif_difference": {
        "target_cells": (), "target_genes": (), "targets": None, "obs_group_col": "condition",
        "group_col_out": "Group", **BOX_CFGS, "rename_dict": None, "show": True},
    "plot_box_for_cci_with_signif_difference": {
        "target_cells": (), "target_genes": (), "targets": None, **BOX_CFGS,
        "rename_dict": None, "show": True},
    "plot_box_for_celltype_population_with_signif_difference": {
        "taxo_level": "minor", "targets": None, **BOX_CFGS, "rename_dict": None, "show": True},
    "plot_sankey": {
        "text_fs": 12, "min_th": 0, "WH": (600, 800), "title": None, "level_names": None,
        "show": True},
}


def test_defaults_table_for_the_shipped_registries(capsys):
    table = pk.build_tool_defaults_v3(pk.TOOL_FUNCS, pk.TOOL_CONFIG_MAP)
    # repr keeps key order and tells 1 from 1.0 and tuples from lists
    assert repr(table) == repr(EXPECTED)
    assert capsys.readouterr().out == ""


def test_table_is_new_plain_data_every_time():
    first = pk.build_tool_defaults_v3(pk.TOOL_FUNCS, pk.TOOL_CONFIG_MAP)
    second = pk.build_tool_defaults_v3(pk.TOOL_FUNCS, pk.TOOL_CONFIG_MAP)
    assert first == second and first is not second
    assert first["plot_umap"]["embed_cfg"] is not second["plot_umap"]["embed_cfg"]
    first["plot_cnv_heatmap"]["compute_cfg"]["target_cells"] = ["changed"]
    first["plot_box_for_cci_with_signif_difference"]["style"]["ncols"] = 99
    assert pk.CNVComputeConfig().target_cells == ()
    assert pk.BoxPlotStyle().ncols == 3
    # the three box tools get separate dicts of the shared classes
    assert second["plot_box_for_gene_expression_with_signif_difference"]["style"]["ncols"] == 3
    assert pk.build_tool_defaults_v3(pk.TOOL_FUNCS, pk.TOOL_CONFIG_MAP) == second


# ----------------------------------------------------------------- own maps

@dataclasses.dataclass(frozen=True)
class Inner:
    size: tuple = (1, 2)


@dataclasses.dataclass
class Cfg:
    level: int = 1
    names: tuple = ()
    inner: Inner = Inner()  # a nested dataclass; asdict turns it into a dict too


@dataclasses.dataclass
class NeedsValue:
    required: int


def python_tool(adata, *args, cfg=None, nested=Cfg(level=5), items=[1, 2], obs_columns, **kwargs):  # noqa: B006
    return None


class Uninspectable:
    """A callable whose signature cannot be read (inspect raises ValueError)."""

    def __call__(self, *args, **kwargs):
        return None

    @property
    def __signature__(self):
        raise ValueError("no signature")


def test_signature_path_with_python_tools():
    table = pk.build_tool_defaults_v3({"t": python_tool}, {"t": {"cfg": Cfg, "absent": Cfg}})
    assert table == {"t": {"cfg": {"level": 1, "names": (), "inner": {"size": (1, 2)}},
                           "nested": {"level": 5, "names": (), "inner": {"size": (1, 2)}},
                           "items": [1, 2]}}
    assert list(table["t"]) == ["cfg", "nested", "items"]  # signature order; no *args, **kwargs
    assert table["t"]["items"] is not inspect.signature(python_tool).parameters["items"].default


def test_fallback_path_when_the_signature_cannot_be_read():
    config_map = {"u": {"a": Cfg, "broken": NeedsValue}, "n": {}}
    table = pk.build_tool_defaults_v3({"u": Uninspectable(), "n": 5, "x": Uninspectable()}, config_map)
    assert table == {"u": {"a": {"level": 1, "names": (), "inner": {"size": (1, 2)}}, "broken": {}},
                     "n": {}, "x": {}}


def test_maps_other_than_the_function_map_add_nothing():
    assert pk.build_tool_defaults_v3({}, pk.TOOL_CONFIG_MAP) == {}
    assert pk.build_tool_defaults_v3({"plot_sankey": pk.plot_sankey},
                                     {"plot_umap": {"embed_cfg": pk.UMAPEmbedConfig}}) == {
        "plot_sankey": EXPECTED["plot_sankey"]}


def test_failures_propagate():
    with pytest.raises(TypeError, match="required"):
        pk.build_tool_defaults_v3({"t": python_tool}, {"t": {"cfg": NeedsValue}})

    class Exploding:
        def __call__(self):
            return None

        @property
        def __signature__(self):
            raise RuntimeError("inspection broke")

    with pytest.raises(RuntimeError, match="inspection broke"):
        pk.build_tool_defaults_v3({"t": Exploding()}, {})


@pytest.mark.parametrize("kwargs, argument, got", [
    pytest.param({"tool_funcs": None, "Tool_config_map": {}}, "tool_funcs", "NoneType", id="funcs-none"),
    pytest.param({"tool_funcs": {}, "Tool_config_map": [("t", {})]}, "Tool_config_map", "list", id="map-list"),
])
def test_arguments_must_be_dicts(kwargs, argument, got):
    with pytest.raises(TypeError, match=rf"Argument '{argument}' has incorrect type \(expected dict, got {got}\)"):
        pk.build_tool_defaults_v3(**kwargs)


def test_arguments_are_not_modified():
    funcs, configs = dict(pk.TOOL_FUNCS), copy.copy(pk.TOOL_CONFIG_MAP)
    pk.build_tool_defaults_v3(pk.TOOL_FUNCS, pk.TOOL_CONFIG_MAP)
    assert pk.TOOL_FUNCS == funcs and pk.TOOL_CONFIG_MAP == configs


def test_to_plain():
    cfg = Cfg(names=("a",))
    assert pk._to_plain(cfg) == {"level": 1, "names": ("a",), "inner": {"size": (1, 2)}}
    nested = {"k": [1, {"x": 2}]}
    plain = pk._to_plain(nested)
    assert plain == nested and plain is not nested and plain["k"][1] is not nested["k"][1]
    assert str(inspect.signature(pk._to_plain)) == "(v)"
    assert str(inspect.signature(pk.build_tool_defaults_v3)) == (
        "(tool_funcs: 'dict', Tool_config_map: 'dict') -> 'dict'")
