// tulvek.intake: download of datasets by file identifier, decompression and loading
// of named sample and processed datasets.
#pragma once

#include <pybind11/pybind11.h>

namespace tulvek::intake {

namespace py = pybind11;

void init_loaders(py::module_& m);

}  // namespace tulvek::intake
