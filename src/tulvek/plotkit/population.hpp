// Shared by the population and Sankey tools: the selector and taxonomy helpers'
// bodies and the hand-over between the Sankey tool's flow table and its figure.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

#include "common.hpp"
#include "signif_tools.hpp"
#include "stored.hpp"  // new_list

namespace tulvek::plotkit {

namespace py = pybind11;

// The helpers' bodies, for the tools to call directly.
py::str category_col_from_taxo(py::handle taxo_level);
py::object normalize_targets(py::handle targets);
py::object subset_adata_pop(py::handle adata, py::handle targets);
// The selector's cells: false when it is invalid or fits no cell; else true with
// `mask` None (all cells) or the numpy boolean cell mask.
bool selector_mask(py::handle adata, py::handle targets, py::object& mask);
py::object pick_most_abundant_category(py::handle df_pct);

// The Sankey tool's two halves (sankey_table.cpp, sankey_figure.cpp).
struct SankeyGeometry {
    long long width = 0;
    long long height = 0;
    double level_y = 0.0;
    double title_y = 0.0;
};
// Nodes (labels in index order) and links (source, target, cell count).
struct SankeyFlow {
    py::list labels;
    py::list sources;
    py::list targets;
    py::list values;
};
struct SankeyCall {
    py::object obs_columns;
    py::object level_names;
    py::object title;
    py::object fs;  // integer font size
    py::object th;  // integer link threshold
    bool show = false;
    py::list warnings;  // what the figure does not show of the request
};
// Size and annotation heights from the per-level value texts, before any threshold.
SankeyGeometry sankey_geometry(const py::list& level_texts);
// Builds the figure and its HTML payload, shows it when asked, returns the result.
py::dict sankey_success(const SankeyCall& call, const SankeyGeometry& geometry,
                        const SankeyFlow& flow, std::size_t n_levels);

}  // namespace tulvek::plotkit
