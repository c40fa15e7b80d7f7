// Tool bodies that are not built yet. Each tool is registered all the same, with
// its full signature, and says clearly that it cannot run in this build. A body
// that lands moves out of this file into its own.
#include <string>

#include "common.hpp"
#include "plotkit.hpp"

namespace tulvek::plotkit {

namespace {

[[noreturn]] void not_available(const char* tool) {
    PyErr_SetString(PyExc_NotImplementedError, (std::string(tool) + " is not available yet").c_str());
    throw py::error_already_set();
}

}  // namespace

#define TULVEK_PENDING_TOOL(name) \
    py::object name##_impl(const common::Args&) { not_available(#name); }

TULVEK_PENDING_TOOL(plot_box_for_gene_expression_with_signif_difference)
TULVEK_PENDING_TOOL(plot_box_for_cci_with_signif_difference)
TULVEK_PENDING_TOOL(plot_box_for_celltype_population_with_signif_difference)
TULVEK_PENDING_TOOL(plot_cci_dots)
TULVEK_PENDING_TOOL(plot_degs_gene_ranking)
TULVEK_PENDING_TOOL(plot_gsea_go)
TULVEK_PENDING_TOOL(plot_markers_and_expression_dot)
TULVEK_PENDING_TOOL(plot_sankey)
TULVEK_PENDING_TOOL(plot_celltype_population)
TULVEK_PENDING_TOOL(plot_violin_for_gene_expression_with_signif_difference)

#undef TULVEK_PENDING_TOOL

}  // namespace tulvek::plotkit
