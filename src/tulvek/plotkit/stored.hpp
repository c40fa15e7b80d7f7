// Helpers of the stored-result tools (DEG ranking, gene-set enrichment, interaction
// dots), shared by their files; the register_* functions are called at the marked
// spots of the section files.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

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

}  // namespace tulvek::plotkit
