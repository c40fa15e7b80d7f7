// tulvek.txlog: the newest-first history of answered requests and its lookups.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::txlog {

namespace py = pybind11;

void init_pending(py::module_& m);

}  // namespace tulvek::txlog
