// tulvek.plotkit: the tool catalogue (configuration classes, argument schemas,
// model-facing descriptions, registries, defaults) and the twelve analysis tools.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::plotkit {

namespace py = pybind11;

// The module's import block: pl, datakit, intake, deg, viewkit (imports.cpp).
void init_imports(py::module_& m);
void init_pending(py::module_& m);

}  // namespace tulvek::plotkit
