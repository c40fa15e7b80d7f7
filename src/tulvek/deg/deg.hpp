// tulvek.deg: differential expression between groups of samples, per-sample
// expression means, DEG summaries and the volcano and multi-panel DEG plots.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::deg {

namespace py = pybind11;

// Required libraries and the optional label de-overlap package (setup.cpp).
void init_setup(py::module_& m);
void init_pending(py::module_& m);

}  // namespace tulvek::deg
