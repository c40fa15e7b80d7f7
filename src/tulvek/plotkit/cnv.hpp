// The copy-number heat-map tool's selection and grouping helpers.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::plotkit::cnv {

namespace py = pybind11;

// Registers `_resolve_taxo_level`, `_subset_by_celltype`, `_auto_groupby` and
// `_prepare_cell_group` in this order (cnv_grouping.cpp). The tool calls them
// through the module, so their argument checks apply to its values too.
void def_helpers(py::module_& m);

}  // namespace tulvek::plotkit::cnv
