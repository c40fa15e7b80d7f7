// tulvek.txlog: the newest-first history of answered requests and its lookups.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::txlog {

namespace py = pybind11;

// The class `transaction_history` (history.cpp).
void init_history(py::module_& m);

}  // namespace tulvek::txlog
