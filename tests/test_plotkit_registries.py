"""The registries that file the catalogue under the tool names."""

from __future__ import annotations

import inspect

import pytest

import tulvek.pl
import tulvek.plotkit as pk
from support.catalogue_tables import CLASS_FIELDS, SCHEMA_OF, TOOL_CONFIGS, TOOLS


def test_registry_order_and_sizes():
    for registry in (pk.TOOL_FUNCS, pk.SCHEMA_REGISTRY, pk.FUNCTION_DEF_REGISTRY):
        assert list(registry) == TOOLS
    configured = [t for t in TOOLS if t != "plot_sankey"]
    assert list(pk.TOOL_CONFIG_MAP) == configured == list(pk.Config_Name_to_Class_map)


def test_aliases_are_the_same_objects():
    assert pk.Tool_config_map is pk.TOOL_CONFIG_MAP
    assert pk.FUNC_ARGS_SCHEMA_REGISTRY is pk.SCHEMA_REGISTRY
    assert pk.SCHEMA_REGISTRY["plot_gsea_go"] is pk.ACTION_SCHEMA_GSA is pk.ACTION_SCHEMA_GSEA


@pytest.mark.parametrize("tool", TOOLS)
def test_entries_are_the_module_objects(tool):
    assert pk.TOOL_FUNCS[tool] is getattr(pk, tool)
    assert pk.SCHEMA_REGISTRY[tool] is getattr(pk, SCHEMA_OF[tool])
    assert pk.FUNCTION_DEF_REGISTRY[tool] is getattr(pk, f"def_{tool}")
    configs = pk.TOOL_CONFIG_MAP.get(tool, {})
    assert {p: c.__name__ for p, c in configs.items()} == TOOL_CONFIGS.get(tool, {})
    assert list(configs) == list(TOOL_CONFIGS.get(tool, {}))  # entry order
    by_name = pk.Config_Name_to_Class_map.get(tool, {})
    assert list(by_name.items()) == [(c.__name__, c) for c in configs.values()]
    # each configuration parameter is declared as optional of its very class, default None
    params = inspect.signature(pk.TOOL_FUNCS[tool]).parameters
    for param, cls in configs.items():
        assert cls is getattr(pk, cls.__name__)
        assert params[param].annotation == f"Optional[{cls.__name__}]"
        assert params[param].default is None


def test_sankey_and_box_entries():
    assert pk.TOOL_FUNCS["plot_sankey"] is not tulvek.pl.plot_sankey
    assert pk.Config_Name_to_Class_map.get("plot_sankey", {}) == {}
    assert pk.TOOL_CONFIG_MAP.get("plot_sankey", {}) == {}
    gene = pk.TOOL_CONFIG_MAP["plot_box_for_gene_expression_with_signif_difference"]
    cci = pk.TOOL_CONFIG_MAP["plot_box_for_cci_with_signif_difference"]
    assert cci["style"] is gene["style"] is pk.BoxPlotStyle
    assert list(pk.Config_Name_to_Class_map["plot_box_for_celltype_population_with_signif_difference"]) == [
        "SignifTestConfig", "FeatureSelectConfig", "BoxPlotStyle"]


def test_every_configuration_class_is_filed_under_one_parameter_name():
    filed = {}
    for configs in pk.TOOL_CONFIG_MAP.values():
        for param, cls in configs.items():
            filed.setdefault(cls.__name__, set()).add(param)
    assert set(filed) == set(CLASS_FIELDS) - {"ObsFilter"}
    assert all(len(params) == 1 for params in filed.values())
    assert all("__allowed_kwargs__" not in configs for configs in pk.TOOL_CONFIG_MAP.values())


def test_unregistered_objects_stay_out():
    values = [v for registry in (pk.TOOL_FUNCS, pk.SCHEMA_REGISTRY, pk.FUNCTION_DEF_REGISTRY)
              for v in registry.values()]
    values += [c for m in (pk.TOOL_CONFIG_MAP, pk.Config_Name_to_Class_map) for c in
               (cls for entry in m.values() for cls in entry.values())]
    assert all(v is not pk.def_plot_box and v is not pk.BOXPLOT_COMMON_PROPS and v is not pk.ObsFilter
               for v in values)
    assert pk.def_plot_box not in pk.FUNCTION_DEF_REGISTRY.values()
