// The registries that file the catalogue under the tool names, in registry order.
// Every value is looked up by its module name now, so it is the last binding of
// that name (the module's own `plot_sankey`, the violin section's `ObsFilter`).
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace {

// Builds the dicts that lead from a tool's name to its function, argument schema, description text
// and configuration classes. One static table drives them all, so its row order is the insertion
// order of each dict, and a new tool needs a single row. The table holds names only;
// init_registries resolves them against the module, so the tools, classes, schemas and texts must
// be bound before it runs. A name that is not bound raises AttributeError and stops the
// initialisation.
struct ToolEntry {
    const char* tool;
    const char* schema;
    // Configuration parameter -> class name; empty for a tool without one.
    std::vector<std::pair<const char*, const char*>> configs;
};

const std::vector<ToolEntry>& tool_table() {
    static const std::vector<ToolEntry> table = {
        {"plot_umap", "ACTION_SCHEMA_UMAP",
         {{"embed_cfg", "UMAPEmbedConfig"}, {"plot_cfg", "UMAPPlotConfig"}}},
        {"plot_celltype_population", "ACTION_SCHEMA_POPULATION",
         {{"compute_cfg", "PopulationComputeConfig"}, {"plot_cfg", "PopulationPlotConfig"}}},
        {"plot_degs_gene_ranking", "ACTION_SCHEMA_DEG",
         {{"compute_cfg", "DEGComputeConfig"}, {"plot_cfg", "DEGPlotConfig"}}},
        {"plot_gsea_go", "ACTION_SCHEMA_GSA",
         {{"compute_cfg", "GSAComputeConfig"},
          {"bar_cfg", "GSABarPlotConfig"},
          {"dot_cfg", "GSADotPlotConfig"}}},
        {"plot_cci_dots", "ACTION_SCHEMA_CCI",
         {{"compute_cfg", "CCIComputeConfig"}, {"dot_cfg", "CCIDotPlotConfig"}}},
        {"plot_cnv_heatmap", "ACTION_SCHEMA_CNV",
         {{"compute_cfg", "CNVComputeConfig"}, {"style", "CNVHeatmapStyle"}, {"keys", "CNVDataKeys"}}},
        {"plot_markers_and_expression_dot", "ACTION_SCHEMA_MARKER",
         {{"find_cfg", "MarkerFindConfig"}, {"plot_cfg", "MarkerPlotConfig"}}},
        {"plot_violin_for_gene_expression_with_signif_difference", "ACTION_SCHEMA_VIOLIN",
         {{"test_cfg", "ViolinSignifTestConfig"},
          {"select_cfg", "GeneSelectConfig"},
          {"style", "ViolinPlotStyle"}}},
        {"plot_box_for_gene_expression_with_signif_difference", "ACTION_SCHEMA_BOX_GENE",
         {{"test_cfg", "SignifTestConfig"}, {"select_cfg", "FeatureSelectConfig"}, {"style", "BoxPlotStyle"}}},
        {"plot_box_for_cci_with_signif_difference", "ACTION_SCHEMA_BOX_CCI",
         {{"test_cfg", "SignifTestConfig"}, {"select_cfg", "FeatureSelectConfig"}, {"style", "BoxPlotStyle"}}},
        {"plot_box_for_celltype_population_with_signif_difference", "ACTION_SCHEMA_BOX_POPULATION",
         {{"test_cfg", "SignifTestConfig"}, {"select_cfg", "FeatureSelectConfig"}, {"style", "BoxPlotStyle"}}},
        {"plot_sankey", "ACTION_SCHEMA_SANKEY", {}},
    };
    return table;
}

}  // namespace

// The values are references taken at this moment: rebinding a tool or class on the module
// afterwards does not change what the registries hold.
void init_registries(py::module_& m) {
    const auto& table = tool_table();

    py::dict by_class_name;
    for (const auto& entry : table) {
        // plot_sankey, the one row with no configuration class, gets no key in either
        // configuration map, though it does appear in the function, schema and text registries.
        // Code that looks up a tool's configurations must allow for the absent key.
        if (entry.configs.empty()) continue;
        py::dict inner;
        // The inner key is the class name: plot_umap gets "UMAPEmbedConfig" and "UMAPPlotConfig".
        // Two parameters of one tool sharing a class would collapse into one entry here, but not
        // in the map by parameter below.
        for (const auto& [param, cls] : entry.configs) inner[cls] = m.attr(cls);
        by_class_name[entry.tool] = inner;
    }
    m.attr("Config_Name_to_Class_map") = by_class_name;

    py::dict by_param;
    for (const auto& entry : table) {
        if (entry.configs.empty()) continue;
        py::dict inner;
        for (const auto& [param, cls] : entry.configs) inner[param] = m.attr(cls);
        by_param[entry.tool] = inner;
    }
    m.attr("TOOL_CONFIG_MAP") = by_param;
    // Both names refer to one dict, so an entry added through either shows up under the other. The
    // two schema registry names below share theirs in the same way.
    m.attr("Tool_config_map") = by_param;

    py::dict funcs, schemas, texts;
    for (const auto& entry : table) funcs[entry.tool] = m.attr(entry.tool);
    m.attr("TOOL_FUNCS") = funcs;
    for (const auto& entry : table) schemas[entry.tool] = m.attr(entry.schema);
    m.attr("SCHEMA_REGISTRY") = schemas;
    m.attr("FUNC_ARGS_SCHEMA_REGISTRY") = schemas;
    // The description's name is the tool name with a prefix, for example "def_plot_umap". The
    // attribute accessor keeps just the character pointer, so the joined string must live until
    // the lookup is done; keeping it all in one statement ensures that.
    for (const auto& entry : table) texts[entry.tool] = m.attr(("def_" + std::string(entry.tool)).c_str());
    m.attr("FUNCTION_DEF_REGISTRY") = texts;
}

}  // namespace tulvek::plotkit
