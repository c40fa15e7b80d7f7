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

TULVEK_PENDING_TOOL(plot_box_for_celltype_population_with_signif_difference)
TULVEK_PENDING_TOOL(plot_sankey)
TULVEK_PENDING_TOOL(plot_celltype_population)

#undef TULVEK_PENDING_TOOL

}  // namespace tulvek::plotkit
