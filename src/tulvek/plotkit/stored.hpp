// Helpers of the stored-result tools (DEG ranking, gene-set enrichment, interaction
// dots), shared by their files; the register_* functions are called at the marked
// spots of the section files.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"

namespace tulvek::plotkit {

namespace py = pybind11;

void register_infer_taxo_level(py::module_& m);      // deg_ranking_tool.cpp (bound twice)
void register_gsa_selection(py::module_& m);         // gsa_select.cpp
void register_tumor_origin(py::module_& m);          // tumour_origin.cpp
void register_ploidy_helpers(py::module_& m);        // tumour_origin.cpp
void register_cci_selection(py::module_& m);         // cci_select.cpp
void register_cci_filter(py::module_& m);            // cci_filter.cpp

// A name of the tool module looked up when called, as a Python global is, so that a
// later binding (or a test's replacement) of a helper or renderer is the one used.
inline constexpr common::ModuleAttrs tool_global{"tulvek.plotkit"};
// pandas DataFrame (subclasses included), dict (subclasses included).
bool is_table(py::handle value);
bool is_dict(py::handle value);
// `list(iterable)`: always a new list (py::list would hand a list back as it is).
py::list new_list(py::handle iterable);

// What a tool's filter left out, each (name, why), in order; names are shown text.
using LeftOut = std::vector<std::pair<std::string, std::string>>;
// "for 'A', 'B': why; for 'C': other why": the names grouped by their reason, the
// groups in the order their first name came.
std::string grouped_reasons(const LeftOut& left_out);

// Why `_filter_cci_df` leaves nothing of `table` with these arguments: a table without
// rows, target cells that are no cell type of it, or the stage that emptied it (the
// target cells, the target genes, or the cut-offs) with the stages before it.
std::string cci_empty_reason(py::handle table, py::handle target_cells, py::handle target_genes,
                             py::handle pval_cutoff, py::handle mean_cutoff);  // cci_filter.cpp
// Why `_filter_gsea` leaves no row of a table that has rows: the p-value cut-off, the
// NES cut-off, or a count of 0 gene sets to show.
std::string gsa_empty_reason(py::handle table, py::handle pval_cutoff, py::handle nes_cutoff,
                             py::handle n_max_to_show);  // gsa_select.cpp

}  // namespace tulvek::plotkit
