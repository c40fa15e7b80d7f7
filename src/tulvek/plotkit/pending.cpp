// Names that the agent module imports from the tool module.
#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

// Fills the module with placeholder names, so that attribute lookups and imports of them find
// something. Tool functions, configuration classes and the defaults builder go through
// def_unavailable one by one, while the registry names are bound to plain dicts. It needs nothing
// bound beforehand. Running it after the real bindings would overwrite the registries with empty
// dicts.
void init_pending(py::module_& m) {
    for (const char* name :
         {"plot_umap", "UMAPEmbedConfig", "UMAPPlotConfig", "plot_celltype_population",
          "PopulationComputeConfig", "PopulationPlotConfig", "plot_degs_gene_ranking",
          "DEGComputeConfig", "DEGPlotConfig", "plot_gsea_go", "GSAComputeConfig",
          "GSABarPlotConfig", "GSADotPlotConfig", "plot_cci_dots", "CCIComputeConfig",
          "CCIDotPlotConfig", "plot_cnv_heatmap", "CNVComputeConfig", "CNVHeatmapStyle",
          "CNVDataKeys", "plot_markers_and_expression_dot", "MarkerFindConfig", "MarkerPlotConfig",
          "plot_violin_for_gene_expression_with_signif_difference", "ViolinSignifTestConfig",
          "GeneSelectConfig", "ViolinPlotStyle",
          "plot_box_for_celltype_population_with_signif_difference",
          "plot_box_for_cci_with_signif_difference",
          "plot_box_for_gene_expression_with_signif_difference", "ObsFilter", "SignifTestConfig",
          "FeatureSelectConfig", "BoxPlotStyle", "build_tool_defaults_v3"})
        tulvek::common::def_unavailable(m, name);
    // Each pass makes its own dict, so these registries share no storage, and lookups by tool name
    // find no entry.
    for (const char* name : {"TOOL_FUNCS", "FUNCTION_DEF_REGISTRY", "Config_Name_to_Class_map",
                             "FUNC_ARGS_SCHEMA_REGISTRY", "TOOL_CONFIG_MAP"})
        m.attr(name) = py::dict();
}

}  // namespace tulvek::plotkit
