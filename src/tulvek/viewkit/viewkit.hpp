// tulvek.viewkit: notebook display and image composition, report documents,
// spreadsheets and reproducible code snippets.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::viewkit {

namespace py = pybind11;

void init_pending(py::module_& m);

}  // namespace tulvek::viewkit
