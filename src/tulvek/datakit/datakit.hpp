// tulvek.datakit: data-access and statistics helpers over the data matrix and the
// result tables stored in it.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::datakit {

namespace py = pybind11;

// Required packages, optional packages and their availability flags (setup.cpp).
void init_setup(py::module_& m);
void init_pending(py::module_& m);

}  // namespace tulvek::datakit
